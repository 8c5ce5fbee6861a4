// PIN functions against the virtual key service.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "../token_test_util.h"
#include "kavra/test/raw_client.h"
#include "kavra/token_pin.h"
#include "pin/pin_ops.h"

using namespace kavra::test;

namespace {

class PinTest : public KeyTest {};

TEST_F(PinTest, RightPinLogsIn) {
    Insert();
    EXPECT_EQ(Login(DefaultPin()), 0u);
    EXPECT_EQ(KavraT_Logout(slot, 2), 0u);
}

TEST_F(PinTest, WrongPinCountsDownAndBlocks) {
    Insert();
    // Six tries: five, four, three, two left ...
    for (uint32_t left = 5; left >= 2; --left) EXPECT_EQ(Login("000000"), 0xE0110010u + left);
    EXPECT_EQ(Login("000000"), 0xE0110012u - 1);
    EXPECT_EQ(Login("000000"), 0xE0110010u);   // blocked
    EXPECT_EQ(Login(DefaultPin()), 0xE0110010u);   // the right PIN no longer helps
}

TEST_F(PinTest, WrongPinWithTwoTriesLeft) {
    Insert();
    for (int i = 0; i < 3; ++i) Login("999999");
    EXPECT_EQ(Login("999999"), 0xE0110012u);
    // A right PIN resets the counter.
    EXPECT_EQ(Login(DefaultPin()), 0u);
    EXPECT_EQ(Login("999999"), 0xE0110015u);
}

TEST_F(PinTest, CachedLoginNeedsTheServiceIndex) {
    Insert();
    SetPinCache(true);
    // Without any cached PIN there is nothing to log in with.
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);

    // Another process logs in with the PIN: the service caches it under index 1.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Kavra::PinIndexCache().clear();
        const std::string pin = DefaultPin();
        _exit(KavraT_Login(slot, 2, U(pin), L(pin)) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This process has not adopted the index yet.
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
    {
        Kavra::CKavraSocketIns session;
        Kavra::CSlotAutoConnectAndLock lock(session, slot);
        Kavra::X_UpdateLocalPinIndexFromServer(session);
    }
    EXPECT_EQ(Kavra::PinIndexCache()[slot], 1u);
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0u);
    // Logout forgets the index.
    EXPECT_EQ(KavraT_Logout(slot, 2), 0u);
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
}

TEST_F(PinTest, OwnLoginIsCachedForLaterCalls) {
    Insert();
    SetPinCache(true);
    EXPECT_EQ(Login(DefaultPin()), 0u);
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0u);
}

// The service's PIN cache record as any process of the user can fetch it (11 11 07).
Bytes CachedRecord(const KeySim& sim, uint32_t slot) {
    Raw raw(sim.runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
    const auto reply = raw.call(Hex("11 11 07"));
    if (!reply || Sw(*reply) != 0x9000 || reply->size() != 58) return {};
    return Bytes(reply->begin(), reply->end() - 2);
}

bool Empty(const Bytes& record) { return record.size() == 56 && record == Bytes(56, 0); }

TEST_F(PinTest, ServiceKeepsThePinOnlyWhileLoggedIn) {
    const std::string admin = AdminPin();
    struct Case {
        const char* name;
        std::function<void()> endLogin;
    };
    const Case cases[] = {
        {"logout", [this] { EXPECT_EQ(KavraT_Logout(slot, 2), 0u); }},
        {"wrong PIN", [this] { EXPECT_EQ(Login("000000"), 0xE0110015u); }},
        {"PIN change",
         [this] {
             EXPECT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(std::string("q7w3e9")), 6), 0u);
         }},
        {"reset with the administrator PIN",
         [&] {
             EXPECT_EQ(KavraT_ReloadPin(slot, U(admin), L(admin), U(std::string("r5t6y7")), 6), 0u);
         }},
        {"PIN cache switched off", [this] { SetPinCache(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Insert();
        SetPinCache(true);
        ASSERT_EQ(Login(DefaultPin()), 0u);
        ASSERT_FALSE(Empty(CachedRecord(sim, slot)));
        c.endLogin();
        EXPECT_TRUE(Empty(CachedRecord(sim, slot)));
        // Nothing left to log in with.
        EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
        sim.remove(slot);
    }
}

TEST_F(PinTest, PinCacheSwitchedOffIsNeverWritten) {
    Insert();   // a new key asks the PIN at every signature
    ASSERT_EQ(Login(DefaultPin()), 0u);
    EXPECT_TRUE(Empty(CachedRecord(sim, slot)));
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
    // Key pairs are still generated under the login the key holds.
    uint32_t key = 0;
    EXPECT_EQ(KavraT_GeneratePairKey(slot, &key, 1024, nullptr, 0), 0u);
    EXPECT_NE(key, 0u);
    EXPECT_EQ(KavraT_Logout(slot, 2), 0u);
    key = 0;
    EXPECT_EQ(KavraT_GeneratePairKey(slot, &key, 1024, nullptr, 0), 0xE011FFFFu);
}

TEST_F(PinTest, PinsNobodyCanTypeAreRefused) {
    Insert();
    const std::string admin = AdminPin();
    const std::string nul("27182\0", 6);
    const std::string control("2718\t2", 6);
    for (const std::string& pin : {nul, control}) {
        EXPECT_EQ(KavraT_SetPin(slot, 2, U(DefaultPin()), 6, U(pin), L(pin)), 0xE011FFFFu);
        EXPECT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(pin), L(pin)), 0xE011FFFFu);
        EXPECT_EQ(KavraT_ReloadPin(slot, U(admin), L(admin), U(pin), L(pin)), 0xE011FFFFu);
    }
    // The PIN the key holds is unchanged.
    EXPECT_EQ(Login(DefaultPin()), 0u);
}

TEST_F(PinTest, OverlongPinIsRefusedBeforeTheCache) {
    Insert();
    const std::string longPin(33, '7');
    EXPECT_EQ(Login(longPin), 0xE0110001u);
    EXPECT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(longPin), L(longPin)), 0xE0110001u);
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 5), 0xE0110001u);
}

struct WeakCase {
    const char* pin;
};

class WeakPinTest : public ::testing::TestWithParam<WeakCase> {};

TEST_P(WeakPinTest, RefusedWithoutContactingTheKey) {
    const std::string pin = GetParam().pin;
    // No service answers this slot: contacting it would return 1.
    EXPECT_EQ(KavraT_ChangePin(kNoKeySlot, 2, U(std::string("271828")), 6, U(pin), L(pin)), 0xE011FFFFu);
    EXPECT_EQ(KavraT_SetPin(kNoKeySlot, 2, U(std::string("271828")), 6, U(pin), L(pin)), 0xE011FFFFu);
}

INSTANTIATE_TEST_SUITE_P(Strength, WeakPinTest,
                         ::testing::Values(WeakCase{"123456"}, WeakCase{"abcdef"}, WeakCase{"888888"},
                                           WeakCase{"987654"}, WeakCase{"013579"}, WeakCase{"246810"},
                                           WeakCase{"ZYXWVU"}, WeakCase{"271828"} /* unchanged */));

TEST(PinStrengthGate, AcceptablePinReachesTheService) {
    // The same call with a good PIN gets as far as the (missing) service.
    EXPECT_EQ(KavraT_ChangePin(kNoKeySlot, 2, U(std::string("271828")), 6, U(std::string("a1B9x7")), 6), 1u);
}

TEST_F(PinTest, ChangeUserPin) {
    Insert();
    const std::string next = "q7w3e9";
    EXPECT_EQ(KavraT_ChangePin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    EXPECT_EQ(Login(next), 0u);
    EXPECT_EQ(Login(DefaultPin()), 0xE0110015u);
    // A wrong old PIN is reported with the tries left.
    EXPECT_EQ(KavraT_ChangePin(slot, 2, U(std::string("111222")), 6, U(std::string("x8y2z4")), 6), 0xE0110014u);
}

TEST_F(PinTest, SetPinReplacesTheFactoryDefault) {
    Insert();
    EXPECT_EQ(Config().userPinState[0], 1);
    const std::string next = "m4n8b2";
    EXPECT_EQ(KavraT_SetPin(slot, 2, U(DefaultPin()), 6, U(next), L(next)), 0u);
    EXPECT_EQ(Config().userPinState[0], 0);
    EXPECT_EQ(Login(next), 0u);
}

TEST_F(PinTest, ChangeAdministratorPin) {
    Insert();
    const std::string admin = AdminPin();
    const std::string next = "Adm1nPin";
    EXPECT_EQ(KavraT_Login(slot, 1, U(admin), L(admin)), 0u);
    EXPECT_EQ(KavraT_ChangePin(slot, 1, U(admin), L(admin), U(next), L(next)), 0u);
    EXPECT_EQ(KavraT_Login(slot, 1, U(next), L(next)), 0u);
    EXPECT_NE(KavraT_Login(slot, 1, U(admin), L(admin)), 0u);
    // The administrator PIN never lands in the user PIN cache.
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
}

TEST_F(PinTest, ResetUserPinWithAdministratorPin) {
    Insert();
    for (int i = 0; i < 6; ++i) Login("000000");
    EXPECT_EQ(Login(DefaultPin()), 0xE0110010u);
    const std::string admin = AdminPin();
    const std::string next = "r5t6y7";
    EXPECT_EQ(KavraT_ReloadPin(slot, nullptr, 0, U(next), L(next)), 0xE0110005u);
    EXPECT_EQ(KavraT_ReloadPin(slot, U(admin), L(admin), U(next), L(next)), 0u);
    EXPECT_EQ(Login(next), 0u);
    // A wrong administrator PIN fails the reset.
    EXPECT_NE(KavraT_ReloadPin(slot, U(std::string("wrong-admin")), 11, U(next), L(next)), 0u);
}

TEST_F(PinTest, DigestModeSendsTheMd5Digest) {
    KeyOptions options;
    options.digestMode = true;
    Insert(options);
    const _S_DEV_CONFIG config = Config();
    ASSERT_TRUE(config.a310.caps & 0x20);
    EXPECT_EQ(Login(DefaultPin()), 0u);
    // The typed PIN itself is not what the key holds.
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock lock(session, slot);
    const std::string pin = DefaultPin();
    EXPECT_EQ(Kavra::VerifyUserPinRSA(session, config, U(pin), L(pin)), 0x63C5);
    const kavra::SecureBytes digest = Kavra::ApplyDigestMode(config, 2, U(pin), L(pin));
    ASSERT_EQ(digest.size(), 16u);
    EXPECT_EQ(Kavra::VerifyUserPinRSA(session, config, digest.data(), 16), 0x9000);
}

}  // namespace
