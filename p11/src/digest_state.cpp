// Ending a session's digest: an unfinished digest still owns a context of the token
// library's digest helpers.
#include <kavra/p11_token.h>

#include <cstring>

#include "session_list.h"

namespace kavra::p11 {

void OperationState::endDigest() {
    if (digestContext) {
        // Finishing the digest releases its context.
        unsigned char scratch[64];
        CK_ULONG length = sizeof scratch;
        P11_TOKEN_DigestFinal(0, digestContext, scratch, &length);
        digestContext = nullptr;
    }
    digestActive = false;
    digestDone = false;
    digestLength = 0;
    std::memset(digestResult, 0, sizeof digestResult);
}

}  // namespace kavra::p11
