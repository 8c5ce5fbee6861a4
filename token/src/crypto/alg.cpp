/*
 * In-place cipher and digest helpers built on the algorithms of the library context. Crypt
 * resolves the cipher from the low 16 bits of the code and runs it with a zero IV into a scratch
 * buffer one block longer than the input. It copies the result back only when it fits the caller's
 * capacity. The exported functions run inside Guarded, so any exception becomes the failure value.
 */
#include "crypto/alg.h"

#include <kavra/ossl.h>

#include <cstring>

#include "crypto/ossl_common.h"

namespace Kavra {
namespace {

using namespace crypto;

constexpr uint32_t kNoPadding = 0x80000000u;

int Crypt(unsigned char* data, int length, size_t capacity, const unsigned char* key,
          uint32_t code, int enc) {
    const int keyType = static_cast<int>(code & 0xFFFF);
    const EVP_CIPHER* cipher = CipherFor(keyType);
    if (!data || !key || !cipher || length < 0 || static_cast<size_t>(length) > capacity)
        return -1;
    const int block = EVP_CIPHER_get_block_size(cipher);
    // Example: 20 bytes under an 8-byte block cipher with padding need room for 28 and produce 24.
    const size_t room = static_cast<size_t>(length) + static_cast<size_t>(block);
    kavra::SecureBytes out(room);
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The key length is the cipher's own, so key must hold that many bytes.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, enc, nullptr) != 1) return -1;
    EVP_CIPHER_CTX_set_padding(ctx.get(), (code & kNoPadding) ? 0 : 1);
    int n1 = 0, n2 = 0;
    // Empty input skips the update; with padding, the final step still emits one full block.
    if (length > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n1, data, length) != 1) return -1;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return -1;
    const size_t total = static_cast<size_t>(n1) + static_cast<size_t>(n2);
    if (total > capacity) return -1;  // avoids buffer overflow
    std::memcpy(data, out.data(), total);
    return static_cast<int>(total);
}

}  // namespace

int ALG_Digest(const unsigned char* data, unsigned int length, unsigned char* out,
               unsigned int flags) {
    return Guarded(0, [&] {
        // Only bit 2 of flags is read: set selects SHA-1, clear selects MD5.
        const EVP_MD* md = DigestFor((flags & 4) ? OSSL_HASH_SHA1 : OSSL_HASH_MD5);
        if (!md || !out || (length && !data)) return 0;
        unsigned int size = 0;
        if (EVP_Digest(data, length, out, &size, md, nullptr) != 1) return 0;
        return static_cast<int>(size);
    });
}

int ALG_Encrypt(unsigned char* data, int length, size_t capacity, const unsigned char* key,
                uint32_t code) {
    return Guarded(-1, [&] { return Crypt(data, length, capacity, key, code, 1); });
}

int ALG_Decrypt(unsigned char* data, int length, size_t capacity, const unsigned char* key,
                uint32_t code) {
    return Guarded(-1, [&] { return Crypt(data, length, capacity, key, code, 0); });
}

int SSL_RsaPublic_crypt(const unsigned char* n, unsigned int nLength, const unsigned char* e,
                        unsigned int eLength, const unsigned char* in, unsigned int inLength,
                        unsigned char* out, int mode) {
    return Ossl_RsaPublic_crypt(n, nLength, e, eLength, in, inLength, out, mode);
}

}  // namespace Kavra
