// C_Login without a PIN through the real pinpad daemon (its own process, under an X
// display; the stand-in dialogs library types the PIN and shows nothing): the key's
// commands of the whole login, the module's and the daemon's, and the daemon's kept
// configuration following a setting another process changes.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon_process.h"
#include "kavra/test/raw_client.h"
#include "module_fixture.h"
#include "pinpad_double.h"

namespace kavra::p11test {
namespace {

using kavra::test::Hex;
using kavra::test::Raw;

class DaemonProcessLoginTest : public KeyTest {
protected:
    void SetUp() override {
        if (const std::string why = daemontest::DisplayProblem(); !why.empty()) GTEST_SKIP() << why;
        ModuleTest::SetUp();
        initialise();
    }
    void TearDown() override {
        daemon_.reset();
        ModuleTest::TearDown();
    }
    void startDaemon() {
        daemon_ = std::make_unique<daemontest::DaemonProcess>(
            KAVRA_P11_PINPAD_DOUBLE_DIR,
            std::vector<std::string>{std::string(kPinpadEntriesVar) + "=" + DefaultPin()});
        ASSERT_TRUE(daemon_->waitReady()) << daemon_->log();
    }
    uint64_t commands() { return sim_->commands(static_cast<uint32_t>(slot_)); }
    std::string keyEndpoint() const {
        return sim_->runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot_) + ".sock";
    }
    void tokenInfo() {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &info));
    }
    // The commands of one C_Login through the daemon, after a logout, C_GetTokenInfo and
    // C_GetSessionInfo (which read what the logout changed: the configuration record, the
    // login state).
    uint64_t loginAgain() {
        EXPECT_EQ(CKR_OK, f()->C_Logout(h_));
        tokenInfo();
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
        const uint64_t before = commands();
        EXPECT_EQ(CKR_OK, f()->C_Login(h_, CKU_USER, nullptr, 0)) << daemon_->log();
        return commands() - before;
    }
    // Switches the key's setting to keep the PIN between logins, as the key manager does.
    void keepPin() {
        using ManTokenParam = uint32_t (*)(uint32_t, uint32_t, void*);
        auto set = reinterpret_cast<ManTokenParam>(module_->symbol("KavraT_ManTokenParam"));
        ASSERT_NE(nullptr, set);
        uint32_t keep = 0;
        ASSERT_EQ(0u, set(static_cast<uint32_t>(slot_), 9, &keep));
    }

    // The index of the PIN the device service keeps for the key (0: none).
    uint32_t cachedPinIndex() {
        Raw raw(keyEndpoint());
        const auto record = raw.call(Hex("11 11 07"));
        EXPECT_TRUE(record && record->size() >= 58 && kavra::test::Sw(*record) == 0x9000);
        if (!record || record->size() < 4) return 0xFFFFFFFFu;
        return uint32_t((*record)[0]) << 24 | uint32_t((*record)[1]) << 16 | uint32_t((*record)[2]) << 8 |
               uint32_t((*record)[3]);
    }

    std::unique_ptr<daemontest::DaemonProcess> daemon_;
};

TEST_F(DaemonProcessLoginTest, ALoginSendsTheVerificationAndWhatTheKeysSettingNeeds) {
    struct Setting {
        const char* name;
        bool keepPin;
        uint64_t again;
    };
    // The daemon: the PIN state (its kept record's is not current after the logout), the
    // challenge, the verification and the login flag; with the PIN kept, the service's cache
    // read and written by the daemon and read by the module to adopt its index. The module
    // sends nothing else: the tries come from its checked record, the login state from the
    // daemon's login event.
    const Setting settings[] = {{"PIN asked at every signature", false, 4}, {"PIN kept", true, 7}};
    startDaemon();
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        slot_ = insertKey();
        if (s.keepPin) {
            Raw raw(keyEndpoint());
            const auto selected = raw.call(Hex("00 A4 00 00 02 A3 11"));
            ASSERT_TRUE(selected && kavra::test::Sw(*selected) == 0x9000);
            const auto written = raw.call(Hex("00 D6 00 A8 04 00 00 00 00"));
            ASSERT_TRUE(written && kavra::test::Sw(*written) == 0x9000);
        }
        h_ = open(slot_);
        tokenInfo();
        ASSERT_EQ(CKR_OK, f()->C_Login(h_, CKU_USER, nullptr, 0)) << daemon_->log();
        uint64_t before = commands();
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
        EXPECT_EQ(0u, commands() - before);
        EXPECT_EQ(s.again, loginAgain());
        before = commands();
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
        EXPECT_EQ(0u, commands() - before);
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot_));
        sim_->remove(static_cast<uint32_t>(slot_));
    }
}

TEST_F(DaemonProcessLoginTest, TheDaemonFollowsASettingChangedByAnotherProcess) {
    slot_ = insertKey();
    h_ = open(slot_);
    startDaemon();
    tokenInfo();
    ASSERT_EQ(CKR_OK, f()->C_Login(h_, CKU_USER, nullptr, 0)) << daemon_->log();
    EXPECT_EQ(4u, loginAgain());
    EXPECT_EQ(0u, cachedPinIndex());
    // Another process than the daemon switches the setting on: the daemon's next login
    // leaves the PIN with the service.
    keepPin();
    loginAgain();
    EXPECT_NE(0u, cachedPinIndex());
}

}  // namespace
}  // namespace kavra::p11test
