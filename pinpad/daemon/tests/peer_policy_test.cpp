// Who may use the daemon: its own user, root and the users of the setting.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "peer_policy.h"

namespace {

using kavra::pinpad::daemon::PeerPolicy;

// Looks up a user name in the password database; a name with no entry gives -1 cast to uid_t,
// which the test below uses to skip the check for that user.
uid_t UidOf(const char* name) {
    passwd* pw = ::getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST(PeerPolicy, OwnUserAndRootOnlyByDefault) {
    PeerPolicy policy;
    EXPECT_TRUE(policy.Allows(::geteuid()));
    EXPECT_TRUE(policy.Allows(0));
    // Running as root, the own user and root are the same uid, so the set holds one entry;
    // otherwise it holds two.
    EXPECT_EQ(policy.Allowed().size(), ::geteuid() == 0 ? 1u : 2u);
    EXPECT_FALSE(policy.Allows(54321));
}

TEST(PeerPolicy, ListedUsersByNameOrNumber) {
    const uid_t nobody = UidOf("nobody");
    // Commas, semicolons, tabs and spaces all separate items. The unknown name, the empty item,
    // "-5", 4294967295 (the all-ones uid) and "12x" must each be dropped rather than half-parsed,
    // as the checks below show.
    PeerPolicy policy("nobody, 4242;4343\t no-such-user-here,,-5 4294967295 12x");
    // Some hosts have no "nobody" user; its check runs only when the lookup found one.
    if (nobody != static_cast<uid_t>(-1)) {
        EXPECT_TRUE(policy.Allows(nobody));
    }
    EXPECT_TRUE(policy.Allows(4242));
    EXPECT_TRUE(policy.Allows(4343));
    EXPECT_FALSE(policy.Allows(static_cast<uid_t>(-1)));
    EXPECT_FALSE(policy.Allows(12));
    EXPECT_FALSE(policy.Allows(5));
}

TEST(PeerPolicy, FromTheSetting) {
    ::setenv(kavra::pinpad::daemon::kAllowedUsersSetting, "31337", 1);
    EXPECT_TRUE(PeerPolicy::FromSettings().Allows(31337));
    ::unsetenv(kavra::pinpad::daemon::kAllowedUsersSetting);
    EXPECT_FALSE(PeerPolicy::FromSettings().Allows(31337));
}

TEST(PeerPolicy, PeerOfASocketIsThisProcess) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uid_t peer = 99;
    pid_t pid = 0;
    // The 99 and 0 starting values show that both out-parameters are overwritten: the peer of one
    // end of a socket pair is this same process.
    EXPECT_TRUE(PeerPolicy().AllowsPeer(sv[0], &peer, &pid));
    EXPECT_EQ(peer, ::geteuid());
    EXPECT_EQ(pid, ::getpid());
    ::close(sv[0]);
    ::close(sv[1]);
    // Not a socket: refused.
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Called without out-pointers, so they are optional.
    EXPECT_FALSE(PeerPolicy().AllowsPeer(file));
    ::close(file);
}

}  // namespace
