// The few symmetric primitives the PIN and unlock-code protocols use, over OpenSSL's
// EVP interface: MD5, two-key triple DES (ECB and CBC, zero IV) and single DES ECB
// (run as triple DES with K1 = K2, which OpenSSL's default provider offers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "kavra/secure_bytes.h"

namespace Kavra::pincrypto {

kavra::SecureBytes Md5(const uint8_t* data, size_t length);

// Two-key triple DES (16-byte key). Without padding the length must be a multiple of 8.
// Throw Kavra::CPinCryptoError on failure.
kavra::SecureBytes Des3Ecb(const uint8_t key[16], const uint8_t* data, size_t length, bool encrypt);
kavra::SecureBytes Des3Cbc(const uint8_t key[16], const uint8_t* data, size_t length, bool encrypt, bool pad);
// Single DES ECB, one 8-byte block.
void DesEcbBlock(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) over data whose length is a multiple of
// 8: single-DES CBC under K1, the last block under triple DES K1 K2 K1. Returns 8 bytes.
kavra::SecureBytes RetailMac(const uint8_t key[16], const uint8_t* data, size_t length);

// CRC-16/ARC: polynomial 0x8005 reflected, initial value 0, no final XOR.
uint16_t Crc16Arc(const uint8_t* data, size_t length);

// Hex text (no separators) of a setting to bytes; an odd length or a non-hex digit
// gives an empty result.
kavra::SecureBytes FromHex(const std::string& hex);

class CPinCryptoError : public std::exception {
public:
    const char* what() const noexcept override { return "pin crypto failure"; }
};

}  // namespace Kavra::pincrypto
