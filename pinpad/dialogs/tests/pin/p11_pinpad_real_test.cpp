// The PKCS#11 module's pinpad login with the real dialogs library, on a virtual key and a
// private X server:
// - in this process (the module's own pinpad cases, played with the real dialogs): a
//   stand-in user joins each application the library makes and answers its dialogs with
//   real key and mouse events;
// - in a separate client process: the PIN is typed into the real dialog with xdotool
//   (XTest), the client logs in and signs, and the signature is checked here.
#include <openssl/evp.h>
#include <poll.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kavra/test/rsa_public.h"
#include "module_fixture.h"
#include "private_xserver.h"

namespace kavra::p11test {
namespace {

using Clock = std::chrono::steady_clock;

// The stand-in user: what to do in each PIN dialog (a PIN, or "cancel" for the close
// button), and what the user saw.
struct User {
    std::deque<std::string> entries;
    int pinDialogs = 0;
    QStringList prompts;  // texts of the result prompts, acknowledged with their button
} g_user;

void Answer(QWidget* w) {
    if (w->objectName() == QLatin1String("Dialog")) {
        ++g_user.pinDialogs;
        if (g_user.entries.empty() || g_user.entries.front() == "cancel") {
            if (!g_user.entries.empty()) g_user.entries.pop_front();
            if (auto* close = w->findChild<QWidget*>(QStringLiteral("closeBtn")))
                QTest::mouseClick(close, Qt::LeftButton);
            return;
        }
        const QString pin = QString::fromStdString(g_user.entries.front());
        g_user.entries.pop_front();
        QTest::keyClicks(w, pin);
        QTest::keyClick(w, Qt::Key_Return);
    } else if (w->objectName() == QLatin1String("SuccessDialog")) {
        if (auto* msg = w->findChild<QLabel*>(QStringLiteral("sucMsgLabel"))) g_user.prompts << msg->text();
        if (auto* ok = w->findChild<QPushButton*>(QStringLiteral("sucOkPushButton")))
            QTest::mouseClick(ok, Qt::LeftButton);
    }
}

void JoinApplication() {
    auto* timer = new QTimer(qApp);
    auto* last = new QPointer<QWidget>;
    QObject::connect(timer, &QObject::destroyed, [last] { delete last; });
    QObject::connect(timer, &QTimer::timeout, timer, [last] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w == last->data()) return;
        *last = w;
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, w, [guard] {
            if (guard) Answer(guard);
        });
    });
    timer->start(20);
}
Q_COREAPP_STARTUP_FUNCTION(JoinApplication)

std::string BuildBin() {
    const char* bin = std::getenv("KAVRA_BUILD_BIN");
    return bin ? bin : "";
}

class RealPinpadLoginTest : public KeyTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(BuildBin().empty());
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        display_.emplace("DISPLAY", server_.display());
        installDir_.emplace("KAVRA_INSTALL_DIR", BuildBin() + "/");
        ModuleTest::SetUp();
        g_user = User{};
        openNewKey();
    }
    void TearDown() override {
        ModuleTest::TearDown();
        installDir_.reset();
        display_.reset();
    }

    CK_RV pinpadLogin(std::deque<std::string> entries, bool marker = false) {
        g_user.entries = std::move(entries);
        g_user.pinDialogs = 0;
        g_user.prompts.clear();
        if (marker) {
            CK_UTF8CHAR pin[] = KAVRA_PINPAD_LOGIN_MARKER;
            return f()->C_Login(h_, CKU_USER, pin, 6);
        }
        return f()->C_Login(h_, CKU_USER, nullptr, 0);
    }
    // Stores a key pair with the PIN, then logs out.
    void storeKeyPair() {
        EXPECT_EQ(CKR_OK, login(h_));
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        generateRsa(h_, 1024, &pub, &priv);
        EXPECT_EQ(CKR_OK, f()->C_Logout(h_));
    }

    PrivateXServer server_;
    std::optional<ScopedEnv> display_, installDir_;
};

TEST_F(RealPinpadLoginTest, TheTypedPinLogsTheSessionIn) {
    storeKeyPair();
    ASSERT_EQ(0u, privateKeys());
    for (const bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "pinpad marker" : "no PIN");
        ASSERT_EQ(CKR_OK, pinpadLogin({DefaultPin()}, marker));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
        EXPECT_EQ(1u, privateKeys());
        EXPECT_EQ(1, g_user.pinDialogs);
        EXPECT_TRUE(g_user.prompts.isEmpty()) << g_user.prompts.join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
        EXPECT_EQ(0u, privateKeys());
    }
    EXPECT_EQ(6, userPinTries());
}

TEST_F(RealPinpadLoginTest, CancellingTheDialogLeavesTheSessionPublic) {
    storeKeyPair();
    EXPECT_EQ(CKR_CANCEL, pinpadLogin({"cancel"}));
    EXPECT_EQ(1, g_user.pinDialogs);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_EQ(0u, privateKeys());
    EXPECT_EQ(6, userPinTries());
}

TEST_F(RealPinpadLoginTest, AWrongPinIsAskedForAgain) {
    EXPECT_EQ(CKR_CANCEL, pinpadLogin({"000000", "cancel"}));
    EXPECT_EQ(2, g_user.pinDialogs);
    EXPECT_EQ(QStringList{QStringLiteral("key密码错误，还有5次重试机会")}, g_user.prompts);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_EQ(5, userPinTries());

    ASSERT_EQ(CKR_OK, pinpadLogin({"111111", DefaultPin()}));
    EXPECT_EQ(2, g_user.pinDialogs);
    EXPECT_EQ(QStringList{QStringLiteral("key密码错误，还有4次重试机会")}, g_user.prompts);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
    EXPECT_EQ(6, userPinTries());
}

TEST_F(RealPinpadLoginTest, WrongPinsUntilTheLastTryLockThePin) {
    EXPECT_EQ(CKR_PIN_LOCKED, pinpadLogin({"000000", "000000", "000000", "000000", "000000", "000000"}));
    EXPECT_EQ(6, g_user.pinDialogs);
    ASSERT_EQ(6, g_user.prompts.size());
    EXPECT_EQ(QStringLiteral("key密码错误，还有1次重试机会"), g_user.prompts[4]);
    EXPECT_EQ(QStringLiteral("UKey已锁，请到银行重置后使用。"), g_user.prompts[5]);
    EXPECT_EQ(0, userPinTries());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));

    // From now on only the locked prompt, without a PIN dialog.
    EXPECT_EQ(CKR_PIN_LOCKED, pinpadLogin({DefaultPin()}));
    EXPECT_EQ(0, g_user.pinDialogs);
    EXPECT_EQ(QStringList{QStringLiteral("UKey已锁，请到银行重置后使用。")}, g_user.prompts);
}

TEST_F(RealPinpadLoginTest, ARemovedKeyIsReportedBeforeAnyDialog) {
    sim_->remove(static_cast<uint32_t>(slot_));
    // The call that notices the removal reports it; the key's sessions end with it, so
    // the pinpad login that follows finds no session and shows nothing.
    EXPECT_EQ(CKR_DEVICE_REMOVED, login(h_));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, pinpadLogin({DefaultPin()}));
    EXPECT_EQ(0, g_user.pinDialogs);
    EXPECT_TRUE(g_user.prompts.isEmpty());
}

TEST_F(RealPinpadLoginTest, AKeyRemovedWhileTheDialogVerifiesEndsTheLogin) {
    sim_->fault(static_cast<uint32_t>(slot_), {"remove", "--match", "8420"});
    EXPECT_EQ(CKR_DEVICE_REMOVED, pinpadLogin({DefaultPin()}));
    EXPECT_EQ(1, g_user.pinDialogs);
    // The session ended with its key.
    CK_SESSION_INFO info{};
    EXPECT_NE(CKR_OK, f()->C_GetSessionInfo(h_, &info));
}

// Runs `command` through the shell and returns its exit status; its output in `out`.
int Shell(const std::string& command, std::string* out = nullptr) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[256];
    std::string text;
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    if (out) *out = text;
    return pclose(p);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + "=");
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    return text.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST_F(RealPinpadLoginTest, AClientProcessLogsInWithThePinTypedIntoTheDialogAndSigns) {
    storeKeyPair();
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    const std::vector<CK_OBJECT_HANDLE> pubs = find(h_, {{CKA_CLASS, &pubClass, sizeof pubClass}});
    ASSERT_EQ(1u, pubs.size());
    const CK_OBJECT_HANDLE pub = pubs[0];
    std::vector<uint8_t> modulus(128), exponent(8);
    CK_ATTRIBUTE attrs[] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                            {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, pub, attrs, 2));
    modulus.resize(attrs[0].ulValueLen);
    exponent.resize(attrs[1].ulValueLen);

    int out[2];
    ASSERT_EQ(0, pipe(out));
    const std::string message = "pay 100.00 to account 6222";
    const pid_t client = fork();
    if (client == 0) {
        ::close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        const std::string program = BuildBin() + "/p11_pinpad_client";
        execl(program.c_str(), program.c_str(), ModulePath(), message.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);

    // The dialog of the client process: found by its process id, focused, the PIN typed
    // through the X server's test extension.
    std::string windows;
    const std::string pid = std::to_string(client);
    EXPECT_EQ(0, Shell("timeout 60 xdotool search --sync --onlyvisible --pid " + pid + " 2>/dev/null", &windows));
    const std::string window = windows.substr(0, windows.find('\n'));
    if (!window.empty()) {
        EXPECT_EQ(0, Shell("xdotool windowfocus --sync " + window + " && sleep 0.2 && xdotool type --delay 40 " +
                           DefaultPin() + " && xdotool key Return"));
    }

    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (ms <= 0 || poll(&p, 1, ms) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (waitpid(client, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(client, SIGKILL);
            waitpid(client, &status, 0);
            ADD_FAILURE() << "the client did not finish";
            break;
        }
        usleep(20 * 1000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ("00000000", Field(text, "login")) << text;
    EXPECT_EQ("00000000", Field(text, "sign")) << text;
    const std::vector<uint8_t> signature = FromHex(Field(text, "signature"));
    ASSERT_EQ(modulus.size(), signature.size());

    EXPECT_TRUE(kavra::test::RsaSignatureVerifies(modulus, exponent, EVP_sha256(),
                                                  std::vector<uint8_t>(message.begin(), message.end()), signature));
    EXPECT_EQ(6, userPinTries());
}

}  // namespace
}  // namespace kavra::p11test
