// With the trace fully on, no PIN reaches the log: not in clear, not as a hex dump.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../token_test_util.h"
#include "arx/arxtrace.h"
#include "kavra/settings.h"
#include "kavra/token_params.h"
#include "kavra/token_pin.h"

using namespace kavra::test;

namespace {

std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    out.pop_back();
    return out;
}

class TraceTest : public KeyTest {
protected:
    void SetUp() override {
        KeyTest::SetUp();
        saved = Kavra::g_TokenTrace.GetLevel();
        Kavra::g_TokenTrace.SetLevel(9);
    }
    void TearDown() override { Kavra::g_TokenTrace.SetLevel(saved); }
    std::string Log() {
        std::ifstream in(kavra::RuntimePath(ARX::kKavraTraceFileName));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    uint32_t saved = 0;
};

TEST_F(TraceTest, PinsStayOutOfTheTrace) {
    Insert();
    const std::string next = "Zq8Wx3";
    const std::string reset = "Pv4Kd9";
    const std::string admin = AdminPin();
    ASSERT_EQ(Login(DefaultPin()), 0u);
    ASSERT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0u);
    ASSERT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    ASSERT_EQ(KavraT_ReloadPin(slot, U(admin), L(admin), U(reset), L(reset)), 0u);
    _S_DEV_INITINFO info{};
    info.size = sizeof info;
    info.soPinLen = L(admin);
    info.soPin = U(admin);
    info.userPinLen = L(next);
    info.userPin = U(next);
    ASSERT_EQ(KavraT_InitToken(slot, &info), 0u);

    const std::string log = Log();
    ASSERT_NE(log.find("Send Data to Slot"), std::string::npos) << "the trace was not written";
    for (const std::string& pin : {DefaultPin(), next, reset, admin}) {
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
        EXPECT_EQ(log.find(Hex(pin)), std::string::npos) << pin;
    }
}

// The threshold comes from the setting KAVRA_TRACE_LEVEL when the library is loaded: the
// test runs itself again in a fresh process with the setting raised, and there logs in
// and changes the PIN; the log then has lines, but no PIN.
class TraceSettingTest : public KeyTest {};

TEST_F(TraceSettingTest, RaisedLevelWritesTheLogWithoutPins) {
    if (!std::getenv(kavra::kTraceLevelVar)) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const std::string filter = "--gtest_filter=TraceSettingTest.RaisedLevelWritesTheLogWithoutPins";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv(kavra::kTraceLevelVar, "9", 1);
            execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run with the raised level failed";
        return;
    }
    ASSERT_EQ(Kavra::g_TokenTrace.GetLevel(), 9u);
    Insert();
    const std::string next = "Rt5Yu7";
    ASSERT_EQ(Login(DefaultPin()), 0u);
    ASSERT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    ASSERT_EQ(Login(next), 0u);

    std::ifstream in(kavra::RuntimePath(ARX::kKavraTraceFileName));
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    ASSERT_NE(log.find("Send Data to Slot"), std::string::npos) << "the trace was not written";
    for (const std::string& pin : {DefaultPin(), next}) {
        EXPECT_EQ(log.find(pin), std::string::npos) << pin;
        EXPECT_EQ(log.find(Hex(pin)), std::string::npos) << pin;
    }
}

}  // namespace
