/*
 * Decrypts with a key pair on the key when <kavra/token_api.h> is present at build time; without
 * it, decryption is reported as unavailable. DecryptOnKey sizes an output buffer and lets the
 * token library decrypt with the container's key pair. It then trims the buffer to the reported
 * length, or wipes and empties it on failure.
 */
#include "decrypt.h"

#include <openssl/crypto.h>

#include "module.h"

#if __has_include(<kavra/token_api.h>)
#include <kavra/token_api.h>
#define KAVRA_P11_HAVE_TOKEN_API 1
#endif

namespace kavra::p11 {

#ifdef KAVRA_P11_HAVE_TOKEN_API

bool DecryptAvailable() { return true; }

CK_RV DecryptOnKey(CK_SLOT_ID slot, unsigned container, bool sm2, const uint8_t* in, size_t inLen,
                   std::vector<uint8_t>& out) {
    // RSA input is at most one modulus; SM2 ciphertexts carry 97 bytes beyond the plaintext.
    if (inLen == 0 || inLen > (sm2 ? 4096u : 256u)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The RSA output gets a fixed 256 bytes, the largest input allowed. SM2 plaintext is shorter
    // than its ciphertext, so inLen is enough. Example: a 197-byte SM2 ciphertext gets a 197-byte
    // buffer and yields 100 bytes.
    out.assign(sm2 ? inLen : 256, 0);
    uint32_t length = static_cast<uint32_t>(out.size());
    const unsigned long r =
        sm2 ? KavraT_EccDecrypt(static_cast<uint32_t>(slot), container, in, static_cast<uint32_t>(inLen), out.data(),
                                &length)
            : KavraT_RsaDecrypt(static_cast<uint32_t>(slot), container, in, static_cast<uint32_t>(inLen), out.data(),
                                &length);
    // A reported length beyond the buffer counts as a device error. The whole buffer is wiped so
    // that no partial plaintext stays behind.
    if (r != 0 || length > out.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return r != 0 ? ConvertResult(r) : CKR_DEVICE_ERROR;
    }
    out.resize(length);
    return CKR_OK;
}

#else

// Without the token API, C_DecryptInit refuses before DecryptOnKey can be reached.
bool DecryptAvailable() { return false; }

CK_RV DecryptOnKey(CK_SLOT_ID, unsigned, bool, const uint8_t*, size_t, std::vector<uint8_t>&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

#endif

}  // namespace kavra::p11
