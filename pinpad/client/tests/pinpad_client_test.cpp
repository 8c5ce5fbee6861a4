// The pinpad client against a fake daemon on a real socket, and the key-button poll
// against a scripted device service.
#include <fcntl.h>

#include <cstring>

#include "kavra/pinpad_client.h"
#include "kavra/pinpad_request.h"
#include "kavra/test/fake_pinpad.h"
#include "pinpad_test_util.h"

using namespace kavra::test;
using kavra::test::FakePinpad;

namespace {

// A 0x9000 reply makes the key-button poll return 0. A 0x9001 reply makes it return 0xA0112002
// (see ButtonPoll), and a confirmation keeps polling while it gets that result.
const Bytes kOk = {0x90, 0x00};
const Bytes kNoButton = {0x90, 0x01};

class PinpadClient : public ::testing::Test {
protected:
    PinpadEnv env_;
};

}  // namespace

// A default-constructed record is all zero bytes. The writes below fix the byte layout the daemon
// reads: nSlotID little-endian at bytes 45..48, nFunctionType's low byte at 252, bShareSocketFd at
// 256.
TEST(PinpadRecords, WireLayout) {
    tagPinpadDaemonParam r;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i) ASSERT_EQ(0, bytes[i]) << i;  // every field starts at zero
    r.padParam.nSlotID = 0x01020304;
    r.nFunctionType = FUNC_CONFIRM;
    r.bShareSocketFd = 1;
    EXPECT_EQ(0x04, bytes[45]);
    EXPECT_EQ(0x01, bytes[48]);
    EXPECT_EQ(FUNC_CONFIRM, bytes[252]);
    EXPECT_EQ(1, bytes[256]);
    // Only the last path component is compared, so the runtime directory chosen by PinpadEnv does
    // not matter.
    EXPECT_EQ(".KavraPinPad_ORBA_XJ.sock", kavra::pinpad::SocketPath().substr(kavra::pinpad::SocketPath().rfind('/') + 1));
}

// With an idle daemon the whole record arrives unchanged and the daemon's result comes back as the
// return value. Descriptor -1 keeps bShareSocketFd at 0 and passes nothing.
TEST_F(PinpadClient, IdleDaemonAnswersPinRequest) {
    FakePinpad daemon;
    daemon.setResult(0xE0110013);
    auto req = Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN);
    req.padParam.nPadFlags = 2;
    EXPECT_EQ(0xE0110013u, sendToAndRecvFromPinpadDaemon(-1, Raw(req), sizeof req));
    ASSERT_TRUE(daemon.waitForRequests(1));
    auto got = daemon.requests().at(0);
    EXPECT_EQ(0, std::memcmp(&got.request, &req, sizeof req));
    EXPECT_EQ(0, got.request.bShareSocketFd);
    EXPECT_FALSE(got.descriptorPassed);
}

// Each expected record starts from all zeros, so the memcmp also proves that the builders set no
// field beyond the ones named. The Pin record carries its use type in both nPadType and
// padParam.nUseType. KeyConfirm puts its argument in nUseType and CONFIRM_BUTTON in nPadType.
TEST_F(PinpadClient, RequestBuilderSendsTheFieldsItWasGiven) {
    FakePinpad daemon;
    EXPECT_EQ(0u, kavra::pinpad::Request::Pin(PAD_USE_TYPE_INITDEV)
                      .SetPadFlags(2)
                      .SetUserType(2)
                      .SetSlotID(7)
                      .SetPinLimits(6, 6)
                      .SetRetryCount(9)
                      .Send());
    // The stand-in daemon has no key to poll for a confirmation: only the record counts here.
    kavra::pinpad::Request::KeyConfirm(4).SetWaitLimit(50).SetOption(1).SetConfirmOption(1).Send();
    // Both Sends reach the daemon as separate requests, in call order, and are read back as
    // requests 0 and 1.
    ASSERT_TRUE(daemon.waitForRequests(2));

    tagPinpadDaemonParam pin;
    pin.nFunctionType = FUNC_PINPAD;
    pin.nPadType = PAD_USE_TYPE_INITDEV;
    pin.padParam.nUseType = PAD_USE_TYPE_INITDEV;
    pin.padParam.nPadFlags = 2;
    pin.padParam.nUserType = 2;
    pin.padParam.nSlotID = 7;
    pin.padParam.nPinLenLimit1 = 6;
    pin.padParam.nPinLenLimit2 = 6;
    pin.padParam.nRetryCount = 9;
    tagPinpadDaemonParam confirm;
    confirm.nFunctionType = FUNC_CONFIRM;
    confirm.nPadType = CONFIRM_BUTTON;
    confirm.padParam.nUseType = 4;
    confirm.padParam.nWaitLimit = 50;
    confirm.padParam.bOption = 1;
    confirm.padParam.bConfirmOption = 1;
    EXPECT_EQ(0, std::memcmp(&daemon.requests().at(0).request, &pin, sizeof pin));
    EXPECT_EQ(0, std::memcmp(&daemon.requests().at(1).request, &confirm, sizeof confirm));

    // Sent records are wiped: the reply area of PIN uses carries typed PINs.
    auto request = kavra::pinpad::Request::Pin(PAD_USE_TYPE_VERIFYPIN);
    // Send leaves the builder's own record zeroed, which the byte loop below checks over the full
    // record size.
    request.SetSlotID(3).Send();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&request.Record());
    for (size_t i = 0; i < sizeof(tagPinpadDaemonParam); ++i) ASSERT_EQ(0, bytes[i]) << i;
}

// Only a reply of exactly four bytes counts as a result. Replies of 1, 0, 5 and 2000 bytes all
// become 0xE011FFFF.
TEST_F(PinpadClient, ReplyOfOtherThanFourBytesIsAFailure) {
    FakePinpad daemon;
    for (const Bytes& reply : {Bytes{0x00}, Bytes{}, Bytes{0, 0, 0, 0, 0}, Bytes(2000, 0)}) {
        daemon.setReplyBytes(reply);
        auto req = Request(FUNC_PINPAD, PAD_USE_TYPE_CHANGEPIN);
        EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(-1, Raw(req), sizeof req)) << reply.size();
    }
    auto req = Request(FUNC_PINPAD, PAD_USE_TYPE_CHANGEPIN);
    // A record one byte shorter than the full size is refused with the same failure code.
    EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(-1, Raw(req), sizeof req - 1));  // short buffer
}

// Descriptors 0 and -1 are treated as "no device socket". The client clears bShareSocketFd in the
// caller's buffer itself, even when the caller left it at 1.
TEST_F(PinpadClient, DescriptorZeroAndMinusOneAreNotPassed) {
    FakePinpad daemon;
    for (int fd : {0, -1}) {
        auto req = Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN);
        req.bShareSocketFd = 1;  // whatever the caller left there
        EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(fd, Raw(req), sizeof req));
        EXPECT_EQ(0, req.bShareSocketFd);
    }
    ASSERT_TRUE(daemon.waitForRequests(2));
    for (const auto& r : daemon.requests()) {
        EXPECT_EQ(0, r.request.bShareSocketFd);
        EXPECT_FALSE(r.descriptorPassed);
    }
}

// The device socket starts without FD_CLOEXEC and has it after the call, so the client sets
// close-on-exec on the descriptor it passes. The daemon polls through the passed descriptor: two
// no-button replies then OK give three polls. Each poll is the five-byte command FD 00 00 00 00.
TEST_F(PinpadClient, ConfirmationPassesTheDeviceSocketWhichTheDaemonPolls) {
    FakePinpad daemon;
    ScriptedDevice device({kNoButton, kNoButton, kOk});
    ASSERT_EQ(0, ::fcntl(device.clientFd(), F_GETFD) & FD_CLOEXEC);
    auto req = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
    req.padParam.nPadFlags = 0x200;
    EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
    EXPECT_EQ(1, req.bShareSocketFd);
    EXPECT_NE(0, ::fcntl(device.clientFd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(daemon.waitForRequests(1));
    auto got = daemon.requests().at(0);
    EXPECT_TRUE(got.descriptorPassed);
    EXPECT_EQ(3, got.polls);
    const auto commands = device.commands();
    ASSERT_EQ(3u, commands.size());
    for (const auto& c : commands) EXPECT_EQ((Bytes{0xFD, 0, 0, 0, 0}), c);
}

// The device's status words map as in ButtonPoll (0x900C to 0xE011F001, 0x900F to 0xE011F002, a
// closed connection to 0xA0120008). The daemon relays that code to the caller as is.
TEST_F(PinpadClient, ConfirmationResultsComeBackUnchanged) {
    FakePinpad daemon;
    struct Case {
        Bytes reply;
        uint32_t expect;
    } cases[] = {{{0x90, 0x0C}, 0xE011F001u}, {{0x90, 0x0F}, 0xE011F002u}, {{}, 0xA0120008u}};
    for (const auto& c : cases) {
        ScriptedDevice device({c.reply});
        auto req = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
        EXPECT_EQ(c.expect, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
    }
}

// For this kind the pbInsRecv and pbFontMap blocks are sent after the record, and the daemon
// receives their bytes. The device answers OK once per request.
TEST_F(PinpadClient, SignatureDataFollowsKind204) {
    FakePinpad daemon;
    ScriptedDevice device({kOk, kOk});
    Bytes ins = {1, 2, 3, 4, 5}, font = {9, 8, 7};
    auto req = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    req.padParam.pbInsRecv = ins.data();
    req.padParam.nInsRecvLen = 5;
    req.padParam.pbFontMap = font.data();
    req.padParam.nFontMapLen = 3;
    EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
    // Zero-length blocks are just their length fields; a block without data is empty.
    auto empty = Request(FUNC_CONFIRM, CONFIRM_SIGN_INFO_WITH_DATA);
    // nFontMapLen of 77 without a pointer still yields an empty font map on the daemon's side.
    empty.padParam.nFontMapLen = 77;  // no pointer
    EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(empty), sizeof empty));
    ASSERT_TRUE(daemon.waitForRequests(2));
    auto got = daemon.requests();
    EXPECT_TRUE(got[0].sigInfoReceived);
    EXPECT_EQ(ins, got[0].insRecv);
    EXPECT_EQ(font, got[0].fontMap);
    EXPECT_TRUE(got[1].sigInfoReceived);
    EXPECT_TRUE(got[1].insRecv.empty());
    EXPECT_TRUE(got[1].fontMap.empty());
    EXPECT_EQ(0u, got[1].reply);
}

// Work number 1 marks the daemon busy. A PIN request then fails with 0xE011FFFF, while a
// confirmation runs in this process through the dialogs library's Pinpad_CreateKeyEx.
TEST_F(PinpadClient, BusyDaemonRunsConfirmationsHereAndRefusesPinRequests) {
    FakePinpad daemon;
    daemon.setWorkNumber(1);
    auto pin = Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN);
    EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(-1, Raw(pin), sizeof pin));

    ScriptedDevice device({kNoButton, kOk});
    auto req = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
    req.padParam.nHint1 = 40;
    EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
    // The handle given to the dialogs library is the caller's device descriptor, and its polls go
    // through that socket.
    EXPECT_EQ(2u, device.commands().size());  // polled through the caller's own socket
    FakeDialogsState* dialogs = env_.dialogs();
    ASSERT_NE(nullptr, dialogs);
    EXPECT_EQ(2, dialogs->createKeyCalls);
    EXPECT_EQ(CONFIRM_BUTTON, dialogs->lastKind);
    EXPECT_EQ(static_cast<uint32_t>(device.clientFd()), dialogs->lastHandle);
    // The caller's nHint1 of 40 is kept, nHint2 is set to 32, and slot 3 comes from Request().
    EXPECT_EQ(40, dialogs->lastParam.nHint1);
    EXPECT_EQ(32, dialogs->lastParam.nHint2);
    EXPECT_EQ(3u, uint32_t{dialogs->lastParam.nSlotID});
    // The daemon saw the connections but no request.
    EXPECT_EQ(2, daemon.connections());
    EXPECT_TRUE(daemon.requests().empty());
}

// A reply of a leading 1 followed by the path returns 1 and copies the path into the caller's
// buffer.
TEST_F(PinpadClient, ChooseFile) {
    FakePinpad daemon;
    const std::string file = "/home/user/cert.pfx";
    Bytes reply{1};
    reply.insert(reply.end(), file.begin(), file.end());
    daemon.setReplyBytes(reply);
    auto req = Request(FUNC_CHOOSE_FILE, 0);
    char path[1024] = {};
    EXPECT_EQ(1, sendToAndRecvFromPinpadDaemonForChooseFile(Raw(req), sizeof req, path));
    EXPECT_EQ(file, std::string(path));
    // The daemon's own one-byte 0 answer returns 0 and leaves the buffer empty. A busy daemon
    // (work number 2) also gives 0.
    daemon.setReplyBytes(std::nullopt);  // the daemon's own answer: one byte 0
    char none[1024] = {};
    EXPECT_EQ(0, sendToAndRecvFromPinpadDaemonForChooseFile(Raw(req), sizeof req, none));
    EXPECT_EQ('\0', none[0]);
    daemon.setWorkNumber(2);
    EXPECT_EQ(0, sendToAndRecvFromPinpadDaemonForChooseFile(Raw(req), sizeof req, none));
}

// The open-wait call returns 257 rather than a result code, and the daemon records the request but
// sends no reply.
TEST_F(PinpadClient, OpenWaitSendsWithoutReply) {
    FakePinpad daemon;
    auto req = Request(FUNC_OPEN_WAIT, 0);
    EXPECT_EQ(257, sendToPinpadDaemonForOpenWaitDlg(Raw(req), sizeof req));
    ASSERT_TRUE(daemon.waitForRequests(1));
    auto got = daemon.requests().at(0);
    EXPECT_EQ(FUNC_OPEN_WAIT, uint32_t{got.request.nFunctionType});
    EXPECT_FALSE(got.replied);
    auto close = Request(FUNC_CLOSE_WAIT, 0);
    // With this daemon, close-wait sent through the general exchange yields 0xE011FFFF.
    EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(-1, Raw(close), sizeof close));
}

// Each case waits out the ten connection attempts (about 3 seconds).
TEST(PinpadNoDaemon, TenAttemptsThenFailureOrInProcessConfirmation) {
    {
        // With no daemon at all, a PIN request fails without touching the dialogs library. A
        // confirmation still runs in process: one CreateKey call, one poll.
        PinpadEnv env;
        auto pin = Request(FUNC_PINPAD, PAD_USE_TYPE_VERIFYPIN);
        EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(-1, Raw(pin), sizeof pin));
        EXPECT_EQ(0, env.dialogs()->createKeyCalls);
        ScriptedDevice device({kOk});
        auto req = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
        EXPECT_EQ(0u, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
        EXPECT_EQ(1, env.dialogs()->createKeyCalls);
        EXPECT_EQ(1u, device.commands().size());
    }
    {
        // With neither a daemon nor a dialogs library, the confirmation fails before any command
        // reaches the device, and open-wait returns -1.
        PinpadEnv env(false);  // no dialogs library either
        ScriptedDevice device({kOk});
        auto req = Request(FUNC_CONFIRM, CONFIRM_BUTTON);
        EXPECT_EQ(0xE011FFFFu, sendToAndRecvFromPinpadDaemon(device.clientFd(), Raw(req), sizeof req));
        EXPECT_TRUE(device.commands().empty());
        EXPECT_EQ(-1, sendToPinpadDaemonForOpenWaitDlg(Raw(req), sizeof req));
    }
}

TEST(PinpadNoDaemon, ASocketFileWithoutListenerIsNoDaemon) {
    PinpadEnv env;
    { FakePinpad gone; }  // leaves no listener behind
    // The FakePinpad is destroyed before this call, so the connection attempt finds no listener
    // and returns -1.
    EXPECT_EQ(-1, tryToConnectToServer());
}

// The last two bytes are the status word and the rest is data. For example, 01..06 90 00 gives
// 0x9000 with six data bytes. A trailing FF FF instead marks a service error: E0 11 00 07 FF FF
// gives the big-endian code 0xE0110007. Fewer than two bytes gives 0xFFFFFFFF with no data.
TEST(DeviceExchange, StatusWordsErrorCodesAndShortReplies) {
    struct Case {
        Bytes reply;
        uint32_t status;
        unsigned int length;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x90, 0x00}, 0x9000, 6},
        {{0xE0, 0x11, 0x00, 0x07, 0xFF, 0xFF}, 0xE0110007, 6},
        {{0x6A, 0x82}, 0x6A82, 0},
        {{0x12, 0x34, 0x56, 0x63, 0xC1}, 0x63C1, 3},
        {{0x90}, 0xFFFFFFFF, 0},
        {{}, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        ScriptedDevice device({c.reply});
        unsigned char cmd[] = {0x00, 0xA4, 0x00, 0x00};
        unsigned char resp[1024];
        unsigned int len = sizeof resp;
        EXPECT_EQ(c.status, sendToAndRecvFromSocket(device.clientFd(), cmd, 4, resp, &len)) << c.reply.size();
        EXPECT_EQ(c.length, len);
        if (c.status == 0x9000) {
            EXPECT_EQ(0, std::memcmp(resp, c.reply.data(), 6));
        }
        ASSERT_EQ(1u, device.commands().size());
        EXPECT_EQ(Bytes(cmd, cmd + 4), device.commands()[0]);
    }
    // A response buffer smaller than the data gets what fits.
    ScriptedDevice device({{1, 2, 3, 4, 5, 0x90, 0x00}});
    unsigned char cmd[] = {0x00};
    unsigned char small[2];
    unsigned int len = sizeof small;
    EXPECT_EQ(0x9000u, sendToAndRecvFromSocket(device.clientFd(), cmd, 1, small, &len));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(1, small[0]);
}

// Each case sends one poll command and maps the reply. A service error code of 0xFFFFFFFF counts
// as a failed exchange (0xA0120008), and any other code gives 0xE011FFFF even when it contains an
// OK-looking status word.
TEST(ButtonPoll, StatusMapping) {
    struct Case {
        Bytes reply;
        uint32_t expect;
    } cases[] = {
        {{}, 0xA0120008},                              // exchange failed
        {{0x63, 0xC0}, 0},                             // status word with the OK mask
        {{0x63, 0xCF}, 0},
        {{0xE3, 0xC5}, 0},
        {{0x90, 0x00}, 0},
        {{0x90, 0x0A}, 0},
        {{0x90, 0x01}, 0xA0112002},
        {{0x90, 0x0C}, 0xE011F001},
        {{0x90, 0x0F}, 0xE011F002},
        {{0x6A, 0x80}, 0xE011FFFF},
        {{0x63, 0x80}, 0xE011FFFF},
        {{0x00, 0x01, 0x63, 0xC0, 0xFF, 0xFF}, 0xE011FFFF},  // a service error code, never OK
        {{0x00, 0x00, 0x63, 0xC0, 0xFF, 0xFF}, 0xE011FFFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xA0120008},
    };
    for (const auto& c : cases) {
        ScriptedDevice device({c.reply});
        EXPECT_EQ(c.expect, X_ButtonCoordinate(static_cast<unsigned>(device.clientFd()), nullptr, 0))
            << std::hex << (c.reply.size() > 1 ? c.reply[c.reply.size() - 2] * 256 + c.reply.back() : -1);
        ASSERT_EQ(1u, device.commands().size());
        EXPECT_EQ((Bytes{0xFD, 0, 0, 0, 0}), device.commands()[0]);
    }
    // Handle 0xFFFFFFFF is no socket, so the exchange fails and returns the same code as an empty
    // reply.
    EXPECT_EQ(0xA0120008u, X_ButtonCoordinate(0xFFFFFFFFu, nullptr, 0));  // no socket at all
}

TEST(SocketHelpers, ReadnWritenAndDescriptorPassing) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    const char msg[] = "0123456789";
    EXPECT_EQ(10, Writen(sv[0], msg, 10));
    char buf[16] = {};
    // Readn reads exactly the requested count, so a ten-byte write can be taken in a 4-byte and a
    // 6-byte read.
    EXPECT_EQ(4, Readn(sv[1], buf, 4));
    EXPECT_EQ(6, Readn(sv[1], buf + 4, 6));
    EXPECT_STREQ("0123456789", buf);

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(0, sendShareSocketFd(sv[0], pair[0]));
    int got = -1;
    // The received descriptor has a new number and FD_CLOEXEC, but it refers to the same
    // connection, so bytes written on it arrive at pair[1].
    ASSERT_EQ(0, recvShareSocketFd(sv[1], &got));
    EXPECT_NE(pair[0], got);
    EXPECT_NE(0, ::fcntl(got, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(2, Writen(got, "ok", 2));  // the same connection under another number
    EXPECT_EQ(2, Readn(pair[1], buf, 2));
    EXPECT_EQ(0, std::memcmp(buf, "ok", 2));
    ::close(got);

    // A plain byte without a descriptor is no descriptor.
    EXPECT_EQ(1, Writen(sv[0], "\0", 1));
    // A byte sent with no descriptor attached makes recvShareSocketFd fail with -1.
    EXPECT_EQ(-1, recvShareSocketFd(sv[1], &got));
    // End of stream.
    ::close(sv[0]);
    // At end of stream Readn returns -1, not 0. sendShareSocketFd also fails once the peer is
    // gone.
    EXPECT_EQ(-1, Readn(sv[1], buf, 1));
    EXPECT_EQ(-1, Writen(sv[1], "x", 1));  // peer gone: an error, not SIGPIPE
    EXPECT_EQ(-1, sendShareSocketFd(sv[1], pair[0]));
    ::close(sv[1]);
    ::close(pair[0]);
    ::close(pair[1]);
}
