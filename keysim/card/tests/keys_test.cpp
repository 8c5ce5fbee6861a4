// Key pairs: generation, import, export, signatures with every hash code checked by
// OpenSSL from the exported public key, SM2 with the default identity, encryption,
// decryption, verification with recovery, deletion.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "card_test_support.h"
#include "crypto.h"
#include "kavra/test/sm2_check.h"

namespace kavra::keysim::test {
namespace {

using card::Pkey;

// Tests key pairs through raw commands after SetUp verifies the user PIN. publicKey exports a
// key's parts and its kind record, where a first byte of 2 means SM2, and builds an OpenSSL key so
// results are checked outside the engine. signPlain sends a signing environment with key number,
// hash code and data, then fetches the result. crypt sends an encryption or decryption environment
// and then the data. Recover, RsaVerify and Tlv cover raw RSA recovery, PKCS #1 v1.5 verification
// and import records. Several tests send 111101 with four zero bytes, after which PIN-protected
// operations answer 0x6982.
class Keys : public CardFixture {
protected:
    void SetUp() override {
        CardFixture::SetUp();
        ASSERT_EQ(verifyPin("271828"), 0x9000);
    }
    Pkey publicKey(int k) {
        // P1 01 yields the RSA modulus or, for SM2, the public point; P1 02 the RSA exponent; P1
        // 9F the kind record.
        Bytes p1 = send(Bytes{0xE0, 0xB4, 0x01, static_cast<uint8_t>(k), 0x02, 0x20, 0x00}).data;
        Reply kind = send(Bytes{0xE0, 0xB4, 0x9F, static_cast<uint8_t>(k), 0x02, 0x20, 0x00});
        if (kind.data.size() == 2 && kind.data[0] == 2) return card::Sm2FromParts({}, p1);
        Bytes e = send(Bytes{0xE0, 0xB4, 0x02, static_cast<uint8_t>(k), 0x02, 0x20, 0x00}).data;
        return card::RsaFromParts(p1, e, {}, {}, {}, {}, {}, {});
    }
    Reply signPlain(int k, uint8_t code, const Bytes& data) {
        // The environment carries key number, hash code, 0x80, then the data; if it is refused,
        // that status is returned and no result is fetched.
        Bytes env{static_cast<uint8_t>(k), code, 0x80};
        env.insert(env.end(), data.begin(), data.end());
        Reply r = send(Cmd(0xE0, 0x22, 0x41, 0xB6, env));
        if (r.sw != 0x9000) return r;
        return send("E02A9E9A00");
    }
    Reply crypt(bool encrypt, int k, const Bytes& data) {
        // Encryption sets the environment with P1 81 and decryption with P1 41, each with a
        // three-byte body naming the key.
        Bytes env{static_cast<uint8_t>(k), 0, 0};
        EXPECT_EQ(send(Cmd(0xE0, 0x22, encrypt ? 0x81 : 0x41, 0xB8, env)).sw, 0x9000);
        if (encrypt) {
            // Encryption data is sent with a leading zero byte.
            Bytes d{0};
            d.insert(d.end(), data.begin(), data.end());
            return send(Cmd(0xE0, 0x2A, 0x86, 0x80, d, true));
        }
        return send(Cmd(0xE0, 0x2A, 0x80, 0x86, data, true));
    }
};

Bytes Recover(EVP_PKEY* pub, const Bytes& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    // 512 bytes hold the output for keys up to 4096 bits; on any failure the result is emptied so
    // a comparison fails.
    Bytes rec(512);
    size_t len = rec.size();
    bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, rec.data(), &len, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    rec.resize(ok ? len : 0);
    return rec;
}

bool RsaVerify(EVP_PKEY* pub, const char* md, const Bytes& tbsDigest, const Bytes& sig) {
    if (std::string(md) == "SM3") {
        // OpenSSL's RSA has no SM3 signature digest: compare the recovered DigestInfo.
        Bytes di = H("3030300C06082A811CCF5501831105000420");
        di.insert(di.end(), tbsDigest.begin(), tbsDigest.end());
        return Recover(pub, sig) == di;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    // tbsDigest is the digest, not the message; the named md only sets the DigestInfo OpenSSL
    // expects.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), tbsDigest.data(), tbsDigest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

TEST_F(Keys, GenerateRsaWithSelfCheckValue) {
    // The size byte times 64 gives the bit length: 16 gives 1024 bits and 32 gives 2048. The
    // generation reply is s * 8 bytes, one modulus long, and opening it with the public key yields
    // all 0x5A bytes.
    for (auto [k, s] : {std::pair<int, uint8_t>{1, 16}, {2, 32}}) {
        Reply r = send(Bytes{0xE0, 0x46, 0x03, static_cast<uint8_t>(k), 0x02, 0x01, s});
        ASSERT_EQ(r.sw, 0x9000);
        ASSERT_EQ(r.data.size(), size_t(s) * 8);
        Pkey pub = publicKey(k);
        ASSERT_TRUE(pub);
        EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), s * 64);
        auto back = card::RsaRawPublic(pub.get(), r.data);
        ASSERT_TRUE(back);
        EXPECT_EQ(card::Plain(*back), Bytes(size_t(s) * 8, 0x5A));
        Reply kind = send(Bytes{0xE0, 0xB4, 0x9F, static_cast<uint8_t>(k), 0x02, 0x20, 0x00});
        EXPECT_EQ(kind.data, (Bytes{1, s}));
        Bytes modulus = send(Bytes{0xE0, 0xB4, 0x01, static_cast<uint8_t>(k), 0x02, 0x20, 0x00}).data;
        EXPECT_TRUE(modulus[0] & 0x80);
    }
    // Key 1's public exponent is 65537.
    EXPECT_EQ(send(H("E0B4020102 2000")).data, H("010001"));
    // Number in use, out of range, bad size.
    EXPECT_EQ(sw("E046030102 0110"), 0x6401);
    EXPECT_EQ(sw("E046030902 0110"), 0x6A88);
    EXPECT_EQ(sw("E046030302 0111"), 0x6A86);
    EXPECT_EQ(sw("E046070302 0110"), 0x6A86);
}

TEST_F(Keys, SignatureWithEveryHashCode) {
    // Key 3 with size byte 0x20 is a 2048-bit RSA key.
    ASSERT_EQ(sw("E046020302 0120"), 0x9000);
    Pkey pub = publicKey(3);
    Bytes msg(3000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
    const char* names[] = {"SHA1", "MD5", "SHA256", "SHA384", "SHA512", "SM3"};
    // Codes 0–5 index names. With bit 0x20 set the key hashes the 3000-byte message itself;
    // without it the data must be a digest of exactly that hash's length, so 7 bytes give 0x6A80.
    for (int code = 0; code <= 5; ++code) {
        Bytes digest = card::Plain(card::Digest(names[code], msg));
        // The key hashes the message itself.
        Reply r = signPlain(3, static_cast<uint8_t>(code | 0x20), msg);
        ASSERT_EQ(r.sw, 0x9000) << code;
        EXPECT_TRUE(RsaVerify(pub.get(), names[code], digest, r.data)) << names[code];
        // The data is the digest.
        r = signPlain(3, static_cast<uint8_t>(code), digest);
        ASSERT_EQ(r.sw, 0x9000) << code;
        EXPECT_TRUE(RsaVerify(pub.get(), names[code], digest, r.data)) << names[code];
        // A digest of the wrong size.
        EXPECT_EQ(signPlain(3, static_cast<uint8_t>(code), Bytes(7, 1)).sw, 0x6A80);
    }
    // PKCS #1 v1.5 of the data as given (also with the hash bit the library adds).
    Bytes raw = H("3021300906052B0E03021A05000414") ;
    raw.resize(raw.size() + 20, 0x42);
    // Codes 0x40 and 0x60 sign the bytes as given, so recovery must return raw unchanged.
    for (uint8_t code : {0x40, 0x60}) {
        Reply r = signPlain(3, code, raw);
        ASSERT_EQ(r.sw, 0x9000);
        EXPECT_EQ(Recover(pub.get(), r.data), raw);
    }
    // SM2 code on an RSA key.
    EXPECT_EQ(signPlain(3, 0x06, Bytes(32, 1)).sw, 0x6A80);
    // Signing needs the user PIN; the transport key signs nothing.
    EXPECT_EQ(sw("111101" "00000000"), 0x9000);
    EXPECT_EQ(signPlain(3, 0x22, msg).sw, 0x6982);
    // Key 0x1B is refused as a signing key even before the PIN check.
    EXPECT_EQ(signPlain(0x1B, 0x22, msg).sw, 0x6A88);
}

// Between the signing environment and the result command the service lets the key
// compute the signature ahead (prepare). The result is the one the command computes; it
// serves only the request right after, and that request's own checks still apply.
TEST_F(Keys, PreparedSignatureServesOnlyTheNextResultCommand) {
    ASSERT_EQ(sw("E046020302 0120"), 0x9000);
    Pkey pub = publicKey(3);
    const Bytes a(32, 0xA1), b(32, 0xB2);
    auto environment = [&](const Bytes& digest) {
        Bytes env{3, 0x02, 0x80};
        env.insert(env.end(), digest.begin(), digest.end());
        return send(Cmd(0xE0, 0x22, 0x41, 0xB6, env)).sw;
    };
    ASSERT_EQ(environment(a), 0x9000);
    // prepare works on the fixture session; the fetch below must return the same signature the
    // command alone would compute over a.
    card_->prepare(*session_);
    Reply r = send("E02A9E9A00");
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_TRUE(RsaVerify(pub.get(), "SHA256", a, r.data));
    EXPECT_EQ(sw("E02A9E9A00"), 0x6985);   // used up with the environment

    // A new environment in between: its own data is signed.
    ASSERT_EQ(environment(a), 0x9000);
    card_->prepare(*session_);
    // The later environment replaces the prepared one, so b is signed.
    ASSERT_EQ(environment(b), 0x9000);
    r = send("E02A9E9A00");
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_TRUE(RsaVerify(pub.get(), "SHA256", b, r.data));

    // The key lost the verified PIN after the signature was prepared: refused.
    ASSERT_EQ(environment(a), 0x9000);
    card_->prepare(*session_);
    // reset drops the verified PIN, and the prepared result is refused with 0x6982.
    card_->reset();
    EXPECT_EQ(sw("E02A9E9A00"), 0x6982);

    // Nothing is prepared without the verified PIN, and preparing twice is harmless.
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    ASSERT_EQ(environment(b), 0x9000);
    card_->prepare(*session_);
    // A second prepare leaves one result, still spent by a single fetch.
    card_->prepare(*session_);
    r = send("E02A9E9A00");
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_TRUE(RsaVerify(pub.get(), "SHA256", b, r.data));
}

TEST_F(Keys, Sm2SignatureWithDefaultIdentity) {
    // P1 01 with data 01 84 creates SM2 key 4; its kind record reads 02 08.
    ASSERT_EQ(sw("E046010402 0184"), 0x9000);
    Reply kind = send("E0B49F04022000");
    EXPECT_EQ(kind.data, (Bytes{2, 8}));
    Bytes point = send("E0B40104022000").data;
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    // An SM2 key has no exponent part.
    EXPECT_EQ(sw("E0B40204022000"), 0x6A86);
    Pkey pub = publicKey(4);
    ASSERT_TRUE(pub);
    std::string text = "message to sign";
    Bytes msg(text.begin(), text.end());
    // Code 0x06 hashes the message with the identity "1234567812345678" and returns r || s as 64
    // bytes.
    Reply r = signPlain(4, 0x06, msg);
    ASSERT_EQ(r.sw, 0x9000);
    ASSERT_EQ(r.data.size(), 64u);
    EXPECT_TRUE(kavra::test::VerifySm2(pub.get(), msg, r.data));
    // e given by the caller.
    auto e = card::Sm2E(pub.get(), card::View("1234567812345678"), msg);
    ASSERT_TRUE(e);
    // Code 0x46 takes a precomputed 32-byte e; 31 bytes are refused.
    r = signPlain(4, 0x46, *e);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_TRUE(kavra::test::VerifySm2(pub.get(), msg, r.data));
    EXPECT_EQ(signPlain(4, 0x46, Bytes(31, 0)).sw, 0x6A80);
    // Verification on the key.
    ASSERT_EQ(sw("E022818603040000"), 0x6A86);
    ASSERT_EQ(sw("E022 81B6 03 04 0000"), 0x9000);
    // 2A 90 20 supplies the value to check and 2A 00 A8 the signature; a different value then
    // gives 0x9302.
    ASSERT_EQ(send(Cmd(0xE0, 0x2A, 0x90, 0x20, *e)).sw, 0x9000);
    EXPECT_EQ(send(Cmd(0xE0, 0x2A, 0x00, 0xA8, r.data)).sw, 0x9000);
    ASSERT_EQ(send(Cmd(0xE0, 0x2A, 0x90, 0x20, Bytes(32, 9))).sw, 0x9000);
    EXPECT_EQ(send(Cmd(0xE0, 0x2A, 0x00, 0xA8, r.data)).sw, 0x9302);
}

TEST_F(Keys, EncryptDecrypt) {
    // RSA key 5 has size byte 0x10 (1024 bits, hence 128-byte ciphertexts); SM2 key 6 uses data 01
    // 84.
    ASSERT_EQ(sw("E046030502 0110"), 0x9000);
    ASSERT_EQ(sw("E046010602 0184"), 0x9000);
    Bytes msg{'s', 'e', 'c', 'r', 'e', 't', '!'};
    // RSA: encrypted by OpenSSL with the exported key, opened by the key.
    Pkey pub = publicKey(5);
    auto ct = card::RsaEncryptPkcs1(pub.get(), msg);
    ASSERT_TRUE(ct);
    Reply r = crypt(false, 5, *ct);
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, msg);
    r = crypt(true, 5, msg);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), 128u);
    EXPECT_EQ(crypt(false, 5, r.data).data, msg);
    EXPECT_EQ(crypt(false, 5, Bytes(128, 3)).sw, 0x6A80);
    // SM2: raw form 04 || x1 || y1 || C2 || C3.
    r = crypt(true, 6, msg);
    ASSERT_EQ(r.sw, 0x9000);
    // 97 bytes of overhead: one 04 byte, 32-byte x1 and y1, and a 32-byte C3.
    ASSERT_EQ(r.data.size(), msg.size() + 97);
    EXPECT_EQ(r.data[0], 0x04);
    Reply back = crypt(false, 6, r.data);
    EXPECT_EQ(back.sw, 0x9000);
    EXPECT_EQ(back.data, msg);
    Bytes spoiled = r.data;
    spoiled.back() ^= 1;   // C3
    EXPECT_EQ(crypt(false, 6, spoiled).sw, 0x6A80);
    // Decryption needs the PIN, encryption does not.
    ASSERT_EQ(sw("111101" "00000000"), 0x9000);
    EXPECT_EQ(crypt(true, 5, msg).sw, 0x9000);
    EXPECT_EQ(crypt(false, 5, *ct).sw, 0x6982);
}

TEST_F(Keys, VerifyWithRecovery) {
    // Key 7 signs a SHA-256 digest with code 0x02; verification on the key compares the recovered
    // DigestInfo with the one supplied.
    ASSERT_EQ(sw("E046030702 0110"), 0x9000);
    Bytes digest = card::Plain(card::Digest("SHA256", card::View("abc")));
    Reply sig = signPlain(7, 0x02, digest);
    ASSERT_EQ(sig.sw, 0x9000);
    Bytes di = *card::DigestInfo(2, digest);
    ASSERT_EQ(sw("E02281B60307 0000"), 0x9000);
    ASSERT_EQ(send(Cmd(0xE0, 0x2A, 0x90, 0x20, di)).sw, 0x9000);
    EXPECT_EQ(send(Cmd(0xE0, 0x2A, 0x00, 0xA8, sig.data)).sw, 0x9000);
    // Mismatch: 93 02 and the recovered block.
    Bytes other = di;
    other.back() ^= 1;
    ASSERT_EQ(send(Cmd(0xE0, 0x2A, 0x90, 0x20, other)).sw, 0x9000);
    Reply mm = send(Cmd(0xE0, 0x2A, 0x00, 0xA8, sig.data));
    EXPECT_EQ(mm.sw, 0x9302);
    // On mismatch the key returns the whole recovered block, 128 bytes starting 00 01 and ending
    // with the DigestInfo.
    ASSERT_EQ(mm.data.size(), 128u);
    EXPECT_EQ(mm.data[0], 0x00);
    EXPECT_EQ(mm.data[1], 0x01);
    EXPECT_EQ(Bytes(mm.data.end() - static_cast<long>(di.size()), mm.data.end()), di);
    // Recovery mode: the header alone.
    ASSERT_EQ(sw("E02A902023"), 0x9000);
    Reply rec = send(Cmd(0xE0, 0x2A, 0x00, 0xA8, sig.data));
    EXPECT_EQ(rec.sw, 0x9302);
    EXPECT_EQ(Bytes(rec.data.end() - static_cast<long>(di.size()), rec.data.end()), di);
    // Signature without a digest first.
    EXPECT_EQ(send(Cmd(0xE0, 0x2A, 0x00, 0xA8, sig.data)).sw, 0x6985);
}

Bytes Tlv(uint8_t tag, const kavra::SecureBytes& v) {
    Bytes val(v.begin(), v.end());
    while (val.size() % 4) val.insert(val.begin(), 0);
    Bytes out{tag, static_cast<uint8_t>(val.size() >> 8), static_cast<uint8_t>(val.size())};
    out.insert(out.end(), val.begin(), val.end());
    return out;
}

TEST_F(Keys, ImportRsaPair) {
    Pkey key = card::RsaGenerate(2048);
    auto body = [&](int k, bool spoil) {
        // The body starts with key number and size byte 32, then n, e, p, q, exponent1, exponent2
        // and the coefficient under tags 1, 2, 4, 5, 7, 8 and 6. spoil flips one bit of q.
        Bytes d{static_cast<uint8_t>(k), 32};
        kavra::SecureBytes q = card::PkeyBn(key.get(), "rsa-factor2");
        if (spoil) q.back() ^= 2;
        for (auto [tag, name] : {std::pair<uint8_t, const char*>{1, "n"}, {2, "e"}, {4, "rsa-factor1"}}) {
            Bytes t = Tlv(tag, card::PkeyBn(key.get(), name));
            d.insert(d.end(), t.begin(), t.end());
        }
        Bytes tq = Tlv(5, q);
        d.insert(d.end(), tq.begin(), tq.end());
        for (auto [tag, name] : {std::pair<uint8_t, const char*>{7, "rsa-exponent1"}, {8, "rsa-exponent2"},
                                 {6, "rsa-coefficient1"}}) {
            Bytes t = Tlv(tag, card::PkeyBn(key.get(), name));
            d.insert(d.end(), t.begin(), t.end());
        }
        return Cmd(0xE0, 0x48, 0, 0, d, true);
    };
    // A spoiled q is refused with 0x6A80 and leaves key 8 absent; a second import of the same
    // number gives 0x6401.
    EXPECT_EQ(send(body(8, true)).sw, 0x6A80);
    EXPECT_EQ(sw("E0B49F08022000"), 0x6A88);
    EXPECT_EQ(send(body(8, false)).sw, 0x9000);
    EXPECT_EQ(send(body(8, false)).sw, 0x6401);
    Bytes digest = card::Plain(card::Digest("SHA256", card::View("import")));
    Reply sig = signPlain(8, 0x02, digest);
    ASSERT_EQ(sig.sw, 0x9000);
    EXPECT_TRUE(RsaVerify(key.get(), "SHA256", digest, sig.data));
    // Public half only: usable for encryption, not for signing.
    Bytes pubOnly{1, 32};
    for (auto [tag, name] : {std::pair<uint8_t, const char*>{1, "n"}, {2, "e"}}) {
        Bytes t = Tlv(tag, card::PkeyBn(key.get(), name));
        pubOnly.insert(pubOnly.end(), t.begin(), t.end());
    }
    // Key 1 receives only n and e: it can encrypt, but signing with it is refused with 0x6A88.
    EXPECT_EQ(send(Cmd(0xE0, 0x48, 0, 0, pubOnly, true)).sw, 0x9000);
    EXPECT_EQ(signPlain(1, 0x02, digest).sw, 0x6A88);
    EXPECT_EQ(crypt(true, 1, Bytes{1, 2, 3}).sw, 0x9000);
    // Truncated TLV.
    Bytes cut = pubOnly;
    // Dropping 5 bytes cuts the last TLV short of its stated length.
    cut.resize(cut.size() - 5);
    EXPECT_EQ(send(Cmd(0xE0, 0x48, 0, 0, cut, true)).sw, 0x6700);
}

TEST_F(Keys, DeleteAndPersistence) {
    ASSERT_EQ(sw("E046020202 0110"), 0x9000);
    Bytes digest(20, 0x33);
    // Code 0x00 with a 20-byte digest signs with key 2.
    Reply before = signPlain(2, 0x00, digest);
    ASSERT_EQ(before.sw, 0x9000);
    // A second engine over the same store signs with the same key.
    {
        Card again(store_);
        auto s = again.openSession();
        again.process(*s, H("0084000008"));
        // The new Card reads key 2's kind record 01 10 from the store, followed by 9000.
        EXPECT_EQ(HexOf(again.process(*s, H("E0B49F02022000"))), "01109000");
    }
    int writes = store_.writes();
    EXPECT_EQ(signPlain(2, 0x00, digest).sw, 0x9000);
    EXPECT_EQ(store_.writes(), writes);   // signing writes nothing
    ASSERT_EQ(sw("111101" "00000000"), 0x9000);
    // Deletion needs the PIN; numbers 9 and 0x1B are refused, and deleting key 2 twice fails the
    // second time.
    EXPECT_EQ(sw("E044000200"), 0x6982);
    ASSERT_EQ(verifyPin("271828"), 0x9000);
    EXPECT_EQ(sw("E044000900"), 0x6A88);
    EXPECT_EQ(sw("E044001B00"), 0x6A88);
    EXPECT_EQ(sw("E044000200"), 0x9000);
    EXPECT_EQ(sw("E044000200"), 0x6A88);
    EXPECT_EQ(sw("E0B49F02022000"), 0x6A88);
    // After deletion the number is free again for generation.
    EXPECT_EQ(sw("E046020202 0110"), 0x9000);
}

}  // namespace
}  // namespace kavra::keysim::test
