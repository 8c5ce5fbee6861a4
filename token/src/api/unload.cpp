// The library writes a function trace when it is unloaded.
#include "common/token_trace.h"

namespace {

__attribute__((destructor)) void TokenUnload() {
    KAVRA_FUNC_TRACE(trace, 5, "Token_unload");
}

}  // namespace
