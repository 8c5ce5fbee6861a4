// A new virtual key: device information, configuration files, PINs and transport key.
#include <algorithm>
#include <stdexcept>

#include "card_impl.h"
#include "kavra/secrets.h"

namespace kavra::keysim::card {
namespace {

// Creates a new virtual key in an empty KeyStore. ProvisionInto checks the options, derives the
// object-store layout from the memory sizes, and builds the device-information and configuration
// files. It also sets the user, administrator and initialisation secrets and generates an RSA
// transport key. All eleven records are written in one transaction, which is rolled back and the
// exception rethrown if any write fails. RsaParts, HashUserPin and AdminKeyOf turn keys and PINs
// into the forms the card engine stores.
void PutText(uint8_t* dst, size_t width, const std::string& text, char pad) {
    std::fill(dst, dst + width, static_cast<uint8_t>(pad));
    std::copy_n(text.begin(), std::min(width, text.size()), dst);
}

std::string RandomSerial() {
    // Sixteen digits; the seventh ('0') marks a personal customer's key.
    Bytes r = RandomBytes(16);
    std::string s;
    for (uint8_t b : r) s.push_back(static_cast<char>('0' + b % 10));
    s[6] = '0';
    return s;
}

// Accepts ASCII 0x20 to 0x7E. An empty string passes, and an empty serial is then replaced by a
// random one.
bool Printable(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

// The CRT values are read under OpenSSL's factor, exponent and coefficient parameter names and
// stored as p, q, dp, dq and qinv.
Record RsaParts(EVP_PKEY* k) {
    Record r;
    r.set("n", PkeyBn(k, "n"));
    r.set("e", PkeyBn(k, "e"));
    r.set("d", PkeyBn(k, "d"));
    r.set("p", PkeyBn(k, "rsa-factor1"));
    r.set("q", PkeyBn(k, "rsa-factor2"));
    r.set("dp", PkeyBn(k, "rsa-exponent1"));
    r.set("dq", PkeyBn(k, "rsa-exponent2"));
    r.set("qinv", PkeyBn(k, "rsa-coefficient1"));
    return r;
}

Record Sm2Parts(EVP_PKEY* k) {
    Record r;
    r.set("priv", PkeyBn(k, "priv", 32));
    r.set("pub", Sm2Point(k));
    return r;
}

// A new 16-byte salt on each call means the same PIN gives a different hash each time.
void HashUserPin(PinState& pin, ByteView value) {
    Bytes salt = RandomBytes(16);
    pin.salt = Secure(salt);
    pin.hash = Pbkdf2(value, salt, kPinHashIterations);
}

// Digest mode gives the 16-byte MD5. Otherwise the PIN is padded with 0x5A to 16 bytes, so
// "12345678" is followed by eight 0x5A bytes.
SecureBytes AdminKeyOf(ByteView pin, bool digestMode) {
    if (digestMode) return Md5(pin);
    if (pin.size() > 16) throw std::invalid_argument("administrator PIN longer than 16 bytes");
    SecureBytes k = Secure(pin);
    k.resize(16, 0x5A);
    return k;
}

void ProvisionInto(KeyStore& store, const ProvisionOptions& o) {
    static const std::string kModels[] = {"Q731", "Q732", "Q733", "Q734", "Q735"};
    if (std::find(std::begin(kModels), std::end(kModels), o.model) == std::end(kModels))
        throw std::invalid_argument("unknown model " + o.model);
    if (o.confirm != "none" && o.confirm != "sign" && o.confirm != "pin" && o.confirm != "all")
        throw std::invalid_argument("confirmation policy must be none, sign, pin or all");
    if (o.autoPress != "none" && o.autoPress != "ok" && o.autoPress != "cancel")
        throw std::invalid_argument("automatic button must be none, ok or cancel");
    if (o.autoDelayMs < 0) throw std::invalid_argument("negative button delay");
    if (o.serial.size() > 16 || !Printable(o.serial)) throw std::invalid_argument("serial: up to 16 printable characters");
    if (o.label.size() > 32) throw std::invalid_argument("label: up to 32 bytes");
    // An existing "card" record means the store has already been provisioned.
    if (store.get("card")) throw std::invalid_argument("the key store is not empty");

    // A Q735 reports model Q731 under its own family name and keeps the 128-byte record and a
    // split of 24.
    const bool small = o.model == "Q735";
    CardInfo info;
    info.family = o.model;
    info.model = small ? "Q731" : o.model;
    info.serial = o.serial.empty() ? RandomSerial() : o.serial;
    info.keyCount = 8;
    info.digestMode = o.digestMode;
    info.confirm = o.confirm;
    info.autoPress = o.autoPress;
    info.autoDelayMs = o.autoDelayMs;
    info.unlockSelector = 1;

    // Object-store areas, sized as the library lays them out from the memory counters.
    long pub = o.publicMemory >= 0 ? o.publicMemory : (small ? 24576 : 30720);
    long priv = o.privateMemory >= 0 ? o.privateMemory : (small ? 8192 : 30720);
    if (pub > 0x7FFFFFFF || priv > 0x7FFFFFFF) throw std::invalid_argument("memory size too large");
    // With the defaults of 30720 bytes each: 30720 + 30720 + 4096 exceeds 32768, so the record
    // size is 256 and split is (33792 >> 11) & 63 = 16. That gives a 32768-byte private area and a
    // 32768-byte public one. The small model gives 8192 and 24576, which match its memory
    // defaults.
    size_t record = 128, split = 24;
    if (!small) {
        if (pub + priv + 4096 > 32768) {
            record = 256;
            split = static_cast<size_t>(((pub + 3072) >> 11) & 63);
        } else {
            split = static_cast<size_t>(((pub + 1536) >> 10) & 63);
        }
    }
    // A split of 0 or of 32 and above would leave one area empty or of negative size.
    if (split < 1 || split > 31) throw std::invalid_argument("memory sizes give no usable object-store layout");

    // The family name is at offset 4 and a fixed maker name at offset 8, and the serial is
    // repeated at offsets 20, 36 and 52.
    Bytes dev(128, 0);
    dev[0] = 0x01;
    PutText(&dev[4], 4, info.family, ' ');
    PutText(&dev[8], 12, "KAVRA-KEYSIM", ' ');
    PutText(&dev[20], 16, info.serial, ' ');
    PutText(&dev[36], 16, info.serial, ' ');
    PutText(&dev[52], 16, info.serial, ' ');
    dev[77] = 0x01;   // the initial PIN travels under the transport key
    dev[78] = 0x00;   // parameter 302 is stored as sent
    dev[80] = 0x01;   // value of parameter 303
    info.devInfo = dev;

    Bytes a310(18, 0);
    if (o.digestMode) a310[3] = 0x01, a310[2] = 0x00;   // host-order 256
    PutText(&a310[4], 4, info.model, ' ');
    a310[8] = static_cast<uint8_t>(info.keyCount);
    // Bit 0x08 is the one initialise tests, so every provisioned key requires administrator proof
    // before initialisation.
    uint8_t caps = 0x04 | 0x08 | 0x10;
    if (o.confirm == "sign" || o.confirm == "all") caps |= 0x02;
    if (o.digestMode) caps |= 0x60;
    a310[11] = caps;
    a310[15] = 0x01;  // unlock-code MACs cover the challenge

    Bytes a311(181, 0);
    // The label fills 32 bytes padded with spaces and defaults to "ORBA".
    PutText(&a311[4], 32, o.label.empty() ? std::string("ORBA") : o.label, ' ');
    PutText(&a311[36], 32, "Kavra", ' ');
    PutText(&a311[68], 16, info.model, ' ');
    PutText(&a311[84], 16, info.serial, ' ');
    uint32_t flags = 0x0000040D;   // RNG, login required, user PIN and token initialised
    // Q731 and Q735 keys that keep the default user PIN also get flag 0x80000.
    if (info.model == "Q731" && !o.userPin) flags |= 0x80000;
    SetLe32(&a311[100], flags);
    // Ten little-endian 32-bit values fill offsets 104 to 143. The last four hold the public and
    // private sizes twice each.
    const uint32_t counters[10] = {16, 0, 16, 0, 16, 6, static_cast<uint32_t>(pub), static_cast<uint32_t>(pub),
                                   static_cast<uint32_t>(priv), static_cast<uint32_t>(priv)};
    for (int i = 0; i < 10; ++i) SetLe32(&a311[104 + 4 * i], counters[i]);
    a311[144] = 1;  // hardware version 1.0
    a311[146] = 1;  // firmware version 1.0
    SetLe32(&a311[168], 1);   // PIN asked at every signature
    SetLe32(&a311[173], 1);   // settings word; initialisation clears bit 0

    Bytes a312(228, 0);
    Bytes a313((32 - split) * 8 * record, 0);
    Bytes a314(split * 8 * record, 0);

    PinState user;
    {
        // In digest mode the MD5 of the PIN is what gets hashed, which matches what
        // normaliseUserPin passes to the check. The clear copy is wiped.
        std::string pin = o.userPin ? *o.userPin : kavra::secrets::DefaultUserPin();
        SecureBytes value = o.digestMode ? Md5(View(pin)) : Secure(View(pin));
        OPENSSL_cleanse(pin.data(), pin.size());
        HashUserPin(user, value);
        user.tries = user.maxTries = 6;
        user.isDefault = !o.userPin;
    }
    SecretState admin;
    {
        std::string pin = o.adminPin ? *o.adminPin : kavra::secrets::DefaultAdminPin();
        admin.key = AdminKeyOf(View(pin), o.digestMode);
        OPENSSL_cleanse(pin.data(), pin.size());
        admin.tries = admin.maxTries = 10;
    }
    SecretState init;
    {
        Bytes k = FromHex(kavra::secrets::InitKeyHex());
        if (k.size() != 16) throw std::invalid_argument("the initialisation key must be 16 bytes");
        init.key = Secure(k);
        OPENSSL_cleanse(k.data(), k.size());
        init.tries = init.maxTries = 10;
    }
    // The transport key is the RSA key that OpenTransportBlock decrypts with, and its public half
    // is readable by the host.
    Pkey transport = RsaGenerate(2048);
    Record tk = RsaParts(transport.get());
    tk.setU32("alg", 1);
    tk.setU32("size", 32);
    tk.setU32("private", 1);

    // A failure in any put or in commit rolls back the pending writes and is rethrown to the
    // caller.
    store.begin();
    try {
        store.put("card", InfoRecord(info).serialize());

        store.put("pin.user", UserPinRecord(user).serialize());
        store.put("pin.admin", SecretRecord(admin).serialize());
        store.put("pin.init", SecretRecord(init).serialize());
        store.put(FileName(kFidConfig), a310);
        store.put(FileName(kFidParams), a311);
        store.put(FileName(kFidHeader), a312);
        store.put(FileName(kFidPrivate), a313);
        store.put(FileName(kFidPublic), a314);
        store.put(KeyName(kTransportKey), tk.serialize());
        store.put("options", Record{}.serialize());
        store.commit();
    } catch (...) {
        store.rollback();
        throw;
    }
}

}  // namespace kavra::keysim::card
