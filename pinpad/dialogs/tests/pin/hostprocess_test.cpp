// The real library loaded by dlopen into a process without a QApplication, as the
// PKCS#11 module loads it into pkcs11-tool: without an X display it answers 0xE011FFFF
// at once, shows nothing and does not abort the host.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "kavra/pinpad_loader.h"

namespace {

// Verification callback that answers 0 for any input; each request below is expected to fail
// before any PIN could reach it.
uint32_t Verify(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }

// Returns the build output directory from KAVRA_BUILD_BIN, or an empty string when it is unset,
// which each test rejects at once with ASSERT_FALSE.
std::string BuildBin() {
    const char* bin = std::getenv("KAVRA_BUILD_BIN");
    return bin ? bin : "";
}

TEST(HostProcess, WithoutADisplayNothingIsShown) {
    ASSERT_FALSE(BuildBin().empty());
    setenv("KAVRA_INSTALL_DIR", (BuildBin() + "/").c_str(), 1);
    // The display name points to no reachable X server, and QT_QPA_PLATFORM is cleared so that no
    // platform override can let a dialog start anyway.
    setenv("DISPLAY", ":kavra-none", 1);
    unsetenv("QT_QPA_PLATFORM");
    // The second round checks that loading the library again after it has been unloaded still
    // gives the same immediate answer.
    for (int round = 0; round < 2; ++round) {  // the library is loaded and unloaded twice
        CKavraPinpad pinpad("libV8Pinpad_ORBA_XJ.so");
        ASSERT_TRUE(pinpad.IsLoaded());
        tagPADPARAM* p = pinpad.GetParam();
        p->nUseType = PAD_USE_TYPE_VERIFYPIN;
        p->nRetryCount = 6;
        EXPECT_EQ(0xE011FFFFu, pinpad.Indicator(nullptr, reinterpret_cast<void*>(&Verify), 2, nullptr));
        EXPECT_EQ(0xE011FFFFu, pinpad.CreateKey(3, reinterpret_cast<void*>(&Verify), CONFIRM_BUTTON, nullptr));
        EXPECT_EQ(0xE011FFFFu, pinpad.CreateKey(3, reinterpret_cast<void*>(&Verify), 150, nullptr));
        using RunFn = uint32_t (*)();
        // RTLD_NOLOAD returns a handle only if CKavraPinpad has already loaded the library, so
        // this step also confirms that the loader keeps it resident.
        void* lib = dlopen((BuildBin() + "/libV8Pinpad_ORBA_XJ.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, lib);
        auto run = reinterpret_cast<RunFn>(dlsym(lib, "Run"));
        ASSERT_NE(nullptr, run);
        EXPECT_EQ(0xE011FFFFu, run());
        // This only drops the reference taken by the RTLD_NOLOAD open; the loader's own reference
        // ends when pinpad goes out of scope.
        dlclose(lib);
    }
}

TEST(HostProcess, OnlyTheDocumentedNamesAreExported) {
    void* lib = dlopen((BuildBin() + "/libV8Pinpad_ORBA_XJ.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib);
    for (const char* name : {"Run", "Pinpad_Param", "Pinpad_Indicator", "Pinpad_CreateKeyEx", "Pinpad_SaveFile",
                             "Pinpad_NSChooseFile", "VerifyPinEnc", "ChangePinEnc", "InitDevEnc", "SetPinEnc",
                             "SetUpUKey", "DownClient", "OpenClient", "OKPrompt", "FAILPrompt", "RemoveCertOKPrompt",
                             "RemoveCertFAILPrompt", "RemoveCertCancelPrompt", "ConfirmEnc", "ConfirmSignatureInfoEnc",
                             "VerifySignInfoEnc", "OpenKeystead", "VerifyPin", "ChangePin", "InitDev", "SetPin",
                             "Confirm", "getConfirmValue", "ConfirmSignatureInfo", "getConfirmSignatureValue",
                             "SaveLog", "MessageEnc", "VerifySignInfo", "SetLanguage"})
        EXPECT_NE(nullptr, dlsym(lib, name)) << name;
    // Internal names, including two mangled C++ members, must not resolve.
    for (const char* name : {"Pinpad_ShowDialog", "Pinpad_VerifyData", "_ZN10CommonTool11getInstanceEv",
                             "_ZN17MultiLanguageTool16pinPadLanguageIdEv"})
        EXPECT_EQ(nullptr, dlsym(lib, name)) << name;
    dlclose(lib);
}

}  // namespace
