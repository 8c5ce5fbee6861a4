// Signing with the key's device key pairs (single- and multi-part) and host digests.
#include <kavra/p11_token.h>

#include <cstring>

#include "key_state.h"
#include "long_sign.h"
#include "module.h"
#include "session_list.h"

using namespace kavra::p11;

namespace kavra::p11 {

// Whether the slot's mechanism table gives the mechanism the flag.
CK_RV CheckMechanismFlag(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_FLAGS flag) {
    // Asks the token library for the slot's entry of the mechanism. A token error is passed on
    // converted, and an entry without the flag gives CKR_MECHANISM_INVALID, so a mechanism the
    // slot lists only for digesting cannot start a signature.
    CK_MECHANISM_INFO info{};
    const unsigned long r = P11_TOKEN_GetMechanismInfo(slot, type, &info);
    if (r != 0) return ConvertResult(r);
    return (info.flags & flag) ? CKR_OK : CKR_MECHANISM_INVALID;
}

// Reads a one-byte attribute; false when it cannot be read.
bool ReadByteAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BYTE* value) {
    *value = 0;
    // The declared length is one byte and the value was zeroed first, so a failed read leaves 0;
    // the result is true only when exactly one byte came back.
    CK_ATTRIBUTE attr{type, value, 1};
    return P11_TOKEN_GetAttribute(object, &attr, 1) == 0 && attr.ulValueLen == 1;
}

// Whether the key may be used as asked: CKR_KEY_HANDLE_INVALID for a handle the module
// no longer holds (its objects went with a logout), CKR_KEY_FUNCTION_NOT_PERMITTED when
// the key's usage attribute is false.
CK_RV KeyUsable(CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    CK_BYTE allowed = 0;
    CK_ATTRIBUTE attr{usage, &allowed, 1};
    const unsigned long r = P11_TOKEN_GetAttribute(key, &attr, 1);
    // Only this token result is reported as an invalid handle; any other failure falls to the next
    // line.
    if (r == 0xE0110052UL) return CKR_KEY_HANDLE_INVALID;
    // A read error, a value that is not one byte long, or a zero byte all give
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    return r == 0 && attr.ulValueLen == 1 && allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

}  // namespace kavra::p11

namespace {

// A null pointer is accepted only with zero length, so an empty input may arrive without a buffer.
bool BadData(const void* data, CK_ULONG length) { return !data && length != 0; }

// A refused signature: when the key says nobody is logged in (another process logged it
// off) or the key went, the slot's sessions learn it now. Ends the session when its key
// went; the operation has ended already.
CK_RV SignFailed(CK_SLOT_ID slot, unsigned long tokenResult) {
    const CK_RV rv = ConvertResult(tokenResult);
    // Only these three results make the module check the key again; any other failure is returned
    // as converted.
    if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_DEVICE_REMOVED || rv == CKR_DEVICE_ERROR) {
        // Any other result of that check keeps the original error, so the caller still learns why
        // the signature failed.
        if (AgreeWithKey(slot) == CKR_DEVICE_REMOVED) return CKR_DEVICE_REMOVED;
    }
    return rv;
}

// Signs data with the session's running sign operation; ends it unless only the length
// was asked for or the buffer was too small.
CK_RV SignCollected(Session& session, const CK_BYTE* data, CK_ULONG length, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
    OperationState& op = session.op;
    Trace(5, "Session=%08lX, ulDataLen=%lu *pulSignatureLen = %lu", session.handle, length, *pulSignatureLen);
    Trace(5, "mechanism = %lu", op.signMechanism);
    // The mechanism goes to the token without a parameter, whatever C_SignInit was given.
    CK_MECHANISM mechanism{op.signMechanism, nullptr, 0};
    CK_ULONG needed = 0;
    // The first call has no output buffer and only asks for the size. A failure here ends the
    // operation.
    unsigned long r = P11_TOKEN_Sign(op.signKey, &mechanism, data, length, nullptr, &needed);
    if (r != 0) {
        // Ended before SignFailed, because SignFailed may end the session itself.
        op.endSign();
        return SignFailed(session.slot, r);
    }
    // A length query keeps the operation, and in the multi-part case the collected data, so the
    // caller can call again with a buffer.
    if (!pSignature) {
        *pulSignatureLen = needed;
        return CKR_OK;
    }
    // Example: if 256 bytes are needed and the buffer holds 128, the caller gets 256 back with
    // CKR_BUFFER_TOO_SMALL and the operation keeps running.
    if (*pulSignatureLen < needed) {
        *pulSignatureLen = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    // produced carries the caller's capacity in and the written length out.
    CK_ULONG produced = *pulSignatureLen;
    r = P11_TOKEN_Sign(op.signKey, &mechanism, data, length, pSignature, &produced);
    const CK_RV rv = ConvertResult(r);
    // The traces read data before endSign runs: in C_SignFinal, data points into signData, which
    // endSign clears.
    TraceHex(5, "in", data, length);
    TraceHex(5, "out", pSignature, rv == CKR_OK ? produced : 0);
    if (rv == CKR_OK) *pulSignatureLen = produced;
    // The second call ends the operation whether it succeeded or not.
    op.endSign();
    Trace(5, " pulSignatureLen = %lu", *pulSignatureLen);
    // The session may end here (its key went): nothing of it is used after this.
    return rv == CKR_OK ? rv : SignFailed(session.slot, r);
}

}  // namespace

KAVRA_P11_API CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    return ModuleGuarded("C_SignInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        Session* session = nullptr;
        if (CK_RV rv = AgreeSession(hSession, &session); rv != CKR_OK) return rv;
        Trace(5, "Session=%08lXX, Mechanism=%08lX", hSession, pMechanism->mechanism);
        // The mechanism is checked against the slot before the key, so an unsupported mechanism is
        // reported even when the key is also unusable.
        if (CK_RV rv = CheckMechanismFlag(session->slot, pMechanism->mechanism, CKF_SIGN); rv != CKR_OK) return rv;
        if (CK_RV rv = KeyUsable(hKey, CKA_SIGN); rv != CKR_OK) return rv;
        CK_BYTE container = 0;
        // The result is ignored: an unreadable index stays 0 and is refused on the next line.
        ReadByteAttribute(hKey, CKA_CONTAINER_INDEX, &container);
        // Only keys held in a device key pair can sign.
        if (container == 0) return CKR_OBJECT_HANDLE_INVALID;
        OperationState& op = session->op;
        // A new C_SignInit replaces a running sign operation instead of refusing it, and that
        // operation's digest and collected data are discarded.
        op.endSign();
        op.signMechanism = pMechanism->mechanism;
        op.signContainer = container;
        op.signKey = hKey;
        op.active |= OperationState::kSign;
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                           CK_ULONG_PTR pulSignatureLen) {
    return ModuleGuarded("C_Sign", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!(session->op.active & OperationState::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulSignatureLen || BadData(pData, ulDataLen)) return CKR_ARGUMENTS_BAD;
        // Input above kMaxDataLength is refused before any hashing or signing.
        if (ulDataLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        OperationState& op = session->op;
        // The host-digest path is taken when a digest is running or kept from an earlier length
        // query, or when the input exceeds kKeyHashedInputMax bytes and HostDigestible accepts the
        // mechanism.
        if (op.signDigest || !op.signDigestValue.empty() ||
            (ulDataLen > kKeyHashedInputMax && HostDigestible(op.signMechanism))) {
            // The caller passes the same data again after a length query: it is hashed once.
            if (op.signDigestValue.empty() && !op.signDigest) {
                if (CK_RV rv = FeedSignDigest(*session, pData, ulDataLen); rv != CKR_OK) return rv;
            }
            // Delivery works from the running or kept digest, so when a length query has already
            // hashed the data, the repeated call's data is not read again.
            return SignHostDigest(*session, pSignature, pulSignatureLen);
        }
        // Inputs up to kKeyHashedInputMax, and any input for a mechanism the host does not hash,
        // go to the key whole.
        return SignCollected(*session, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

KAVRA_P11_API CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return ModuleGuarded("C_SignUpdate", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!(session->op.active & OperationState::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
        if (BadData(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
        // Each part is bounded by kMaxDataLength, not the running total.
        if (ulPartLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        CK_RV rv = CKR_OK;
        OperationState& op = session->op;
        if (!op.signDigestValue.empty()) return CKR_OPERATION_ACTIVE;   // C_Sign is running
        // Once hashing has started, every later part goes to the digest. The switch happens on the
        // first part that would take the collected data plus the new part past kKeyHashedInputMax.
        if (op.signDigest ||
            (HostDigestible(op.signMechanism) && op.signData.size() + ulPartLen > kKeyHashedInputMax)) {
            // Longer than the key hashes itself: hashed here as it comes, in constant memory.
            rv = FeedSignDigest(*session, pPart, ulPartLen);
        } else if (!session->op.signData.append(pPart, ulPartLen)) {
            // Signing what remains would sign other data than the caller's: end the operation.
            session->op.endSign();
            rv = CKR_HOST_MEMORY;
        }
        Trace(5, "C_SignUpdate rv=0x%08lx", rv);
        return rv;
    });
}

KAVRA_P11_API CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return ModuleGuarded("C_SignFinal", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!(session->op.active & OperationState::kSign)) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulSignatureLen) return CKR_ARGUMENTS_BAD;
        // A running or kept digest means the parts went to the host hash, so signData plays no
        // part in the result.
        if (session->op.signDigest || !session->op.signDigestValue.empty())
            return SignHostDigest(*session, pSignature, pulSignatureLen);
        const WipedBuffer& data = session->op.signData;
        // Short multi-part input is signed on the key as one block; a length query leaves the
        // collected parts in place for the next call.
        const CK_RV rv = SignCollected(*session, data.data(), data.size(), pSignature, pulSignatureLen);
        Trace(5, "C_SignFinal rv=0x%08lx", rv);
        return rv;
    });
}

// Signing with recovery is not offered: both calls refuse whatever their arguments.
KAVRA_P11_API CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ModuleGuarded("C_SignRecoverInit", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
KAVRA_P11_API CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_SignRecover", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

KAVRA_P11_API CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    return ModuleGuarded("C_DigestInit", [&]() -> CK_RV {
        P11_LOCK();
        P11_REQUIRE_INIT();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (!pMechanism) return CKR_ARGUMENTS_BAD;
        if (CK_RV rv = CheckMechanismFlag(session->slot, pMechanism->mechanism, CKF_DIGEST); rv != CKR_OK) return rv;
        OperationState& op = session->op;
        // An earlier digest's context is released before a new one is made, so a repeated
        // C_DigestInit restarts the digest instead of refusing.
        op.endDigest();
        void* context = nullptr;
        // The token library creates the context, and the session holds it until endDigest runs or
        // the final step takes it.
        const unsigned long r = P11_TOKEN_DigestInit(session->slot, &context, pMechanism->mechanism);
        // The raw token result is compared with CKR_MECHANISM_INVALID and returned unchanged when
        // it matches; any other value goes through ConvertResult.
        if (r != 0) return r == CKR_MECHANISM_INVALID ? CKR_MECHANISM_INVALID : ConvertResult(r);
        op.digestContext = context;
        op.digestActive = true;
        op.digestDone = false;
        return CKR_OK;
    });
}

namespace {

// Delivers a computed digest: length query, too small a buffer, or the value.
CK_RV DeliverDigest(OperationState& op, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    // A length query changes nothing: the result stays computed and the operation stays active for
    // the next call.
    if (!pDigest) {
        *pulDigestLen = op.digestLength;
        return CKR_OK;
    }
    if (*pulDigestLen < op.digestLength) {
        *pulDigestLen = op.digestLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pDigest, op.digestResult, op.digestLength);
    *pulDigestLen = op.digestLength;
    // Only a delivered value ends the operation.
    op.endDigest();
    return CKR_OK;
}

}  // namespace

KAVRA_P11_API CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                             CK_ULONG_PTR pulDigestLen) {
    return ModuleGuarded("C_Digest", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!op.digestActive) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulDigestLen || BadData(pData, ulDataLen)) return CKR_ARGUMENTS_BAD;
        if (ulDataLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        // The hash is computed once, so after a length query the repeated call skips hashing and
        // does not read its data.
        if (!op.digestDone) {
            // In-out length: the capacity of the 64-byte result buffer goes in, and the digest's
            // length comes out.
            op.digestLength = sizeof op.digestResult;
            void* context = op.digestContext;
            op.digestContext = nullptr;  // released by the digest
            const unsigned long r =
                P11_TOKEN_Digest(session->slot, context, pData, ulDataLen, op.digestResult, &op.digestLength);
            // On failure the operation ends; the context has already been handed to the token
            // library.
            if (r != 0) {
                op.endDigest();
                return ConvertResult(r);
            }
            op.digestDone = true;
        }
        const CK_RV rv = DeliverDigest(op, pDigest, pulDigestLen);
        Trace(5, "C_Digest rv=%08lx", rv);
        return rv;
    });
}

KAVRA_P11_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return ModuleGuarded("C_DigestUpdate", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        // After a length query through C_Digest or C_DigestFinal the result is fixed, so further
        // parts are refused as if no digest were running.
        if (!op.digestActive || op.digestDone) return CKR_OPERATION_NOT_INITIALIZED;
        if (BadData(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
        if (ulPartLen > kMaxDataLength) return CKR_DATA_LEN_RANGE;
        const unsigned long r = P11_TOKEN_DigestUpdate(session->slot, op.digestContext, pPart, ulPartLen);
        if (r != 0) {
            op.endDigest();
            return ConvertResult(r);
        }
        return CKR_OK;
    });
}

KAVRA_P11_API CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return ModuleGuarded("C_DigestFinal", [&]() -> CK_RV {
        P11_LOCK();
        Session* session = Sessions().find(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        OperationState& op = session->op;
        if (!op.digestActive) return CKR_OPERATION_NOT_INITIALIZED;
        if (!pulDigestLen) return CKR_ARGUMENTS_BAD;
        // The same compute-once rule as in C_Digest, so a length query followed by the real call
        // finalises only once.
        if (!op.digestDone) {
            op.digestLength = sizeof op.digestResult;
            void* context = op.digestContext;
            op.digestContext = nullptr;  // released by the final step
            const unsigned long r = P11_TOKEN_DigestFinal(session->slot, context, op.digestResult, &op.digestLength);
            if (r != 0) {
                op.endDigest();
                return ConvertResult(r);
            }
            op.digestDone = true;
        }
        const CK_RV rv = DeliverDigest(op, pDigest, pulDigestLen);
        Trace(5, "C_DigestFinal rv=0x%08lx", rv);
        return rv;
    });
}

// Digesting a key is refused directly, without going through ModuleGuarded.
KAVRA_P11_API CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
// The dual-function calls are refused whatever their arguments; signing, digesting and decrypting
// go through their own single operations.
KAVRA_P11_API CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_DigestEncryptUpdate", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
KAVRA_P11_API CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_DecryptDigestUpdate", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
KAVRA_P11_API CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_SignEncryptUpdate", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
KAVRA_P11_API CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ModuleGuarded("C_DecryptVerifyUpdate", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
// Key derivation is not offered.
KAVRA_P11_API CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                CK_OBJECT_HANDLE_PTR) {
    return ModuleGuarded("C_DeriveKey", [&]() -> CK_RV {
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
