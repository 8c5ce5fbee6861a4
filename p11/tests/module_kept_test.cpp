// What the module keeps between calls besides the objects: the key's login state and the
// object store's directory. Each is used again only while the device service's event
// stream shows nothing that could change it; another process's login, logout or wrong
// PIN, and its writes to the store, show on this process's next call.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "certs.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class KeptTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        initialise();
        slot_ = insertKey();
        h_ = open(slot_);
        ASSERT_EQ(CKR_OK, login(h_));
        CK_OBJECT_HANDLE pub = 0;
        generateRsa(h_, 2048, &pub, &key_);
        ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    }
    uint64_t commands() { return sim_->commands(static_cast<uint32_t>(slot_)); }
    std::vector<CK_OBJECT_HANDLE> privateKeys() {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        return find(h_, {{CKA_CLASS, &cls, sizeof cls}});
    }
    // Reads an attribute of a private key; the call's result.
    CK_RV readPrivate(CK_OBJECT_HANDLE key) {
        CK_BBOOL sign = CK_FALSE;
        CK_ATTRIBUTE a{CKA_SIGN, &sign, sizeof sign};
        return f()->C_GetAttributeValue(h_, key, &a, 1);
    }
    std::string storeCertificate(const std::string& label) {
        const std::string action = CreateCertificateAction(sim_->runtimeDir(), label);
        EXPECT_FALSE(action.empty());
        return action;
    }

    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE h_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(KeptTest, LoginStateIsReadOnceAndFollowsOtherProcesses) {
    ASSERT_EQ(CKR_OK, login(h_));
    const auto keys = privateKeys();
    ASSERT_EQ(1u, keys.size());
    // This process's own login is known: reading private attributes asks the key nothing.
    const uint64_t before = commands();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(CKR_OK, readPrivate(keys[0]));
    EXPECT_EQ(before, commands());

    // Each change made elsewhere shows on the next call, then is kept again.
    struct Change {
        const char* action;
        const char* pin;
        bool loggedInAfter;
    };
    const std::string wrong = "999999";
    const Change changes[] = {
        {"logout", DefaultPin().c_str(), false},
        {"login", DefaultPin().c_str(), true},
        {"wrongpin", wrong.c_str(), false},
        {"login", DefaultPin().c_str(), true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.action);
        ASSERT_TRUE(Peer(slot_, c.action, c.pin));
        const auto seen = privateKeys();
        EXPECT_EQ(c.loggedInAfter ? 1u : 0u, seen.size());
        EXPECT_EQ(c.loggedInAfter ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION, state(h_));
        if (!c.loggedInAfter) {
            EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, readPrivate(keys[0]));
            continue;
        }
        ASSERT_EQ(1u, seen.size());
        const uint64_t kept = commands();
        EXPECT_EQ(CKR_OK, readPrivate(seen[0]));
        EXPECT_EQ(CKR_OK, readPrivate(seen[0]));
        EXPECT_EQ(kept, commands());
    }
}

TEST_F(KeptTest, LoginAndFirstSearchAfterItReadOnlyWhatTheyNeed) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &info));
    ASSERT_EQ(0u, privateKeys().size());
    uint64_t before = commands();
    ASSERT_EQ(CKR_OK, login(h_));
    // Neither the login state nor the tries are read again: the transport key (2, the
    // setup's logout dropped it), challenge, verification, the service's PIN cache (read,
    // and written since the logout emptied it) and its login flag.
    EXPECT_LE(commands() - before, 7u);
    before = commands();
    EXPECT_EQ(1u, privateKeys().size());
    // The private area only (select, read): the directory was read with the public objects.
    EXPECT_LE(commands() - before, 2u);
}

TEST_F(KeptTest, AStoreWrittenElsewhereBeforeTheLoginIsReadAgainWhole) {
    ASSERT_EQ(0u, privateKeys().size());   // public objects and the directory read
    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), storeCertificate("later")));
    // The peer left the key logged in; its certificate and this process's private key show.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    EXPECT_EQ(1u, find(h_, {{CKA_CLASS, &cls, sizeof cls}}).size());
    EXPECT_EQ(1u, privateKeys().size());
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    ASSERT_EQ(0u, privateKeys().size());
    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), "delete later"));
    ASSERT_TRUE(Peer(slot_, "logout", DefaultPin()));
    ASSERT_EQ(CKR_OK, login(h_));
    EXPECT_EQ(0u, find(h_, {{CKA_CLASS, &cls, sizeof cls}}).size());
    EXPECT_EQ(1u, privateKeys().size());
}

}  // namespace
}  // namespace kavra::p11test
