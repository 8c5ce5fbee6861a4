/*
 * Builds the set of allowed user ids once, from the daemon's effective uid, root and a separated
 * list of names or numbers. It then checks a connected peer's kernel-reported credentials against
 * that set. Each word is tried as a numeric id before any name lookup.
 */
#include "peer_policy.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kavra/settings.h"

namespace kavra::pinpad::daemon {

namespace {

bool ParseUid(const std::string& word, uid_t* uid) {
    // A word is limited to 10 digits, so it fits unsigned long before the range check. Signs and
    // spaces are refused, which strtoul alone would accept.
    if (word.empty() || word.size() > 10) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    const unsigned long v = std::strtoul(word.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFEul) return false;  // (uid_t)-1 is never a user
    *uid = static_cast<uid_t>(v);
    return true;
}

bool LookUpUser(const std::string& name, uid_t* uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A failed lookup or an unknown name returns false, so flush skips that word.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *uid = found->pw_uid;
    return true;
}

}  // namespace

PeerPolicy::PeerPolicy(const std::string& extraUsers) {
    allowed_.insert(::geteuid());
    allowed_.insert(0);
    std::string word;
    auto flush = [&] {
        uid_t uid;
        if (!word.empty() && (ParseUid(word, &uid) || LookUpUser(word, &uid))) allowed_.insert(uid);
        word.clear();
    };
    for (char c : extraUsers) {
        // Example: "ops, 1001" flushes at the comma, at the space (the empty word is skipped) and
        // at the end.
        if (c == ',' || c == ' ' || c == '\t' || c == ';') flush();
        else word.push_back(c);
    }
    flush();
}

PeerPolicy PeerPolicy::FromSettings() { return PeerPolicy(kavra::Setting(kAllowedUsersSetting, "")); }

bool PeerPolicy::AllowsPeer(int fd, uid_t* peerUid, pid_t* peerPid) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    if (peerUid) *peerUid = cred.uid;
    if (peerPid) *peerPid = cred.pid;
    return Allows(cred.uid);
}

}  // namespace kavra::pinpad::daemon
