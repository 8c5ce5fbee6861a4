// Internals of the card engine shared by its source files.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bytes.h"
#include "card.h"
#include "crypto.h"

namespace kavra::keysim::card {

// A handler's refusal: the status word of the reply. Thrown refusals roll back.
struct StatusError {
    uint16_t sw;
};
[[noreturn]] inline void Fail(uint16_t sw) { throw StatusError{sw}; }

namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kWaitButton = 0x9001;
inline constexpr uint16_t kButtonCancel = 0x900C;
inline constexpr uint16_t kButtonExpired = 0x900F;
inline constexpr uint16_t kMoreData = 0x6100;
inline constexpr uint16_t kKeyInUse = 0x6401;
inline constexpr uint16_t kWrongLength = 0x6700;
inline constexpr uint16_t kSecurity = 0x6982;
inline constexpr uint16_t kBlocked = 0x6983;
inline constexpr uint16_t kConditions = 0x6985;
inline constexpr uint16_t kNoCurrentFile = 0x6986;
inline constexpr uint16_t kBadMac = 0x6988;
inline constexpr uint16_t kWrongData = 0x6A80;
inline constexpr uint16_t kFileNotFound = 0x6A82;
inline constexpr uint16_t kNoMemory = 0x6A84;
inline constexpr uint16_t kBadP1P2 = 0x6A86;
inline constexpr uint16_t kRefNotFound = 0x6A88;
inline constexpr uint16_t kBadOffset = 0x6B00;
inline constexpr uint16_t kBadIns = 0x6D00;
inline constexpr uint16_t kBadCla = 0x6E00;
inline constexpr uint16_t kInternal = 0x6F00;
inline constexpr uint16_t kVerifyMismatch = 0x9302;
}  // namespace sw

inline constexpr size_t kMaxReply = 16384;
inline constexpr size_t kMaxReplyData = kMaxReply - 2;
inline constexpr int kTransportKey = 0x1B;
inline constexpr const char* kSm2DefaultId = "1234567812345678";

// Reads a command payload with every length checked before use (short data: 67 00).
class Reader {
public:
    explicit Reader(ByteView d) : d_(d) {}
    uint8_t u8() { return take(1)[0]; }
    uint16_t u16() {
        ByteView b = take(2);
        return static_cast<uint16_t>((b[0] << 8) | b[1]);
    }
    uint32_t u32() { return GetU32(take(4).data()); }
    ByteView take(size_t n) {
        if (n > d_.size() - pos_) Fail(sw::kWrongLength);
        ByteView v = d_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    ByteView rest() { return take(d_.size() - pos_); }
    size_t left() const { return d_.size() - pos_; }
    void end() const {
        if (pos_ != d_.size()) Fail(sw::kWrongLength);
    }

private:
    ByteView d_;
    size_t pos_ = 0;
};

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    ByteView data;
    size_t le = 0;            // expected reply length; 0 when absent
    bool headerOnly = false;  // a length byte announced data that did not follow
    uint8_t lengthByte = 0;
};

enum class Shape : uint8_t { LeOnly, Data, Service };

// Named blobs with string fields; the persistent form of every record of a key.
class Record {
public:
    static std::optional<Record> Parse(ByteView raw);
    SecureBytes serialize() const;
    void set(const std::string& k, ByteView v) { f_[k] = Secure(v); }
    void setU32(const std::string& k, uint32_t v);
    void setStr(const std::string& k, const std::string& v) { set(k, View(v)); }
    const SecureBytes& get(const std::string& k) const;   // empty when missing
    uint32_t u32(const std::string& k, uint32_t dflt = 0) const;
    std::string str(const std::string& k) const;
    bool has(const std::string& k) const { return f_.count(k) != 0; }

private:
    std::map<std::string, SecureBytes> f_;
};

struct CardInfo {
    std::string model;     // Q731..Q734
    std::string family;    // product family code
    std::string serial;    // 16 characters
    int keyCount = 8;
    bool digestMode = false;
    std::string confirm = "none";
    std::string autoPress = "none";
    int autoDelayMs = 0;
    uint8_t unlockSelector = 1;
    Bytes devInfo;         // 128 bytes
};

struct PinState {         // the user PIN: salted hash only
    SecureBytes salt, hash;
    int tries = 6, maxTries = 6;
    bool isDefault = true;
};

struct SecretState {      // administrator PIN key, initialisation key, unlock code digest
    SecureBytes key;      // 16 bytes
    int tries = 10, maxTries = 10;
    bool present() const { return key.size() == 16; }
};

// Stored forms of the records above, written at provisioning and after each change.
Record InfoRecord(const CardInfo& info);
Record UserPinRecord(const PinState& user);
Record SecretRecord(const SecretState& secret);

struct KeyPair {
    uint8_t alg = 1;       // 1 RSA, 2 SM2
    uint8_t size = 32;     // 16 RSA-1024, 32 RSA-2048, 8 SM2
    bool hasPrivate = false;
    Record parts;          // components
    Pkey pkey;             // parsed on first use, dropped on change
    PkeyCtx signCtx;       // RSA signing context of pkey, made on first use
};

struct CardSession : Session {
    Bytes challenge;       // last challenge; empty once used
    uint16_t selected = 0;
    bool adminVerified = false;
    // Security environment of the next key operation (E0 22).
    bool envSet = false;
    uint8_t envP1 = 0, envP2 = 0, envKey = 0, envCode = 0, envFlag = 0;
    Bytes envData;
    // Verification in progress.
    bool verifyHashSet = false, verifyRecovery = false;
    Bytes verifyHash;
    // Confirmed signature data in chunks.
    bool chunking = false;
    Bytes chunks;
    // Chained parameter read.
    int chainRecord = -1;
    size_t chainOffset = 0;
    // Signature computed ahead for the environment set by the previous request (prepare).
    std::optional<Bytes> prepared;
};

using Clock = std::chrono::steady_clock;

struct Confirmation {
    enum class State { Idle, Waiting, Ok, Cancelled, Expired };
    State state = State::Idle;
    std::string kind;                 // "pin", "init", "sign", "delete"
    Clock::time_point started{};
    std::function<void()> onOk;       // applied (in a transaction) when OK is pressed
    // A confirmed signature waiting for its result command.
    bool signPending = false;
    uint8_t signKey = 0, signCode = 0;
    Bytes signData;
};

struct Ctx {
    CardSession& s;
    const Apdu& a;
    Bytes out;
    uint16_t sw = sw::kOk;
    // The signature prepared after the session's previous request (Card::prepare); only
    // this request may use it.
    std::optional<Bytes> prepared;
};

class Impl;
using Handler = void (Impl::*)(Ctx&);

struct CommandEntry {
    uint8_t cla, ins;
    Shape shape;
    Handler handler;
};

// The command table: (class, instruction) to its shape and handler.
const std::vector<CommandEntry>& CommandTable();
const CommandEntry* FindCommand(uint8_t cla, uint8_t ins);
bool KnownClass(uint8_t cla);

class Impl {
public:
    explicit Impl(KeyStore& store);

    KeyStore& store_;
    Bytes scratchChallenge_;   // the challenge a command is using, wiped after it

    Bytes process(CardSession& s, ByteView request);
    void prepare(CardSession& s);
    void press(bool ok);
    void setAuto(const std::string& policy, int delayMs);
    void reset();
    std::string statusJson();

    std::mutex mu;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds confirmTimeout{90000};

    CardInfo info;
    PinState user;
    SecretState admin, initKey, unlock;
    std::map<uint16_t, SecureBytes> files;
    std::map<int, KeyPair> keys;
    Record options;

    // Per key, not persistent.
    bool verified = false;
    uint32_t loginFlags = 0;
    SecureBytes pinCache;
    Confirmation confirm;
    std::string displayText;

    // ---- persistence (write-through; the first write opens the transaction) ----
    void loadAll();
    void put(const std::string& name, ByteView value);
    void erase(const std::string& name);
    void saveInfo();
    void saveUser();
    void saveSecret(const char* name, const SecretState& s);
    void saveFile(uint16_t fid);
    void saveKey(int k);
    void eraseKey(int k);
    void saveOptions();
    bool inTx = false;
    bool touched = false;   // the current command changed persistent state

    // ---- helpers ----
    ByteView useChallenge(CardSession& s, size_t size);   // consumes; 69 85 when none
    void needVerified() const;
    bool validKeyNumber(int k) const { return (k >= 1 && k <= info.keyCount) || k == kTransportKey; }
    KeyPair& keyPair(int k);                              // 6A 88 when absent
    EVP_PKEY* pkey(int k);
    void setUserPin(ByteView pin, bool isDefault);
    bool checkUserPin(ByteView pin) const;
    SecureBytes normaliseUserPin(ByteView pin) const;     // digest mode for PINs given in clear
    void clearVerified();
    bool policyWants(const char* what) const;
    void startConfirmation(const std::string& kind, std::function<void()> onOk, const std::string& text);
    void settleConfirmation();
    void resolve(bool ok);
    std::string model() const { return info.model; }

    // ---- handlers ----
    void selectFile(Ctx&);
    void readBinary(Ctx&);
    void updateBinary(Ctx&);
    void getChallenge(Ctx&);
    void deviceInfo(Ctx&);
    void pinState(Ctx&);
    void exportKey(Ctx&);
    void verifyUserPin(Ctx&);
    void changeUserPin(Ctx&);
    void verifyAdmin(Ctx&);
    void secureUpdate(Ctx&);       // 84 D4: administrator PIN change, unlock codes
    void resetUserPin(Ctx&);
    void initialise(Ctx&);
    void generateKey(Ctx&);
    void importKey(Ctx&);
    void setEnvironment(Ctx&);
    void performOperation(Ctx&);
    void signChunk(Ctx&);
    void deletePrivateKey(Ctx&);
    void setOption(Ctx&);
    void readOption(Ctx&);
    void parameter16(Ctx&);
    void parameter203(Ctx&);
    void parameter302(Ctx&);
    void parameterRecords(Ctx&);
    void serviceRequest(Ctx&);
    void buttonRequest(Ctx&);

    // Pieces of the key operations.
    void changeAdminPin(Ctx&);
    void storeUnlockCode(Ctx&);
    void unlockWithCode(Ctx&);
    Bytes sign(int k, uint8_t code, ByteView data);
    void changeUserPinApply(SecureBytes newPin);
};

// Device information and files of a new key.
void ProvisionInto(KeyStore& store, const ProvisionOptions& o);

// Key components as stored.
Record RsaParts(EVP_PKEY* k);
Record Sm2Parts(EVP_PKEY* k);
// Salted PIN hash.
void HashUserPin(PinState& pin, ByteView value);
#ifdef KAVRA_FUZZ
// Fuzzing builds only: every input provisions or verifies a PIN, and keys made by such a
// build never leave it. Every other build uses the full cost.
inline constexpr int kPinHashIterations = 2;
#else
inline constexpr int kPinHashIterations = 10000;
#endif
// 16-byte administrator key of a PIN: padded with 5A, or its MD5 digest in digest mode.
SecureBytes AdminKeyOf(ByteView pin, bool digestMode);

// Fids of the files of a key.
inline constexpr uint16_t kFidConfig = 0xA310, kFidParams = 0xA311, kFidHeader = 0xA312,
                          kFidPrivate = 0xA313, kFidPublic = 0xA314, kFidDir = 0xDF20;

std::string FileName(uint16_t fid);
std::string KeyName(int k);
std::string JsonEscape(const std::string& s);

}  // namespace kavra::keysim::card
