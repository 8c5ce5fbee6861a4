/* Another process using the same key: logs the key in, out, or types a wrong PIN, the
 * way a second application would, or reads the label of the key's first certificate.
 * Usage: p11_peer MODULE SLOT login|logout|wrongpin PIN, or p11_peer MODULE SLOT certlabel LABEL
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
    else if (strcmp(action, "certlabel") == 0) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        char label[64];
        CK_ATTRIBUTE l = {CKA_LABEL, label, sizeof label};
        ok = f->C_FindObjectsInit(h, &t, 1) == CKR_OK && f->C_FindObjects(h, &found, 1, &n) == CKR_OK && n == 1 &&
             f->C_FindObjectsFinal(h) == CKR_OK && f->C_GetAttributeValue(h, found, &l, 1) == CKR_OK &&
             l.ulValueLen == strlen(argv[4]) && memcmp(label, argv[4], l.ulValueLen) == 0;
    }
    if (!ok) fprintf(stderr, "p11_peer %s: rv 0x%08lX state %lu\n", action, rv, info.state);
    f->C_CloseSession(h);
    f->C_Finalize(NULL);
    return ok ? 0 : 1;
}
