// Digests, ciphers and the in-place helpers of the PIN protocols, checked against
// OpenSSL's one-shot functions.
#include <kavra/ossl.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "../../src/crypto/alg.h"
#include "crypto_test_util.h"

using namespace kavra::test;

namespace {

// Pairs an Ossl_ hash code with the OpenSSL name used for the reference digest and with its output
// size in bytes.
struct DigestCase {
    int code;
    const char* name;
    size_t size;
};

const DigestCase kDigestCases[] = {
    {OSSL_HASH_MD5, "MD5", 16},       {OSSL_HASH_SHA1, "SHA1", 20},
    {OSSL_HASH_SHA256, "SHA256", 32}, {OSSL_HASH_SHA384, "SHA384", 48},
    {OSSL_HASH_SHA512, "SHA512", 64}, {OSSL_HASH_SM3, "SM3", 32},
};

// Computes the reference digest with OpenSSL's one-shot EVP_Digest on the algorithm fetched by
// name; the output is cut to the length OpenSSL reports.
Bytes DigestRef(const char* name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// Hashes data through the Ossl_ interface in roughly the given number of chunks, and returns an
// empty vector if the code selects no hash.
Bytes Digest(int code, const Bytes& data, size_t pieces) {
    void* ctx = nullptr;
    if (Ossl_DigestInit(&ctx, code) != 1) return {};
    // The +1 keeps step at least 1 even for empty data. For 1000 bytes and 3 pieces, step is 334,
    // giving chunks of 334, 334 and 332; for 3 bytes, step is 2, giving 2 and 1.
    size_t step = data.size() / pieces + 1;
    for (size_t off = 0; off < data.size(); off += step) {
        size_t n = std::min(step, data.size() - off);
        EXPECT_EQ(1, Ossl_DigestUpdate(ctx, data.data() + off, static_cast<unsigned>(n)));
    }
    // 64 bytes fits the largest digest here, SHA512; len passes that capacity in and returns the
    // digest size.
    Bytes out(64);
    unsigned int len = static_cast<unsigned>(out.size());
    EXPECT_EQ(1, Ossl_DigestFinal(ctx, out.data(), &len));
    out.resize(len);
    return out;
}

}  // namespace

TEST(OsslDigest, EveryHashMatchesOpenSsl) {
    Bytes data;
    // i * 7 wraps modulo 256 through the cast, giving a varied byte pattern.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<unsigned char>(i * 7));
    for (const auto& c : kDigestCases) {
        SCOPED_TRACE(c.name);
        // Lengths 0, 3, 64 and 1000 cover empty input, a short input, 64 bytes and many blocks;
        // each digest is checked for both its size and its value.
        for (size_t len : {size_t{0}, size_t{3}, size_t{64}, size_t{1000}}) {
            Bytes part(data.begin(), data.begin() + static_cast<long>(len));
            Bytes d = Digest(c.code, part, 3);
            EXPECT_EQ(c.size, d.size());
            EXPECT_EQ(ToHex(DigestRef(c.name, part)), ToHex(d));
        }
    }
}

TEST(OsslDigest, UnknownCodesSelectNoHash) {
    for (int code : {0, 1, 7, 9, -1, 100}) {
        // ctx starts as a non-null dummy, so the test can see that a failed init writes nullptr
        // back.
        void* ctx = reinterpret_cast<void*>(1);
        EXPECT_EQ(0, Ossl_DigestInit(&ctx, code)) << code;
        EXPECT_EQ(nullptr, ctx);
    }
    // A null context pointer makes init fail, and updating a null context fails too.
    EXPECT_EQ(0, Ossl_DigestInit(nullptr, OSSL_HASH_SHA1));
    EXPECT_EQ(0, Ossl_DigestUpdate(nullptr, nullptr, 0));
}

TEST(OsslDigest, FinalWithoutOutputFreesAndSucceeds) {
    // The leak checker of the sanitizer build proves the context is freed.
    void* ctx = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&ctx, OSSL_HASH_SHA256));
    // A null output makes Final free the context and return 1, with or without a length pointer; a
    // null context also returns 1.
    EXPECT_EQ(1, Ossl_DigestFinal(ctx, nullptr, nullptr));
    ASSERT_EQ(1, Ossl_DigestInit(&ctx, OSSL_HASH_SHA256));
    unsigned int len = 32;
    EXPECT_EQ(1, Ossl_DigestFinal(ctx, nullptr, &len));
    EXPECT_EQ(1, Ossl_DigestFinal(nullptr, nullptr, nullptr));
}

TEST(OsslDigest, SmallOutputIsRefusedAndFreed) {
    void* ctx = nullptr;
    ASSERT_EQ(1, Ossl_DigestInit(&ctx, OSSL_HASH_SHA512));
    Bytes out(64, 0xAA);
    unsigned int len = 32;
    // SHA512 needs 64 bytes, so a 32-byte length is refused with 0 and the buffer keeps its 0xAA
    // fill.
    EXPECT_EQ(0, Ossl_DigestFinal(ctx, out.data(), &len));
    EXPECT_EQ(Bytes(64, 0xAA), out);
}

namespace {

// Pairs an Ossl_ cipher code with the OpenSSL cipher name it must match and with the key length in
// bytes that cipher takes.
struct CipherCase {
    int code;
    const char* name;
    size_t keyLength;
    bool blockMode;  // ECB/CBC: padding applies
};

const CipherCase kCipherCases[] = {
    {1, "DES-CBC", 8, true},         {2, "DES-ECB", 8, true},
    {3, "DES-OFB", 8, false},        {4, "DES-CFB", 8, false},
    {5, "DES-EDE-CBC", 16, true},    {6, "DES-EDE-ECB", 16, true},
    {7, "DES-EDE-OFB", 16, false},   {8, "DES-EDE-CFB", 16, false},
    {9, "DES-EDE3-CBC", 24, true},   {10, "DES-EDE3-ECB", 24, true},
    {11, "DES-EDE3-OFB", 24, false}, {12, "DES-EDE3-CFB", 24, false},
    {13, "RC2-CBC", 16, true},       {14, "RC2-ECB", 16, true},
    {15, "RC2-OFB", 16, false},      {16, "RC2-CFB", 16, false},
    {17, "RC4", 16, false},
};

// OpenSSL with the legacy ciphers, in a library context of the test's own.
class CipherRef {
public:
    // A private library context with both the default and legacy providers lets the test fetch
    // DES, RC2 and RC4 without changing OpenSSL's default context.
    CipherRef() {
        ctx_ = OSSL_LIB_CTX_new();
        def_ = OSSL_PROVIDER_load(ctx_, "default");
        leg_ = OSSL_PROVIDER_load(ctx_, "legacy");
    }
    // Providers are unloaded before their context is freed, in the reverse of the order they were
    // loaded.
    ~CipherRef() {
        OSSL_PROVIDER_unload(leg_);
        OSSL_PROVIDER_unload(def_);
        OSSL_LIB_CTX_free(ctx_);
    }
    // keyLen and rc2Bits of 0 leave the cipher's defaults in place; out has 32 spare bytes for
    // padding.
    Bytes crypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, int pad,
                int enc, int keyLen = 0, int rc2Bits = 0) {
        EVP_CIPHER* c = EVP_CIPHER_fetch(ctx_, name, nullptr);
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n1 = 0, n2 = 0;
        // The first init only selects the cipher, so the key length and the RC2 effective bits can
        // be changed before the second init applies the key and IV.
        EVP_CipherInit_ex2(x, c, nullptr, nullptr, enc, nullptr);
        if (keyLen) EVP_CIPHER_CTX_set_key_length(x, keyLen);
        if (rc2Bits) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
        EVP_CipherInit_ex2(x, nullptr, key.data(), iv.data(), enc, nullptr);
        EVP_CIPHER_CTX_set_padding(x, pad);
        EVP_CipherUpdate(x, out.data(), &n1, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(x, out.data() + n1, &n2);
        out.resize(static_cast<size_t>(n1 + n2));
        EVP_CIPHER_CTX_free(x);
        EVP_CIPHER_free(c);
        return out;
    }

private:
    OSSL_LIB_CTX* ctx_;
    OSSL_PROVIDER* def_;
    OSSL_PROVIDER* leg_;
};

// Runs the Ossl_ cipher interface on in, feeding it in chunks of split bytes; an init failure
// returns the marker DE AD instead of output.
Bytes Crypt(bool encrypt, int code, const Bytes& key, const Bytes& iv, const Bytes& in, int pad,
          size_t split) {
    void* ctx = nullptr;
    int rc = encrypt ? Ossl_EncryptInitEx(&ctx, code, key.data(), iv.data(), pad)
                     : Ossl_DecryptInitEx(&ctx, code, key.data(), iv.data(), pad);
    if (rc != 1) return {0xDE, 0xAD};
    Bytes out(in.size() + 32);
    int total = 0;
    // Chunk sizes that do not divide the block size (7 and 5 below) make the wrapper carry partial
    // blocks from one call to the next.
    for (size_t off = 0; off < in.size(); off += split) {
        int n = 0;
        int len = static_cast<int>(std::min(split, in.size() - off));
        int ok = encrypt ? Ossl_EncryptUpdate(ctx, out.data() + total, &n, in.data() + off, len)
                         : Ossl_DecryptUpdate(ctx, out.data() + total, &n, in.data() + off, len);
        EXPECT_EQ(1, ok);
        total += n;
    }
    int n = 16;
    // Final appends any buffered or padded last block after the total written so far.
    EXPECT_EQ(1, encrypt ? Ossl_EncryptFinal(ctx, out.data() + total, &n)
                         : Ossl_DecryptFinal(ctx, out.data() + total, &n));
    total += n;
    out.resize(static_cast<size_t>(total));
    return out;
}

}  // namespace

TEST(OsslCipher, EveryCodeMatchesOpenSslAndRoundTrips) {
    CipherRef ref;
    // An 8-byte IV, matching the 8-byte block of DES and RC2.
    const Bytes iv = Hex("0102030405060708");
    Bytes plain;
    for (int i = 0; i < 40; ++i) plain.push_back(static_cast<unsigned char>(0x30 + i));
    for (const auto& c : kCipherCases) {
        SCOPED_TRACE(c.name);
        Bytes key;
        // Key bytes 0xA1, 0xA4, 0xA7 and so on give each key length its own key.
        for (size_t i = 0; i < c.keyLength; ++i) key.push_back(static_cast<unsigned char>(0xA1 + 3 * i));
        for (int pad : {0, 1}) {
            // Stream modes, those with blockMode false, are run only without padding.
            if (!c.blockMode && pad) continue;
            // 29 bytes is not a multiple of 8, so padding has to fill out the last block.
            Bytes in(plain.begin(), plain.begin() + (pad ? 29 : 40));  // 40: whole blocks
            Bytes expect = ref.crypt(c.name, key, iv, in, pad, 1);
            ASSERT_FALSE(expect.empty());
            // Encryption is fed in 7-byte pieces and decryption in 5-byte pieces; both must match
            // OpenSSL's one-shot result, and decryption must return the input.
            Bytes enc = Crypt(true, c.code, key, iv, in, pad, 7);
            EXPECT_EQ(ToHex(expect), ToHex(enc)) << "pad " << pad;
            EXPECT_EQ(ToHex(in), ToHex(Crypt(false, c.code, key, iv, enc, pad, 5))) << "pad " << pad;
        }
    }
}

TEST(OsslCipher, DesKnownAnswer) {
    const Bytes key = Hex("0123456789abcdef"), iv(8, 0);
    // One 8-byte block in ECB mode without padding, checked against a fixed ciphertext.
    EXPECT_EQ("3fa40e8a984d4815", ToHex(Crypt(true, OSSL_KEY_DES_ECB, key, iv, Str("Now is t"), 0, 8)));
}

TEST(OsslCipher, CallerContextAndBadArguments) {
    const Bytes key(24, 0x11), iv(8, 0x22), in(16, 0x33);
    EVP_CIPHER_CTX* own = EVP_CIPHER_CTX_new();
    // The Ex2 variants work on a context the caller owns; a null context and the unknown code 99
    // are both refused.
    EXPECT_EQ(0, Ossl_EncryptInitEx2(nullptr, OSSL_KEY_DES3_CBC, key.data(), iv.data(), 0));
    EXPECT_EQ(0, Ossl_EncryptInitEx2(own, 99, key.data(), iv.data(), 0));
    ASSERT_EQ(1, Ossl_EncryptInitEx2(own, OSSL_KEY_DES3_CBC, key.data(), iv.data(), 0));
    Bytes out(32);
    int n = 0, n2 = 0;
    ASSERT_EQ(1, Ossl_EncryptUpdate(own, out.data(), &n, in.data(), 16));
    // Because the context belongs to the caller, OpenSSL's own Final is called on it directly, and
    // the same context is then reinitialised for decryption.
    ASSERT_EQ(1, EVP_CipherFinal_ex(own, out.data() + n, &n2));
    out.resize(static_cast<size_t>(n + n2));
    ASSERT_EQ(1, Ossl_DecryptInitEx2(own, OSSL_KEY_DES3_CBC, key.data(), iv.data(), 0));
    Bytes back(32);
    // With padding off, all 16 ciphertext bytes decrypt within Update.
    ASSERT_EQ(1, Ossl_DecryptUpdate(own, back.data(), &n, out.data(), 16));
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(in, back);
    EVP_CIPHER_CTX_free(own);

    void* ctx = reinterpret_cast<void*>(1);
    // Code 18 lies past the table of codes 1 to 17, so init fails and ctx is cleared.
    EXPECT_EQ(0, Ossl_EncryptInit(&ctx, 18, key.data(), iv.data()));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(0, Ossl_EncryptInit(nullptr, 1, key.data(), iv.data()));
    EXPECT_EQ(0, Ossl_EncryptUpdate(nullptr, out.data(), &n, in.data(), 8));
    // Without output the final step only frees.
    ASSERT_EQ(1, Ossl_DecryptInit(&ctx, OSSL_KEY_DES_CBC, key.data(), iv.data()));
    EXPECT_EQ(1, Ossl_DecryptFinal(ctx, nullptr, nullptr));
    ASSERT_EQ(1, Ossl_EncryptInit(&ctx, OSSL_KEY_DES_CBC, key.data(), iv.data()));
    EXPECT_EQ(1, Ossl_EncryptFinal(ctx, nullptr, nullptr));
    ASSERT_EQ(1, Ossl_DecryptInitEx(&ctx, OSSL_KEY_DES_CBC, key.data(), iv.data(), 1));
    int zero = 0;
    // With padding on and no data fed, Final with a zero count still returns 1.
    EXPECT_EQ(1, Ossl_DecryptFinal(ctx, out.data(), &zero));
}

TEST(OsslCipher, PaddingCanBeSwitchedAfterInit) {
    const Bytes key(8, 0x5A), iv(8, 0);
    void* ctx = nullptr;
    ASSERT_EQ(1, Ossl_EncryptInit(&ctx, OSSL_KEY_DES_ECB, key.data(), iv.data()));
    // Padding is switched on after an init that took no padding argument.
    EXPECT_EQ(1, Ossl_Cipher_SetPadding(ctx, 1));
    Bytes out(16);
    int n = 0, n2 = 8;
    ASSERT_EQ(1, Ossl_EncryptUpdate(ctx, out.data(), &n, key.data(), 8));
    ASSERT_EQ(1, Ossl_EncryptFinal(ctx, out.data() + n, &n2));
    EXPECT_EQ(16, n + n2);  // a whole block of padding was added
}

TEST(OsslCipher, Rc2KeyLengthAndEffectiveBits) {
    CipherRef ref;
    const Bytes key = Hex("0102030405"), iv = Hex("0001020304050607"), in(16, 0x42);
    Bytes expect = ref.crypt("RC2-CBC", key, iv, in, 1, 1, 5, 40);
    void* ctx = nullptr;
    // The key is left out at init and set afterwards with its length, 5 bytes, and its effective
    // bits, 40.
    ASSERT_EQ(1, Ossl_EncryptInitEx(&ctx, OSSL_KEY_RC2_CBC, nullptr, iv.data(), 1));
    ASSERT_EQ(1, Ossl_RC2_SetKey(ctx, 5, key.data(), 40));
    Bytes out(32);
    int n = 0, n2 = 8;
    ASSERT_EQ(1, Ossl_EncryptUpdate(ctx, out.data(), &n, in.data(), 16));
    ASSERT_EQ(1, Ossl_EncryptFinal(ctx, out.data() + n, &n2));
    out.resize(static_cast<size_t>(n + n2));
    EXPECT_EQ(ToHex(expect), ToHex(out));
    // The result must also equal OpenSSL's named 40-bit RC2 cipher, which uses the same key length
    // and effective bits.
    EXPECT_EQ(ToHex(ref.crypt("RC2-40-CBC", key, iv, in, 1, 1)), ToHex(out));
    EXPECT_EQ(0, Ossl_RC2_SetKey(nullptr, 5, key.data(), 40));
}

TEST(OsslCipher, BytesToKeyIsMd5OneIterationNoSalt) {
    const Bytes pass = Str("password");
    Bytes key(24), iv(8), k2(24), iv2(8);
    // Returns the key length, 24 for this code; an unknown code returns 0.
    EXPECT_EQ(24, Ossl_BytesToKey(OSSL_KEY_DES3_CBC, pass.data(), 8, key.data(), iv.data()));
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EVP_BytesToKey(c, EVP_md5(), nullptr, pass.data(), 8, 1, k2.data(), iv2.data());
    EVP_CIPHER_free(c);
    EXPECT_EQ(k2, key);
    EXPECT_EQ(iv2, iv);
    EXPECT_EQ(0, Ossl_BytesToKey(99, pass.data(), 8, key.data(), iv.data()));
}

TEST(OsslRandom, GetBytes) {
    Bytes a(32), b(32);
    const Bytes seed(16, 7);
    // Output is random with or without a seed, so two draws differ; a zero-length request with no
    // output buffer succeeds.
    EXPECT_EQ(1, Ossl_GetBytes(seed.data(), 16, a.data(), 32));
    EXPECT_EQ(1, Ossl_GetBytes(nullptr, 0, b.data(), 32));
    EXPECT_NE(a, b);
    EXPECT_EQ(1, Ossl_GetBytes(seed.data(), 16, nullptr, 0));
}

TEST(AlgHelpers, DigestSelectsMd5OrSha1) {
    const Bytes data = Str("abc");
    Bytes out(20);
    // Selector 0 gives a 16-byte MD5 digest and selector 4 a 20-byte SHA-1 digest, both written
    // into the same 20-byte buffer.
    EXPECT_EQ(16, Kavra::ALG_Digest(data.data(), 3, out.data(), 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", ToHex(out.data(), 16));
    EXPECT_EQ(20, Kavra::ALG_Digest(data.data(), 3, out.data(), 4));
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(out));
}

TEST(AlgHelpers, InPlaceCodesOfThePinAndUnlockProtocols) {
    CipherRef ref;
    const Bytes key2 = Hex("00112233445566778899aabbccddeeff"), iv(8, 0);
    // Each case gives the code, the OpenSSL cipher to compare against, the key length, whether
    // padding is on, the input length and the expected output length.
    struct Case {
        uint32_t code;
        const char* name;
        size_t keyLen;
        int pad;
        size_t length;
        size_t expectLen;
    } cases[] = {
        {0x80000006u, "DES-EDE-ECB", 16, 0, 16, 16},
        {0x80000002u, "DES-ECB", 8, 0, 8, 8},
        {0x80000005u, "DES-EDE-CBC", 16, 0, 24, 24},
        {5u, "DES-EDE-CBC", 16, 1, 20, 24},
        {5u, "DES-EDE-CBC", 16, 1, 24, 32},
        {26u, "AES-128-CBC", 16, 1, 20, 32},
        {0x8000001Bu, "AES-128-ECB", 16, 0, 32, 32},
    };
    // Padding rounds up to the next block and always adds at least one byte: with 8-byte DES
    // blocks, 20 bytes become 24 and 24 become 32; with 16-byte AES blocks, 20 bytes become 32.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes key(key2.begin(), key2.begin() + static_cast<long>(c.keyLen));
        // The 40-byte buffer is the capacity passed as buf.size(); only its first length bytes
        // hold data.
        Bytes buf(40, 0);
        for (size_t i = 0; i < c.length; ++i) buf[i] = static_cast<unsigned char>(i + 1);
        Bytes plain(buf.begin(), buf.begin() + static_cast<long>(c.length));
        int n = Kavra::ALG_Encrypt(buf.data(), static_cast<int>(c.length), buf.size(), key.data(), c.code);
        ASSERT_EQ(static_cast<int>(c.expectLen), n);
        // The reference uses an all-zero IV; 16 bytes covers AES, and the DES ciphers read only
        // the first 8.
        Bytes zeroIv(16, 0);
        EXPECT_EQ(ToHex(ref.crypt(c.name, key, zeroIv, plain, c.pad, 1)),
                  ToHex(buf.data(), static_cast<size_t>(n)));
        // Decrypting in place must return the original length and the original bytes.
        int m = Kavra::ALG_Decrypt(buf.data(), n, buf.size(), key.data(), c.code);
        ASSERT_EQ(static_cast<int>(c.length), m);
        EXPECT_EQ(plain, Bytes(buf.begin(), buf.begin() + m));
    }
}

TEST(AlgHelpers, RefusesWhatDoesNotFit) {
    const Bytes key(16, 0x3C);
    Bytes buf(16, 0x77);
    // 16 bytes with padding need 24: the buffer is left untouched.
    EXPECT_EQ(-1, Kavra::ALG_Encrypt(buf.data(), 16, 16, key.data(), 5));
    EXPECT_EQ(Bytes(16, 0x77), buf);
    // Without padding the length must be whole blocks.
    EXPECT_EQ(-1, Kavra::ALG_Encrypt(buf.data(), 7, 16, key.data(), 0x80000006u));
    EXPECT_EQ(-1, Kavra::ALG_Encrypt(buf.data(), 17, 16, key.data(), 0x80000006u));
    // A code outside the listed ones is refused.
    EXPECT_EQ(-1, Kavra::ALG_Encrypt(buf.data(), 8, 16, key.data(), 0x80000063u));
    EXPECT_EQ(-1, Kavra::ALG_Decrypt(buf.data(), 16, 16, key.data(), 5));  // bad padding
    // A null buffer is refused.
    EXPECT_EQ(-1, Kavra::ALG_Encrypt(nullptr, 8, 16, key.data(), 5));
}
