// A PKCS#11 client in a process of its own, like pkcs11-tool: it loads the module, logs in
// on the pinpad (C_Login without a PIN, so the module shows the PIN dialog here) and signs
// a message with the key's private key. What happened goes to stdout, one "name=value"
// line each: login, sign and, on success, signature (hex).
//   p11_pinpad_client <module path> <message>
#include <dlfcn.h>
#include <kavra/p11_module.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <module> <message>\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return 2;

    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    CK_SESSION_HANDLE h = 0;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) {
        f->C_Finalize(nullptr);
        return 2;
    }
    const CK_RV login = f->C_Login(h, CKU_USER, nullptr, 0);
    std::printf("login=%08lX\n", static_cast<unsigned long>(login));
    std::fflush(stdout);
    int status = login == CKR_OK ? 0 : 1;
    if (login == CKR_OK) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        f->C_FindObjectsInit(h, templ, 1);
        f->C_FindObjects(h, &key, 1, &found);
        f->C_FindObjectsFinal(h);
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<CK_BYTE> sig(512);
        CK_ULONG sigLen = sig.size();
        CK_RV rv = found == 1 ? f->C_SignInit(h, &mech, key) : CKR_KEY_HANDLE_INVALID;
        if (rv == CKR_OK)
            rv = f->C_Sign(h, reinterpret_cast<CK_BYTE*>(argv[2]), std::strlen(argv[2]), sig.data(), &sigLen);
        std::printf("sign=%08lX\n", static_cast<unsigned long>(rv));
        if (rv == CKR_OK) {
            std::printf("signature=");
            for (CK_ULONG i = 0; i < sigLen; ++i) std::printf("%02x", sig[i]);
            std::printf("\n");
        } else {
            status = 1;
        }
        f->C_Logout(h);
    }
    f->C_CloseSession(h);
    f->C_Finalize(nullptr);
    dlclose(lib);
    return status;
}
