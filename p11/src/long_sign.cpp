/*
 * Computes on the host the digest for sign operations whose input is longer than the key hashes
 * itself, then has the key sign that digest. FeedSignDigest starts an EVP digest on first use from
 * the session's OperationState. For CKM_SM2_SM3 it first feeds the Z value built from the key's
 * public point, then any input already buffered in signData, and then adds each later part.
 * SignHostDigest finalises the digest once and keeps it in signDigestValue, so a length query or a
 * too-small buffer can be answered again without rehashing. It asks the key for the signature
 * length and then signs. Each failure ends the sign operation through endSign.
 */
#include "long_sign.h"

#include <kavra/p11_token.h>
#include <kavra/token_keys.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "module.h"
#include "pubkey.h"
#include "session_list.h"

namespace kavra::p11 {

namespace {

// Flags OR'ed together for KavraT_EccSign below. They select SM2 and mark the input as the already
// computed e, so the key does not hash it again.
constexpr uint32_t kSignSm2 = 0x800000;
constexpr uint32_t kSignPrepared = 0x20000000;
// Device result for a bad key handle. Here it maps to CKR_KEY_HANDLE_INVALID, whereas
// ConvertResult would turn it into CKR_OBJECT_HANDLE_INVALID.
constexpr unsigned long kHandleInvalid = 0xE0110052UL;

// Parameters of the SM2 curve and the default signer identity, as the key uses them
// for e = SM3(Z || M).
const uint8_t kSm2Curve[] = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // xG
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // yG
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};
// Hashed as its 16 characters without the terminating NUL; ENTL below is its length in bits.
const char kSm2Identity[] = "1234567812345678";

// The public point x || y of the signing key (its CKA_EC_POINT: x || y, or 04 || x || y,
// bare or in an OCTET STRING).
bool PublicPoint(CK_OBJECT_HANDLE key, uint8_t xy[64]) {
    // 80 bytes holds the longest accepted form, 67 bytes; a longer reported length is rejected
    // rather than read.
    uint8_t value[80];
    CK_ATTRIBUTE attr{CKA_EC_POINT, value, sizeof value};
    if (P11_TOKEN_GetAttribute(key, &attr, 1) != 0 || attr.ulValueLen > sizeof value) return false;
    const uint8_t* p = value;
    size_t n = attr.ulValueLen;
    // Unwraps layer by layer. With 67 bytes, 04 41 is stripped to leave 65 bytes starting 04; that
    // 04 is stripped to leave the 64-byte x || y. Any other length fails.
    if (n == 67 && p[0] == 0x04 && p[1] == 0x41) {
        p += 2;
        n -= 2;
    }
    if (n == 65 && p[0] == 0x04) {
        ++p;
        --n;
    }
    if (n != 64) return false;
    std::memcpy(xy, p, 64);
    return true;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), the first input of e.
bool FeedSm2Identity(EVP_MD_CTX* ctx, CK_OBJECT_HANDLE key) {
    uint8_t xy[64];
    if (!PublicPoint(key, xy)) return false;
    // With 16 identity bytes, idBits is 128, so ENTL is the two bytes 0x00 0x80.
    const size_t idBits = (sizeof kSm2Identity - 1) * 8;
    const uint8_t entl[2] = {static_cast<uint8_t>(idBits >> 8), static_cast<uint8_t>(idBits)};
    EVP_MD_CTX* z = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The chain stops at the first failing step, and z is freed on every path. On success the
    // 32-byte Z digest becomes the first input of ctx, ahead of any message bytes.
    const bool ok = z && EVP_DigestInit_ex(z, EVP_sm3(), nullptr) == 1 &&
                    EVP_DigestUpdate(z, entl, sizeof entl) == 1 &&
                    EVP_DigestUpdate(z, kSm2Identity, sizeof kSm2Identity - 1) == 1 &&
                    EVP_DigestUpdate(z, kSm2Curve, sizeof kSm2Curve) == 1 && EVP_DigestUpdate(z, xy, 64) == 1 &&
                    EVP_DigestFinal_ex(z, digest, &length) == 1 && EVP_DigestUpdate(ctx, digest, length) == 1;
    EVP_MD_CTX_free(z);
    return ok;
}

}  // namespace

// True exactly when DigestOf knows an EVP digest for the mechanism, so the host can hash the input
// for it.
bool HostDigestible(CK_MECHANISM_TYPE mechanism) { return DigestOf(mechanism) != nullptr; }

CK_RV FeedSignDigest(Session& session, const CK_BYTE* data, size_t length) {
    OperationState& op = session.op;
    // The digest starts only on the first call. Input gathered before that in signData is hashed
    // first, then cleared, so it is never counted twice.
    if (!op.signDigest) {
        const EVP_MD* md = DigestOf(op.signMechanism);
        if (!md) return CKR_MECHANISM_INVALID;
        EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
        if (ok && op.signMechanism == CKM_SM2_SM3) ok = FeedSm2Identity(ctx.get(), op.signKey);
        if (ok && op.signData.size()) ok = EVP_DigestUpdate(ctx.get(), op.signData.data(), op.signData.size()) == 1;
        if (!ok) {
            op.endSign();
            return CKR_FUNCTION_FAILED;
        }
        op.signData.clear();
        op.signDigest = std::move(ctx);
    }
    // A zero-length part is accepted and adds nothing.
    if (length && EVP_DigestUpdate(op.signDigest.get(), data, length) != 1) {
        op.endSign();
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV SignHostDigest(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
    OperationState& op = session.op;
    // Finalises only on the first call; later calls for the same operation reuse signDigestValue.
    if (op.signDigestValue.empty()) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!op.signDigest || EVP_DigestFinal_ex(op.signDigest.get(), digest, &length) != 1 || length == 0) {
            op.endSign();
            return CKR_FUNCTION_FAILED;
        }
        op.signDigest.reset();
        op.signDigestValue.assign(digest, digest + length);
    }
    const std::vector<uint8_t>& digest = op.signDigestValue;
    // The length follows from the key's public value; the key is not asked for it.
    CK_MECHANISM plain{op.signMechanism, nullptr, 0};
    CK_ULONG needed = 0;
    // Passing a null output only fills needed. A failure here ends the operation even when the
    // caller only asked for the length.
    unsigned long r = P11_TOKEN_Sign(op.signKey, &plain, digest.data(), digest.size(), nullptr, &needed);
    if (r != 0) {
        op.endSign();
        return r == kHandleInvalid ? CKR_KEY_HANDLE_INVALID : ConvertResult(r);
    }
    // A length query returns before signing and leaves the operation and its stored digest in
    // place.
    if (!signature) {
        *signatureLen = needed;
        return CKR_OK;
    }
    if (*signatureLen < needed) {
        *signatureLen = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_ULONG produced = 0;
    uint8_t out[256];
    // SM2 signs through KavraT_EccSign by container. The other mechanisms sign through
    // P11_TOKEN_Sign with the key handle. Both write into the 256-byte out.
    if (op.signMechanism == CKM_SM2_SM3) {
        // The key signs e as given.
        uint32_t length = sizeof out;
        r = KavraT_EccSign(static_cast<uint32_t>(session.slot), op.signContainer, kSignSm2 | kSignPrepared,
                           digest.data(), static_cast<uint32_t>(digest.size()), out, &length);
        produced = length;
    } else {
        // The key builds the DigestInfo of the given digest and signs it.
        uint32_t prepared = 1;
        CK_MECHANISM mechanism{op.signMechanism, &prepared, sizeof prepared};
        produced = sizeof out;
        r = P11_TOKEN_Sign(op.signKey, &mechanism, digest.data(), digest.size(), out, &produced);
    }
    if (r != 0) {
        op.endSign();
        return r == kHandleInvalid ? CKR_KEY_HANDLE_INVALID : ConvertResult(r);
    }
    // A produced length beyond out or beyond the caller's length checked above is reported as
    // CKR_DEVICE_ERROR, and nothing is copied.
    if (produced > sizeof out || produced > *signatureLen) {
        op.endSign();
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(signature, out, produced);
    *signatureLen = produced;
    // A completed signature always ends the operation; a new sign must be initialised.
    op.endSign();
    return CKR_OK;
}

}  // namespace kavra::p11
