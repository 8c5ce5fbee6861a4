/* Another process changing what a key holds through the module, as a banking client or
 * an enrolment tool does while an application has the key open.
 * Usage: p11_store_peer MODULE SLOT PIN create LABEL DERFILE | relabel OLD NEW |
 *                                        delete LABEL | changepin NEW
 * create stores the certificate of DERFILE with that label; relabel and delete act on the
 * certificate with that label. Exits 0 when the module answered as expected. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST* f;
static CK_SESSION_HANDLE h;

static CK_OBJECT_HANDLE FindCertificate(const char* label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, (void*)label, strlen(label)}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(h, t, 2) != CKR_OK) return 0;
    if (f->C_FindObjects(h, &found, 1, &n) != CKR_OK) n = 0;
    f->C_FindObjectsFinal(h);
    return n == 1 ? found : 0;
}

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) return 2;
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    if (!getList || getList(&f) != CKR_OK || f->C_Initialize(NULL) != CKR_OK) return 2;
    const CK_SLOT_ID slot = (CK_SLOT_ID)strtoul(argv[2], NULL, 10);
    const char* pin = argv[3];
    const char* action = argv[4];
    /* The vendor's administrative session, in which stored objects may be destroyed. */
    const CK_FLAGS admin = strcmp(action, "delete") == 0 ? 0x00010000UL : 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION | admin, NULL, NULL, &h) != CKR_OK) return 3;
    CK_RV rv = f->C_Login(h, CKU_USER, (CK_UTF8CHAR*)pin, strlen(pin));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv == CKR_OK) {
        if (strcmp(action, "create") == 0 && argc == 7) {
            unsigned char der[4096];
            size_t n = 0;
            FILE* in = fopen(argv[6], "rb");
            if (in) {
                n = fread(der, 1, sizeof der, in);
                fclose(in);
            }
            CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            CK_ATTRIBUTE t[6] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &yes, 1},                {CKA_PRIVATE, &no, 1},
                                 {CKA_LABEL, argv[5], strlen(argv[5])}, {CKA_VALUE, der, n}};
            CK_OBJECT_HANDLE o = 0;
            rv = n > 0 ? f->C_CreateObject(h, t, 6, &o) : CKR_ARGUMENTS_BAD;
        } else if (strcmp(action, "relabel") == 0 && argc == 7) {
            const CK_OBJECT_HANDLE o = FindCertificate(argv[5]);
            CK_ATTRIBUTE l = {CKA_LABEL, argv[6], strlen(argv[6])};
            rv = o ? f->C_SetAttributeValue(h, o, &l, 1) : CKR_GENERAL_ERROR;
        } else if (strcmp(action, "delete") == 0) {
            const CK_OBJECT_HANDLE o = FindCertificate(argv[5]);
            rv = o ? f->C_DestroyObject(h, o) : CKR_GENERAL_ERROR;
        } else if (strcmp(action, "changepin") == 0) {
            rv = f->C_SetPIN(h, (CK_UTF8CHAR*)pin, strlen(pin), (CK_UTF8CHAR*)argv[5], strlen(argv[5]));
        } else {
            rv = CKR_ARGUMENTS_BAD;
        }
    }
    if (rv != CKR_OK) fprintf(stderr, "p11_store_peer %s: rv 0x%08lX\n", action, rv);
    f->C_CloseSession(h);
    f->C_Finalize(NULL);
    return rv == CKR_OK ? 0 : 1;
}
