// The requester line (Pinpad_SetRequester) in the PIN and confirmation dialogs: shown as
// plain text that fits the fixed-size dialog, hidden when none is set.
#include <QFile>
#include <QLabel>
#include <QtTest>

#include <functional>
#include <memory>

#include "changpindialog.h"
#include "checksignainfodialog.h"
#include "confirmdialog.h"
#include "dialog.h"
#include "kavra/test/keysim_fixture.h"
#include "requester.h"
#include "setpindialog.h"

// Registers the factory type so it can be used as a QTest data column.
Q_DECLARE_METATYPE(std::function<QDialog*()>)

namespace {

using Factory = std::function<QDialog*()>;

// Returns null when the dialog has no such label; shownInEveryDialog checks for that.
QLabel* RequesterLabel(QWidget* dialog) { return dialog->findChild<QLabel*>(QStringLiteral("requesterLabel")); }

// Every visible widget of the dialog lies inside it, and none overlaps the label.
void CheckNothingClipped(QWidget* dialog, QLabel* label) {
    // Each child is mapped into the dialog's own coordinates, so nested widgets are checked too.
    // Hidden widgets and separate windows are skipped.
    const QRect inside = dialog->rect();
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->isWindow()) continue;
        const QRect r(w->mapTo(dialog, QPoint(0, 0)), w->size());
        QVERIFY2(inside.contains(r), qPrintable(QStringLiteral("%1 outside the dialog").arg(w->objectName())));
        // Overlap is checked only for direct children, whose geometry shares the label's
        // coordinates.
        if (w == label || w->parentWidget() != dialog || !label->isVisible()) continue;
        QVERIFY2(!r.intersects(label->geometry()),
                 qPrintable(QStringLiteral("%1 overlaps the requester line").arg(w->objectName())));
    }
}

}  // namespace

class RequesterTest : public QObject {
    Q_OBJECT
private slots:
    // The requester is global, so it is cleared before and after every case to keep one case's
    // value out of the next case's dialogs.
    void init() { Pinpad_SetRequester(nullptr); }
    void cleanup() { Pinpad_SetRequester(nullptr); }
    void sanitized_data();
    void sanitized();
    void shownInEveryDialog_data();
    void shownInEveryDialog();
    void signatureDialogWithTheLongestWarning();
};

void RequesterTest::sanitized_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << QByteArray("请求程序：firefox-esr (进程 42)") << QStringLiteral("请求程序：firefox-esr (进程 42)");
    QTest::newRow("null clears") << QByteArray() << QString();
    QTest::newRow("empty clears") << QByteArray("") << QString();
    // The newline, the override and the control character do not survive as they are, and "a b c"
    // is what is kept.
    QTest::newRow("newline and override") << QByteArray("a\nb\xE2\x80\xAE" "c\x1b") << QStringLiteral("a b c");
    QTest::newRow("markup stays text") << QByteArray("<b>x</b>") << QStringLiteral("<b>x</b>");
    // An invalid byte becomes U+FFFD instead of being dropped.
    QTest::newRow("invalid UTF-8") << QByteArray("ok\xFF") << QStringLiteral("ok\uFFFD");
    // 500 characters are cut to kRequesterMaxChars.
    QTest::newRow("cut at 120") << QByteArray(500, 'n') << QString(kavra::dialogs::kRequesterMaxChars, QLatin1Char('n'));
}

void RequesterTest::sanitized() {
    QFETCH(QByteArray, input);
    QFETCH(QString, stored);
    // A value is set first, so the null and empty rows prove they clear an existing requester.
    Pinpad_SetRequester("something before");
    Pinpad_SetRequester(input.isNull() ? nullptr : input.constData());
    QCOMPARE(kavra::dialogs::Requester(), stored);
}

void RequesterTest::shownInEveryDialog_data() {
    QTest::addColumn<Factory>("make");
    QTest::addColumn<QByteArray>("line");
    const QByteArray normal("请求程序：firefox-esr (进程 12345)");
    // When this is too wide for the label, the checks below expect its start and end to be kept.
    const QByteArray longName("请求程序：" + QByteArray(60, 'x') + "-banking-client-with-a-long-name (进程 4194304)");
    const struct {
        const char* name;
        Factory make;
    } dialogs[] = {
        {"verify", [] { return new Dialog; }},
        {"change", [] { return new ChangPinDialog; }},
        {"new PIN", [] { return new SetPinDialog; }},
        {"confirm", [] {
             auto* d = new ConfirmDialog;
             d->SetDialogType(ConfirmDialogSize::Transaction);
             return d;
         }},
        {"signature", [] { return new CheckSignaInfoDialog; }},
    };
    for (const auto& d : dialogs) {
        // Three rows per dialog (none, normal and long), fifteen rows in all.
        QTest::newRow(qPrintable(QStringLiteral("%1, none").arg(QLatin1String(d.name)))) << d.make << QByteArray();
        QTest::newRow(qPrintable(QStringLiteral("%1, normal").arg(QLatin1String(d.name)))) << d.make << normal;
        QTest::newRow(qPrintable(QStringLiteral("%1, long").arg(QLatin1String(d.name)))) << d.make << longName;
    }
}

void RequesterTest::shownInEveryDialog() {
    QFETCH(Factory, make);
    QFETCH(QByteArray, line);
    // An empty line maps to null, so the "none" rows set no requester.
    Pinpad_SetRequester(line.isEmpty() ? nullptr : line.constData());
    std::unique_ptr<QDialog> dialog(make());
    // The size is taken before show and compared after it, proving the requester line does not
    // grow the dialog.
    const QSize fixed = dialog->size();
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QCOMPARE(dialog->size(), fixed);
    QLabel* label = RequesterLabel(dialog.get());
    QVERIFY(label);
    // Set after the dialog was made: only dialogs made later show it.
    Pinpad_SetRequester("后来的程序 (进程 1)");
    // The later call must not change the label, so the label shows the requester set when the
    // dialog was made.
    if (line.isEmpty()) {
        QVERIFY(!label->isVisible());
        QVERIFY(label->text().isEmpty());
        return;
    }
    QVERIFY(label->isVisible());
    // Plain text, so markup in a requester is shown literally.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    const QString full = QString::fromUtf8(line);
    // The tooltip carries the whole line even when the label is elided.
    QCOMPARE(label->toolTip(), full);
    const QFontMetrics metrics(label->font());
    // Elided or not, the label text fits its width and the font fits its height.
    QVERIFY(metrics.horizontalAdvance(label->text()) <= label->width());
    QVERIFY(metrics.height() <= label->height());
    if (metrics.horizontalAdvance(full) <= label->width()) {
        QCOMPARE(label->text(), full);
    } else {
        QVERIFY(label->text().contains(QChar(0x2026)));                  // elided in the middle
        QVERIFY(label->text().startsWith(QStringLiteral("请求程序：")));
        QVERIFY(label->text().endsWith(QStringLiteral("(进程 4194304)")));
    }
    CheckNothingClipped(dialog.get(), label);
}

void RequesterTest::signatureDialogWithTheLongestWarning() {
    // A temporary directory stands as the install directory for this case only.
    kavra::test::TempDir dir("kavra-dlg-req-");
    const QByteArray oldInstall = qgetenv("KAVRA_INSTALL_DIR");
    qputenv("KAVRA_INSTALL_DIR", dir.path().c_str());
    {
        QFile f(QString::fromStdString(dir.path() + "/.ORBACfg_CRV.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The warning text is repeated 40 times, and the requester line must still not be
        // overlapped.
        f.write("[TIPS]\nWarningMsg=" + QStringLiteral("请核对收款人账号与金额，").repeated(40).toUtf8());
    }
    Pinpad_SetRequester("请求程序：firefox-esr (进程 12345)");
    CheckSignaInfoDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The old value is put back once the dialog is shown, so later cases see the original install
    // directory.
    qputenv("KAVRA_INSTALL_DIR", oldInstall);
    QLabel* label = RequesterLabel(&dialog);
    QVERIFY(label && label->isVisible());
    CheckNothingClipped(&dialog, label);
}

// QTEST_MAIN creates the application and runs every private slot in order.
QTEST_MAIN(RequesterTest)
#include "requester_test.moc"
