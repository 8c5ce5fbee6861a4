// Digests, symmetric ciphers and random bytes of the exported helpers.
#include <kavra/ossl.h>

#include <openssl/rand.h>

#include "crypto/ossl_common.h"

using namespace Kavra::crypto;

namespace {

EVP_CIPHER_CTX* AsCipher(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

// Binds the cipher for keyType to ctx in direction enc (1 encrypts, 0 decrypts). Padding is
// applied only when the init returns 1, and OpenSSL's result is passed back unchanged.
int CipherInit(EVP_CIPHER_CTX* ctx, int keyType, const unsigned char* key,
               const unsigned char* iv, int padding, int enc) {
    const EVP_CIPHER* cipher = CipherFor(keyType);
    if (!ctx || !cipher) return 0;
    int rc = EVP_CipherInit_ex2(ctx, cipher, key, iv, enc, nullptr);
    if (rc == 1) EVP_CIPHER_CTX_set_padding(ctx, padding);
    return rc;
}

// *out is cleared first and receives the context only when init returns 1; on any failure the
// owning pointer frees the fresh context.
int CipherInitNew(void** out, int keyType, const unsigned char* key, const unsigned char* iv,
                  int padding, int enc) {
    if (!out) return 0;
    *out = nullptr;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int rc = CipherInit(ctx.get(), keyType, key, iv, padding, enc);
    if (rc == 1) *out = ctx.release();
    return rc;
}

// Shared by both directions because the direction is held in the context. A zero length returns 1
// with *outLength 0 without calling OpenSSL, so null buffers are accepted only then. A negative
// length fails.
int CipherUpdate(void* ctx, unsigned char* out, int* outLength, const unsigned char* in,
                 int inLength) {
    if (!ctx || !outLength || inLength < 0 || (inLength > 0 && (!in || !out))) return 0;
    if (inLength == 0) {
        *outLength = 0;
        return 1;
    }
    return EVP_CipherUpdate(AsCipher(ctx), out, outLength, in, inLength);
}

}  // namespace

extern "C" {

// On success *ctx owns a new digest context that must be passed to Ossl_DigestFinal to be freed;
// on any failure it stays null.
int Ossl_DigestInit(void** ctx, int hashType) {
    return Guarded(0, [&] {
        if (!ctx) return 0;
        *ctx = nullptr;
        const EVP_MD* md = DigestFor(hashType);
        if (!md) return 0;
        MdCtxPtr c(EVP_MD_CTX_new());
        if (!c || EVP_DigestInit_ex2(c.get(), md, nullptr) != 1) return 0;
        *ctx = c.release();
        return 1;
    });
}

int Ossl_DigestUpdate(void* ctx, const unsigned char* data, unsigned int length) {
    return Guarded(0, [&] {
        if (!ctx || (length && !data)) return 0;
        if (length) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, length);
        return 1;
    });
}

// Takes ownership of ctx, which is released on every path when c goes out of scope. A null digest
// or length discards the context and still returns 1; otherwise PutOut decides whether the result
// fits the caller's buffer.
int Ossl_DigestFinal(void* ctx, unsigned char* digest, unsigned int* length) {
    return Guarded(0, [&] {
        MdCtxPtr c(static_cast<EVP_MD_CTX*>(ctx));
        if (!c || !digest || !length) return 1;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(c.get(), md, &size) != 1) return 0;
        return PutOut(md, size, digest, length) ? 1 : 0;
    });
}

// Padding is switched off here, so block ciphers need input in whole blocks.
int Ossl_EncryptInit(void** ctx, int keyType, const unsigned char* key, const unsigned char* iv) {
    return Ossl_EncryptInitEx(ctx, keyType, key, iv, 0);
}

int Ossl_DecryptInit(void** ctx, int keyType, const unsigned char* key, const unsigned char* iv) {
    return Ossl_DecryptInitEx(ctx, keyType, key, iv, 0);
}

// The Ex forms allocate a new context into *ctx, while the Ex2 forms reinitialise a context the
// caller already holds.
int Ossl_EncryptInitEx(void** ctx, int keyType, const unsigned char* key,
                       const unsigned char* iv, int padding) {
    return Guarded(0, [&] { return CipherInitNew(ctx, keyType, key, iv, padding, 1); });
}

int Ossl_DecryptInitEx(void** ctx, int keyType, const unsigned char* key,
                       const unsigned char* iv, int padding) {
    return Guarded(0, [&] { return CipherInitNew(ctx, keyType, key, iv, padding, 0); });
}

int Ossl_EncryptInitEx2(void* ctx, int keyType, const unsigned char* key,
                        const unsigned char* iv, int padding) {
    return Guarded(0, [&] { return CipherInit(AsCipher(ctx), keyType, key, iv, padding, 1); });
}

int Ossl_DecryptInitEx2(void* ctx, int keyType, const unsigned char* key,
                        const unsigned char* iv, int padding) {
    return Guarded(0, [&] { return CipherInit(AsCipher(ctx), keyType, key, iv, padding, 0); });
}

int Ossl_EncryptUpdate(void* ctx, unsigned char* out, int* outLength, const unsigned char* in,
                       int inLength) {
    return Guarded(0, [&] { return CipherUpdate(ctx, out, outLength, in, inLength); });
}

int Ossl_DecryptUpdate(void* ctx, unsigned char* out, int* outLength, const unsigned char* in,
                       int inLength) {
    return Guarded(0, [&] { return CipherUpdate(ctx, out, outLength, in, inLength); });
}

// Finishes and frees the context; a null out or outLength frees it without finalising and returns
// 1.
int Ossl_EncryptFinal(void* ctx, unsigned char* out, int* outLength) {
    return Guarded(0, [&] {
        CipherCtxPtr c(AsCipher(ctx));
        if (!c || !out || !outLength) return 1;
        return EVP_CipherFinal_ex(c.get(), out, outLength);
    });
}

// Unlike the encrypt side, a *outLength of 0 on entry also skips finalisation. Callers that want
// the last block must therefore pass a nonzero buffer size. The context is freed either way.
int Ossl_DecryptFinal(void* ctx, unsigned char* out, int* outLength) {
    return Guarded(0, [&] {
        CipherCtxPtr c(AsCipher(ctx));
        if (!c || !out || !outLength || *outLength == 0) return 1;
        return EVP_CipherFinal_ex(c.get(), out, outLength);
    });
}

// Order matters: the key length and effective bits are set on an already-initialised context
// before the key is loaded. The null cipher and enc -1 keep the cipher and direction chosen at
// init.
int Ossl_RC2_SetKey(void* ctx, int keyLength, const unsigned char* key, int effectiveBits) {
    return Guarded(0, [&] {
        EVP_CIPHER_CTX* c = AsCipher(ctx);
        if (!c || !key || keyLength <= 0) return 0;
        if (EVP_CIPHER_CTX_set_key_length(c, keyLength) != 1) return 0;
        if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_SET_RC2_KEY_BITS, effectiveBits, nullptr) != 1)
            return 0;
        return EVP_CipherInit_ex2(c, nullptr, key, nullptr, -1, nullptr);
    });
}

int Ossl_Cipher_SetPadding(void* ctx, int padding) {
    return Guarded(0, [&] {
        if (ctx) EVP_CIPHER_CTX_set_padding(AsCipher(ctx), padding);
        return 1;
    });
}

// Derives key and iv with MD5, no salt and one iteration. Returns EVP_BytesToKey's result, which
// is the key length on success and 0 on failure.
int Ossl_BytesToKey(int keyType, const unsigned char* data, int dataLength, unsigned char* key,
                    unsigned char* iv) {
    return Guarded(0, [&] {
        const EVP_CIPHER* cipher = CipherFor(keyType);
        const EVP_MD* md5 = DigestFor(OSSL_HASH_MD5);
        if (!cipher || !md5 || dataLength < 0 || (dataLength && !data)) return 0;
        return EVP_BytesToKey(cipher, md5, nullptr, data, dataLength, 1, key, iv);
    });
}

// A given seed is mixed in before any bytes are drawn; asking for no output still returns 1.
int Ossl_GetBytes(const unsigned char* seed, int seedLength, unsigned char* out, int outLength) {
    return Guarded(0, [&] {
        if (seed && seedLength > 0) RAND_seed(seed, seedLength);
        if (out && outLength > 0) return RAND_bytes(out, outLength);
        return 1;
    });
}

}  // extern "C"
