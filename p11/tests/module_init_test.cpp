// Token and PIN initialisation on a virtual key. The administrator PIN authorises
// C_InitToken, which relabels the key, forgets every object on it and gives it the
// factory-default user PIN; a wrong administrator PIN changes nothing but the
// administrator's tries. C_InitPIN needs an administrator session and resets the user PIN
// with the administrator PIN given to C_Login, which the module keeps only as long as
// that login lasts.
#include <kavra/secrets.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "module_fixture.h"
#include "pinpad_double.h"

namespace kavra::p11test {
namespace {

class InitTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        initialise();
    }

    static std::string Label32(const std::string& text) {
        std::string label = text;
        label.resize(32, ' ');
        return label;
    }
    std::string tokenLabel(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(slot, &info));
        return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
    }
    // A number field of the virtual key's state.
    long keyState(CK_SLOT_ID slot, const std::string& field) {
        const std::string json = sim_->status(static_cast<uint32_t>(slot));
        const std::string key = "\"" + field + "\":";
        const size_t at = json.find(key);
        if (at == std::string::npos) {
            ADD_FAILURE() << field << " missing in " << json;
            return -1;
        }
        return std::stol(json.substr(at + key.size()));
    }
    size_t objectCount(CK_SESSION_HANDLE h) { return find(h, {}).size(); }

    // Logs in, generates a key pair, changes the user PIN to newUserPin and closes every
    // session of the slot. Returns the number of objects a user session saw.
    size_t storeObjectsAndChangePin(CK_SLOT_ID slot, const std::string& newUserPin) {
        const CK_SESSION_HANDLE h = open(slot);
        EXPECT_EQ(CKR_OK, login(h));
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        generateRsa(h, 1024, &pub, &priv);
        const size_t objects = objectCount(h);
        EXPECT_GE(objects, 2u);
        EXPECT_EQ(CKR_OK, f()->C_SetPIN(h, PinPtr(DefaultPin()), 6, PinPtr(newUserPin), 6));
        EXPECT_EQ(CKR_OK, f()->C_Logout(h));
        EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
        return objects;
    }
    CK_RV initToken(CK_SLOT_ID slot, const std::string& adminPin, const std::string& label) {
        return f()->C_InitToken(slot, PinPtr(adminPin), adminPin.size(),
                                reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(label.data())));
    }

    // A key whose administrator PIN has six characters, so that C_Login takes it.
    kavra::test::KeyOptions SoKey() const {
        kavra::test::KeyOptions options;
        options.adminPin = soPin_;
        return options;
    }
    CK_RV soLogin(CK_SESSION_HANDLE h, const std::string& pin) {
        return f()->C_Login(h, CKU_SO, PinPtr(pin), pin.size());
    }
    CK_RV soLogin(CK_SESSION_HANDLE h) { return soLogin(h, soPin_); }

    const std::string adminPin_ = kavra::secrets::DefaultAdminPin();
    const std::string soPin_ = "135790";
    const std::string userPin_ = "314159";
    const std::string userPin2_ = "592653";
};

TEST_F(InitTest, TheAdministratorPinReinitialisesTheKey) {
    kavra::test::KeyOptions options;
    options.label = "Before";
    const CK_SLOT_ID slot = insertKey(options);
    const size_t objects = storeObjectsAndChangePin(slot, userPin_);
    const long adminTries = keyState(slot, "adminPinTries");

    const std::string label = Label32("Renewed key");
    ASSERT_EQ(CKR_OK, initToken(slot, adminPin_, label));
    EXPECT_EQ(label, tokenLabel(slot));
    EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
    EXPECT_EQ(keyState(slot, "userPinMaxTries"), keyState(slot, "userPinTries"));

    // The key starts again with the factory-default user PIN and no objects.
    const CK_SESSION_HANDLE h = open(slot);
    EXPECT_EQ(0u, objectCount(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(h, userPin_));
    ASSERT_EQ(CKR_OK, login(h, kavra::secrets::DefaultUserPin()));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h));
    EXPECT_EQ(0u, objectCount(h));
    // It is usable again.
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    generateRsa(h, 1024, &pub, &priv);
    EXPECT_EQ(objects, objectCount(h));
}

TEST_F(InitTest, WithoutALabelTheKeyKeepsItsLabel) {
    kavra::test::KeyOptions options;
    options.label = "Kept label";
    const CK_SLOT_ID slot = insertKey(options);
    ASSERT_EQ(CKR_OK, f()->C_InitToken(slot, PinPtr(adminPin_), adminPin_.size(), nullptr));
    EXPECT_EQ(Label32("Kept label"), tokenLabel(slot));
}

TEST_F(InitTest, AWrongAdministratorPinChangesNothing) {
    kavra::test::KeyOptions options;
    options.label = "Kept";
    const CK_SLOT_ID slot = insertKey(options);
    const size_t objects = storeObjectsAndChangePin(slot, userPin_);
    const long adminTries = keyState(slot, "adminPinTries");
    ASSERT_GE(adminTries, 2);

    EXPECT_EQ(CKR_PIN_INCORRECT, initToken(slot, "87654321", Label32("Lost")));
    EXPECT_EQ(Label32("Kept"), tokenLabel(slot));
    EXPECT_EQ(adminTries - 1, keyState(slot, "adminPinTries"));
    {
        const CK_SESSION_HANDLE h = open(slot);
        ASSERT_EQ(CKR_OK, login(h, userPin_));
        EXPECT_EQ(objects, objectCount(h));
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    }
    // The right PIN afterwards restores the administrator's tries.
    ASSERT_EQ(CKR_OK, initToken(slot, adminPin_, Label32("Renewed")));
    EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
}

TEST_F(InitTest, WrongAdministratorPinsLockTheInitialisation) {
    const CK_SLOT_ID slot = insertKey();
    const long adminTries = keyState(slot, "adminPinTries");
    CK_RV rv = CKR_OK;
    long wrong = 0;
    for (; wrong < 20; ++wrong) {
        rv = initToken(slot, "87654321", Label32("Lost"));
        if (rv != CKR_PIN_INCORRECT) break;
    }
    EXPECT_EQ(CKR_PIN_LOCKED, rv);
    EXPECT_EQ(adminTries - 1, wrong);
    EXPECT_EQ(0, keyState(slot, "adminPinTries"));
    // Now even the right PIN is refused, and the key is as it was.
    EXPECT_EQ(CKR_PIN_LOCKED, initToken(slot, adminPin_, Label32("Lost")));
    EXPECT_EQ(Label32("ORBA"), tokenLabel(slot));
    EXPECT_EQ(CKR_OK, login(open(slot)));
}

TEST_F(InitTest, InitTokenChecksItsArgumentsBeforeAskingTheKey) {
    const CK_SLOT_ID slot = insertKey();
    const long adminTries = keyState(slot, "adminPinTries");
    const std::string label = Label32("Lost");
    auto* labelPtr = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(label.data()));
    const std::string longPin(17, '1');
    struct Case {
        const char* name;
        CK_UTF8CHAR* pin;
        CK_ULONG length;
        CK_RV expected;
    };
    const Case cases[] = {
        {"no PIN", nullptr, 8, CKR_ARGUMENTS_BAD},
        {"no PIN, no length", nullptr, 0, CKR_ARGUMENTS_BAD},
        {"empty PIN", PinPtr(adminPin_), 0, CKR_PIN_LEN_RANGE},
        {"17 bytes", PinPtr(longPin), 17, CKR_PIN_LEN_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, f()->C_InitToken(slot, c.pin, c.length, labelPtr));
    }
    EXPECT_EQ(Label32("ORBA"), tokenLabel(slot));
    EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
    // An open session of the slot blocks it too; one of another slot does not.
    const CK_SESSION_HANDLE h = open(slot);
    EXPECT_EQ(CKR_SESSION_EXISTS, initToken(slot, adminPin_, label));
    ASSERT_EQ(CKR_OK, f()->C_CloseSession(h));
    open(insertKey());
    EXPECT_EQ(CKR_OK, initToken(slot, adminPin_, label));
    EXPECT_EQ(label, tokenLabel(slot));
}

TEST_F(InitTest, InitPinNeedsAnAdministratorSession) {
    const CK_SLOT_ID slot = insertKey(SoKey());
    const CK_SESSION_HANDLE h = open(slot);

    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_InitPIN(h + 1000, PinPtr(userPin_), 6));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(h, PinPtr(userPin_), 6));
    ASSERT_EQ(CKR_OK, login(h));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(h, PinPtr(userPin_), 6));
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));

    // The administrator logs in only while no read-only session is open on the slot.
    const CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_SESSION_READ_ONLY_EXISTS, soLogin(h));
    ASSERT_EQ(CKR_OK, f()->C_CloseSession(ro));
    EXPECT_EQ(CKR_PIN_INCORRECT, soLogin(h, "000000"));
    ASSERT_EQ(CKR_OK, soLogin(h));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(h));
    CK_SESSION_HANDLE refused = 0;
    EXPECT_EQ(CKR_SESSION_READ_WRITE_SO_EXISTS, f()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &refused));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f()->C_InitPIN(h, nullptr, 6));

    // After the logout the session is public again and the reset refused.
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(h, PinPtr(userPin_), 6));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(open(slot), PinPtr(userPin_), 6));
    EXPECT_EQ(CKR_PIN_INCORRECT, login(h, userPin_));
    EXPECT_EQ(CKR_OK, login(h));
}

// The administrator's PIN from C_Login resets the user PIN; the key sees it exactly as it
// saw it at the login, also when it digests its PINs.
TEST_F(InitTest, TheAdministratorResetsTheUserPin) {
    for (const bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "digest mode" : "plain PINs");
        kavra::test::KeyOptions options = SoKey();
        options.digestMode = digest;
        const CK_SLOT_ID slot = insertKey(options);
        const CK_SESSION_HANDLE h = open(slot);
        ASSERT_EQ(CKR_OK, soLogin(h));

        // A new user PIN of another length than six is refused before the key is asked.
        const std::string seven = "1357913";
        struct Case {
            const char* name;
            CK_UTF8CHAR* pin;
            CK_ULONG length;
        };
        const Case cases[] = {
            {"no PIN, no length", nullptr, 0},
            {"empty", PinPtr(seven), 0},
            {"5 bytes", PinPtr(seven), 5},
            {"7 bytes", PinPtr(seven), 7},
            {"huge", PinPtr(seven), ~CK_ULONG{0}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(CKR_PIN_LEN_RANGE, f()->C_InitPIN(h, c.pin, c.length));
        }
        ASSERT_EQ(CKR_OK, f()->C_Logout(h));
        ASSERT_EQ(CKR_OK, login(h));  // the user PIN is unchanged
        ASSERT_EQ(CKR_OK, f()->C_Logout(h));

        ASSERT_EQ(CKR_OK, soLogin(h));
        const long adminTries = keyState(slot, "adminPinTries");
        ASSERT_EQ(CKR_OK, f()->C_InitPIN(h, PinPtr(userPin_), 6));
        EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
        EXPECT_EQ(CKS_RW_SO_FUNCTIONS, state(h));
        // Again, while the administrator is still logged in.
        ASSERT_EQ(CKR_OK, f()->C_InitPIN(h, PinPtr(userPin2_), 6));
        ASSERT_EQ(CKR_OK, f()->C_Logout(h));

        EXPECT_EQ(CKR_PIN_INCORRECT, login(h));
        EXPECT_EQ(CKR_PIN_INCORRECT, login(h, userPin_));
        ASSERT_EQ(CKR_OK, login(h, userPin2_));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h));
        EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
    }
}

// A changed administrator PIN is the one the reset uses from then on.
TEST_F(InitTest, TheResetFollowsAChangedAdministratorPin) {
    const CK_SLOT_ID slot = insertKey(SoKey());
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(CKR_OK, soLogin(h));
    const std::string newSoPin = "571938";
    ASSERT_EQ(CKR_OK, f()->C_SetPIN(h, PinPtr(soPin_), 6, PinPtr(newSoPin), 6));
    const long adminTries = keyState(slot, "adminPinTries");
    ASSERT_EQ(CKR_OK, f()->C_InitPIN(h, PinPtr(userPin_), 6));
    EXPECT_EQ(adminTries, keyState(slot, "adminPinTries"));
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    EXPECT_EQ(CKR_PIN_INCORRECT, soLogin(h));
    EXPECT_EQ(CKR_OK, soLogin(h, newSoPin));
    ASSERT_EQ(CKR_OK, f()->C_Logout(h));
    EXPECT_EQ(CKR_OK, login(h, userPin_));
}

// Whatever ends the administrator's login also drops the kept PIN, and the administrator
// cannot log in again without giving it: the pinpad (which verifies the user PIN) is not
// offered for an administrator login. The user PIN stays.
class InitPinAfterLoginTest : public InitTest {
protected:
    void SetUp() override {
        InitTest::SetUp();
        display_ = std::make_unique<ScopedEnv>("DISPLAY", ":kavra-test");
        installDir_ = std::make_unique<ScopedEnv>("KAVRA_INSTALL_DIR", KAVRA_P11_PINPAD_DOUBLE_DIR);
        entries_ = std::make_unique<ScopedEnv>(kPinpadEntriesVar, DefaultPin());
    }
    void TearDown() override {
        InitTest::TearDown();
        entries_.reset();
        installDir_.reset();
        display_.reset();
    }

    std::unique_ptr<ScopedEnv> display_, installDir_, entries_;
};

TEST_F(InitPinAfterLoginTest, TheKeptPinEndsWithTheAdministratorsLogin) {
    struct Case {
        const char* name;
        // Ends the login of session h on slot, which has one other session; returns the
        // session to continue in.
        std::function<CK_SESSION_HANDLE(CK_SLOT_ID, CK_SESSION_HANDLE, CK_SESSION_HANDLE)> end;
    };
    const Case cases[] = {
        {"logout",
         [this](CK_SLOT_ID, CK_SESSION_HANDLE h, CK_SESSION_HANDLE) {
             EXPECT_EQ(CKR_OK, f()->C_Logout(h));
             return h;
         }},
        {"last session closed",
         [this](CK_SLOT_ID slot, CK_SESSION_HANDLE h, CK_SESSION_HANDLE other) {
             // While another session remains, the login lasts and so does the kept PIN.
             EXPECT_EQ(CKR_OK, f()->C_CloseSession(other));
             EXPECT_EQ(CKR_OK, f()->C_InitPIN(h, PinPtr(DefaultPin()), 6));
             EXPECT_EQ(CKR_OK, f()->C_CloseSession(h));
             return open(slot);
         }},
        {"all sessions closed",
         [this](CK_SLOT_ID slot, CK_SESSION_HANDLE, CK_SESSION_HANDLE) {
             EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
             return open(slot);
         }},
        {"module finalised",
         [this](CK_SLOT_ID slot, CK_SESSION_HANDLE, CK_SESSION_HANDLE) {
             EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
             EXPECT_EQ(CKR_OK, f()->C_Initialize(nullptr));
             return open(slot);
         }},
        {"failed login",
         [this](CK_SLOT_ID, CK_SESSION_HANDLE h, CK_SESSION_HANDLE) {
             EXPECT_EQ(CKR_PIN_INCORRECT, soLogin(h, "000000"));
             return h;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SLOT_ID slot = insertKey(SoKey());
        CK_SESSION_HANDLE h = open(slot);
        const CK_SESSION_HANDLE other = open(slot);
        ASSERT_EQ(CKR_OK, soLogin(h));
        h = c.end(slot, h, other);
        if (state(h) != CKS_RW_SO_FUNCTIONS) {
            EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(h, PinPtr(userPin_), 6));
            // The pinpad verifies the user PIN only: it makes no administrator login.
            EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_Login(h, CKU_SO, nullptr, 0));
            EXPECT_NE(CKS_RW_SO_FUNCTIONS, state(h));
        } else {
            // Still the administrator, but without a kept PIN nothing is reset.
            EXPECT_EQ(CKR_PIN_INVALID, f()->C_InitPIN(h, PinPtr(userPin_), 6));
            ASSERT_EQ(CKR_OK, f()->C_Logout(h));
        }
        EXPECT_EQ(CKR_PIN_INCORRECT, login(h, userPin_));
        EXPECT_EQ(CKR_OK, login(h));
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    }
}

}  // namespace
}  // namespace kavra::p11test
