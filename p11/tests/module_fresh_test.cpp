// What the module keeps from a key is never older than the call that serves it: objects
// and key state changed by another process show on this process's next call, and the
// calls that find nothing changed send the key few commands (counted by the virtual key).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <kavra/token_types.h>

#include "certs.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class FreshTest : public KeyTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        openNewKey();
        // A certificate for the other process to store.
        der_ = sim_->runtimeDir() + "/peer.der";
        const std::vector<uint8_t> der = MakeCertificate("peer");
        FILE* out = std::fopen(der_.c_str(), "wb");
        ASSERT_NE(nullptr, out);
        ASSERT_EQ(der.size(), std::fwrite(der.data(), 1, der.size(), out));
        std::fclose(out);
    }
    std::string create(const std::string& label) { return "create " + label + " '" + der_ + "'"; }

    std::vector<CK_OBJECT_HANDLE> certificatesLabelled(const std::string& label) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        return find(h_, {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
    }
    std::string label(CK_OBJECT_HANDLE o, CK_RV* rv) {
        char buf[64] = {};
        CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
        *rv = f()->C_GetAttributeValue(h_, o, &a, 1);
        return *rv == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
    }
    CK_TOKEN_INFO tokenInfo() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &info));
        return info;
    }
    uint64_t commands() { return sim_->commands(static_cast<uint32_t>(slot_)); }

    std::string der_;
};

TEST_F(FreshTest, ObjectsAnotherProcessCreatesChangesAndDeletesShowOnTheNextCall) {
    ASSERT_EQ(CKR_OK, login(h_));
    EXPECT_TRUE(certificatesLabelled("alpha").empty());   // everything read and kept

    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), create("alpha")));
    const auto created = certificatesLabelled("alpha");
    ASSERT_EQ(1u, created.size());
    const CK_OBJECT_HANDLE held = created[0];

    // A label of the same length: the object store's directory is written back unchanged.
    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), "relabel alpha omega"));
    CK_RV rv = CKR_OK;
    EXPECT_EQ("omega", label(held, &rv));
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_TRUE(certificatesLabelled("alpha").empty());
    EXPECT_EQ(1u, certificatesLabelled("omega").size());

    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), "delete omega"));
    label(held, &rv);
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, rv);
    EXPECT_TRUE(certificatesLabelled("omega").empty());
}

TEST_F(FreshTest, ObjectsOfAnotherProcessShowWithoutALoginHereToo) {
    EXPECT_TRUE(certificatesLabelled("public").empty());
    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), create("public")));
    // The peer's login is the key's: this process follows it, and sees the object.
    EXPECT_EQ(1u, certificatesLabelled("public").size());
}

TEST_F(FreshTest, KeyStateChangedElsewhereShowsInTheNextTokenInformation) {
    const CK_TOKEN_INFO before = tokenInfo();
    EXPECT_EQ(0u, before.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED));

    // A wrong PIN typed in another process: tries left drop.
    ASSERT_FALSE(StorePeer(slot_, "000000", create("never")));
    EXPECT_NE(0u, tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);

    // The PIN changed elsewhere (which also resets the tries): the old one is refused here.
    ASSERT_TRUE(StorePeer(slot_, DefaultPin(), "changepin 135790"));
    EXPECT_EQ(0u, tokenInfo().flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(CKR_PIN_INCORRECT, login(h_, DefaultPin()));
    EXPECT_EQ(CKR_OK, login(h_, "135790"));

    // Another key in the slot: its label and serial number.
    kavra::test::KeyOptions other;
    other.label = "Swapped";
    const std::string file = sim_->createKey(other);
    sim_->remove(static_cast<uint32_t>(slot_));
    ASSERT_EQ(slot_, sim_->insert(file));
    const CK_TOKEN_INFO swapped = tokenInfo();
    EXPECT_EQ("Swapped", std::string(reinterpret_cast<const char*>(swapped.label), 7));
    EXPECT_NE(0, std::memcmp(before.serialNumber, swapped.serialNumber, sizeof before.serialNumber));
}

TEST_F(FreshTest, CallsThatFindNothingChangedSendFewCommands) {
    tokenInfo();
    struct Step {
        const char* what;
        uint64_t most;
        std::function<void()> call;
    };
    CK_OBJECT_HANDLE key = 0;
    CK_OBJECT_HANDLE pub = 0;
    ASSERT_EQ(CKR_OK, login(h_));
    generateRsa(h_, 2048, &pub, &key);
    find(h_, {});
    auto sign = [&] {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[32] = {1}, sig[256];
        CK_ULONG len = sizeof sig;
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, key));
        ASSERT_EQ(CKR_OK, f()->C_Sign(h_, data, sizeof data, sig, &len));
    };
    sign();
    const Step steps[] = {
        {"repeated C_GetTokenInfo", 1, [&] { tokenInfo(); }},
        {"repeated C_GetSlotInfo", 1,
         [&] {
             CK_SLOT_INFO info{};
             EXPECT_EQ(CKR_OK, f()->C_GetSlotInfo(slot_, &info));
             EXPECT_NE(0u, info.flags & CKF_TOKEN_PRESENT);
         }},
        {"repeated search of all objects", 1, [&] { find(h_, {}); }},
        {"C_GetAttributeValue of a kept object", 1, [&] {
             CK_OBJECT_CLASS cls = 0;
             CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
             EXPECT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, pub, &a, 1));
             EXPECT_EQ(CKO_PUBLIC_KEY, cls);
         }},
        {"C_SignInit and C_Sign", 3, sign},
    };
    for (const Step& s : steps) {
        const uint64_t before = commands();
        s.call();
        EXPECT_LE(commands() - before, s.most) << s.what;
    }
}

TEST_F(FreshTest, DirectCallersOfTheTokenLibraryStillReadTheKeyEachTime) {
    using GetDeviceInfo = KAVRA_RV (*)(uint32_t, uint32_t, _S_DEV_CONFIG*);
    auto direct = reinterpret_cast<GetDeviceInfo>(module_->symbol("KavraT_GetDeviceInfo"));
    ASSERT_NE(nullptr, direct);
    _S_DEV_CONFIG config{};
    config.size = sizeof config;
    const uint64_t start = commands();
    ASSERT_EQ(0u, direct(static_cast<uint32_t>(slot_), 0, &config));
    const uint64_t once = commands() - start;
    EXPECT_GT(once, 1u);
    ASSERT_EQ(0u, direct(static_cast<uint32_t>(slot_), 0, &config));
    EXPECT_EQ(start + 2 * once, commands());
}

}  // namespace
}  // namespace kavra::p11test
