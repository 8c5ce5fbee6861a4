// The module's look at the device service's event stream between calls: a service that
// started again drops what the module kept, even when the new stream has already gone
// past the offset this process had read; a forked child sees what changed after the fork.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <kavra/token_types.h>

#include "certs.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class WatchTest : public KeyTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        openNewKey();
        ASSERT_EQ(CKR_OK, login(h_));
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        generateRsa(h_, 1024, &pub, &priv);
        ASSERT_EQ(1u, privateKeys());   // read and kept
    }
    using ContextInit = KAVRA_RV (*)(uint32_t*);
    using AppendEvent = KAVRA_RV (*)(uint32_t, const _KAVRA_EVENT_INFO*);

    uint32_t newestOffset() {
        auto context = reinterpret_cast<ContextInit>(module_->symbol("KavraT_ContextInitEx"));
        uint32_t offset = 0;
        EXPECT_NE(nullptr, context);
        if (context != nullptr) {
            EXPECT_EQ(0u, context(&offset));
        }
        return offset;
    }
    // Another process's event about a slot without a key.
    void postElsewhere() {
        auto append = reinterpret_cast<AppendEvent>(module_->symbol("KavraT_AppendEventInfo"));
        ASSERT_NE(nullptr, append);
        _KAVRA_EVENT_INFO event{};
        event.type = KAVRA_EVENT_OBJECTS_CREATED;
        event.slot = static_cast<uint32_t>(slot_) + 40;
        ASSERT_EQ(0u, append(0, &event));
    }
    std::vector<CK_OBJECT_HANDLE> certificatesLabelled(const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        return find(h_, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }
};

TEST_F(WatchTest, AServiceThatStartedAgainWithANewStreamDropsWhatWasKept) {
    const uint32_t read = newestOffset();
    // The key forgets its login when the service starts again.
    sim_->stop();
    sim_->forgetEventOffset();
    sim_->start();
    while (newestOffset() <= read + 2) postElsewhere();

    EXPECT_EQ(0u, privateKeys());
    EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), state(h_));
    ASSERT_EQ(CKR_OK, login(h_));
    EXPECT_EQ(1u, privateKeys());
}

TEST_F(WatchTest, AForkedChildSeesWhatAnotherProcessStoredAfterTheFork) {
    EXPECT_TRUE(certificatesLabelled("forked").empty());   // kept
    const std::string create = CreateCertificateAction(sim_->runtimeDir(), "forked");
    ASSERT_FALSE(create.empty());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool stored = StorePeer(slot_, DefaultPin(), create);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        std::string label = "forked";
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        const bool seen = f()->C_FindObjectsInit(h_, templ, 2) == CKR_OK &&
                          f()->C_FindObjects(h_, found, 4, &n) == CKR_OK && f()->C_FindObjectsFinal(h_) == CKR_OK &&
                          n == 1;
        ::_exit(stored && seen ? 0 : 1);
    }
    // The parent goes on calling meanwhile.
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) certificatesLabelled("forked");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(1u, certificatesLabelled("forked").size());
}

}  // namespace
}  // namespace kavra::p11test
