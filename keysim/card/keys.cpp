// Key pairs: generation with its self-check value, import, public export, signing
// (also confirmed, in chunks), encryption, decryption, verification and deletion.
#include <map>

#include "card_impl.h"

namespace kavra::keysim::card {
namespace {

// Chunk size reported by the signChunk size query; each chunk's length is not checked against it,
// only the running total against kMaxSignData.
constexpr size_t kSignChunk = 1024;
// Cap on the total bytes collected across all chunks of one confirmed signature.
constexpr size_t kMaxSignData = 65535;

// Text the key shows for a confirmed signature: the data when it is readable text,
// otherwise its hex digits.
std::string DisplayText(ByteView d) {
    // Walks the data as UTF-8 by lead byte (below 0x80: one byte; 110xxxxx: two; 1110xxxx: three;
    // 11110xxx: four); any other lead byte, such as a stray continuation byte, gives n = 0 and the
    // hex form.
    bool text = true;
    size_t i = 0;
    while (i < d.size() && text) {
        uint8_t b = d[i];
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the data also makes it hex.
        if (n == 0 || i + n > d.size()) {
            text = false;
            break;
        }
        // Control bytes other than newline, carriage return and tab make it hex: 41 42 shows as
        // "AB", while 41 00 shows as hex digits.
        if (n == 1 && b < 0x20 && b != '\n' && b != '\r' && b != '\t') text = false;
        for (size_t j = 1; j < n && text; ++j)
            if ((d[i + j] & 0xC0) != 0x80) text = false;
        i += n;
    }
    if (text) return std::string(d.begin(), d.end());
    return Hex(d);
}

// Removes leading zero bytes so that a component's length gives its real size; an all-zero value
// becomes empty.
ByteView StripZeros(ByteView v) {
    while (!v.empty() && v[0] == 0) v = v.subspan(1);
    return v;
}

}  // namespace

void Impl::exportKey(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    const int k = c.a.p2;
    if (!validKeyNumber(k)) Fail(sw::kRefNotFound);
    KeyPair& kp = keyPair(k);
    // p2 is the key number. p1 01 returns the RSA modulus or the stored SM2 point, 02 the RSA
    // exponent (RSA only), and 9F the algorithm and size code.
    switch (c.a.p1) {
        case 0x01:
            // The modulus is left-padded to size × 8 bytes, e.g. 128 bytes for size code 16, so
            // its length stays fixed even when its top bytes are zero.
            if (kp.alg == 1) c.out = Plain(PkeyBn(pkey(k), "n", size_t(kp.size) * 8));
            else c.out = Plain(kp.parts.get("pub"));
            return;
        case 0x02:
            if (kp.alg != 1) Fail(sw::kBadP1P2);
            c.out = Plain(kp.parts.get("e"));
            return;
        case 0x9F:
            // Algorithm 1 is RSA and 2 is SM2; the size code is 16 or 32 for RSA and 8 for SM2, as
            // generateKey and importKey set them.
            c.out = {kp.alg, kp.size};
            return;
        default:
            Fail(sw::kBadP1P2);
    }
}

void Impl::generateKey(Ctx& c) {
    const int k = c.a.p2;
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    Reader r(c.a.data);
    // The data is two bytes: the first is skipped, the second is the RSA size code (16 gives 1024
    // bits, 32 gives 2048); for SM2 it is read but not used.
    r.u8();
    const uint8_t s = r.u8();
    r.end();
    // Checks run in this order: key number range, then the verified PIN, then the slot must be
    // empty.
    if (k < 1 || k > info.keyCount) Fail(sw::kRefNotFound);
    needVerified();
    if (keys.count(k)) Fail(sw::kKeyInUse);
    KeyPair kp;
    if (c.a.p1 == 0x01) {
        Pkey key = Sm2Generate();
        kp.alg = 2;
        kp.size = 8;
        kp.parts = Sm2Parts(key.get());
        kp.hasPrivate = true;
        keys[k] = std::move(kp);
        saveKey(k);
        // kp was moved into the map, so the live key is attached through keys[k], after the record
        // has been saved.
        keys[k].pkey = key;
        return;
    }
    if (c.a.p1 != 0x02 && c.a.p1 != 0x03) Fail(sw::kBadP1P2);
    if (s != 16 && s != 32) Fail(sw::kBadP1P2);
    Pkey key = RsaGenerate(s == 16 ? 1024 : 2048);
    kp.alg = 1;
    kp.size = s;
    kp.parts = RsaParts(key.get());
    kp.hasPrivate = true;
    keys[k] = std::move(kp);
    saveKey(k);
    keys[k].pkey = key;
    // Self-check value: the raw private operation on a block of 5A bytes.
    SecureBytes test = RsaRawPrivate(key.get(), Bytes(size_t(s) * 8, 0x5A));
    c.out = Plain(test);
}

void Impl::importKey(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    Reader r(c.a.data);
    // Data layout: key number, a size byte that is skipped, then entries of tag (1 byte), length
    // (2 bytes) and value. Tags: 1 n, 2 e, 4 p, 5 q, 6 qinv, 7 dp, 8 dq.
    const int k = r.u8();
    r.u8();   // size code; the modulus tells
    std::map<uint8_t, SecureBytes> tlv;
    while (r.left()) {
        uint8_t tag = r.u8();
        uint16_t len = r.u16();
        ByteView v = r.take(len);
        // Duplicate tags and tags outside 1..8 are refused; tag 3 passes here but is refused
        // below, since d is always derived, never taken.
        if (tag < 1 || tag > 8 || tlv.count(tag)) Fail(sw::kWrongData);
        // Stripping zeros lets a 129-byte modulus with a leading 00 count as 128 bytes.
        tlv[tag] = Secure(StripZeros(v));
    }
    if (k < 1 || k > info.keyCount) Fail(sw::kRefNotFound);
    needVerified();
    if (keys.count(k)) Fail(sw::kKeyInUse);
    if (!tlv.count(1) || !tlv.count(2) || tlv.count(3)) Fail(sw::kWrongData);
    // The bit count is the byte length × 8, so 128 bytes give 1024 whatever the value of the top
    // byte.
    const size_t bits = tlv[1].empty() ? 0 : (tlv[1].size() * 8);
    if (bits != 1024 && bits != 2048) Fail(sw::kWrongData);
    KeyPair kp;
    kp.alg = 1;
    kp.size = bits == 1024 ? 16 : 32;
    kp.parts.set("n", tlv[1]);
    kp.parts.set("e", tlv[2]);
    // The private parts come all or none: one of tags 4–8 needs all five.
    const bool anyPrivate = tlv.count(4) || tlv.count(5) || tlv.count(6) || tlv.count(7) || tlv.count(8);
    if (anyPrivate) {
        for (uint8_t t : {4, 5, 6, 7, 8})
            if (!tlv.count(t)) Fail(sw::kWrongData);
        // d is derived from n, e, p and q; nullopt (n ≠ p·q, or e not invertible) becomes
        // kWrongData.
        auto d = RsaPrivateExponent(tlv[1], tlv[2], tlv[4], tlv[5]);
        if (!d) Fail(sw::kWrongData);
        kp.parts.set("d", *d);
        kp.parts.set("p", tlv[4]);
        kp.parts.set("q", tlv[5]);
        kp.parts.set("dp", tlv[7]);
        kp.parts.set("dq", tlv[8]);
        kp.parts.set("qinv", tlv[6]);
        kp.hasPrivate = true;
    }
    const Record& p = kp.parts;
    Pkey key = RsaFromParts(p.get("n"), p.get("e"), anyPrivate ? ByteView(p.get("d")) : ByteView(), p.get("p"),
                            p.get("q"), p.get("dp"), p.get("dq"), p.get("qinv"));
    if (!key) Fail(sw::kWrongData);
    if (anyPrivate) {
        // The CRT parts must belong to the key: sign and check one block.
        Bytes probe(size_t(kp.size) * 8, 0x5A);
        SecureBytes sig;
        try {
            sig = RsaRawPrivate(key.get(), probe);
        } catch (const std::exception&) {
            Fail(sw::kWrongData);
        }
        auto back = RsaRawPublic(key.get(), sig);
        if (!back || !SameSecret(*back, probe)) Fail(sw::kWrongData);
    }
    // Nothing is stored until every check has passed.
    keys[k] = std::move(kp);
    saveKey(k);
    keys[k].pkey = key;
}

void Impl::setEnvironment(Ctx& c) {
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    Reader r(c.a.data);
    const uint8_t k = r.u8();
    // p1:p2 selects the operation: 41B6 sign, 41E6 chunked confirmed sign, 81B8 encrypt, 41B8
    // decrypt, 81B6 verify. The data is the key number, then an optional hash code and flag, and
    // for 41B6 the data to sign.
    const uint16_t which = static_cast<uint16_t>((c.a.p1 << 8) | c.a.p2);
    if (which != 0x41B6 && which != 0x41E6 && which != 0x81B8 && which != 0x41B8 && which != 0x81B6)
        Fail(sw::kBadP1P2);
    // The earlier environment, pending verify hash and chunk buffer are dropped before the key
    // check, so a failed call leaves no environment set.
    c.s.envSet = false;
    c.s.verifyHashSet = false;
    c.s.chunking = false;
    c.s.chunks.clear();
    if (k < 1 || k > info.keyCount || !keys.count(k)) Fail(sw::kRefNotFound);
    uint8_t code = 0, flag = 0;
    if (r.left()) code = r.u8();
    if (r.left()) flag = r.u8();
    c.s.envData.clear();
    if (which == 0x41B6) c.s.envData = Plain(r.rest());
    c.s.envSet = true;
    c.s.envP1 = c.a.p1;
    c.s.envP2 = c.a.p2;
    c.s.envKey = k;
    c.s.envCode = code;
    c.s.envFlag = flag;
}

Bytes Impl::sign(int k, uint8_t code, ByteView data) {
    KeyPair& kp = keyPair(k);
    if (!kp.hasPrivate) Fail(sw::kRefNotFound);
    EVP_PKEY* key = pkey(k);
    // The low five bits are the hash code; bit 0x40 means the data is already the block to sign,
    // and bit 0x20 means the data is hashed here rather than being the digest.
    const int hash = code & 0x1F;
    if (kp.alg == 1) {
        Bytes tbs;
        if (code & 0x40) {
            tbs = Plain(data);
        } else {
            const char* name = HashName(hash);
            if (!name) Fail(sw::kWrongData);
            SecureBytes digest = (code & 0x20) ? Digest(name, data) : Secure(data);
            auto di = DigestInfo(hash, digest);
            if (!di) Fail(sw::kWrongData);
            tbs = std::move(*di);
        }
        // PKCS #1 v1.5 type 1 padding needs 11 bytes, so a 1024-bit key (128 bytes) takes at most
        // 117 bytes to sign.
        if (tbs.empty() || tbs.size() + 11 > size_t(kp.size) * 8) Fail(sw::kWrongData);
        // The signing context is built on first use and kept with the key pair for later
        // signatures.
        if (!kp.signCtx) kp.signCtx = RsaSignContext(key);
        auto sig = RsaSignPkcs1(kp.signCtx.get(), tbs);
        if (!sig) Fail(sw::kInternal);
        return *sig;
    }
    Bytes e;
    if (code & 0x40) {
        e = Plain(data);
    } else if (hash == 6) {
        auto z = Sm2E(key, View(kSm2DefaultId), data);
        if (!z) Fail(sw::kInternal);
        e = std::move(*z);
    } else if (hash == 5) {
        e = (code & 0x20) ? Plain(Digest("SM3", data)) : Plain(data);
    } else {
        Fail(sw::kWrongData);
    }
    if (e.size() != 32) Fail(sw::kWrongData);
    auto sig = Sm2SignDigest(key, e);
    if (!sig) Fail(sw::kInternal);
    return *sig;
}

void Impl::prepare(CardSession& s) {
    // Cleared first, so a value from an earlier environment is never left behind.
    s.prepared.reset();
    // Only what the result command would do next, with its checks passed now: an RSA
    // signature (deterministic, so computing it early cannot change it).
    if (!s.envSet || s.envP1 != 0x41 || s.envP2 != 0xB6 || !verified) return;
    auto it = keys.find(s.envKey);
    if (it == keys.end() || !it->second.hasPrivate || it->second.alg != 1) return;
    try {
        // The environment stays set; only the signature is computed ahead, and any refusal is
        // dropped here.
        s.prepared = sign(s.envKey, s.envCode, s.envData);
    } catch (...) {
        // The result command computes it again and answers the refusal itself.
    }
}

void Impl::performOperation(Ctx& c) {
    const uint16_t which = static_cast<uint16_t>((c.a.p1 << 8) | c.a.p2);
    auto needEnv = [&](uint16_t env) {
        if (!c.s.envSet || ((c.s.envP1 << 8) | c.s.envP2) != env) Fail(sw::kConditions);
    };
    switch (which) {
        case 0x9E9A: {   // signature
            needEnv(0x41B6);
            needVerified();
            // The environment is single-use: it is cleared before signing, so even a failed
            // signature needs a new setEnvironment.
            c.s.envSet = false;
            Bytes data = std::move(c.s.envData);
            c.s.envData.clear();
            if (c.prepared) {
                c.out = std::move(*c.prepared);
            } else {
                c.out = sign(c.s.envKey, c.s.envCode, data);
            }
            return;
        }
        case 0xEE9A: {   // result of a confirmed signature
            // Needs a pending signature whose confirmation is Ok; the whole confirmation is reset
            // before signing, so one confirmation yields at most one signature.
            if (!confirm.signPending || confirm.state != Confirmation::State::Ok) Fail(sw::kConditions);
            needVerified();
            Bytes data = std::move(confirm.signData);
            const int k = confirm.signKey;
            const uint8_t code = confirm.signCode;
            confirm = Confirmation{};
            c.out = sign(k, code, data);
            return;
        }
        case 0x8680: {   // encryption with the public key
            needEnv(0x81B8);
            if (c.a.headerOnly) Fail(sw::kWrongLength);
            Reader r(c.a.data);
            // The padding byte is read and ignored; everything after it is the plaintext.
            r.u8();   // padding indicator
            ByteView plain = r.rest();
            KeyPair& kp = keyPair(c.s.envKey);
            auto out = kp.alg == 1 ? RsaEncryptPkcs1(pkey(c.s.envKey), plain) : Sm2Encrypt(pkey(c.s.envKey), plain);
            if (!out) Fail(sw::kWrongData);
            c.out = std::move(*out);
            return;
        }
        case 0x8086: {   // decryption with the private key
            needEnv(0x41B8);
            if (c.a.headerOnly || c.a.data.empty()) Fail(sw::kWrongLength);
            needVerified();
            KeyPair& kp = keyPair(c.s.envKey);
            if (!kp.hasPrivate) Fail(sw::kRefNotFound);
            auto out = kp.alg == 1 ? RsaDecryptPkcs1(pkey(c.s.envKey), c.a.data) : Sm2Decrypt(pkey(c.s.envKey), c.a.data);
            if (!out) Fail(sw::kWrongData);
            c.out = Plain(*out);
            return;
        }
        case 0x9020: {   // the digest (or DigestInfo) to check against
            needEnv(0x81B6);
            // Header-only or empty data selects recovery: the following 00A8 never reports a match
            // and returns the recovered block.
            c.s.verifyRecovery = c.a.headerOnly || c.a.data.empty();
            c.s.verifyHash = Plain(c.a.data);
            c.s.verifyHashSet = true;
            return;
        }
        case 0x00A8: {   // the signature
            needEnv(0x81B6);
            if (!c.s.verifyHashSet) Fail(sw::kConditions);
            if (c.a.headerOnly || c.a.data.empty()) Fail(sw::kWrongLength);
            // One hash serves one signature check; the next 00A8 needs a new 9020.
            c.s.verifyHashSet = false;
            KeyPair& kp = keyPair(c.s.envKey);
            if (kp.alg == 2) {
                // SM2 has no recovery: a mismatch or recovery request gets kVerifyMismatch with no
                // data.
                if (!c.s.verifyRecovery && Sm2VerifyDigest(pkey(c.s.envKey), c.s.verifyHash, c.a.data)) return;
                c.sw = sw::kVerifyMismatch;
                return;
            }
            auto block = RsaRawPublic(pkey(c.s.envKey), c.a.data);
            if (!block) Fail(sw::kWrongData);
            // 00 01 FF .. FF 00 content
            const SecureBytes& b = *block;
            // Expects 00 01, at least eight FF bytes (i ≥ 10), a 00, then the content; for a
            // 128-byte block with 35 content bytes, the FFs fill indices 2–91, the 00 is at 92 and
            // the content starts at 93.
            size_t i = 2;
            bool padded = b.size() > 11 && b[0] == 0 && b[1] == 1;
            while (padded && i < b.size() && b[i] == 0xFF) ++i;
            padded = padded && i >= 10 && i < b.size() && b[i] == 0;
            if (padded && !c.s.verifyRecovery && SameSecret(ByteView(b).subspan(i + 1), c.s.verifyHash)) return;
            // On mismatch, bad padding or recovery, the whole recovered block is returned with the
            // mismatch status.
            c.out = Plain(b);
            c.sw = sw::kVerifyMismatch;
            return;
        }
        default:
            Fail(sw::kBadP1P2);
    }
}

void Impl::signChunk(Ctx& c) {
    if (c.a.p1 != 0) Fail(sw::kBadP1P2);
    // The size query (p2 0, no data) is answered before any header or environment check.
    if (c.a.p2 == 0 && c.a.data.empty()) {   // chunk-size query
        PutU16(c.out, static_cast<uint16_t>(kSignChunk));
        return;
    }
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    if (c.a.p2 > 0x03) Fail(sw::kBadP1P2);
    if (!c.s.envSet || c.s.envP1 != 0x41 || c.s.envP2 != 0xE6) Fail(sw::kConditions);
    // p2 01 starts a multi-part run, 00 continues it, 02 ends it, and 03 is a single complete
    // part; 01 and 03 discard earlier chunks.
    switch (c.a.p2) {
        case 0x01:
        case 0x03:
            c.s.chunks.clear();
            c.s.chunking = true;
            break;
        case 0x00:
        case 0x02:
            if (!c.s.chunking) Fail(sw::kConditions);
            break;
        default:
            Fail(sw::kBadP1P2);
    }
    // Written as a subtraction because the collected size never exceeds kMaxSignData; going over
    // drops the whole buffer and ends chunking.
    if (c.a.data.size() > kMaxSignData - c.s.chunks.size()) {
        c.s.chunking = false;
        c.s.chunks.clear();
        Fail(sw::kNoMemory);
    }
    Append(c.s.chunks, c.a.data);
    if (c.a.p2 == 0x00 || c.a.p2 == 0x01) return;

    // The whole data is there: show it and wait for the button.
    needVerified();
    KeyPair& kp = keyPair(c.s.envKey);
    if (!kp.hasPrivate) Fail(sw::kRefNotFound);
    Bytes data = std::move(c.s.chunks);
    c.s.chunks.clear();
    c.s.chunking = false;
    const std::string text = DisplayText(data);
    // Under the "sign" policy the key waits for the button; otherwise the confirmation is marked
    // Ok at once. In both cases the signature itself is fetched with EE9A.
    if (policyWants("sign")) {
        startConfirmation("sign", nullptr, text);
        c.sw = sw::kWaitButton;
    } else {
        confirm = Confirmation{};
        confirm.state = Confirmation::State::Ok;
        confirm.kind = "sign";
        displayText = text;
    }
    // Set after the confirmation is started or reset, so these fields are not cleared by it.
    confirm.signPending = true;
    confirm.signKey = c.s.envKey;
    confirm.signCode = c.s.envCode;
    confirm.signData = std::move(data);
}

void Impl::deletePrivateKey(Ctx& c) {
    if (c.a.p1 != 0) Fail(sw::kBadP1P2);
    const int k = c.a.p2;
    if (k < 1 || k > info.keyCount || !keys.count(k)) Fail(sw::kRefNotFound);
    needVerified();
    // Under the "pin" policy the deletion waits for the button; the callback checks again that the
    // key still exists when it runs.
    if (policyWants("pin")) {   // deletion is confirmed like the PIN operations
        startConfirmation("delete", [this, k] {
            if (keys.count(k)) eraseKey(k);
        }, "Delete key pair " + std::to_string(k) + "?");
        c.sw = sw::kWaitButton;
        return;
    }
    eraseKey(k);
}

}  // namespace kavra::keysim::card
