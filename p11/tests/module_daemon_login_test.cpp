// C_Login without a PIN while a pinpad daemon listens: the module asks the daemon (here a
// stand-in on the daemon's socket, which records the request and may let another process
// log in or out while its "dialog" is open). The tries the dialog shows come from the
// module's kept record while its PIN state is current, else from the key; the daemon's
// one login event is taken as the login, anything more makes the module read the key's
// login state.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavra/pinpad_client.h"
#include "kavra/test/fake_pinpad.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class DaemonLoginTest : public KeyTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        openNewKey();
        pinpad_ = std::make_unique<kavra::test::FakePinpad>();
    }
    void TearDown() override {
        pinpad_.reset();
        KeyTest::TearDown();
    }
    uint64_t commands() { return sim_->commands(static_cast<uint32_t>(slot_)); }
    CK_RV pinpadLogin() { return f()->C_Login(h_, CKU_USER, nullptr, 0); }
    void tokenInfo() {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &info));
    }

    std::unique_ptr<kavra::test::FakePinpad> pinpad_;
};

TEST_F(DaemonLoginTest, TheDialogsTriesComeFromTheKeptRecordWhileItsPinStateIsCurrent) {
    struct Case {
        const char* name;
        std::function<void()> before;
        uint64_t commands;   // the module's in C_Login, around the (cancelled) dialog
        uint8_t tries;
    };
    const Case cases[] = {
        {"nothing kept yet: the PIN state only", [] {}, 1, 6},
        {"PIN state checked by C_GetTokenInfo", [this] { tokenInfo(); }, 0, 6},
        // The login state too: the wrong PIN's event dropped it.
        {"another process's wrong PIN since the check",
         [this] {
             tokenInfo();
             EXPECT_TRUE(Peer(slot_, "wrongpin", "314159"));
         },
         2, 5},
    };
    pinpad_->setResult(kavra::pinpad::kResultCancelled);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const size_t asked = pinpad_->requests().size();
        const uint64_t before = commands();
        EXPECT_EQ(CKR_CANCEL, pinpadLogin());
        EXPECT_EQ(c.commands, commands() - before);
        const auto requests = pinpad_->requests();
        ASSERT_EQ(asked + 1, requests.size());
        EXPECT_EQ(PAD_USE_TYPE_VERIFYPIN, requests.back().request.nPadType);
        EXPECT_EQ(c.tries, requests.back().request.padParam.nRetryCount);
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
        // Each case on a key with all its tries and nothing kept.
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot_));
        sim_->remove(static_cast<uint32_t>(slot_));
        slot_ = insertKey();
        h_ = open(slot_);
    }
}

TEST_F(DaemonLoginTest, OneLoginEventDuringTheDialogIsTheLoginAnyOtherIsReadFromTheKey) {
    struct Case {
        const char* name;
        std::vector<std::string> during;   // what other processes do while the dialog is open
        uint64_t readAfter;                // the login state read at the next call
        CK_STATE state;
    };
    const Case cases[] = {
        {"the daemon's login alone", {"login"}, 0, CKS_RW_USER_FUNCTIONS},
        {"a login and a logout", {"login", "logout"}, 1, CKS_RW_PUBLIC_SESSION},
        {"a wrong PIN and a login", {"wrongpin", "login"}, 1, CKS_RW_USER_FUNCTIONS},
        // Nothing changed on the key: the state kept from before the dialog holds.
        {"no event at all", {}, 0, CKS_RW_PUBLIC_SESSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokenInfo();
        const CK_SLOT_ID slot = slot_;
        const std::vector<std::string> during = c.during;
        pinpad_->setOnPinRequest([slot, during](const tagPinpadDaemonParam&) -> std::optional<uint32_t> {
            for (const std::string& action : during)
                EXPECT_TRUE(Peer(slot, action, action == "wrongpin" ? "314159" : DefaultPin()));
            return 0u;
        });
        ASSERT_EQ(CKR_OK, pinpadLogin());
        const uint64_t before = commands();
        EXPECT_EQ(c.state, state(h_));
        EXPECT_EQ(c.readAfter, commands() - before);
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot_));
        sim_->remove(static_cast<uint32_t>(slot_));
        slot_ = insertKey();
        h_ = open(slot_);
    }
}

}  // namespace
}  // namespace kavra::p11test
