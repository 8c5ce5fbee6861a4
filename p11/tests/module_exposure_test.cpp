// What the module leaves exposed or answers wrongly when logins end, slots are unknown,
// the service fails mid-command, PINs cannot be typed, or inputs are longer than the key
// hashes itself.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "kavra/test/raw_client.h"
#include "kavra/test/rsa_public.h"
#include "kavra/test/sm2_check.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

using kavra::test::Bytes;
using kavra::test::Hex;
using kavra::test::Raw;
using kavra::test::Sw;

// Runs call in a child process and returns its result, or nullopt when it did not
// return within the time (the child is killed): a call that hangs fails the test
// instead of stopping it.
std::optional<CK_RV> WithinTime(const std::function<CK_RV()>& call, int seconds = 20) {
    // The pipe carries the child's CK_RV back to the parent. The call runs in the forked child's
    // copy of the process, so whatever it changes stays out of the test process.
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        const CK_RV rv = call();
        const ssize_t written = write(fds[1], &rv, sizeof rv);
        // _exit ends the child without running the parent's exit handlers or test teardown.
        _exit(written == sizeof rv ? 0 : 1);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // Polls every 20 ms until the child exits or the deadline passes.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Reaps the killed child so that it leaves no zombie.
            waitpid(child, &status, 0);
            close(fds[0]);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CK_RV rv = 0;
    // The child has exited, but its bytes stay in the pipe. A child that died before writing gives
    // a short read, so the result is nullopt.
    const bool got = read(fds[0], &rv, sizeof rv) == sizeof rv;
    close(fds[0]);
    if (!got) return std::nullopt;
    return rv;
}

class ExposureTest : public ModuleTest {
protected:
    // Only initialises the module. Each test inserts its own key.
    void SetUp() override {
        ModuleTest::SetUp();
        initialise();
    }
    // A key with a user login and an RSA pair.
    void keyWithPair(const kavra::test::KeyOptions& options = {}) {
        slot_ = insertKey(options);
        h_ = open(slot_);
        ASSERT_EQ(CKR_OK, login(h_));
        generateRsa(h_, 1024, &pub_, &priv_);
        modulus_ = attribute(pub_, CKA_MODULUS);
        ASSERT_EQ(128u, modulus_.size());
    }
    // Two calls, length first. Any failure gives an empty vector, so callers check for empty.
    std::vector<uint8_t> attribute(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f()->C_GetAttributeValue(h_, o, &a, 1) != CKR_OK) return {};
        std::vector<uint8_t> v(a.ulValueLen);
        a.pValue = v.data();
        if (f()->C_GetAttributeValue(h_, o, &a, 1) != CKR_OK) return {};
        return v;
    }
    std::string keyEndpoint() const {
        return sim_->runtimeDir() + "/.CRV_ORBA_XJ_" + std::to_string(slot_) + ".sock";
    }
    // The service's PIN cache record as any process of the user can fetch it (11 11 07).
    Bytes cachedPinRecord() {
        Raw raw(keyEndpoint());
        const auto reply = raw.call(Hex("11 11 07"));
        if (!reply || Sw(*reply) != 0x9000 || reply->size() != 58) return {};
        return Bytes(reply->begin(), reply->end() - 2);
    }
    // The key's setting: keep the PIN between signatures (cache value 0 in A311).
    void switchPinCacheOn() {
        Raw raw(keyEndpoint());
        const auto selected = raw.call(Hex("00 A4 00 00 02 A3 11"));
        ASSERT_TRUE(selected && Sw(*selected) == 0x9000);
        const auto written = raw.call(Hex("00 D6 00 A8 04 00 00 00 00"));
        ASSERT_TRUE(written && Sw(*written) == 0x9000);
    }

    // The ways the key's login ends: a logout in this process or in another one.
    struct Logout {
        const char* name;
        std::function<void()> logout;
    };
    // Each case must leave the session in the public state, whichever process logged out.
    std::vector<Logout> logouts() {
        return {{"this process", [this] { EXPECT_EQ(CKR_OK, f()->C_Logout(h_)); }},
                {"another process", [this] { EXPECT_TRUE(Peer(slot_, "logout", "-")); }}};
    }

    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE h_ = 0;
    CK_OBJECT_HANDLE pub_ = 0, priv_ = 0;
    std::vector<uint8_t> modulus_;
};

// A cleared record is exactly 56 zero bytes. An empty or short record does not count.
bool Empty(const Bytes& record) { return record.size() == 56 && record == Bytes(56, 0); }

// ---- the PIN cache of the device service ---------------------------------------------------

TEST_F(ExposureTest, NoPinInTheServiceCacheAfterAnyProcessLogsOut) {
    // Every case uses a fresh key with the cache switched on, then removes it, so the next case
    // starts from a key in the same state.
    for (const Logout& c : logouts()) {
        SCOPED_TRACE(c.name);
        slot_ = insertKey();
        switchPinCacheOn();
        h_ = open(slot_);
        ASSERT_EQ(CKR_OK, login(h_));
        // With the setting on, the login has to leave a PIN index in the record, which shows that
        // the check after logout is meaningful.
        ASSERT_FALSE(Empty(cachedPinRecord()));
        c.logout();
        EXPECT_TRUE(Empty(cachedPinRecord()));
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot_));
        sim_->remove(static_cast<uint32_t>(slot_));
    }
}

TEST_F(ExposureTest, KeyWithoutPinCacheNeverHoldsThePin) {
    // Even after a pair is generated and another process logs in, the record stays cleared.
    keyWithPair();   // a new key asks the PIN at every signature; it still generates
    EXPECT_TRUE(Empty(cachedPinRecord()));
    EXPECT_TRUE(Peer(slot_, "login", DefaultPin()));
    EXPECT_TRUE(Empty(cachedPinRecord()));
}

// ---- slots ------------------------------------------------------------------------------------

TEST_F(ExposureTest, UnknownSlotsAreInvalidAndNeverHang) {
    const CK_SLOT_ID present = insertKey();
    // The only key takes slot 1, so slots 0, 2 and 99 below are all unknown.
    ASSERT_EQ(1u, present);
    struct Call {
        const char* name;
        std::function<CK_RV(CK_FUNCTION_LIST*, CK_SLOT_ID)> run;
    };
    const Call calls[] = {
        {"C_OpenSession",
         [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
             CK_SESSION_HANDLE h = 0;
             return f->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
         }},
        {"C_GetTokenInfo",
         [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
             CK_TOKEN_INFO info{};
             return f->C_GetTokenInfo(s, &info);
         }},
        {"C_GetSlotInfo",
         [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
             CK_SLOT_INFO info{};
             return f->C_GetSlotInfo(s, &info);
         }},
        {"C_GetMechanismList",
         [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
             CK_ULONG n = 0;
             return f->C_GetMechanismList(s, nullptr, &n);
         }},
        {"C_GetMechanismInfo",
         [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) {
             CK_MECHANISM_INFO info{};
             return f->C_GetMechanismInfo(s, CKM_SHA256_RSA_PKCS, &info);
         }},
        {"C_CloseAllSessions", [](CK_FUNCTION_LIST* f, CK_SLOT_ID s) { return f->C_CloseAllSessions(s); }},
    };
    for (CK_SLOT_ID slot : {CK_SLOT_ID{0}, CK_SLOT_ID{2}, CK_SLOT_ID{99}}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.name) + " slot " + std::to_string(slot));
            // Each call runs in a child under WithinTime, so a call that hangs shows as no answer.
            const auto rv = WithinTime([&] { return call.run(f(), slot); });
            ASSERT_TRUE(rv.has_value()) << "no answer";
            EXPECT_EQ(CKR_SLOT_ID_INVALID, *rv);
        }
    }
    // The key's slot still answers, and a slot without sessions closes them all.
    EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(present));
    const CK_SESSION_HANDLE h = open(present);
    // This closes the session just opened, so its handle is no longer valid.
    EXPECT_EQ(CKR_OK, f()->C_CloseAllSessions(present));
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GetSessionInfo(h, &info));
}

// ---- failures of the service -------------------------------------------------------------

TEST_F(ExposureTest, ServiceFailingMidCommandIsADeviceError) {
    keyWithPair();
    const auto data = Pattern(64);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    struct Case {
        const char* name;
        std::vector<std::string> fault;
    };
    // The reply is held back far longer than the time limit this test sets.
    ScopedEnv limit("KAVRA_DEVICE_TIMEOUT_MS", "2000");
    const Case cases[] = {
        {"connection dropped", {"drop", "--match", "E02A"}},
        {"no reply in time", {"delay", "10000", "--match", "E02A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->fault(static_cast<uint32_t>(slot_), c.fault);
        // Each case starts its own operation, since the failed C_Sign before it ended the previous
        // one.
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        uint8_t signature[256];
        CK_ULONG length = sizeof signature;
        EXPECT_EQ(CKR_DEVICE_ERROR, f()->C_Sign(h_, const_cast<uint8_t*>(data.data()), data.size(), signature,
                                                &length));
        // The fault is cleared so that the next case meets only its own.
        sim_->fault(static_cast<uint32_t>(slot_), {"clear"});
    }
}

// ---- kept handles after logins end ----------------------------------------------------------

TEST_F(ExposureTest, KeptPrivateKeyHandleAfterANewLogin) {
    keyWithPair();
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    ASSERT_EQ(CKR_OK, login(h_));
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // priv_ was found under the earlier login and is reused after a logout and a new login.
    const CK_RV rv = f()->C_SignInit(h_, &mech, priv_);
    // It either signs again or is no longer a handle; never a key that may not sign.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_KEY_HANDLE_INVALID) << std::hex << rv;
    // A started operation is closed again. The result of this call is not checked.
    if (rv == CKR_OK) f()->C_SignFinal(h_, nullptr, nullptr);
}

TEST_F(ExposureTest, PrivateAttributesHiddenAfterAnyProcessLogsOut) {
    for (const Logout& c : logouts()) {
        SCOPED_TRACE(c.name);
        keyWithPair();
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        const auto found = find(h_, {{CKA_CLASS, &cls, sizeof cls}});
        ASSERT_EQ(1u, found.size());
        ASSERT_FALSE(attribute(found[0], CKA_MODULUS).empty());
        c.logout();
        uint8_t value[256];
        CK_ATTRIBUTE a{CKA_MODULUS, value, sizeof value};
        // After either logout, the handle of the private object must be refused outright.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, f()->C_GetAttributeValue(h_, found[0], &a, 1));
        EXPECT_EQ(CKS_RW_PUBLIC_SESSION, state(h_));
        ASSERT_EQ(CKR_OK, f()->C_CloseAllSessions(slot_));
        sim_->remove(static_cast<uint32_t>(slot_));
    }
}

TEST_F(ExposureTest, PrivateKeysNeedNoExtraAuthentication) {
    keyWithPair();
    // The value starts as CK_TRUE, so CK_FALSE can only come from the module writing it.
    CK_BBOOL always = CK_TRUE;
    CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, priv_, &a, 1));
    EXPECT_EQ(CK_FALSE, always);
    // Found again from the stored object, the answer is the same.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    const auto found = find(h_, {{CKA_CLASS, &cls, sizeof cls}});
    ASSERT_EQ(1u, found.size());
    always = CK_TRUE;
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, found[0], &a, 1));
    EXPECT_EQ(CK_FALSE, always);
}

// ---- PINs that cannot be typed -------------------------------------------------------------

TEST_F(ExposureTest, PinsNobodyCanTypeAreRefused) {
    const std::string soPin = "135790";
    kavra::test::KeyOptions options;
    options.adminPin = soPin;
    slot_ = insertKey(options);
    h_ = open(slot_);
    // Lengths of 6 are passed explicitly, so the NUL and the escape byte are part of the PINs.
    const std::string nul("27182\0", 6);
    const std::string control("2718\x1b" "2", 6);
    ASSERT_EQ(CKR_OK, login(h_));
    for (const std::string& pin : {nul, control}) {
        // The old PIN is right, so any refusal is about the new one.
        EXPECT_EQ(CKR_PIN_INVALID, f()->C_SetPIN(h_, PinPtr(DefaultPin()), 6, PinPtr(pin), 6));
    }
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    ASSERT_EQ(CKR_OK, f()->C_Login(h_, CKU_SO, PinPtr(soPin), soPin.size()));
    for (const std::string& pin : {nul, control}) {
        EXPECT_EQ(CKR_PIN_INVALID, f()->C_InitPIN(h_, PinPtr(pin), 6));
    }
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    // The user PIN is the one it was.
    EXPECT_EQ(CKR_OK, login(h_));
}

// ---- hash-and-sign of long inputs -------------------------------------------------------

TEST_F(ExposureTest, LongInputsAreSignedSingleAndMultiPart) {
    keyWithPair();
    // The public exponent 65537, given as its big-endian bytes 01 00 01.
    EVP_PKEY* key = kavra::test::NewRsaPublicKey(modulus_, {1, 0, 1});
    ASSERT_NE(nullptr, key);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
        size_t length;
    };
    const Case cases[] = {
        {CKM_SHA256_RSA_PKCS, EVP_sha256(), 65532},   // the longest the key hashes itself
        {CKM_SHA256_RSA_PKCS, EVP_sha256(), 65533},
        {CKM_SHA1_RSA_PKCS, EVP_sha1(), 100 * 1024},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const auto data = Pattern(c.length);
        CK_MECHANISM mech{c.mechanism, nullptr, 0};
        // Verifies with OpenSSL over the whole input, hashing it on the host with the case's
        // digest.
        auto verify = [&](const std::vector<uint8_t>& signature) {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            const bool ok = EVP_DigestVerifyInit(ctx, nullptr, c.md, nullptr, key) == 1 &&
                            EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
            EVP_MD_CTX_free(ctx);
            return ok;
        };
        // Single part, with a length query first.
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        CK_ULONG length = 0;
        ASSERT_EQ(CKR_OK, f()->C_Sign(h_, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length));
        std::vector<uint8_t> signature(length);
        ASSERT_EQ(CKR_OK,
                  f()->C_Sign(h_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length));
        signature.resize(length);
        EXPECT_TRUE(verify(signature));
        // Multi-part in uneven parts.
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        // Parts of at most 40000 bytes. 65533 bytes go in as 40000 and 25533; 1 MiB goes in as 26
        // parts of 40000 and one of 8576.
        for (size_t at = 0; at < data.size();) {
            const size_t part = std::min<size_t>(data.size() - at, 40000);
            ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, const_cast<uint8_t*>(data.data() + at), part));
            at += part;
        }
        length = 0;
        ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, nullptr, &length));
        // The buffer is refilled at the length reported by the query.
        signature.assign(length, 0);
        ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, signature.data(), &length));
        signature.resize(length);
        EXPECT_TRUE(verify(signature));
    }
    EVP_PKEY_free(key);
}

TEST_F(ExposureTest, StreamOfManyMegabytesIsSigned) {
    keyWithPair();
    // 128 MiB in 1 MiB parts, never held at once; the test hashes the same stream.
    constexpr size_t kPart = 1 << 20, kParts = 128;
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
    EVP_PKEY* key = kavra::test::NewRsaPublicKey(modulus_, {1, 0, 1});
    EVP_MD_CTX* check = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit(check, nullptr, EVP_sha256(), nullptr, key));
    for (size_t i = 0; i < kParts; ++i) {
        // Part i is made with the offset i × kPart, and the host feeds the same 1 MiB parts into
        // its check in the same order.
        auto part = Pattern(kPart, i * kPart);
        ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, part.data(), part.size()));
        ASSERT_EQ(1, EVP_DigestVerifyUpdate(check, part.data(), part.size()));
    }
    uint8_t signature[256];
    // 256 bytes is more than the 128-byte signature of this 1024-bit key needs.
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, signature, &length));
    // The signature is checked at the length C_SignFinal wrote.
    EXPECT_EQ(1, EVP_DigestVerifyFinal(check, signature, length));
    EVP_MD_CTX_free(check);
    EVP_PKEY_free(key);
}

TEST_F(ExposureTest, LongInputsAreSignedWithSm2) {
    slot_ = insertKey();
    h_ = open(slot_);
    ASSERT_EQ(CKR_OK, login(h_));
    generateSm2(h_, &pub_, &priv_);
    const auto point = attribute(pub_, CKA_EC_POINT);
    ASSERT_EQ(64u, point.size());
    const kavra::test::Pkey key = kavra::test::Sm2Public(point);
    CK_MECHANISM mech{CKM_SM2_SM3, nullptr, 0};
    // A short input and a 200 KiB one, each signed single-part and then in two halves. For 204800
    // bytes the halves are 102400 each.
    for (size_t n : {size_t{300}, size_t{200 * 1024}}) {
        SCOPED_TRACE(n);
        const auto data = Pattern(n);
        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        // 256 bytes is more than any SM2 signature here needs. The resize trims the buffer to the
        // length written.
        std::vector<uint8_t> signature(256);
        CK_ULONG length = signature.size();
        ASSERT_EQ(CKR_OK,
                  f()->C_Sign(h_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length));
        signature.resize(length);
        EXPECT_TRUE(kavra::test::VerifySm2(key.get(), data, signature));

        ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        const size_t half = n / 2;
        ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, const_cast<uint8_t*>(data.data()), half));
        ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, const_cast<uint8_t*>(data.data() + half), n - half));
        signature.assign(256, 0);
        length = signature.size();
        ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, signature.data(), &length));
        signature.resize(length);
        EXPECT_TRUE(kavra::test::VerifySm2(key.get(), data, signature));
    }
}

}  // namespace
}  // namespace kavra::p11test
