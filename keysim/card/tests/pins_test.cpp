// PINs: transport-key protocol, try counting, administrator challenge-response and MAC,
// reset with the mask, unlock codes, initialisation, digest mode.
#include "card_test_support.h"
#include "crypto.h"
#include "kavra/secrets.h"

namespace kavra::keysim::test {
namespace {

using kavra::SecureBytes;

Bytes AdminKey(const std::string& pin) {
    Bytes k(pin.begin(), pin.end());
    k.resize(16, 0x5A);
    return k;
}

class Pins : public CardFixture {};

TEST_F(Pins, DefaultPinVerifiesAndStateTracksIt) {
    Reply st = send("10F6001004");
    EXPECT_EQ(HexOf(st.data), "01000606");   // factory default, 6 of 6 tries
    EXPECT_EQ(verifyPin("271828"), 0x9000);
    EXPECT_NE(card_->statusJson().find("\"verified\":true"), std::string::npos);
    // Flags 0 end the verified state.
    EXPECT_EQ(sw("111101" "00020000"), 0x9000);
    EXPECT_EQ(HexOf(send("111100").data), "00020000");
    EXPECT_EQ(sw("111101" "00000000"), 0x9000);
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
}

TEST_F(Pins, TriesCountDownToBlockedAndResetOnSuccess) {
    EXPECT_EQ(verifyPin("000000"), 0x63C5);
    EXPECT_EQ(verifyPin("000000"), 0x63C4);
    EXPECT_EQ(verifyPin("271828"), 0x9000);
    EXPECT_EQ(userTries(), 6);
    for (int left = 5; left >= 1; --left) EXPECT_EQ(verifyPin("111111"), 0x63C0 | left);
    EXPECT_EQ(verifyPin("111111"), 0x6983);
    EXPECT_EQ(userTries(), 0);
    // Blocked: even the right PIN is refused, and a wrong one changes nothing.
    EXPECT_EQ(verifyPin("271828"), 0x6983);
    EXPECT_NE(card_->statusJson().find("\"blocked\":true"), std::string::npos);
    // The counter is persistent.
    Card again(store_);
    auto s = again.openSession();
    EXPECT_EQ(HexOf(again.process(*s, H("10F6001004"))), "010000069000");
}

TEST_F(Pins, WrongPinAndResetEndVerifiedState) {
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    EXPECT_EQ(verifyPin("999999"), 0x63C5);
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    card_->reset();
    EXPECT_NE(card_->statusJson().find("\"verified\":false"), std::string::npos);
}

TEST_F(Pins, ChallengeIsSingleUseAndChecked) {
    Bytes block{'2', '7', '1', '8', '2', '8'};
    Bytes ct = wrapForKey(block);   // consumes a fresh challenge into the block
    EXPECT_EQ(send(Cmd(0x84, 0x20, 0, 0, ct)).sw, 0x9000);
    // Replaying the same block: no challenge pending.
    EXPECT_EQ(send(Cmd(0x84, 0x20, 0, 0, ct)).sw, 0x6985);
    // With a new challenge the old block's challenge no longer matches.
    challenge();
    EXPECT_EQ(send(Cmd(0x84, 0x20, 0, 0, ct)).sw, 0x6985);
    // A challenge of another session does not count.
    auto other = card_->openSession();
    card_->process(*other, H("0084000008"));
    EXPECT_EQ(send(Cmd(0x84, 0x20, 0, 0, ct)).sw, 0x6985);
    // Garbage under the transport key.
    challenge();
    EXPECT_EQ(send(Cmd(0x84, 0x20, 0, 0, Bytes(256, 0x11))).sw, 0x6A80);
    EXPECT_EQ(userTries(), 6);
}

TEST_F(Pins, ChangePin) {
    EXPECT_EQ(changePin("000000", "135790"), 0x63C5);
    EXPECT_EQ(changePin("271828", "135790"), 0x9000);
    EXPECT_EQ(HexOf(send("10F6001004").data), "00000606");   // no longer the default
    EXPECT_EQ(verifyPin("271828"), 0x63C5);
    EXPECT_EQ(verifyPin("135790"), 0x9000);
    // Stored as a salted hash only.
    for (const auto& [k, v] : store_.contents()) {
        std::string text(v.begin(), v.end());
        EXPECT_EQ(text.find("135790"), std::string::npos) << k;
    }
}

TEST_F(Pins, DigestMode) {
    ProvisionOptions o;
    o.digestMode = true;
    make(o);
    EXPECT_EQ(verifyPin("271828"), 0x9000);   // helper sends MD5 digests in digest mode
    EXPECT_EQ(changePin("271828", "24680A"), 0x9000);
    EXPECT_EQ(verifyPin("24680A"), 0x9000);
    SecureBytes adminKey = card::Md5(card::View(kavra::secrets::DefaultAdminPin()));
    EXPECT_EQ(verifyAdmin(0, adminKey), 0x9000);
}

TEST_F(Pins, AdministratorChallengeResponse) {
    Bytes good = AdminKey(kavra::secrets::DefaultAdminPin());
    EXPECT_EQ(verifyAdmin(0, good), 0x9000);
    EXPECT_EQ(verifyAdmin(0, AdminKey("wrong")), 0x63C9);
    EXPECT_EQ(HexOf(send("10F6001104").data), "0000090A");
    EXPECT_EQ(verifyAdmin(0, good), 0x9000);
    EXPECT_EQ(HexOf(send("10F6001104").data), "00000A0A");
    Bytes init = card::FromHex(kavra::secrets::InitKeyHex());
    EXPECT_EQ(verifyAdmin(1, init), 0x9000);
    EXPECT_EQ(verifyAdmin(0x10, init), 0x9000);
    EXPECT_EQ(verifyAdmin(2, init), 0x6A88);
    // Without a challenge.
    EXPECT_EQ(sw("0082000004" "01020304"), 0x6985);
    // Four-byte challenge does not serve.
    challenge(4);
    EXPECT_EQ(sw("0082000004" "01020304"), 0x6985);
}

// Builds the administrator PIN change command.
Bytes AdminChange(const Bytes& oldKey, const Bytes& newKey, const Bytes& ch4, bool spoilMac = false) {
    Bytes block{0x10};
    block.insert(block.end(), newKey.begin(), newKey.end());
    block.insert(block.end(), {0x80, 0, 0, 0, 0, 0, 0});
    SecureBytes enc = card::Des3EcbEncrypt(oldKey, block);
    Bytes msg{0x84, 0xD4, 0x01, 0x01, 0x1C};
    msg.insert(msg.end(), enc.begin(), enc.end());
    msg.insert(msg.end(), {0x80, 0, 0});
    for (int i = 0; i < 4; ++i) msg[i] ^= ch4[i];
    SecureBytes mac = card::RetailMac(oldKey, msg);
    if (spoilMac) mac[0] ^= 1;
    Bytes cmd{0x84, 0xD4, 0x01, 0x01, 0x1C};
    cmd.insert(cmd.end(), enc.begin(), enc.end());
    cmd.insert(cmd.end(), mac.begin(), mac.begin() + 4);
    return cmd;
}

TEST_F(Pins, AdministratorPinChangeWithMac) {
    Bytes oldKey = AdminKey(kavra::secrets::DefaultAdminPin());
    Bytes newKey = AdminKey("87654321");
    EXPECT_EQ(send(AdminChange(oldKey, newKey, challenge(4), true)).sw, 0x63C9);
    EXPECT_EQ(send(AdminChange(oldKey, newKey, Bytes(4, 0))).sw, 0x6985);   // no challenge
    Bytes ch = challenge(4);
    Bytes cmd = AdminChange(oldKey, newKey, ch);
    EXPECT_EQ(send(cmd).sw, 0x9000);
    EXPECT_EQ(send(cmd).sw, 0x6985);   // the challenge is gone
    EXPECT_EQ(verifyAdmin(0, oldKey), 0x63C9);
    EXPECT_EQ(verifyAdmin(0, newKey), 0x9000);
}

TEST_F(Pins, RetailMacKnownAnswer) {
    // ISO/IEC 9797-1 algorithm 3 with K1 = 0123456789ABCDEF, K2 = FEDCBA9876543210 over
    // "Now is the time for all " (three blocks): computed with single DES by hand below.
    Bytes key = H("0123456789ABCDEFFEDCBA9876543210");
    std::string text = "Now is the time for all ";
    Bytes msg(text.begin(), text.end());
    SecureBytes mac = card::RetailMac(key, msg);
    // Reference: CBC with K1 then D_K2, E_K1 on the last block, through the EVP API.
    Bytes k1 = H("0123456789ABCDEF0123456789ABCDEF");
    Bytes k2 = H("FEDCBA9876543210FEDCBA9876543210");
    SecureBytes h(8, 0);
    for (size_t b = 0; b < 3; ++b) {
        for (size_t i = 0; i < 8; ++i) h[i] ^= msg[b * 8 + i];
        h = card::Des3EcbEncrypt(k1, h);
    }
    h = card::Des3EcbDecrypt(k2, h);
    h = card::Des3EcbEncrypt(k1, h);
    EXPECT_EQ(HexOf(mac), HexOf(h));
}

TEST_F(Pins, ResetUserPinWithMask) {
    for (int i = 0; i < 6; ++i) verifyPin("000000");
    ASSERT_EQ(userTries(), 0);
    Bytes adminKey = AdminKey(kavra::secrets::DefaultAdminPin());
    auto build = [&](const Bytes& key, const std::string& pin) {
        Bytes ch = challenge();
        SecureBytes crypt = card::Des3EcbEncrypt(key, ch);
        Bytes mask = card::FromHex(kavra::secrets::ResetPinMaskHex());
        Bytes block(pin.begin(), pin.end());
        block.resize(16, 0xFF);
        for (size_t i = 0; i < 16; ++i) block[i] ^= ch[i % 8] ^ mask[i % 8];
        Bytes data(crypt.begin(), crypt.begin() + 4);
        data.insert(data.end(), block.begin(), block.end());
        return Cmd(0x80, 0x5E, 0, 0, data);
    };
    EXPECT_EQ(send(build(AdminKey("nope"), "654321")).sw, 0x63C9);
    EXPECT_EQ(send(build(adminKey, "654321")).sw, 0x9000);
    EXPECT_EQ(userTries(), 6);
    EXPECT_EQ(verifyPin("654321"), 0x9000);
    EXPECT_EQ(sw("805E000014" "0000000000000000000000000000000000000000"), 0x6985);
}

// Unlock-code commands: data (XOR challenge, triple DES CBC with padding) and MAC.
Bytes UnlockCommand(const Bytes& header, const Bytes& plain, const Bytes& key, const Bytes& ch) {
    Bytes p = plain;
    for (int i = 0; i < 8; ++i) p[i] ^= ch[i];
    SecureBytes enc = card::Des3CbcEncrypt(key, p, true);
    Bytes m = header;
    m.insert(m.end(), enc.begin(), enc.end());
    for (int i = 0; i < 8; ++i) m[i] ^= ch[i];   // mode byte set on every virtual key
    m.push_back(0x80);
    SecureBytes ct = card::Des3CbcEncrypt(key, m, false);
    Bytes cmd = header;
    cmd.insert(cmd.end(), enc.begin(), enc.end());
    cmd.insert(cmd.end(), ct.end() - 8, ct.end() - 4);
    return cmd;
}

Bytes WithCrc(Bytes b) {
    uint16_t crc = card::Crc16Arc(b);
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.push_back(static_cast<uint8_t>(crc));
    return b;
}

TEST_F(Pins, UnlockCodes) {
    EXPECT_EQ(card::Crc16Arc(card::View("123456789")), 0xBB3D);   // CRC-16/ARC check value
    std::string code = "UNLOCK-0042";
    Bytes digest = card::Plain(card::Md5(card::View(code)));
    Bytes fixed = card::FromHex(kavra::secrets::UnlockProtectKeyHex());
    Reply sel = send("10F6011104");
    ASSERT_EQ(sel.data.size(), 8u);
    EXPECT_EQ(sel.data[2], 1);
    EXPECT_EQ(sel.data[6], 1);
    // Storing needs the user PIN.
    EXPECT_EQ(send(UnlockCommand(H("84D4110100001C"), WithCrc(digest), fixed, challenge())).sw, 0x6982);
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    Bytes bad = UnlockCommand(H("84D4110100001C"), WithCrc(digest), fixed, challenge());
    bad.back() ^= 1;
    EXPECT_EQ(send(bad).sw, 0x6988);
    EXPECT_EQ(send(UnlockCommand(H("84D4110100001C"), WithCrc(digest), fixed, challenge())).sw, 0x9000);
    // Lose the PIN, then unlock back to the factory default.
    ASSERT_EQ(changePin("271828", "112358"), 0x9000);
    for (int i = 0; i < 6; ++i) verifyPin("000000");
    Bytes plain{'2', '7', '1', '8', '2', '8', 0, 0};
    Bytes wrongKey = card::Plain(card::Md5(card::View("other")));
    EXPECT_EQ(send(UnlockCommand(H("84D41000000014"), WithCrc(plain), wrongKey, challenge())).sw, 0x63C9);
    EXPECT_EQ(send(UnlockCommand(H("84D41000000014"), WithCrc(plain), digest, challenge())).sw, 0x9000);
    EXPECT_EQ(HexOf(send("10F6001004").data), "01000606");
    EXPECT_EQ(verifyPin("271828"), 0x9000);
}

TEST_F(Pins, InitialisationNeedsAdministratorAndWipes) {
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    ASSERT_EQ(sw("E046020102" "0110"), 0x9000);
    ASSERT_EQ(sw("00A4000002A312"), 0x9000);
    ASSERT_EQ(sw("00D6000002AABB"), 0x9000);
    Bytes pin{'5', '5', '8', '8', '2', '2'};
    EXPECT_EQ(send(Cmd(0xE0, 0xF0, 0, 0, wrapForKey(pin))).sw, 0x6982);
    ASSERT_EQ(verifyAdmin(1, card::FromHex(kavra::secrets::InitKeyHex())), 0x9000);
    EXPECT_EQ(send(Cmd(0xE0, 0xF0, 0, 0, wrapForKey(pin))).sw, 0x9000);
    EXPECT_EQ(sw("E0B49F02022000"), 0x6A88);    // key pair 2 erased
    EXPECT_EQ(sw("E0B49F1B022000"), 0x9000);    // transport key kept
    EXPECT_EQ(HexOf(send("00B0000002").data), "0000");
    EXPECT_EQ(HexOf(send("10F6001004").data), "00000606");
    EXPECT_EQ(verifyPin("558822"), 0x9000);
}

}  // namespace
}  // namespace kavra::keysim::test
