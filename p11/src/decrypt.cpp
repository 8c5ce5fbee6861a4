#include "decrypt.h"

namespace kavra::p11 {

bool DecryptAvailable() { return false; }

CK_RV DecryptOnKey(CK_SLOT_ID, unsigned, bool, const uint8_t*, size_t, std::vector<uint8_t>&) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace kavra::p11
