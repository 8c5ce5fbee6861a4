// Module frame: initialisation counting, argument checks, library information, the
// function list, slots and tokens.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "module_fixture.h"

namespace kavra::p11test {
namespace {

using FrameTest = ModuleTest;

// Lock callbacks that do nothing and report success; the lock-function test only varies which of
// the four fields of CK_C_INITIALIZE_ARGS are set to them.
CK_RV DummyCreate(void**) { return CKR_OK; }
CK_RV DummyMutex(void*) { return CKR_OK; }

// C_Initialize is called directly here rather than through initialise(), so initialised_ stays
// false and TearDown adds no Finalize of its own. Two Initialize calls need two Finalize calls:
// after the first, session h still answers, and after the second, the module reports not
// initialised.
TEST_F(FrameTest, InitialisationIsCountedAndTheLastFinalizeClosesSessions) {
    ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
    CK_SESSION_HANDLE h = open(1);
    EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
    // Still initialised once: the session lives on.
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, f()->C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
    // Once the count is back at zero, every call reports CKR_CRYPTOKI_NOT_INITIALIZED, including a
    // further Finalize. A new Initialize then does not bring h back, so the last Finalize dropped
    // the session.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_Finalize(nullptr));
    ASSERT_EQ(CKR_OK, f()->C_Initialize(nullptr));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h, &info));
    EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
}

TEST_F(FrameTest, FinalizeBeforeInitializeLeavesTheModuleUninitialised) {
    // A Finalize with no Initialize before it must not push the count below zero; the following
    // calls still see the module as uninitialised.
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_Finalize(nullptr));
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetInfo(&info));
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetSlotList(CK_FALSE, nullptr, &n));
    initialise();
    // The reserved argument of C_Finalize must be null, and any pointer is rejected. Because
    // initialise() set initialised_, TearDown still finalizes the module.
    int reserved = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f()->C_Finalize(&reserved));
}

TEST_F(FrameTest, InitializeChecksTheLockFunctions) {
    // Each case sets the first `functions` callbacks in the order Create, Destroy, Lock, Unlock;
    // for example, 3 sets all but UnlockMutex.
    struct Case {
        const char* name;
        int functions;  // how many of the four lock functions are given
        CK_FLAGS flags;
        bool reserved;
        CK_RV expected;
    };
    // None or all four callbacks pass, whatever the OS locking flag. A partial set or a non-null
    // pReserved is rejected. The last case shows that with those flag bits set, a partial set and
    // a reserved pointer together are accepted.
    const Case cases[] = {
        {"no arguments content", 0, 0, false, CKR_OK},
        {"all four", 4, 0, false, CKR_OK},
        {"OS locking", 0, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"all four and OS locking", 4, CKF_OS_LOCKING_OK, false, CKR_OK},
        {"three of four", 3, 0, false, CKR_ARGUMENTS_BAD},
        {"one of four", 1, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD},
        {"reserved pointer", 0, 0, true, CKR_ARGUMENTS_BAD},
        {"vendor flags skip the checks", 3, 0x80001000UL, true, CKR_OK},
    };
    int dummy = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_C_INITIALIZE_ARGS args{};
        if (c.functions >= 1) args.CreateMutex = DummyCreate;
        if (c.functions >= 2) args.DestroyMutex = DummyMutex;
        if (c.functions >= 3) args.LockMutex = DummyMutex;
        if (c.functions >= 4) args.UnlockMutex = DummyMutex;
        args.flags = c.flags;
        args.pReserved = c.reserved ? &dummy : nullptr;
        EXPECT_EQ(c.expected, f()->C_Initialize(&args));
        // Only successful initialisations are finalized, so each case starts uninitialised. The
        // C_GetInfo check proves that a rejected Initialize did not leave the count raised.
        if (c.expected == CKR_OK) {
            EXPECT_EQ(CKR_OK, f()->C_Finalize(nullptr));
        }
        CK_INFO info;
        EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, f()->C_GetInfo(&info));
    }
}

TEST_F(FrameTest, InfoDescribesTheLibrary) {
    initialise();
    CK_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetInfo(&info));
    EXPECT_EQ(2, info.cryptokiVersion.major);
    EXPECT_EQ(1, info.cryptokiVersion.minor);
    EXPECT_EQ(2, info.libraryVersion.major);
    EXPECT_EQ(0, info.libraryVersion.minor);
    EXPECT_EQ(0u, info.flags);
    // CK_INFO text fields are fixed 32-byte arrays padded with blanks and have no terminating NUL,
    // so they are compared as exact-length strings.
    EXPECT_EQ(std::string("Corvane Corporation             "),
              std::string(reinterpret_cast<char*>(info.manufacturerID), 32));
    // The description is checked on its first 16 bytes, and on its last byte for the blank
    // padding.
    EXPECT_EQ(std::string("Cryptoki Library"), std::string(reinterpret_cast<char*>(info.libraryDescription), 16));
    EXPECT_EQ(' ', info.libraryDescription[31]);
}

TEST_F(FrameTest, FunctionListHoldsTheStandardAndVendorEntries) {
    // No initialise() here: the function list is read straight from the loaded library and needs
    // no C_Initialize.
    CK_FUNCTION_LIST* list = f();
    EXPECT_EQ(1, list->version.major);
    EXPECT_EQ(0, list->version.minor);
    // Every entry is the exported function of the same name.
    EXPECT_EQ(module_->symbol("C_Initialize"), reinterpret_cast<void*>(list->C_Initialize));
    EXPECT_EQ(module_->symbol("C_Sign"), reinterpret_cast<void*>(list->C_Sign));
    EXPECT_EQ(module_->symbol("C_WaitForSlotEvent"), reinterpret_cast<void*>(list->C_WaitForSlotEvent));
    // The function pointers after the version field are read as one array. Index 67 is the last
    // standard entry, so the vendor entries of CK_FUNCTION_LIST_KAVRA follow at 68 to 71.
    auto* entries = reinterpret_cast<void**>(&list->C_Initialize);
    EXPECT_EQ(module_->symbol("C_WaitForSlotEvent"), entries[67]);
    EXPECT_EQ(module_->symbol("C_SignPKCS7"), entries[68]);
    EXPECT_EQ(module_->symbol("C_Base64Encode"), entries[69]);
    EXPECT_EQ(module_->symbol("C_Base64Decode"), entries[70]);
    EXPECT_EQ(module_->symbol("CheckKeyDriver"), entries[71]);
    EXPECT_EQ(reinterpret_cast<void*>(module_->vendor()->CheckKeyDriver), entries[71]);
    // Nothing of the module's insides is exported.
    EXPECT_EQ(nullptr, module_->symbol("_ZN5kavra3p1113ConvertResultEm"));
    EXPECT_EQ(nullptr, module_->symbol("_ZN5kavra3p1110ModuleLockEv"));
    // Both legacy entries answer CKR_FUNCTION_NOT_SUPPORTED for session 0, before any
    // initialisation.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, list->C_GetFunctionStatus(0));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, list->C_CancelFunction(0));
}

TEST_F(FrameTest, CheckKeyDriverLooksForBothLibrariesInTheWorkingDirectory) {
    // This runs in an empty temporary directory, where the result is 2. After both names exist as
    // empty files it is 0, so only their presence is looked at, not their content. The working
    // directory is restored at the end.
    kavra::test::TempDir dir;
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ(2u, module_->vendor()->CheckKeyDriver());
    for (const char* name : {"libV8P11_ORBA_XJ.so", "libV8Token_ORBA_XJ.so"}) {
        FILE* file = fopen(name, "w");
        ASSERT_NE(nullptr, file);
        fclose(file);
    }
    EXPECT_EQ(0u, module_->vendor()->CheckKeyDriver());
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(FrameTest, WithoutAKeySlotOneStandsForAnEmptyReader) {
    initialise();
    CK_ULONG n = 0;
    // With no virtual key inserted, the list of all slots holds slot 1 without a token, while the
    // list of slots with tokens is empty.
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_FALSE, nullptr, &n));
    EXPECT_EQ(1u, n);
    CK_SLOT_ID slots[4] = {};
    n = 4;
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_FALSE, slots, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(1u, slots[0]);
    n = 0;
    // A non-null buffer with room for zero gets CKR_BUFFER_TOO_SMALL, and n is set to the needed
    // count of 1.
    ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetSlotList(CK_FALSE, slots, &n));
    EXPECT_EQ(1u, n);
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, nullptr, &n));
    EXPECT_EQ(0u, n);
    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetSlotInfo(1, &info));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
}

TEST_F(FrameTest, SlotListReportsInsertedKeysAndAsksForRoom) {
    initialise();
    const CK_SLOT_ID first = insertKey();
    const CK_SLOT_ID second = insertKey();
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, nullptr, &n));
    ASSERT_EQ(2u, n);
    CK_SLOT_ID slots[2] = {};
    // Room for one of two slots is too small; n comes back as 2, which the next call reuses as the
    // buffer size.
    n = 1;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetSlotList(CK_TRUE, slots, &n));
    EXPECT_EQ(2u, n);
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, slots, &n));
    // Slot IDs come from the virtual key service, so only membership is checked, not order.
    EXPECT_TRUE(std::find(slots, slots + 2, first) != slots + 2);
    EXPECT_TRUE(std::find(slots, slots + 2, second) != slots + 2);

    CK_SLOT_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetSlotInfo(first, &info));
    EXPECT_EQ(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
    EXPECT_EQ(1, info.hardwareVersion.major);
    // A removed key's slot can still be queried; only CKF_TOKEN_PRESENT drops from its flags.
    sim_->remove(first);
    ASSERT_EQ(CKR_OK, f()->C_GetSlotInfo(first, &info));
    EXPECT_EQ(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, info.flags);
}

TEST_F(FrameTest, TokenInfoCountsTheSlotsSessions) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    open(slot);
    // A session without CKF_RW_SESSION is read-only, so the two sessions count as 2 in total and 1
    // read-write. Their handles are not kept and end with the Finalize in TearDown.
    open(slot, CKF_SERIAL_SESSION);
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot, &info));
    EXPECT_EQ(2u, info.ulSessionCount);
    EXPECT_EQ(1u, info.ulRwSessionCount);
    EXPECT_EQ(10u, info.ulMaxSessionCount);
    EXPECT_EQ(5u, info.ulMaxRwSessionCount);
    EXPECT_EQ(6u, info.ulMinPinLen);
    EXPECT_EQ(6u, info.ulMaxPinLen);
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
}

TEST_F(FrameTest, MechanismsComeFromTheTable) {
    initialise();
    const CK_SLOT_ID slot = insertKey();
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(slot, nullptr, &n));
    ASSERT_EQ(35u, n);
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    // 34 is one short of the 35 the module reports, which gives the too-small answer and the full
    // count back.
    n = 34;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_GetMechanismList(slot, mechs.data(), &n));
    EXPECT_EQ(35u, n);
    ASSERT_EQ(CKR_OK, f()->C_GetMechanismList(slot, mechs.data(), &n));
    EXPECT_EQ(CKM_SM2_KEY_PAIR_GEN, mechs[0]);
    CK_MECHANISM_INFO info;
    ASSERT_EQ(CKR_OK, f()->C_GetMechanismInfo(slot, CKM_SHA256_RSA_PKCS, &info));
    EXPECT_EQ(1024u, info.ulMinKeySize);
    EXPECT_EQ(2048u, info.ulMaxKeySize);
    EXPECT_EQ(CKF_HW | CKF_SIGN | CKF_VERIFY, info.flags);
    // SHA-224 is not in the module's table, so asking about it yields CKR_MECHANISM_INVALID.
    EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_GetMechanismInfo(slot, CKM_SHA224, &info));
}

TEST_F(FrameTest, SlotEventsReportTheSlot) {
    initialise();
    CK_SLOT_ID slot = 0;
    // Drain what happened before, then insert a key.
    while (f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    EXPECT_EQ(CKR_NO_EVENT, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    const CK_SLOT_ID inserted = insertKey();
    ASSERT_EQ(CKR_OK, f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr));
    EXPECT_EQ(inserted, slot);
}

TEST_F(FrameTest, Base64RoundTripsThroughTheVendorEntries) {
    // The vendor entries are called without C_Initialize. sizeof text - 1 leaves out the literal's
    // terminating NUL. encodedLen goes in as the buffer capacity and comes back as the encoded
    // length that is passed to decode.
    const CK_BYTE text[] = "the quick brown fox";
    CK_BYTE encoded[128];
    CK_ULONG encodedLen = sizeof encoded;
    ASSERT_EQ(0u, module_->vendor()->C_Base64Encode(text, sizeof text - 1, encoded, &encodedLen));
    CK_BYTE decoded[128];
    CK_ULONG decodedLen = sizeof decoded;
    ASSERT_EQ(0u, module_->vendor()->C_Base64Decode(encoded, encodedLen, decoded, &decodedLen));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text)),
              std::string(reinterpret_cast<char*>(decoded), decodedLen));
}

}  // namespace
}  // namespace kavra::p11test
