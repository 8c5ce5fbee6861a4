// The daemon with the real dialogs library under an X display: PINs typed into the
// daemon's dialogs with real key events (xdotool), confirmations answered on the
// virtual key's buttons, and the answers seen by separate client processes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "daemon_process.h"
#include "x_driver.h"
#include "kavra/pinpad_client.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/test/rsa_public.h"
#include "kavra/token_api.h"

using namespace daemontest;
using kavra::test::KeyOptions;
using kavra::test::KeySim;
using kavra::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kDefaultPin = "271828";

class DaemonDialogsTest : public RealDialogsTest {
protected:

    // A key with a fresh RSA-1024 pair, logged out again.
    uint32_t KeyWithPair(const KeyOptions& options, uint32_t* number) {
        const uint32_t slot = sim->createAndInsert(options);
        const std::string pin = options.userPin.empty() ? kDefaultPin : options.userPin;
        EXPECT_EQ(KavraT_Login(slot, 2, reinterpret_cast<const uint8_t*>(pin.data()), uint32_t(pin.size())), 0u);
        *number = 0;
        EXPECT_EQ(KavraT_GeneratePairKey(slot, number, 1024, nullptr, 0), 0u);
        EXPECT_EQ(KavraT_Logout(slot, 2), 0u);
        return slot;
    }

    std::string NextDialog() {
        const std::string w = WaitNewWindow(daemon->pid(), seen);
        EXPECT_FALSE(w.empty()) << "no dialog appeared\n" << daemon->log();
        return w;
    }

    // The helper client's arguments to log in through the daemon's PIN dialog and sign
    // `data` (written to work/data) with pair `number`; the signature goes to work/sig.
    std::vector<std::string> LoginExSign(uint32_t slot, uint32_t number, const std::string& data) {
        std::ofstream(work.path() + "/data") << data;
        return {"loginex-sign", std::to_string(slot), std::to_string(number), work.path() + "/data",
                work.path() + "/sig"};
    }

    TempDir work{"kavra-daemon-dlg-"};
};

// The signature in `sigFile` over `data`, checked with OpenSSL against the key's public
// part.
void ExpectSignatureVerifies(uint32_t slot, uint32_t number, const std::string& data, const std::string& sigFile) {
    std::ifstream in(sigFile, std::ios::binary);
    const std::vector<uint8_t> sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(sig.size(), 128u);
    std::vector<uint8_t> rec(768);
    uint32_t recLen = uint32_t(rec.size());
    ASSERT_EQ(KavraT_ExportPairKey(slot, number, KAVRA_KEY_PUBLIC_PART, rec.data(), &recLen), 0u);
    auto word = [&](size_t at) {
        return uint32_t(rec[at]) | uint32_t(rec[at + 1]) << 8 | uint32_t(rec[at + 2]) << 16 | uint32_t(rec[at + 3]) << 24;
    };
    const std::vector<uint8_t> modulus(rec.begin() + 256, rec.begin() + 256 + word(4));
    const std::vector<uint8_t> exponent(rec.begin() + 512, rec.begin() + 512 + word(8));
    EXPECT_TRUE(kavra::test::RsaSignatureVerifies(modulus, exponent, EVP_sha256(),
                                                  std::vector<uint8_t>(data.begin(), data.end()), sig));
}

// ---- login through the daemon's PIN dialog ---------------------------------------------------

TEST_F(DaemonDialogsTest, LoginExWithThePinTypedIntoTheDaemonsDialogThenSigns) {
    uint32_t number = 0;
    const uint32_t slot = KeyWithPair({}, &number);
    const std::string data = "signed after a login the client never saw";
    BackgroundClient client(LoginExSign(slot, number, data));
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    EXPECT_TRUE(EnterPinUntilGone(dialog, daemon->pid(), kDefaultPin));
    auto run = client.Wait();
    EXPECT_NE(run.output.find("loginex=0x00000000"), std::string::npos) << run.output << daemon->log();
    ASSERT_TRUE(run.result) << run.output;
    EXPECT_EQ(*run.result, 0u) << run.output;
    ExpectSignatureVerifies(slot, number, data, work.path() + "/sig");
    EXPECT_EQ(CurrentWork(), 0);
}

TEST_F(DaemonDialogsTest, LoginExWrongPinThenTheRightOne) {
    const uint32_t slot = sim->createAndInsert();
    BackgroundClient client({"loginex", std::to_string(slot)});
    std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    EXPECT_TRUE(EnterPinUntilGone(dialog, daemon->pid(), "314159"));
    // The wrong-PIN prompt (5 tries left), then the PIN dialog again.
    const std::string prompt = NextDialog();
    ASSERT_FALSE(prompt.empty());
    ASSERT_TRUE(PressUntilGone(prompt, daemon->pid(), "Return"));
    dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    EXPECT_TRUE(EnterPinUntilGone(dialog, daemon->pid(), kDefaultPin));
    auto run = client.Wait();
    ASSERT_TRUE(run.result) << run.output << daemon->log();
    EXPECT_EQ(*run.result, 0u);
    const std::string status = sim->status(slot);
    EXPECT_NE(status.find("\"verified\":true"), std::string::npos) << status;
    // The right PIN restored the tries.
    EXPECT_NE(status.find("\"userPinTries\":6"), std::string::npos) << status;
}

TEST_F(DaemonDialogsTest, LoginExCancelledWithTheCloseButton) {
    const uint32_t slot = sim->createAndInsert();
    BackgroundClient client({"loginex", std::to_string(slot)});
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    TypeInto(dialog, "12");
    ClickInto(dialog, -24, 24);
    auto run = client.Wait();
    ASSERT_TRUE(run.result) << run.output;
    EXPECT_EQ(*run.result, 0xFFFFFF9Cu);
    EXPECT_EQ(CurrentWork(), 0);
}

// The key asks for its button at the PIN check: the token library, called back by the
// daemon's own PIN dialog, asks the daemon for a confirmation. The daemon is busy with
// that very dialog, so the confirmation runs inside the daemon's process, nested.
TEST_F(DaemonDialogsTest, NestedConfirmationFromInsideThePinDialog) {
    KeyOptions options;
    options.confirm = "pin";
    const uint32_t slot = sim->createAndInsert(options);
    BackgroundClient client({"loginex", std::to_string(slot)});
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    // Typed once: the dialog stays open while its PIN check waits for the key's button.
    TypeInto(dialog, kDefaultPin);
    KeyInto(dialog, "Return");
    const std::string confirm = NextDialog();
    ASSERT_FALSE(confirm.empty()) << "no confirmation dialog";
    // While it is open, the daemon still answers a new connection: busy.
    EXPECT_EQ(CurrentWork(), 1);
    sim->press(slot, true);
    auto run = client.Wait();
    ASSERT_TRUE(run.result) << run.output << daemon->log();
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(CurrentWork(), 0);
}

// ---- the requester line: the dialogs name the client's program --------------------------------

// Share of the pixels in `crop` ("WxH+X+Y") of the window's picture that are darker than
// the dialogs' light background (text); -1 when the picture could not be taken. A dialog
// just mapped may not be painted yet: pictures are taken for up to two seconds until the
// share reaches `atLeast`.
double DarkShare(const std::string& window, const std::string& png, const std::string& crop, double atLeast = 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    double share = -1;
    do {
        ::unlink(png.c_str());
        Run("import -window " + window + " " + png + " 2>/dev/null");
        if (::access(png.c_str(), R_OK) != 0) continue;
        const std::string out = Run("convert " + png + " -crop " + crop +
                                    " +repage -colorspace Gray -threshold 85% -negate -format '%[fx:mean]' info: "
                                    "2>/dev/null");
        if (!out.empty()) share = std::atof(out.c_str());
        if (share >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline);
    return share;
}

// A PIN request and a signature confirmation of a client process: each dialog shows the
// line under its button (PIN) or its title (confirmation); the band is blank without it.
// The line's text itself is checked in the dialogs' own tests (pinpad_requester_test).
TEST_F(DaemonDialogsTest, DialogsNameTheRequestingProgram) {
    if (::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    KeyOptions options;
    options.confirm = "sign";
    uint32_t number = 0;
    const uint32_t slot = KeyWithPair(options, &number);
    const std::string data = "a signature whose dialogs name their client";
    BackgroundClient client(LoginExSign(slot, number, data));
    const std::string pinDialog = NextDialog();
    ASSERT_FALSE(pinDialog.empty());
    // Under the button of the 409x221 PIN dialog: the line; beside it, the empty margin.
    const double line = DarkShare(pinDialog, work.path() + "/pin.png", "330x18+40+194", 0.03);
    const double margin = DarkShare(pinDialog, work.path() + "/pin2.png", "80x18+20+124");
    ASSERT_GE(line, 0) << "no picture of the dialog";
    EXPECT_GT(line, 0.03) << "no requester line under the PIN dialog's button (" << work.path() << "/pin.png)";
    EXPECT_LT(margin, 0.005);
    EXPECT_TRUE(EnterPinUntilGone(pinDialog, daemon->pid(), kDefaultPin));
    const std::string confirm = NextDialog();
    ASSERT_FALSE(confirm.empty());
    // Under the confirmation's title: the line.
    const double confirmLine = DarkShare(confirm, work.path() + "/confirm.png", "300x18+16+41", 0.03);
    EXPECT_GT(confirmLine, 0.03) << "no requester line under the confirmation's title (" << work.path()
                                 << "/confirm.png)";
    sim->press(slot, true);
    auto run = client.Wait();
    EXPECT_NE(run.output.find("loginex=0x00000000"), std::string::npos) << run.output << daemon->log();
    ASSERT_TRUE(run.result) << run.output;
    EXPECT_EQ(*run.result, 0u) << run.output;
    ExpectSignatureVerifies(slot, number, data, work.path() + "/sig");
}

// ---- confirmation of a signature on the key's buttons ----------------------------------------

TEST_F(DaemonDialogsTest, ConfirmedSignatureFromAnotherProcess) {
    struct Case {
        const char* name;
        int press;  // 1 OK, 0 cancel, -1 the key's wait expires
        uint32_t want;
    };
    const Case cases[] = {{"ok", 1, 0}, {"cancel", 0, 0xFFFFFF9C}, {"expired", -1, 0xE011000F}};
    const std::string data = "confirmed on the key";
    std::ofstream(work.path() + "/data") << data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyOptions options;
        options.confirm = "sign";
        uint32_t number = 0;
        const uint32_t slot = KeyWithPair(options, &number);
        const std::string pin = kDefaultPin;
        ASSERT_EQ(KavraT_Login(slot, 2, reinterpret_cast<const uint8_t*>(pin.data()), 6), 0u);
        // The key gives up after 40 polls (some seconds), long enough to see the dialog.
        if (c.press < 0) sim->fault(slot, {"status", "900F", "--match", "FD00000000", "--after", "40"});
        const std::string sigFile = work.path() + "/sig-" + c.name;
        BackgroundClient client({"sign", std::to_string(slot), std::to_string(number), work.path() + "/data", sigFile});
        const std::string dialog = NextDialog();
        ASSERT_FALSE(dialog.empty());
        if (c.press >= 0) sim->press(slot, c.press == 1);
        auto run = client.Wait();
        ASSERT_TRUE(run.result) << run.output << daemon->log();
        EXPECT_EQ(*run.result, c.want);
        EXPECT_TRUE(WaitGone(dialog, daemon->pid()));
        if (c.want == 0) ExpectSignatureVerifies(slot, number, data, sigFile);
    }
    EXPECT_EQ(CurrentWork(), 0);
}

// ---- parameter 411: the factory PIN replaced through the new-PIN dialog -------------------

TEST_F(DaemonDialogsTest, FactoryPinReplacedThroughTheNewPinDialog) {
    const uint32_t slot = sim->createAndInsert();
    const std::string newPin = "Kq7m2x";
    BackgroundClient client({"param411", std::to_string(slot)});
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    TypeInto(dialog, newPin);
    KeyInto(dialog, "Tab");
    TypeInto(dialog, newPin);
    KeyInto(dialog, "Return");
    auto run = client.Wait();
    ASSERT_TRUE(run.result) << run.output << daemon->log();
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(KavraT_Login(slot, 2, reinterpret_cast<const uint8_t*>(newPin.data()), 6), 0u);
    EXPECT_NE(KavraT_Login(slot, 2, reinterpret_cast<const uint8_t*>(kDefaultPin.data()), 6), 0u);
    EXPECT_NE(sim->status(slot).find("\"defaultPin\":false"), std::string::npos);
}

// ---- prompts --------------------------------------------------------------------------------------

// The success prompt answers 0 when closed; the token library is not called (slot 99
// has no key: a call would fail).
TEST_F(DaemonDialogsTest, SuccessPromptAnswersZeroWithoutALogin) {
    std::optional<Bytes> reply;
    std::thread asker([&] { reply = Exchange(Request(FUNC_PINPAD, PAD_USE_TYPE_OKPROMPT, 99)); });
    const std::string prompt = NextDialog();
    const bool closed = !prompt.empty() && PressUntilGone(prompt, daemon->pid(), "Return");
    // The prompt has no time limit: if it stays, ending the daemon ends the request.
    if (!closed) daemon->stop(SIGTERM);
    asker.join();
    ASSERT_TRUE(closed) << "the prompt did not close on Return\n" << daemon->log();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ResultOf(*reply), 0u);
}

// ---- concurrency with real dialogs ------------------------------------------------------------------

// Four processes confirm signatures on four keys at once. The first reaches the daemon's
// dialog; the others either queue behind it in the daemon or, seeing it busy, show the
// confirmation themselves. Each gets the answer of its own key.
TEST_F(DaemonDialogsTest, FourProcessesConfirmingAtOnce) {
    const std::string data = "four confirmations";
    std::ofstream(work.path() + "/data") << data;
    struct Key {
        const char* press;
        int delayMs;
        uint32_t want;
    };
    const Key keys[4] = {{"ok", 600, 0}, {"cancel", 400, 0xFFFFFF9C}, {"ok", 300, 0}, {"cancel", 800, 0xFFFFFF9C}};
    uint32_t slots[4], numbers[4];
    for (int i = 0; i < 4; ++i) {
        KeyOptions options;
        options.confirm = "sign";
        slots[i] = KeyWithPair(options, &numbers[i]);
        ASSERT_EQ(KavraT_Login(slots[i], 2, reinterpret_cast<const uint8_t*>(kDefaultPin.data()), 6), 0u);
        sim->setAuto(slots[i], keys[i].press, keys[i].delayMs);
    }
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<BackgroundClient>(std::vector<std::string>{
            "sign", std::to_string(slots[i]), std::to_string(numbers[i]), work.path() + "/data",
            work.path() + "/sig" + std::to_string(i)}));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto run = clients[i]->Wait();
        ASSERT_TRUE(run.result) << run.output;
        EXPECT_EQ(*run.result, keys[i].want);
        if (keys[i].want == 0) ExpectSignatureVerifies(slots[i], numbers[i], data, work.path() + "/sig" + std::to_string(i));
    }
    EXPECT_EQ(CurrentWork(), 0);
}

// Four raw connections hand their confirmations to the daemon together: the dialogs run
// one after the other on the daemon's GUI thread (a request that arrives while one is
// open waits for it), and each answer reaches its own connection.
TEST_F(DaemonDialogsTest, RequestsArrivingWhileADialogIsOpenAreAnswered) {
    struct Device {
        int client = -1, server = -1;
        std::thread thread;
    };
    const uint16_t finals[4] = {0x9000, 0x900C, 0x9000, 0x900F};
    const uint32_t wants[4] = {0, 0xE011F001, 0, 0xE011F002};
    std::array<Device, 4> devices;
    for (int i = 0; i < 4; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        devices[i].client = sv[0];
        devices[i].server = sv[1];
        devices[i].thread = std::thread([fd = sv[1], final = finals[i], waits = 2 + i] {
            int polls = 0;
            for (;;) {
                unsigned char buf[16];
                if (::read(fd, buf, sizeof buf) <= 0) return;
                const uint16_t sw = ++polls > waits ? final : 0x9001;
                const unsigned char reply[2] = {uint8_t(sw >> 8), uint8_t(sw)};
                if (::write(fd, reply, 2) != 2) return;
            }
        });
    }
    int fds[4];
    for (int& fd : fds) {
        fd = Connect();
        ASSERT_GE(fd, 0);
    }
    for (int fd : fds) EXPECT_EQ(ReadWork(fd), 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(SendRequest(fds[i], Request(FUNC_CONFIRM, CONFIRM_BUTTON), devices[i].client));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ReadResultReply(fds[i]), wants[i]);
        ::close(fds[i]);
    }
    for (auto& d : devices) {
        ::shutdown(d.server, SHUT_RDWR);
        d.thread.join();
        ::close(d.server);
        ::close(d.client);
    }
    EXPECT_EQ(CurrentWork(), 0);
}

// A client that dies while its PIN dialog is open: the dialog closes (nobody could get
// its answer), no PIN try is spent, and the next client is served.
TEST_F(DaemonDialogsTest, PinDialogClosesWhenItsClientIsGone) {
    const uint32_t slot = sim->createAndInsert();
    BackgroundClient gone({"loginex", std::to_string(slot)});
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    TypeInto(dialog, "12");
    gone.Kill();
    EXPECT_TRUE(WaitGone(dialog, daemon->pid())) << "the PIN dialog stayed open for a client that is gone";
    EXPECT_EQ(WaitForWork(0), 0);
    EXPECT_NE(sim->status(slot).find("\"userPinTries\":6"), std::string::npos) << sim->status(slot);
    BackgroundClient next({"loginex", std::to_string(slot)});
    const std::string again = NextDialog();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(EnterPinUntilGone(again, daemon->pid(), kDefaultPin));
    auto run = next.Wait();
    ASSERT_TRUE(run.result) << run.output << daemon->log();
    EXPECT_EQ(*run.result, 0u);
}

// SIGTERM while a dialog is open: the dialog closes, the waiting client gets an answer,
// the socket is removed.
TEST_F(DaemonDialogsTest, TerminationWhileADialogIsOpen) {
    const uint32_t slot = sim->createAndInsert();
    BackgroundClient client({"loginex", std::to_string(slot)});
    const std::string dialog = NextDialog();
    ASSERT_FALSE(dialog.empty());
    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
    auto run = client.Wait(20000);
    ASSERT_TRUE(run.result) << run.output;
    EXPECT_EQ(*run.result, 0xFFFFFF9Cu);  // the closed dialog counts as cancelled
    EXPECT_NE(::access(SocketPath().c_str(), F_OK), 0);
}

}  // namespace
