// Shared by the module benchmarks: a failed PKCS#11 call ends the run with its name and code.
#pragma once

#include <kavra/p11_module.h>

#include <cstdio>
#include <stdexcept>

namespace kavra::bench {

inline void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s failed: 0x%08lX", what, rv);
        throw std::runtime_error(buf);
    }
}

}  // namespace kavra::bench
