// PINs: the user PIN through the transport key, the administrator secrets with their
// challenge-response and MAC, the user-PIN reset, unlock codes and initialisation.
#include "card_impl.h"
#include "kavra/secrets.h"

namespace kavra::keysim::card {
namespace {

// Carries out the card's PIN commands. The user PIN arrives RSA-encrypted under the transport key
// with the session challenge appended. The administrator and initialisation secrets are proven
// with a 3DES cryptogram of the challenge, and changes to the administrator key and unlock code
// are protected by MACs. A failed check lowers that secret's tries counter and saves it before a
// tries-remaining status is returned, while a success restores the counter to its maximum. When
// the confirmation policy asks for it, the change is deferred to a startConfirmation callback and
// the reply is kWaitButton.
uint16_t TriesStatus(int tries) { return tries > 0 ? static_cast<uint16_t>(0x63C0 | (tries & 0x0F)) : sw::kBlocked; }

}  // namespace

// A 16-byte input counts as an already computed digest, so a clear PIN of exactly 16 bytes also
// passes through undigested.
SecureBytes Impl::normaliseUserPin(ByteView pin) const {
    // In digest mode the key keeps MD5 digests: a PIN that arrives in clear is digested.
    if (info.digestMode && pin.size() != 16) return Md5(pin);
    return Secure(pin);
}

// HashUserPin draws a new salt each time. isDefault is true only when an unlock code sets the PIN.
void Impl::setUserPin(ByteView pin, bool isDefault) {
    HashUserPin(user, pin);
    user.isDefault = isDefault;
    user.tries = user.maxTries;
    saveUser();
}

bool Impl::checkUserPin(ByteView pin) const {
    // An empty PIN, or a user record with no salt, never matches, and no PBKDF2 is run for them.
    if (pin.empty() || user.salt.empty()) return false;
    SecureBytes h = Pbkdf2(pin, user.salt, kPinHashIterations);
    return SameSecret(h, user.hash);
}

// Opens a block sent under the transport key and checks the challenge at its end.
static SecureBytes OpenTransportBlock(Impl& card, const Apdu& a, ByteView challenge) {
    if (a.headerOnly || a.data.empty()) Fail(sw::kWrongLength);
    auto plain = RsaDecryptPkcs1(card.pkey(kTransportKey), a.data);
    if (!plain || plain->size() < challenge.size()) Fail(sw::kWrongData);
    // A wrong trailing challenge gives kConditions, which differs from the kWrongData returned
    // when decryption fails.
    if (!SameSecret(ByteView(*plain).last(challenge.size()), challenge)) Fail(sw::kConditions);
    // Strips the challenge so the caller gets only the payload.
    plain->resize(plain->size() - challenge.size());
    return std::move(*plain);
}

void Impl::verifyUserPin(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    // The challenge is taken before the tries check, so an attempt on a blocked PIN still uses it
    // up.
    ByteView ch = useChallenge(c.s, 8);
    if (user.tries <= 0) Fail(sw::kBlocked);
    SecureBytes pin = OpenTransportBlock(*this, c.a, ch);
    if (!checkUserPin(pin)) {
        --user.tries;
        saveUser();
        clearVerified();
        // The failed count is saved before the reply, and verification is cleared. With 5 tries
        // left the status is 0x63C5, and at 0 it is kBlocked.
        c.sw = TriesStatus(user.tries);
        return;
    }
    // The counter is written back only when it has changed, which avoids a store write on every
    // verify.
    if (user.tries != user.maxTries) {
        user.tries = user.maxTries;
        saveUser();
    }
    // Under the policy, verified is set only by the confirmation callback, after the button press.
    if (policyWants("pin")) {
        startConfirmation("pin", [this] { verified = true; }, "Verify PIN?");
        c.sw = sw::kWaitButton;
        return;
    }
    verified = true;
}

void Impl::changeUserPin(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    ByteView ch = useChallenge(c.s, 8);
    if (user.tries <= 0) Fail(sw::kBlocked);
    SecureBytes block = OpenTransportBlock(*this, c.a, ch);
    size_t split;
    // In digest mode the block is the 16-byte old digest, a zero byte and the 16-byte new digest,
    // 33 bytes in all. In clear mode the old PIN runs up to the first zero byte, so "1234\0abcd"
    // splits at 4.
    if (info.digestMode) {
        split = 16;
        if (block.size() != 33 || block[16] != 0) Fail(sw::kWrongData);
    } else {
        split = 0;
        while (split < block.size() && block[split] != 0) ++split;
        if (split == block.size()) Fail(sw::kWrongData);
    }
    ByteView oldPin(block.data(), split);
    SecureBytes newPin(block.begin() + static_cast<long>(split) + 1, block.end());
    // The new PIN must be 1 to 64 bytes. In clear mode an empty old PIN (zero at offset 0) is not
    // rejected here, but checkUserPin counts it as a failed try.
    if (newPin.empty() || newPin.size() > 64) Fail(sw::kWrongData);
    if (!checkUserPin(oldPin)) {
        --user.tries;
        saveUser();
        clearVerified();
        c.sw = TriesStatus(user.tries);
        return;
    }
    // Here the counter is reset before the press. The callback holds its own copy of newPin and
    // sets it only on confirmation. On the direct path, setUserPin resets the counter itself.
    if (policyWants("pin")) {
        if (user.tries != user.maxTries) {
            user.tries = user.maxTries;
            saveUser();
        }
        startConfirmation("pin", [this, newPin] { setUserPin(newPin, false); }, "Change PIN?");
        c.sw = sw::kWaitButton;
        return;
    }
    setUserPin(newPin, false);
}

void Impl::verifyAdmin(Ctx& c) {
    ByteView ch = useChallenge(c.s, 8);   // used up by any attempt
    if (c.a.p1 != 0) Fail(sw::kBadP1P2);
    SecretState* secret = nullptr;
    const char* name = nullptr;
    // P2 0 selects the administrator secret, and P2 1 or 0x10 selects the initialisation key. Any
    // other value fails after the challenge has already been spent.
    if (c.a.p2 == 0) {
        secret = &admin;
        name = "pin.admin";
    } else if (c.a.p2 == 1 || c.a.p2 == 0x10) {   // the reference may come as the capability bit itself
        secret = &initKey;
        name = "pin.init";
    } else {
        Fail(sw::kRefNotFound);
    }
    if (c.a.headerOnly || c.a.data.size() != 4) Fail(sw::kWrongLength);
    if (secret->tries <= 0) Fail(sw::kBlocked);
    // The expected response is the first 4 bytes of the challenge encrypted with 3DES-ECB under
    // the secret's key.
    SecureBytes expect = Des3EcbEncrypt(secret->key, ch);
    if (!SameSecret(ByteView(expect.data(), 4), c.a.data)) {
        --secret->tries;
        saveSecret(name, *secret);
        c.s.adminVerified = false;
        c.sw = TriesStatus(secret->tries);
        return;
    }
    if (secret->tries != secret->maxTries) {
        secret->tries = secret->maxTries;
        saveSecret(name, *secret);
    }
    c.s.adminVerified = true;
}

void Impl::secureUpdate(Ctx& c) {
    // P1 and P2 form one selector: for example P1 0x11 and P2 0x01 give 0x1101, the unlock-code
    // store.
    const uint16_t which = static_cast<uint16_t>((c.a.p1 << 8) | c.a.p2);
    if (which == 0x0101) return changeAdminPin(c);
    if (which == 0x1101) return storeUnlockCode(c);
    if (which == 0x1000) return unlockWithCode(c);
    Fail(sw::kBadP1P2);
}

void Impl::changeAdminPin(Ctx& c) {
    Reader r(c.a.data);
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    // The data is 24 bytes of ciphertext followed by a 4-byte MAC.
    ByteView enc = r.take(24);
    ByteView mac = r.take(4);
    r.end();
    // This command uses a 4-byte challenge, while the others here take 8 bytes.
    ByteView ch = useChallenge(c.s, 4);
    if (admin.tries <= 0) Fail(sw::kBlocked);
    // The MAC input is the header 84 D4 01 01 with length 0x1C (28 = 24 + 4), then the ciphertext,
    // then the padding 80 00 00, giving 32 bytes. The challenge is XORed into the first four
    // header bytes.
    SecureBytes msg = {0x84, 0xD4, 0x01, 0x01, 0x1C};
    Append(msg, enc);
    Append(msg, std::array<uint8_t, 3>{0x80, 0x00, 0x00});
    for (size_t i = 0; i < 4; ++i) msg[i] ^= ch[i];
    SecureBytes expect = RetailMac(admin.key, msg);
    if (!SameSecret(ByteView(expect.data(), 4), mac)) {
        --admin.tries;
        saveSecret("pin.admin", admin);
        c.s.adminVerified = false;
        c.sw = TriesStatus(admin.tries);
        return;
    }
    // The plaintext must be the length byte 0x10, 16 key bytes, the pad byte 0x80 and six zero
    // bytes. The 16 bytes replace the administrator key directly.
    SecureBytes block = Des3EcbDecrypt(admin.key, enc);
    if (block[0] != 0x10 || block[17] != 0x80) Fail(sw::kWrongData);
    for (size_t i = 18; i < 24; ++i)
        if (block[i] != 0) Fail(sw::kWrongData);
    admin.key.assign(block.begin() + 1, block.begin() + 17);
    admin.tries = admin.maxTries;
    saveSecret("pin.admin", admin);
}

void Impl::resetUserPin(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    Reader r(c.a.data);
    if (c.a.headerOnly) Fail(sw::kWrongLength);
    // The data is a 4-byte administrator cryptogram followed by 16 masked PIN bytes.
    ByteView crypt = r.take(4);
    ByteView masked = r.take(16);
    r.end();
    ByteView ch = useChallenge(c.s, 8);
    if (admin.tries <= 0) Fail(sw::kBlocked);
    SecureBytes expect = Des3EcbEncrypt(admin.key, ch);
    if (!SameSecret(ByteView(expect.data(), 4), crypt)) {
        --admin.tries;
        saveSecret("pin.admin", admin);
        c.sw = TriesStatus(admin.tries);
        return;
    }
    Bytes mask = FromHex(kavra::secrets::ResetPinMaskHex());
    if (mask.size() != 8) Fail(sw::kInternal);
    SecureBytes pin(16);
    // The challenge and the 8-byte mask repeat every 8 bytes, so byte 9 is XORed with ch[1] and
    // mask[1].
    for (size_t i = 0; i < 16; ++i) pin[i] = masked[i] ^ ch[i % 8] ^ mask[i % 8];
    // Trailing 0xFF padding is removed: "1234" followed by twelve 0xFF bytes gives a 4-byte PIN.
    // In digest mode all 16 bytes are kept as the digest.
    if (!info.digestMode) {
        while (!pin.empty() && pin.back() == 0xFF) pin.pop_back();
    }
    // An all-0xFF block leaves nothing and is rejected, even though the administrator proof has
    // already passed.
    if (pin.empty()) Fail(sw::kWrongData);
    if (admin.tries != admin.maxTries) {
        admin.tries = admin.maxTries;
        saveSecret("pin.admin", admin);
    }
    setUserPin(pin, false);
    clearVerified();
}

namespace {

// Checks the MAC of a protected unlock-code command and opens its data.
SecureBytes OpenUnlockCommand(const Apdu& a, ByteView key, ByteView ch, uint8_t modeByte, size_t encLen,
                              bool* macOk) {
    Reader r(a.data);
    if (a.headerOnly) Fail(sw::kWrongLength);
    ByteView enc = r.take(encLen);
    ByteView mac = r.take(4);
    r.end();
    // The Lc byte is encLen + 4 and covers the body and the MAC. m is 7 + encLen + 1 bytes, which
    // is 32 for a 24-byte body and 24 for a 16-byte one, so it fills whole 3DES blocks.
    SecureBytes m = {a.cla, a.ins, a.p1, a.p2, 0x00, 0x00, static_cast<uint8_t>(encLen + 4)};
    Append(m, enc);
    if (modeByte != 0)
        for (size_t i = 0; i < 8; ++i) m[i] ^= ch[i];
    m.push_back(0x80);
    SecureBytes ct = Des3CbcEncrypt(key, m, false);
    *macOk = SameSecret(ByteView(ct).subspan(m.size() - 8, 4), mac);
    // On a bad MAC this returns empty, and the caller decides whether tries are charged.
    if (!*macOk) return {};
    auto plain = Des3CbcDecrypt(key, enc, true);
    if (!plain || plain->size() < 8) Fail(sw::kWrongData);
    // After CBC decryption, the challenge is XORed into the first 8 plaintext bytes.
    for (size_t i = 0; i < 8; ++i) (*plain)[i] ^= ch[i];
    return std::move(*plain);
}

bool CrcMatches(ByteView body, ByteView crc) {
    uint16_t v = Crc16Arc(body);
    // The CRC-16/ARC value is compared high byte first. A CRC that is not exactly 2 bytes never
    // matches.
    return crc.size() == 2 && crc[0] == (v >> 8) && crc[1] == (v & 0xFF);
}

}  // namespace

void Impl::storeUnlockCode(Ctx& c) {
    // Whoever stores an unlock code can later reset the user PIN with it: the user
    // must have shown the PIN first.
    needVerified();
    ByteView ch = useChallenge(c.s, 8);
    // A fixed protect key is used because no unlock code exists yet. It is wiped once the command
    // is opened.
    Bytes fixed = FromHex(kavra::secrets::UnlockProtectKeyHex());
    if (fixed.size() != 16) Fail(sw::kInternal);
    bool macOk = false;
    SecureBytes plain = OpenUnlockCommand(c.a, fixed, ch, files.at(kFidConfig)[15], 24, &macOk);
    OPENSSL_cleanse(fixed.data(), fixed.size());
    // A bad MAC here charges no tries.
    if (!macOk) Fail(sw::kBadMac);
    // The plaintext is the 16-byte unlock code followed by its 2-byte CRC.
    if (plain.size() != 18 || !CrcMatches(ByteView(plain).first(16), ByteView(plain).subspan(16))) Fail(sw::kWrongData);
    unlock.key.assign(plain.begin(), plain.begin() + 16);
    // Every store resets the counter to 10 tries.
    unlock.tries = unlock.maxTries = 10;
    saveSecret("unlock", unlock);
}

void Impl::unlockWithCode(Ctx& c) {
    ByteView ch = useChallenge(c.s, 8);
    if (!unlock.present()) Fail(sw::kRefNotFound);
    if (unlock.tries <= 0) Fail(sw::kBlocked);
    bool macOk = false;
    SecureBytes plain = OpenUnlockCommand(c.a, unlock.key, ch, files.at(kFidConfig)[15], 16, &macOk);
    if (!macOk) {
        --unlock.tries;
        saveSecret("unlock", unlock);
        c.sw = TriesStatus(unlock.tries);
        return;
    }
    // The plaintext is the new PIN, zero-padded to 8 bytes, followed by a CRC. Its length runs to
    // the first zero, so "123456\0\0" gives 6.
    if (plain.size() != 10 || !CrcMatches(ByteView(plain).first(8), ByteView(plain).subspan(8))) Fail(sw::kWrongData);
    size_t len = 0;
    while (len < 8 && plain[len] != 0) ++len;
    if (len == 0) Fail(sw::kWrongData);
    unlock.tries = unlock.maxTries;
    saveSecret("unlock", unlock);
    // The PIN is at most 8 bytes, so in digest mode normaliseUserPin always digests it. The PIN is
    // marked as default.
    setUserPin(normaliseUserPin(ByteView(plain.data(), len)), true);
    clearVerified();
}

void Impl::initialise(Ctx& c) {
    if (c.a.p1 != 0 || c.a.p2 != 0) Fail(sw::kBadP1P2);
    // Bit 0x08 of configuration byte 11 requires administrator proof first. Provisioning always
    // sets that bit.
    if ((files.at(kFidConfig)[11] & 0x08) && !c.s.adminVerified) Fail(sw::kSecurity);
    SecureBytes pin;
    // Bit 0 of device-info byte 77 selects a PIN wrapped under the transport key. Otherwise the
    // PIN is taken in clear from the data.
    if (info.devInfo[77] & 0x01) {
        ByteView ch = useChallenge(c.s, 8);
        pin = OpenTransportBlock(*this, c.a, ch);
    } else {
        if (c.a.headerOnly) Fail(sw::kWrongLength);
        pin = Secure(c.a.data);
    }
    if (pin.empty() || pin.size() > 64) Fail(sw::kWrongData);
    pin = normaliseUserPin(pin);
    // The lambda holds its own copy of the PIN for the deferred path. Key numbers are collected
    // first so that erasing keys does not disturb the loop over keys. Only the transport key
    // survives.
    auto apply = [this, pin] {
        setUserPin(pin, false);
        std::vector<int> gone;
        for (const auto& [k, kp] : keys)
            if (k != kTransportKey) gone.push_back(k);
        for (int k : gone) eraseKey(k);
        for (uint16_t fid : {kFidHeader, kFidPrivate, kFidPublic}) {
            auto& f = files.at(fid);
            std::fill(f.begin(), f.end(), 0);
            saveFile(fid);
        }
        clearVerified();
    };
    if (policyWants("pin")) {
        startConfirmation("init", apply, "Initialise the key?");
        c.sw = sw::kWaitButton;
        return;
    }
    apply();
}

}  // namespace kavra::keysim::card
