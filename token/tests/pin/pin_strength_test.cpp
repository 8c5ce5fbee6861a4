#include <gtest/gtest.h>

#include <string>

#include "pin/pin_strength.h"

using Kavra::CPinStrength;

namespace {

int Strength(const std::string& pin) {
    return CPinStrength::GetStrength(uint32_t(pin.size()), reinterpret_cast<const uint8_t*>(pin.data()));
}

struct StrengthCase {
    const char* pin;
    int expected;
};

class PinStrengthTest : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(PinStrengthTest, Grades) { EXPECT_EQ(Strength(GetParam().pin), GetParam().expected) << GetParam().pin; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PinStrengthTest,
    ::testing::Values(
        // consecutive digits, also across the wrap and descending
        StrengthCase{"123456", 4}, StrengthCase{"789012", 4}, StrengthCase{"654321", 4}, StrengthCase{"210987", 4},
        // consecutive letters, both cases and both directions
        StrengthCase{"abcdef", 4}, StrengthCase{"XYZABC", 4}, StrengthCase{"fedcba", 4},
        // one repeated character
        StrengthCase{"111111", 4}, StrengthCase{"aaaaaa", 4}, StrengthCase{"######", 4},
        // the listed step sequences and other fixed steps
        StrengthCase{"013579", 4}, StrengthCase{"197531", 4}, StrengthCase{"186420", 4}, StrengthCase{"975310", 4},
        StrengthCase{"135791", 4}, StrengthCase{"024681", 4}, StrengthCase{"246810", 4}, StrengthCase{"147", 4},
        StrengthCase{"963", 4}, StrengthCase{"2468101214", 4},
        // each character one above the previous outside the runs (punctuation)
        StrengthCase{"!\"#$%&", 4},
        // short
        StrengthCase{"7", 4},
        // acceptable PINs and their grades
        StrengthCase{"a1B9x7", 1}, StrengthCase{"a1b9x7", 2}, StrengthCase{"qwerty", 3}, StrengthCase{"271828", 3},
        StrengthCase{"147258", 3}, StrengthCase{"81012", 3}, StrengthCase{"QWERTY", 3}, StrengthCase{"Q1W2E3", 2}, StrengthCase{"!@$%^(", 3}));

TEST(PinStrength, EmptyIsZero) {
    EXPECT_EQ(CPinStrength::GetStrength(0, nullptr), 0);
    EXPECT_EQ(CPinStrength::GetStrength(0, reinterpret_cast<const uint8_t*>("abc")), 0);
}

TEST(PinStrength, SerialArrayRules) {
    EXPECT_TRUE(CPinStrength::IsSerialArray("a"));
    EXPECT_TRUE(CPinStrength::IsSerialArray("7890"));
    EXPECT_TRUE(CPinStrength::IsSerialArray("zyxw"));
    EXPECT_FALSE(CPinStrength::IsSerialArray("1357"));
    // A PIN starting with a digit is only compared with the digit runs.
    EXPECT_FALSE(CPinStrength::IsSerialArray("1abc"));
}

TEST(PinStrength, SameStepWalk) {
    EXPECT_TRUE(CPinStrength::IsSameStepNum("36912"));    // 3 6 9 12
    EXPECT_TRUE(CPinStrength::IsSameStepNum("2468101214"));
    EXPECT_FALSE(CPinStrength::IsSameStepNum("3691x"));
    EXPECT_FALSE(CPinStrength::IsSameStepNum("147259"));
    EXPECT_FALSE(CPinStrength::IsSameStepNum("3021"));
}

}  // namespace
