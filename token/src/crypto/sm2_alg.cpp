/*
 * Provides SM3 hashing, SM2 key handling, the Z and e digests, SM2 encryption to DER, conversion
 * of that DER to the raw C1 || C2 || C3 layout, raw decryption and signature verification. CSm2Key
 * holds the curve group, the public point and an optional private value. SM2_KEY_new_by_curve_name
 * creates one, and SetPublic or SetPrivate must fill it before any operation. SM3_CTX wraps an
 * OpenSSL digest context and serves every hash in Z, e, KDF, encryption and decryption. Encryption
 * and decryption work directly on OpenSSL EC arithmetic, while verification converts the key with
 * ToEvp and leaves the check to OpenSSL.
 */
#include "crypto/sm2_alg.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/openssl_ctx.h"
#include "kavra/secure_bytes.h"

namespace Kavra {
namespace {

using namespace crypto;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_clear_free>>;
using AnyStack = STACK_OF(ASN1_TYPE);

const EVP_MD* Sm3() { return DigestFor(8); }

// Writes the affine x and y of p as 32-byte big-endian values, left-padded with zeros; fails if
// either does not fit in 32 bytes.
bool Coordinates(const EC_GROUP* g, const EC_POINT* p, unsigned char* x, unsigned char* y,
                 BN_CTX* ctx) {
    BnPtr bx(BN_new()), by(BN_new());
    if (!bx || !by || !EC_POINT_get_affine_coordinates(g, p, bx.get(), by.get(), ctx)) return false;
    return BN_bn2binpad(bx.get(), x, kSm2FieldBytes) == static_cast<int>(kSm2FieldBytes) &&
           BN_bn2binpad(by.get(), y, kSm2FieldBytes) == static_cast<int>(kSm2FieldBytes);
}

// Frees the stack together with every ASN1_TYPE it holds, so items pushed before a later failure
// are released with it.
struct AnyStackFree {
    void operator()(AnyStack* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using AnyStackPtr = std::unique_ptr<AnyStack, AnyStackFree>;

// Converts n big-endian bytes to an ASN.1 INTEGER and appends it. After ASN1_TYPE_set the type
// owns the integer, so freeing t on a failed push releases both; before that point each is freed
// separately.
bool PushInteger(AnyStack* seq, const unsigned char* be, size_t n) {
    BnPtr bn(BN_bin2bn(be, static_cast<int>(n), nullptr));
    ASN1_INTEGER* ai = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!ai || !t) {
        ASN1_INTEGER_free(ai);
        ASN1_TYPE_free(t);
        return false;
    }
    ASN1_TYPE_set(t, V_ASN1_INTEGER, ai);
    if (!sk_ASN1_TYPE_push(seq, t)) {
        ASN1_TYPE_free(t);
        return false;
    }
    return true;
}

// Follows the same ownership path as PushInteger, for an OCTET STRING holding a copy of the n
// bytes.
bool PushOctets(AnyStack* seq, const unsigned char* data, size_t n) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!os || !t || !ASN1_OCTET_STRING_set(os, data, static_cast<int>(n))) {
        ASN1_OCTET_STRING_free(os);
        ASN1_TYPE_free(t);
        return false;
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, os);
    if (!sk_ASN1_TYPE_push(seq, t)) {
        ASN1_TYPE_free(t);
        return false;
    }
    return true;
}

}  // namespace

int OpenSSL_add_sm3_digest() { return Sm3() ? 1 : 0; }

// Succeeds only when the produced digest is exactly 32 bytes; empty input may come with a null
// data pointer.
int SM3(const unsigned char* data, size_t length, unsigned char* out) {
    const EVP_MD* md = Sm3();
    if (!md || !out || (length && !data)) return 0;
    unsigned int n = 0;
    return EVP_Digest(data, length, out, &n, md, nullptr) == 1 && n == kSm3DigestBytes ? 1 : 0;
}

// md may be null if allocation fails; SM3_Init, SM3_Update and SM3_Final each check it and then
// return 0.
SM3_CTX::SM3_CTX() : md(EVP_MD_CTX_new()) {}
SM3_CTX::~SM3_CTX() { EVP_MD_CTX_free(md); }

int SM3_Init(SM3_CTX* ctx) {
    return ctx && ctx->md && Sm3() && EVP_DigestInit_ex2(ctx->md, Sm3(), nullptr) == 1 ? 1 : 0;
}
int SM3_Update(SM3_CTX* ctx, const void* data, size_t length) {
    if (!ctx || !ctx->md || (length && !data)) return 0;
    return length == 0 || EVP_DigestUpdate(ctx->md, data, length) == 1 ? 1 : 0;
}
// out needs room for 32 bytes, and the context must have been through SM3_Init.
int SM3_Final(unsigned char* out, SM3_CTX* ctx) {
    unsigned int n = 0;
    return ctx && ctx->md && out && EVP_DigestFinal_ex(ctx->md, out, &n) == 1 ? 1 : 0;
}

// ---- key ------------------------------------------------------------------------------

CSm2Key::CSm2Key() : group_(EC_GROUP_new_by_curve_name(NID_sm2)) {}

// The key owns all three objects; priv_ is cleared as it is freed.
CSm2Key::~CSm2Key() {
    EC_POINT_free(pub_);
    BN_clear_free(priv_);
    EC_GROUP_free(group_);
}

// Accepts any encoding EC_POINT_oct2point parses, but only for a finite point on the curve. pub_
// is replaced only on success, so a rejected call keeps the previous point, and priv_ is left as
// it was.
bool CSm2Key::SetPublic(const unsigned char* octets, size_t length) {
    if (!group_ || !octets || length == 0) return false;
    PointPtr p(EC_POINT_new(group_));
    BnCtxPtr ctx(BN_CTX_new());
    if (!p || !ctx || !EC_POINT_oct2point(group_, p.get(), octets, length, ctx.get()) ||
        EC_POINT_is_at_infinity(group_, p.get()) || EC_POINT_is_on_curve(group_, p.get(), ctx.get()) != 1)
        return false;
    EC_POINT_free(pub_);
    pub_ = p.release();
    return true;
}

// d is at most 32 big-endian bytes. limit becomes n - 1 and d must be below it, so d ranges over
// 1..n-2. The public point is recomputed as d*G, and both fields are replaced only after every
// step succeeds.
bool CSm2Key::SetPrivate(const unsigned char* d, size_t length) {
    if (!group_ || !d || length == 0 || length > kSm2FieldBytes) return false;
    SecretBnPtr bd(BN_bin2bn(d, static_cast<int>(length), nullptr));
    BnPtr limit(BN_dup(EC_GROUP_get0_order(group_)));
    PointPtr p(EC_POINT_new(group_));
    BnCtxPtr ctx(BN_CTX_new());
    if (!bd || !limit || !p || !ctx || !BN_sub_word(limit.get(), 1)) return false;
    if (BN_is_zero(bd.get()) || BN_cmp(bd.get(), limit.get()) >= 0) return false;  // 1..n-2
    if (!EC_POINT_mul(group_, p.get(), bd.get(), nullptr, nullptr, ctx.get())) return false;
    EC_POINT_free(pub_);
    pub_ = p.release();
    BN_clear_free(priv_);
    priv_ = bd.release();
    return true;
}

// The caller owns the returned key. The point is serialised uncompressed in 65 bytes and imported
// as a public-only SM2 key, so the private value is not carried over.
EVP_PKEY* CSm2Key::ToEvp() const {
    if (!group_ || !pub_) return nullptr;
    unsigned char oct[1 + 2 * kSm2FieldBytes];
    BnCtxPtr bctx(BN_CTX_new());
    if (EC_POINT_point2oct(group_, pub_, POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                           bctx.get()) != sizeof oct)
        return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct),
        OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return key;
}

// Returns null when the curve group could not be created.
std::unique_ptr<CSm2Key> SM2_KEY_new_by_curve_name() {
    auto key = std::make_unique<CSm2Key>();
    if (!key->valid()) return nullptr;
    return key;
}

// ---- Z and e --------------------------------------------------------------------------

int SM2_do_sm3_id(const unsigned char* id, size_t idLength, unsigned char* out, const CSm2Key& key) {
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), where ENTL is the identity length in
    // bits as two big-endian bytes. The cap of 0x1FFF bytes keeps the bit count within 16 bits,
    // since 0x1FFF * 8 = 65528. A 16-byte id gives 128 bits, so ENTL is 0x00 0x80.
    if (!key.valid() || !key.hasPublic() || !out || (idLength && !id) || idLength > 0x1FFF)
        return 0;
    const EC_GROUP* g = key.group();
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new());
    if (!ctx || !p || !a || !b || !EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx.get()))
        return 0;
    // The six 32-byte fields are contiguous, so one update hashes all 192 bytes in the required
    // order.
    unsigned char fields[6][kSm2FieldBytes];
    if (BN_bn2binpad(a.get(), fields[0], kSm2FieldBytes) < 0 ||
        BN_bn2binpad(b.get(), fields[1], kSm2FieldBytes) < 0 ||
        !Coordinates(g, EC_GROUP_get0_generator(g), fields[2], fields[3], ctx.get()) ||
        !Coordinates(g, key.pub(), fields[4], fields[5], ctx.get()))
        return 0;
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    SM3_CTX c;
    if (!SM3_Init(&c) || !SM3_Update(&c, entl, 2) || !SM3_Update(&c, id, idLength) ||
        !SM3_Update(&c, fields, sizeof fields) || !SM3_Final(out, &c))
        return 0;
    return static_cast<int>(kSm3DigestBytes);
}

// e = SM3(Z || message). Any failure of Z, including a key without a public point, yields 0.
int SM2_do_sm3(const unsigned char* id, size_t idLength, const unsigned char* message,
               size_t messageLength, unsigned char* out, const CSm2Key& key) {
    unsigned char z[kSm3DigestBytes];
    if (SM2_do_sm3_id(id, idLength, z, key) != static_cast<int>(kSm3DigestBytes)) return 0;
    SM3_CTX c;
    if (!SM3_Init(&c) || !SM3_Update(&c, z, sizeof z) || !SM3_Update(&c, message, messageLength) ||
        !SM3_Final(out, &c))
        return 0;
    return static_cast<int>(kSm3DigestBytes);
}

// Concatenates SM3(input || ct) for ct = 1, 2, ... as 4-byte big-endian counters and truncates the
// result. For 70 output bytes, counters 1, 2 and 3 give 32 bytes, 32 bytes and the first 6 bytes
// of the third block. An outputLength of 0 writes nothing and returns true.
bool KDF(const unsigned char* input, size_t inputLength, size_t outputLength, unsigned char* out) {
    if ((outputLength && !out) || (inputLength && !input)) return false;
    unsigned char block[kSm3DigestBytes];
    uint32_t counter = 1;
    for (size_t done = 0; done < outputLength; ++counter) {
        const unsigned char ct[4] = {static_cast<unsigned char>(counter >> 24),
                                     static_cast<unsigned char>(counter >> 16),
                                     static_cast<unsigned char>(counter >> 8),
                                     static_cast<unsigned char>(counter)};
        SM3_CTX c;
        if (!SM3_Init(&c) || !SM3_Update(&c, input, inputLength) || !SM3_Update(&c, ct, 4) ||
            !SM3_Final(block, &c))
            return false;
        size_t n = std::min(sizeof block, outputLength - done);
        std::memcpy(out + done, block, n);
        done += n;
    }
    OPENSSL_cleanse(block, sizeof block);
    return true;
}

// ---- encryption ---------------------------------------------------------------------

std::vector<unsigned char> SM2_encrypt(const unsigned char* message, size_t messageLength,
                                       const CSm2Key& key) {
    // Messages above 0x7FFFFFF bytes are refused; an empty message is allowed.
    if (!key.valid() || !key.hasPublic() || (messageLength && !message) || messageLength > 0x7FFFFFF)
        return {};
    const EC_GROUP* g = key.group();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    BnCtxPtr ctx(BN_CTX_new());
    SecretBnPtr k(BN_new());
    PointPtr c1(EC_POINT_new(g)), kp(EC_POINT_new(g));
    if (!ctx || !k || !c1 || !kp) return {};
    unsigned char x1[kSm2FieldBytes], y1[kSm2FieldBytes];
    kavra::SecureBytes x2y2(2 * kSm2FieldBytes);
    kavra::SecureBytes t(messageLength);
    // Each attempt draws a fresh k in 1..n-1, computes C1 = k*G and (x2, y2) = k*P, and derives a
    // key stream t of the message length from x2 || y2. After 100 draws that each give an all-zero
    // t, the function returns empty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        do {
            if (!BN_priv_rand_range_ex(k.get(), n, 0, ctx.get())) return {};
        } while (BN_is_zero(k.get()));
        if (!EC_POINT_mul(g, c1.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            !EC_POINT_mul(g, kp.get(), nullptr, key.pub(), k.get(), ctx.get()) ||
            !Coordinates(g, c1.get(), x1, y1, ctx.get()) ||
            !Coordinates(g, kp.get(), x2y2.data(), x2y2.data() + kSm2FieldBytes, ctx.get()) ||
            !KDF(x2y2.data(), x2y2.size(), messageLength, t.data()))
            return {};
        unsigned char any = 0;
        for (size_t i = 0; i < messageLength; ++i) any |= t[i];
        // An empty message has no key stream to test, so the first draw is used.
        if (any || messageLength == 0) {
            std::vector<unsigned char> c2(messageLength);
            for (size_t i = 0; i < messageLength; ++i) c2[i] = message[i] ^ t[i];
            unsigned char c3[kSm3DigestBytes];
            SM3_CTX h;
            // C3 = SM3(x2 || M || y2), taken over the plaintext.
            if (!SM3_Init(&h) || !SM3_Update(&h, x2y2.data(), kSm2FieldBytes) ||
                !SM3_Update(&h, message, messageLength) ||
                !SM3_Update(&h, x2y2.data() + kSm2FieldBytes, kSm2FieldBytes) || !SM3_Final(c3, &h))
                return {};
            // The DER sequence is ordered x1, y1, C3, C2; SM2_CipherDerToRaw later moves C3 after
            // C2.
            AnyStackPtr seq(sk_ASN1_TYPE_new_null());
            if (!seq || !PushInteger(seq.get(), x1, sizeof x1) || !PushInteger(seq.get(), y1, sizeof y1) ||
                !PushOctets(seq.get(), c3, sizeof c3) || !PushOctets(seq.get(), c2.data(), c2.size()))
                return {};
            unsigned char* der = nullptr;
            int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
            if (len <= 0) return {};
            std::vector<unsigned char> out(der, der + len);
            OPENSSL_free(der);
            return out;
        }
        // An all-zero key stream would leave the message in clear: draw a new k.
    }
    return {};
}

// Expects exactly INTEGER, INTEGER, OCTET STRING, OCTET STRING, with a 32-byte C3, and writes 04
// || x1 || y1 || C2 || C3. Each coordinate is left-padded to 32 bytes and rejected if it is
// negative or longer. A 10-byte C2 yields 107 bytes, with C2 at offsets 65..74 and C3 at 75..106.
std::vector<unsigned char> SM2_CipherDerToRaw(const unsigned char* der, size_t length) {
    if (!der || length == 0 || length > 0x7FFFFFFF) return {};
    const unsigned char* p = der;
    AnyStackPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(length)));
    if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return {};
    const ASN1_TYPE* items[4];
    for (int i = 0; i < 4; ++i) items[i] = sk_ASN1_TYPE_value(seq.get(), i);
    if (ASN1_TYPE_get(items[0]) != V_ASN1_INTEGER || ASN1_TYPE_get(items[1]) != V_ASN1_INTEGER ||
        ASN1_TYPE_get(items[2]) != V_ASN1_OCTET_STRING || ASN1_TYPE_get(items[3]) != V_ASN1_OCTET_STRING)
        return {};
    const ASN1_OCTET_STRING* c3 = items[2]->value.octet_string;
    const ASN1_OCTET_STRING* c2 = items[3]->value.octet_string;
    if (ASN1_STRING_length(c3) != static_cast<int>(kSm3DigestBytes)) return {};
    std::vector<unsigned char> raw(kSm2RawCipherOverhead + static_cast<size_t>(ASN1_STRING_length(c2)));
    raw[0] = 0x04;
    for (int i = 0; i < 2; ++i) {
        BnPtr bn(ASN1_INTEGER_to_BN(items[i]->value.integer, nullptr));
        if (!bn || BN_is_negative(bn.get()) ||
            BN_bn2binpad(bn.get(), raw.data() + 1 + kSm2FieldBytes * static_cast<size_t>(i), kSm2FieldBytes) < 0)
            return {};
    }
    const size_t c2len = static_cast<size_t>(ASN1_STRING_length(c2));
    if (c2len) std::memcpy(raw.data() + 1 + 2 * kSm2FieldBytes, ASN1_STRING_get0_data(c2), c2len);
    std::memcpy(raw.data() + 1 + 2 * kSm2FieldBytes + c2len, ASN1_STRING_get0_data(c3), kSm3DigestBytes);
    return raw;
}

size_t SM2_decrypt(const unsigned char* raw, size_t length, unsigned char* out, const CSm2Key& key) {
    // Any length of at least 97 passes, so mlen = length - 97. With mlen 0 the key-stream check
    // below finds no nonzero byte and the function returns 0, the same value as a failure. out
    // needs mlen bytes and is written only after C3 matches.
    if (!raw || length <= kSm2RawCipherOverhead - 1 || !out || !key.hasPrivate()) return 0;
    const size_t mlen = length - kSm2RawCipherOverhead;
    const EC_GROUP* g = key.group();
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr x(BN_bin2bn(raw + 1, kSm2FieldBytes, nullptr));
    BnPtr y(BN_bin2bn(raw + 1 + kSm2FieldBytes, kSm2FieldBytes, nullptr));
    PointPtr c1(EC_POINT_new(g)), s(EC_POINT_new(g));
    if (!ctx || !x || !y || !c1 || !s) return 0;
    // The first byte is not examined; C1 must be a point of the curve.
    if (!EC_POINT_set_affine_coordinates(g, c1.get(), x.get(), y.get(), ctx.get()) ||
        EC_POINT_is_on_curve(g, c1.get(), ctx.get()) != 1)
        return 0;
    // [h]C1 with cofactor 1 is C1 itself, which is not the point at infinity here.
    if (!EC_POINT_mul(g, s.get(), nullptr, c1.get(), key.priv(), ctx.get())) return 0;
    kavra::SecureBytes x2y2(2 * kSm2FieldBytes);
    kavra::SecureBytes t(mlen);
    if (!Coordinates(g, s.get(), x2y2.data(), x2y2.data() + kSm2FieldBytes, ctx.get()) ||
        !KDF(x2y2.data(), x2y2.size(), mlen, t.data()))
        return 0;
    // A key stream with no nonzero byte is refused, mirroring the redraw in SM2_encrypt.
    unsigned char any = 0;
    for (size_t i = 0; i < mlen; ++i) any |= t[i];
    if (!any) return 0;
    const unsigned char* c2 = raw + 1 + 2 * kSm2FieldBytes;
    const unsigned char* c3 = c2 + mlen;
    kavra::SecureBytes m(mlen);
    for (size_t i = 0; i < mlen; ++i) m[i] = c2[i] ^ t[i];
    unsigned char u[kSm3DigestBytes];
    SM3_CTX h;
    if (!SM3_Init(&h) || !SM3_Update(&h, x2y2.data(), kSm2FieldBytes) ||
        !SM3_Update(&h, m.data(), mlen) ||
        !SM3_Update(&h, x2y2.data() + kSm2FieldBytes, kSm2FieldBytes) || !SM3_Final(u, &h))
        return 0;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, and m is copied to out only
    // when the recomputed hash matches C3.
    if (CRYPTO_memcmp(u, c3, kSm3DigestBytes) != 0) return 0;
    std::memcpy(out, m.data(), mlen);
    return mlen;
}

// ---- verification -------------------------------------------------------------------

int SM2_verify(const unsigned char* digest, size_t digestLength, const unsigned char* der,
               size_t derLength, const CSm2Key& key) {
    // Argument errors and OpenSSL setup failures give -1; a digest longer than 32 bytes gives 0
    // without calling OpenSSL.
    if (!key.hasPublic() || !der || derLength == 0 || (digestLength && !digest)) return -1;
    if (digestLength > kSm3DigestBytes) return 0;  // longer than the order: not a valid e
    PkeyPtr pkey(key.ToEvp());
    if (!pkey) return -1;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
    // The digest bytes go to EVP_PKEY_verify as the value that was signed. Any result other than
    // 1, including OpenSSL's negative error codes, is reported as 0.
    int rc = EVP_PKEY_verify(ctx.get(), der, derLength, digest, digestLength);
    return rc == 1 ? 1 : 0;
}

}  // namespace Kavra
