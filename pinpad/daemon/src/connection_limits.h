// How many connections the daemon holds at once: per client process, per user and in
// total. A connection over a bound hears a busy daemon (a work number above 0) and is
// closed, so no client can queue dialogs without end or use up the daemon's descriptors
// and threads.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>

namespace kavra::pinpad::daemon {

struct Limits {
    int perProcess = 4;  // requests of one process being read, waiting or in a dialog
    int perUser = 32;
    int total = 64;
};

// Descriptors a connection may hold: its socket, a passed device socket, its thread's
// event-loop wake-up, and one to spare.
inline constexpr int kDescriptorsPerConnection = 4;
// Descriptors the daemon needs besides its connections (X, Qt, dialogs, token library).
inline constexpr int kDescriptorBaseline = 64;

// The total bound that fits a descriptor limit (RLIMIT_NOFILE's soft value): at least 1,
// at most the default.
int TotalForDescriptorLimit(long softLimit);
// The bounds for this process's descriptor limit.
Limits LimitsForThisProcess();

class ConnectionLimits {
public:
    explicit ConnectionLimits(Limits limits = {}) : limits_(limits) {}

    // Counts a connection of the peer when it is within every bound; false: busy, and
    // nothing is counted.
    bool Admit(uid_t uid, pid_t pid);
    // Ends a connection that Admit counted.
    void Release(uid_t uid, pid_t pid);

    int Total() const;
    int OfProcess(pid_t pid) const;
    int OfUser(uid_t uid) const;
    const Limits& limits() const { return limits_; }

private:
    Limits limits_;
    mutable std::mutex mutex_;
    int total_locked_ = 0;
    std::map<pid_t, int> perProcess_locked_;
    std::map<uid_t, int> perUser_locked_;
};

// True when at least `count` more descriptors can be opened (probed by duplicating
// openFd, a descriptor of this process).
bool HasDescriptorHeadroom(int openFd, int count);

}  // namespace kavra::pinpad::daemon
