/*
 * Sizes the connection bounds to this process's descriptor limit and keeps live counts per
 * process, per user and in total, all under one mutex. Admit and Release must be paired with the
 * same uid and pid. The maps hold only nonzero counts, so a peer with no connection has no entry.
 * HasDescriptorHeadroom checks for spare descriptors by opening duplicates and closing them again.
 */
#include "connection_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kavra::pinpad::daemon {

int TotalForDescriptorLimit(long softLimit) {
    // Example: a soft limit of 1024 gives (1024 - 64) / 4 = 240, which is clamped to the default
    // total of 64. A limit of 68 gives 1, and a limit below 64 gives a negative fit that is
    // clamped up to 1.
    const long fit = (softLimit - kDescriptorBaseline) / kDescriptorsPerConnection;
    return static_cast<int>(std::clamp<long>(fit, 1, Limits{}.total));
}

Limits LimitsForThisProcess() {
    Limits limits;
    rlimit rl{};
    // An unreadable or unlimited descriptor limit keeps the default total.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limits.total = TotalForDescriptorLimit(static_cast<long>(rl.rlim_cur));
    // The per-user and per-process bounds are cut so they never exceed the total.
    limits.perUser = std::min(limits.perUser, limits.total);
    limits.perProcess = std::min(limits.perProcess, limits.total);
    return limits;
}

bool ConnectionLimits::Admit(uid_t uid, pid_t pid) {
    std::lock_guard lock(mutex_);
    // operator[] creates zero entries for a new peer, so the refusal path erases them again and a
    // refused peer leaves nothing behind.
    int& ofProcess = perProcess_locked_[pid];
    int& ofUser = perUser_locked_[uid];
    if (total_locked_ >= limits_.total || ofUser >= limits_.perUser || ofProcess >= limits_.perProcess) {
        if (ofProcess == 0) perProcess_locked_.erase(pid);
        if (ofUser == 0) perUser_locked_.erase(uid);
        return false;
    }
    ++total_locked_;
    ++ofUser;
    ++ofProcess;
    return true;
}

void ConnectionLimits::Release(uid_t uid, pid_t pid) {
    std::lock_guard lock(mutex_);
    if (auto it = perProcess_locked_.find(pid); it != perProcess_locked_.end() && --it->second <= 0)
        perProcess_locked_.erase(it);
    if (auto it = perUser_locked_.find(uid); it != perUser_locked_.end() && --it->second <= 0)
        perUser_locked_.erase(it);
    if (total_locked_ > 0) --total_locked_;
}

int ConnectionLimits::Total() const {
    std::lock_guard lock(mutex_);
    return total_locked_;
}

int ConnectionLimits::OfProcess(pid_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = perProcess_locked_.find(pid);
    return it == perProcess_locked_.end() ? 0 : it->second;
}

int ConnectionLimits::OfUser(uid_t uid) const {
    std::lock_guard lock(mutex_);
    auto it = perUser_locked_.find(uid);
    return it == perUser_locked_.end() ? 0 : it->second;
}

bool HasDescriptorHeadroom(int openFd, int count) {
    int probes[16];
    // At most 16 descriptors are probed, so a larger count is checked as 16.
    count = std::clamp(count, 0, 16);
    int opened = 0;
    for (; opened < count; ++opened) {
        // The loop stops at the first failed duplicate, and every probe opened is closed below, so
        // the check leaves no descriptor open.
        probes[opened] = ::fcntl(openFd, F_DUPFD_CLOEXEC, 0);
        if (probes[opened] < 0) break;
    }
    const bool enough = opened == count;
    for (int i = 0; i < opened; ++i) ::close(probes[i]);
    return enough;
}

}  // namespace kavra::pinpad::daemon
