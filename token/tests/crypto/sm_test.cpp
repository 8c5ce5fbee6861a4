// SM3 and SM2: the standard's digest examples, verification and encryption in the
// forms of this system, cross-checked with OpenSSL's own SM2.
#include <kavra/ossl.h>

#include <openssl/ec.h>

#include <cstring>

#include "../../src/crypto/sm2_alg.h"
#include "crypto_test_util.h"

using namespace kavra::test;

namespace {

const char* kAbcDigest = "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0";
const char* kAbcd16Digest = "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732";
const char* kOrderHex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// An OpenSSL SM2 key together with its public coordinates x and y and its private scalar d, each
// held as 32 big-endian bytes, which is the form the Ossl_ and Kavra functions take.
struct Sm2Pair {
    Pkey key;
    Bytes x, y, d;
};

Sm2Pair NewPair() {
    Sm2Pair p;
    p.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // The uncompressed public point is 65 bytes: the 0x04 tag, then x in bytes 1 to 32 and y in
    // bytes 33 to 64, which the two assign calls split apart.
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(p.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), 65, &len);
    p.x.assign(point.begin() + 1, point.begin() + 33);
    p.y.assign(point.begin() + 33, point.end());
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(p.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
    p.d.resize(32);
    // Pads d on the left to 32 bytes, so a scalar with leading zero bytes keeps its width;
    // BN_clear_free then wipes the temporary.
    BN_bn2binpad(d, p.d.data(), 32);
    BN_clear_free(d);
    return p;
}

// Rebuilds the 65-byte uncompressed point 0x04 || x || y that Ossl_Z_SM3 and CSm2Key::SetPublic
// take.
Bytes Point(const Sm2Pair& p) {
    Bytes pt{0x04};
    pt.insert(pt.end(), p.x.begin(), p.x.end());
    pt.insert(pt.end(), p.y.begin(), p.y.end());
    return pt;
}

// Turns a DER SEQUENCE of two INTEGERs into the 64-byte r || s form, each half left-padded to 32
// bytes; unparsable input gives an empty vector, which callers then see as a size mismatch.
Bytes DerToRaw(const Bytes& der) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes raw(64);
    if (!sig) return {};
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
}

// OpenSSL's SM2 signature with SM3 and the given identity (it computes Z itself).
Bytes SignWithId(EVP_PKEY* key, const Bytes& id, const Bytes& msg) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The identity is set on the key context, and that context is attached before DigestSignInit
    // so the signature covers Z and the message; the md context does not take ownership of pctx,
    // hence the separate free.
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key);
    size_t len = 0;
    // The first call, with a null buffer, only yields the maximum DER length; the second writes
    // the signature and may shorten len.
    EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size());
    Bytes der(len);
    EVP_DigestSign(md, der.data(), &len, msg.data(), msg.size());
    der.resize(len);
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return DerToRaw(der);
}

// OpenSSL's SM2 signature on a digest given as is.
Bytes SignDigest(EVP_PKEY* key, const Bytes& e) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // 80 bytes covers the DER of two 32-byte integers with their headers, which is at most 72
    // bytes; len carries that capacity in and the real length out.
    size_t len = 80;
    Bytes der(len);
    EVP_PKEY_sign(ctx, der.data(), &len, e.data(), e.size());
    der.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return DerToRaw(der);
}

int Verify(const Sm2Pair& p, const Bytes& msg, const Bytes& sig, const Bytes& id, int mode) {
    // Always passes 64 as the signature length; mode 0 treats msg as the digest, while mode 1 uses
    // id to form Z first, as the tests below show.
    return Ossl_SM2_Verify(p.x.data(), p.y.data(), msg.data(), static_cast<unsigned>(msg.size()),
                           sig.data(), 64, id.data(), mode);
}

Bytes Encrypt(const Sm2Pair& p, const Bytes& msg) {
    // The output is C1 (65 bytes) plus C3 (32 bytes) plus the message, so it is 97 bytes longer
    // than the plaintext. Five spare bytes are filled with 0xEE so the check below can spot a
    // write past the reported length.
    Bytes out(msg.size() + 97 + 5, 0xEE);
    unsigned int len = static_cast<unsigned>(out.size());
    int n = Ossl_SM2Public_crypt(p.x.data(), p.y.data(), msg.data(), static_cast<unsigned>(msg.size()),
                                 out.data(), &len);
    // The returned count and the updated length must agree.
    EXPECT_EQ(static_cast<int>(len), n);
    if (n < 0) return {};
    EXPECT_EQ(0xEE, out[static_cast<size_t>(n)]);  // nothing written past the result
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes Decrypt(const Sm2Pair& p, const Bytes& raw) {
    Kavra::CSm2Key key;
    // A failed key import returns the two-byte marker BA D0, which differs from every message
    // decrypted here, so a comparison fails rather than passing on empty output.
    if (!key.SetPrivate(p.d.data(), p.d.size())) return {0xBA, 0xD0};
    // The plaintext is shorter than the ciphertext, so raw.size() is room enough; the vector is
    // cut to the returned count, and a zero count leaves it empty.
    Bytes out(raw.size());
    size_t n = Kavra::SM2_decrypt(raw.data(), raw.size(), out.data(), key);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Sm3, ExamplesOfTheStandard) {
    const Bytes abc = Str("abc");
    Bytes abcd;
    // Builds "abcd" repeated 16 times, which is exactly one 64-byte SM3 block.
    for (int i = 0; i < 16; ++i) abcd.insert(abcd.end(), abc.begin(), abc.end()), abcd.push_back('d');
    ASSERT_EQ(64u, abcd.size());
    // Each message is hashed three ways: through the Ossl_ digest interface, with the one-shot
    // Kavra::SM3, and with byte-at-a-time Update calls. All three must give the expected digest,
    // and the last one checks buffering up to the block boundary.
    for (const auto& [msg, expect] : {std::pair{abc, kAbcDigest}, std::pair{abcd, kAbcd16Digest}}) {
        void* ctx = nullptr;
        ASSERT_EQ(1, Ossl_DigestInit(&ctx, OSSL_HASH_SM3));
        ASSERT_EQ(1, Ossl_DigestUpdate(ctx, msg.data(), static_cast<unsigned>(msg.size())));
        Bytes out(32);
        unsigned int len = 32;
        ASSERT_EQ(1, Ossl_DigestFinal(ctx, out.data(), &len));
        EXPECT_EQ(expect, ToHex(out));
        Bytes one(32);
        ASSERT_EQ(1, Kavra::SM3(msg.data(), msg.size(), one.data()));
        EXPECT_EQ(expect, ToHex(one));
        Kavra::SM3_CTX c;
        Bytes inc(32);
        ASSERT_EQ(1, Kavra::SM3_Init(&c));
        for (unsigned char b : msg) ASSERT_EQ(1, Kavra::SM3_Update(&c, &b, 1));
        ASSERT_EQ(1, Kavra::SM3_Final(inc.data(), &c));
        EXPECT_EQ(expect, ToHex(inc));
    }
    // Registering SM3 must leave the SM object identifiers resolvable; the first two must map to
    // the short names SM3 and SM2, and the third need only map to some known NID.
    EXPECT_EQ(1, Kavra::OpenSSL_add_sm3_digest());
    EXPECT_EQ(std::string("SM3"), OBJ_nid2sn(OBJ_txt2nid("1.2.156.10197.1.401")));
    EXPECT_EQ(std::string("SM2"), OBJ_nid2sn(OBJ_txt2nid("1.2.156.10197.1.301")));
    EXPECT_NE(NID_undef, OBJ_txt2nid("1.2.156.10197.1.501"));
}

TEST(Sm2Z, MatchesTheKeyAndRejectsPointsOffTheCurve) {
    Sm2Pair p = NewPair();
    const Bytes id = Str("1234567812345678");
    const Bytes point = Point(p);
    Bytes z(32);
    unsigned int len = 32;
    // Z from the Ossl_ wrapper and Z from the Kavra key must be identical for the same point and
    // the same 16-byte identity.
    ASSERT_EQ(1, Ossl_Z_SM3(point.data(), 65, id.data(), 16, z.data(), &len));
    EXPECT_EQ(32u, len);
    Kavra::CSm2Key key;
    ASSERT_TRUE(key.SetPublic(point.data(), point.size()));
    Bytes z2(32);
    ASSERT_EQ(32, Kavra::SM2_do_sm3_id(id.data(), 16, z2.data(), key));
    EXPECT_EQ(z, z2);
    // e = SM3(Z || M), and OpenSSL's signature over M with this identity verifies on e.
    const Bytes msg = Str("message digest");
    // zm is Z followed by the message, hashed separately to give the reference value for e.
    Bytes e(32), zm = z;
    zm.insert(zm.end(), msg.begin(), msg.end());
    ASSERT_EQ(32, Kavra::SM2_do_sm3(id.data(), 16, msg.data(), msg.size(), e.data(), key));
    Bytes ref(32);
    Kavra::SM3(zm.data(), zm.size(), ref.data());
    EXPECT_EQ(ref, e);

    Bytes bad = point;
    // Flipping the lowest bit of y moves the point off the curve, so no Z is produced; a 64-byte
    // point is refused as well.
    bad[64] ^= 1;
    len = 32;
    EXPECT_EQ(0, Ossl_Z_SM3(bad.data(), 65, id.data(), 16, z.data(), &len));
    EXPECT_EQ(0, Ossl_Z_SM3(point.data(), 64, id.data(), 16, z.data(), &len));
    len = 31;  // no room: accepted point, no Z
    EXPECT_EQ(1, Ossl_Z_SM3(point.data(), 65, id.data(), 16, z.data(), &len));
    // A short output length is reported by returning 1 with len set to 0, so callers must check
    // len as well as the return value.
    EXPECT_EQ(0u, len);
}

TEST(Sm2Verify, ModesAndBothKindsOfSignature) {
    Sm2Pair p = NewPair();
    const Bytes id = Str("1234567812345678ABCDEF");  // only the first 16 bytes count
    const Bytes msg = Str("Pay 88.00 CNY to merchant 1001");
    // The signature uses only the first 16 bytes of the identity, so verifying with the full
    // 22-byte id still passes in mode 1.
    const Bytes withZ = SignWithId(p.key.get(), Bytes(id.begin(), id.begin() + 16), msg);
    ASSERT_EQ(64u, withZ.size());
    EXPECT_EQ(1, Verify(p, msg, withZ, id, 1));
    // Mode 0 takes the message itself as the digest, so a Z-based signature fails there; a
    // different identity or a changed amount fails in mode 1.
    EXPECT_EQ(0, Verify(p, msg, withZ, id, 0));
    EXPECT_EQ(0, Verify(p, msg, withZ, Str("8765432187654321"), 1));
    EXPECT_EQ(0, Verify(p, Str("Pay 99.00 CNY to merchant 1001"), withZ, id, 1));

    Bytes hash(32);
    Kavra::SM3(msg.data(), msg.size(), hash.data());
    // direct signs the plain SM3 of the message, with no Z.
    const Bytes direct = SignDigest(p.key.get(), hash);
    EXPECT_EQ(1, Verify(p, hash, direct, id, 0));
    EXPECT_EQ(1, Verify(p, hash, direct, id, 1));  // second attempt of mode 1
    // A digest longer than the order never verifies.
    Bytes longer = hash;
    longer.push_back(0);
    EXPECT_EQ(0, Verify(p, longer, direct, id, 0));
    // Another key does not verify.
    Sm2Pair other = NewPair();
    EXPECT_EQ(0, Verify(other, hash, direct, id, 0));
}

TEST(Sm2Verify, RAndSOutOfRangeAreInvalid) {
    Sm2Pair p = NewPair();
    // A fixed 32-byte digest; mode 0 verifies here with an empty identity.
    Bytes hash(32, 0x31);
    const Bytes good = SignDigest(p.key.get(), hash);
    ASSERT_EQ(1, Verify(p, hash, good, {}, 0));
    // Each case keeps one half of the valid signature and replaces the other half with 0, with n,
    // or with 32 bytes of 0xFF, which is above n; every one must be rejected.
    const Bytes n = Hex(kOrderHex);
    Bytes zeros(32, 0);
    struct Case {
        const char* what;
        Bytes r, s;
    } cases[] = {
        {"r zero", zeros, Bytes(good.begin() + 32, good.end())},
        {"s zero", Bytes(good.begin(), good.begin() + 32), zeros},
        {"r = n", n, Bytes(good.begin() + 32, good.end())},
        {"s = n", Bytes(good.begin(), good.begin() + 32), n},
        {"r all ones", Bytes(32, 0xFF), Bytes(good.begin() + 32, good.end())},
    };
    for (const auto& c : cases) {
        Bytes sig = c.r;
        sig.insert(sig.end(), c.s.begin(), c.s.end());
        EXPECT_EQ(0, Verify(p, hash, sig, {}, 0)) << c.what;
    }
    // Point off the curve, null arguments.
    Sm2Pair bad{nullptr, p.x, p.y, p.d};
    bad.y[31] ^= 1;
    EXPECT_EQ(0, Verify(bad, hash, good, {}, 0));
    // Mode 1 with a null identity returns 0, and so does a null x coordinate.
    EXPECT_EQ(0, Ossl_SM2_Verify(p.x.data(), p.y.data(), hash.data(), 32, good.data(), 64, nullptr, 1));
    EXPECT_EQ(0, Ossl_SM2_Verify(nullptr, p.y.data(), hash.data(), 32, good.data(), 64, nullptr, 0));
}

TEST(Sm2Encrypt, RawFormDecryptsAndIsFreshEachTime) {
    Sm2Pair p = NewPair();
    const Bytes msg = Str("0123456789abcdef");
    // For a 16-byte message the ciphertext is 16 + 97 = 113 bytes and starts with the 0x04 tag of
    // C1.
    const Bytes c1 = Encrypt(p, msg);
    ASSERT_EQ(113u, c1.size());
    EXPECT_EQ(0x04, c1[0]);
    const Bytes c2 = Encrypt(p, msg);
    // Two encryptions of the same message differ, yet both decrypt.
    EXPECT_NE(c1, c2);
    EXPECT_EQ(msg, Decrypt(p, c1));
    EXPECT_EQ(msg, Decrypt(p, c2));
    // C3 is the last 32 bytes: a changed byte there decrypts to nothing.
    Bytes tampered = c1;
    // With a 16-byte message, C1 is bytes 0 to 64, C2 is bytes 65 to 80 and C3 is bytes 81 to 112,
    // so byte 100 lies in C3 and byte 70 in C2.
    tampered[100] ^= 0x01;
    EXPECT_TRUE(Decrypt(p, tampered).empty());
    tampered = c1;
    tampered[70] ^= 0x01;  // inside C2
    EXPECT_TRUE(Decrypt(p, tampered).empty());
    // The first byte is not examined.
    tampered = c1;
    tampered[0] = 0x07;
    EXPECT_EQ(msg, Decrypt(p, tampered));
    // 96 bytes or fewer are no ciphertext.
    EXPECT_TRUE(Decrypt(p, Bytes(c1.begin(), c1.begin() + 96)).empty());
    // Lengths from one byte to several KDF blocks.
    for (size_t n : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{200}}) {
        // Lengths of 1, 31, 32, 33 and 200 bytes fall on both sides of the 32-byte KDF output;
        // every ciphertext must be exactly 97 bytes longer than its message.
        Bytes m(n, static_cast<unsigned char>(n));
        Bytes c = Encrypt(p, m);
        ASSERT_EQ(n + 97, c.size());
        EXPECT_EQ(m, Decrypt(p, c)) << n;
    }
}

TEST(Sm2Encrypt, InteroperatesWithOpenSslSm2) {
    Sm2Pair p = NewPair();
    Kavra::CSm2Key pub;
    const Bytes point = Point(p);
    ASSERT_TRUE(pub.SetPublic(point.data(), point.size()));
    const Bytes msg = Str("interoperable SM2 ciphertext");
    // Ours -> OpenSSL's decryption.
    Bytes der = Kavra::SM2_encrypt(msg.data(), msg.size(), pub);
    ASSERT_FALSE(der.empty());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p.key.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    // 200 bytes exceeds the 28-byte message; len passes that capacity in and the plaintext length
    // out.
    Bytes out(200);
    size_t len = out.size();
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()));
    out.resize(len);
    EXPECT_EQ(msg, out);
    // OpenSSL's encryption -> our raw form -> our decryption.
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    Bytes theirs(300);
    len = theirs.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, theirs.data(), &len, msg.data(), msg.size()));
    theirs.resize(len);
    EVP_PKEY_CTX_free(ctx);
    // Converts OpenSSL's DER ciphertext to the raw form, whose length is again the message length
    // plus 97.
    Bytes raw = Kavra::SM2_CipherDerToRaw(theirs.data(), theirs.size());
    ASSERT_EQ(msg.size() + 97, raw.size());
    EXPECT_EQ(msg, Decrypt(p, raw));
    // Input that is not a DER ciphertext yields an empty vector.
    EXPECT_TRUE(Kavra::SM2_CipherDerToRaw(msg.data(), msg.size()).empty());
}

TEST(Sm2Encrypt, Failures) {
    Sm2Pair p = NewPair();
    const Bytes msg(16, 0x61);
    Bytes out(200);
    unsigned int len = 112;  // one byte short
    EXPECT_EQ(-1, Ossl_SM2Public_crypt(p.x.data(), p.y.data(), msg.data(), 16, out.data(), &len));
    // A failed encryption reports -1 and zeroes the length.
    EXPECT_EQ(0u, len);
    Sm2Pair bad{nullptr, p.x, p.y, p.d};
    // Flipping the top bit of the first byte of x gives coordinates off the curve.
    bad.x[0] ^= 0x80;
    len = 200;
    EXPECT_EQ(-1, Ossl_SM2Public_crypt(bad.x.data(), bad.y.data(), msg.data(), 16, out.data(), &len));
    EXPECT_EQ(0u, len);
    // A null length pointer is refused outright.
    EXPECT_EQ(-1, Ossl_SM2Public_crypt(p.x.data(), p.y.data(), msg.data(), 16, out.data(), nullptr));
}

TEST(Sm2Format, RawSignatureToDer) {
    Bytes raw(64, 0);
    raw[0] = 0x80;  // high bit: INTEGER needs a leading zero
    raw[31] = 0x01;
    raw[63] = 0x05;  // s = 5
    Bytes der(80);
    unsigned int len = 80;
    // Because r has its top bit set, its INTEGER is 33 bytes with a leading 00 (02 21 00 ...),
    // while s = 5 takes one byte (02 01 05). The SEQUENCE body is therefore 35 + 3 = 38 = 0x26
    // bytes.
    ASSERT_EQ(1, Ossl_ConvertFormat_SM2(raw.data(), 64, der.data(), &len));
    der.resize(len);
    EXPECT_EQ("3026022100" + ToHex(raw.data(), 32) + "020105", ToHex(der));
    // Parsing the DER back must restore the original 64 bytes.
    EXPECT_EQ(raw, DerToRaw(der));
    // 10 bytes cannot hold the 40-byte encoding, so the conversion fails.
    len = 10;
    EXPECT_EQ(0, Ossl_ConvertFormat_SM2(raw.data(), 64, der.data(), &len));
}
