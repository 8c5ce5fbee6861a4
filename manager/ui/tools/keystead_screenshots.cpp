// keystead_screenshots DIR: renders the key manager's window (each tab, with two keys and
// their certificates on a private virtual key service) and each of its dialogs into PNG
// files in DIR. Needs an X display (or QT_QPA_PLATFORM=offscreen).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "certificateinfodialog.h"
#include "certificateitem.h"
#include "keystead_test_env.h"
#include "mainwidget.h"
#include "modifykeynamedig.h"
#include "startup.h"
#include "tokenmanager.h"
#include "viewkeymessagedlg.h"

using namespace keystead::test;

namespace {

// Shows the widget and waits until it is exposed, or 200 ms when exposure is not reported in time,
// then 150 ms more so the contents are painted before the grab. A line is printed whether or not
// the PNG could be written, and the result is only what QPixmap::save returned.
bool save(QWidget* widget, const QDir& dir, const QString& name) {
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget)) QTest::qWait(200);
    QTest::qWait(150);
    const QString path = dir.filePath(name);
    const bool ok = widget->grab().save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), widget->width(), widget->height());
    return ok;
}

// Shows a modal message box long enough to grab it, then closes it.
bool saveModal(const std::function<void()>& run, const QString& objectName, const QDir& dir, const QString& name) {
    bool ok = false;
    // The timer has no parent and is polled every 50 ms from inside the modal box's own event
    // loop, which run() enters and does not leave until the box closes. A modal widget with
    // another objectName is passed over, so the grab only happens for the box asked for; ok stays
    // false when none appears.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->objectName() != objectName) return;
        timer->stop();
        QTest::qWait(150);
        ok = modal->grab().save(dir.filePath(name));
        std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(dir.filePath(name)), modal->width(),
                    modal->height());
        modal->close();
    });
    // Started before run(), because run() blocks for as long as the box is open.
    timer->start(50);
    run();
    // Deleted only after run() returns, so the timer outlives every call of its lambda, which
    // holds it and ok.
    delete timer;
    return ok;
}

// Two keys are enrolled: the first gets one RSA and one SM2 certificate, the second gets two
// certificates and a container without one.
int render(const QDir& dir) {
    KeysteadEnv env;
    const uint32_t first = env.addKey("ORBA202400000001", "张三的UKey");
    const uint32_t second = env.addKey("ORBA202400000002", "企业网银");
    enrol(first, {.container = "rsa-sign", .subjectCn = "张三 310101198001010011", .issuerCn = "奥贝银行测试CA",
                  .serial = 0x1A2B3C, .notBefore = 1704067200, .notAfter = 1798761600});
    enrol(first, {.container = "sm2-sign", .sm2 = true, .subjectCn = "张三 SM2", .issuerCn = "奥贝银行SM2 CA",
                  .serial = 0x80, .notBefore = 1717200000, .notAfter = 1811894400});

    // The second key has surplus containers for the clean-up's question.
    enrol(second, {.container = "company-2023", .subjectCn = "企业网银 2023", .issuerCn = "奥贝银行测试CA",
                   .notBefore = 1672531200, .notAfter = 1767225600});
    enrol(second, {.container = "company-2024", .subjectCn = "企业网银 2024", .issuerCn = "奥贝银行测试CA",
                   .serial = 2, .notBefore = 1704067200, .notAfter = 1798761600});
    enrol(second, {.container = "unused", .withCertificate = false});

    // The translation, as the program installs it (it holds the version text).
    auto* translator = new QTranslator(qApp);
    // The translator is parented to qApp, so it lives as long as the application and can be handed
    // to the window below.
    setTranslator(qApp, translator);

    bool ok = true;
    MainWidget window;
    window.setTranslator(translator);
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabWidget"));
    const char* names[] = {"keystead_main_ukey.png", "keystead_main_certificates.png", "keystead_main_about.png"};
    for (int i = 0; i < 3; ++i) {
        tabs->setCurrentIndex(i);
        // save() comes before && ok, so it always runs. One failed capture, for example the first
        // tab, sets ok to false without skipping the later screenshots.
        ok = save(&window, dir, QString::fromLatin1(names[i])) && ok;
    }
    auto* table = window.findChild<QTableView*>(QStringLiteral("certificateTableWidget"));
    tabs->setCurrentIndex(1);
    table->selectRow(0);
    // selectRow alone does not run the click handler that sets the certificate buttons. The
    // handler is invoked by name with row 0 and column 0, so this string must match the slot's
    // name in MainWidget.
    QMetaObject::invokeMethod(&window, "onCertificateTableWidgetCellClicked", Q_ARG(int, 0), Q_ARG(int, 0));
    ok = save(&window, dir, QStringLiteral("keystead_main_certificates_selected.png")) && ok;

    // The certificates of the key shown in the combo box, which is the first key here. An empty
    // list gives the dialog nullptr.
    const QList<CertificateItem*> items = window.tokenManager()->getCertificateList(window.currentComboInfo());
    CertificateInfoDialog details;
    details.showCertificateInfo(items.isEmpty() ? nullptr : items.front());
    ok = save(&details, dir, QStringLiteral("keystead_certificate_info.png")) && ok;

    ModifyKeyNameDig rename;
    rename.setOldKeyLabel(QStringLiteral("张三的UKey"));
    ok = save(&rename, dir, QStringLiteral("keystead_rename.png")) && ok;

    ViewKeyMessageDlg info;
    info.setKeyMessage(window.tokenManager()->getKeyMessageFromComboInfo(window.currentComboInfo()));
    ok = save(&info, dir, QStringLiteral("keystead_key_info.png")) && ok;

    // The clean-up's question on the second key (closed unanswered: nothing is deleted).
    auto* keys = window.findChild<QComboBox*>(QStringLiteral("keyComboBox"));
    // The clean-up question is asked of the second key, which holds the surplus containers. Index
    // 0 is restored after the box has been closed unanswered.
    keys->setCurrentIndex(1);
    ok = saveModal([&] { QMetaObject::invokeMethod(&window, "onClearKeyInfo"); },
                   QString::fromLatin1(MainWidget::kCleanUpQuestionName), dir,
                   QStringLiteral("keystead_cleanup_question.png")) &&
         ok;
    keys->setCurrentIndex(0);

    ok = saveModal([] { keystead::showSingleInstanceNotice(); }, QString::fromLatin1(keystead::kSingleInstanceBoxName),
                   dir, QStringLiteral("keystead_single_instance.png")) &&
         ok;
    ok = saveModal([] { MainWidget::showMessage(QStringLiteral("初始化失败!")); },
                   QString::fromLatin1(MainWidget::kMessageBoxName), dir, QStringLiteral("keystead_message.png")) &&
         ok;
    // 0 only when every one of the eleven captures was saved.
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keystead_screenshots DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    keysteadInitResources();
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "keystead_screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    // Any std::exception thrown while the keys are set up or the windows are rendered becomes a
    // message and exit status 1.
    try {
        return render(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keystead_screenshots: %s\n", e.what());
        return 1;
    }
}
