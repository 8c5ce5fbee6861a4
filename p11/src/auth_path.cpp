/*
 * Decides from the KAVRA_PROTECTED_AUTH_PATH setting whether the running program uses the
 * protected authentication path, and gathers the names that program is known by. ProtectedPathFor
 * trims the setting. For an except list it splits the list on commas, trims each entry and
 * compares it with the names that ProgramNames builds once, from /proc/self/exe and
 * program_invocation_short_name.
 */
#include "auth_path.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace kavra::p11 {

namespace {

constexpr std::string_view kExceptPrefix = "except:";

std::string_view Trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool ProtectedPathFor(std::string_view setting, const std::vector<std::string>& names) {
    setting = Trimmed(setting);
    if (setting == "0") return false;
    // Any setting other than "0" without the except prefix selects the protected path, so "1", an
    // empty string and unknown words all do. Example: " except: chrome ,,brave" gives the entries
    // "chrome", "" and "brave"; the empty entry is skipped, and a program named "brave" gets
    // false.
    if (setting.substr(0, kExceptPrefix.size()) != kExceptPrefix) return true;
    std::string_view list = setting.substr(kExceptPrefix.size());
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view name = Trimmed(list.substr(0, comma));
        if (!name.empty() && std::find(names.begin(), names.end(), name) != names.end()) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

const std::vector<std::string>& ProgramNames() {
    // The program does not change while the module is loaded (an exec loads it anew).
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        char path[PATH_MAX];
        // readlink does not terminate the path, so n is used as the length. If it fails (n is -1)
        // or returns nothing, no name is added. With no names at all, no except entry can match
        // and the protected path is chosen.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0) out.push_back(BaseName(std::string_view(path, static_cast<size_t>(n))));
        if (program_invocation_short_name && *program_invocation_short_name) {
            std::string started = BaseName(program_invocation_short_name);
            if (std::find(out.begin(), out.end(), started) == out.end()) out.push_back(std::move(started));
        }
        return out;
    }();
    return names;
}

}  // namespace kavra::p11
