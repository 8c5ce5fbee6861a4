/*
 * Test helpers that provision a card into a MemoryKeyStore, open one session and send APDUs. Each
 * reply is split into data and status word, after checking that it is 2 to 16384 bytes long and
 * that no store transaction was left open. Command helpers fetch challenges, read the transport
 * public key from the card to wrap PIN blocks, and drive PIN verify, PIN change and administrator
 * verification. They build their payloads the way pins.cpp expects them.
 */
#include "card_test_support.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>

#include "crypto.h"

namespace kavra::keysim::test {

// Spaces are dropped so that hex can be written in groups, for example "00 84 00 00 08".
Bytes H(const std::string& hex) {
    std::string clean;
    for (char c : hex)
        if (c != ' ') clean.push_back(c);
    return card::FromHex(clean);
}

std::string HexOf(ByteView v) { return card::Hex(v); }

void CardFixture::make(const ProvisionOptions& o) {
    opts_ = o;
    // Provisioning generates an RSA-2048 transport key: reuse a fresh store per option set.
    static std::map<std::string, MemoryKeyStore> provisioned;
    // The cache key covers every option, so different option sets never share a store. Assigning
    // the cached store copies it, and each test works on its own copy.
    std::string key = o.model + "|" + o.serial + "|" + o.label + "|" + o.userPin.value_or("-") + "|" +
                      o.adminPin.value_or("-") + "|" + (o.digestMode ? "d" : "") + "|" + o.confirm + "|" +
                      o.autoPress + "|" + std::to_string(o.autoDelayMs) + "|" + std::to_string(o.publicMemory) +
                      "|" + std::to_string(o.privateMemory);
    auto it = provisioned.find(key);
    if (it == provisioned.end()) {
        MemoryKeyStore fresh;
        Card::Provision(fresh, o);
        it = provisioned.emplace(key, std::move(fresh)).first;
    }
    store_ = it->second;
    card_ = std::make_unique<Card>(store_);
    // Tests control the card's time through now_.
    card_->setClock([this] { return now_; });
    session_ = card_->openSession();
}

Reply CardFixture::send(const Bytes& apdu) {
    Bytes r = card_->process(*session_, apdu);
    EXPECT_GE(r.size(), 2u);
    EXPECT_LE(r.size(), 16384u);
    // Checks that every command either commits or rolls back before it replies.
    EXPECT_FALSE(store_.inTransaction());
    Reply out;
    if (r.size() < 2) return out;
    out.sw = static_cast<uint16_t>((r[r.size() - 2] << 8) | r[r.size() - 1]);
    out.data.assign(r.begin(), r.end() - 2);
    return out;
}

Bytes CardFixture::Cmd(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, ByteView data, bool ext) {
    Bytes c{cla, ins, p1, p2};
    // Extended form is a zero byte followed by a two-byte length, so 300 bytes of data give 00 01
    // 2C.
    if (data.size() > 255 || ext) {
        c.push_back(0);
        c.push_back(static_cast<uint8_t>(data.size() >> 8));
        c.push_back(static_cast<uint8_t>(data.size()));
    } else {
        c.push_back(static_cast<uint8_t>(data.size()));
    }
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

Bytes CardFixture::challenge(size_t n) {
    // Any n other than 8 asks for 4 bytes.
    Reply r = send(n == 8 ? "0084000008" : "0084000004");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), n);
    return r.data;
}

Bytes CardFixture::wrapForKey(ByteView block) {
    // Reads the modulus (P1 01) and the exponent (P1 02) of the transport key. The challenge is
    // fetched after these reads, as the last command before the wrapped block is sent.
    Reply n = send("E0B4011B022000");
    Reply e = send("E0B4021B022000");
    EXPECT_EQ(n.sw, 0x9000);
    EXPECT_EQ(e.sw, 0x9000);
    card::Pkey pub = card::RsaFromParts(n.data, e.data, {}, {}, {}, {}, {}, {});
    EXPECT_TRUE(pub);
    Bytes plain(block.begin(), block.end());
    Bytes ch = challenge();
    plain.insert(plain.end(), ch.begin(), ch.end());
    auto ct = card::RsaEncryptPkcs1(pub.get(), plain);
    EXPECT_TRUE(ct.has_value());
    return ct.value_or(Bytes{});
}

uint16_t CardFixture::verifyPin(const std::string& pin) {
    Bytes block(pin.begin(), pin.end());
    // In digest mode the 16-byte MD5 is sent, which normaliseUserPin takes unchanged.
    if (opts_.digestMode) block = card::Plain(card::Md5(block));
    return send(Cmd(0x84, 0x20, 0, 0, wrapForKey(block))).sw;
}

uint16_t CardFixture::changePin(const std::string& oldPin, const std::string& newPin) {
    Bytes o(oldPin.begin(), oldPin.end()), n(newPin.begin(), newPin.end());
    if (opts_.digestMode) {
        o = card::Plain(card::Md5(o));
        n = card::Plain(card::Md5(n));
    }
    // Builds old, a zero byte, then new, which is the split changeUserPin looks for.
    Bytes block = o;
    block.push_back(0);
    block.insert(block.end(), n.begin(), n.end());
    return send(Cmd(0x84, 0x24, 0, 0, wrapForKey(block))).sw;
}

uint16_t CardFixture::verifyAdmin(uint8_t ref, ByteView key16) {
    Bytes ch = challenge();
    kavra::SecureBytes ct = card::Des3EcbEncrypt(key16, ch);
    // Sends the first 4 bytes of the 3DES-ECB cryptogram, the value verifyAdmin compares.
    return send(Cmd(0x00, 0x82, 0x00, ref, ByteView(ct.data(), 4))).sw;
}

int CardFixture::userTries() {
    Reply r = send("10F6001004");
    EXPECT_EQ(r.data.size(), 4u);
    // The tries count is byte 2 of the 4-byte reply, and -1 signals a reply of the wrong length.
    return r.data.size() == 4 ? r.data[2] : -1;
}

}  // namespace kavra::keysim::test
