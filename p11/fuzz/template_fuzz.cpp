// Fuzzes the attribute templates the module takes from its caller: object creation,
// search, reading and changing attributes, and destruction, in any order, on one logged-in
// session of a virtual key served in this process. An input is a list of operations, each
// an op byte and, by op % 6:
//   0 create: template          1 search: template (one search per input runs)
//   2 read: object, template    3 change: object, template
//   4 destroy: object           5 read: 4-byte handle, template
// An object is one byte choosing among the objects this input created or found. A template
// is a count byte and that many attributes:
//   type (1 byte: an index into kTypes, or 0xFF and 4 bytes of any type) |
//   length (16-bit big-endian) | flags (1 byte) | the value (length bytes, fewer when the
//   input ends; none for reading)
// Read templates get buffers of exactly their length (none with flag bit 0), so a write past
// one is caught. Objects created by an input are destroyed at its end, and only they are
// changed: every input meets the key as provisioned. The fuzzed session is an application's,
// which may not destroy objects stored on the key; those go through a second, administrative
// session (the key manager's kind), else they would pile up on the key run after run and
// every search would read more of them. So do the container-name records the module adds
// for every new container name (session data objects it keeps for the process's life).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card.h"
#include "fuzz_scratch.h"
#include "kavra/p11_module.h"
#include "kavra/secrets.h"
#include "service.h"
#include "sqlite_store.h"

namespace {

using kavra::keysim::service::Service;
using kavra::keysim::service::ServiceConfig;
using kavra::keysim::service::SqliteStore;

constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ID, CKA_KEY_TYPE,
    CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER,
    CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_MODULUS,
    CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
    CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODIFIABLE, CKA_EC_PARAMS, CKA_EC_POINT,
    CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE, CKA_KEY_GEN_MECHANISM, CKA_COPYABLE,
    CKA_DESTROYABLE, CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_VENDOR_DEFINED,
};
constexpr size_t kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);
// Longest value or buffer of one attribute (a certificate's value fits).
constexpr size_t kMaxValue = 4096;

struct Module {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SESSION_HANDLE admin = 0;  // for the clean-up only
    std::set<CK_OBJECT_HANDLE> names;  // the container-name records of the provisioned key
};

// Opens a session with these flags beside the application's; the key manager's kind.
constexpr CK_FLAGS kAdminSession = 0x00010000;

// The module's container-name records: data objects valued "kavra-names" (with its NUL).
std::vector<CK_OBJECT_HANDLE> NamesRecords(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    static const char kMarker[] = "kavra-names";
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_VALUE, const_cast<char*>(kMarker), sizeof kMarker}};
    std::vector<CK_OBJECT_HANDLE> all;
    if (f->C_FindObjectsInit(session, tmpl, 2) != CKR_OK) std::abort();
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    while (f->C_FindObjects(session, found, 64, &n) == CKR_OK && n > 0 && n <= 64)
        all.insert(all.end(), found, found + n);
    f->C_FindObjectsFinal(session);
    return all;
}

// A service with one key, and the module logged in on a session of it; made once.
const Module& Ready() {
    static const Module module = [] {
        const std::string dir = kavra::fuzz::MakeScratchDir();
        ::setenv("KAVRA_RUNTIME_DIR", dir.c_str(), 1);
        const std::string file = dir + "/key.db";
        {
            SqliteStore store(file, SqliteStore::Mode::CreateNew);
            kavra::keysim::Card::Provision(store, kavra::keysim::ProvisionOptions{});
        }
        ServiceConfig config;
        config.runtimeDir = dir;
        config.log = [](const std::string&) {};
        auto* service = new Service(config);  // serves until the process ends
        service->start();
        service->insert(file);
        std::thread([service] { service->run(); }).detach();

        Module m;
        if (C_GetFunctionList(&m.f) != CKR_OK || m.f->C_Initialize(nullptr) != CKR_OK) std::abort();
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (m.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) std::abort();
        if (m.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m.session) != CKR_OK)
            std::abort();
        std::string pin = kavra::secrets::DefaultUserPin();
        if (m.f->C_Login(m.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK)
            std::abort();
        // Opened last: while an administrative session is open, opening another returns it.
        if (m.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION | kAdminSession, nullptr, nullptr,
                               &m.admin) != CKR_OK ||
            m.admin == m.session)
            std::abort();
        for (CK_OBJECT_HANDLE h : NamesRecords(m.f, m.admin)) m.names.insert(h);
        return m;
    }();
    return module;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    // Up to n bytes.
    std::vector<uint8_t> bytes(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A template and the storage its values point at.
struct Template {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> values;

    // Values come from the input (withValues) or are empty buffers of the given length.
    static Template Read(Input& in, bool withValues) {
        Template t;
        const size_t count = in.byte() % 17;
        for (size_t i = 0; i < count && !in.empty(); ++i) {
            const uint8_t index = in.byte();
            const CK_ATTRIBUTE_TYPE type = index == 0xFF ? CK_ATTRIBUTE_TYPE{in.u32()} : kTypes[index % kTypeCount];
            const size_t length = std::min<size_t>(size_t{in.byte()} << 8 | in.byte(), kMaxValue);
            const uint8_t flags = in.byte();
            auto value = std::make_unique<std::vector<uint8_t>>(withValues ? in.bytes(length)
                                                                           : std::vector<uint8_t>(length));
            CK_ATTRIBUTE a{type, nullptr, static_cast<CK_ULONG>(value->size())};
            // No buffer: a length query (or a null value with a length, which must be refused).
            if (!(flags & 1)) a.pValue = value->empty() ? nullptr : value->data();
            t.attrs.push_back(a);
            t.values.push_back(std::move(value));
        }
        return t;
    }
    CK_ATTRIBUTE* data() { return attrs.empty() ? nullptr : attrs.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attrs.size()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Module& m = Ready();
    Input in(data, size);
    std::vector<CK_OBJECT_HANDLE> created, seen;
    bool searched = false;
    bool createdAny = false;
    auto pick = [&](uint8_t b) -> CK_OBJECT_HANDLE {
        if (!created.empty() && (b & 1)) return created[(b >> 1) % created.size()];
        if (!seen.empty()) return seen[(b >> 1) % seen.size()];
        return created.empty() ? 0 : created.back();
    };
    for (int ops = 0; ops < 16 && !in.empty(); ++ops) {
        const uint8_t op = in.byte();
        switch (op % 6) {
        case 0: {
            Template t = Template::Read(in, true);
            CK_OBJECT_HANDLE h = 0;
            if (m.f->C_CreateObject(m.session, t.data(), t.size(), &h) == CKR_OK) {
                created.push_back(h);
                createdAny = true;
            }
            break;
        }
        case 1: {
            Template t = Template::Read(in, true);
            // One search per input: each reads the key's whole object store.
            if (searched) break;
            searched = true;
            if (m.f->C_FindObjectsInit(m.session, t.data(), t.size()) != CKR_OK) break;
            CK_OBJECT_HANDLE found[8];
            CK_ULONG n = 0;
            if (m.f->C_FindObjects(m.session, found, 8, &n) == CKR_OK && n <= 8) seen.assign(found, found + n);
            m.f->C_FindObjectsFinal(m.session);
            break;
        }
        case 2:
        case 5: {
            const CK_OBJECT_HANDLE h = op % 6 == 5 ? CK_OBJECT_HANDLE{in.u32()} : pick(in.byte());
            Template t = Template::Read(in, false);
            m.f->C_GetAttributeValue(m.session, h, t.data(), t.size());
            break;
        }
        case 3: {
            // Only objects of this input change: the key's own objects stay as provisioned.
            const uint8_t b = in.byte();
            const CK_OBJECT_HANDLE h = created.empty() ? CK_OBJECT_HANDLE{b} : created[b % created.size()];
            Template t = Template::Read(in, true);
            m.f->C_SetAttributeValue(m.session, h, t.data(), t.size());
            break;
        }
        case 4: {
            if (created.empty()) break;
            const size_t i = in.byte() % created.size();
            if (m.f->C_DestroyObject(m.session, created[i]) == CKR_OK)
                created.erase(created.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        }
    }
    for (CK_OBJECT_HANDLE h : created) {
        if (m.f->C_DestroyObject(m.admin, h) != CKR_OK) std::abort();  // the key would drift
    }
    if (createdAny) {
        for (CK_OBJECT_HANDLE h : NamesRecords(m.f, m.admin))
            if (!m.names.count(h) && m.f->C_DestroyObject(m.admin, h) != CKR_OK) std::abort();
    }
    return 0;
}
