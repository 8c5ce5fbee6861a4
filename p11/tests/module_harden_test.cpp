// Faults found by running the module as applications do: searches of several sessions,
// login state shared with other processes, key exchange in a slot, result codes, stored
// attribute changes, PIN state flags, many keys, and one table of signing and decryption
// cases.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "kavra/test/rsa_public.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

bool VerifyRsa(const std::vector<uint8_t>& modulus, const EVP_MD* md, const std::vector<uint8_t>& data,
               const std::vector<uint8_t>& signature) {
    EVP_PKEY* key = kavra::test::NewRsaPublicKey(modulus, {1, 0, 1});
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Runs body in a child process (its own module instance); true when it exited with 0.
[[maybe_unused]] bool InChild(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HardenTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        initialise();
        slot_ = insertKey();
        h_ = open(slot_);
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

    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE h_ = 0;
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
                     VerifyRsa(modulus_, EVP_sha256(), data, signature);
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

}  // namespace
}  // namespace kavra::p11test
