// Verification and encryption on the host with the key's public value, decryption with
// the key's device key pair, random numbers from the key, and the key-wrapping answers.
#include <kavra/p11_token.h>

#include <openssl/crypto.h>

#include <cstring>

#include "decrypt.h"
#include "module.h"
#include "pubkey.h"
#include "session_list.h"

using namespace kavra::p11;

namespace kavra::p11 {
CK_RV CheckMechanismFlag(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_FLAGS flag);
bool ReadByteAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BYTE* value);
CK_RV KeyUsable(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage);
}  // namespace kavra::p11

namespace {

// A null pointer passes only with length zero. For example (NULL, 0) is accepted, but (NULL, 5)
// makes the caller return CKR_ARGUMENTS_BAD.
bool BadData(const void* data, CK_ULONG length) { return !data && length != 0; }

// Raw RSA PKCS#1 and SM2 are single-part. C_VerifyUpdate refuses them, and they are the only
// mechanisms C_EncryptInit and C_DecryptInit accept.
bool IsPublicKeyMechanism(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_SM2; }

// Both the raw mechanisms and the hash-then-sign ones; only the hashing ones can collect data
// through C_VerifyUpdate.
bool IsVerifyMechanism(CK_MECHANISM_TYPE m) {
    switch (m) {
        case CKM_RSA_PKCS:
        case CKM_MD5_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS:
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA384_RSA_PKCS:
        case CKM_SHA512_RSA_PKCS:
        case CKM_SM3_RSA_PKCS:
        case CKM_SM2:
        case CKM_SM2_SM3: return true;
        default: return false;
    }
}

// Copies a produced result to the caller's buffer with the usual length rules.
CK_RV Deliver(const std::vector<uint8_t>& result, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // When the buffer is too short, only the needed length is written back and out is left
    // untouched. Example: a 256-byte result with *outLen of 128 sets *outLen to 256 and returns
    // CKR_BUFFER_TOO_SMALL. Callers must rule out a null out before calling.
    if (*outLen < result.size()) {
        *outLen = result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
    return CKR_OK;
}

// Common checks of an operation start: initialised, session, mechanism flag, key flag.
CK_RV StartChecks(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                  CK_FLAGS mechanismFlag, CK_ATTRIBUTE_TYPE keyFlag, Session** session) {
    *session = Sessions().find(hSession);
    // The session is checked before the mechanism pointer, so an unknown handle is reported even
    // when pMechanism is null. The mechanism flag is checked for the session's slot, and the key's
    // usage attribute is checked last.
    if (!*session) return CKR_SESSION_HANDLE_INVALID;
    if (!pMechanism) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CheckMechanismFlag((*session)->slot, pMechanism->mechanism, mechanismFlag); rv != CKR_OK) {
        return rv;
    }
    return KeyUsable(hKey, keyFlag);
}

}  // namespace

// ---- verification ---------------------------------------------------------------

KAVRA_P11_API CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return ModuleGuarded("C_VerifyInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        Session* session = nullptr;
        // Every check runs before the operation state is touched, so a failing init leaves an
        // earlier verify operation as it was.
        if (CK_RV rv = StartChecks(hSession, pMechanism, hKey, CKF_VERIFY, CKA_VERIFY, &session); rv != CKR_OK) {
            return rv;
        }
        if (!IsVerifyMechanism(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
        EvpPkeyPtr key = PublicKeyOf(hKey);
        // PublicKeyOf yields nothing when the object has no usable public value, and that is
        // reported as a key that may not be used this way.
        if (!key) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        OperationState& op = session->op;
        // A new init replaces a running verify operation instead of refusing it; endVerify also
        // drops any data collected by C_VerifyUpdate.
        op.endVerify();
        op.verifyMechanism = pMechanism->mechanism;
        op.verifyKey = std::move(key);
        op.active |= OperationState::kVerify;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return ModuleGuarded("C_Verify", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!(op.active & OperationState::kVerify)) return CKR_OPERATION_NOT_INITIALIZED;
        // Argument and length errors return before the verification and leave the operation
        // active.
        if (BadData(pData, ulDataLen) || BadData(pSignature, ulSignatureLen)) return CKR_ARGUMENTS_BAD;
        if (ulDataLen > kMaxDataLength || ulSignatureLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        const CK_RV rv =
            VerifySignature(op.verifyKey.get(), op.verifyMechanism, pData, ulDataLen, pSignature, ulSignatureLen);
        // Once the signature has been checked, the operation ends whatever the result, so another
        // C_Verify needs a new C_VerifyInit.
        op.endVerify();
        return rv;
    });
}

KAVRA_P11_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return ModuleGuarded("C_VerifyUpdate", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!(op.active & OperationState::kVerify)) return CKR_OPERATION_NOT_INITIALIZED;
        if (BadData(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
        if (ulPartLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        // A single-part mechanism ends the operation here, so a following C_VerifyFinal returns
        // CKR_OPERATION_NOT_INITIALIZED.
        if (IsPublicKeyMechanism(op.verifyMechanism)) {
            op.endVerify();
            return CKR_FUNCTION_NOT_SUPPORTED;  // single-part mechanisms
        }
        // If the data cannot be stored, the operation ends and the data collected so far is
        // dropped.
        if (!op.verifyData.append(pPart, ulPartLen)) {
            op.endVerify();
            return CKR_HOST_MEMORY;
        }
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return ModuleGuarded("C_VerifyFinal", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!(op.active & OperationState::kVerify)) return CKR_OPERATION_NOT_INITIALIZED;
        if (BadData(pSignature, ulSignatureLen)) return CKR_ARGUMENTS_BAD;
        if (ulSignatureLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        // Verifies everything appended by C_VerifyUpdate. Without any update this is the empty
        // message.
        const CK_RV rv = VerifySignature(op.verifyKey.get(), op.verifyMechanism, op.verifyData.data(),
                                         op.verifyData.size(), pSignature, ulSignatureLen);
        op.endVerify();
        return rv;
    });
}

KAVRA_P11_API CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ModuleGuarded("C_VerifyRecoverInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        // Every key is refused once the session is found. No verify-recover operation can start,
        // and C_VerifyRecover answers CKR_OPERATION_NOT_INITIALIZED for any valid session.
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    });
}

KAVRA_P11_API CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_VerifyRecover", [&]() -> CK_RV {
        P11_LOCK();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        return CKR_OPERATION_NOT_INITIALIZED;
    });
}

// ---- encryption -------------------------------------------------------------------

KAVRA_P11_API CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return ModuleGuarded("C_EncryptInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        Session* session = nullptr;
        if (CK_RV rv = StartChecks(hSession, pMechanism, hKey, CKF_ENCRYPT, CKA_ENCRYPT, &session); rv != CKR_OK) {
            return rv;
        }
        // Symmetric mechanisms need secret-key objects, which the key does not hold.
        if (!IsPublicKeyMechanism(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
        EvpPkeyPtr key = PublicKeyOf(hKey);
        if (!key) return CKR_KEY_FUNCTION_NOT_PERMITTED;
        OperationState& op = session->op;
        // Encryption is tracked by a single flag: a new init overwrites the mechanism and key of
        // an unfinished one.
        op.encryptActive = true;
        op.encryptMechanism = pMechanism->mechanism;
        op.encryptKey = std::move(key);
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return ModuleGuarded("C_Encrypt", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!op.encryptActive) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulEncryptedDataLen || BadData(pData, ulDataLen)) return CKR_ARGUMENTS_BAD;
        if (ulDataLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        // A null output buffer is a length query. Nothing is encrypted and the operation stays
        // active for the real call.
        if (!pEncryptedData) {
            *pulEncryptedDataLen = CiphertextLength(op.encryptKey.get(), op.encryptMechanism, ulDataLen);
            return CKR_OK;
        }
        // The size is checked before encrypting, so a short buffer returns the needed length and
        // leaves the operation active for a retry.
        if (*pulEncryptedDataLen < CiphertextLength(op.encryptKey.get(), op.encryptMechanism, ulDataLen)) {
            *pulEncryptedDataLen = CiphertextLength(op.encryptKey.get(), op.encryptMechanism, ulDataLen);
            return CKR_BUFFER_TOO_SMALL;
        }
        std::vector<uint8_t> out;
        CK_RV rv = EncryptWithPublicKey(op.encryptKey.get(), op.encryptMechanism, pData, ulDataLen, out);
        if (rv == CKR_OK) rv = Deliver(out, pEncryptedData, pulEncryptedDataLen);
        // After an encryption attempt, whether it succeeds or fails, the operation ends and its
        // key is released.
        op.encryptActive = false;
        op.encryptKey.reset();
        return rv;
    });
}

// The public-key mechanisms are single-part: Update and Final of an active operation
// are refused, and without one there is nothing to continue.
static CK_RV SinglePartOnly(CK_SESSION_HANDLE hSession, bool OperationState::*active) {
    // Takes the module lock itself. It never ends the operation: after C_EncryptInit,
    // C_EncryptUpdate returns CKR_FUNCTION_NOT_SUPPORTED, yet C_Encrypt still works. The member
    // pointer chooses which operation flag is tested.
    P11_LOCK();
    Session* session = Sessions().find(hSession);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    return session->op.*active ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OPERATION_NOT_INITIALIZED;
}

KAVRA_P11_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_EncryptUpdate", [&]() -> CK_RV {
        return SinglePartOnly(hSession, &OperationState::encryptActive);
    });
}

KAVRA_P11_API CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_EncryptFinal", [&]() -> CK_RV {
        return SinglePartOnly(hSession, &OperationState::encryptActive);
    });
}

// ---- decryption -------------------------------------------------------------------

KAVRA_P11_API CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return ModuleGuarded("C_DecryptInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        Session* session = nullptr;
        if (CK_RV rv = StartChecks(hSession, pMechanism, hKey, CKF_DECRYPT, CKA_DECRYPT, &session); rv != CKR_OK) {
            return rv;
        }
        if (!IsPublicKeyMechanism(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
        // Checked before the key's attributes, so a build without the token API reports the
        // function as unsupported for every key.
        if (!DecryptAvailable()) return CKR_FUNCTION_NOT_SUPPORTED;
        CK_BYTE container = 0;
        // An unreadable container index or an index of zero marks a key without a device key pair,
        // and such keys are refused.
        if (!ReadByteAttribute(hKey, CKA_CONTAINER_INDEX, &container) || container == 0) {
            return CKR_KEY_FUNCTION_NOT_PERMITTED;  // only device key pairs decrypt
        }
        OperationState& op = session->op;
        op.decryptActive = true;
        op.decryptMechanism = pMechanism->mechanism;
        op.decryptContainer = container;
        // The decryption algorithm follows the key object; the mechanism is only stored.
        op.decryptSm2 = IsSm2Key(hKey);
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                              CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return ModuleGuarded("C_Decrypt", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!op.decryptActive) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulDataLen || BadData(pEncryptedData, ulEncryptedDataLen)) return CKR_ARGUMENTS_BAD;
        if (ulEncryptedDataLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        std::vector<uint8_t> plain;
        // The key decrypts even for a length query. The plaintext is wiped after its size is
        // reported, and the real call decrypts again.
        CK_RV rv = DecryptOnKey(session->slot, op.decryptContainer, op.decryptSm2, pEncryptedData, ulEncryptedDataLen,
                                plain);
        if (rv == CKR_OK) {
            if (!pData) {
                *pulDataLen = plain.size();
                OPENSSL_cleanse(plain.data(), plain.size());
                return CKR_OK;  // the operation stays active for the real call
            }
            rv = Deliver(plain, pData, pulDataLen);
            OPENSSL_cleanse(plain.data(), plain.size());
            // A short buffer keeps the operation active; Deliver has already written the needed
            // length. Success and decryption failures end it. Argument errors returned earlier
            // leave it active.
            if (rv == CKR_BUFFER_TOO_SMALL) return rv;
        }
        op.decryptActive = false;
        return rv;
    });
}

KAVRA_P11_API CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_DecryptUpdate", [&]() -> CK_RV {
        return SinglePartOnly(hSession, &OperationState::decryptActive);
    });
}

KAVRA_P11_API CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_DecryptFinal", [&]() -> CK_RV {
        return SinglePartOnly(hSession, &OperationState::decryptActive);
    });
}

// ---- random numbers and key wrapping ----------------------------------------------

KAVRA_P11_API CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
    return ModuleGuarded("C_SeedRandom", [&]() -> CK_RV {
        P11_LOCK();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        // The seed is ignored; any valid session gets CKR_OK.
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
    return ModuleGuarded("C_GenerateRandom", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (BadData(pRandomData, ulRandomLen)) return CKR_ARGUMENTS_BAD;
        // A zero-length request succeeds without asking the key, even when the pointer is not
        // null.
        if (ulRandomLen == 0) return CKR_OK;
        return ConvertResult(P11_TOKEN_GenerateRandom(session->slot, 0, 0, pRandomData, ulRandomLen));
    });
}

KAVRA_P11_API CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                              CK_BYTE_PTR, CK_ULONG_PTR pulWrappedKeyLen) {
    return ModuleGuarded("C_WrapKey", [&]() -> CK_RV {
        // The pointer is checked before the lock and the session, so a null length pointer gives
        // CKR_ARGUMENTS_BAD even for an unknown handle. *pulWrappedKeyLen is never written.
        if (!pulWrappedKeyLen) return CKR_ARGUMENTS_BAD;
        P11_LOCK();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        // Keys never leave the key: nothing is produced, and the caller is told so.
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

KAVRA_P11_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_BYTE_PTR pWrappedKey, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                                CK_OBJECT_HANDLE_PTR phKey) {
    return ModuleGuarded("C_UnwrapKey", [&]() -> CK_RV {
        // As for wrapping: the pointers are checked first, and *phKey is never written.
        if (!pWrappedKey || !phKey) return CKR_ARGUMENTS_BAD;
        P11_LOCK();
        if (!Sessions().find(hSession)) return CKR_SESSION_HANDLE_INVALID;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
