// Checks on the trace log: its text, and the forms a secret would take in it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "arx/arxtrace.h"
#include "kavra/settings.h"

namespace kavra::test {

// The log of the token library and the module in the current runtime directory.
inline std::string TraceLog() {
    std::ifstream in(kavra::RuntimePath(ARX::kKavraTraceFileName));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Upper-case hex of bytes as the trace writes them: joined ("A0B1") or spaced ("A0 B1").
inline std::string TraceHex(const void* data, size_t length, bool spaced) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    char b[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        if (i && spaced) out += ' ';
        out += b;
    }
    return out;
}

// True when the log holds the secret as text or as a hex dump of either form.
inline bool LogHolds(const std::string& log, const void* secret, size_t length) {
    return log.find(std::string(static_cast<const char*>(secret), length)) != std::string::npos ||
           log.find(TraceHex(secret, length, false)) != std::string::npos ||
           log.find(TraceHex(secret, length, true)) != std::string::npos;
}
inline bool LogHolds(const std::string& log, const std::string& secret) {
    return LogHolds(log, secret.data(), secret.size());
}

// Runs one test of this program again in a fresh process with an environment variable
// set, for settings that are read when a library loads. Returns its exit status, or -1.
inline int RerunWith(const std::string& test, const char* variable, const char* value) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=" + test;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setenv(variable, value, 1);
        execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace kavra::test
