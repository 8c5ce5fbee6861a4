// The drivers behind Pinpad_Indicator and Pinpad_CreateKeyEx with stub callbacks: retry
// and lock prompts, cancellation, result dialogs, the initialisation record, prompts,
// threads. The user is played by the Autopilot through real events.
#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arx/arxexcept.h"
#include "autopilot.h"
#include "kavra/secrets.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_types.h"
#include "pinpad_api.h"

namespace {

// The code for a locked key. Answers of kLocked + 2 and kLocked + 1 give the retry prompts naming
// 2 and 1 tries, as retryLoops_data shows.
constexpr uint32_t kLocked = 0xE0110010u;

// What the stub callbacks saw and answer.
struct Stub {
    // next() returns answers[min(calls, size - 1)]. With {A, B, C}, the fourth call gets C. An
    // empty list always gives 0.
    std::vector<uint32_t> answers;  // one per call; the last one repeats
    int calls = 0;
    std::vector<std::string> pins, newPins;
    uint32_t slot = 0, userType = 0;
    _S_DEV_INITINFO init{};
    std::vector<uint8_t> initKey;
    std::string initLabel;
    // Both throw flags make VerifyStub throw before next(), so calls stays 0 while pins still
    // records the typed PIN.
    bool throwArx = false;
    bool throwOther = false;
    uint32_t next() {
        const uint32_t r = answers.empty() ? 0 : answers[std::min<size_t>(calls, answers.size() - 1)];
        ++calls;
        return r;
    }
};
Stub g_stub;

// The PIN is stored as exactly len bytes before any throw, so a test can check what was typed even
// when the call fails.
uint32_t VerifyStub(uint32_t slot, uint32_t userType, uint8_t* pin, uint32_t len) {
    g_stub.slot = slot;
    g_stub.userType = userType;
    g_stub.pins.emplace_back(reinterpret_cast<char*>(pin), len);
    if (g_stub.throwArx) throw ARX::CArxException(0x8010002E);
    if (g_stub.throwOther) throw std::runtime_error("stub");
    return g_stub.next();
}
uint32_t ChangeStub(uint32_t slot, uint32_t userType, uint8_t* oldPin, uint32_t oldLen, uint8_t* newPin, uint32_t newLen) {
    g_stub.slot = slot;
    g_stub.userType = userType;
    g_stub.pins.emplace_back(reinterpret_cast<char*>(oldPin), oldLen);
    g_stub.newPins.emplace_back(reinterpret_cast<char*>(newPin), newLen);
    return g_stub.next();
}
// The driver's record is copied and its PIN and label fields are read during the call; the test
// checks these copies afterwards.
uint32_t InitStub(uint32_t slot, void* record) {
    g_stub.slot = slot;
    std::memcpy(&g_stub.init, record, sizeof g_stub.init);
    g_stub.initKey.assign(g_stub.init.soPin, g_stub.init.soPin + g_stub.init.soPinLen);
    g_stub.newPins.emplace_back(reinterpret_cast<const char*>(g_stub.init.userPin), g_stub.init.userPinLen);
    // The label is read up to its first zero byte; initialisationRecordAndRetry expects "ORBA"
    // while labelLen is 0.
    g_stub.initLabel = reinterpret_cast<const char*>(g_stub.init.label);
    return g_stub.next();
}
// Every call of SetupStub in order, with the value as it stood after the stub ran.
std::vector<std::pair<uint32_t, uint32_t>> g_setupCalls;  // (parameter, value)
// Parameters 305 and 10 get fixed values written into *value (0x8 | 0x1 = 9, and 0). For any other
// parameter the value the driver passed is logged unchanged, so writes show up as the driver's own
// values.
uint32_t SetupStub(uint32_t, uint32_t parameter, void* value) {
    auto* v = static_cast<uint32_t*>(value);
    if (parameter == 305) *v = 0x8 | 0x1;
    if (parameter == 10) *v = 0;
    g_setupCalls.emplace_back(parameter, *v);
    return 0;
}
char g_kind = '0';
// Only flags 0xE0000 succeeds; anything else returns a failure code. The byte at offset 254 is
// g_kind, which openClientStartsTheScriptDirectly later sees as the script's first argument.
uint32_t ConfigStub(uint32_t, uint32_t flags, void* config, uint32_t) {
    if (flags != 0xE0000) return 0xE0110001;
    std::memcpy(static_cast<uint8_t*>(config) + 248, "CRV001", 6);
    static_cast<uint8_t*>(config)[254] = static_cast<uint8_t>(g_kind);
    std::memcpy(static_cast<uint8_t*>(config) + 255, "123456789", 9);
    return 0;
}

// Slot 3 and user type 2 are checked in wrongPinsAreAskedAgain to show they reach the callback.
// openClientStartsTheScriptDirectly replaces nPadFlags with 1.
tagPADPARAM Request(uint32_t useType, uint8_t tries = 6) {
    tagPADPARAM p{};
    p.nStructSize = sizeof p;
    p.nUseType = useType;
    p.nUserType = 2;
    p.nSlotID = 3;
    p.nPinLenLimit1 = p.nPinLenLimit2 = 6;
    p.nPadFlags = 2;
    p.nRetryCount = tries;
    return p;
}

// True only if every byte of both PIN buffers in the request is zero after the driver returns.
bool PinsWiped(const tagPADPARAM& p) {
    for (uint8_t b : p.abPin)
        if (b) return false;
    for (uint8_t b : p.abNewPin)
        if (b) return false;
    return true;
}

// The entry points take their callback as an untyped pointer.
void* Fn(auto f) { return reinterpret_cast<void*>(f); }

// Autopilot step: the change dialog's three fields typed, then its button.
Autopilot::Step TypeChangePins(const char* oldPin, const char* newPin) {
    return [oldPin, newPin](QWidget* w) {
        for (auto [name, text] : {std::pair{"oldPinLineEdit", oldPin}, std::pair{"newPinLineEdit", newPin},
                                  std::pair{"confirmPinLineEdit", newPin}}) {
            auto* f = w->findChild<QWidget*>(QString::fromLatin1(name));
            f->setFocus();
            QTest::keyClicks(f, QString::fromLatin1(text));
        }
        Autopilot::clickChild("okBtn")(w);
    };
}

// Pinpad_Indicator called from a worker thread while this (GUI) thread runs its events.
uint32_t IndicatorFromWorker(void* callback, tagPADPARAM* p) {
    std::atomic<uint32_t> result{1};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        result = Pinpad_Indicator(nullptr, callback, nullptr, p);
        finished = true;
    });
    QDeadlineTimer deadline(10000);
    while (!finished && !deadline.hasExpired()) QTest::qWait(10);
    worker.join();
    return result;
}

}  // namespace

class DriversTest : public QObject {
    Q_OBJECT
private slots:
    // Qt runs this before every test function; it resets the global stub state.
    void init() {
        g_stub = Stub{};
        g_setupCalls.clear();
    }

    // Each case here must fail without reaching a callback: a null callback, a null request, use
    // type 0x100003, the listed CreateKeyEx kinds, and kind 999 with a null callback. calls == 0
    // checks that.
    void refusesWhatItDoesNotKnow() {
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN);
        QCOMPARE(Pinpad_Indicator(nullptr, nullptr, nullptr, &p), 0xE011FFFFu);
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, nullptr), 0xE011FFFFu);
        p.nUseType = 0x100003;
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), 0xE011FFFFu);
        for (uint32_t kind : {101u, 150u, 199u, 300u, 0u, 997u})
            QCOMPARE(Pinpad_CreateKeyEx(1, Fn(VerifyStub), nullptr, &p, kind), 0xE011FFFFu);
        QCOMPARE(Pinpad_CreateKeyEx(1, nullptr, nullptr, &p, 999), 0xE011FFFFu);
        QCOMPARE(g_stub.calls, 0);
    }

    // With 0 tries left, the driver shows only the lock prompt and never calls the key.
    void noTriesLeftShowsOnlyTheLockedPrompt() {
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN, 0);
        Autopilot user;
        user.then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), kLocked);
        QCOMPARE(g_stub.calls, 0);
        QCOMPARE(user.shown().size(), size_t(1));
        QCOMPARE(user.messages(), QStringList{"UKey已锁，请到银行重置后使用。"});
    }

    // Two wrong answers, then success. nRetryCount goes from 6 to 4, because only the two wrong
    // answers use up a try.
    void wrongPinsAreAskedAgain() {
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN, 6);
        p.bShowResult = 1;
        g_stub.answers = {kLocked + 2, kLocked + 2, 0};
        Autopilot user;
        user.then("Dialog", Autopilot::typePin("aaaaa1"))
            .then("SuccessDialog", Autopilot::acknowledge())
            .then("Dialog", Autopilot::typePin("bbbbb2"))
            .then("SuccessDialog", Autopilot::acknowledge())
            .then("Dialog", Autopilot::typePin("Zx9k2m"))
            .then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), 0u);
        QVERIFY(user.done());
        QCOMPARE(user.messages(), (QStringList{"key密码错误，还有2次重试机会", "key密码错误，还有2次重试机会",
                                               "UKey密码校验成功"}));
        QCOMPARE(g_stub.pins, (std::vector<std::string>{"aaaaa1", "bbbbb2", "Zx9k2m"}));
        QCOMPARE(g_stub.slot, 3u);
        QCOMPARE(g_stub.userType, 2u);
        QCOMPARE(int(p.nRetryCount), 4);
        QVERIFY(PinsWiped(p));
    }

    // One try left and a wrong answer of kLocked + 1. First the one-try prompt, then the lock
    // prompt, and the result becomes kLocked after a single call.
    void theLastWrongTryLocks() {
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN, 1);
        g_stub.answers = {kLocked + 1};
        Autopilot user;
        user.then("Dialog", Autopilot::typePin("aaaaa1"))
            .then("SuccessDialog", Autopilot::acknowledge())
            .then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), kLocked);
        QCOMPARE(user.messages(), (QStringList{"key密码错误，还有1次重试机会", "UKey已锁，请到银行重置后使用。"}));
        QCOMPARE(g_stub.calls, 1);
        QVERIFY(PinsWiped(p));

        // The key itself reports the lock.
        init();
        p = Request(PAD_USE_TYPE_VERIFYPIN, 3);
        // When the key itself answers kLocked, only the lock prompt appears, with no retry prompt.
        g_stub.answers = {kLocked};
        Autopilot user2;
        user2.then("Dialog", Autopilot::typePin("aaaaa1")).then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), kLocked);
        QCOMPARE(user2.messages(), QStringList{"UKey已锁，请到银行重置后使用。"});
    }

    void cancelAndOtherResults() {
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN);
        Autopilot user;
        user.then("Dialog", Autopilot::clickChild("closeBtn"));
        // Closing the PIN dialog ends the request with this code and no call to the key.
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), 0xFFFFFF9Cu);
        QCOMPARE(g_stub.calls, 0);

        // A runtime exception thrown by the callback is its result; nothing more is shown.
        g_stub.throwArx = true;
        Autopilot user2;
        user2.then("Dialog", Autopilot::typePin("Zx9k2m"));
        // The code carried by the thrown CArxException is returned as it is.
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), 0x8010002Eu);
        QCOMPARE(user2.shown().size(), size_t(1));
        QVERIFY(PinsWiped(p));
    }

    // Any other exception of the callback reaches the entry point's guard: 0xE011FFFF, the
    // PINs wiped, also when the dialog ran on the GUI thread for a worker thread.
    void otherCallbackExceptionsBecomeAGeneralFailure_data() {
        QTest::addColumn<bool>("fromWorker");
        QTest::newRow("GUI thread") << false;
        QTest::newRow("worker thread") << true;
    }
    void otherCallbackExceptionsBecomeAGeneralFailure() {
        QFETCH(bool, fromWorker);
        tagPADPARAM p = Request(PAD_USE_TYPE_VERIFYPIN);
        g_stub.throwOther = true;
        Autopilot user;
        user.then("Dialog", Autopilot::typePin("Zx9k2m"));
        const uint32_t result = fromWorker ? IndicatorFromWorker(Fn(VerifyStub), &p)
                                           : Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p);
        QCOMPARE(result, 0xE011FFFFu);
        // 0 because VerifyStub threw before next(), even though the PIN had already been recorded.
        QCOMPARE(g_stub.calls, 0);
        QCOMPARE(g_stub.pins, std::vector<std::string>{"Zx9k2m"});
        QCOMPARE(user.shown().size(), size_t(1));
        QVERIFY(PinsWiped(p));
        // The GUI thread goes on serving requests.
        g_stub = Stub{};
        tagPADPARAM ok = Request(PAD_USE_TYPE_OKPROMPT);
        Autopilot user2;
        user2.then("SuccessDialog", Autopilot::acknowledge());
        // A plain prompt after the failure still gets served on the GUI thread.
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &ok), 0u);
    }

    void changeOutcomes_data() {
        QTest::addColumn<uint32_t>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("changed") << 0u << "UKey密码修改成功";
        QTest::newRow("timed out") << 0xE011000Fu << "操作超时，请重新操作";
        QTest::newRow("cancelled on the key") << 0xFFFFFF9Cu << "操作取消，请重新操作";
    }
    // The key's answer comes back unchanged, and each answer has its own result prompt.
    void changeOutcomes() {
        QFETCH(uint32_t, answer);
        QFETCH(QString, message);
        tagPADPARAM p = Request(PAD_USE_TYPE_CHANGEPIN);
        g_stub.answers = {answer};
        Autopilot user;
        // The dialog name is matched exactly as the driver sets it.
        user.then("ChangPinDialog", TypeChangePins("a1b2c3", "Kq7mZ4")).then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ChangeStub), nullptr, &p), answer);
        QCOMPARE(user.messages(), QStringList{message});
        QCOMPARE(g_stub.pins, std::vector<std::string>{"a1b2c3"});
        QCOMPARE(g_stub.newPins, std::vector<std::string>{"Kq7mZ4"});
        QVERIFY(PinsWiped(p));
    }

    // The verification and change loops side by side. Steps: "pin" the request's PIN dialog
    // answered, "close" it closed, "ok" a result dialog acknowledged. A wrong PIN is asked
    // again until the tries run out; the key's lock ends the loop; an answer the loop does
    // not know comes back unchanged. Only the change loop gives a timed-out operation its
    // prompt and always shows its success; the verification's success prompt is the caller's
    // choice.
    void retryLoops_data() {
        QTest::addColumn<bool>("change");
        QTest::addColumn<int>("tries");
        QTest::addColumn<bool>("showResult");
        QTest::addColumn<QList<uint32_t>>("answers");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<uint32_t>("result");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("triesLeft");
        const QString retry2 = "key密码错误，还有2次重试机会", retry1 = "key密码错误，还有1次重试机会",
                      locked = "UKey已锁，请到银行重置后使用。";
        for (bool change : {false, true}) {
            const char* k = change ? "change: " : "verify: ";
            const QString success = change ? "UKey密码修改成功" : "UKey密码校验成功";
            auto row = [k](const char* name) -> QTestData& { return QTest::newRow(qPrintable(QString::fromLatin1(k) + name)); };
            // For example, 6 tries and two wrong answers leave 4. The key is called once for each
            // typed PIN (3), and each answer gets a prompt (3).
            row("wrong, wrong, right") << change << 6 << true << QList<uint32_t>{kLocked + 2, kLocked + 2, 0}
                                       << QStringList{"pin", "ok", "pin", "ok", "pin", "ok"} << 0u
                                       << QStringList{retry2, retry2, success} << 4;
            row("no tries left") << change << 0 << true << QList<uint32_t>{} << QStringList{"ok"} << kLocked
                                 << QStringList{locked} << 0;
            row("last try wrong") << change << 1 << true << QList<uint32_t>{kLocked + 1}
                                  << QStringList{"pin", "ok", "ok"} << kLocked << QStringList{retry1, locked} << 0;
            // When the key answers kLocked, the loop ends without touching nRetryCount, so 3 tries
            // remain.
            row("the key locks") << change << 3 << true << QList<uint32_t>{kLocked} << QStringList{"pin", "ok"}
                                 << kLocked << QStringList{locked} << 3;
            row("dialog closed") << change << 3 << true << QList<uint32_t>{} << QStringList{"close"} << 0xFFFFFF9Cu
                                 << QStringList{} << 3;
            // An answer the loop does not handle comes back unchanged, with no prompt.
            row("other failure") << change << 3 << true << QList<uint32_t>{0xE0110001u} << QStringList{"pin"}
                                 << 0xE0110001u << QStringList{} << 3;
        }
        QTest::newRow("verify: timed out") << false << 3 << true << QList<uint32_t>{0xE011000Fu} << QStringList{"pin"}
                                           << 0xE011000Fu << QStringList{} << 3;
        QTest::newRow("change: timed out") << true << 3 << true << QList<uint32_t>{0xE011000Fu}
                                           << QStringList{"pin", "ok"} << 0xE011000Fu
                                           << QStringList{"操作超时，请重新操作"} << 3;
        QTest::newRow("verify: no success prompt") << false << 3 << false << QList<uint32_t>{0} << QStringList{"pin"}
                                                   << 0u << QStringList{} << 3;
        QTest::newRow("change: success prompt anyway") << true << 3 << false << QList<uint32_t>{0}
                                                       << QStringList{"pin", "ok"} << 0u
                                                       << QStringList{"UKey密码修改成功"} << 3;
    }
    void retryLoops() {
        QFETCH(bool, change);
        QFETCH(int, tries);
        QFETCH(bool, showResult);
        QFETCH(QList<uint32_t>, answers);
        QFETCH(QStringList, steps);
        QFETCH(uint32_t, result);
        QFETCH(QStringList, messages);
        QFETCH(int, triesLeft);
        tagPADPARAM p = Request(change ? PAD_USE_TYPE_CHANGEPIN : PAD_USE_TYPE_VERIFYPIN, uint8_t(tries));
        p.bShowResult = showResult ? 1 : 0;
        g_stub.answers.assign(answers.begin(), answers.end());
        const QString pinDialog = change ? "ChangPinDialog" : "Dialog";
        Autopilot user;
        QStringList expectedShown;
        int typed = 0;
        // Builds the Autopilot script and the expected sequence of dialog names from the same
        // steps. Each "pin" step is one key call.
        for (const QString& step : steps) {
            const bool acknowledge = step == "ok";
            expectedShown << (acknowledge ? QStringLiteral("SuccessDialog") : pinDialog);
            if (acknowledge) user.then("SuccessDialog", Autopilot::acknowledge());
            else if (step == "close") user.then(pinDialog, Autopilot::clickChild("closeBtn"));
            else user.then(pinDialog, change ? TypeChangePins("a1b2c3", "Kq7mZ4") : Autopilot::typePin("Zx9k2m"));
            typed += step == "pin" ? 1 : 0;
        }
        QCOMPARE(Pinpad_Indicator(nullptr, change ? Fn(ChangeStub) : Fn(VerifyStub), nullptr, &p), result);
        QVERIFY(user.done());
        QStringList shown;
        for (const auto& s : user.shown()) shown << s.name;
        QCOMPARE(shown, expectedShown);
        QCOMPARE(user.messages(), messages);
        QCOMPARE(g_stub.calls, typed);
        // Each typed step passes the same old PIN; the change loop also passes the new PIN once
        // per step.
        QCOMPARE(g_stub.pins, std::vector<std::string>(typed, change ? "a1b2c3" : "Zx9k2m"));
        QCOMPARE(g_stub.newPins, std::vector<std::string>(change ? typed : 0, "Kq7mZ4"));
        QCOMPARE(int(p.nRetryCount), triesLeft);
        QVERIFY(PinsWiped(p));
    }

    // Only the new PIN is typed. The old PIN given to the change callback is DefaultUserPin(), and
    // no result dialog follows.
    void setPinUsesTheFactoryPin() {
        tagPADPARAM p = Request(PAD_USE_TYPE_SETPIN);
        Autopilot user;
        user.then("SetPinDialog", [](QWidget* w) {
            for (const char* name : {"newPinLineEdit", "confirmPinLineEdit"}) {
                auto* f = w->findChild<QWidget*>(QString::fromLatin1(name));
                f->setFocus();
                QTest::keyClicks(f, QStringLiteral("q7w3e9"));
            }
            QTest::keyClick(w, Qt::Key_Return);
        });
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ChangeStub), nullptr, &p), 0u);
        QCOMPARE(g_stub.pins, std::vector<std::string>{kavra::secrets::DefaultUserPin()});
        QCOMPARE(g_stub.newPins, std::vector<std::string>{"q7w3e9"});
        QCOMPARE(user.shown().size(), size_t(1));  // no result dialog
        QVERIFY(PinsWiped(p));
    }

    void initialisationRecordAndRetry() {
        tagPADPARAM p = Request(PAD_USE_TYPE_INITDEV);
        // The first answer makes the driver ask for a new PIN again. The second answer, 0, lets it
        // finish. Both typed PINs reach InitStub.
        g_stub.answers = {0xE0E063C3u, 0};
        auto typeNew = [](const char* pin) {
            return [pin](QWidget* w) {
                for (const char* name : {"newPinLineEdit", "confirmPinLineEdit"}) {
                    auto* f = w->findChild<QWidget*>(QString::fromLatin1(name));
                    f->setFocus();
                    QTest::keyClicks(f, QString::fromLatin1(pin));
                }
                QTest::keyClick(w, Qt::Key_Return);
            };
        };
        Autopilot user;
        user.then("SetPinDialog", typeNew("q7w3e9"))
            .then("SetPinDialog", typeNew("Kq7mZ4"))
            .then("DoingOperaionDialog", [](QWidget*) {})  // closes itself
            .then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(InitStub), nullptr, &p), 0u);
        QVERIFY(user.done());
        QCOMPARE(user.messages(), QStringList{"UKey密码设置成功"});
        QCOMPARE(g_stub.newPins, (std::vector<std::string>{"q7w3e9", "Kq7mZ4"}));
        // The record's fixed fields as the driver fills them: for example, a 16-byte key and a
        // 6-byte user PIN, with labelLen 0 and no admin key.
        QCOMPARE(g_stub.init.size, 64u);
        QCOMPARE(g_stub.init.reserved4, 16u);
        QCOMPARE(g_stub.init.soPinLen, 16u);
        QCOMPARE(g_stub.init.reserved20, 6u);
        QCOMPARE(g_stub.init.userPinLen, 6u);
        QCOMPARE(g_stub.init.labelLen, 0u);
        QCOMPARE(g_stub.initLabel, std::string("ORBA"));
        QCOMPARE(g_stub.init.flags, 0u);
        QVERIFY(g_stub.init.adminKey == nullptr);
        std::string hex;
        // The key bytes are turned into uppercase hex, two digits per byte, and compared with
        // InitKeyHex().
        for (uint8_t b : g_stub.initKey) hex += QString::asprintf("%02X", b).toStdString();
        QCOMPARE(hex, kavra::secrets::InitKeyHex());
        QVERIFY(PinsWiped(p));
    }

    void keySettings() {
        tagPADPARAM p = Request(PAD_USE_TYPE_SETUPUKEY);
        p.nSetupFlags = 11;
        Autopilot user;
        user.then("SetUpUKeyDialog",
                  [](QWidget* w) {
                      // Read: flags 0x9, cache 0 -> "否" checked; the user picks "是".
                      auto* yes = w->findChild<QWidget*>(QStringLiteral("NoCacheradioButton"));
                      // Clicked near its left edge, at mid-height, so the click lands on the
                      // button itself.
                      QTest::mouseClick(yes, Qt::LeftButton, {}, QPoint(8, yes->height() / 2));
                      Autopilot::clickChild("SavePushButton")(w);
                  })
            .then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(SetupStub), nullptr, &p), 0u);
        QCOMPARE(user.messages(), QStringList{"设置成功"});
        // Two reads (305 gives 9, 10 gives 0), then two writes. The flags 9 are written back
        // unchanged under 306, and the cache choice the user switched to 1 is written under 9.
        QCOMPARE(g_setupCalls, (std::vector<std::pair<uint32_t, uint32_t>>{{305, 9}, {10, 0}, {306, 9}, {9, 1}}));
    }

    void prompts_data() {
        QTest::addColumn<uint32_t>("useType");
        QTest::addColumn<QString>("message");
        QTest::newRow("ok") << uint32_t(PAD_USE_TYPE_OKPROMPT) << "UKey名称设置成功";
        QTest::newRow("fail") << uint32_t(PAD_USE_TYPE_FAILPROMPT) << "操作失败，请重新操作！";
        QTest::newRow("clean-up ok") << uint32_t(PAD_USE_TYPE_REMOVECERTOK) << "优化加速完成!";
        QTest::newRow("clean-up failed") << uint32_t(PAD_USE_TYPE_REMOVECERTFAIL) << "优化加速失败！";
        QTest::newRow("clean-up cancelled") << uint32_t(PAD_USE_TYPE_REMOVECERTCANCEL) << "优化加速取消！";
    }
    void prompts() {
        QFETCH(uint32_t, useType);
        QFETCH(QString, message);
        tagPADPARAM p = Request(useType);
        Autopilot user;
        user.then("SuccessDialog", Autopilot::acknowledge());
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p), 0u);
        QCOMPARE(user.messages(), QStringList{message});
        QCOMPARE(g_stub.calls, 0);
    }

    void clientPromptsCloseThemselves() {
        tagPADPARAM p = Request(PAD_USE_TYPE_DOWNCLIENT);
        g_kind = '8';
        // The call returns 0 while the prompt is still on screen, so the driver does not wait for
        // it to close.
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ConfigStub), nullptr, &p), 0u);
        QWidget* down = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("DownClientDialog") && w->isVisible()) down = w;
        QVERIFY(down);
        QTRY_VERIFY_WITH_TIMEOUT(!down->isVisible(), 5000);  // 9 s, shortened
        // Shown again: the same prompt, reused.
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ConfigStub), nullptr, &p), 0u);
        QVERIFY(down->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!down->isVisible(), 5000);

        p = Request(PAD_USE_TYPE_OPENCLIENT);
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ConfigStub), nullptr, &p), 0u);
        QWidget* open = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("OpenWebDialog") && w->isVisible()) open = w;
        QVERIFY(open);
        QTRY_VERIFY_WITH_TIMEOUT(!open->isVisible(), 5000);
    }

    // With nPadFlags 1 the driver shows nothing. It runs openClient.sh from KAVRA_INSTALL_DIR with
    // the kind byte as its first argument, and the script writes that argument to the marker file.
    void openClientStartsTheScriptDirectly() {
        kavra::test::TempDir dir("kavra-openclient-");
        const std::string marker = dir.path() + "/started";
        {
            std::ofstream script(dir.path() + "/openClient.sh");
            script << "echo \"$1\" > '" << marker << "'\n";
        }
        const QByteArray oldInstall = qgetenv("KAVRA_INSTALL_DIR");
        qputenv("KAVRA_INSTALL_DIR", QByteArray::fromStdString(dir.path() + "/"));
        tagPADPARAM p = Request(PAD_USE_TYPE_OPENCLIENT);
        p.nPadFlags = 1;
        g_kind = '8';
        const int topLevels = QApplication::topLevelWidgets().size();
        QCOMPARE(Pinpad_Indicator(nullptr, Fn(ConfigStub), nullptr, &p), 0u);
        qputenv("KAVRA_INSTALL_DIR", oldInstall);
        QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);  // nothing shown
        // Polled, because the script runs as a separate process after the call has returned.
        QTRY_VERIFY(QFile::exists(QString::fromStdString(marker)));
        auto started = [&] {
            QFile f(QString::fromStdString(marker));
            return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
        };
        // '8' is the g_kind that ConfigStub wrote into the configuration.
        QTRY_COMPARE(started(), QByteArray("8"));
    }

    void aWorkerThreadsDialogRunsOnTheGuiThread() {
        tagPADPARAM p = Request(PAD_USE_TYPE_OKPROMPT);
        Autopilot user;
        user.then("SuccessDialog", [](QWidget* w) {
            // The dialog belongs to the application's main thread, not to the worker that made the
            // call.
            QCOMPARE(w->thread(), qApp->thread());
            Autopilot::acknowledge()(w);
        });
        QCOMPARE(IndicatorFromWorker(Fn(VerifyStub), &p), 0u);
        QCOMPARE(user.messages(), QStringList{"UKey名称设置成功"});
    }

    void aBlockedGuiThreadGetsNoDialog() {
        // Shortens how long a worker's request waits for the GUI thread to take it up.
        qputenv("KAVRA_PINPAD_HANDOVER_MS", "200");
        tagPADPARAM p = Request(PAD_USE_TYPE_OKPROMPT);
        uint32_t result = 1;
        std::thread worker([&] { result = Pinpad_Indicator(nullptr, Fn(VerifyStub), nullptr, &p); });
        // Because this thread runs no events while it waits, the driver gives up after the
        // hand-over time and returns 0xE011FFFF.
        worker.join();  // this thread runs no events meanwhile
        qunsetenv("KAVRA_PINPAD_HANDOVER_MS");
        QCOMPARE(result, 0xE011FFFFu);
        // Events run now; the withdrawn request must not open a dialog late.
        QTest::qWait(100);  // the withdrawn call must not run now
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(DriversTest)
#include "drivers_test.moc"
