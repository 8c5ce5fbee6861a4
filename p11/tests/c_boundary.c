/* A plain C caller (as a browser is) of the PKCS#11 module and the token library: every
 * call below passes absurd lengths or null pointers, and each must come back with a
 * result code; an exception escaping a library would abort this program.
 *
 * Usage: c_boundary MODULE SLOT PIN   (a virtual key in SLOT, its user PIN PIN)
 * Prints one line per case; exits 0 when every case gave the expected code. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <p11-kit/pkcs11.h>

#include <kavra/ossl.h>
#include <kavra/p11_token.h>
#include <kavra/token_api.h>

/* 2^62 is 4611686018427387904, far larger than any buffer behind it, so a length check or a failed
   allocation must reject it. */
#define HUGE_LENGTH (((CK_ULONG)1) << 62)

static CK_FUNCTION_LIST* f;
static CK_SLOT_ID slot;
static CK_SESSION_HANDLE session;
/* Sixteen zero bytes give every huge length a valid pointer whose stated length is false. */
static unsigned char small[16];

/* ---- PKCS#11 cases ---------------------------------------------------------------- */

static CK_RV GenerateKeyPairHugeExponent(void) {
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_BYTE e[3] = {1, 0, 1};
    /* Only the exponent's length is huge; the value and the other attributes are well formed, so
       the expected CKR_ATTRIBUTE_VALUE_INVALID must come from that one length. */
    CK_ATTRIBUTE pub[3] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, HUGE_LENGTH},
                           {CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE priv[2] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE a = 0, b = 0;
    return f->C_GenerateKeyPair(session, &mech, pub, 3, priv, 2, &a, &b);
}

static CK_RV GenerateKeyPairHugeLabel(void) {
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_ULONG bits = 1024;
    CK_BYTE e[3] = {1, 0, 1};
    CK_ATTRIBUTE pub[3] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3},
                           {CKA_LABEL, small, HUGE_LENGTH}};
    /* The oversized lengths sit in both templates, a label in the public one and an id in the
       private one. */
    CK_ATTRIBUTE priv[1] = {{CKA_ID, small, HUGE_LENGTH}};
    CK_OBJECT_HANDLE a = 0, b = 0;
    return f->C_GenerateKeyPair(session, &mech, pub, 3, priv, 1, &a, &b);
}

static CK_RV GenerateKeyPairNullTemplates(void) {
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    /* The counts claim three and two entries behind null pointers. */
    return f->C_GenerateKeyPair(session, &mech, NULL, 3, NULL, 2, &a, &b);
}

static CK_RV GenerateKeyPairNullMechanism(void) {
    CK_OBJECT_HANDLE a = 0, b = 0;
    return f->C_GenerateKeyPair(session, NULL, NULL, 0, NULL, 0, &a, &b);
}

static CK_RV CreateObjectHugeValue(void) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, small, HUGE_LENGTH}};
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(session, t, 2, &h);
}

static CK_RV CreateObjectHugeClassLength(void) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    /* The class length is huge while the pointer refers to a single CK_OBJECT_CLASS. */
    CK_ATTRIBUTE t[1] = {{CKA_CLASS, &cls, HUGE_LENGTH}};
    CK_OBJECT_HANDLE h = 0;
    return f->C_CreateObject(session, t, 1, &h);
}

static CK_RV FindObjectsInitHugeLabel(void) {
    CK_ATTRIBUTE t[1] = {{CKA_LABEL, small, HUGE_LENGTH}};
    return f->C_FindObjectsInit(session, t, 1);
}

/* The object array and the count pointer are both null, with a maximum of 5. */
static CK_RV FindObjectsNullCount(void) { return f->C_FindObjects(session, NULL, 5, NULL); }

static CK_RV SetAttributeHugeLabel(void) {
    CK_ATTRIBUTE t[1] = {{CKA_LABEL, small, HUGE_LENGTH}};
    return f->C_SetAttributeValue(session, 0x80000001UL, t, 1);
}

/* A null template claims five entries. */
static CK_RV GetAttributeNullTemplate(void) { return f->C_GetAttributeValue(session, 1, NULL, 5); }

static CK_RV DigestUpdateHuge(void) {
    CK_MECHANISM mech = {CKM_SHA256, NULL, 0};
    CK_RV rv = f->C_DigestInit(session, &mech);
    /* When init fails, all ones is returned; no case expects that value, so the case prints FAIL
       instead of reporting a different step. */
    if (rv != CKR_OK) return 0xFFFFFFFFUL;
    rv = f->C_DigestUpdate(session, small, HUGE_LENGTH);
    CK_BYTE out[64];
    CK_ULONG outLen = sizeof out;
    /* Its result is ignored; the call ensures no digest operation is left active when DigestHuge
       next calls C_DigestInit. */
    f->C_DigestFinal(session, out, &outLen);
    return rv;
}

static CK_RV DigestHuge(void) {
    CK_MECHANISM mech = {CKM_SHA256, NULL, 0};
    if (f->C_DigestInit(session, &mech) != CKR_OK) return 0xFFFFFFFFUL;
    CK_BYTE out[64];
    CK_ULONG outLen = sizeof out;
    return f->C_Digest(session, small, HUGE_LENGTH, out, &outLen);
}

/* No C_SignInit is made anywhere in this program, so the expected code is the missing-operation
   one, not a length error. */
static CK_RV SignUpdateHuge(void) { return f->C_SignUpdate(session, small, HUGE_LENGTH); }

static CK_RV GenerateRandomHuge(void) { return f->C_GenerateRandom(session, small, HUGE_LENGTH); }

/* The session is already logged in from main, and only the PIN length is absurd. */
static CK_RV LoginHugePin(void) { return f->C_Login(session, CKU_USER, small, HUGE_LENGTH); }

static CK_RV SetPinNullOld(void) {
    CK_UTF8CHAR pin[6] = {'1', '2', '3', '4', '5', '6'};
    return f->C_SetPIN(session, NULL, 6, pin, 6);
}

static CK_RV GetTokenInfoNull(void) { return f->C_GetTokenInfo(slot, NULL); }
static CK_RV GetSlotListNullCount(void) { return f->C_GetSlotList(CK_TRUE, NULL, NULL); }
static CK_RV OpenSessionNullHandle(void) { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, NULL); }
static CK_RV GetSessionInfoNull(void) { return f->C_GetSessionInfo(session, NULL); }
static CK_RV GetMechanismListNull(void) { return f->C_GetMechanismList(slot, NULL, NULL); }
/* CKF_DONT_BLOCK keeps the call from waiting if the null pSlot got past the check. */
static CK_RV WaitForSlotEventNull(void) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, NULL, NULL); }

/* ---- token library cases ---------------------------------------------------------- */

static CK_RV TokenFindObjectsInitHuge(void) {
    /* These cases call the token library's exports directly, so the module's own argument checks
       are skipped. */
    CK_ATTRIBUTE t[1] = {{CKA_LABEL, small, HUGE_LENGTH}};
    return P11_TOKEN_FindObjectsInit(slot, t, 1);
}

static CK_RV TokenSetAttributeHuge(void) {
    CK_ATTRIBUTE t[1] = {{CKA_LABEL, small, HUGE_LENGTH}};
    /* The object handle puts the slot in the upper bits with 1 below it; for example, slot 2 gives
       0x20001. */
    return P11_TOKEN_SetAttribute((slot << 16) | 1, t, 1);
}

static CK_RV TokenCreateObjectHuge(void) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, small, HUGE_LENGTH}};
    CK_OBJECT_HANDLE h = 0;
    /* The session handle from the module's C_OpenSession is passed straight to the token library. */
    return P11_TOKEN_CreateObjcet(slot, session, t, 2, &h);
}

static CK_RV TokenGetAttributeNull(void) { return P11_TOKEN_GetAttribute((slot << 16) | 1, NULL, 3); }
static CK_RV TokenGetSlotListNull(void) { return KavraT_GetSlotList(1, NULL, NULL); }
static CK_RV TokenReadObjectNull(void) { return KavraT_ReadObject((uint32_t)slot, 3, 1, NULL, NULL); }
static CK_RV TokenLoginNullPin(void) { return KavraT_Login((uint32_t)slot, 2, NULL, 6); }
static CK_RV TokenRandomNull(void) { return KavraT_GetRandBytes((uint32_t)slot, NULL, 64); }
static CK_RV TokenGeneratePairNull(void) {
    /* The exponent points at small with a huge length, and all three outputs are null. */
    return P11_TOKEN_GeneratePairKey(slot, 1024, small, HUGE_LENGTH, NULL, NULL, NULL);
}
/* Casting through long turns -1 into an all-ones CK_RV, so it compares equal to the expected
   (CK_RV)(long)-1. */
static CK_RV OsslBase64Null(void) { return (CK_RV)(long)Ossl_Base64Encode(NULL, 10, NULL, NULL); }
static CK_RV OsslDigestNull(void) { return (CK_RV)(long)Ossl_DigestUpdate(NULL, small, 16); }

/* One row per case: a printed name, a function that performs the call, and the exact code it must
   return. */
struct Case {
    const char* name;
    CK_RV (*run)(void);
    CK_RV expected;
};

/* Rows run in this order, so the digest pair stays adjacent. The token library rows expect its own
   0xE0110001UL, not a CKR_ code. */
static const struct Case kCases[] = {
    {"C_GenerateKeyPair public exponent 2^62", GenerateKeyPairHugeExponent, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_GenerateKeyPair label and id 2^62", GenerateKeyPairHugeLabel, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_GenerateKeyPair null templates", GenerateKeyPairNullTemplates, CKR_ARGUMENTS_BAD},
    {"C_GenerateKeyPair null mechanism", GenerateKeyPairNullMechanism, CKR_ARGUMENTS_BAD},
    {"C_CreateObject value 2^62", CreateObjectHugeValue, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_CreateObject class length 2^62", CreateObjectHugeClassLength, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_FindObjectsInit label 2^62", FindObjectsInitHugeLabel, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_FindObjects null count", FindObjectsNullCount, CKR_ARGUMENTS_BAD},
    {"C_SetAttributeValue label 2^62", SetAttributeHugeLabel, CKR_ATTRIBUTE_VALUE_INVALID},
    {"C_GetAttributeValue null template", GetAttributeNullTemplate, CKR_ARGUMENTS_BAD},
    {"C_DigestUpdate 2^62", DigestUpdateHuge, CKR_DATA_LEN_RANGE},
    {"C_Digest 2^62", DigestHuge, CKR_DATA_LEN_RANGE},
    {"C_SignUpdate 2^62 without a sign operation", SignUpdateHuge, CKR_OPERATION_NOT_INITIALIZED},
    {"C_GenerateRandom 2^62", GenerateRandomHuge, CKR_ARGUMENTS_BAD},
    {"C_Login PIN length 2^62", LoginHugePin, CKR_PIN_LEN_RANGE},
    {"C_SetPIN null old PIN", SetPinNullOld, CKR_ARGUMENTS_BAD},
    {"C_GetTokenInfo null", GetTokenInfoNull, CKR_ARGUMENTS_BAD},
    {"C_GetSlotList null count", GetSlotListNullCount, CKR_ARGUMENTS_BAD},
    {"C_OpenSession null handle", OpenSessionNullHandle, CKR_ARGUMENTS_BAD},
    {"C_GetSessionInfo null", GetSessionInfoNull, CKR_ARGUMENTS_BAD},
    {"C_GetMechanismList null count", GetMechanismListNull, CKR_ARGUMENTS_BAD},
    {"C_WaitForSlotEvent null slot", WaitForSlotEventNull, CKR_ARGUMENTS_BAD},
    {"P11_TOKEN_FindObjectsInit label 2^62", TokenFindObjectsInitHuge, 0xE0110001UL},
    {"P11_TOKEN_SetAttribute label 2^62", TokenSetAttributeHuge, 0xE0110001UL},
    {"P11_TOKEN_CreateObjcet value 2^62", TokenCreateObjectHuge, 0xE0110001UL},
    {"P11_TOKEN_GetAttribute null template", TokenGetAttributeNull, 0xE0110001UL},
    {"P11_TOKEN_GeneratePairKey exponent 2^62", TokenGeneratePairNull, 0xE0110001UL},
    {"KavraT_GetSlotList null count", TokenGetSlotListNull, 0xE0110001UL},
    {"KavraT_ReadObject null buffer", TokenReadObjectNull, 0xE0110001UL},
    {"KavraT_Login null PIN", TokenLoginNullPin, 0xE0110001UL},
    {"KavraT_GetRandBytes null buffer", TokenRandomNull, 0xE0110001UL},
    {"Ossl_Base64Encode null", OsslBase64Null, (CK_RV)(long)-1},
    {"Ossl_DigestUpdate null context", OsslDigestNull, 0},
};

/* Exit code 2 means setup failed before any case ran, 1 means at least one case gave the wrong
   code, and 0 means all matched. */
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODULE SLOT PIN\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves every symbol at load time, so an unresolved one fails here and not in the
       middle of a case. */
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    if (!getList || getList(&f) != CKR_OK) return 2;
    slot = (CK_SLOT_ID)strtoul(argv[2], NULL, 10);
    if (f->C_Initialize(NULL) != CKR_OK) return 2;
    /* A read-write session is opened and logged in with the PIN from the command line before the
       cases run, so they start with an authenticated user. */
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session) != CKR_OK) return 2;
    if (f->C_Login(session, CKU_USER, (CK_UTF8CHAR*)argv[3], strlen(argv[3])) != CKR_OK) return 2;

    int failures = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        const CK_RV rv = kCases[i].run();
        const int ok = rv == kCases[i].expected;
        printf("%s %s: 0x%08lX (expected 0x%08lX)\n", ok ? "ok  " : "FAIL", kCases[i].name, rv,
               kCases[i].expected);
        /* Each line is flushed at once, so if a later case aborts the process, the parent reading
           the pipe still sees every result up to that point. */
        fflush(stdout);
        if (!ok) ++failures;
    }
    /* Logout and finalize results are ignored; the exit status depends only on failures. */
    f->C_Logout(session);
    f->C_Finalize(NULL);
    /* c_boundary_test checks for this exact "0 failure(s)" line. */
    printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
