/* Another process using the same key: logs the key in, out, or types a wrong PIN, the
 * way a second application would. Usage: p11_peer MODULE SLOT login|logout|wrongpin PIN
 * Exits 0 when the module answered as expected. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 2;
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_FUNCTION_LIST* f = NULL;
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(NULL) != CKR_OK) return 2;
    const CK_SLOT_ID slot = (CK_SLOT_ID)strtoul(argv[2], NULL, 10);
    const char* action = argv[3];
    CK_UTF8CHAR* pin = (CK_UTF8CHAR*)argv[4];
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &h) != CKR_OK) return 3;
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    CK_RV rv = f->C_GetSessionInfo(h, &info);
    int ok = 0;
    if (strcmp(action, "login") == 0) {
        rv = f->C_Login(h, CKU_USER, pin, strlen(argv[4]));
        ok = rv == CKR_OK;
    } else if (strcmp(action, "logout") == 0) {
        /* The key was logged in by another process: this session shows it. */
        ok = rv == CKR_OK && info.state == CKS_RO_USER_FUNCTIONS && f->C_Logout(h) == CKR_OK;
    } else if (strcmp(action, "wrongpin") == 0) {
        rv = f->C_Login(h, CKU_USER, pin, strlen(argv[4]));
        ok = rv == CKR_PIN_INCORRECT;
    }
    if (!ok) fprintf(stderr, "p11_peer %s: rv 0x%08lX state %lu\n", action, rv, info.state);
    f->C_CloseSession(h);
    f->C_Finalize(NULL);
    return ok ? 0 : 1;
}
