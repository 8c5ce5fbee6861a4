// Faults found by running the module as applications do: searches of several sessions,
// login state shared with other processes, key exchange in a slot, result codes, stored
// attribute changes, PIN state flags, many keys, and one table of signing and decryption
// cases.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "kavra/test/rsa_public.h"
#include "kavra/test/sign_cases.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class HardenTest : public KeyTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        openNewKey();
        ASSERT_EQ(CKR_OK, login(h_));
        generateRsa(h_, 1024, &pub_, &priv_);
        modulus_ = attribute(h_, pub_, CKA_MODULUS);
        ASSERT_EQ(128u, modulus_.size());
    }
    std::vector<uint8_t> attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f()->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        std::vector<uint8_t> v(a.ulValueLen);
        a.pValue = v.data();
        if (f()->C_GetAttributeValue(h, o, &a, 1) != CKR_OK) return {};
        return v;
    }
    CK_RV signWith(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* signature) {
        CK_MECHANISM mech{mechanism, nullptr, 0};
        CK_RV rv = f()->C_SignInit(h, &mech, key);
        if (rv != CKR_OK) return rv;
        signature->assign(256, 0);
        CK_ULONG length = signature->size();
        rv = f()->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> findClass(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
        return find(h, {{CKA_CLASS, &cls, sizeof cls}});
    }

    CK_OBJECT_HANDLE pub_ = 0, priv_ = 0;
    std::vector<uint8_t> modulus_;
};

// ---- searches of several sessions -----------------------------------------------------

TEST_F(HardenTest, EightThreadsEachSearchInTheirOwnSessionThenSign) {
    const auto data = Pattern(100);
    for (int run = 0; run < 3; ++run) {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                CK_SESSION_HANDLE h = 0;
                if (f()->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return;
                CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
                CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
                CK_OBJECT_HANDLE found[4];
                CK_ULONG n = 0;
                bool ok = f()->C_FindObjectsInit(h, &templ, 1) == CKR_OK;
                // Give the other threads a chance to start their own searches in between.
                std::this_thread::yield();
                ok = ok && f()->C_FindObjects(h, found, 4, &n) == CKR_OK && n == 1;
                ok = f()->C_FindObjectsFinal(h) == CKR_OK && ok;
                std::vector<uint8_t> signature;
                ok = ok && signWith(h, found[0], CKM_SHA256_RSA_PKCS, data, &signature) == CKR_OK &&
                     RsaVerifies(modulus_, EVP_sha256(), data, signature);
                if (ok) ++good;
                f()->C_CloseSession(h);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(8, good.load()) << "run " << run;
    }
}

TEST_F(HardenTest, TwoSessionsSearchInterleavedInOneThread) {
    const CK_SESSION_HANDLE a = open(slot_);
    const CK_SESSION_HANDLE b = open(slot_);
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE ta{CKA_CLASS, &priv, sizeof priv};
    CK_ATTRIBUTE tb{CKA_CLASS, &pub, sizeof pub};
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsInit(a, &ta, 1));
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsInit(b, &tb, 1));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f()->C_FindObjects(a, found, 4, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(priv_, found[0]);
    ASSERT_EQ(CKR_OK, f()->C_FindObjects(b, found, 4, &n));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(pub_, found[0]);
    // Ending one search leaves the other one where it was.
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsFinal(a));
    ASSERT_EQ(CKR_OK, f()->C_FindObjects(b, found, 4, &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(CKR_OK, f()->C_FindObjectsFinal(b));
}


// ---- the login the key keeps for every process ----------------------------------------

TEST_F(HardenTest, ALoginOfAnotherProcessShowsInThisProcessesSessions) {
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    const CK_SESSION_HANDLE ro = open(slot_, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
    EXPECT_TRUE(findClass(ro, CKO_PRIVATE_KEY).empty());
    ASSERT_TRUE(Peer(slot_, "login", DefaultPin()));
    // The key is logged in: the sessions say so, and they see what a login shows.
    EXPECT_EQ(CKS_RO_USER_FUNCTIONS, state(ro));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, state(h_));
    ASSERT_EQ(1u, findClass(ro, CKO_PRIVATE_KEY).size());
    const auto data = Pattern(50);
    std::vector<uint8_t> signature;
    ASSERT_EQ(CKR_OK, signWith(ro, priv_, CKM_SHA256_RSA_PKCS, data, &signature));
    EXPECT_TRUE(RsaVerifies(modulus_, EVP_sha256(), data, signature));
    // Logging in over it checks the PIN and takes the login over; a second time it is
    // this process's login already.
    EXPECT_EQ(CKR_OK, login(ro));
    EXPECT_EQ(CKR_USER_ALREADY_LOGGED_IN, login(ro));
    EXPECT_EQ(CKR_OK, f()->C_Logout(ro));
    EXPECT_EQ(CKS_RO_PUBLIC_SESSION, state(ro));
}

TEST_F(HardenTest, ALogoutOrAWrongPinInAnotherProcessEndsThisProcessesLogin) {
    const auto data = Pattern(50);
    for (const std::string action : {"logout", "wrongpin"}) {
        SCOPED_TRACE(action);
        if (state(h_) != CKS_RW_USER_FUNCTIONS) {
            ASSERT_EQ(CKR_OK, login(h_));
        }
        const std::vector<CK_OBJECT_HANDLE> keys = findClass(h_, CKO_PRIVATE_KEY);
        ASSERT_EQ(1u, keys.size());
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, keys[0]));
        ASSERT_TRUE(Peer(slot_, action, action == "logout" ? DefaultPin() : std::string("999999")));
        // The signature started before is refused for what it is, and the session is public.
        std::vector<uint8_t> signature(256);
        CK_ULONG length = signature.size();
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN,
                  f()->C_Sign(h_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length));
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
        EXPECT_TRUE(findClass(h_, CKO_PRIVATE_KEY).empty());
        EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, f()->C_Logout(h_));
    }
}

TEST_F(HardenTest, SessionStateFollowsTheKeyWithoutAnyCallOfThisProcess) {
    ASSERT_TRUE(Peer(slot_, "logout", DefaultPin()));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
    EXPECT_TRUE(findClass(h_, CKO_PRIVATE_KEY).empty());
    ASSERT_EQ(1u, findClass(h_, CKO_PUBLIC_KEY).size());
}

// ---- another key in the same slot -------------------------------------------------------

TEST_F(HardenTest, AnotherKeyInTheSlotEndsTheSessionsAndShowsItsOwnObjects) {
    const auto data = Pattern(50);
    std::vector<uint8_t> signature;
    ASSERT_EQ(CKR_OK, signWith(h_, priv_, CKM_SHA256_RSA_PKCS, data, &signature));
    ASSERT_EQ(1u, findClass(h_, CKO_PUBLIC_KEY).size());
    // Key A leaves; key B, which holds no objects, takes the same slot while this process
    // is idle and still holds its session.
    kavra::test::KeyOptions other;
    other.label = "Other";
    const std::string b = sim_->createKey(other, "other.db");
    sim_->remove(static_cast<uint32_t>(slot_));
    ASSERT_EQ(slot_, sim_->insert(b));
    EXPECT_EQ(CKR_DEVICE_REMOVED, login(h_));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h_, &info));
    const CK_SESSION_HANDLE h = open(slot_);
    ASSERT_EQ(CKR_OK, login(h));
    CK_TOKEN_INFO token{};
    ASSERT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &token));
    EXPECT_EQ(0, std::memcmp(token.label, "Other", 5));
    // None of A's objects.
    EXPECT_TRUE(findClass(h, CKO_PUBLIC_KEY).empty());
    EXPECT_TRUE(findClass(h, CKO_PRIVATE_KEY).empty());
    // A's private key cannot sign any more.
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_NE(CKR_OK, f()->C_SignInit(h, &mech, priv_));
}

// ---- result codes -----------------------------------------------------------------------

TEST_F(HardenTest, ResultsTellWhatHappened) {
    // A weak new PIN.
    const std::string weak = "123456";
    EXPECT_EQ(CKR_PIN_INVALID, f()->C_SetPIN(h_, PinPtr(DefaultPin()), 6, PinPtr(weak), 6));
    // A removed key: no token, and its sessions end.
    sim_->remove(static_cast<uint32_t>(slot_));
    CK_TOKEN_INFO token{};
    EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, f()->C_GetTokenInfo(slot_, &token));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h_, &info));
}

TEST_F(HardenTest, AServiceThatIsGoneIsADeviceError) {
    sim_->stop();
    // The service cannot be asked whether the key is there: the session stays, and the
    // login says what failed.
    EXPECT_EQ(CKR_DEVICE_ERROR, login(h_, "314159"));
}


// ---- PIN state flags and many keys ----------------------------------------------------------

TEST_F(HardenTest, TokenInfoCarriesThePinStates) {
    auto flags = [&] {
        CK_TOKEN_INFO token{};
        EXPECT_EQ(CKR_OK, f()->C_GetTokenInfo(slot_, &token));
        return token.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
                              CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED);
    };
    EXPECT_EQ(0u, flags());
    const CK_SESSION_HANDLE h = open(slot_);
    // Six tries: the first wrong PIN makes the count low, the fifth leaves the final try,
    // the sixth locks the PIN.
    EXPECT_EQ(CKR_PIN_INCORRECT, login(h, "999999"));
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, flags());
    for (int i = 0; i < 4; ++i) login(h, "999999");
    EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, flags());
    login(h, "999999");
    EXPECT_EQ(CKF_USER_PIN_LOCKED, flags());
    // The administrator's PIN the same way.
    const CK_SESSION_HANDLE so = open(slot_);
    EXPECT_NE(CKR_OK, f()->C_Login(so, CKU_SO, PinPtr("000000"), 6));
    EXPECT_EQ(CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW, flags());
}

TEST_F(HardenTest, MoreThanTwentyKeysListTheFirstTwenty) {
    std::vector<CK_SLOT_ID> inserted{slot_};
    while (inserted.size() < 21) inserted.push_back(insertKey());
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_EQ(20u, count);
    std::vector<CK_SLOT_ID> slots(32);
    count = slots.size();
    ASSERT_EQ(CKR_OK, f()->C_GetSlotList(CK_TRUE, slots.data(), &count));
    ASSERT_EQ(20u, count);
    for (CK_ULONG i = 0; i < count; ++i) EXPECT_EQ(inserted[i], slots[i]);
}


// ---- one table of signing and decryption cases ---------------------------------------------

TEST_F(HardenTest, TheSharedTableOfSigningAndDecryptionCases) {
    EVP_PKEY* key = kavra::test::NewRsaPublicKey(modulus_, {1, 0, 1});
    ASSERT_NE(nullptr, key);
    const auto message = Pattern(300);
    for (const kavra::test::SignCase& c : kavra::test::RsaSignCases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> signature;
        ASSERT_EQ(CKR_OK, signWith(h_, priv_, c.mechanism, c.input(message), &signature));
        EXPECT_EQ("", kavra::test::CheckRsaSignature(key, c, message, signature));
    }
    for (const std::vector<uint8_t>& plain : kavra::test::RsaDecryptCases()) {
        SCOPED_TRACE(plain.size());
        std::vector<uint8_t> cipher = kavra::test::RsaEncrypt(key, plain);
        ASSERT_FALSE(cipher.empty());
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, f()->C_DecryptInit(h_, &mech, priv_));
        std::vector<uint8_t> out(256);
        CK_ULONG length = out.size();
        ASSERT_EQ(CKR_OK, f()->C_Decrypt(h_, cipher.data(), cipher.size(), out.data(), &length));
        out.resize(length);
        EXPECT_EQ(plain, out);
    }
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace kavra::p11test
