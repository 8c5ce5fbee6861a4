// A PKCS#11 module that passes every call on to another module and writes a line before
// and after each call to a log file, one call at a time. Pointed at the trace log of the
// token library (which appends each line at once), the log shows every key command
// between the lines of the call that sent it. For benchmarks only.
//
//   KAVRA_CALL_LOG_MODULE  the module to pass the calls to
//   KAVRA_CALL_LOG         the log file (appended to)
//
// C_WaitForSlotEvent is passed on without the lock (it may wait for long) and not logged:
// it asks the device service, never a key.
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

CK_FUNCTION_LIST g_real{};
CK_FUNCTION_LIST g_list{};
std::mutex g_lock;
int g_fd = -1;

void Write(const std::string& line) {
    if (g_fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(g_fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Holds the lock for one call and writes its lines.
class Logged {
public:
    Logged(const char* name, const std::string& detail = {}) : hold_(g_lock), name_(name) {
        Write("[CALL] " + name_ + detail + "\n");
    }
    CK_RV done(CK_RV rv) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
        Write("[CALL] " + name_ + " returned " + text + "\n");
        return rv;
    }

private:
    std::lock_guard<std::mutex> hold_;
    std::string name_;
};

// The attribute types of a template, as " 0x0 0x100 ...".
std::string Types(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    std::string text;
    for (CK_ULONG i = 0; templ && i < count && i < 32; ++i) {
        char t[24];
        std::snprintf(t, sizeof t, " 0x%lx", static_cast<unsigned long>(templ[i].type));
        text += t;
    }
    return text;
}

#define KAVRA_LOGGED(name) \
    g_list.name = [](auto... a) -> CK_RV { return Logged(#name).done(g_real.name(a...)); }

bool Load() {
    const char* path = std::getenv("KAVRA_CALL_LOG_MODULE");
    const char* log = std::getenv("KAVRA_CALL_LOG");
    if (!path) return false;
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* real = nullptr;
    if (!get || get(&real) != CKR_OK || !real) return false;
    g_real = *real;
    g_list = *real;
    if (log) g_fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    KAVRA_LOGGED(C_Initialize);
    KAVRA_LOGGED(C_Finalize);
    KAVRA_LOGGED(C_GetInfo);
    KAVRA_LOGGED(C_GetSlotList);
    KAVRA_LOGGED(C_GetSlotInfo);
    KAVRA_LOGGED(C_GetTokenInfo);
    KAVRA_LOGGED(C_GetMechanismList);
    KAVRA_LOGGED(C_GetMechanismInfo);
    KAVRA_LOGGED(C_InitToken);
    KAVRA_LOGGED(C_InitPIN);
    KAVRA_LOGGED(C_SetPIN);
    KAVRA_LOGGED(C_OpenSession);
    KAVRA_LOGGED(C_CloseSession);
    KAVRA_LOGGED(C_CloseAllSessions);
    KAVRA_LOGGED(C_GetSessionInfo);
    KAVRA_LOGGED(C_GetOperationState);
    KAVRA_LOGGED(C_SetOperationState);
    KAVRA_LOGGED(C_Login);
    KAVRA_LOGGED(C_Logout);
    KAVRA_LOGGED(C_CreateObject);
    KAVRA_LOGGED(C_CopyObject);
    KAVRA_LOGGED(C_DestroyObject);
    KAVRA_LOGGED(C_GetObjectSize);
    KAVRA_LOGGED(C_SetAttributeValue);
    KAVRA_LOGGED(C_FindObjects);
    KAVRA_LOGGED(C_FindObjectsFinal);
    KAVRA_LOGGED(C_EncryptInit);
    KAVRA_LOGGED(C_Encrypt);
    KAVRA_LOGGED(C_EncryptUpdate);
    KAVRA_LOGGED(C_EncryptFinal);
    KAVRA_LOGGED(C_DecryptInit);
    KAVRA_LOGGED(C_Decrypt);
    KAVRA_LOGGED(C_DecryptUpdate);
    KAVRA_LOGGED(C_DecryptFinal);
    KAVRA_LOGGED(C_DigestInit);
    KAVRA_LOGGED(C_Digest);
    KAVRA_LOGGED(C_DigestUpdate);
    KAVRA_LOGGED(C_DigestKey);
    KAVRA_LOGGED(C_DigestFinal);
    KAVRA_LOGGED(C_SignInit);
    KAVRA_LOGGED(C_Sign);
    KAVRA_LOGGED(C_SignUpdate);
    KAVRA_LOGGED(C_SignFinal);
    KAVRA_LOGGED(C_SignRecoverInit);
    KAVRA_LOGGED(C_SignRecover);
    KAVRA_LOGGED(C_VerifyInit);
    KAVRA_LOGGED(C_Verify);
    KAVRA_LOGGED(C_VerifyUpdate);
    KAVRA_LOGGED(C_VerifyFinal);
    KAVRA_LOGGED(C_VerifyRecoverInit);
    KAVRA_LOGGED(C_VerifyRecover);
    KAVRA_LOGGED(C_DigestEncryptUpdate);
    KAVRA_LOGGED(C_DecryptDigestUpdate);
    KAVRA_LOGGED(C_SignEncryptUpdate);
    KAVRA_LOGGED(C_DecryptVerifyUpdate);
    KAVRA_LOGGED(C_GenerateKey);
    KAVRA_LOGGED(C_GenerateKeyPair);
    KAVRA_LOGGED(C_WrapKey);
    KAVRA_LOGGED(C_UnwrapKey);
    KAVRA_LOGGED(C_DeriveKey);
    KAVRA_LOGGED(C_SeedRandom);
    KAVRA_LOGGED(C_GenerateRandom);
    KAVRA_LOGGED(C_GetFunctionStatus);
    KAVRA_LOGGED(C_CancelFunction);
    // Templates: the attribute types asked for or searched by.
    g_list.C_GetAttributeValue = [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) -> CK_RV {
        char object[32];
        std::snprintf(object, sizeof object, " object 0x%lx,", static_cast<unsigned long>(o));
        return Logged("C_GetAttributeValue", object + Types(t, n)).done(g_real.C_GetAttributeValue(s, o, t, n));
    };
    g_list.C_FindObjectsInit = [](CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) -> CK_RV {
        return Logged("C_FindObjectsInit", Types(t, n)).done(g_real.C_FindObjectsInit(s, t, n));
    };
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static const bool loaded = Load();
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!loaded) return CKR_GENERAL_ERROR;
    g_list.C_GetFunctionList = C_GetFunctionList;
    *list = &g_list;
    return CKR_OK;
}
