// Exchange, framing and status-word rules of the device session against a scripted
// endpoint on a real socket.
#include <gtest/gtest.h>

#include "../support/scripted_service.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"

using kavra::test::Bytes;
using kavra::test::Hex;
using kavra::test::ScopedRuntimeDir;
using kavra::test::ScriptedEndpoint;

namespace {

// One scripted reply and what the session must report after exchanging it: result is the Execute
// return, lastError is GetErrNo and length is GetLength, the count of data bytes kept.
struct ReplyCase {
    const char* name;
    std::string reply;
    long result;
    long lastError;
    uint32_t length;
};

// Lets gtest print a failing parameter by its case name rather than as raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ExchangeRules : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ExchangeRules, StatusWordAndErrorReply) {
    const ReplyCase& c = GetParam();
    ScopedRuntimeDir dir;
    // The endpoint on slot 3 answers every request with the case's reply; the lambda captures c by
    // reference, which stays valid for the whole test body.
    ScriptedEndpoint key(dir.path(), 3, [&](const Bytes&) { return Hex(c.reply); });
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 3);
    const Bytes request = Hex("00 84 00 00 08");
    // Execute returns the status word as a long; the scripted endpoint ignores the request
    // content.
    EXPECT_EQ(session.Execute(request.data(), static_cast<uint32_t>(request.size())), c.result);
    EXPECT_EQ(session.GetErrNo(), c.lastError);
    EXPECT_EQ(session.GetLength(), c.length);
    EXPECT_EQ(session.GetSlotID(), 3u);
}

// For status-word replies the last error is the status word under 0xE0E0, so 6983 gives
// 0xE0E06983, and length counts only the bytes before it, so AABB 6B00 keeps 2. Six bytes are read
// two ways: 8010002E FFFF returns -1, takes the first four bytes as the error and counts all 6,
// while 01020304 9000 is four data bytes and a success status.
INSTANTIATE_TEST_SUITE_P(
    Replies, ExchangeRules,
    ::testing::Values(ReplyCase{"StatusOnly", "9000", 0x9000, 0xE0E09000L, 0},
                      ReplyCase{"ErrorReply", "8010002E FFFF", -1, 0x8010002EL, 6},
                      ReplyCase{"SixBytesSuccess", "01020304 9000", 0x9000, 0xE0E09000L, 4},
                      ReplyCase{"PinBlocked", "6983", 0x6983, 0xE0E06983L, 0},
                      ReplyCase{"DataAndWarning", "AABB 6B00", 0x6B00, 0xE0E06B00L, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// A single byte cannot hold the two-byte status word, so Execute throws -1 tagged ClientRecvData
// instead of returning a status.
TEST(Exchange, ReplyShorterThanStatusWordIsFailedReceive) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint key(dir.path(), 1, [](const Bytes&) { return Hex("90"); });
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    const Bytes request = Hex("00 84 00 00 08");
    try {
        session.Execute(request.data(), static_cast<uint32_t>(request.size()));
        FAIL() << "no exception";
    } catch (const Kavra::CCrvException& e) {
        EXPECT_EQ(static_cast<long>(e), -1);
        EXPECT_STREQ(e.Message(), "ClientRecvData");
    }
}

TEST(Exchange, PeerClosingFailsTheReceive) {
    ScopedRuntimeDir dir;
    // The empty scripted reply sends nothing back, and Execute must throw rather than report any
    // status.
    ScriptedEndpoint key(dir.path(), 1, [](const Bytes&) { return Bytes{}; });
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    const Bytes request = Hex("00 84 00 00 08");
    EXPECT_THROW(session.Execute(request.data(), static_cast<uint32_t>(request.size())), Kavra::CCrvException);
}

TEST(Exchange, GetDataChecksTheRange) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint key(dir.path(), 1, [](const Bytes&) { return Hex("0102030405 9000"); });
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    const Bytes request = Hex("00 84 00 00 08");
    session.Execute(request.data(), static_cast<uint32_t>(request.size()));
    uint8_t out[8] = {};
    // The arguments are destination, offset and count: offset 2 for 3 bytes copies 03 04 05, so
    // out[0] is 3 and out[2] is 5.
    EXPECT_TRUE(session.GetData(out, 2, 3));
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    // Offset 3 plus 3 bytes runs to 6, past the 5 kept, so the copy is refused. Offset 5 with
    // count 0 ends exactly at the data and is allowed.
    EXPECT_FALSE(session.GetData(out, 3, 3));
    EXPECT_TRUE(session.GetData(out, 5, 0));
    uint32_t len = 0;
    // A capacity of 4 is below the 5 kept bytes and is refused; with 8 the copy succeeds and
    // reports 5.
    EXPECT_FALSE(session.GetAllData(out, 4, &len));
    EXPECT_TRUE(session.GetAllData(out, 8, &len));
    EXPECT_EQ(len, 5u);
}

TEST(Exchange, ServiceNotRunningThrowsCodeOne) {
    ScopedRuntimeDir dir;
    Kavra::CKavraSocketIns session;
    try {
        // No endpoint listens in the runtime directory, so the guard's constructor throws code 1
        // from ConnectSocket.
        Kavra::CSlotAutoConnectAndLock connection(session, 0);
        FAIL() << "connected without a service";
    } catch (const Kavra::CCrvException& e) {
        EXPECT_EQ(static_cast<long>(e), 1);
        EXPECT_STREQ(e.Message(), "ClientSetupSession");
        EXPECT_STREQ(e.Function(), "ConnectSocket");
    }
}

TEST(Exchange, EndpointPathsFollowTheRuntimeDirectory) {
    ScopedRuntimeDir dir;
    Kavra::CKavraSocketIns session;
    // Slot 0 uses the bare socket name; slot 12 gets an underscore and the number appended.
    session.Init(0);
    EXPECT_EQ(std::string(session.GetPath()), dir.path() + "/.CRV_ORBA_XJ.sock");
    session.Init(12);
    EXPECT_EQ(std::string(session.GetPath()), dir.path() + "/.CRV_ORBA_XJ_12.sock");
}

TEST(Exchange, CloseWithoutConnectOnlyWipes) {
    Kavra::CKavraSocketIns session;
    // Closing a session that never connected leaves its socket id at 0.
    session.CloseSocket();
    EXPECT_EQ(session.GetSocketID(), 0u);
}

TEST(Exchange, AdoptedDescriptorIsNeverClosed) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint key(dir.path(), 2, [](const Bytes&) { return Hex("9000"); });
    Kavra::CKavraSocketIns owner;
    Kavra::CSlotAutoConnectAndLock connection(owner, 2);
    {
        // The borrower adopts the owner's open descriptor. Its CloseSocket and destructor must
        // leave the descriptor open, and the owner's later exchange on it proves this.
        Kavra::CKavraSocketIns borrower(owner.GetSocketID());
        const Bytes request = Hex("00 84 00 00 08");
        EXPECT_EQ(borrower.Execute(request.data(), static_cast<uint32_t>(request.size())), 0x9000);
        borrower.CloseSocket();
    }
    const Bytes request = Hex("00 84 00 00 08");
    EXPECT_EQ(owner.Execute(request.data(), static_cast<uint32_t>(request.size())), 0x9000);
}

TEST(CrvException, PositionTextIsBounded) {
    const std::string longText(300, 'x');
    // A 300-character message is cut to 199 characters. GetPositon writes at most 149 characters
    // plus the terminator, so buffer[150] keeps its Z, and a null buffer is accepted.
    Kavra::CCrvException e(5, longText.c_str(), "file.cpp", "Func", 42);
    EXPECT_EQ(static_cast<long>(e), 5);
    EXPECT_EQ(std::strlen(e.Message()), 199u);
    char buffer[200];
    std::memset(buffer, 'Z', sizeof(buffer));
    e.GetPositon(buffer);
    EXPECT_EQ(std::strlen(buffer), 149u);
    EXPECT_EQ(buffer[150], 'Z');
    e.GetPositon(nullptr);

    Kavra::CCrvException shortOne(1, "ClientSendData", "a.cpp", "Execute", 7);
    shortOne.GetPositon(buffer);
    EXPECT_STREQ(buffer, "\nMsg:ClientSendData\nFile:a.cpp\nFunction:Execute\nLine:7\n");
    // Seen through the ARX base class, the exception still converts to the same code.
    const ARX::CArxException& base = shortOne;
    EXPECT_EQ(static_cast<long>(base), 1);
}

}  // namespace
