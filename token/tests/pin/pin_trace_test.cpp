// With the trace fully on, no PIN reaches the log: not in clear, not as a hex dump.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../token_test_util.h"
#include "arx/arxtrace.h"
#include "kavra/settings.h"
#include "kavra/test/trace_log.h"
#include "kavra/token_params.h"
#include "kavra/token_pin.h"

using namespace kavra::test;

namespace {

class TraceTest : public KeyTest {
protected:
    void SetUp() override {
        KeyTest::SetUp();
        saved = Kavra::g_TokenTrace.GetLevel();
        Kavra::g_TokenTrace.SetLevel(9);
    }
    void TearDown() override { Kavra::g_TokenTrace.SetLevel(saved); }
    uint32_t saved = 0;
};

TEST_F(TraceTest, PinsStayOutOfTheTrace) {
    Insert();
    SetPinCache(true);   // the cached login path is traced too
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

    const std::string log = TraceLog();
    ASSERT_NE(log.find("Send Data to Slot"), std::string::npos) << "the trace was not written";
    for (const std::string& pin : {DefaultPin(), next, reset, admin}) EXPECT_FALSE(LogHolds(log, pin)) << pin;
}

// The threshold comes from the setting KAVRA_TRACE_LEVEL when the library is loaded: the
// test runs itself again in a fresh process with the setting raised, and there logs in
// and changes the PIN; the log then has lines, but no PIN.
class TraceSettingTest : public KeyTest {};

TEST_F(TraceSettingTest, RaisedLevelWritesTheLogWithoutPins) {
    if (!std::getenv(kavra::kTraceLevelVar)) {
        EXPECT_EQ(RerunWith("TraceSettingTest.RaisedLevelWritesTheLogWithoutPins", kavra::kTraceLevelVar, "9"), 0)
            << "the run with the raised level failed";
        return;
    }
    ASSERT_EQ(Kavra::g_TokenTrace.GetLevel(), 9u);
    Insert();
    const std::string next = "Rt5Yu7";
    ASSERT_EQ(Login(DefaultPin()), 0u);
    ASSERT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    ASSERT_EQ(Login(next), 0u);

    const std::string log = TraceLog();
    ASSERT_NE(log.find("Send Data to Slot"), std::string::npos) << "the trace was not written";
    for (const std::string& pin : {DefaultPin(), next}) EXPECT_FALSE(LogHolds(log, pin)) << pin;
}

}  // namespace
