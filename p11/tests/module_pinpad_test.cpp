// The PIN login on the pinpad: C_Login without a PIN, or with the pinpad marker, loads
// the dialogs library from the installation directory and lets its PIN dialog verify the
// typed PIN through the token library. A stand-in library (pinpad_double.cpp) plays the
// dialog, with what the user types taken from the environment.
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "module_fixture.h"
#include "pinpad_double.h"

namespace kavra::p11test {
namespace {

std::string DoubleDir() { return KAVRA_P11_PINPAD_DOUBLE_DIR; }

class PinpadLoginTest : public KeyTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The module asks for a desktop before it shows a dialog; the stand-in shows none,
        // so any value does and no X server is needed.
        display_.emplace("DISPLAY", ":kavra-test");
        installDir_.emplace("KAVRA_INSTALL_DIR", DoubleDir());
        // The same file the module loads, so both see one copy of the stand-in's state.
        double_ = dlopen((DoubleDir() + "/" + kPinpadDoubleLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, double_) << dlerror();
        auto stateFn = reinterpret_cast<PinpadDoubleStateFn>(dlsym(double_, "PinpadDouble_State"));
        ASSERT_NE(nullptr, stateFn);
        pad_ = stateFn();
        *pad_ = PinpadDoubleState{};
        openNewKey();
    }
    void TearDown() override {
        entries_.reset();
        ModuleTest::TearDown();
        if (double_) dlclose(double_);
        installDir_.reset();
        display_.reset();
    }

    // C_Login on the pinpad, the user doing `entries` (see pinpad_double.h).
    CK_RV pinpadLogin(const std::string& entries, bool marker = false) {
        entries_.reset();
        entries_.emplace(kPinpadEntriesVar, entries);
        if (marker) {
            CK_UTF8CHAR pin[] = KAVRA_PINPAD_LOGIN_MARKER;
            return f()->C_Login(h_, CKU_USER, pin, 6);
        }
        return f()->C_Login(h_, CKU_USER, nullptr, 0);
    }
    // Stores a key pair with the PIN, then logs out: the private key is hidden again.
    void storePrivateKey() {
        ASSERT_EQ(CKR_OK, login(h_));
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        generateRsa(h_, 1024, &pub, &priv);
        ASSERT_EQ(1u, privateKeys());
        ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
        ASSERT_EQ(0u, privateKeys());
    }
    void drainSlotEvents() {
        CK_SLOT_ID slot = 0;
        while (f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
        }
    }

    std::optional<ScopedEnv> display_, installDir_, entries_;
    void* double_ = nullptr;
    PinpadDoubleState* pad_ = nullptr;
};

TEST_F(PinpadLoginTest, TheTypedPinLogsTheSessionIn) {
    storePrivateKey();
    for (const bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "pinpad marker" : "no PIN");
        *pad_ = PinpadDoubleState{};
        ASSERT_EQ(CKR_OK, pinpadLogin(DefaultPin(), marker));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
        EXPECT_EQ(1u, privateKeys());
        EXPECT_EQ(1, pad_->indicatorCalls);
        EXPECT_EQ(1, pad_->pinDialogs);
        EXPECT_EQ(0u, pad_->lastCallbackResult);
        EXPECT_EQ(0, pad_->wrongPinPrompts + pad_->lockedPrompts);
        ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
        EXPECT_EQ(0u, privateKeys());
    }
    // A read-only session opened afterwards shares the login.
    ASSERT_EQ(CKR_OK, pinpadLogin(DefaultPin()));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(open(slot_, CKF_SERIAL_SESSION)));
    // Asking again while logged in shows the dialog again and reports success.
    EXPECT_EQ(CKR_OK, pinpadLogin(DefaultPin()));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
}

TEST_F(PinpadLoginTest, TheDialogGetsTheLoginRequest) {
    ASSERT_EQ(CKR_OK, pinpadLogin(DefaultPin()));
    // The record is packed: its fields are read by value.
    const tagPADPARAM& r = pad_->request;
    auto v = [](auto field) { return field; };
    EXPECT_TRUE(pad_->callbackGiven);
    EXPECT_EQ(248u, v(r.nStructSize));
    EXPECT_EQ(static_cast<uint32_t>(slot_), v(r.nSlotID));
    EXPECT_EQ(2u, v(r.nUserType));
    EXPECT_EQ(6, v(r.nPinLenLimit1));
    EXPECT_EQ(6, v(r.nPinLenLimit2));
    EXPECT_EQ(2u, v(r.nPadFlags) & 2u);
    EXPECT_EQ(static_cast<uint32_t>(PAD_USE_TYPE_VERIFYPIN), v(r.nUseType));
    EXPECT_EQ(1, v(r.bOption));
    EXPECT_EQ(500u, v(r.nWaitLimit));
    EXPECT_EQ(32, v(r.nHint1));
    EXPECT_EQ(28, v(r.nHint2));
    EXPECT_EQ(1, v(r.nHint3));
    EXPECT_EQ(7, v(r.nHint4));
    EXPECT_EQ(0u, v(r.bShowResult));
    EXPECT_EQ(0, v(r.nPinLen));
    // The dialog counts wrong PINs down from the key's own count.
    EXPECT_EQ(6, v(r.nRetryCount));
    EXPECT_EQ(1, pad_->paramCalls);
    EXPECT_EQ(0u, pad_->language);
}

TEST_F(PinpadLoginTest, CancellingTheDialogLeavesTheSessionPublic) {
    storePrivateKey();
    for (const std::string entries : {"", "cancel"}) {
        SCOPED_TRACE(entries);
        EXPECT_EQ(CKR_CANCEL, pinpadLogin(entries));
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
        EXPECT_EQ(0u, privateKeys());
    }
    EXPECT_EQ(6, userPinTries());
}

TEST_F(PinpadLoginTest, AWrongPinIsAskedForAgain) {
    // Wrong, then the user gives up: the key counted one wrong try.
    EXPECT_EQ(CKR_CANCEL, pinpadLogin("000000,cancel"));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_EQ(2, pad_->pinDialogs);
    EXPECT_EQ(1, pad_->wrongPinPrompts);
    EXPECT_EQ(5u, pad_->lastTriesShown);
    EXPECT_EQ(5, userPinTries());

    // The next dialog starts from the key's count; wrong, then right, logs in.
    *pad_ = PinpadDoubleState{};
    ASSERT_EQ(CKR_OK, pinpadLogin("111111," + DefaultPin()));
    EXPECT_EQ(5, uint8_t{pad_->request.nRetryCount});
    EXPECT_EQ(2, pad_->pinDialogs);
    EXPECT_EQ(1, pad_->wrongPinPrompts);
    EXPECT_EQ(4u, pad_->lastTriesShown);
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
    EXPECT_EQ(6, userPinTries());
}

TEST_F(PinpadLoginTest, WrongPinsUntilTheLastTryLockThePin) {
    drainSlotEvents();
    EXPECT_EQ(CKR_PIN_LOCKED, pinpadLogin("000000,000000,000000,000000,000000,000000,000000"));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_EQ(6, pad_->pinDialogs);
    EXPECT_EQ(5, pad_->wrongPinPrompts);
    EXPECT_EQ(1, pad_->lockedPrompts);
    EXPECT_EQ(0, userPinTries());
    // Every process hears that the user PIN of the slot is locked.
    CK_SLOT_ID eventSlot = 0;
    ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, nullptr));
    EXPECT_EQ(slot_, eventSlot);

    // From now on the dialog reports the lock without asking for a PIN.
    *pad_ = PinpadDoubleState{};
    EXPECT_EQ(CKR_PIN_LOCKED, pinpadLogin(DefaultPin()));
    EXPECT_EQ(0, pad_->pinDialogs);
    EXPECT_EQ(1, pad_->lockedPrompts);
    EXPECT_EQ(0, uint8_t{pad_->request.nRetryCount});
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
}

// A program for which the protected path is off asks for the PIN itself: its tokens do
// not report the path, and its login with the PIN never brings up a PIN dialog.
TEST_F(PinpadLoginTest, TheProtectedPathIsChosenPerProgram) {
    const struct {
        const char* setting;  // nullptr: not set
        bool protectedPath;
    } cases[] = {
        {nullptr, true},
        {"1", true},
        {"0", false},
        {"except:p11_module_test", false},
        {"except:chromium, p11_module_test", false},
        {"except:chromium,chrome", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(not set)");
        std::optional<ScopedEnv> setting;
        if (c.setting) setting.emplace("KAVRA_PROTECTED_AUTH_PATH", c.setting);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &info));
        EXPECT_EQ(c.protectedPath, (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0);
        if (c.protectedPath) continue;
        *pad_ = PinpadDoubleState{};
        ASSERT_EQ(CKR_OK, login(h_));
        EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
        EXPECT_EQ(0, pad_->indicatorCalls);
        ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    }
}

TEST_F(PinpadLoginTest, WithoutTheDialogsLibraryNothingIsShown) {
    kavra::test::TempDir empty("kavra-no-dialogs-");
    ScopedEnv elsewhere("KAVRA_INSTALL_DIR", empty.path());
    // The loader's general failure, converted like every other token-library result.
    EXPECT_EQ(CKR_DATA_INVALID, pinpadLogin(DefaultPin()));
    EXPECT_EQ(0, pad_->indicatorCalls);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_EQ(6, userPinTries());
}

TEST_F(PinpadLoginTest, ARemovedKeyIsReportedBeforeAnyDialog) {
    sim_->remove(static_cast<uint32_t>(slot_));
    // The removal ends the slot's sessions: the first call learns it, the next one finds
    // no session.
    EXPECT_EQ(CKR_DEVICE_REMOVED, login(h_));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, pinpadLogin(DefaultPin()));
    EXPECT_EQ(0, pad_->indicatorCalls);
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h_, &info));
}

TEST_F(PinpadLoginTest, AKeyRemovedWhileTheDialogVerifiesEndsTheLogin) {
    // The key goes away when the typed PIN reaches it.
    sim_->fault(static_cast<uint32_t>(slot_), {"remove", "--match", "8420"});
    EXPECT_EQ(CKR_DEVICE_REMOVED, pinpadLogin(DefaultPin()));
    EXPECT_EQ(1, pad_->pinDialogs);
    EXPECT_EQ(0x8010002Eu, pad_->lastCallbackResult);
    // The key went: so did its sessions.
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_DEVICE_REMOVED, f()->C_GetSessionInfo(h_, &info));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h_, &info));
}

}  // namespace
}  // namespace kavra::p11test
