// SM2 checks of the tests with OpenSSL alone: the public key of a point, and the check of
// a raw signature r || s with SM3 and the default identity "1234567812345678".
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "kavra/test/rsa_public.h"

namespace kavra::test {

// The SM2 public key of x || y (64 bytes), or null.
Pkey Sm2Public(const std::vector<uint8_t>& xy);

// True when rs (64 bytes, r || s) is a valid signature of message under key.
bool VerifySm2(EVP_PKEY* key, const std::vector<uint8_t>& message, const std::vector<uint8_t>& rs);

}  // namespace kavra::test
