// RSA helpers: public-key conversions and operations through EVP, the raw private-key
// operation from (n, d), and the "ME 9" private-key record.
#include <kavra/ossl.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>

#include "crypto/ossl_common.h"

using namespace Kavra::crypto;

namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;

constexpr unsigned char kMagicME9[4] = {0x4D, 0x45, 0x20, 0x39};
// A record is nine equal slots, each the modulus byte length. Slot 0 holds the tag and eight
// little-endian 32-bit lengths (bytes 4 to 35). Slots 1 to 8 hold the components in the order
// below, big-endian from each slot's first byte. Example: a 1024-bit key has a slot of 128 bytes
// and a record of 1152 bytes.
constexpr unsigned kME9Slots = 9;
constexpr unsigned kME9Components = 8;  // n, e, d, p, q, dp, dq, coefficient
// Upper bound, in bytes, on modulus and exponent inputs and on a record slot; it also keeps the
// int casts of lengths in range.
constexpr unsigned kMaxModulusBytes = 2048;

BnPtr Bn(const unsigned char* data, unsigned int length) {
    return BnPtr(BN_bin2bn(data, static_cast<int>(length), nullptr));
}

// Builds an RSA public key from big-endian n and e through EVP_PKEY_fromdata in the default
// library context (null, not LibCtx()). Returns null for empty, zero or over-long values.
PkeyPtr RsaPublicKey(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                     unsigned int eLength) {
    if (!n || !e || nLength == 0 || eLength == 0 || nLength > kMaxModulusBytes ||
        eLength > kMaxModulusBytes)
        return nullptr;
    BnPtr bn(Bn(n, nLength)), be(Bn(e, eLength));
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld || BN_is_zero(bn.get()) || BN_is_zero(be.get())) return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
        return nullptr;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// Padding number from a mode: the low 16 bits; 0 means none. For a negative mode whose
// low bits name no padding (as -1), the low bits of -mode serve.
int PaddingOf(int mode) {
    auto known = [](int p) { return p == 0 || (p >= RSA_PKCS1_PADDING && p <= RSA_PKCS1_PSS_PADDING); };
    int pad = mode & 0xFFFF;
    // Example: mode -1 has low bits 0xFFFF, which name no padding, so -mode gives 1, PKCS #1; mode
    // -3 gives 3, no padding. INT32_MIN is excluded because negating it overflows.
    if (mode < 0 && !known(pad) && mode != INT32_MIN) pad = (-mode) & 0xFFFF;
    if (!known(pad)) return -1;
    // The known values are 0 and RSA_PKCS1_PADDING (1) through RSA_PKCS1_PSS_PADDING (6). 0 maps
    // to RSA_NO_PADDING (3), and anything else gives -1.
    return pad == 0 ? RSA_NO_PADDING : pad;
}

// m^d mod n, constant time in d; out gets exactly k bytes.
bool RawPrivate(const BIGNUM* n, const BIGNUM* d, const unsigned char* in, size_t inLength,
                unsigned char* out, int k) {
    BnCtxPtr bctx(BN_CTX_new());
    SecretBnPtr m(BN_bin2bn(in, static_cast<int>(inLength), nullptr));
    SecretBnPtr r(BN_new());
    SecretBnPtr dc(BN_dup(d));
    if (!bctx || !m || !r || !dc) return false;
    // An input not below n is refused rather than reduced.
    if (BN_cmp(m.get(), n) >= 0) return false;
    BN_set_flags(dc.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(r.get(), m.get(), dc.get(), n, bctx.get(), nullptr))
        return false;
    // BN_bn2binpad left-pads with zeros to k bytes, so a short result still fills out.
    return BN_bn2binpad(r.get(), out, k) == k;
}

// Private-key operation from raw n and d. A non-negative mode signs: it pads the input, then
// raises it to d. A negative mode decrypts: it raises the input to d, then strips the padding.
// Only no padding and PKCS #1 v1.5 are accepted, and out must hold k bytes, the modulus length.
int RsaPrivate(const unsigned char* n, unsigned int nLength, const unsigned char* d,
               unsigned int dLength, const unsigned char* in, unsigned int inLength,
               unsigned char* out, int mode) {
    int pad = PaddingOf(mode);
    if (!n || !d || !out || (inLength && !in) || nLength == 0 || dLength == 0 ||
        nLength > kMaxModulusBytes || dLength > kMaxModulusBytes)
        return -1;
    if (pad != RSA_NO_PADDING && pad != RSA_PKCS1_PADDING) return -1;
    BnPtr bn(Bn(n, nLength));
    SecretBnPtr bd(BN_bin2bn(d, static_cast<int>(dLength), nullptr));
    if (!bn || !bd || BN_is_zero(bn.get())) return -1;
    const int k = BN_num_bytes(bn.get());
    kavra::SecureBytes block(static_cast<size_t>(k));
    if (mode >= 0) {  // sign
        if (pad == RSA_NO_PADDING) {
            // Without padding, the input must be exactly one modulus long and, read as a number,
            // below n.
            if (inLength != static_cast<unsigned>(k)) return -1;
            std::memcpy(block.data(), in, inLength);
        } else {
            // Builds 00 01 FF..FF 00 data; the k - 11 limit keeps at least eight FF bytes.
            // Example: k 128 and a 35-byte input give ps 90, with the data at offsets 93 to 127.
            if (k < 11 || inLength > static_cast<unsigned>(k - 11)) return -1;
            size_t ps = static_cast<size_t>(k) - 3 - inLength;
            block[0] = 0x00;
            block[1] = 0x01;
            std::memset(block.data() + 2, 0xFF, ps);
            block[2 + ps] = 0x00;
            if (inLength) std::memcpy(block.data() + 3 + ps, in, inLength);
        }
        return RawPrivate(bn.get(), bd.get(), block.data(), block.size(), out, k) ? k : -1;
    }
    // decrypt
    if (inLength > static_cast<unsigned>(k)) return -1;
    // A shorter input is read as a number with leading zeros; the result fills block as k bytes.
    if (!RawPrivate(bn.get(), bd.get(), in, inLength, block.data(), k)) return -1;
    if (pad == RSA_NO_PADDING) {
        std::memcpy(out, block.data(), static_cast<size_t>(k));
        return k;
    }
    // 00 02 PS(>= 8 non-zero) 00 M
    if (k < 11 || block[0] != 0x00 || block[1] != 0x02) return -1;
    // sep stays 0 when no zero byte follows, so the check below refuses a block without a
    // separator.
    size_t sep = 0;
    for (size_t i = 2; i < block.size(); ++i) {
        if (block[i] == 0) {
            sep = i;
            break;
        }
    }
    // A separator before offset 10 means fewer than eight padding bytes at offsets 2 to 9.
    if (sep < 10) return -1;
    size_t mlen = block.size() - sep - 1;
    if (mlen) std::memcpy(out, block.data() + sep + 1, mlen);
    return static_cast<int>(mlen);
}

// Little-endian 32-bit read and write for the length words in a record's first slot.
uint32_t GetLE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

extern "C" {

// Parses a PKCS #1 RSAPublicKey and returns n and e as minimal big-endian bytes. Both capacities
// are checked before either output is written, so a failure leaves both buffers untouched. A null
// n or e only reports that length.
int Ossl_RsaPublic_d2i(const unsigned char* der, unsigned int derLength, unsigned char* n,
                       unsigned int* nLength, unsigned char* e, unsigned int* eLength) {
    return Guarded(0, [&] {
        if (!der || derLength == 0 || !nLength || !eLength) return 0;
        const unsigned char* p = der;
        PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLength)));
        if (!key) return 0;
        BIGNUM* bn = nullptr;
        BIGNUM* be = nullptr;
        // Results are not checked here; a failed fetch leaves its pointer null, which the check
        // after the owners catches.
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn);
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &be);
        BnPtr on(bn), oe(be);
        if (!on || !oe) return 0;
        auto vn = BnBytes(on.get());
        auto ve = BnBytes(oe.get());
        if ((n && *nLength < vn.size()) || (e && *eLength < ve.size())) return 0;
        return (PutOut(vn.data(), vn.size(), n, nLength) && PutOut(ve.data(), ve.size(), e, eLength))
                   ? 1
                   : 0;
    });
}

// Encodes n and e as a PKCS #1 RSAPublicKey: a first pass with a null pointer measures, a second
// pass writes. The output follows PutOut's capacity rule.
int Ossl_RsaPublic_i2d(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                       unsigned int eLength, unsigned char* der, unsigned int* derLength) {
    return Guarded(0, [&] {
        if (!derLength) return 0;
        PkeyPtr key = RsaPublicKey(n, nLength, e, eLength);
        if (!key) return 0;
        int len = i2d_PublicKey(key.get(), nullptr);
        if (len <= 0) return 0;
        std::vector<unsigned char> buf(static_cast<size_t>(len));
        unsigned char* p = buf.data();
        if (i2d_PublicKey(key.get(), &p) != len) return 0;
        return PutOut(buf.data(), buf.size(), der, derLength) ? 1 : 0;
    });
}

// A non-negative mode encrypts with the public key, and a negative one recovers signed data by
// public decryption. The padding comes from PaddingOf, so mode 1 is PKCS #1 encryption and -1 is
// PKCS #1 recovery.
int Ossl_RsaPublic_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                         unsigned int eLength, const unsigned char* in, unsigned int inLength,
                         unsigned char* out, int mode) {
    return Guarded(-1, [&] {
        int pad = PaddingOf(mode);
        if (pad < 0 || !out || (inLength && !in)) return -1;
        PkeyPtr key = RsaPublicKey(n, nLength, e, eLength);
        if (!key) return -1;
        PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!ctx) return -1;
        // outLen starts at the modulus size and is passed as out's capacity, so out must hold that
        // many bytes. OpenSSL replaces it with the result length.
        size_t outLen = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        int rc;
        if (mode >= 0) {
            if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
                return -1;
            rc = EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, inLength);
        } else {
            if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) != 1)
                return -1;
            rc = EVP_PKEY_verify_recover(ctx.get(), out, &outLen, in, inLength);
        }
        return rc == 1 ? static_cast<int>(outLen) : -1;
    });
}

int Ossl_RsaPrivate_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* d,
                          unsigned int dLength, const unsigned char* in, unsigned int inLength,
                          unsigned char* out, int mode) {
    return Guarded(-1, [&] { return RsaPrivate(n, nLength, d, dLength, in, inLength, out, mode); });
}

// Converts a DER RSAPrivateKey into a record; a null record only reports the record size. All
// eight components must be present, so a key without CRT values is refused.
int Ossl_RsaPrivate_d2me(const unsigned char* der, unsigned int derLength,
                         unsigned char* record, unsigned int* recordLength) {
    return Guarded(0, [&] {
        if (!der || derLength == 0 || !recordLength) return 0;
        const unsigned char* p = der;
        PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(derLength)));
        if (!key) return 0;
        static const char* const names[kME9Components] = {
            OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        SecretBnPtr parts[kME9Components];
        for (unsigned i = 0; i < kME9Components; ++i) {
            BIGNUM* bn = nullptr;
            if (EVP_PKEY_get_bn_param(key.get(), names[i], &bn) != 1 || !bn) return 0;
            parts[i].reset(bn);
        }
        const size_t slot = static_cast<size_t>(BN_num_bytes(parts[0].get()));
        // Slot 0 must hold the 36-byte header (the tag plus eight length words), so the modulus
        // must be at least 36 bytes.
        if (slot < 4 * kME9Slots || slot > kMaxModulusBytes) return 0;
        const size_t total = slot * kME9Slots;
        if (!record) {
            *recordLength = static_cast<unsigned int>(total);
            return 1;
        }
        if (*recordLength < total) return 0;
        kavra::SecureBytes out(total);
        std::memcpy(out.data(), kMagicME9, 4);
        for (unsigned i = 0; i < kME9Components; ++i) {
            int len = BN_num_bytes(parts[i].get());
            // No component may be longer than the modulus. The record is built in a separate
            // buffer, so a failure here leaves record untouched.
            if (len < 0 || static_cast<size_t>(len) > slot) return 0;
            PutLE32(out.data() + 4 * (i + 1), static_cast<uint32_t>(len));
            BN_bn2bin(parts[i].get(), out.data() + slot * (i + 1));
        }
        std::memcpy(record, out.data(), total);
        *recordLength = static_cast<unsigned int>(total);
        return 1;
    });
}

// Checks a record's tag and sizes, then orders its CRT part so that p is not below q. If p < q, it
// swaps p with q and dp with dq and recomputes the coefficient. Returns 1 when the record already
// holds this order or was rewritten, and 0 for a malformed record or any failure.
int Ossl_CriterionPrivateKey(unsigned char* record, unsigned int length) {
    return Guarded(0, [&] {
        // The length must split into nine equal slots; a slot under 36 bytes cannot hold the
        // header.
        if (!record || length == 0 || length % kME9Slots != 0) return 0;
        const size_t slot = length / kME9Slots;
        if (slot < 4 * kME9Slots || std::memcmp(record, kMagicME9, 4) != 0) return 0;
        SecretBnPtr c[kME9Components];
        for (unsigned i = 0; i < kME9Components; ++i) {
            uint32_t len = GetLE32(record + 4 * (i + 1));
            // Bounding each length by slot keeps the read inside the component's own slot.
            if (len > slot) return 0;
            c[i].reset(BN_bin2bn(record + slot * (i + 1), static_cast<int>(len), nullptr));
            if (!c[i]) return 0;
        }
        enum { P = 3, Q = 4, DP = 5, DQ = 6, COEF = 7 };
        if (BN_cmp(c[P].get(), c[Q].get()) >= 0) return 1;
        std::swap(c[P], c[Q]);
        std::swap(c[DP], c[DQ]);
        // The CRT coefficient belongs to the order of the primes: q^-1 mod p for the new
        // p and q, or the key would sign wrongly.
        BnCtxPtr bctx(BN_CTX_new());
        SecretBnPtr coef(BN_new());
        if (!bctx || !coef || !BN_mod_inverse(coef.get(), c[Q].get(), c[P].get(), bctx.get()))
            return 0;
        c[COEF] = std::move(coef);
        // All new lengths are checked before any byte is written, so a failure leaves the record
        // as it was.
        for (unsigned i = P; i < kME9Components; ++i) {
            int len = BN_num_bytes(c[i].get());
            if (static_cast<size_t>(len) > slot) return 0;
        }
        // Rewrites slots 4 to 8 (p, q, dp, dq, coefficient) and their length words; n, e and d
        // keep their slots.
        for (unsigned i = P; i < kME9Components; ++i) {
            unsigned char* at = record + slot * (i + 1);
            // The whole slot is wiped first, so no bytes of a longer old value remain after the
            // new one.
            OPENSSL_cleanse(at, slot);
            int len = BN_num_bytes(c[i].get());
            PutLE32(record + 4 * (i + 1), static_cast<uint32_t>(len));
            BN_bn2bin(c[i].get(), at);
        }
        return 1;
    });
}

}  // extern "C"
