/*
 * Output helpers shared by the crypto functions: the capacity rule for caller buffers and
 * big-endian export of numbers.
 */
#include "crypto/ossl_common.h"

#include <cstring>

namespace Kavra::crypto {

bool PutOut(const unsigned char* data, size_t size, unsigned char* out, unsigned int* outLength) {
    if (!outLength || size > 0xFFFFFFFFu) return false;
    if (out) {
        // A buffer that is too small leaves *outLength unchanged.
        if (*outLength < size) return false;
        if (size) std::memcpy(out, data, size);
    }
    *outLength = static_cast<unsigned int>(size);
    return true;
}

std::vector<unsigned char> BnBytes(const BIGNUM* bn, int width) {
    int n = BN_num_bytes(bn);
    if (width > 0) {
        std::vector<unsigned char> v(static_cast<size_t>(width > n ? width : n));
        // A width smaller than the number grows to the number's length; on failure the vector
        // comes back empty.
        if (BN_bn2binpad(bn, v.data(), static_cast<int>(v.size())) < 0) v.clear();
        return v;
    }
    std::vector<unsigned char> v(static_cast<size_t>(n));
    BN_bn2bin(bn, v.data());
    return v;
}

}  // namespace Kavra::crypto
