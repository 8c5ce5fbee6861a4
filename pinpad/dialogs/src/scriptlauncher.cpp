/*
 * Builds and starts the background bash command for a script of the installation directory,
 * refusing any piece that falls outside a fixed set of characters or values.
 */
#include "scriptlauncher.h"

#include <cstdlib>

#include "kavra/settings.h"

namespace {

bool SafeChars(const std::string& s, bool allowSlash) {
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '+' || (allowSlash && c == '/');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool ScriptLauncher::isSafeDirectory(const std::string& dir) {
    return !dir.empty() && dir.front() == '/' && SafeChars(dir, true);
}

std::string ScriptLauncher::commandLine(const std::string& script, const std::string& argument) {
    const std::string dir = kavra::InstallDir();
    if (!isSafeDirectory(dir)) return {};
    // The name may hold no slash and may not start with a dot, so it names a file directly in the
    // directory; it is appended to the directory with no separator added.
    if (script.empty() || !SafeChars(script, false) || script.front() == '.') return {};
    if (!argument.empty() && argument != "0" && argument != "8") return {};
    std::string cmd = "bash " + dir + script;
    if (!argument.empty()) cmd += " " + argument;
    cmd += " > /dev/null 2>&1 &";
    return cmd;
}

bool ScriptLauncher::startInstalledScript(const std::string& script, const std::string& argument) {
    const std::string cmd = commandLine(script, argument);
    if (cmd.empty()) return false;
    return std::system(cmd.c_str()) != -1;
}
