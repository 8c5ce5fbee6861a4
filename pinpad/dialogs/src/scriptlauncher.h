// Starts a shell script of the installation directory in the background:
//   bash <install dir><script> [<argument>] > /dev/null 2>&1 &
// The command line is built only from the installation directory setting, a fixed script
// name and an argument from a fixed set; an installation directory holding anything but
// letters, digits and "/._-+" is refused (nothing runs), never quoted into the command.
#pragma once

#include <string>

class ScriptLauncher {
public:
    // `argument`: empty, "0" or "8" (the two customer kinds). Anything else is refused.
    // True when the command was handed to the shell (its outcome is not followed).
    static bool startInstalledScript(const std::string& script, const std::string& argument = {});
    // The command line, or empty when refused.
    static std::string commandLine(const std::string& script, const std::string& argument);
    // True when `dir` is safe to place into a command line unquoted.
    static bool isSafeDirectory(const std::string& dir);
};
