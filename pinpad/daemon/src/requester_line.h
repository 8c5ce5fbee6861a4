// The line that tells the user which program a dialog is for, built from the peer's
// process id (SO_PEERCRED): "请求程序：<executable name> (进程 <pid>)". Qt-free.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavra::pinpad::daemon {

// Longest program name kept (bytes of UTF-8; cut at a character boundary).
inline constexpr size_t kProgramNameMax = 64;

// The executable's file name of `pid` (/proc/<pid>/exe, else /proc/<pid>/comm), cleaned
// by SanitizeProgramName; empty when neither can be read or pid is not positive.
std::string ProgramName(pid_t pid);

// One line of plain printable text: bytes of invalid UTF-8, control characters and
// direction or format characters are dropped, at most kProgramNameMax bytes.
std::string SanitizeProgramName(const std::string& raw);

// The line for the dialogs, or empty (nothing shown) when the name is unknown.
std::string RequesterLine(pid_t pid);

}  // namespace kavra::pinpad::daemon
