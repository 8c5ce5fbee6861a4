// keystead_p11_probe MODULE SLOT PIN: what another process sees of a key through the
// PKCS#11 module. Prints "login=0x<rv> certs=<n> keys=<n>" (objects counted after the
// login, when it succeeded). Exit status 0 when the module answered at all.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kavra/p11_module.h>

namespace {

unsigned long count(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
    if (f->C_FindObjectsInit(s, &templ, 1) != CKR_OK) return 0;
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG found = 0;
    f->C_FindObjects(s, objects, 64, &found);
    f->C_FindObjectsFinal(s);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: keystead_p11_probe MODULE SLOT PIN\n");
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW);
    if (!handle) return 1;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(std::strtoul(argv[2], nullptr, 10), CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        f->C_Finalize(nullptr);
        return 1;
    }
    const CK_RV login = f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(argv[3]), std::strlen(argv[3]));
    unsigned long certs = 0, keys = 0;
    if (login == CKR_OK) {
        certs = count(f, s, CKO_CERTIFICATE);
        keys = count(f, s, CKO_PRIVATE_KEY);
        f->C_Logout(s);
    }
    std::printf("login=0x%lx certs=%lu keys=%lu\n", static_cast<unsigned long>(login), certs, keys);
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    return 0;
}
