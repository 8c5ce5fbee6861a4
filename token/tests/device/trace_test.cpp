// Trace lines and hex dumps of a session, written to the runtime directory's log
// when the token category's threshold admits level 3 (it is 0 by default).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/scripted_service.h"
#include "arx/arxtrace.h"
#include "device/kavra_socket.h"
#include "kavra/settings.h"

using kavra::test::Bytes;
using kavra::test::Hex;
using kavra::test::ScopedRuntimeDir;
using kavra::test::ScriptedEndpoint;

namespace {

// Reads the whole log under the runtime directory. If no log file exists, the stream copies
// nothing and the result is an empty string, which the silent test relies on.
std::string ReadLog() {
    std::ifstream in(kavra::RuntimePath("Kavra_ORBA_XJ.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Raises the token trace threshold for one scope and restores the earlier level on destruction, so
// level 3 cannot leak into later tests.
class TraceLevel {
public:
    explicit TraceLevel(uint32_t level) : old_(Kavra::g_TokenTrace.GetLevel()) { Kavra::g_TokenTrace.SetLevel(level); }
    ~TraceLevel() { Kavra::g_TokenTrace.SetLevel(old_); }

private:
    uint32_t old_;
};

// Connects slot 1, sends one five-byte request and closes again when connection leaves scope,
// which produces the connect, exchange and close trace lines.
void OneExchange() {
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, 1);
    const Bytes request = Hex("00 84 00 00 08");
    session.Execute(request.data(), static_cast<uint32_t>(request.size()));
}

TEST(SessionTrace, SilentAtTheDefaultThreshold) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint key(dir.path(), 1, [](const Bytes&) { return Hex("0102030405060708 9000"); });
    OneExchange();
    EXPECT_EQ(ReadLog(), "");
}

TEST(SessionTrace, LinesAndDumpsAtLevelThree) {
    ScopedRuntimeDir dir;
    ScriptedEndpoint key(dir.path(), 1, [](const Bytes&) { return Hex("0102030405060708 9000"); });
    {
        // The scope ends before the log is read, so the threshold is back at its default when the
        // assertions run.
        TraceLevel level(3);
        OneExchange();
    }
    const std::string log = ReadLog();
    EXPECT_NE(log.find("CSlotAutoConnectAndLock ConnectSocket Success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<Function CKavraSocketIns Execute Entry>"), std::string::npos);
    // The hex value in parentheses is the byte count: 5 for the request, and 0x0A for the reply of
    // 8 data bytes plus the 2-byte status word.
    EXPECT_NE(log.find("Send Data to Slot id :1(0x00000005):\t00 84 00 00 08 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Recv Data From Slot id :1(0x0000000A):\t01 02 03 04 05 06 07 08 90 00 \n"),
              std::string::npos);
    EXPECT_NE(log.find("<Function CKavraSocketIns Execute Leave> OK"), std::string::npos);
    EXPECT_NE(log.find("CSlotAutoConnectAndLock CloseSocket Success\n"), std::string::npos);
    EXPECT_NE(log.find("[TOKEN]"), std::string::npos);
}

TEST(SessionTrace, FailedConnectIsTraced) {
    ScopedRuntimeDir dir;
    TraceLevel level(3);
    Kavra::CKavraSocketIns session;
    // No endpoint exists for slot 4, so the guard's constructor throws; the failed connect and
    // error code 1 must still reach the log.
    EXPECT_THROW(Kavra::CSlotAutoConnectAndLock(session, 4), ARX::CArxException);
    const std::string log = ReadLog();
    EXPECT_NE(log.find("KavraTools Error: connect to " + dir.path() + "/.CRV_ORBA_XJ_4.sock client socket"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CKavraSocketIns ClientSetupSession Fail:1\n"), std::string::npos);
}

}  // namespace
