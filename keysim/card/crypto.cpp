#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <stdexcept>
#ifdef KAVRA_FUZZ
#include <map>
#include <mutex>
#endif

namespace kavra::keysim::card {
namespace {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <class T>
using Own = std::unique_ptr<T, CtxFree>;

Pkey Wrap(EVP_PKEY* k) { return k ? Pkey(k, PkeyFree{}) : Pkey(); }

Own<BIGNUM> Bn(ByteView v) { return Own<BIGNUM>(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }

SecureBytes BnBytes(const BIGNUM* b, size_t width) {
    size_t n = static_cast<size_t>(BN_num_bytes(b));
    if (width < n) width = n;
    SecureBytes out(width);
    if (width) BN_bn2binpad(b, out.data(), static_cast<int>(width));
    return out;
}

SecureBytes Cipher(const EVP_CIPHER* c, ByteView key, ByteView data, bool enc, bool pad, bool* ok) {
    Own<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    static const uint8_t iv[8] = {0};
    SecureBytes out(data.size() + 16);
    int l1 = 0, l2 = 0;
    *ok = ctx && EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, enc ? 1 : 0) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
          EVP_CipherUpdate(ctx.get(), out.data(), &l1, data.data(), static_cast<int>(data.size())) == 1 &&
          EVP_CipherFinal_ex(ctx.get(), out.data() + l1, &l2) == 1;
    out.resize(*ok ? static_cast<size_t>(l1 + l2) : 0);
    return out;
}

SecureBytes MustCipher(const EVP_CIPHER* c, ByteView key, ByteView data, bool enc, bool pad) {
    if (key.size() != 16) throw std::invalid_argument("triple DES key must be 16 bytes");
    bool ok = false;
    SecureBytes out = Cipher(c, key, data, enc, pad, &ok);
    if (!ok) throw std::runtime_error("cipher failed");
    return out;
}

// Minimal DER reader for the SM2 ciphertext structure.
bool DerItem(ByteView in, size_t& pos, uint8_t tag, ByteView& value) {
    if (pos + 2 > in.size() || in[pos] != tag) return false;
    size_t len = in[pos + 1];
    pos += 2;
    if (len & 0x80) {
        size_t nb = len & 0x7F;
        if (nb == 0 || nb > 3 || pos + nb > in.size()) return false;
        len = 0;
        for (size_t i = 0; i < nb; ++i) len = (len << 8) | in[pos++];
    }
    if (len > in.size() - pos) return false;
    value = in.subspan(pos, len);
    pos += len;
    return true;
}

void DerPut(Bytes& out, uint8_t tag, ByteView v) {
    out.push_back(tag);
    size_t n = v.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        PutU16(out, static_cast<uint16_t>(n));
    }
    Append(out, v);
}

void DerInteger(Bytes& out, ByteView v) {
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    Bytes val;
    if (v.empty() || (v[i] & 0x80)) val.push_back(0);
    val.insert(val.end(), v.begin() + static_cast<long>(i), v.end());
    if (val.empty()) val.push_back(0);
    DerPut(out, 0x02, val);
}

Bytes Left32(ByteView v) {
    while (v.size() > 32 && v[0] == 0) v = v.subspan(1);
    Bytes out(32 - std::min<size_t>(32, v.size()), 0);
    Append(out, v.size() > 32 ? v.last(32) : v);
    return out;
}

}  // namespace

std::string Hex(ByteView v) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t b : v) {
        s.push_back(d[b >> 4]);
        s.push_back(d[b & 15]);
    }
    return s;
}

Bytes FromHex(std::string_view hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int h = nib(hex[i]), l = nib(hex[i + 1]);
        if (h < 0 || l < 0) throw std::invalid_argument("bad hex digit");
        out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    return out;
}

Bytes RandomBytes(size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

SecureBytes Digest(const char* name, ByteView data) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    SecureBytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(len);
    return out;
}

SecureBytes Md5(ByteView data) { return Digest("MD5", data); }

SecureBytes Pbkdf2(ByteView secret, ByteView salt, int iterations) {
    SecureBytes out(32);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()),
                          salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                          out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

SecureBytes Des3EcbEncrypt(ByteView key, ByteView data) { return MustCipher(EVP_des_ede_ecb(), key, data, true, false); }
SecureBytes Des3EcbDecrypt(ByteView key, ByteView data) { return MustCipher(EVP_des_ede_ecb(), key, data, false, false); }
SecureBytes Des3CbcEncrypt(ByteView key, ByteView data, bool pad) {
    return MustCipher(EVP_des_ede_cbc(), key, data, true, pad);
}
std::optional<SecureBytes> Des3CbcDecrypt(ByteView key, ByteView data, bool pad) {
    if (key.size() != 16 || data.empty() || data.size() % 8) return std::nullopt;
    bool ok = false;
    SecureBytes out = Cipher(EVP_des_ede_cbc(), key, data, false, pad, &ok);
    if (!ok) return std::nullopt;
    return out;
}

SecureBytes RetailMac(ByteView key, ByteView data) {
    if (key.size() != 16 || data.empty() || data.size() % 8) throw std::invalid_argument("MAC input");
    // Single DES under K1 is triple DES with K1 twice (single DES is not in the default provider).
    SecureBytes k1(key.begin(), key.begin() + 8);
    Append(k1, ByteView(key.data(), 8));
    SecureBytes h(8, 0);
    size_t blocks = data.size() / 8;
    for (size_t b = 0; b + 1 < blocks; ++b) {
        for (int i = 0; i < 8; ++i) h[i] ^= data[b * 8 + i];
        h = Des3EcbEncrypt(k1, h);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= data[(blocks - 1) * 8 + i];
    return Des3EcbEncrypt(key, h);
}

uint16_t Crc16Arc(ByteView data) {
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

Pkey RsaGenerate(int bits) {
#ifdef KAVRA_FUZZ
    // Fuzzing builds only: one key per size, generated once, so that an input that
    // generates a key pair costs no more than one that signs.
    static std::mutex mu;
    static std::map<int, Pkey> made;
    std::lock_guard lock(mu);
    if (auto it = made.find(bits); it != made.end()) return it->second;
#endif
    Pkey k = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!k) throw std::runtime_error("RSA key generation failed");
#ifdef KAVRA_FUZZ
    made[bits] = k;
#endif
    return k;
}

Pkey RsaFromParts(ByteView n, ByteView e, ByteView d, ByteView p, ByteView q, ByteView dp, ByteView dq,
                  ByteView qinv) {
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return {};
    std::vector<Own<BIGNUM>> keep;
    auto push = [&](const char* name, ByteView v) {
        keep.push_back(Bn(v));
        return keep.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
    };
    bool priv = !d.empty();
    if (!push(OSSL_PKEY_PARAM_RSA_N, n) || !push(OSSL_PKEY_PARAM_RSA_E, e)) return {};
    if (priv && (!push(OSSL_PKEY_PARAM_RSA_D, d) || !push(OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
                 !push(OSSL_PKEY_PARAM_RSA_FACTOR2, q) || !push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) ||
                 !push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) || !push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv)))
        return {};
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return {};
    return Wrap(out);
}

SecureBytes PkeyBn(EVP_PKEY* k, const char* name, size_t width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return {};
    Own<BIGNUM> b(raw);
    return BnBytes(b.get(), width);
}

int PkeyBits(EVP_PKEY* k) { return EVP_PKEY_get_bits(k); }

bool RsaHasPrivate(EVP_PKEY* k) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_D, &raw) != 1) return false;
    BN_clear_free(raw);
    return true;
}

SecureBytes RsaRawPrivate(EVP_PKEY* k, ByteView block) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(k));
    SecureBytes out(len);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), out.data(), &len, block.data(), block.size()) != 1)
        throw std::runtime_error("raw RSA operation failed");
    out.resize(len);
    return out;
}

std::optional<SecureBytes> RsaRawPublic(EVP_PKEY* k, ByteView block) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(k));
    if (block.size() != len) return std::nullopt;
    SecureBytes out(len);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, block.data(), block.size()) != 1)
        return std::nullopt;
    // Left-pad to the modulus size.
    SecureBytes full(static_cast<size_t>(EVP_PKEY_get_size(k)) - len, 0);
    Append(full, ByteView(out.data(), len));
    return full;
}

PkeyCtx RsaSignContext(EVP_PKEY* k) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return nullptr;
    return ctx;
}

std::optional<Bytes> RsaSignPkcs1(EVP_PKEY_CTX* ctx, ByteView tbs) {
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign(ctx, nullptr, &len, tbs.data(), tbs.size()) != 1) return std::nullopt;
    Bytes out(len);
    if (EVP_PKEY_sign(ctx, out.data(), &len, tbs.data(), tbs.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<Bytes> RsaSignPkcs1(EVP_PKEY* k, ByteView tbs) {
    PkeyCtx ctx = RsaSignContext(k);
    return RsaSignPkcs1(ctx.get(), tbs);
}

std::optional<Bytes> RsaEncryptPkcs1(EVP_PKEY* k, ByteView data) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(k));
    Bytes out(len);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<SecureBytes> RsaDecryptPkcs1(EVP_PKEY* k, ByteView data) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(k));
    if (data.size() != len) return std::nullopt;
    SecureBytes out(len);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1)
        return std::nullopt;
    out.resize(len);
    return out;
}

const char* HashName(int code) {
    switch (code) {
        case 0: return "SHA1";
        case 1: return "MD5";
        case 2: return "SHA256";
        case 3: return "SHA384";
        case 4: return "SHA512";
        case 5: return "SM3";
        default: return nullptr;
    }
}

std::optional<Bytes> DigestInfo(int code, ByteView digest) {
    static const std::array<std::pair<size_t, Bytes>, 6> prefixes = {{
        {20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
        {16, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
        {32, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
        {48, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
        {64, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
        {32, {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20}},
    }};
    if (code < 0 || code > 5 || digest.size() != prefixes[static_cast<size_t>(code)].first) return std::nullopt;
    Bytes out = prefixes[static_cast<size_t>(code)].second;
    Append(out, digest);
    return out;
}

Pkey Sm2Generate() {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* out = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &out) != 1)
        throw std::runtime_error("SM2 key generation failed");
    return Wrap(out);
}

Pkey Sm2FromParts(ByteView priv, ByteView point) {
    Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    Own<BIGNUM> d;
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return {};
    if (!priv.empty()) {
        d = Bn(priv);
        if (!d || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) return {};
    }
    Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                          params.get()) != 1)
        return {};
    return Wrap(out);
}

Bytes Sm2Point(EVP_PKEY* k) {
    Bytes out(65);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 || len != 65)
        return {};
    return out;
}

std::optional<Bytes> Sm2SignDigest(EVP_PKEY* k, ByteView e) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    Bytes der(static_cast<size_t>(EVP_PKEY_get_size(k)) + 16);
    size_t len = der.size();
    if (e.size() != 32 || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) != 1)
        return std::nullopt;
    const uint8_t* p = der.data();
    Own<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) return std::nullopt;
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Bytes out(64);
    BN_bn2binpad(r, out.data(), 32);
    BN_bn2binpad(s, out.data() + 32, 32);
    return out;
}

std::optional<Bytes> Sm2E(EVP_PKEY* k, ByteView id, ByteView message) {
    static const Bytes curve = FromHex(
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    Bytes point = Sm2Point(k);
    if (point.size() != 65 || id.size() > 8191) return std::nullopt;
    Bytes zin;
    PutU16(zin, static_cast<uint16_t>(id.size() * 8));
    Append(zin, id);
    Append(zin, curve);
    Append(zin, ByteView(point).subspan(1));
    SecureBytes z = Digest("SM3", zin);
    Bytes ein(z.begin(), z.end());
    Append(ein, message);
    SecureBytes e = Digest("SM3", ein);
    return Bytes(e.begin(), e.end());
}

bool Sm2VerifyDigest(EVP_PKEY* k, ByteView e, ByteView rs) {
    if (rs.size() != 64 || e.size() != 32) return false;
    Own<ECDSA_SIG> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    int dlen = i2d_ECDSA_SIG(sig.get(), &der);
    if (dlen <= 0) return false;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(dlen), e.data(), e.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

std::optional<Bytes> Sm2Encrypt(EVP_PKEY* k, ByteView msg) {
    if (msg.empty()) return std::nullopt;
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1)
        return std::nullopt;
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, msg.data(), msg.size()) != 1) return std::nullopt;
    der.resize(len);
    ByteView in(der), seq, x, y, c3, c2;
    size_t pos = 0, ipos = 0;
    if (!DerItem(in, pos, 0x30, seq) || !DerItem(seq, ipos, 0x02, x) || !DerItem(seq, ipos, 0x02, y) ||
        !DerItem(seq, ipos, 0x04, c3) || !DerItem(seq, ipos, 0x04, c2))
        return std::nullopt;
    Bytes out{0x04};
    Append(out, Left32(x));
    Append(out, Left32(y));
    Append(out, c2);
    Append(out, c3);
    return out;
}

std::optional<SecureBytes> Sm2Decrypt(EVP_PKEY* k, ByteView raw) {
    if (raw.size() <= 97) return std::nullopt;
    Bytes body;
    DerInteger(body, raw.subspan(1, 32));
    DerInteger(body, raw.subspan(33, 32));
    DerPut(body, 0x04, raw.last(32));
    DerPut(body, 0x04, raw.subspan(65, raw.size() - 97));
    Bytes der;
    DerPut(der, 0x30, body);
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
        return std::nullopt;
    SecureBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace kavra::keysim::card

namespace kavra::keysim::card {

std::optional<SecureBytes> RsaPrivateExponent(ByteView n, ByteView e, ByteView p, ByteView q) {
    struct CtxDel {
        void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    };
    std::unique_ptr<BN_CTX, CtxDel> ctx(BN_CTX_new());
    auto bn = [](ByteView v) {
        return std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr),
                                                          BN_clear_free);
    };
    auto N = bn(n), E = bn(e), P = bn(p), Q = bn(q);
    auto nn = bn({}), p1 = bn({}), q1 = bn({}), phi = bn({});
    if (!ctx || !N || !E || !P || !Q || !nn || !p1 || !q1 || !phi) return std::nullopt;
    if (BN_is_zero(P.get()) || BN_is_zero(Q.get()) || BN_is_zero(E.get())) return std::nullopt;
    if (BN_mul(nn.get(), P.get(), Q.get(), ctx.get()) != 1 || BN_cmp(nn.get(), N.get()) != 0) return std::nullopt;
    if (BN_sub(p1.get(), P.get(), BN_value_one()) != 1 || BN_sub(q1.get(), Q.get(), BN_value_one()) != 1 ||
        BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1)
        return std::nullopt;
    BIGNUM* d = BN_mod_inverse(nullptr, E.get(), phi.get(), ctx.get());
    if (!d) return std::nullopt;
    SecureBytes out(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, out.data());
    BN_clear_free(d);
    return out;
}

}  // namespace kavra::keysim::card
