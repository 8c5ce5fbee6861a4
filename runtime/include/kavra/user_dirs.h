// Where our own programs keep their own files (the pinpad daemon's socket and lock,
// Keystead's single-instance lock, the virtual key service's state, the trace logs):
// one directory per user, so that the users of one machine never share, block or
// inherit each other's files. The device service's sockets are not ours: they stay in
// RuntimeDir(), where that one-per-machine service puts them.
//
// The directory, first that applies:
//   1. KAVRA_RUNTIME_DIR when it is set (the user chose it; shared as it always was);
//   2. $XDG_RUNTIME_DIR, then /run/user/<uid>, when it is a directory of this user that
//      no one else may enter (the session's runtime directory);
//   3. /tmp/kavra-<uid>, made with mode 0700 by PrepareUserRuntimeDir().
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavra/settings.h"

namespace kavra {

namespace detail {

inline bool IsPrivateDirOfThisUser(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && dir[0] == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

inline std::string FallbackUserDir() { return "/tmp/kavra-" + std::to_string(::geteuid()); }

}  // namespace detail

// Name of a user for messages: "name (uid N)", or "uid N" when unknown.
inline std::string DescribeUser(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// This user's directory for our own files, without a trailing slash. Never creates it.
inline std::string UserRuntimeDir() {
    if (const char* v = std::getenv(kRuntimeDirVar); v && *v) return RuntimeDir();
    std::string xdg = detail::EnvOr("XDG_RUNTIME_DIR", "");
    while (xdg.size() > 1 && xdg.back() == '/') xdg.pop_back();
    if (detail::IsPrivateDirOfThisUser(xdg)) return xdg;
    const std::string session = "/run/user/" + std::to_string(::geteuid());
    if (detail::IsPrivateDirOfThisUser(session)) return session;
    return detail::FallbackUserDir();
}

// "<user runtime dir>/<name>".
inline std::string UserRuntimePath(const std::string& name) {
    return detail::WithSlash(UserRuntimeDir()) + name;
}

namespace detail {

// Makes dir (mode 0700) when missing and checks it; chosen: a directory the user named,
// used as it is. Empty, or why it cannot be used.
inline std::string PrepareDir(const std::string& dir, bool chosen) {
    if (::mkdir(dir.c_str(), 0700) == 0) return "";
    if (errno != EEXIST) return "cannot make the runtime directory " + dir + ": " + std::strerror(errno);
    struct stat st {};
    if ((chosen ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0)
        return "cannot use the runtime directory " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "the runtime directory " + dir + " is not a directory";
    if (chosen) return "";
    if (st.st_uid != ::geteuid())
        return "the runtime directory " + dir + " belongs to " + DescribeUser(st.st_uid) +
               ", not to this user; it must be removed (by that user or root), or another one named with " +
               kRuntimeDirVar;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return "cannot close the runtime directory " + dir + " to other users: " + std::strerror(errno);
    return "";
}

}  // namespace detail

// Makes this user's directory when it is missing and checks that it can be used. Empty
// when it can; otherwise why not, in a sentence for the program's refusal on stderr.
inline std::string PrepareUserRuntimeDir() {
    const char* chosen = std::getenv(kRuntimeDirVar);
    return detail::PrepareDir(UserRuntimeDir(), chosen && *chosen);
}

}  // namespace kavra
