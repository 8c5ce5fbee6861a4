// With the trace fully on, no PIN reaches the log: not in clear, not as a hex dump.
#include <gtest/gtest.h>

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

}  // namespace
