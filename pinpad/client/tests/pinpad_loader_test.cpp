// The dialogs library loader against the stand-in dialogs library.
#include "kavra/pinpad_client.h"
#include "kavra/pinpad_loader.h"
#include "pinpad_test_util.h"

using namespace kavra::test;

// The loader starts with nStructSize 248, nWaitLimit 500, nHint3 1, nHint4 7 and nHint1 0.
// Indicator returns the library's result unchanged.
TEST(PinpadLoader, StartValuesAndHints) {
    PinpadEnv env;
    CKavraPinpad pad(kavra::pinpad::kDialogsLibraryName);
    ASSERT_TRUE(pad.IsLoaded());
    tagPADPARAM* p = pad.GetParam();
    EXPECT_EQ(248u, uint32_t{p->nStructSize});
    EXPECT_EQ(500u, uint32_t{p->nWaitLimit});
    EXPECT_EQ(1, p->nHint3);
    EXPECT_EQ(7, p->nHint4);
    EXPECT_EQ(0, p->nHint1);

    int cb = 0;
    EXPECT_EQ(kFakeIndicatorResult, pad.Indicator(nullptr, &cb, 1, nullptr));
    // With the default use type and kind 1, Indicator sets both nHint1 and nHint2 to 64.
    EXPECT_EQ(64, env.dialogs()->lastParam.nHint1);
    EXPECT_EQ(64, env.dialogs()->lastParam.nHint2);

    CKavraPinpad other(kavra::pinpad::kDialogsLibraryName);
    other.GetParam()->nUseType = PAD_USE_TYPE_VERIFYPIN;
    EXPECT_EQ(kFakeIndicatorResult, other.Indicator(nullptr, &cb, 2, nullptr));
    // With VERIFYPIN as the use type and kind 2, Indicator sets the hints to 32 and 28 instead.
    EXPECT_EQ(32, env.dialogs()->lastParam.nHint1);
    EXPECT_EQ(28, env.dialogs()->lastParam.nHint2);
    EXPECT_EQ(PAD_USE_TYPE_VERIFYPIN, uint32_t{env.dialogs()->lastParam.nUseType});

    // The language ID reaches the library's Pinpad_Param.
    other.SetLangID(0x0409, 1);
    EXPECT_EQ(0x0409u, env.dialogs()->language);
}

// SetParam copies the caller's whole record. CreateKey keeps its nHint1 of 40 and sets nHint2 to
// 32.
TEST(PinpadLoader, CreateKeyKeepsAGivenHint) {
    PinpadEnv env;
    CKavraPinpad pad(kavra::pinpad::kDialogsLibraryName);
    tagPADPARAM param;
    param.nHint1 = 40;
    param.nSlotID = 9;
    pad.SetParam(param);
    int cb = 0;
    // A PIN use type as kind is refused by the confirmation entry point.
    EXPECT_EQ(0xE011FFFFu, pad.CreateKey(5, &cb, PAD_USE_TYPE_VERIFYPIN, nullptr));
    EXPECT_EQ(40, env.dialogs()->lastParam.nHint1);
    EXPECT_EQ(32, env.dialogs()->lastParam.nHint2);
    EXPECT_EQ(9u, uint32_t{env.dialogs()->lastParam.nSlotID});
    EXPECT_EQ(0u, uint32_t{env.dialogs()->lastParam.nStructSize});  // all 248 bytes were copied
    // A null callback is refused with 0xE011FFFF.
    EXPECT_EQ(0xE011FFFFu, pad.CreateKey(5, nullptr, CONFIRM_BUTTON, nullptr));
}

// Destroying one object does not unload the library for another object that loaded it too.
TEST(PinpadLoader, TwoObjectsHoldTheirOwnHandles) {
    PinpadEnv env;
    auto first = std::make_unique<CKavraPinpad>(kavra::pinpad::kDialogsLibraryName);
    CKavraPinpad second(kavra::pinpad::kDialogsLibraryName);
    first.reset();
    int cb = 0;
    EXPECT_EQ(kFakeIndicatorResult, second.Indicator(nullptr, &cb, 2, nullptr));
}

// With nothing installed, every call fails with 0xE011FFFF and SetLangID does nothing.
TEST(PinpadLoader, MissingLibraryOrEntryPoint) {
    PinpadEnv env(false);
    CKavraPinpad pad(kavra::pinpad::kDialogsLibraryName);
    EXPECT_FALSE(pad.IsLoaded());
    int cb = 0;
    EXPECT_EQ(0xE011FFFFu, pad.Indicator(nullptr, &cb, 2, nullptr));
    EXPECT_EQ(0xE011FFFFu, pad.CreateKey(1, &cb, CONFIRM_BUTTON, nullptr));
    pad.SetLangID(1, 1);  // nothing to call
    CKavraDialog dialog(kavra::pinpad::kDialogsLibraryName);
    EXPECT_EQ(0xE011FFFFu, dialog.ShowDialog(13, nullptr));
}

TEST(PinpadLoader, OnlyTheInstallationDirectoryIsSearched) {
    PinpadEnv env;
    // The stand-in exports no Pinpad_ShowDialog, as the real library.
    CKavraDialog dialog(kavra::pinpad::kDialogsLibraryName);
    EXPECT_EQ(0xE011FFFFu, dialog.ShowDialog(13, nullptr));
    // Only the bare library name, looked up in the installation directory, loads. A relative path,
    // an absolute path even into that directory, an empty name, another library's name and null
    // are all refused.
    for (const char* name : {"../fake-dialogs/libV8Pinpad_ORBA_XJ.so",
                             KAVRA_FAKE_DIALOGS_DIR "libV8Pinpad_ORBA_XJ.so", "", "libcrypto.so.3"}) {
        CKavraPinpad pad(name);
        EXPECT_FALSE(pad.IsLoaded()) << name;
    }
    EXPECT_FALSE(CKavraPinpad(nullptr).IsLoaded());
}
