// Signatures and PIN checks confirmed on the key's button, with a fake pinpad daemon
// that polls the key over the passed device connection.
#include <gtest/gtest.h>

#include "kavra/test/fake_pinpad.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "../token_test_util.h"
#include "kavra/ossl.h"
#include "kavra/token_keys.h"
#include "kavra/token_params.h"
#include "kavra/token_pin.h"
#include "keys/key_records.h"

using namespace kavra::test;

namespace {

class ConfirmTest : public KeyTest {
protected:
    // Inserts a simulated key that asks for confirmation on the given operations and presses the
    // given button itself after 20 ms. The fake pinpad is started only after the key is inserted.
    void Start(const std::string& confirm, const std::string& autoPress) {
        KeyOptions options;
        options.confirm = confirm;
        options.autoPress = autoPress;
        options.autoDelayMs = 20;
        Insert(options);
        pinpad = std::make_unique<FakePinpad>();
    }

    // Logs in with the default PIN and generates a 1024-bit pair without an exponent, then returns
    // its number. Failures are reported but do not stop the test.
    uint32_t LoggedInPair() {
        EXPECT_EQ(Login(DefaultPin()), 0u);
        uint32_t number = 0;
        EXPECT_EQ(KavraT_GeneratePairKey(slot, &number, 1024, nullptr, 0), 0u);
        return number;
    }

    std::unique_ptr<FakePinpad> pinpad;
};

TEST_F(ConfirmTest, SignatureConfirmedWithOk) {
    Start("sign", "ok");
    const uint32_t number = LoggedInPair();
    // The test requires capability bit 0x02 in the key's configuration before it signs.
    ASSERT_TRUE(Config().a310.caps & 0x02);
    // Longer than one chunk, so the key gets first and last chunks.
    const Bytes message(2048 + 100, 'm');
    Bytes sig(256);
    uint32_t len = uint32_t(sig.size());
    ASSERT_EQ(KavraT_RsaSign(slot, number, KAVRA_SIGN_SHA256, message.data(), uint32_t(message.size()), sig.data(),
                             &len),
              0u);
    // A 1024-bit pair yields a 128-byte signature.
    EXPECT_EQ(len, 128u);
    ASSERT_TRUE(pinpad->waitForRequests(1));   // the fake records a request after replying
    const auto requests = pinpad->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // Exactly one daemon request must arrive, carrying the device connection and the slot. The pad
    // type, function, use type and flags checked below are the values a signing confirmation
    // sends.
    EXPECT_TRUE(r.descriptorPassed);
    EXPECT_EQ(uint32_t(r.request.nPadType), 999u);
    EXPECT_EQ(uint32_t(r.request.nFunctionType), 2u);
    EXPECT_EQ(uint32_t(r.request.padParam.nUseType), 1u);
    EXPECT_EQ(uint32_t(r.request.padParam.nPadFlags), 0x200u);
    EXPECT_EQ(uint32_t(r.request.padParam.nSlotID), slot);
    // The fake polled the key at least once while waiting for the press.
    EXPECT_GE(r.polls, 1);

    // The signature checks out with the exported public key.
    Bytes rec(768);
    uint32_t recLen = uint32_t(rec.size());
    ASSERT_EQ(KavraT_ExportPairKey(slot, number, KAVRA_KEY_PUBLIC_PART, rec.data(), &recLen), 0u);
    uint8_t digest[32];
    unsigned int dlen = 0;
    EVP_Digest(message.data(), message.size(), digest, &dlen, EVP_sha256(), nullptr);
    uint8_t recovered[128];
    // Public record layout: the modulus length word sits at offset 4 and the exponent length at 8,
    // with the modulus from byte 256 and the exponent from byte 512.
    const uint32_t nLen = Kavra::keyrec::GetWord(rec.data() + 4);
    const int got = Ossl_RsaPublic_crypt(rec.data() + 256, nLen, rec.data() + 512, Kavra::keyrec::GetWord(rec.data() + 8),
                                         sig.data(), len, recovered, -1);
    ASSERT_GT(got, 32);
    // The recovered block ends with the SHA-256 digest of the whole 2148-byte message, so the
    // chunked hashing covered all of it.
    EXPECT_EQ(0, std::memcmp(recovered + got - 32, digest, 32));
}

TEST_F(ConfirmTest, SignatureCancelledOnTheKey) {
    Start("sign", "cancel");
    const uint32_t number = LoggedInPair();
    const Bytes message(32, 'c');
    Bytes sig(256);
    uint32_t len = uint32_t(sig.size());
    // A cancel on the key surfaces as 0xFFFFFF9C, the same value that the PIN and delete refusals
    // below return.
    EXPECT_EQ(KavraT_RsaSign(slot, number, KAVRA_SIGN_SHA256, message.data(), 32, sig.data(), &len), 0xFFFFFF9Cu);
}

TEST_F(ConfirmTest, SignatureWaitExpiredOnTheKey) {
    Start("sign", "none");
    const uint32_t number = LoggedInPair();
    // The key's own wait runs out at the first poll.
    sim.fault(slot, {"status", "900F", "--match", "FD00000000"});
    const Bytes message(32, 'e');
    Bytes sig(256);
    uint32_t len = uint32_t(sig.size());
    EXPECT_EQ(KavraT_RsaSign(slot, number, KAVRA_SIGN_SHA256, message.data(), 32, sig.data(), &len), 0xE011000Fu);
}

TEST_F(ConfirmTest, PinVerificationConfirmedOnTheKey) {
    Start("pin", "ok");
    EXPECT_EQ(Login(DefaultPin()), 0u);
    ASSERT_TRUE(pinpad->waitForRequests(1));   // the fake records a request after replying
    const auto requests = pinpad->requests();
    ASSERT_EQ(requests.size(), 1u);
    // A PIN confirmation carries use type 4, option 1 and a retry count of 6.
    EXPECT_EQ(uint32_t(requests[0].request.padParam.nUseType), 4u);
    EXPECT_EQ(uint32_t(requests[0].request.padParam.bOption), 1u);
    EXPECT_EQ(uint32_t(requests[0].request.padParam.nRetryCount), 6u);
}

TEST_F(ConfirmTest, PinVerificationCancelledOnTheKey) {
    Start("pin", "cancel");
    EXPECT_EQ(Login(DefaultPin()), 0xFFFFFF9Cu);
}

TEST_F(ConfirmTest, LoginThroughTheDaemonAdoptsTheCachedIndex) {
    Start("none", "none");
    SetPinCache(true);
    // Another caller (here: this process, as the daemon would) logged in: index 1.
    ASSERT_EQ(Login(DefaultPin()), 0u);
    // Clearing the process cache makes the next login without a PIN fail with 0xE011FFFF, until
    // LoginEx learns the index through the daemon.
    Kavra::PinIndexCache().clear();
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0xE011FFFFu);
    pinpad->setResult(0);
    EXPECT_EQ(KavraT_LoginEx(slot), 0u);
    ASSERT_TRUE(pinpad->waitForRequests(1));   // the fake records a request after replying
    const auto requests = pinpad->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(uint32_t(requests[0].request.nFunctionType), 1u);
    EXPECT_EQ(uint32_t(requests[0].request.nPadType), 0x100001u);
    EXPECT_EQ(uint32_t(requests[0].request.padParam.nRetryCount), 6u);
    // This login request goes out without the device connection, unlike the signing confirmation.
    EXPECT_FALSE(requests[0].descriptorPassed);
    // After LoginEx the cached index is in place again, so a login with no PIN succeeds.
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0u);
}

TEST_F(ConfirmTest, DefaultPinChangeThroughTheDaemon) {
    Start("none", "none");
    SetPinCache(true);
    ASSERT_EQ(Login(DefaultPin()), 0u);
    Kavra::PinIndexCache().clear();
    pinpad->setResult(0);
    uint32_t unused = 0;
    // With the cache cleared, changing the default PIN goes through the daemon. The daemon's
    // result 0 is returned, and afterwards a login with no PIN works.
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CHANGE_DEFAULT, &unused), 0u);
    ASSERT_TRUE(pinpad->waitForRequests(1));   // the fake records a request after replying
    ASSERT_EQ(pinpad->requests().size(), 1u);
    EXPECT_EQ(uint32_t(pinpad->requests()[0].request.nPadType), 0x100010u);
    EXPECT_EQ(KavraT_Login(slot, 2, nullptr, 0), 0u);
    // A refusal in the dialog is returned as it is.
    pinpad->setResult(0xFFFFFF9C);
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_CHANGE_DEFAULT, &unused), 0xFFFFFF9Cu);
}

TEST_F(ConfirmTest, DeletingAPrivateKeyIsConfirmed) {
    Start("all", "ok");
    ASSERT_EQ(Login(DefaultPin()), 0u);
    uint32_t number = 0;
    ASSERT_EQ(KavraT_GeneratePairKey(slot, &number, 1024, nullptr, 0), 0u);
    // The key's auto-press is switched between the two calls. A cancel blocks the deletion, so the
    // later ok delete succeeds on the same number.
    sim.setAuto(slot, "cancel");
    // The delete parameter takes the key number as a single byte.
    uint8_t key = uint8_t(number);
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_DELETE_KEY, &key), 0xFFFFFF9Cu);
    sim.setAuto(slot, "ok");
    EXPECT_EQ(KavraT_ManTokenParam(slot, KAVRA_PARAM_DELETE_KEY, &key), 0u);
}

}  // namespace
