// Cryptographic operations: signing single- and multi-part with length rules, digests,
// host verification and encryption, decryption on the key, random numbers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <openssl/ec.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "kavra/test/rsa_public.h"
#include "kavra/test/sm2_check.h"
#include "module_fixture.h"

namespace kavra::p11test {
namespace {

class CryptoTest : public KeyTest {
protected:
    // Runs ModuleTest's setup, opens a new key and logs in on it. A failed login is fatal here, so
    // no test body runs without a user login.
    void SetUp() override {
        ModuleTest::SetUp();
        openNewKey();
        ASSERT_EQ(CKR_OK, login(h_));
    }
    // Generates a 2048-bit RSA pair and reads CKA_MODULUS in two calls: the first, with a null
    // pValue, only reports the length, and the vector is sized from it before the second call
    // fills it. Tests then pass modulus_ to RsaVerifies to check the key's signatures on the host.
    void withKeyPair() {
        generateRsa(h_, 2048, &pub_, &priv_);
        CK_ATTRIBUTE attr{CKA_MODULUS, nullptr, 0};
        ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, pub_, &attr, 1));
        modulus_.resize(attr.ulValueLen);
        attr.pValue = modulus_.data();
        ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, pub_, &attr, 1));
        // 2048 bits are 256 bytes, the same length every signature of this pair must have.
        ASSERT_EQ(256u, modulus_.size());
    }
    // One single-part signature with the private key: a length query with a null buffer, then the
    // real call. EXPECT is used rather than ASSERT, so a failure still returns a vector, which is
    // empty if the length query failed.
    std::vector<uint8_t> sign(CK_MECHANISM_TYPE mechanism, std::vector<uint8_t> data) {
        CK_MECHANISM mech{mechanism, nullptr, 0};
        EXPECT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
        CK_ULONG length = 0;
        EXPECT_EQ(CKR_OK, f()->C_Sign(h_, data.data(), data.size(), nullptr, &length));
        // The vector is sized from the queried length; the resize after the call trims it to the
        // length actually written.
        std::vector<uint8_t> signature(length);
        EXPECT_EQ(CKR_OK, f()->C_Sign(h_, data.data(), data.size(), signature.data(), &length));
        signature.resize(length);
        return signature;
    }

    // Both are 0 until withKeyPair or generateSm2 fills them in.
    CK_OBJECT_HANDLE pub_ = 0, priv_ = 0;
    std::vector<uint8_t> modulus_;
};

// A null buffer and a too-small buffer both only report the needed length and keep the operation
// open. Only the call that writes the signature ends it.
TEST_F(CryptoTest, SignatureLengthQueriesKeepTheOperationRunning) {
    withKeyPair();
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
    auto data = Pattern(100);
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, f()->C_Sign(h_, data.data(), data.size(), nullptr, &length));
    EXPECT_EQ(256u, length);
    std::vector<uint8_t> signature(256);
    // The buffer holds 256 bytes, but the module goes by the capacity passed in length, so 100
    // must draw CKR_BUFFER_TOO_SMALL.
    length = 100;
    ASSERT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_Sign(h_, data.data(), data.size(), signature.data(), &length));
    EXPECT_EQ(256u, length);
    // length is 256 again, as the refused call reported, so the same call now signs.
    ASSERT_EQ(CKR_OK, f()->C_Sign(h_, data.data(), data.size(), signature.data(), &length));
    EXPECT_EQ(256u, length);
    EXPECT_TRUE(RsaVerifies(modulus_, EVP_sha256(), data, signature));
    // The signature ended the operation.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_Sign(h_, data.data(), data.size(), signature.data(), &length));
}

// A signature reads the key's configuration once; the slot keeps it with its objects, so
// later signatures do not read it again until a logout drops the slot's cache (the next
// login reads it again) or a refused signature (the next signature does). The key's
// refusal of its device-information command (the first read of the configuration) shows
// which happens.
TEST_F(CryptoTest, SigningKeepsTheKeysConfigurationUntilTheCacheIsDropped) {
    withKeyPair();
    auto data = Pattern(64);
    // The simulator addresses keys by a 32-bit slot number.
    const auto slot = static_cast<uint32_t>(slot_);
    const std::vector<std::string> refuseConfig = {"status", "6F00", "--match", "F0F6", "--times", "0"};
    // Returns the first result that is not CKR_OK from C_SignInit or C_Sign. A 256-byte buffer
    // fits the 2048-bit signature, so no length query is needed, and the signature is verified
    // only when signing succeeded.
    auto trySign = [&] {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (CK_RV rv = f()->C_SignInit(h_, &mech, priv_); rv != CKR_OK) return rv;
        std::vector<uint8_t> signature(256);
        CK_ULONG length = signature.size();
        const CK_RV rv = f()->C_Sign(h_, data.data(), data.size(), signature.data(), &length);
        if (rv == CKR_OK) {
            EXPECT_TRUE(RsaVerifies(modulus_, EVP_sha256(), data, signature));
        }
        return rv;
    };
    // The first signature reads the configuration and leaves it in the slot's cache.
    ASSERT_EQ(CKR_OK, trySign());
    // From here the configuration read is refused, so the two successful signatures below can only
    // come from the cached configuration.
    sim_->fault(slot, refuseConfig);
    EXPECT_EQ(CKR_OK, trySign());
    EXPECT_EQ(CKR_OK, trySign());

    // After a logout the configuration is read again, by the next login.
    sim_->fault(slot, {"clear"});
    // The fault is cleared first so that only the login after the logout meets the refusal.
    ASSERT_EQ(CKR_OK, f()->C_Logout(h_));
    sim_->fault(slot, refuseConfig);
    // The cache was dropped by the logout, so this login reads the configuration again and fails.
    EXPECT_NE(CKR_OK, login(h_));
    sim_->fault(slot, {"clear"});
    ASSERT_EQ(CKR_OK, login(h_));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // After the new login the private key must be visible again, since trySign uses priv_.
    ASSERT_EQ(1u, find(h_, {{CKA_CLASS, &cls, sizeof cls}}).size());
    ASSERT_EQ(CKR_OK, trySign());

    // So it is after a refused signature.
    sim_->fault(slot, {"status", "6A88", "--match", "E022"});
    // The signing command itself is refused this time, which must drop the cache.
    EXPECT_NE(CKR_OK, trySign());
    sim_->fault(slot, refuseConfig);
    // This signature must read the configuration again, so the refusal of that read now makes it
    // fail.
    EXPECT_NE(CKR_OK, trySign());
    sim_->fault(slot, {"clear"});
    EXPECT_EQ(CKR_OK, trySign());

    // And after a login: here the key is removed and inserted again in the same slot (it
    // could as well be another key); the session of the removed key has ended, and the
    // application opens another one and logs in on the key again.
    const std::string list = sim_->cli({"list"});   // slot, serial, label, file
    // Takes the text after the last tab up to the first newline, for example
    // "1\tSN\tlbl\t/tmp/k\n" gives "/tmp/k". This only holds while the list has a single line, so
    // that the last tab is on the first line.
    const std::string path = list.substr(list.rfind('\t') + 1, list.find('\n') - list.rfind('\t') - 1);
    sim_->remove(slot);
    // The key is inserted again and must come back in the same slot.
    ASSERT_EQ(slot, sim_->insert(path));
    // The old session belonged to the removed key, so it is gone.
    EXPECT_EQ(CKR_DEVICE_REMOVED, login(h_));
    h_ = open(slot);
    sim_->fault(slot, refuseConfig);
    EXPECT_NE(CKR_OK, login(h_));   // the configuration of the key now in the slot is read
    sim_->fault(slot, {"clear"});
    EXPECT_EQ(CKR_OK, login(h_));   // the key verifies the PIN again
    ASSERT_EQ(1u, find(h_, {{CKA_CLASS, &cls, sizeof cls}}).size());
    EXPECT_EQ(CKR_OK, trySign());
}

// Each hash-and-sign mechanism is checked against OpenSSL with the matching digest. SCOPED_TRACE
// adds the mechanism number to any failure.
TEST_F(CryptoTest, EverySigningMechanismVerifiesWithOpenssl) {
    withKeyPair();
    const auto data = Pattern(1000);
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    };
    for (const Case& c : {Case{CKM_SHA1_RSA_PKCS, EVP_sha1()}, Case{CKM_SHA256_RSA_PKCS, EVP_sha256()},
                          Case{CKM_SHA384_RSA_PKCS, EVP_sha384()}, Case{CKM_SHA512_RSA_PKCS, EVP_sha512()}}) {
        SCOPED_TRACE(c.mechanism);
        EXPECT_TRUE(RsaVerifies(modulus_, c.md, data, sign(c.mechanism, data)));
    }
    // CKM_RSA_PKCS over a SHA-256 DigestInfo and over arbitrary bytes.
    std::vector<uint8_t> digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                       0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char digest[32];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    // Appends the 32-byte digest after the 19-byte prefix, which gives a 51-byte DigestInfo.
    digestInfo.insert(digestInfo.end(), digest, digest + 32);
    // Raw PKCS#1 v1.5 over the DigestInfo yields the same signature as CKM_SHA256_RSA_PKCS over
    // the data, so it verifies as a SHA-256 signature of data.
    EXPECT_TRUE(RsaVerifies(modulus_, EVP_sha256(), data, sign(CKM_RSA_PKCS, digestInfo)));
    // 40 bytes fit well within the 245 bytes that a 256-byte modulus leaves after the 11 bytes of
    // PKCS#1 v1.5 padding.
    const auto raw = Pattern(40);
    EXPECT_TRUE(RsaVerifies(modulus_, nullptr, raw, sign(CKM_RSA_PKCS, raw)));
}

TEST_F(CryptoTest, MultiPartSigningCollectsTwentyThousandBytes) {
    withKeyPair();
    const auto data = Pattern(20000);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_SignInit(h_, &mech, priv_));
    // The two updates split the 20000 bytes evenly. The signature must equal one over the whole
    // input.
    ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, const_cast<uint8_t*>(data.data()), 10000));
    ASSERT_EQ(CKR_OK, f()->C_SignUpdate(h_, const_cast<uint8_t*>(data.data()) + 10000, 10000));
    CK_ULONG length = 0;
    // A length query on C_SignFinal leaves the operation open, as C_Sign does.
    ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, nullptr, &length));
    ASSERT_EQ(256u, length);
    std::vector<uint8_t> signature(length);
    ASSERT_EQ(CKR_OK, f()->C_SignFinal(h_, signature.data(), &length));
    EXPECT_TRUE(RsaVerifies(modulus_, EVP_sha256(), data, signature));
    // The final signature ended the operation, so a further update is refused.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_SignUpdate(h_, signature.data(), 1));
}

TEST_F(CryptoTest, SigningNeedsASigningDeviceKey) {
    withKeyPair();
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // The public key has no CKA_SIGN.
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, f()->C_SignInit(h_, &mech, pub_));
    CK_MECHANISM digestOnly{CKM_SHA256, nullptr, 0};
    // A digest-only mechanism cannot start a signature.
    EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_SignInit(h_, &digestOnly, priv_));
    CK_ULONG length = 0;
    // Neither refused C_SignInit left an operation behind.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_Sign(h_, nullptr, 0, nullptr, &length));
}

TEST_F(CryptoTest, HostVerificationAcceptsGoodAndRefusesBadSignatures) {
    withKeyPair();
    auto data = Pattern(500);
    auto signature = sign(CKM_SHA256_RSA_PKCS, data);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A single-part C_Verify ends the operation whatever its result, so each verification below
    // starts with its own C_VerifyInit.
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(h_, &mech, pub_));
    EXPECT_EQ(CKR_OK, f()->C_Verify(h_, data.data(), data.size(), signature.data(), signature.size()));
    // One flipped bit in the middle of the signature.
    signature[10] ^= 1;
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(h_, &mech, pub_));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, f()->C_Verify(h_, data.data(), data.size(), signature.data(), signature.size()));
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(h_, &mech, pub_));
    // A 10-byte signature cannot come from a 256-byte modulus, so its length is refused before any
    // check.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, f()->C_Verify(h_, data.data(), data.size(), signature.data(), 10));
}

TEST_F(CryptoTest, EncryptOnTheHostDecryptOnTheKey) {
    withKeyPair();
    auto secret = Pattern(32);
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_EncryptInit(h_, &mech, pub_));
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, f()->C_Encrypt(h_, secret.data(), secret.size(), nullptr, &length));
    ASSERT_EQ(256u, length);
    std::vector<uint8_t> cipher(length);
    ASSERT_EQ(CKR_OK, f()->C_Encrypt(h_, secret.data(), secret.size(), cipher.data(), &length));
    ASSERT_EQ(CKR_OK, f()->C_DecryptInit(h_, &mech, priv_));
    // 256 bytes is enough for any plaintext under this key. plainLen passes the capacity in and
    // brings back the 32 bytes recovered.
    std::vector<uint8_t> plain(256);
    CK_ULONG plainLen = plain.size();
    ASSERT_EQ(CKR_OK, f()->C_Decrypt(h_, cipher.data(), cipher.size(), plain.data(), &plainLen));
    plain.resize(plainLen);
    EXPECT_EQ(secret, plain);
}

TEST_F(CryptoTest, DigestsReportTheirLengthThenDeliver) {
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    };
    const auto data = Pattern(3000);
    for (const Case& c : {Case{CKM_MD5, EVP_md5()}, Case{CKM_SHA_1, EVP_sha1()}, Case{CKM_SHA256, EVP_sha256()},
                          Case{CKM_SHA384, EVP_sha384()}, Case{CKM_SHA512, EVP_sha512()}, Case{CKM_SM3, EVP_sm3()}}) {
        SCOPED_TRACE(c.mechanism);
        // 64 bytes hold the longest digest in the list, SHA-512's.
        unsigned char expected[64];
        unsigned int expectedLen = 0;
        EVP_Digest(data.data(), data.size(), expected, &expectedLen, c.md, nullptr);
        CK_MECHANISM mech{c.mechanism, nullptr, 0};
        ASSERT_EQ(CKR_OK, f()->C_DigestInit(h_, &mech));
        CK_ULONG length = 0;
        ASSERT_EQ(CKR_OK, f()->C_Digest(h_, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length));
        ASSERT_EQ(expectedLen, length);
        std::vector<uint8_t> out(length);
        // A capacity of 1 fits no digest, so this call must report too small and leave the
        // operation open for the next call.
        CK_ULONG small = 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, f()->C_Digest(h_, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &small));
        ASSERT_EQ(CKR_OK, f()->C_Digest(h_, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &length));
        EXPECT_EQ(0, std::memcmp(expected, out.data(), expectedLen));
        // The successful C_Digest ended the operation.
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, f()->C_DigestUpdate(h_, out.data(), 1));

        // The same in parts.
        ASSERT_EQ(CKR_OK, f()->C_DigestInit(h_, &mech));
        ASSERT_EQ(CKR_OK, f()->C_DigestUpdate(h_, const_cast<uint8_t*>(data.data()), 1000));
        ASSERT_EQ(CKR_OK, f()->C_DigestUpdate(h_, const_cast<uint8_t*>(data.data()) + 1000, 2000));
        // length is reset to the buffer's capacity, which equals the digest length here.
        length = out.size();
        ASSERT_EQ(CKR_OK, f()->C_DigestFinal(h_, out.data(), &length));
        EXPECT_EQ(0, std::memcmp(expected, out.data(), expectedLen));
    }
    CK_MECHANISM notDigest{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // A signing mechanism cannot start a digest.
    EXPECT_EQ(CKR_MECHANISM_INVALID, f()->C_DigestInit(h_, &notDigest));
}

TEST_F(CryptoTest, RandomBytesComeFromTheKey) {
    std::vector<uint8_t> a(100, 0), b(100, 0);
    ASSERT_EQ(CKR_OK, f()->C_GenerateRandom(h_, a.data(), a.size()));
    ASSERT_EQ(CKR_OK, f()->C_GenerateRandom(h_, b.data(), b.size()));
    // Two 100-byte draws are equal, or all zero, only by a vanishing chance, so these checks catch
    // a source that returns fixed bytes.
    EXPECT_NE(a, b);
    EXPECT_NE(std::vector<uint8_t>(100, 0), a);
    // h_ + 1000 is taken to be a handle of no open session.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_GenerateRandom(h_ + 1000, a.data(), a.size()));
}

TEST_F(CryptoTest, KeyWrappingIsRefusedHonestly) {
    CK_ULONG length = 0;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // A null pulWrappedKeyLen is refused as a bad argument. With a length pointer the call is
    // unsupported, and an unknown session is refused by its handle.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, f()->C_WrapKey(h_, &mech, 0, 0, nullptr, nullptr));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, f()->C_WrapKey(h_, &mech, 0, 0, nullptr, &length));
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, f()->C_WrapKey(h_ + 1000, &mech, 0, 0, nullptr, &length));
}

TEST_F(CryptoTest, Sm2KeyPairsSignVerifyAndDecrypt) {
    generateSm2(h_, &pub_, &priv_);
    std::vector<uint8_t> point(64);
    // The point is read as 64 bytes, the form Sm2Public takes below.
    CK_ATTRIBUTE attr{CKA_EC_POINT, point.data(), point.size()};
    ASSERT_EQ(CKR_OK, f()->C_GetAttributeValue(h_, pub_, &attr, 1));
    ASSERT_EQ(64u, attr.ulValueLen);

    const auto data = Pattern(300);
    const auto signature = sign(CKM_SM2_SM3, data);
    // The SM2 signature is 64 bytes long and is checked by OpenSSL on the host and by the module's
    // own C_Verify.
    ASSERT_EQ(64u, signature.size());
    const kavra::test::Pkey key = kavra::test::Sm2Public(point);
    EXPECT_TRUE(kavra::test::VerifySm2(key.get(), data, signature));
    CK_MECHANISM mech{CKM_SM2_SM3, nullptr, 0};
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(h_, &mech, pub_));
    EXPECT_EQ(CKR_OK, f()->C_Verify(h_, const_cast<uint8_t*>(data.data()), data.size(),
                                    const_cast<uint8_t*>(signature.data()), signature.size()));
    auto changed = data;
    changed[0] ^= 1;
    ASSERT_EQ(CKR_OK, f()->C_VerifyInit(h_, &mech, pub_));
    EXPECT_EQ(CKR_SIGNATURE_INVALID, f()->C_Verify(h_, changed.data(), changed.size(),
                                                   const_cast<uint8_t*>(signature.data()), signature.size()));

    // Encryption on the host in the key's form, decryption on the key.
    CK_MECHANISM sm2{CKM_SM2, nullptr, 0};
    auto secret = Pattern(24);
    ASSERT_EQ(CKR_OK, f()->C_EncryptInit(h_, &sm2, pub_));
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, f()->C_Encrypt(h_, secret.data(), secret.size(), nullptr, &length));
    // 121 bytes for a 24-byte secret: the ciphertext of the secret's length, plus a 65-byte point
    // (one prefix byte and 64 bytes of coordinates) and a 32-byte SM3 hash.
    EXPECT_EQ(1u + 64 + 24 + 32, length);
    std::vector<uint8_t> cipher(length);
    ASSERT_EQ(CKR_OK, f()->C_Encrypt(h_, secret.data(), secret.size(), cipher.data(), &length));
    ASSERT_EQ(CKR_OK, f()->C_DecryptInit(h_, &sm2, priv_));
    // The ciphertext's length is ample room for the plaintext it holds.
    std::vector<uint8_t> plain(cipher.size());
    CK_ULONG plainLen = plain.size();
    ASSERT_EQ(CKR_OK, f()->C_Decrypt(h_, cipher.data(), cipher.size(), plain.data(), &plainLen));
    plain.resize(plainLen);
    EXPECT_EQ(secret, plain);
}

// Four threads each open their own session and sign three times with priv_. That handle comes from
// the main session, whose login the other sessions of this application share.
TEST_F(CryptoTest, ThreadsShareTheModuleSafely) {
    withKeyPair();
    const auto data = Pattern(200);
    constexpr int kThreads = 4, kSignatures = 3;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE h = 0;
            // A thread that cannot open a session gives up, so good ends up short and the final
            // check fails.
            if (f()->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return;
            for (int i = 0; i < kSignatures; ++i) {
                CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
                std::vector<uint8_t> signature(256);
                CK_ULONG length = signature.size();
                if (f()->C_SignInit(h, &mech, priv_) == CKR_OK &&
                    f()->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &length) ==
                        CKR_OK &&
                    RsaVerifies(modulus_, EVP_sha256(), data, signature)) {
                    ++good;
                }
            }
            f()->C_CloseSession(h);
        });
    }
    for (auto& t : threads) t.join();
    // 4 × 3 = 12 verified signatures are expected.
    EXPECT_EQ(kThreads * kSignatures, good.load());
}

TEST_F(CryptoTest, ABlockingSlotEventWaitDoesNotHoldTheModule) {
    CK_SLOT_ID drained = 0;
    // Pending slot events are drained without blocking until the call stops returning CKR_OK, so
    // that the blocking wait below only sees the insertion this test makes.
    while (f()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &drained, nullptr) == CKR_OK) {
    }
    auto waiter = std::async(std::launch::async, [this] {
        CK_SLOT_ID slot = 0;
        const CK_RV rv = f()->C_WaitForSlotEvent(0, &slot, nullptr);
        return std::make_pair(rv, slot);
    });
    // While the other thread waits, the module answers.
    CK_INFO info;
    // These calls have to return while the other thread is blocked inside C_WaitForSlotEvent.
    EXPECT_EQ(CKR_OK, f()->C_GetInfo(&info));
    CK_SESSION_INFO session{};
    EXPECT_EQ(CKR_OK, f()->C_GetSessionInfo(h_, &session));
    const CK_SLOT_ID inserted = insertKey();
    // The inserted key's event has to wake the waiter within 60 seconds. Otherwise the test fails
    // instead of hanging.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(60)));
    const auto [rv, slot] = waiter.get();
    EXPECT_EQ(CKR_OK, rv);
    EXPECT_EQ(inserted, slot);
}

}  // namespace
}  // namespace kavra::p11test
