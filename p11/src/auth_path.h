// Per-program choice of the protected authentication path.
//
// Setting KAVRA_PROTECTED_AUTH_PATH:
//   "1" (or any other value)  every program logs in without a PIN and the pinpad asks;
//   "0"                       every program asks for the PIN itself;
//   "except:NAME,NAME,..."    the named programs ask for the PIN themselves, every other
//                             program uses the pinpad.
// A program is named by the file name of its executable (/proc/self/exe) or by the name
// it was started under (program_invocation_short_name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavra::p11 {

// The default: Chromium-based browsers show their own unlock prompt for every token and
// do not pass its PIN to a protected-path token, so they ask for the PIN themselves.
inline constexpr const char* kDefaultProtectedAuthPath =
    "except:chromium,chromium-browser,chrome,msedge,brave,vivaldi-bin,opera";

// Whether a program known by `names` uses the protected path under `setting`.
bool ProtectedPathFor(std::string_view setting, const std::vector<std::string>& names);

// The names of the running program: its executable's file name, then the name it was
// started under when that differs.
const std::vector<std::string>& ProgramNames();

}  // namespace kavra::p11
