// Card engine core: framing, dispatch, transactions, persistence and the Card facade.
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "card_impl.h"
#include "kavra/settings.h"

namespace kavra::keysim {
using namespace card;

namespace card {

// ---------------------------------------------------------------- records

std::optional<Record> Record::Parse(ByteView raw) {
    // Each field is one key-length byte, the key, a 4-byte big-endian value length, then the
    // value. For example, key "a" with value {07} is 01 61 00 00 00 01 07. Empty input gives an
    // empty record, any truncated field rejects the whole record, and a repeated key keeps its
    // last value.
    Record r;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t kl = raw[pos++];
        // The remaining space is computed as size - pos, and pos never exceeds size here, so no
        // sum can overflow.
        if (kl > raw.size() - pos) return std::nullopt;
        std::string k(reinterpret_cast<const char*>(raw.data() + pos), kl);
        pos += kl;
        if (raw.size() - pos < 4) return std::nullopt;
        size_t vl = GetU32(raw.data() + pos);
        pos += 4;
        if (vl > raw.size() - pos) return std::nullopt;
        r.f_[k] = Secure(raw.subspan(pos, vl));
        pos += vl;
    }
    return r;
}

// Writes the layout that Parse reads, one field after another as f_ iterates them.
SecureBytes Record::serialize() const {
    SecureBytes out;
    for (const auto& [k, v] : f_) {
        out.push_back(static_cast<uint8_t>(k.size()));
        Append(out, View(k));
        PutU32(out, static_cast<uint32_t>(v.size()));
        Append(out, v);
    }
    return out;
}

// Stores exactly four big-endian bytes, the only form u32() accepts.
void Record::setU32(const std::string& k, uint32_t v) {
    SecureBytes b;
    PutU32(b, v);
    f_[k] = b;
}

// A missing key yields a reference to a shared empty value, so callers cannot tell a missing field
// from an empty one.
const SecureBytes& Record::get(const std::string& k) const {
    static const SecureBytes empty;
    auto it = f_.find(k);
    return it == f_.end() ? empty : it->second;
}

// Any stored length other than 4, including a missing field, gives dflt.
uint32_t Record::u32(const std::string& k, uint32_t dflt) const {
    const SecureBytes& v = get(k);
    return v.size() == 4 ? GetU32(v.data()) : dflt;
}

std::string Record::str(const std::string& k) const {
    const SecureBytes& v = get(k);
    return std::string(v.begin(), v.end());
}

// The store name is "file." followed by the Hex of the two fid bytes, high byte first.
std::string FileName(uint16_t fid) {
    return "file." + Hex(std::array<uint8_t, 2>{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
}

std::string KeyName(int k) { return "key." + Hex(std::array<uint8_t, 1>{static_cast<uint8_t>(k)}); }

std::string JsonEscape(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            static const char* d = "0123456789abcdef";
            o += "\\u00";
            o.push_back(d[c >> 4]);
            o.push_back(d[c & 15]);
        } else {
            o.push_back(static_cast<char>(c));
        }
    }
    return o;
}

// ---------------------------------------------------------------- command table

const std::vector<CommandEntry>& CommandTable() {
    // Each entry maps a class and instruction to the shape that decides parsing and framing, and
    // to the handler that process() calls through a member pointer.
    static const std::vector<CommandEntry> table = {
        {0x00, 0xA4, Shape::Data, &Impl::selectFile},
        {0x00, 0xB0, Shape::LeOnly, &Impl::readBinary},
        {0x00, 0xD6, Shape::Data, &Impl::updateBinary},
        {0x00, 0x84, Shape::LeOnly, &Impl::getChallenge},
        {0x00, 0x82, Shape::Data, &Impl::verifyAdmin},
        {0xF0, 0xF6, Shape::LeOnly, &Impl::deviceInfo},
        {0x10, 0xF6, Shape::LeOnly, &Impl::pinState},
        {0xE0, 0xB4, Shape::Data, &Impl::exportKey},
        {0x84, 0x20, Shape::Data, &Impl::verifyUserPin},
        {0x84, 0x24, Shape::Data, &Impl::changeUserPin},
        {0x84, 0xD4, Shape::Data, &Impl::secureUpdate},
        {0x80, 0x5E, Shape::Data, &Impl::resetUserPin},
        {0xE0, 0xF0, Shape::Data, &Impl::initialise},
        {0xE0, 0x46, Shape::Data, &Impl::generateKey},
        {0xE0, 0x48, Shape::Data, &Impl::importKey},
        {0xE0, 0x22, Shape::Data, &Impl::setEnvironment},
        {0xE0, 0x2A, Shape::Data, &Impl::performOperation},
        {0xE0, 0xC2, Shape::Data, &Impl::signChunk},
        {0xE0, 0x44, Shape::LeOnly, &Impl::deletePrivateKey},
        {0xF0, 0xFE, Shape::Data, &Impl::setOption},
        {0xF0, 0xFD, Shape::LeOnly, &Impl::readOption},
        {0xE4, 0x26, Shape::Data, &Impl::parameter16},
        {0xF0, 0xF8, Shape::Data, &Impl::parameter203},
        {0xF0, 0xF2, Shape::Data, &Impl::parameter302},
        {0xFC, 0xB8, Shape::Data, &Impl::parameterRecords},
        {0x11, 0x11, Shape::Service, &Impl::serviceRequest},
        {0xFD, 0x00, Shape::Service, &Impl::buttonRequest},
        {0xFD, 0x09, Shape::Service, &Impl::buttonRequest},
    };
    return table;
}

// Linear scan in table order; unknown pairs give nullptr.
const CommandEntry* FindCommand(uint8_t cla, uint8_t ins) {
    for (const auto& e : CommandTable())
        if (e.cla == cla && e.ins == ins) return &e;
    return nullptr;
}

// Separates an unknown class (bad class) from an unknown instruction of a known class (bad
// instruction).
bool KnownClass(uint8_t cla) {
    for (const auto& e : CommandTable())
        if (e.cla == cla) return true;
    return false;
}

namespace {

// Fixed total length of a service request, or 0 when the sub-command is unknown.
size_t ServiceLength(uint8_t cla, uint8_t sub) {
    // Class FD is always 5 bytes. For class 11 the length follows the sub-command byte, so 06 is 3
    // + 4 + 4 + 32 + 16 = 59 bytes.
    if (cla == 0xFD) return 5;
    switch (sub) {
        case 0x00: case 0x05: case 0x07: return 3;
        case 0x01: return 7;
        case 0x04: return 4;
        case 0x06: return 3 + 4 + 4 + 32 + 16;
        default: return 0;
    }
}

// The verification command may arrive as its header alone (recovery mode).
bool HeaderMayStandAlone(const uint8_t* b) { return b[0] == 0xE0 && b[1] == 0x2A && b[2] == 0x90 && b[3] == 0x20; }

// Parses a complete request into an Apdu; malformed lengths answer 67 00.
Apdu ParseApdu(ByteView r, Shape shape) {
    Apdu a;
    if (r.size() < 4) Fail(sw::kWrongLength);
    a.cla = r[0];
    a.ins = r[1];
    a.p1 = r[2];
    a.p2 = r[3];
    // A bare 4-byte header is valid for every shape and carries no data or Le.
    if (r.size() == 4) return a;
    a.lengthByte = r[4];
    if (shape == Shape::LeOnly) {
        if (r.size() == 5) {
            // Short Le: a byte of 00 means 256.
            a.le = r[4] ? r[4] : 256;
        } else if (r.size() == 7 && r[4] == 0) {
            // Extended Le 00 hi lo. A value of 0000 means 65536.
            a.le = static_cast<size_t>((r[5] << 8) | r[6]);
            if (a.le == 0) a.le = 65536;
        } else {
            Fail(sw::kWrongLength);
        }
        return a;
    }
    // One length byte and nothing after it. A non-zero byte marks a header-only request whose body
    // is absent; 00 is an empty body.
    if (r.size() == 5) {
        a.headerOnly = r[4] != 0;
        return a;
    }
    // Extended Lc 00 hi lo, then exactly n bytes. For example, 00 01 00 needs 7 + 256 = 263 bytes
    // in all.
    if (r[4] == 0) {
        if (r.size() < 7) Fail(sw::kWrongLength);
        size_t n = static_cast<size_t>((r[5] << 8) | r[6]);
        if (r.size() != 7 + n) Fail(sw::kWrongLength);
        a.data = r.subspan(7, n);
        return a;
    }
    // Short Lc: the request must be exactly 5 + Lc bytes, so a trailing Le is refused.
    if (r.size() != 5u + r[4]) Fail(sw::kWrongLength);
    a.data = r.subspan(5, r[4]);
    return a;
}

}  // namespace

// ---------------------------------------------------------------- Impl

Impl::Impl(KeyStore& store) : store_(store) {
    // The setting applies only when its whole text is a positive decimal number. Anything else
    // keeps the member's initial value.
    std::string t = kavra::Setting("KAVRA_KEYSIM_CONFIRM_TIMEOUT_MS", "90000");
    char* end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    if (end && *end == 0 && v > 0) confirmTimeout = std::chrono::milliseconds(v);
    // Loading in the constructor means a missing or damaged record throws out of construction.
    loadAll();
}

// Rebuilds every piece of in-memory card state from the store. process() calls this again after a
// failed command to discard that command's changes in memory.
void Impl::loadAll() {
    auto rec = [&](const std::string& name) -> Record {
        auto raw = store_.get(name);
        if (!raw) throw std::runtime_error("key store lacks " + name);
        auto r = Record::Parse(*raw);
        // The raw copy may hold secret fields, so it is wiped as soon as it is parsed.
        OPENSSL_cleanse(raw->data(), raw->size());
        if (!r) throw std::runtime_error("key store record damaged: " + name);
        return *r;
    };
    Record c = rec("card");
    info.model = c.str("model");
    info.family = c.str("family");
    info.serial = c.str("serial");
    info.keyCount = static_cast<int>(c.u32("keys", 8));
    info.digestMode = c.u32("digest") != 0;
    info.confirm = c.str("confirm");
    info.autoPress = c.str("auto");
    info.autoDelayMs = static_cast<int>(c.u32("autoDelay"));
    info.unlockSelector = static_cast<uint8_t>(c.u32("unlockSelector", 1));
    info.devInfo = Plain(c.get("devinfo"));
    // Without a 128-byte devinfo and a key count of 1 to 16, the card record is treated as
    // damaged.
    if (info.devInfo.size() != 128 || info.keyCount < 1 || info.keyCount > 16)
        throw std::runtime_error("key store record damaged: card");

    Record u = rec("pin.user");
    user.salt = u.get("salt");
    user.hash = u.get("hash");
    user.tries = static_cast<int>(u.u32("tries"));
    user.maxTries = static_cast<int>(u.u32("max"));
    user.isDefault = u.u32("default") != 0;

    // Each secret is reset first. An optional secret that is absent stays empty instead of keeping
    // stale values.
    auto secret = [&](const char* name, SecretState& s, bool required) {
        s = SecretState{};
        if (!required && !store_.get(name)) return;
        Record r = rec(name);
        s.key = r.get("key");
        s.tries = static_cast<int>(r.u32("tries"));
        s.maxTries = static_cast<int>(r.u32("max"));
    };
    secret("pin.admin", admin, true);
    secret("pin.init", initKey, true);
    secret("unlock", unlock, false);

    files.clear();
    // All five files are required, and each missing one throws.
    for (uint16_t fid : {kFidConfig, kFidParams, kFidHeader, kFidPrivate, kFidPublic}) {
        auto raw = store_.get(FileName(fid));
        if (!raw) throw std::runtime_error("key store lacks " + FileName(fid));
        files[fid] = Secure(*raw);
    }

    keys.clear();
    // Key slots 1 to 16 are optional, but a present slot that fails to parse throws.
    for (int k = 1; k <= 16; ++k) {
        if (auto raw = store_.get(KeyName(k))) {
            auto r = Record::Parse(*raw);
            OPENSSL_cleanse(raw->data(), raw->size());
            if (!r) throw std::runtime_error("key store record damaged: " + KeyName(k));
            KeyPair kp;
            kp.alg = static_cast<uint8_t>(r->u32("alg"));
            kp.size = static_cast<uint8_t>(r->u32("size"));
            kp.hasPrivate = r->u32("private") != 0;
            kp.parts = *r;
            keys[k] = std::move(kp);
        }
    }
    {
        // The transport key is required. It is always loaded as algorithm 1 with a private part,
        // whatever its record says.
        Record r = rec(KeyName(kTransportKey));
        KeyPair kp;
        kp.alg = 1;
        kp.size = static_cast<uint8_t>(r.u32("size"));
        kp.hasPrivate = true;
        kp.parts = r;
        keys[kTransportKey] = std::move(kp);
    }
    // A missing or unparsable options record leaves the options empty without error.
    options = Record{};
    if (auto raw = store_.get("options")) {
        if (auto r = Record::Parse(*raw)) options = *r;
    }
}

// The first write of a command opens a store transaction, and process() commits or rolls it back.
// touched tells process() that memory may now differ from the store.
void Impl::put(const std::string& name, ByteView value) {
    touched = true;
    if (!inTx) {
        store_.begin();
        inTx = true;
    }
    store_.put(name, value);
}

void Impl::erase(const std::string& name) {
    touched = true;
    if (!inTx) {
        store_.begin();
        inTx = true;
    }
    store_.erase(name);
}

// Holds the fields loadAll() reads from "card", under the same keys and encodings.
Record InfoRecord(const CardInfo& info) {
    Record c;
    c.setStr("model", info.model);
    c.setStr("family", info.family);
    c.setStr("serial", info.serial);
    c.setU32("keys", static_cast<uint32_t>(info.keyCount));
    c.setU32("digest", info.digestMode ? 1 : 0);
    c.setStr("confirm", info.confirm);
    c.setStr("auto", info.autoPress);
    c.setU32("autoDelay", static_cast<uint32_t>(info.autoDelayMs));
    c.setU32("unlockSelector", info.unlockSelector);
    c.set("devinfo", info.devInfo);
    return c;
}

Record UserPinRecord(const PinState& user) {
    Record u;
    u.set("salt", user.salt);
    u.set("hash", user.hash);
    u.setU32("tries", static_cast<uint32_t>(user.tries));
    u.setU32("max", static_cast<uint32_t>(user.maxTries));
    u.setU32("default", user.isDefault ? 1 : 0);
    return u;
}

Record SecretRecord(const SecretState& secret) {
    Record r;
    r.set("key", secret.key);
    r.setU32("tries", static_cast<uint32_t>(secret.tries));
    r.setU32("max", static_cast<uint32_t>(secret.maxTries));
    return r;
}

void Impl::saveInfo() { put("card", InfoRecord(info).serialize()); }

void Impl::saveUser() { put("pin.user", UserPinRecord(user).serialize()); }

// A secret that is not present() is erased from the store, not written as an empty record.
void Impl::saveSecret(const char* name, const SecretState& s) {
    if (!s.present()) {
        erase(name);
        return;
    }
    put(name, SecretRecord(s).serialize());
}

void Impl::saveFile(uint16_t fid) { put(FileName(fid), files.at(fid)); }

// The fields are copied into parts before serializing. The cached key is dropped so the next
// pkey() rebuilds it from the saved parts.
void Impl::saveKey(int k) {
    KeyPair& kp = keys.at(k);
    kp.parts.setU32("alg", kp.alg);
    kp.parts.setU32("size", kp.size);
    kp.parts.setU32("private", kp.hasPrivate ? 1 : 0);
    kp.pkey.reset();
    put(KeyName(k), kp.parts.serialize());
}

void Impl::eraseKey(int k) {
    keys.erase(k);
    erase(KeyName(k));
}

void Impl::saveOptions() { put("options", options.serialize()); }

// A challenge serves one command only. A size mismatch discards it and refuses the command. It is
// moved into scratchChallenge_ so the returned view stays valid until process() wipes it.
ByteView Impl::useChallenge(CardSession& s, size_t size) {
    if (s.challenge.size() != size) {
        s.challenge.clear();
        Fail(sw::kConditions);
    }
    scratchChallenge_ = std::move(s.challenge);
    s.challenge.clear();
    return scratchChallenge_;
}

void Impl::needVerified() const {
    if (!verified) Fail(sw::kSecurity);
}

KeyPair& Impl::keyPair(int k) {
    auto it = keys.find(k);
    if (it == keys.end()) Fail(sw::kRefNotFound);
    return it->second;
}

// The key object is built lazily and cached. Algorithm 1 is RSA built from n, e and the CRT parts;
// any other value is SM2 built from priv and pub. Private parts are passed only when hasPrivate is
// set, and a build failure refuses the command.
EVP_PKEY* Impl::pkey(int k) {
    KeyPair& kp = keyPair(k);
    if (!kp.pkey) {
        const Record& p = kp.parts;
        if (kp.alg == 1)
            kp.pkey = RsaFromParts(p.get("n"), p.get("e"), kp.hasPrivate ? ByteView(p.get("d")) : ByteView(),
                                   p.get("p"), p.get("q"), p.get("dp"), p.get("dq"), p.get("qinv"));
        else
            kp.pkey = Sm2FromParts(kp.hasPrivate ? ByteView(p.get("priv")) : ByteView(), p.get("pub"));
        if (!kp.pkey) Fail(sw::kInternal);
    }
    return kp.pkey.get();
}

// Bit 0x20000 of loginFlags is cleared together with verified, so the two always drop together.
void Impl::clearVerified() {
    verified = false;
    loginFlags &= ~0x20000u;
}

// The policy "all" matches every kind of confirmation.
bool Impl::policyWants(const char* what) const {
    return info.confirm == "all" || info.confirm == what;
}

Bytes Impl::process(CardSession& s, ByteView request) {
    Bytes reply;
    uint16_t status = sw::kOk;
    bool failed = false;
    // Both flags start clear for each request, so rollback applies only to this command's writes.
    inTx = false;
    touched = false;
    try {
        settleConfirmation();
        // With under two bytes, an empty request or an unknown class answers bad class; otherwise
        // the answer is wrong length.
        if (request.size() < 2) Fail(request.empty() || !KnownClass(request[0]) ? sw::kBadCla : sw::kWrongLength);
        const CommandEntry* e = FindCommand(request[0], request[1]);
        if (!e) Fail(KnownClass(request[0]) ? sw::kBadIns : sw::kBadCla);
        Apdu a;
        if (e->shape == Shape::Service) {
            a.cla = request[0];
            a.ins = request[1];
            // Service requests have fixed lengths. With fewer than three bytes need is 3, so a
            // 2-byte request fails as wrong length.
            size_t need = request.size() >= 3 ? ServiceLength(a.cla, request[2]) : 3;
            if (need == 0) Fail(sw::kBadIns);
            if (request.size() != need) Fail(sw::kWrongLength);
            if (need > 2) a.p1 = request[2];
            if (need > 3) a.p2 = request[3];
            // Data starts after byte 3 for class 11 and after byte 5 for class FD. For example,
            // class 11 sub-command 01 (7 bytes) carries 4 data bytes. The min keeps subspan inside
            // the request.
            a.data = request.subspan(std::min<size_t>(request.size(), a.cla == 0x11 ? 3 : 5));
        } else {
            a = ParseApdu(request, e->shape);
        }
        // A signature prepared after the previous request serves this request only.
        Ctx ctx{s, a, {}, sw::kOk, std::exchange(s.prepared, std::nullopt)};
        (this->*(e->handler))(ctx);
        // The size limit is checked before commit, so an oversized reply fails and its writes roll
        // back.
        if (ctx.out.size() > kMaxReplyData) Fail(sw::kWrongLength);
        // A transaction exists only if the handler wrote something, so commands that only read
        // never touch the store.
        if (inTx) {
            store_.commit();
            inTx = false;
        }
        reply = std::move(ctx.out);
        status = ctx.sw;
    } catch (const StatusError& e) {
        status = e.sw;
        failed = true;
    } catch (...) {
        status = sw::kInternal;
        failed = true;
    }
    if (failed && (inTx || touched)) {
        // A refusal: nothing of the command stays, in the store or in memory.
        try {
            if (inTx) store_.rollback();
            inTx = false;
            // Reloading restores every in-memory change made by the failed command. If the
            // rollback or reload itself throws, the answer becomes an internal error.
            loadAll();
        } catch (...) {
            inTx = false;
            status = sw::kInternal;
        }
        // A failed command that had written anything returns its status word alone.
        reply.clear();
    }
    // These run on every path, success or failure: the consumed challenge is wiped, and a prepared
    // signature never outlives this request.
    OPENSSL_cleanse(scratchChallenge_.data(), scratchChallenge_.size());
    scratchChallenge_.clear();
    s.prepared.reset();
    // The status is appended big-endian, so 9000 ends the reply with 90 00.
    PutU16(reply, status);
    return reply;
}

// Logs out and forgets cached PINs. A waiting confirmation becomes cancelled; any other
// confirmation state is kept.
void Impl::reset() {
    clearVerified();
    loginFlags = 0;
    pinCache.clear();
    if (confirm.state == Confirmation::State::Waiting) confirm.state = Confirmation::State::Cancelled;
    confirm.onOk = nullptr;
    confirm.signPending = false;
}

// Confirmation is settled first so the reported state reflects any timeout. The label is bytes 4
// to 35 of the parameters file with trailing spaces and NULs removed, so that file must be at
// least 36 bytes long.
std::string Impl::statusJson() {
    settleConfirmation();
    std::string st;
    switch (confirm.state) {
        case Confirmation::State::Idle: st = "none"; break;
        case Confirmation::State::Waiting: st = "waiting"; break;
        case Confirmation::State::Ok: st = "ok"; break;
        case Confirmation::State::Cancelled: st = "cancel"; break;
        case Confirmation::State::Expired: st = "expired"; break;
    }
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::string label;
    const auto& params = files.at(kFidParams);
    label.assign(params.begin() + 4, params.begin() + 36);
    while (!label.empty() && (label.back() == ' ' || label.back() == 0)) label.pop_back();
    return std::string("{\"model\":\"") + JsonEscape(info.model) + "\",\"family\":\"" + JsonEscape(info.family) +
           "\",\"serial\":\"" + JsonEscape(info.serial) + "\",\"label\":\"" + JsonEscape(label) +
           "\",\"userPinTries\":" + std::to_string(user.tries) +
           ",\"userPinMaxTries\":" + std::to_string(user.maxTries) + ",\"blocked\":" + b(user.tries == 0) +
           ",\"defaultPin\":" + b(user.isDefault) + ",\"verified\":" + b(verified) +
           ",\"adminPinTries\":" + std::to_string(admin.tries) +
           ",\"pendingConfirmation\":" + b(confirm.state == Confirmation::State::Waiting) +
           ",\"confirmation\":\"" + st + "\",\"confirmKind\":\"" + JsonEscape(confirm.kind) +
           "\",\"confirmPolicy\":\"" + JsonEscape(info.confirm) + "\",\"autoPress\":\"" +
           JsonEscape(info.autoPress) + "\",\"autoDelayMs\":" + std::to_string(info.autoDelayMs) +
           ",\"displayText\":\"" + JsonEscape(displayText) + "\"}";
}

}  // namespace card

// ---------------------------------------------------------------- framing

std::optional<size_t> FrameLength(const uint8_t* buf, size_t have) {
    // nullopt means more bytes are needed. An unknown class or instruction takes the whole buffer
    // as one request, which process() then refuses.
    if (have == 0 || !buf) return std::nullopt;
    if (!KnownClass(buf[0])) return have;
    if (have < 2) return std::nullopt;
    const CommandEntry* e = FindCommand(buf[0], buf[1]);
    if (!e) return have;
    if (e->shape == Shape::Service) {
        if (buf[0] == 0xFD) return have < 5 ? std::nullopt : std::optional<size_t>(5);
        if (have < 3) return std::nullopt;
        size_t n = ServiceLength(buf[0], buf[2]);
        // An unknown class 11 sub-command also takes the whole buffer.
        if (n == 0) return have;
        return n;
    }
    if (have < 5) return std::nullopt;
    // A non-zero length byte is Le for LeOnly commands (5 bytes). The verification header stands
    // alone only when exactly 5 bytes have arrived. Otherwise it is Lc, so 23 gives 5 + 35 = 40
    // bytes.
    if (buf[4] != 0) {
        if (e->shape == Shape::LeOnly) return 5;
        if (have == 5 && HeaderMayStandAlone(buf)) return 5;
        return 5u + buf[4];
    }
    // Length byte 00: Le of 256 or an empty body when nothing follows it in the same
    // arrival, else the start of an extended length (00 hi lo).
    if (have == 5) return 5;
    // Extended form: wait for the two length bytes.
    if (have < 7) return std::nullopt;
    if (e->shape == Shape::LeOnly) return 7;
    // Data commands run to 7 + n bytes. For example, 00 01 00 gives 263.
    return 7u + ((size_t(buf[5]) << 8) | buf[6]);
}

// ---------------------------------------------------------------- Card facade

struct Card::Impl : card::Impl {
    using card::Impl::Impl;
};

// Construction loads the whole store and throws if a required record is missing or damaged.
Card::Card(KeyStore& store) : impl_(std::make_unique<Impl>(store)) {}
Card::~Card() = default;

void Card::Provision(KeyStore& store, const ProvisionOptions& options) { ProvisionInto(store, options); }

std::unique_ptr<Session> Card::openSession() { return std::make_unique<CardSession>(); }

// Every facade call holds the engine mutex. A session not made by openSession() is answered 6F 00
// without reaching the engine.
Bytes Card::process(Session& session, std::span<const uint8_t> request) {
    std::lock_guard lock(impl_->mu);
    auto* s = dynamic_cast<CardSession*>(&session);
    if (!s) return {0x6F, 0x00};
    return impl_->process(*s, request);
}

void Card::prepare(Session& session) {
    std::lock_guard lock(impl_->mu);
    if (auto* s = dynamic_cast<CardSession*>(&session)) impl_->prepare(*s);
}

void Card::press(bool ok) {
    std::lock_guard lock(impl_->mu);
    impl_->press(ok);
}

void Card::setAuto(const std::string& policy, int delayMs) {
    std::lock_guard lock(impl_->mu);
    impl_->setAuto(policy, delayMs);
}

void Card::reset() {
    std::lock_guard lock(impl_->mu);
    impl_->reset();
}

std::string Card::statusJson() {
    std::lock_guard lock(impl_->mu);
    return impl_->statusJson();
}

std::string Card::serial() {
    std::lock_guard lock(impl_->mu);
    return impl_->info.serial;
}

// Uses the same bytes 4 to 35 and the same trimming as statusJson.
std::string Card::label() {
    std::lock_guard lock(impl_->mu);
    const auto& params = impl_->files.at(kFidParams);
    std::string l(params.begin() + 4, params.begin() + 36);
    while (!l.empty() && (l.back() == ' ' || l.back() == 0)) l.pop_back();
    return l;
}

// Replaces the time source the engine reads, under the same lock as every command.
void Card::setClock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(impl_->mu);
    impl_->now = std::move(now);
}

void Card::setConfirmTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(impl_->mu);
    impl_->confirmTimeout = timeout;
}

}  // namespace kavra::keysim
