// Decryption with a device key pair through the token API.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace kavra::p11 {

// Whether the token library offers decryption.
bool DecryptAvailable();

// RSA PKCS#1 v1.5 or SM2 (04||x||y||C2||C3) decryption with key pair `container`.
CK_RV DecryptOnKey(CK_SLOT_ID slot, unsigned container, bool sm2, const uint8_t* in, size_t inLen,
                   std::vector<uint8_t>& out);

}  // namespace kavra::p11
