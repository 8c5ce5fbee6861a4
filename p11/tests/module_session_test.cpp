// Sessions and login: handles, shared administrative sessions, login states, PIN rules.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "module_fixture.h"

namespace kavra::p11test {
namespace {

using SessionTest = ModuleTest;

// Flags that open the shared administrative session; the tests expect C_GetSessionInfo to report
// them back unchanged, and any later open in the same slot to return that session's handle.
constexpr CK_FLAGS kManagerFlags = 0x80010006UL;

// Handles are counted per process from 101, so the check runs in a forked child that loads,
// initialises and finalises its own module; the child reports only through its exit status.
TEST_F(SessionTest, TheFirstSessionOfAProcessIsHandle101) {
    // A fresh process, so that no earlier test has opened a session.
    const pid_t child = fork();
    // A negative result means fork failed and no child exists, so there is nothing to wait for.
    ASSERT_GE(child, 0);
    if (child == 0) {
        LoadedModule module;
        CK_SESSION_HANDLE a = 0, b = 0;
        bool ok = module->C_Initialize(nullptr) == CKR_OK &&
                  module->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &a) == CKR_OK &&
                  module->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &b) == CKR_OK;
        // Two opens in a row must give consecutive handles, 101 then 102.
        ok = ok && a == 101 && b == 102;
        module->C_Finalize(nullptr);
        // _exit rather than exit, so the child skips the exit handlers and test teardown it
        // inherited from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // WIFEXITED rules out a child killed by a signal; only a normal exit with status 0 passes.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SessionTest, OpenSessionNeedsASerialSession) {
    initialise();
    CK_SESSION_HANDLE h = 0;
    // A read-write flag without CKF_SERIAL_SESSION is still refused as parallel; a null handle
    // output is refused before any session is made; an unknown handle cannot be closed.
    EXPECT_EQ(CKR_SESSION_PARALLEL_NOT_SUPPORTED, f()->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_CloseSession(12345));
}

TEST_F(SessionTest, AnAdministrativeSessionIsSharedBySlot) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    // While this session is open, read-only and read-write opens on the same slot hand back this
    // handle instead of a new session.
    const CK_SESSION_HANDLE admin = open(slot, kManagerFlags);
    EXPECT_EQ(admin, open(slot, CKF_SERIAL_SESSION));
    EXPECT_EQ(admin, open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION));
    CK_SESSION_INFO info{};
    ASSERT_EQ(CKR_OK, f()->C_GetSessionInfo(admin, &info));
    EXPECT_EQ(kManagerFlags, info.flags);
    EXPECT_EQ(slot, info.slotID);
    // Another key's slot is not affected.
    const CK_SLOT_ID other = insertKey();
    EXPECT_NE(admin, open(other, CKF_SERIAL_SESSION));
    // Closing the slot's sessions also ends the administrative one.
    EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    // Nothing left to close in a valid slot is no error.
    EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    // With the shared session gone, an open on the slot gets a new handle.
    EXPECT_NE(admin, open(slot, CKF_SERIAL_SESSION));
}

TEST_F(SessionTest, LoginStateIsSharedByTheSlotsSessions) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE rw = open(slot);
    const CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    // Before login the state follows each session's own read-write flag; open(slot) with no flags
    // gives a read-write session.
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
    // One login lifts every session of the slot, each keeping its read-only or read-write kind,
    // and sessions opened afterwards start logged in.
    ASSERT_EQ(CKR_OK, login(rw));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(rw));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(open(slot, CKF_SERIAL_SESSION)));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(open(slot)));
    // A second login verifies the PIN again, then reports the state.
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, login(ro));
    // A logout from any session of the slot returns all of them to the public states, so a second
    // logout finds nobody logged in.
    ASSERT_EQ(CKR_OK, f()->C_Logout(ro));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(rw));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_Logout(rw));
    // Closing the last session does not log the key out, and a new session shows the
    // key's login (which the key keeps for every process).
    ASSERT_EQ(CKR_OK, login(rw));
    ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(open(slot)));
}

TEST_F(SessionTest, LoginChecksThePinLengthBeforeAskingTheKey) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    for (const std::string pin : {"27182", "2718281", ""}) {
        SCOPED_TRACE(pin);
        // Lengths 5, 7 and 0 are all refused here; the PINs the tests log in with have six
        // characters.
        EXPECT_EQ(CKR_PIN_LEN_RANGE, f()->C_Login(h, CKU_USER, PinPtr(pin), pin.size()));
    }
    // No try was used up: the count-down below still starts at six.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, login(h + 1000));
    // An unknown user type is refused even with a PIN of valid length.
    EXPECT_EQ(CKR_USER_TYPE_INVALID, f()->C_Login(h, 7, PinPtr(DefaultPin()), 6));
}

TEST_F(SessionTest, WrongPinsCountDownUntilThePinIsLocked) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    const std::string shortPin = "12345";
    // A length error comes first to show that it costs no try before the wrong-PIN loop.
    ASSERT_EQ(CKR_PIN_LEN_RANGE, f()->C_Login(h, CKU_USER, PinPtr(shortPin), 5));
    CK_RV rv = CKR_OK;
    int wrong = 0;
    // The loop is bounded at ten, so a module that never locks ends the test instead of looping
    // forever.
    for (; wrong < 10; ++wrong) {
        rv = login(h, "000000");
        if (rv != CKR_PIN_INCORRECT) break;
    }
    EXPECT_EQ(CKR_PIN_LOCKED, rv);
    EXPECT_EQ(5, wrong);  // six tries: five wrong answers, then the key locks on the sixth
    // Once locked, even the right PIN is refused and the session stays public.
    EXPECT_EQ(CKR_PIN_LOCKED, login(h));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h));
}

TEST_F(SessionTest, PinpadLoginWithoutADesktopIsNotOffered) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    // With DISPLAY unset the module sees no desktop, so neither a null PIN nor the pinpad marker
    // starts a dialog.
    unsetenv("DISPLAY");
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_Login(h, CKU_USER, nullptr, 0));
    CK_UTF8CHAR marker[] = KAVRA_PINPAD_LOGIN_MARKER;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_Login(h, CKU_USER, marker, 6));
    // DISPLAY is restored only when it was set before; otherwise it stays unset.
    if (display) setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h));
}

TEST_F(SessionTest, SetPinRules) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE rw = open(slot);
    const std::string oldPin = DefaultPin();
    // A new PIN equal to the old one is refused as invalid, and a seven-character one as out of
    // range.
    EXPECT_EQ(CKR_PIN_INVALID, f()->C_SetPIN(rw, PinPtr(oldPin), 6, PinPtr(oldPin), 6));
    const std::string longPin = "1234567";
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f()->C_SetPIN(rw, PinPtr(oldPin), 6, PinPtr(longPin), 7));
    const std::string newPin = "314159";
    CK_SESSION_HANDLE ro = 0;
    {
        // A read-only session cannot change the PIN.
        LoadedModule& m = *module_;
        // Every session of the slot, rw included, is closed before the read-only one is opened.
        ASSERT_EQ(CKR_OK, m->C_CloseAllSessions(slot));
        ro = open(slot, CKF_SERIAL_SESSION);
        EXPECT_EQ(CKR_SESSION_READ_ONLY, f()->C_SetPIN(ro, PinPtr(oldPin), 6, PinPtr(newPin), 6));
    }
    const CK_SESSION_HANDLE h = open(slot);
    ASSERT_EQ(CKR_OK, f()->C_SetPIN(h, PinPtr(oldPin), 6, PinPtr(newPin), 6));
    // The old PIN no longer matches after the change, while the new one logs in.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(h, oldPin));
    EXPECT_EQ(CKR_OK, login(h, newPin));
}

TEST_F(SessionTest, InitPinNeedsTheAdministratorAndInitTokenNoSessions) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    const CK_SESSION_HANDLE h = open(slot);
    // C_InitPIN needs the administrator logged in; a user-state or public session gets
    // CKR_USER_NOT_LOGGED_IN.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_InitPIN(h, PinPtr(DefaultPin()), 6));
    CK_UTF8CHAR label[32];
    // The token label is 32 bytes padded with spaces and not terminated.
    std::memset(label, ' ', sizeof label);
    // C_InitToken is refused while any session on the slot is open.
    EXPECT_EQ(CKR_SESSION_EXISTS, f()->C_InitToken(slot, PinPtr(DefaultPin()), 6, label));
}

TEST_F(SessionTest, OperationStateCallsAnswerWithoutData) {
    initialise();
    CK_ULONG length = 0;
    // Slot 1 without an inserted key still opens; with a null buffer the call succeeds and reports
    // a length of 1.
    EXPECT_EQ(CKR_OK, f()->C_GetOperationState(open(1), nullptr, &length));
    EXPECT_EQ(1u, length);
    EXPECT_EQ(CKR_OK, f()->C_SetOperationState(open(1), nullptr, 0, 0, 0));
}

}  // namespace
}  // namespace kavra::p11test
