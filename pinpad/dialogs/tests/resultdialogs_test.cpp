// The result dialog, the progress dialog and the close button.
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "custombasedialog.h"
#include "dialogtestutil.h"
#include "doingoperaiondialog.h"
#include "successdialog.h"

using dialogtest::WhenModal;

// Qt Test runs each private slot below as one test, and successTexts_data feeds its rows to
// successTexts, one run per row.
class ResultDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void successTexts_data();
    void successTexts();
    void confirmButtonAcceptsAndSignals();
    void draggingMovesTheResultDialog();
    void progressClosesItselfAfterItsTime();
    void progressOfType1StaysOpen();
    void closeButtonEmitsOnLeftPress();
};

// Each row pairs a confirm type and outcome with the text given to SetMsg and the text expected on
// screen: successes of types 1 to 5 expect a fixed text in place of the given one, while types 0,
// 6 and 9 and both failures expect the given text unchanged.
void ResultDialogsTest::successTexts_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("shown");
    const QString given = QStringLiteral("调用者的文字");
    QTest::newRow("0 success: caller's text") << 0 << true << given << given;
    QTest::newRow("1 success") << 1 << true << given << QStringLiteral("UKey密码校验成功");
    QTest::newRow("2 success") << 2 << true << given << QStringLiteral("UKey密码设置成功");
    QTest::newRow("3 success") << 3 << true << given << QStringLiteral("UKey密码修改成功");
    QTest::newRow("4 success") << 4 << true << given << QStringLiteral("UKey密码设置成功");
    QTest::newRow("5 success") << 5 << true << given << QStringLiteral("UKey名称设置成功");
    QTest::newRow("6 success: caller's text") << 6 << true << QStringLiteral("优化加速完成!")
                                              << QStringLiteral("优化加速完成!");
    QTest::newRow("9 success: caller's text") << 9 << true << given << given;
    QTest::newRow("1 failure: caller's text") << 1 << false << QStringLiteral("key密码错误，还有2次重试机会")
                                              << QStringLiteral("key密码错误，还有2次重试机会");
    QTest::newRow("3 failure") << 3 << false << QStringLiteral("操作超时，请重新操作")
                               << QStringLiteral("操作超时，请重新操作");
}

// Besides the text, shown both by message() and by the label, every row checks the 60x60 icon with
// a pixmap, the 400x216 size and the frameless, stay-on-top window flags.
void ResultDialogsTest::successTexts() {
    QFETCH(int, type);
    QFETCH(bool, success);
    QFETCH(QString, given);
    QFETCH(QString, shown);
    SuccessDialog dialog;
    dialog.SetMsg(static_cast<SucDialog::ConfirmType>(type), success, given);
    QCOMPARE(dialog.message(), shown);
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("sucMsgLabel"))->text(), shown);
    auto* icon = dialog.findChild<QLabel*>(QStringLiteral("sucIconLabel"));
    QCOMPARE(icon->size(), QSize(60, 60));
    QVERIFY2(!icon->pixmap(Qt::ReturnByValue).isNull(), "result icon missing");
    QCOMPARE(dialog.size(), QSize(400, 216));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
}

// The click is set up before the blocking call because nothing after doModalAndExec runs until the
// dialog closes; the test then expects Accepted and exactly one SendCloseEvent.
void ResultDialogsTest::confirmButtonAcceptsAndSignals() {
    SuccessDialog dialog;
    dialog.SetMsg(SucDialog::General, true, QStringLiteral("设置成功"));
    QSignalSpy closed(&dialog, &SuccessDialog::SendCloseEvent);
    WhenModal(QStringLiteral("SuccessDialog"), [](QWidget* w) {
        auto* ok = w->findChild<QPushButton*>(QStringLiteral("sucOkPushButton"));
        QVERIFY(ok);
        QCOMPARE(ok->text(), QStringLiteral("确认"));
        QCOMPARE(ok->size(), QSize(312, 36));
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    QCOMPARE(dialog.doModalAndExec(), int(QDialog::Accepted));
    QCOMPARE(closed.count(), 1);
}

// A left-button drag from grip by (30, 40) must move the dialog by exactly that offset.
void ResultDialogsTest::draggingMovesTheResultDialog() {
    SuccessDialog dialog;
    dialog.SetMsg(SucDialog::Verify, true, {});
    dialog.move(100, 100);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QPoint before = dialog.pos();
    const QPoint grip(20, 100);
    QTest::mousePress(&dialog, Qt::LeftButton, Qt::NoModifier, grip);
    // The move event is built by hand so that it carries LeftButton as a held button, as a real
    // drag would.
    QMouseEvent move(QEvent::MouseMove, grip + QPoint(30, 40), dialog.mapToGlobal(grip + QPoint(30, 40)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&dialog, &move);
    QTest::mouseRelease(&dialog, Qt::LeftButton, Qt::NoModifier, grip + QPoint(30, 40));
    // QTRY_COMPARE retries until its time-out, since the window system may apply the move later.
    QTRY_COMPARE(dialog.pos(), before + QPoint(30, 40));
}

void ResultDialogsTest::progressClosesItselfAfterItsTime() {
    DoingOperaionDialog dialog;
    QCOMPARE(dialog.size(), QSize(251, 136));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("doingTitleLabel"))->text(), QStringLiteral("操作中"));
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("doingTipLabel"))->text(), QStringLiteral("请勿移除UKey"));
    // No callback closes this dialog, so if AutoClose did not end exec by itself, the test would
    // hang rather than fail.
    dialog.SetDialogType(DoingOperaionDialog::AutoClose);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    // 1.5 s scaled by KAVRA_DIALOG_TIME_SCALE (0.02): 30 ms; not a timing assertion,
    // only that the dialog ended by itself well before the product value.
    QVERIFY(clock.elapsed() < 1500);
}

// A 200 ms timer, well past the scaled auto-close time above, records whether the dialog is still
// visible and then rejects it, so a Rejected result shows that nothing else closed it.
void ResultDialogsTest::progressOfType1StaysOpen() {
    DoingOperaionDialog dialog;
    dialog.SetDialogType(DoingOperaionDialog::StayOpen);
    bool openAfterItsTime = false;
    WhenModal(QStringLiteral("DoingOperaionDialog"), [&](QWidget* w) {
        // The timer is parented to the dialog, and the captured flag lives on the stack until exec
        // returns.
        QTimer::singleShot(200, w, [&openAfterItsTime, w] {
            openAfterItsTime = w->isVisible();
            static_cast<QDialog*>(w)->reject();
        });
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QVERIFY(openAfterItsTime);
}

// With no parent the button is a window of its own and must be exposed before it gets clicks; a
// right click must not emit clicked, a left click emits it once.
void ResultDialogsTest::closeButtonEmitsOnLeftPress() {
    CloseBtn button(nullptr);
    QVERIFY2(!button.pixmap(Qt::ReturnByValue).isNull(), "close image missing");
    QSignalSpy clicked(&button, &CloseBtn::clicked);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::RightButton);
    QCOMPARE(clicked.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

// QTEST_MAIN supplies main, which creates the application and runs every slot; the moc include is
// needed because a Q_OBJECT class is defined in this file.
QTEST_MAIN(ResultDialogsTest)
#include "resultdialogs_test.moc"
