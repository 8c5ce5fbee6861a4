// Who may use the pinpad daemon: the daemon's own user, root, and the users that the
// setting KAVRA_PINPAD_ALLOWED_USERS lists (names or numeric ids, separated by commas
// or spaces). Everyone else is refused without any dialog.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace kavra::pinpad::daemon {

inline constexpr const char* kAllowedUsersSetting = "KAVRA_PINPAD_ALLOWED_USERS";

class PeerPolicy {
public:
    // The daemon's user and root, plus the users of the list (unknown names are skipped).
    explicit PeerPolicy(const std::string& extraUsers = "");
    // Built from the setting.
    static PeerPolicy FromSettings();

    bool Allows(uid_t uid) const { return allowed_.count(uid) != 0; }
    // Reads the peer's credentials of a connected Unix socket; false when unreadable.
    // peerPid: the peer's process id (0 when the peer is in another pid namespace).
    bool AllowsPeer(int fd, uid_t* peerUid = nullptr, pid_t* peerPid = nullptr) const;
    const std::set<uid_t>& Allowed() const { return allowed_; }

private:
    std::set<uid_t> allowed_;
};

}  // namespace kavra::pinpad::daemon
