// The key-button confirmation dialog and the confirmation calls, driven through a poll
// callback that stands in for the key.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

#include "confirm_api.h"
#include "confirmdialog.h"
#include "confirmgui.h"
#include "dialogtestutil.h"
#include "pinpad_api.h"

using dialogtest::WhenModal;

namespace {

// Poll returns this value for each scripted wait, and the tests pass the same value to the dialog
// as its wait code.
constexpr uint32_t kWait = 0xA0112002;

// What the stand-in key answers: `waits` times the wait code, then `answer`.
struct PollScript {
    // waits counts down once per poll. calls and handle record what the dialog did. bufferOk turns
    // false once any poll sees an unexpected buffer.
    std::atomic<int> waits{0};
    std::atomic<uint32_t> answer{0};
    std::atomic<int> calls{0};
    std::atomic<uint32_t> handle{0};
    std::atomic<bool> bufferOk{true};
};
// Poll is handed over as a bare function pointer with no user data, so its script lives in a
// global. Atomics let the test thread and whichever thread polls share it.
PollScript g_poll;

uint32_t Poll(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t reserved) {
    ++g_poll.calls;
    g_poll.handle = handle;
    // Every poll must pass a 128-byte buffer whose first byte is 1 and all the rest 0, with
    // reserved set to 0.
    bool ok = buffer && length == 128 && buffer[0] == 1 && reserved == 0;
    for (uint32_t i = 1; ok && i < length; ++i) ok = buffer[i] == 0;
    if (!ok) g_poll.bufferOk = false;
    // fetch_sub returns the old count. With waits 3, calls one to three see 3, 2 and 1 and get
    // kWait; the fourth sees 0 and gets answer. That makes calls equal waits + 1, and every later
    // poll also gets answer.
    if (g_poll.waits.fetch_sub(1) > 0) return kWait;
    return g_poll.answer;
}

// Resets the whole script, so the counts from one test do not leak into the next.
void Script(int waits, uint32_t answer) {
    g_poll.waits = waits;
    g_poll.answer = answer;
    g_poll.calls = 0;
    g_poll.handle = 0;
    g_poll.bufferOk = true;
}

QString LabelText(QWidget* w, const char* name) {
    auto* l = w->findChild<QLabel*>(QString::fromLatin1(name));
    // A missing label yields a marker naming it, so a failed comparison shows which label is
    // absent.
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QString::fromLatin1(name));
}

}  // namespace

class ConfirmDialogTest : public QObject {
    Q_OBJECT
private slots:
    void answerAfterSomePolls_data();
    void answerAfterSomePolls();
    void keyNeverAnswersCountsDownToZero();
    void nullCallbackStillTimesOut();
    void closeButtonAndEscapeReject_data();
    void closeButtonAndEscapeReject();
    void looksByDialogType_data();
    void looksByDialogType();
    void confirmStoresAndReturnsTheResult();
    void confirmFromAWorkerThreadRunsOnTheGuiThread();
    void confirmSignatureInfoEncMapsTheResult_data();
    void confirmSignatureInfoEncMapsTheResult();
    void fileChooserWritesTheChosenPath_data();
    void fileChooserWritesTheChosenPath();
    void fileChooserPollsLikeTheConfirmation();
};

void ConfirmDialogTest::answerAfterSomePolls_data() {
    QTest::addColumn<int>("waits");
    QTest::addColumn<uint>("answer");
    QTest::newRow("OK after 3 polls") << 3 << 0u;
    QTest::newRow("C pressed after 2 polls") << 2 << 0xE011F001u;
    QTest::newRow("exchange failed at once") << 0 << 0xA0120008u;
    QTest::newRow("key's own wait expired") << 1 << 0xE011F002u;
}

void ConfirmDialogTest::answerAfterSomePolls() {
    QFETCH(int, waits);
    QFETCH(uint, answer);
    Script(waits, answer);
    // result is preset to a value no row expects, so a call that never writes the result is
    // caught.
    uint32_t result = 0x12345678;
    getConfirmValue(77, reinterpret_cast<void*>(&Poll), false, 5, kWait, 1, &result);
    QCOMPARE(result, uint32_t(answer));
    QCOMPARE(g_poll.calls.load(), waits + 1);
    QCOMPARE(g_poll.handle.load(), 77u);
    QVERIFY(g_poll.bufferOk);
}

void ConfirmDialogTest::keyNeverAnswersCountsDownToZero() {
    Script(1 << 30, 0);
    ConfirmDialog dialog;
    auto* time = dialog.findChild<QLabel*>(QStringLiteral("confirmTimeLabel"));
    QVERIFY(time);
    QCOMPARE(time->text(), QStringLiteral("60秒"));
    QCOMPARE(dialog.size(), QSize(402, 348));
    QStringList shown;
    QTimer sampler;
    // Every 2 ms the sampler records each new countdown text. The test can then see that "30秒" was
    // passed on the way, not only the start and the end.
    connect(&sampler, &QTimer::timeout, [&] {
        if (shown.isEmpty() || shown.last() != time->text()) shown << time->text();
    });
    sampler.start(2);
    dialog.InitParam(1, reinterpret_cast<void*>(&Poll), false, 0, kWait);
    // Running out of time still ends the dialog as Accepted. The outcome is in the value that the
    // rows call the key's own expired wait.
    QCOMPARE(dialog.doModalAndExec(), int(QDialog::Accepted));
    uint32_t result = 0;
    dialog.GetReturnValue(&result);
    QCOMPARE(result, 0xE011F002u);
    QCOMPARE(time->text(), QStringLiteral("0秒"));
    QVERIFY2(shown.contains(QStringLiteral("30秒")), qPrintable(shown.join(',')));
    QVERIFY(g_poll.calls > 5);
}

void ConfirmDialogTest::nullCallbackStillTimesOut() {
    uint32_t result = 0;
    // Even with no callback, the dialog counts down and gives the same timeout value.
    getConfirmValue(1, nullptr, false, 0, kWait, 10, &result);
    QCOMPARE(result, 0xE011F002u);
}

void ConfirmDialogTest::closeButtonAndEscapeReject_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("close button") << false;
    QTest::newRow("Escape") << true;
}

void ConfirmDialogTest::closeButtonAndEscapeReject() {
    QFETCH(bool, escape);
    Script(1 << 30, 0);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "1");  // the countdown must not end it first
    WhenModal(QStringLiteral("ConfirmDialog"), [escape](QWidget* w) {
        if (escape) {
            QTest::keyClick(w, Qt::Key_Escape);
        } else {
            auto* close = w->findChild<QWidget*>(QStringLiteral("confirmCloseBtn"));
            QVERIFY(close);
            QTest::mouseClick(close, Qt::LeftButton);
        }
    });
    uint32_t result = 0;
    getConfirmValue(1, reinterpret_cast<void*>(&Poll), false, 0, kWait, 1, &result);
    qputenv("KAVRA_DIALOG_TIME_SCALE", "0.02");
    // Both Escape and the close button yield the same value as pressing C on the key.
    QCOMPARE(result, 0xE011F001u);
}

void ConfirmDialogTest::looksByDialogType_data() {
    QTest::addColumn<uint>("dialogType");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("second");
    QTest::newRow("1 transaction") << 1u << QStringLiteral("验证UKey密码") << QStringLiteral("交易中，请核对UKey上显示的信息");
    QTest::newRow("5 change") << 5u << QStringLiteral("修改UKey密码") << QString();
    QTest::newRow("10 press key") << 10u << QStringLiteral("    请确认按键") << QStringLiteral("操作中，请核对UKey上显示的信息");
    QTest::newRow("11 reset") << 11u << QStringLiteral("重置UKey") << QString();
    QTest::newRow("12 set") << 12u << QStringLiteral("设置UKey密码") << QString();
    QTest::newRow("0 verify") << 0u << QStringLiteral("校验UKey密码") << QString();
    // Type 13, like 0, falls back to the verify look. Only types 1 and 10 show the second line;
    // for the others it stays hidden and empty.
    QTest::newRow("13 other") << 13u << QStringLiteral("校验UKey密码") << QString();
}

void ConfirmDialogTest::looksByDialogType() {
    QFETCH(uint, dialogType);
    QFETCH(QString, title);
    QFETCH(QString, second);
    Script(1 << 30, 0);
    QString seenTitle, seenSecond, seenInstruction;
    bool secondVisible = false;
    WhenModal(QStringLiteral("ConfirmDialog"), [&](QWidget* w) {
        seenTitle = LabelText(w, "confirmTitleLabel");
        auto* s = w->findChild<QLabel*>(QStringLiteral("confirmSecondLabel"));
        seenSecond = s ? s->text() : QString();
        secondVisible = s && s->isVisible();
        // All label texts are joined with '|', so the instruction check requires those four parts
        // in that order, each in a label of its own.
        for (auto* l : w->findChildren<QLabel*>()) seenInstruction += l->text() + QLatin1Char('|');
        QTest::keyClick(w, Qt::Key_Escape);
    });
    uint32_t result = 0;
    getConfirmValue(1, reinterpret_cast<void*>(&Poll), false, 0, kWait, dialogType, &result);
    QCOMPARE(result, 0xE011F001u);
    QCOMPARE(seenTitle, title);
    QCOMPARE(seenSecond, second);
    QCOMPARE(secondVisible, !second.isEmpty());
    QVERIFY(seenInstruction.contains(QStringLiteral("请按|OK确认|或按|C取消|")));
}

void ConfirmDialogTest::confirmStoresAndReturnsTheResult() {
    Script(2, 0);
    uint32_t result = 0xFFFF;
    QCOMPARE(Confirm(0x804, 1, 9, reinterpret_cast<void*>(&Poll), 1, false, 1, kWait, &result, true, 6, 0, 1), 0u);
    QCOMPARE(result, 0u);
    // Given a null result pointer, Confirm still returns the key's answer.
    Script(1, 0xE011F001);
    QCOMPARE(Confirm(0x804, 1, 9, reinterpret_cast<void*>(&Poll), 1, false, 1, kWait, nullptr, true, 6, 0, 1),
             0xE011F001u);
}

void ConfirmDialogTest::confirmFromAWorkerThreadRunsOnTheGuiThread() {
    Script(3, 0);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> answer{1};
    // Confirm is called from a worker thread. QTRY keeps this thread's event loop running, so the
    // dialog can be shown and polled on the GUI thread, with up to 20 s for it.
    std::thread worker([&] {
        uint32_t r = 1;
        answer = Confirm(0x804, 1, 9, reinterpret_cast<void*>(&Poll), 1, false, 1, kWait, &r, false, 0, 0, 1);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    worker.join();
    QCOMPARE(answer.load(), 0u);
}

void ConfirmDialogTest::confirmSignatureInfoEncMapsTheResult_data() {
    QTest::addColumn<uint>("answer");
    QTest::addColumn<uint>("mapped");
    QTest::newRow("OK -> success") << 0u << 0u;
    QTest::newRow("2 -> cancelled") << 2u << 0xFFFFFF9Cu;
    QTest::newRow("key removed stays") << 0x8010002Eu << 0x8010002Eu;
    QTest::newRow("C on the key stays a refusal") << 0xE011F001u << 0xE011F001u;
    QTest::newRow("countdown stays a refusal") << 0xE011F002u << 0xE011F002u;
    QTest::newRow("failed poll stays") << 0xA0120008u << 0xA0120008u;
}

void ConfirmDialogTest::confirmSignatureInfoEncMapsTheResult() {
    QFETCH(uint, answer);
    QFETCH(uint, mapped);
    Script(2, answer);
    tagPADPARAM param;
    param.nUseType = 1;
    // Only answer 2 is mapped, to 0xFFFFFF9C, and every other answer passes through unchanged.
    // Three calls means two waits plus the answering poll.
    QCOMPARE(ConfirmSignatureInfoEnc(5, reinterpret_cast<void*>(&Poll), nullptr, &param), uint32_t(mapped));
    QCOMPARE(g_poll.calls.load(), 3);
    // A null parameter block makes the call return 0xE011FFFF.
    QCOMPARE(ConfirmSignatureInfoEnc(5, reinterpret_cast<void*>(&Poll), nullptr, nullptr), 0xE011FFFFu);
}

void ConfirmDialogTest::fileChooserWritesTheChosenPath_data() {
    QTest::addColumn<int>("depth");   // directories of 200 characters above the file
    QTest::addColumn<bool>("choose");
    QTest::addColumn<uint>("expected");
    QTest::newRow("chosen") << 0 << true << 1u;
    QTest::newRow("cancelled") << 0 << false << 0u;
    // Six directory levels of 200 characters make the path longer than the caller's buffer. The
    // chooser then returns 0 and leaves the buffer as it was.
    QTest::newRow("name longer than the caller's buffer") << 6 << true << 0u;
}

void ConfirmDialogTest::fileChooserWritesTheChosenPath() {
    QFETCH(int, depth);
    QFETCH(bool, choose);
    QFETCH(uint, expected);
    kavra::test::TempDir dir("kavra-dlg-file-");
    QString path = QString::fromStdString(dir.path());
    for (int i = 0; i < depth; ++i) path += QLatin1Char('/') + QString(200, QLatin1Char('d'));
    QVERIFY(QDir().mkpath(path));
    // The file name contains non-ASCII characters, so the path written back must be the encodeName
    // bytes and not Latin-1.
    path += QStringLiteral("/证书-request.txt");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    WhenModal(QStringLiteral("QFileDialog"), [&](QWidget* w) {
        QCOMPARE(w->windowTitle(), QStringLiteral("open file"));
        if (!choose) {
            QTest::keyClick(w, Qt::Key_Escape);
            return;
        }
        auto* edit = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(edit);
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    char buffer[ConfirmGui::kPathBufferSize];
    // Filling the buffer with 'z' shows both the bytes left untouched and the missing terminator
    // after the name.
    std::memset(buffer, 'z', sizeof buffer);
    QCOMPARE(ConfirmGui::OpenFileDialog(buffer), uint32_t(expected));
    const QByteArray name = QFile::encodeName(path);
    if (expected == 1) {
        QCOMPARE(QByteArray(buffer, name.size()), name);
        QCOMPARE(buffer[name.size()], 'z');  // no terminator is added
    } else {
        QCOMPARE(buffer[0], 'z');           // untouched
    }
}

void ConfirmDialogTest::fileChooserPollsLikeTheConfirmation() {
    Script(3, 0xE011F001);
    ConfirmGui gui;
    // ConfirmGui polls the same way as the confirmation dialog. With 3 waits, the fourth call
    // returns the answer.
    gui.InitParam(4, reinterpret_cast<void*>(&Poll), false, 0, kWait);
    QCOMPARE(gui.doModalAndExec(), int(QDialog::Accepted));
    uint32_t result = 0;
    gui.GetReturnValue(&result);
    QCOMPARE(result, 0xE011F001u);
    QCOMPARE(g_poll.calls.load(), 4);
}

QTEST_MAIN(ConfirmDialogTest)
#include "confirmdialog_test.moc"
