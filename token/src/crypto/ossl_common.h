// Shared plumbing of the crypto helpers: the guard that keeps exceptions inside the
// exported functions and the output rules; the OpenSSL owners and library context come
// from common/openssl_ctx.h.
#pragma once

#include <arx/arxguard.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "common/openssl_ctx.h"
#include "kavra/secure_bytes.h"

namespace Kavra::crypto {

// Runs body in the project's one guard; any exception becomes the given failure value.
template <typename R, typename F>
R Guarded(R failure, F&& body) noexcept {
    return ARX::GuardedCall(ARX::FixedFailure<R>{failure}, "Ossl", body);
}

// Writes data into (out, *outLength) with the in/out capacity rule; a null out
// reports the length only. Returns false when the capacity is too small.
bool PutOut(const unsigned char* data, size_t size, unsigned char* out, unsigned int* outLength);

// Big-endian bytes of a number, left-padded to width when width > 0.
std::vector<unsigned char> BnBytes(const BIGNUM* bn, int width = 0);

}  // namespace Kavra::crypto
