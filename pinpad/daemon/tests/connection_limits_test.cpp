// The bounds on the daemon's connections: per client process, per user, in total, and
// the total that fits the descriptor limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "connection_limits.h"

using kavra::pinpad::daemon::ConnectionLimits;
using kavra::pinpad::daemon::Limits;

namespace {

// Each case sets one bound low and the others high, so the refused step shows which bound refused
// it; the repeated refusal in the last case shows that a refused connection takes no place.
TEST(ConnectionLimits, EachBoundTurnsTheNextConnectionBusy) {
    struct Step {
        uid_t uid;
        pid_t pid;
        bool admitted;
    };
    // The Limits fields go per process, per user, then total, as the case names and their one low
    // value each show.
    const struct {
        const char* name;
        Limits limits;
        std::vector<Step> steps;
    } cases[] = {
        {"per process", {2, 10, 10}, {{1000, 1, true}, {1000, 1, true}, {1000, 1, false}, {1000, 2, true}}},
        {"per user", {5, 2, 10}, {{1000, 1, true}, {1000, 2, true}, {1000, 3, false}, {1001, 4, true}}},
        {"total", {5, 5, 2}, {{1000, 1, true}, {1001, 2, true}, {1002, 3, false}, {1002, 3, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLimits limits(c.limits);
        int admitted = 0;
        for (const Step& s : c.steps) {
            EXPECT_EQ(limits.Admit(s.uid, s.pid), s.admitted);
            admitted += s.admitted;
        }
        // Only admitted steps count toward the total, for example 3 of the 4 steps in the per
        // process case.
        EXPECT_EQ(limits.Total(), admitted);
        // Every place given back: all counts return to zero and admit again.
        for (const Step& s : c.steps)
            if (s.admitted) limits.Release(s.uid, s.pid);
        EXPECT_EQ(limits.Total(), 0);
        EXPECT_EQ(limits.OfUser(1000), 0);
        EXPECT_EQ(limits.OfProcess(1), 0);
        // Once every place is released, the first step's peer is admitted again.
        EXPECT_TRUE(limits.Admit(c.steps.front().uid, c.steps.front().pid));
    }
}

TEST(ConnectionLimits, TotalFitsTheDescriptorLimit) {
    using kavra::pinpad::daemon::TotalForDescriptorLimit;
    // The expected totals never exceed 64 and never drop below 1, even for a limit of -1.
    EXPECT_EQ(TotalForDescriptorLimit(1024), 64);
    EXPECT_EQ(TotalForDescriptorLimit(1 << 20), 64);
    EXPECT_EQ(TotalForDescriptorLimit(128), 16);
    EXPECT_EQ(TotalForDescriptorLimit(70), 1);
    EXPECT_EQ(TotalForDescriptorLimit(10), 1);
    EXPECT_EQ(TotalForDescriptorLimit(-1), 1);
}

TEST(ConnectionLimits, DescriptorHeadroomIsProbedWithoutKeepingAny) {
    using kavra::pinpad::daemon::HasDescriptorHeadroom;
    // Counts open descriptors; the iterator's own descriptor is counted the same way in both
    // calls.
    auto open = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(any, 0);
    const auto before = open();
    // Probing for 4 spare descriptors must leave the descriptor count unchanged.
    EXPECT_TRUE(HasDescriptorHeadroom(any, 4));
    EXPECT_EQ(open(), before);
    ::close(any);
    EXPECT_FALSE(HasDescriptorHeadroom(-1, 1));  // nothing to duplicate: no room claimed
}

}  // namespace
