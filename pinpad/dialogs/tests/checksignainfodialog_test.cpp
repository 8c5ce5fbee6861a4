// The signature-information confirmation: the warning text of ".ORBACfg_CRV.ini", the
// poll, and the dialog's refusal of key presses.
#include <QFile>
#include <QLabel>
#include <QMovie>
#include <QTextEdit>
#include <QtTest>

#include <atomic>

#include "checksignainfodialog.h"
#include "confirm_api.h"
#include "dialogtestutil.h"
#include "kavra/test/keysim_fixture.h"

using dialogtest::WhenModal;

namespace {

// The code SigPoll returns while g_waits is positive; the tests pass the same value to the confirm
// calls as their wait code, and each poll that returns it is followed by another.
constexpr uint32_t kWait = 0xA0112002;
std::atomic<int> g_waits{0};
std::atomic<uint32_t> g_answer{0};
std::atomic<int> g_calls{0};
std::atomic<bool> g_argsOk{true};

// Counts each call and clears g_argsOk if the buffer, its length 128, its first byte 1, the value
// 48, the zero arguments or the output pointer differ. fetch_sub returns the old count, so with
// g_waits 4 calls one to four wait and the fifth returns g_answer.
uint32_t SigPoll(uint32_t, unsigned char* buffer, uint32_t length, uint32_t a, uint32_t b, uint32_t c,
                 uint32_t* out, uint32_t d, uint32_t e) {
    ++g_calls;
    if (!buffer || length != 128 || buffer[0] != 1 || a != 48 || b || c || !out || d || e) g_argsOk = false;
    if (g_waits.fetch_sub(1) > 0) return kWait;
    return g_answer;
}

// Points the installation directory at a fresh directory holding `ini` (none when null).
class InstallDir {
public:
    // Saves the old KAVRA_INSTALL_DIR, points it at the new temporary directory and, when `ini` is
    // given, writes it there as ".ORBACfg_CRV.ini"; the destructor puts the old value back.
    explicit InstallDir(const QByteArray* ini) : dir_("kavra-dlg-inst-") {
        old_ = qgetenv("KAVRA_INSTALL_DIR");
        qputenv("KAVRA_INSTALL_DIR", dir_.path().c_str());
        if (ini) {
            QFile f(QString::fromStdString(dir_.path() + "/.ORBACfg_CRV.ini"));
            if (f.open(QIODevice::WriteOnly)) f.write(*ini);
        }
    }
    ~InstallDir() { qputenv("KAVRA_INSTALL_DIR", old_); }

private:
    kavra::test::TempDir dir_;
    QByteArray old_;
};

}  // namespace

class CheckSignaInfoDialogTest : public QObject {
    Q_OBJECT
private slots:
    void warningText_data();
    void warningText();
    void warningBoxHeldAt100Pixels();
    void looks();
    void pollResult_data();
    void pollResult();
    void keysAreIgnoredAndClosingGives2();
};

void CheckSignaInfoDialogTest::warningText_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");
    const QString six = QString(600, QLatin1Char('x'));
    const QString chinese = QStringLiteral("请核对收款人账号与金额");
    // A 600-character warning is cut to its first 520 characters; the 520 row shows a text of
    // exactly that length is kept whole.
    QTest::newRow("600 characters keep 520") << true << QByteArray("[TIPS]\nWarningMsg=") + six.toUtf8()
                                             << six.left(520);
    QTest::newRow("Chinese text") << true << (QStringLiteral("[TIPS]\nWarningMsg=") + chinese).toUtf8() << chinese;
    QTest::newRow("exactly 520") << true << QByteArray("[TIPS]\nWarningMsg=") + QByteArray(520, 'y')
                                 << QString(520, QLatin1Char('y'));
    // A file with the section but no WarningMsg key, and no file at all, both give an empty text.
    QTest::newRow("shorter than the header") << true << QByteArray("[TIPS]") << QString();
    QTest::newRow("no file") << false << QByteArray() << QString();
}

void CheckSignaInfoDialogTest::warningText() {
    QFETCH(bool, present);
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    InstallDir dir(present ? &file : nullptr);
    // Both the static reader and the text box of a dialog built afterwards must show the same
    // string.
    QCOMPARE(CheckSignaInfoDialog::readWarnInfoFromIni(), expected);
    CheckSignaInfoDialog dialog;
    QCOMPARE(dialog.findChild<QTextEdit*>(QStringLiteral("warnInfoTextEdit"))->toPlainText(), expected);
}

void CheckSignaInfoDialogTest::warningBoxHeldAt100Pixels() {
    // A warning of 500 characters overflows the box, so the check proves the height stays at 100
    // rather than growing with the text.
    const QByteArray ini = QByteArray("[TIPS]\nWarningMsg=") + QString(500, QChar(0x8BF7)).toUtf8();
    InstallDir dir(&ini);
    CheckSignaInfoDialog dialog;
    auto* box = dialog.findChild<QTextEdit*>(QStringLiteral("warnInfoTextEdit"));
    QVERIFY(box->isReadOnly());
    QVERIFY(box->height() <= 100);
    QCOMPARE(box->height(), 100);
}

void CheckSignaInfoDialogTest::looks() {
    CheckSignaInfoDialog dialog;
    QCOMPARE(dialog.size(), QSize(320, 280));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("确认信息"));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("tipsLabel"))->text(), QStringLiteral("温馨提示 :"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("okTipLabel"))->text(), QStringLiteral("确认请按\"OK\"键"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("cancelTipLabel"))->text(), QStringLiteral("取消请按\"C\"键"));
    auto* movie = dialog.findChild<QLabel*>(QStringLiteral("movieLabel"))->movie();
    QVERIFY2(movie, "the animation resource is missing");
    // The animation must already be running when the dialog is built, before it is shown.
    QCOMPARE(movie->state(), QMovie::Running);
}

void CheckSignaInfoDialogTest::pollResult_data() {
    QTest::addColumn<int>("waits");
    QTest::addColumn<uint>("answer");
    QTest::newRow("OK after 4 polls") << 4 << 0u;
    // One wait, then the poll's answer, which must come back unchanged.
    QTest::newRow("C pressed") << 1 << 0xE011F001u;
}

void CheckSignaInfoDialogTest::pollResult() {
    QFETCH(int, waits);
    QFETCH(uint, answer);
    g_waits = waits;
    g_answer = answer;
    g_calls = 0;
    g_argsOk = true;
    // 0x55 is a marker that proves the call overwrites the output.
    uint32_t result = 0x55;
    QCOMPARE(ConfirmSignatureInfo(0x804, 1, 3, reinterpret_cast<void*>(&SigPoll), nullptr, 1, kWait, &result,
                                  false, 0, 0),
             uint32_t(answer));
    QCOMPARE(result, uint32_t(answer));
    // Every wait costs one poll and the answer one more, e.g. 4 waits give 5 calls.
    QCOMPARE(g_calls.load(), waits + 1);
    QVERIFY(g_argsOk);
}

void CheckSignaInfoDialogTest::keysAreIgnoredAndClosingGives2() {
    // So many waits that the poll never answers during the test; only closing the window can end
    // the dialog.
    g_waits = 1 << 30;
    g_calls = 0;
    bool stillOpenAfterKeys = false;
    WhenModal(QStringLiteral("CheckSignaInfoDialog"), [&](QWidget* w) {
        QTest::keyClick(w, Qt::Key_Escape);
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w, Qt::Key_C);
        // Escape, Return and C must all be swallowed, leaving the dialog visible.
        stillOpenAfterKeys = w->isVisible();
        w->close();  // as the window frame's close button does
    });
    uint32_t result = 0;
    getConfirmSignatureValue(1, reinterpret_cast<void*>(&SigPoll), false, 0, kWait, &result, nullptr);
    QVERIFY(stillOpenAfterKeys);
    // Closing through close() is reported as 2.
    QCOMPARE(result, 2u);
}

QTEST_MAIN(CheckSignaInfoDialogTest)
#include "checksignainfodialog_test.moc"
