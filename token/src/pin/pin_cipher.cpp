/*
 * Wraps OpenSSL's EVP digest and cipher calls as the primitives that the PIN code needs. Every
 * cipher call goes through Run, which makes a fresh context with a zero IV, turns padding on or
 * off, and returns only the bytes OpenSSL produced. Any OpenSSL failure becomes CPinCryptoError.
 * RetailMac chains DesEcbBlock over every block but the last and finishes with Des3Ecb. Crc16Arc
 * and FromHex are plain loops that do not use OpenSSL.
 */
#include "pin/pin_cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace Kavra::pincrypto {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

kavra::SecureBytes Run(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* data, size_t length, bool encrypt,
                bool pad) {
    // Checked before a context is made: without padding, EVP_CipherFinal_ex fails on a partial
    // block.
    if (!pad && length % 8 != 0) throw CPinCryptoError();
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    static const uint8_t kZeroIv[8] = {};
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1)
        throw CPinCryptoError();
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // The extra 16 bytes cover the block that padding can add; the buffer is cut to the real
    // output at the end.
    kavra::SecureBytes out(length + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
        throw CPinCryptoError();
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

}  // namespace

kavra::SecureBytes Md5(const uint8_t* data, size_t length) {
    kavra::SecureBytes out(16);
    unsigned int n = 0;
    // EVP_Digest always gets a valid pointer, so a null pin with length 0 hashes the empty
    // message.
    static const uint8_t kEmpty = 0;
    if (EVP_Digest(data ? data : &kEmpty, length, out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16)
        throw CPinCryptoError();
    return out;
}

kavra::SecureBytes Des3Ecb(const uint8_t key[16], const uint8_t* data, size_t length, bool encrypt) {
    return Run(EVP_des_ede_ecb(), key, data, length, encrypt, false);
}

kavra::SecureBytes Des3Cbc(const uint8_t key[16], const uint8_t* data, size_t length, bool encrypt, bool pad) {
    return Run(EVP_des_ede_cbc(), key, data, length, encrypt, pad);
}

void DesEcbBlock(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    // With K1 = K2, the encrypt-decrypt-encrypt of two-key triple DES gives the result of single
    // DES under that key. The temporary key is cleansed afterwards.
    uint8_t k[16];
    std::memcpy(k, key, 8);
    std::memcpy(k + 8, key, 8);
    kavra::SecureBytes r = Run(EVP_des_ede_ecb(), k, in, 8, true, false);
    OPENSSL_cleanse(k, sizeof k);
    std::memcpy(out, r.data(), 8);
}

kavra::SecureBytes RetailMac(const uint8_t key[16], const uint8_t* data, size_t length) {
    if (length == 0 || length % 8 != 0) throw CPinCryptoError();
    uint8_t h[8] = {};
    uint8_t x[8];
    // All blocks except the last go through single DES CBC. For 32 bytes, offsets 0, 8 and 16 run
    // here, and the block at 24 is done below under triple DES.
    for (size_t off = 0; off + 8 < length; off += 8) {
        for (int i = 0; i < 8; ++i) x[i] = h[i] ^ data[off + i];
        DesEcbBlock(key, x, h);
    }
    for (int i = 0; i < 8; ++i) x[i] = h[i] ^ data[length - 8 + i];
    kavra::SecureBytes mac = Des3Ecb(key, x, 8, true);
    OPENSSL_cleanse(h, sizeof h);
    OPENSSL_cleanse(x, sizeof x);
    return mac;
}

uint16_t Crc16Arc(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Bit-at-a-time CRC, shifting right and XORing 0xA001 whenever the low bit is 1.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

kavra::SecureBytes FromHex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "0a1" (odd length) and "zz" (non-hex) both give an empty result, which PinCacheMask and
    // ResetPinMask treat as a wrong size.
    if (hex.size() % 2) return {};
    kavra::SecureBytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return {};
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace Kavra::pincrypto
