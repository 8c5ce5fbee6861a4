// The token library's PKCS#11 object layer: slot and token information, the mechanism
// table, PIN and login, the process-wide object cache, signing with a device key pair,
// host digests, PKCS#7 packaging and Base64.
//
// Every function returns 0 on success, otherwise a token-library result code
// (0xE011xxxx, 0xE0E0xxxx, 1 when the device service cannot be reached) or, where noted,
// a CKR_* value. The object cache has no lock: use it from one thread at a time.
#pragma once

#include <kavra/p11_vendor.h>

#if __has_include(<kavra/token_types.h>)
#include <kavra/token_types.h>
#else
// Records shared with the token API; their layouts are in <kavra/token_types.h>.
struct _S_DEV_CONFIG;      // 396-byte key configuration record
struct _S_DEV_INITINFO;    // 64-byte initialisation record
struct _KAVRA_EVENT_INFO;  // 332-byte event record
#endif

#ifndef KAVRA_EXPORT
#define KAVRA_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Context: fetches the device service's event offset; always 0.
KAVRA_EXPORT unsigned long P11_TOKEN_ContextInit(void);
KAVRA_EXPORT unsigned long P11_TOKEN_ContextFinal(void);

// Slots of the inserted keys, 32-bit numbers; count in: capacity, out: number reported.
KAVRA_EXPORT unsigned long P11_TOKEN_GetSlotList(unsigned int tokenPresent, unsigned int* slotList,
                                                 unsigned int* count);
KAVRA_EXPORT unsigned long P11_TOKEN_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info);
// Fills the configuration record (required) and, when given, the token information.
KAVRA_EXPORT unsigned long P11_TOKEN_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info,
                                                  struct _S_DEV_CONFIG* config);

// The 35 mechanisms. With a list whose capacity (*count) is below 35: 0xE0110055. *count
// is always set to 35.
KAVRA_EXPORT unsigned long P11_TOKEN_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE* list,
                                                      CK_ULONG* count);
// Unknown mechanism: 0xE0110050.
KAVRA_EXPORT unsigned long P11_TOKEN_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                                      CK_MECHANISM_INFO* info);

// Initialises the key and empties the slot's object cache.
KAVRA_EXPORT unsigned long P11_TOKEN_InitToken(CK_SLOT_ID slotID, struct _S_DEV_INITINFO* initInfo);
// Drops the cached objects of one slot (0: all slots); the kinds do not narrow it.
KAVRA_EXPORT unsigned long P11_TOKEN_CleanCache(CK_SLOT_ID slotID, CK_ULONG kinds);

// PINs. userType of SetPIN: 1 administrator, 2 user.
KAVRA_EXPORT unsigned long P11_TOKEN_InitPIN(CK_SLOT_ID slotID, const CK_BYTE* pin, CK_ULONG pinLen);
KAVRA_EXPORT unsigned long P11_TOKEN_SetPIN(CK_SLOT_ID slotID, CK_ULONG userType, const CK_BYTE* oldPin,
                                            CK_ULONG oldPinLen, const CK_BYTE* newPin,
                                            CK_ULONG newPinLen);
// userType is the PKCS#11 user type (CKU_SO logs in the administrator, anything else the
// user). All arguments are 32-bit because the PIN dialogs call this function through
// their verification callback (u32 slot, u32 user type, u8* PIN, u32 length).
KAVRA_EXPORT unsigned long P11_TOKEN_Login(unsigned int slotID, unsigned int userType,
                                           unsigned char* pin, unsigned int pinLen);
// The user's login through the pinpad daemon's PIN dialog (KavraT_LoginEx), with the tries
// it shows taken from the slot's validated record when its PIN state is current; the
// daemon's result (0: the key is logged in).
KAVRA_EXPORT unsigned long P11_TOKEN_PinpadLogin(CK_SLOT_ID slotID);
// Empties the slot's cache and logs out on the key; always 0.
KAVRA_EXPORT unsigned long P11_TOKEN_LogOut(CK_SLOT_ID slotID);

// Objects in the cache. GetAttribute fills every length of the template and reports an
// absent attribute as 0xE0110059, a too small buffer as 0xE0110055. Set and Remove change
// the cached object only.
KAVRA_EXPORT unsigned long P11_TOKEN_GetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                                                  CK_ULONG count);
KAVRA_EXPORT unsigned long P11_TOKEN_SetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                                                  CK_ULONG count);
KAVRA_EXPORT unsigned long P11_TOKEN_RemoveAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs,
                                                     CK_ULONG count);
KAVRA_EXPORT unsigned long P11_TOKEN_CreateObjcet(CK_SLOT_ID slotID, CK_SESSION_HANDLE session,
                                                  CK_ATTRIBUTE* attrs, CK_ULONG count,
                                                  CK_OBJECT_HANDLE* object);
KAVRA_EXPORT unsigned long P11_TOKEN_DeleteObject(CK_OBJECT_HANDLE object);
KAVRA_EXPORT unsigned long P11_TOKEN_GetObjectSize(CK_OBJECT_HANDLE object, CK_ULONG* size);

// The one search of the process: loads what the login state allows, then matches.
KAVRA_EXPORT unsigned long P11_TOKEN_FindObjectsInit(CK_SLOT_ID slotID, CK_ATTRIBUTE* attrs,
                                                     CK_ULONG count);
KAVRA_EXPORT unsigned long P11_TOKEN_FindObjects(CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                                 CK_ULONG* found);
KAVRA_EXPORT unsigned long P11_TOKEN_FindObjectsFinal(void);

// Encryption entries do nothing and return 0; decryption and verification entries do
// nothing and return CKR_FUNCTION_NOT_SUPPORTED (0x54).
KAVRA_EXPORT unsigned long P11_TOKEN_EncryptInit(void* state, CK_MECHANISM* mechanism,
                                                 CK_OBJECT_HANDLE key);
KAVRA_EXPORT unsigned long P11_TOKEN_EncryptUpdate(void* state, const CK_BYTE* data, CK_ULONG dataLen,
                                                   CK_BYTE* out, CK_ULONG* outLen);
KAVRA_EXPORT unsigned long P11_TOKEN_EncryptFinal(void* state, CK_BYTE* out, CK_ULONG* outLen);
KAVRA_EXPORT unsigned long P11_TOKEN_DecryptInit(void* state, CK_MECHANISM* mechanism,
                                                 CK_OBJECT_HANDLE key);
KAVRA_EXPORT unsigned long P11_TOKEN_Decrypt(void* state, const CK_BYTE* data, CK_ULONG dataLen,
                                             CK_BYTE* out, CK_ULONG* outLen);
KAVRA_EXPORT unsigned long P11_TOKEN_DecryptUpdate(void* state, const CK_BYTE* data, CK_ULONG dataLen,
                                                   CK_BYTE* out, CK_ULONG* outLen);
KAVRA_EXPORT unsigned long P11_TOKEN_DecryptFinal(void* state, CK_BYTE* out, CK_ULONG* outLen);
KAVRA_EXPORT unsigned long P11_TOKEN_Verify(CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                            const CK_BYTE* data, CK_ULONG dataLen,
                                            const CK_BYTE* signature, CK_ULONG signatureLen);
KAVRA_EXPORT unsigned long P11_TOKEN_VerifyRecover(CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                                   const CK_BYTE* data, CK_ULONG dataLen,
                                                   const CK_BYTE* signature, CK_ULONG signatureLen);

// Host digests. DigestInit supports CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384,
// CKM_SHA512 and CKM_SM3 (others: CKR_MECHANISM_INVALID, 0x70) and hands out an opaque
// context that Digest and DigestFinal release. *digestLen gives the capacity of digest and
// receives the digest length; a failing digest: 0xE0110053.
KAVRA_EXPORT unsigned long P11_TOKEN_DigestInit(CK_SLOT_ID slotID, void** context,
                                                CK_MECHANISM_TYPE type);
KAVRA_EXPORT unsigned long P11_TOKEN_Digest(CK_SLOT_ID slotID, void* context, const CK_BYTE* data,
                                            CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen);
KAVRA_EXPORT unsigned long P11_TOKEN_DigestUpdate(CK_SLOT_ID slotID, void* context,
                                                  const CK_BYTE* data, CK_ULONG dataLen);
KAVRA_EXPORT unsigned long P11_TOKEN_DigestFinal(CK_SLOT_ID slotID, void* context, CK_BYTE* digest,
                                                 CK_ULONG* digestLen);

// Signs with the device key pair of a private key object. With a null signature only
// *signatureLen is set (the modulus length, or 64 for SM2) and the key is not touched;
// otherwise *signatureLen gives the capacity and receives the signature length. A key
// without a device key pair: 0x54.
KAVRA_EXPORT unsigned long P11_TOKEN_Sign(CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                          const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* signature,
                                          CK_ULONG* signatureLen);

// Numbered device parameter (read or write, see the token API).
KAVRA_EXPORT unsigned long P11_TOKEN_ManTokenParam(CK_SLOT_ID slotID, unsigned int paramCode,
                                                   void* data);
// Waits for a device event; no event: 0xE0110062.
KAVRA_EXPORT unsigned long P11_TOKEN_WaitEvent(unsigned int waitFlags, unsigned int waitValue,
                                               struct _KAVRA_EVENT_INFO* event);
// Posts a device event to every process.
KAVRA_EXPORT unsigned long P11_TOKEN_AppendEvent(struct _KAVRA_EVENT_INFO* event);
// Random bytes from the key; the two reserved values are ignored.
KAVRA_EXPORT unsigned long P11_TOKEN_SeedRandom(CK_SLOT_ID slotID, CK_ULONG reserved1,
                                                CK_ULONG reserved2, CK_BYTE* buffer, CK_ULONG length);
KAVRA_EXPORT unsigned long P11_TOKEN_GenerateRandom(CK_SLOT_ID slotID, CK_ULONG reserved1,
                                                    CK_ULONG reserved2, CK_BYTE* buffer,
                                                    CK_ULONG length);

// Generates a key pair in a free device key pair: RSA with the modulus size and public
// exponent, SM2 when the exponent is null and its length 0. Returns the device key pair's
// number (*container) and the public value (modulus, or the 64-byte SM2 point);
// *publicLen gives the capacity of publicValue and receives the value's length.
KAVRA_EXPORT unsigned long P11_TOKEN_GeneratePairKey(CK_SLOT_ID slotID, CK_ULONG modulusBits,
                                                     const CK_BYTE* exponent, CK_ULONG exponentLen,
                                                     CK_BYTE* container, CK_BYTE* publicValue,
                                                     CK_ULONG* publicLen);

// Wraps a signature made by the key into a DER PKCS#7 SignedData with the signer's
// certificate (SHA-1, rsaEncryption) and the content (none: detached). A null output
// reports the length only; *outputLen gives the capacity and receives the length.
// Failure (also too small an output): 0xE011FFFF.
KAVRA_EXPORT unsigned long P11_TOKEN_SignPKCS7(const CK_BYTE* certificate, CK_ULONG certificateLen,
                                               const CK_BYTE* signature, CK_ULONG signatureLen,
                                               const CK_BYTE* content, CK_ULONG contentLen,
                                               CK_BYTE* output, CK_ULONG* outputLen);

// Standard Base64 (a line feed after every 64 characters and at the end). *outputLen
// gives the capacity of output (null output: length only) and receives the length.
KAVRA_EXPORT unsigned long P11_TOKEN_Base64Encode(const CK_BYTE* input, CK_ULONG inputLen,
                                                  CK_BYTE* output, CK_ULONG* outputLen);
KAVRA_EXPORT unsigned long P11_TOKEN_Base64Decode(const CK_BYTE* input, CK_ULONG inputLen,
                                                  CK_BYTE* output, CK_ULONG* outputLen);

#ifdef __cplusplus
}
#endif
