// The answers every program gives to --help and --version: printed on standard output
// before the program needs a display, a key or a running service.
#pragma once

#include <cstdio>
#include <cstring>
#include <optional>

#include "kavra/version.h"

namespace kavra {

// The lines every usage text ends with.
inline constexpr const char* kInfoOptionsUsage =
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n";

// For -h/--help prints usage, for --version "<program> <version>", and returns the exit
// code 0; returns nothing when neither is among the arguments (those after "--" are not
// looked at).
inline std::optional<int> AnswerInfoOptions(int argc, char** argv, const char* program, const char* usage) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) break;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(usage, stdout);
            std::fputs(kInfoOptionsUsage, stdout);
            std::fflush(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s %s\n", program, kVersion);
            std::fflush(stdout);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace kavra
