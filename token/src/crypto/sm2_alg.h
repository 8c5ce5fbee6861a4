// SM3 digest and SM2 public-key operations on the recommended 256-bit curve.
//
// SM3 and SM2 signature verification are OpenSSL's own (its objects SM2
// 1.2.156.10197.1.301, SM3 1.2.156.10197.1.401 and SM2-with-SM3 1.2.156.10197.1.501
// serve); encryption and decryption are written out over OpenSSL's EC arithmetic so
// the ciphertext forms and the retry on an all-zero key stream are exactly ours.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Kavra {

constexpr size_t kSm2FieldBytes = 32;
constexpr size_t kSm3DigestBytes = 32;
// 04 || x1 || y1 || C2 || C3: the message length plus this.
constexpr size_t kSm2RawCipherOverhead = 1 + 2 * kSm2FieldBytes + kSm3DigestBytes;

// Makes sure SM3 can be fetched; returns 1 when it can.
int OpenSSL_add_sm3_digest();

// One-shot SM3; out receives 32 bytes. Returns 1 or 0.
int SM3(const unsigned char* data, size_t length, unsigned char* out);

// Incremental SM3; the context frees itself.
struct SM3_CTX {
    SM3_CTX();
    ~SM3_CTX();
    SM3_CTX(const SM3_CTX&) = delete;
    SM3_CTX& operator=(const SM3_CTX&) = delete;
    EVP_MD_CTX* md;
};
int SM3_Init(SM3_CTX* ctx);
int SM3_Update(SM3_CTX* ctx, const void* data, size_t length);
int SM3_Final(unsigned char* out, SM3_CTX* ctx);

// An SM2 key: the curve, the public point and, where known, the private value.
class CSm2Key {
public:
    CSm2Key();
    ~CSm2Key();
    CSm2Key(const CSm2Key&) = delete;
    CSm2Key& operator=(const CSm2Key&) = delete;

    bool valid() const { return group_ != nullptr; }
    // Octets of a point (04 || x || y); false when it is not a point of the curve.
    bool SetPublic(const unsigned char* octets, size_t length);
    // The private value d (1..n-2); sets the public point d*G as well.
    bool SetPrivate(const unsigned char* d, size_t length);
    bool hasPublic() const { return pub_ != nullptr; }
    bool hasPrivate() const { return priv_ != nullptr; }

    const EC_GROUP* group() const { return group_; }
    const EC_POINT* pub() const { return pub_; }
    const BIGNUM* priv() const { return priv_; }
    // The public key as an OpenSSL SM2 key (for OpenSSL's own verification).
    EVP_PKEY* ToEvp() const;

private:
    EC_GROUP* group_ = nullptr;
    EC_POINT* pub_ = nullptr;
    BIGNUM* priv_ = nullptr;
};

// A new key on the curve without key values.
std::unique_ptr<CSm2Key> SM2_KEY_new_by_curve_name();

// Z of the key for an identity; returns 32, or 0 on failure.
int SM2_do_sm3_id(const unsigned char* id, size_t idLength, unsigned char* out, const CSm2Key& key);
// e = SM3(Z || message); returns 32, or 0 when Z fails.
int SM2_do_sm3(const unsigned char* id, size_t idLength, const unsigned char* message,
               size_t messageLength, unsigned char* out, const CSm2Key& key);

// The key derivation function with SM3.
bool KDF(const unsigned char* input, size_t inputLength, size_t outputLength, unsigned char* out);

// DER SM2_CIPHER of the message; empty on failure.
std::vector<unsigned char> SM2_encrypt(const unsigned char* message, size_t messageLength,
                                       const CSm2Key& key);
// DER SM2_CIPHER -> raw 04 || x1 || y1 || C2 || C3; empty on malformed input.
std::vector<unsigned char> SM2_CipherDerToRaw(const unsigned char* der, size_t length);
// Decrypts a raw ciphertext with the private key. Returns the message length written
// to out (which must hold length - 97 bytes), or 0.
size_t SM2_decrypt(const unsigned char* raw, size_t length, unsigned char* out, const CSm2Key& key);

// Verifies a DER signature on a digest of at most 32 bytes: 1 valid, 0 invalid, -1 error.
int SM2_verify(const unsigned char* digest, size_t digestLength, const unsigned char* der,
               size_t derLength, const CSm2Key& key);

}  // namespace Kavra
