// Exported SM2 functions: Z value, verification and public-key encryption.
#include <kavra/ossl.h>

#include <cstring>

#include "crypto/sm2_alg.h"
#include "crypto/ossl_common.h"

using namespace Kavra;
using namespace Kavra::crypto;

namespace {

constexpr size_t kIdBytes = 16;  // ENTL 128

// Places the two 32-byte coordinates after the 0x04 prefix as a 65-byte uncompressed point.
// SetPublic rejects it unless it is a finite point of the curve, so null coordinates and off-curve
// pairs both give null.
std::unique_ptr<CSm2Key> KeyFromXY(const unsigned char* x, const unsigned char* y) {
    if (!x || !y) return nullptr;
    unsigned char point[1 + 2 * kSm2FieldBytes];
    point[0] = 0x04;
    std::memcpy(point + 1, x, kSm2FieldBytes);
    std::memcpy(point + 1 + kSm2FieldBytes, y, kSm2FieldBytes);
    auto key = SM2_KEY_new_by_curve_name();
    if (!key || !key->SetPublic(point, sizeof point)) return nullptr;
    return key;
}

}  // namespace

extern "C" {

// Returns 0 only when point is not an accepted curve point; every later outcome returns 1, with
// *zLength 0 meaning no Z was written. A null zLength therefore makes the call a bare point check.
int Ossl_Z_SM3(const unsigned char* point, unsigned int pointLength, const unsigned char* id,
               unsigned int idLength, unsigned char* z, unsigned int* zLength) {
    return Guarded(0, [&] {
        auto key = SM2_KEY_new_by_curve_name();
        if (!key || !key->SetPublic(point, pointLength)) return 0;
        if (!zLength) return 1;
        unsigned char out[kSm3DigestBytes];
        // z needs room for 32 bytes; a smaller *zLength, a null z or a failed Z all report length
        // 0.
        if (!z || *zLength < sizeof out || SM2_do_sm3_id(id, idLength, out, *key) != sizeof out) {
            *zLength = 0;
            return 1;
        }
        std::memcpy(z, out, sizeof out);
        *zLength = sizeof out;
        return 1;
    });
}

int Ossl_SM2_Verify(const unsigned char* x, const unsigned char* y, const unsigned char* message,
                    unsigned int messageLength, const unsigned char* signature,
                    unsigned int /*signatureLength*/, const unsigned char* id, int mode) {
    return Guarded(0, [&] {
        if (!signature || (messageLength && !message)) return 0;
        auto key = KeyFromXY(x, y);
        if (!key) return 0;
        unsigned char der[80];
        unsigned int derLength = sizeof der;
        // signatureLength is not read: 64 bytes are taken from signature and converted to DER in
        // an 80-byte buffer.
        if (Ossl_ConvertFormat_SM2(signature, 64, der, &derLength) != 1) return 0;
        // With a nonzero mode, 16 bytes of id enter Z and e = SM3(Z || message) is checked. If
        // that check fails, or mode is 0, the message itself is checked as the digest.
        if (mode != 0) {
            if (!id) return 0;
            unsigned char e[kSm3DigestBytes];
            if (SM2_do_sm3(id, kIdBytes, message, messageLength, e, *key) != sizeof e) return 0;
            if (SM2_verify(e, sizeof e, der, derLength, *key) == 1) return 1;
        }
        // The message itself taken as the digest (a hash made by the caller).
        return SM2_verify(message, messageLength, der, derLength, *key) == 1 ? 1 : 0;
    });
}

int Ossl_SM2Public_crypt(const unsigned char* x, const unsigned char* y,
                         const unsigned char* message, unsigned int messageLength,
                         unsigned char* out, unsigned int* outLength) {
    return Guarded(-1, [&] {
        if (!outLength) return -1;
        const unsigned int capacity = *outLength;
        *outLength = 0;
        // need is the raw C1 || C2 || C3 size, the message plus 97 bytes: a 10-byte message needs
        // 107. *outLength is zeroed first so every failure reports 0.
        const size_t need = static_cast<size_t>(messageLength) + kSm2RawCipherOverhead;
        if (!out || capacity < need || need > 0x7FFFFFFF || (messageLength && !message)) return -1;
        auto key = KeyFromXY(x, y);
        if (!key) return -1;
        auto der = SM2_encrypt(message, messageLength, *key);
        auto raw = SM2_CipherDerToRaw(der.data(), der.size());
        if (raw.size() != need) return -1;
        std::memcpy(out, raw.data(), need);
        *outLength = static_cast<unsigned int>(need);
        return static_cast<int>(need);
    });
}

}  // extern "C"
