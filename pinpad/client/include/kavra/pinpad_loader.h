// Loader of the pinpad dialogs library for processes that show a dialog themselves.
// Header-only: every deliverable that uses it compiles its own copy.
//
// The library is loaded only from the installation directory (kavra::InstallPath), by
// absolute path, so a library of the same name elsewhere on the search path is never
// picked up. When it cannot be loaded every call that needs it returns 0xE011FFFF.
#pragma once

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kavra/pinpad_types.h"
#include "kavra/settings.h"

typedef uint32_t (*PFN_Pinpad_Indicator)(void* reserved, void* callback, tagPADKEYINFO* keyInfo,
                                         tagPADPARAM* param);
typedef uint32_t (*PFN_Pinpad_CreateKeyEx)(uint32_t handle, void* callback, tagPADKEYINFO* keyInfo,
                                           tagPADPARAM* param, uint32_t kind);
typedef void (*PFN_Pinpad_Param)(uint32_t* languageId);
typedef uint32_t (*PFN_Pinpad_VerifyData)(void*);
typedef uint32_t (*PFN_Pinpad_ShowDialog)(uint32_t type, void* data);

namespace kavra::pinpad {

// dlopen of a bare library name in the installation directory; null for anything else.
inline void* OpenInstalledLibrary(const char* libraryName) {
    if (!libraryName || !*libraryName || std::strchr(libraryName, '/') ||
        std::strcmp(libraryName, ".") == 0 || std::strcmp(libraryName, "..") == 0)
        return nullptr;
    const std::string path = kavra::InstallPath(libraryName);
    if (path.empty() || path[0] != '/') return nullptr;
    return dlopen(path.c_str(), RTLD_LAZY);
}

template <typename Fn>
inline Fn Symbol(void* handle, const char* name) {
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
}

}  // namespace kavra::pinpad

class CKavraPinpad {
public:
    explicit CKavraPinpad(const char* libraryName)
        : m_hModule(kavra::pinpad::OpenInstalledLibrary(libraryName)) {
        using kavra::pinpad::Symbol;
        m_pfnIndicator = Symbol<PFN_Pinpad_Indicator>(m_hModule, "Pinpad_Indicator");
        m_pfnCreateKeyEx = Symbol<PFN_Pinpad_CreateKeyEx>(m_hModule, "Pinpad_CreateKeyEx");
        m_pfnParam = Symbol<PFN_Pinpad_Param>(m_hModule, "Pinpad_Param");
        m_pfnVerifyData = Symbol<PFN_Pinpad_VerifyData>(m_hModule, "Pinpad_VerifyData");
        m_param.nStructSize = sizeof(tagPADPARAM);
        m_param.nWaitLimit = 500;
        m_param.nHint3 = 1;
        m_param.nHint4 = 7;
    }
    ~CKavraPinpad() {
        // The dialogs write the typed PINs into the record.
        OPENSSL_cleanse(&m_param, sizeof m_param);
        if (m_hModule) dlclose(m_hModule);
    }
    CKavraPinpad(const CKavraPinpad&) = delete;
    CKavraPinpad& operator=(const CKavraPinpad&) = delete;

    bool IsLoaded() const { return m_hModule != nullptr; }
    tagPADPARAM* GetParam() { return &m_param; }
    void SetParam(const tagPADPARAM& param) { std::memcpy(&m_param, &param, sizeof m_param); }

    void SetLangID(uint32_t languageId, uint32_t /*second*/) {
        if (m_pfnParam) m_pfnParam(&languageId);
    }

    uint32_t Indicator(void* reserved, void* callback, uint32_t padType, tagPADKEYINFO* keyInfo) {
        if (!m_pfnIndicator) return kavra::pinpad::kResultGeneralFailure;
        if (m_param.nHint1 == 0) m_param.nHint1 = padType == 1 ? 64 : kavra::pinpad::kHint1Pin;
        if (m_param.nHint2 == 0) m_param.nHint2 = padType == 1 ? 64 : kavra::pinpad::kHint2Pin;
        return m_pfnIndicator(reserved, callback, keyInfo, &m_param);
    }

    uint32_t CreateKey(uint32_t handle, void* callback, uint32_t kind, tagPADKEYINFO* keyInfo) {
        if (!m_pfnCreateKeyEx) return kavra::pinpad::kResultGeneralFailure;
        if (m_param.nHint1 == 0) m_param.nHint1 = kavra::pinpad::kHint1Confirm;
        if (m_param.nHint2 == 0) m_param.nHint2 = kavra::pinpad::kHint2Confirm;
        return m_pfnCreateKeyEx(handle, callback, keyInfo, &m_param, kind);
    }

private:
    PFN_Pinpad_Indicator m_pfnIndicator = nullptr;
    PFN_Pinpad_CreateKeyEx m_pfnCreateKeyEx = nullptr;
    PFN_Pinpad_Param m_pfnParam = nullptr;
    PFN_Pinpad_VerifyData m_pfnVerifyData = nullptr;
    tagPADPARAM m_param;
    void* m_hModule = nullptr;
};

class CKavraDialog {
public:
    explicit CKavraDialog(const char* libraryName)
        : m_hModule(kavra::pinpad::OpenInstalledLibrary(libraryName)),
          m_pfnShowDialog(kavra::pinpad::Symbol<PFN_Pinpad_ShowDialog>(m_hModule, "Pinpad_ShowDialog")) {}
    ~CKavraDialog() {
        if (m_hModule) dlclose(m_hModule);
    }
    CKavraDialog(const CKavraDialog&) = delete;
    CKavraDialog& operator=(const CKavraDialog&) = delete;

    uint32_t ShowDialog(uint32_t type, void* data) {
        if (!m_pfnShowDialog) return kavra::pinpad::kResultGeneralFailure;
        return m_pfnShowDialog(type, data);
    }

private:
    void* m_hModule;
    PFN_Pinpad_ShowDialog m_pfnShowDialog;
};
