// The key-button poll without a window: a stand-in key answers through the two poll
// shapes; what the poll reports, how often it asks and what it passes are checked.
#include <QSignalSpy>
#include <QtTest>

#include "keybuttonpoll.h"
#include "resultcodes.h"

using kavra::dialogs::KeyButtonPoll;

namespace {

constexpr uint32_t kWait = kavra::dialogs::kWaitCode;

// What the stand-in key answers: `waits` times the wait code, then `answer`.
struct Key {
    // Post-decremented on every call. With waits = 3, calls 1 to 3 return the wait code and call 4
    // returns answer. After that the value stays negative, so every later call also returns
    // answer.
    int waits = 0;
    uint32_t answer = 0;
    // Counts every call, including the one that returns the answer, so a run with N waits ends at
    // N + 1.
    int calls = 0;
    uint32_t handle = 0;
    // Cleared on any unexpected argument and set back only by Script().
    bool argumentsOk = true;
    KeyButtonPoll* stopDuringCall = nullptr;  // stopped from inside the callback
};
// Global because both callbacks are plain function pointers with no context argument.
Key g_key;

// Both poll shapes end here. The buffer must be 128 bytes with the first byte 1 and every other
// byte 0. The stop happens before the answer is chosen, like a dialog that ends while the key call
// is still running.
uint32_t Answer(uint32_t handle, const unsigned char* buffer, uint32_t length) {
    ++g_key.calls;
    g_key.handle = handle;
    bool ok = buffer && length == 128 && buffer[0] == 1;
    for (uint32_t i = 1; ok && i < length; ++i) ok = buffer[i] == 0;
    if (!ok) g_key.argumentsOk = false;
    if (g_key.stopDuringCall) g_key.stopDuringCall->stop();
    if (g_key.waits-- > 0) return kWait;
    return g_key.answer;
}

uint32_t ButtonPoll(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t reserved) {
    if (reserved != 0) g_key.argumentsOk = false;
    return Answer(handle, buffer, length);
}

// The extra arguments must arrive as 48, 0, 0, a non-null out pointer, 0 and 0, or the run is
// marked bad.
uint32_t SignaturePoll(uint32_t handle, unsigned char* buffer, uint32_t length, uint32_t a, uint32_t b, uint32_t c,
                       uint32_t* out, uint32_t d, uint32_t e) {
    if (a != 48 || b != 0 || c != 0 || !out || d != 0 || e != 0) g_key.argumentsOk = false;
    return Answer(handle, buffer, length);
}

// start() takes an untyped pointer, so the poll must cast it back to the function type that
// matches its Shape.
void* CallbackOf(KeyButtonPoll::Shape shape) {
    return shape == KeyButtonPoll::Shape::Button ? reinterpret_cast<void*>(&ButtonPoll)
                                                 : reinterpret_cast<void*>(&SignaturePoll);
}

// Aggregate initialisation also resets calls, handle, argumentsOk and stopDuringCall.
void Script(int waits, uint32_t answer) { g_key = Key{waits, answer}; }

}  // namespace

Q_DECLARE_METATYPE(KeyButtonPoll::Shape)

class KeyButtonPollTest : public QObject {
    Q_OBJECT
private slots:
    // Registered so QSignalSpy can store the uint32_t argument of answered and value<uint32_t>()
    // can read it back.
    void initTestCase() { qRegisterMetaType<uint32_t>("uint32_t"); }
    void reportsTheFirstAnswerOnce_data();
    void reportsTheFirstAnswerOnce();
    void nullCallbackIsNeverCalled();
    void stoppedPollReportsNothing();
    void stoppedWhileTheKeyAnswersReportsNothing();
    void startingAgainRestarts();
};

void KeyButtonPollTest::reportsTheFirstAnswerOnce_data() {
    QTest::addColumn<KeyButtonPoll::Shape>("shape");
    QTest::addColumn<int>("waits");
    QTest::addColumn<uint>("answer");
    for (auto shape : {KeyButtonPoll::Shape::Button, KeyButtonPoll::Shape::Signature}) {
        const char* name = shape == KeyButtonPoll::Shape::Button ? "button" : "signature";
        QTest::addRow("%s: OK after 3 waits", name) << shape << 3 << 0u;
        QTest::addRow("%s: C at once", name) << shape << 0 << 0xE011F001u;
        QTest::addRow("%s: key removed", name) << shape << 1 << 0x8010002Eu;
    }
}

void KeyButtonPollTest::reportsTheFirstAnswerOnce() {
    QFETCH(KeyButtonPoll::Shape, shape);
    QFETCH(int, waits);
    QFETCH(uint, answer);
    Script(waits, answer);
    KeyButtonPoll poll(shape);
    QSignalSpy answered(&poll, &KeyButtonPoll::answered);
    // Handle 42 is checked later to show that it reaches the callback unchanged.
    poll.start(42, CallbackOf(shape), kWait);
    QVERIFY(poll.isActive());
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 5000);
    QCOMPARE(answered.at(0).at(0).value<uint32_t>(), uint32_t(answer));
    QVERIFY(!poll.isActive());
    // For example, 3 waits means 4 calls.
    QCOMPARE(g_key.calls, waits + 1);
    QCOMPARE(g_key.handle, 42u);
    QVERIFY(g_key.argumentsOk);
    // Nothing more is asked or reported after the answer.
    QTest::qWait(100);
    QCOMPARE(answered.count(), 1);
    QCOMPARE(g_key.calls, waits + 1);
}

void KeyButtonPollTest::nullCallbackIsNeverCalled() {
    KeyButtonPoll poll(KeyButtonPoll::Shape::Button);
    QSignalSpy answered(&poll, &KeyButtonPoll::answered);
    // With a null callback the poll never becomes active and reports nothing.
    poll.start(1, nullptr, kWait);
    QVERIFY(!poll.isActive());
    QTest::qWait(100);
    QCOMPARE(answered.count(), 0);
}

void KeyButtonPollTest::stoppedPollReportsNothing() {
    // About a billion waits, so the key never answers within the test unless waits is changed.
    Script(1 << 30, 0);
    KeyButtonPoll poll(KeyButtonPoll::Shape::Button);
    QSignalSpy answered(&poll, &KeyButtonPoll::answered);
    poll.start(1, CallbackOf(KeyButtonPoll::Shape::Button), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(g_key.calls >= 1, 5000);
    poll.stop();
    g_key.waits = 0;  // the key would answer now
    const int calls = g_key.calls;
    QTest::qWait(100);
    QCOMPARE(answered.count(), 0);
    // An unchanged call count proves the stopped poll made no further call, even though the next
    // call would have answered.
    QCOMPARE(g_key.calls, calls);
}

// The dialog ended (its countdown) while the key was being asked: the answer is dropped.
void KeyButtonPollTest::stoppedWhileTheKeyAnswersReportsNothing() {
    Script(0, 0);
    KeyButtonPoll poll(KeyButtonPoll::Shape::Signature);
    g_key.stopDuringCall = &poll;
    QSignalSpy answered(&poll, &KeyButtonPoll::answered);
    poll.start(1, CallbackOf(KeyButtonPoll::Shape::Signature), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(g_key.calls, 1, 5000);
    // Gives any queued report time to arrive before the count is checked.
    QTest::qWait(50);
    QCOMPARE(answered.count(), 0);
    QCOMPARE(g_key.calls, 1);
}

void KeyButtonPollTest::startingAgainRestarts() {
    Script(0, 7);
    KeyButtonPoll poll(KeyButtonPoll::Shape::Button);
    QSignalSpy answered(&poll, &KeyButtonPoll::answered);
    poll.start(1, CallbackOf(KeyButtonPoll::Shape::Button), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 1, 5000);
    Script(1, 9);
    // The second start uses a new handle and needs one wait first; the reported 9 and handle 2
    // show the new script replaced the old one.
    poll.start(2, CallbackOf(KeyButtonPoll::Shape::Button), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(answered.count(), 2, 5000);
    QCOMPARE(answered.at(1).at(0).value<uint32_t>(), 9u);
    QCOMPARE(g_key.handle, 2u);
}

QTEST_GUILESS_MAIN(KeyButtonPollTest)
#include "keybuttonpoll_test.moc"
