// Confirmation on the key's buttons: confirmed signatures in chunks, PIN and deletion
// confirmations, manual presses, the automatic policy and the key's own time-out.
#include "card_test_support.h"
#include "crypto.h"

namespace kavra::keysim::test {
namespace {

using namespace std::chrono_literals;

// Exercises confirmation on the key's buttons. setUpKey provisions a key with a policy, verifies
// the PIN (pressing OK if even that waits) and creates key 1 with size byte 0x10. sendChunks feeds
// signature data through the chunk command, whose last status is 0x9001 while a press is awaited.
// Tests then poll FD00000000 for the outcome: 0x9001 still waiting, 0x9000 confirmed, 0x900C
// cancelled, 0x900F expired. E02AEE9A00 fetches the signature and gives 0x6985 unless a
// confirmation was granted. Time moves only through advance, so automatic presses and the time-out
// are checked without real waiting.
class Confirm : public CardFixture {
protected:
    void setUpKey(const std::string& policy, const std::string& autoPress = "none", int delayMs = 0) {
        ProvisionOptions o;
        o.confirm = policy;
        o.autoPress = autoPress;
        o.autoDelayMs = delayMs;
        make(o);
        uint16_t v = verifyPin("271828");
        // Under a policy that also confirms PINs, verification answers 0x9001; OK is pressed and
        // the outcome polled so the PIN counts as verified before the key is generated.
        if (v == 0x9001) {
            card_->press(true);
            EXPECT_EQ(sw("FD00000000"), 0x9000);
        } else {
            EXPECT_EQ(v, 0x9000);
        }
        // ASSERT in a void helper leaves only setUpKey, not the test, so a failed generation shows
        // up as later failures too.
        ASSERT_EQ(sw("E046020102 0110"), 0x9000);
    }
    // Sends the data of a confirmed signature; returns the status of the last chunk.
    uint16_t sendChunks(const Bytes& data, uint8_t code = 0x22) {
        // Opens the confirmed-signature environment on key 1 with the hash code; 0x22 is the code
        // for SHA-256 hashed on the key, matching the DigestInfo check in signatureMatches.
        EXPECT_EQ(send(Bytes{0xE0, 0x22, 0x41, 0xE6, 0x03, 0x01, code, 0x00}).sw, 0x9000);
        Reply size = send("E0C2000000");
        // The chunk-size query must report 0x0400, which is why b is 1024; a different size here
        // would make the split below disagree with the key.
        EXPECT_EQ(HexOf(size.data), "0400");
        const size_t b = 1024;
        // Data of at most one chunk goes as a single command with P2 03; extended length is forced
        // for every chunk, so a 10-byte and a 1024-byte transfer share one framing.
        if (data.size() <= b) return send(Cmd(0xE0, 0xC2, 0x00, 0x03, data, true)).sw;
        size_t pos = 0;
        uint16_t last = 0;
        while (pos < data.size()) {
            size_t n = std::min(b, data.size() - pos);
            bool first = pos == 0, end = pos + n == data.size();
            Bytes chunk(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
            // P2 tells the key where the chunk sits: 01 first, 00 middle, 02 last. For 2500 bytes
            // that gives 1024 (01), 1024 (00), 452 (02); for 2048 bytes 1024 (01), 1024 (02). Only
            // the last chunk may answer 0x9001.
            last = send(Cmd(0xE0, 0xC2, 0x00, first ? 0x01 : end ? 0x02 : 0x00, chunk, true)).sw;
            if (!end) {
                EXPECT_EQ(last, 0x9000);
            }
            pos += n;
        }
        return last;
    }
    bool signatureMatches(const Bytes& data, const Bytes& sig) {
        // P1 01 exports key 1's modulus and P1 02 its exponent, enough to rebuild the public key.
        Bytes n = send("E0B40101022000").data, e = send("E0B40201022000").data;
        card::Pkey pub = card::RsaFromParts(n, e, {}, {}, {}, {}, {}, {});
        auto rec = card::RsaRawPublic(pub.get(), sig);
        if (!rec) return false;
        Bytes di = *card::DigestInfo(2, card::Digest("SHA256", data));
        // Only the trailing DigestInfo is compared, so the padding in front of it is not checked.
        return Bytes(rec->end() - static_cast<long>(di.size()), rec->end()) == di;
    }
};

TEST_F(Confirm, SignatureAfterManualOk) {
    setUpKey("sign");
    std::string text = "Pay 100.00 to account 6222 0000 1111";
    Bytes data(text.begin(), text.end());
    // Under "sign" the last chunk waits for the button; the status JSON shows the data as display
    // text.
    EXPECT_EQ(sendChunks(data), 0x9001);
    EXPECT_NE(card_->statusJson().find("\"displayText\":\"Pay 100.00 to account 6222 0000 1111\""), std::string::npos);
    EXPECT_NE(card_->statusJson().find("\"pendingConfirmation\":true"), std::string::npos);
    EXPECT_EQ(sw("FD00000000"), 0x9001);
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);   // not yet
    card_->press(true);
    EXPECT_EQ(sw("FD00000000"), 0x9000);
    Reply sig = send("E02AEE9A00");
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(signatureMatches(data, sig.data));
    // A second fetch after the signature finds nothing confirmed.
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);   // one signature per confirmation
    // This policy confirms signatures only.
    EXPECT_EQ(sw("E044000100"), 0x9000);
}

TEST_F(Confirm, ChunksOfTwiceTheChunkSizeAndMore) {
    setUpKey("sign", "ok", 0);
    // Lengths cover exactly two chunks, two plus a partial one, exactly one chunk (taken by the
    // single-command path, since 1024 <= b) and a short one.
    for (size_t len : {size_t(2048), size_t(2500), size_t(1024), size_t(10)}) {
        Bytes data(len);
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 13);
        EXPECT_EQ(sendChunks(data), 0x9001) << len;
        EXPECT_EQ(sw("FD00000000"), 0x9000) << len;
        Reply sig = send("E02AEE9A00");
        ASSERT_EQ(sig.sw, 0x9000);
        EXPECT_TRUE(signatureMatches(data, sig.data)) << len;
    }
    // A middle or last chunk without a first one.
    EXPECT_EQ(send(Bytes{0xE0, 0x22, 0x41, 0xE6, 0x03, 0x01, 0x22, 0x00}).sw, 0x9000);
    // No first chunk opened a transfer, so a last chunk is refused.
    EXPECT_EQ(send(Cmd(0xE0, 0xC2, 0x00, 0x02, Bytes(5, 1), true)).sw, 0x6985);
}

TEST_F(Confirm, NoButtonWhenThePolicyNeedsNone) {
    setUpKey("none");
    Bytes data(50, 'x');
    // With policy "none" the last chunk answers 0x9000 at once and the signature is ready.
    EXPECT_EQ(sendChunks(data), 0x9000);
    Reply sig = send("E02AEE9A00");
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(signatureMatches(data, sig.data));
}

TEST_F(Confirm, AutomaticOkAndCancelAfterDelay) {
    setUpKey("sign", "ok", 1500);
    EXPECT_EQ(sendChunks(Bytes(10, 'a')), 0x9001);
    // The delay is 1500 ms: after 1000 ms the press is still pending, after 1600 ms the automatic
    // OK has fired.
    advance(1000ms);
    EXPECT_EQ(sw("FD00000000"), 0x9001);
    advance(600ms);
    EXPECT_EQ(sw("FD00000000"), 0x9000);
    EXPECT_EQ(send("E02AEE9A00").sw, 0x9000);

    // setAuto changes the policy on the running key; the check at 175 shows a new Card over the
    // same store reads it back.
    card_->setAuto("cancel", 200);
    EXPECT_EQ(sendChunks(Bytes(10, 'b')), 0x9001);
    advance(250ms);
    EXPECT_EQ(sw("FD00000000"), 0x900C);
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);
    EXPECT_NE(card_->statusJson().find("\"autoPress\":\"cancel\""), std::string::npos);
    // The policy is kept with the key.
    Card again(store_);
    EXPECT_NE(again.statusJson().find("\"autoPress\":\"cancel\",\"autoDelayMs\":200"), std::string::npos);
}

TEST_F(Confirm, ManualCancelClientCancelAndExpiry) {
    setUpKey("sign");
    EXPECT_EQ(sendChunks(Bytes(10, 'c')), 0x9001);
    card_->press(false);
    EXPECT_EQ(sw("FD00000000"), 0x900C);
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);

    EXPECT_EQ(sendChunks(Bytes(10, 'd')), 0x9001);
    // FD091B0000 is the client's own cancel; the next poll reports 0x900C, as after a cancel
    // press.
    EXPECT_EQ(sw("FD091B0000"), 0x9000);
    EXPECT_EQ(sw("FD00000000"), 0x900C);
    card_->press(true);   // too late: nothing is waiting
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);

    EXPECT_EQ(sendChunks(Bytes(10, 'e')), 0x9001);
    // The default time-out falls between 89 s and 91 s; once it has expired, a later press leaves
    // the status at 0x900F.
    advance(89s);
    EXPECT_EQ(sw("FD00000000"), 0x9001);
    advance(2s);
    EXPECT_EQ(sw("FD00000000"), 0x900F);
    card_->press(true);
    EXPECT_EQ(sw("FD00000000"), 0x900F);
    EXPECT_EQ(sw("E02AEE9A00"), 0x6985);

    // setConfirmTimeout shortens the wait, so 6 s is past the 5 s limit.
    card_->setConfirmTimeout(5s);
    EXPECT_EQ(sendChunks(Bytes(10, 'f')), 0x9001);
    advance(6s);
    EXPECT_EQ(sw("FD00000000"), 0x900F);
}

TEST_F(Confirm, PinVerificationWaitsForTheButton) {
    ProvisionOptions o;
    o.confirm = "pin";
    make(o);
    // A wrong PIN is rejected at once with 0x63C5 and never waits for a button.
    EXPECT_EQ(verifyPin("000000"), 0x63C5);   // checked before any button
    EXPECT_EQ(verifyPin("271828"), 0x9001);
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
    card_->press(false);
    EXPECT_EQ(sw("FD00000000"), 0x900C);
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
    EXPECT_EQ(verifyPin("271828"), 0x9001);
    card_->press(true);
    EXPECT_EQ(sw("FD00000000"), 0x9000);
    EXPECT_NE(card_->statusJson().find("\"verified\":true"), std::string::npos);
    // The confirmed verification brings the counter back to 6 after the failed attempt above.
    EXPECT_EQ(userTries(), 6);
    // A PIN change is applied only on OK.
    EXPECT_EQ(changePin("271828", "202020"), 0x9001);
    card_->press(false);
    // The cancelled change left the old PIN in place, so the new one fails.
    EXPECT_EQ(verifyPin("202020"), 0x63C5);
    EXPECT_EQ(changePin("271828", "202020"), 0x9001);
    card_->press(true);
    EXPECT_EQ(sw("FD00000000"), 0x9000);
    EXPECT_EQ(verifyPin("202020"), 0x9001);
}

TEST_F(Confirm, DeletionUnderTheAllPolicy) {
    setUpKey("all", "none");
    // Under "all" deletion also waits for OK, and key 0x9F data stays readable until then.
    EXPECT_EQ(sw("E044000100"), 0x9001);
    EXPECT_EQ(sw("E0B49F01022000"), 0x9000);   // still there while waiting
    card_->press(true);
    EXPECT_EQ(sw("FD00000000"), 0x9000);
    EXPECT_EQ(sw("E0B49F01022000"), 0x6A88);
    // Signatures need the button under this policy, plain ones through the chunks.
    ASSERT_EQ(sw("E046020102 0110"), 0x9000);
    EXPECT_EQ(sendChunks(Bytes(3, 'z')), 0x9001);
    // reset drops the pending confirmation together with the PIN verification.
    card_->reset();   // key removed: what waited is gone
    EXPECT_EQ(sw("FD00000000"), 0x900C);
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
}

}  // namespace
}  // namespace kavra::keysim::test
