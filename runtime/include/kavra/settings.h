// Settings shared by every deliverable: where sockets, locks and logs live, where the
// product is installed, and the few values that used to be built in.
//
// Each value comes from the environment first, then from the settings file
// "<install dir>/kavra.conf" (lines "NAME=value", '#' starts a comment), then from
// its default. Values are read on every call, so tests can point them elsewhere.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace kavra {

inline constexpr const char* kRuntimeDirVar = "KAVRA_RUNTIME_DIR";
inline constexpr const char* kInstallDirVar = "KAVRA_INSTALL_DIR";
inline constexpr const char* kDefaultRuntimeDir = "/tmp";
inline constexpr const char* kDefaultInstallDir = "/opt/apps/com.crv.orba/files/bin/";
inline constexpr const char* kSettingsFileName = "kavra.conf";

namespace detail {
inline std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}
inline std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}
}  // namespace detail

// Directory for sockets, locks and log files, without a trailing slash.
inline std::string RuntimeDir() {
    std::string dir = detail::EnvOr(kRuntimeDirVar, kDefaultRuntimeDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// "<runtime dir>/<name>".
inline std::string RuntimePath(const std::string& name) {
    return detail::WithSlash(RuntimeDir()) + name;
}

// Installation directory, always with a trailing slash.
inline std::string InstallDir() {
    return detail::WithSlash(detail::EnvOr(kInstallDirVar, kDefaultInstallDir));
}

// "<install dir><name>".
inline std::string InstallPath(const std::string& name) { return InstallDir() + name; }

// A named setting: environment, then the settings file, then the default.
inline std::string Setting(const char* name, const std::string& fallback);

// Threshold of the token library's and the module's trace (0: nothing is written). Read
// once when a library is loaded, so a user can write a support log without rebuilding.
inline constexpr const char* kTraceLevelVar = "KAVRA_TRACE_LEVEL";
inline unsigned TraceLevel() {
    const std::string v = Setting(kTraceLevelVar, "0");
    unsigned level = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;  // not a number: the default
        level = level * 10 + static_cast<unsigned>(c - '0');
        if (level > 1000) return 1000;
    }
    return level;
}

// A named setting: environment, then the settings file, then the default.
inline std::string Setting(const char* name, const std::string& fallback) {
    if (const char* v = std::getenv(name); v && *v) return v;
    std::ifstream in(InstallPath(kSettingsFileName));
    std::string line;
    const std::string key = std::string(name) + "=";
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    return fallback;
}

}  // namespace kavra
