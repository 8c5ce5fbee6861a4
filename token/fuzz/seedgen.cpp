// Writes the seed corpora of the fuzz targets from real traffic: it starts a virtual key
// service, lets the token library talk to it through the fake device (fake_device.h),
// which forwards every request and records the answers, and saves
//   token/fuzz/corpus/replies   operations with the replies they received
//   token/fuzz/corpus/store     the object-store files of keys holding real objects
//   token/fuzz/corpus/record    stored objects as the object layer writes them
//   keysim/service/fuzz/corpus_control   control requests as the library sends them
//   keysim/service/fuzz/corpus_keyfile   a key file and a key's blobs
//   pinpad/client/fuzz/corpus   the key's answer to the button poll
// Usage: kavra_fuzz_seedgen SOURCE_DIR (run from a build with tests; needs kavra-keysim).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "card.h"
#include "device/crv_exception.h"
#include "fake_device.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"
#include "memory_store.h"
#include "objects/P11Object.h"
#include "reply_ops.h"

namespace {

using kavra::fuzz::Bytes;
using kavra::fuzz::Endpoint;
namespace fs = std::filesystem;

// Root of the source tree from the command line; every Save writes below it.
fs::path g_source;

// Creates the folder as needed and overwrites the file, then prints its path and size, so a run
// lists every seed it wrote.
void Save(const std::string& folder, const std::string& name, const Bytes& data) {
    fs::path dir = g_source / folder;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::printf("%s/%s (%zu bytes)\n", folder.c_str(), name.c_str(), data.size());
}

// Throws when the socket cannot be made or nothing listens at the path; the caller owns and closes
// the descriptor.
int ConnectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("cannot connect to " + path);
    return fd;
}

// One send and one read per exchange, the read taken as the whole reply, up to the 65544 bytes the
// fake device also reads at once; a short send or an empty or failed read throws.
Bytes Exchange(int fd, const Bytes& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");
    Bytes reply(65544);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n <= 0) throw std::runtime_error("no reply");
    reply.resize(static_cast<size_t>(n));
    return reply;
}

// Forwards the fake device's connections to the real service and records the traffic.
struct Recorder {
    std::string realDir;
    // Key whose endpoint answers the library's slot 1: the fake device has only that key endpoint,
    // so changing this points later connections at another key.
    uint32_t realSlot = 1;
    // Fake connection id to the real descriptor, 0 until that connection's first request.
    std::map<uint64_t, int> open;
    Bytes replies;                 // 16-bit length + reply, one after another
    // Each control request in the order sent, for the service's control corpus.
    std::vector<Bytes> controlRequests;

    void install() {
        auto& device = kavra::fuzz::FakeDevice::Instance();
        device.setHandler([this](Endpoint endpoint, uint64_t connection, const Bytes& request) -> std::optional<Bytes> {
            // operator[] adds a 0 for a new connection, which then connects once to the real
            // endpoint of the same kind.
            int& fd = open[connection];
            if (fd == 0)
                fd = ConnectTo(realDir + (endpoint == Endpoint::Control
                                              ? std::string("/.CRV_ORBA_XJ.sock")
                                              : "/.CRV_ORBA_XJ_" + std::to_string(realSlot) + ".sock"));
            if (endpoint == Endpoint::Control) controlRequests.push_back(request);
            Bytes reply = Exchange(fd, request);
            // Length high byte first, then the reply: the form ScriptedReplies reads back.
            replies.push_back(static_cast<uint8_t>(reply.size() >> 8));
            replies.push_back(static_cast<uint8_t>(reply.size()));
            replies.insert(replies.end(), reply.begin(), reply.end());
            return reply;
        });
        // When the library ends a connection its real counterpart is closed, so a later connection
        // gets a fresh one under its new id.
        device.setCloseHandler([this](uint64_t connection) {
            auto it = open.find(connection);
            if (it != open.end()) {
                ::close(it->second);
                open.erase(it);
            }
        });
    }
    // Clears the handlers so the fake device's thread never calls into a destroyed Recorder.
    ~Recorder() {
        kavra::fuzz::FakeDevice::Instance().setHandler({});
        kavra::fuzz::FakeDevice::Instance().setCloseHandler({});
    }
    void clear() {
        replies.clear();
        controlRequests.clear();
    }
};

// Reads a whole file of the real key through its endpoint.
Bytes ReadKeyFile(const std::string& realDir, uint32_t slot, uint16_t fid) {
    // Goes to the real key directly, past the recorder, so nothing here enters a corpus.
    const int fd = ConnectTo(realDir + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
    // The file id goes in the last two bytes, high byte first.
    Bytes r = Exchange(fd, {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
    Bytes file;
    // Reads 128 bytes per request with the offset in bytes 2 and 3, high byte first, and stops at
    // the first reply shorter than two bytes or whose next-to-last byte is not 0x90.
    for (uint32_t offset = 0;; offset += 128) {
        r = Exchange(fd, {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), 0x80});
        if (r.size() < 2 || r[r.size() - 2] != 0x90) break;
        file.insert(file.end(), r.begin(), r.end() - 2);
    }
    ::close(fd);
    return file;
}

// Layout: the flags byte, a312 cut or zero-padded to 228 bytes, the trimmed a313's length as 16
// bits big-endian, a313, then a314 to the end; a 40-byte a313 and a 100-byte a314 give 371 bytes.
Bytes StoreSeed(uint8_t flags, const Bytes& a312, const Bytes& a313, const Bytes& a314) {
    // Trailing zero bytes are left out: the target pads the files again.
    auto trimmed = [](Bytes b) {
        while (!b.empty() && b.back() == 0) b.pop_back();
        return b;
    };
    Bytes priv = trimmed(a313), pub = trimmed(a314);
    Bytes seed{flags};
    Bytes header = a312;
    header.resize(228);
    seed.insert(seed.end(), header.begin(), header.end());
    seed.push_back(static_cast<uint8_t>(priv.size() >> 8));
    seed.push_back(static_cast<uint8_t>(priv.size()));
    seed.insert(seed.end(), priv.begin(), priv.end());
    seed.insert(seed.end(), pub.begin(), pub.end());
    return seed;
}

// Objects as applications create them: a certificate, a key pair and a data object.
void CreateObjects(const std::string& label) {
    // The templates point at these locals, so each node is built from them before the function
    // returns.
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY,
                    dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_KEY_TYPE rsa = CKK_RSA;
    unsigned char id[] = {0x4B, 0x31};
    unsigned char container = 5;  // a key number the seed keys leave free
    unsigned char spec = 2;
    unsigned char modulus[128];
    for (size_t i = 0; i < sizeof(modulus); ++i) modulus[i] = static_cast<unsigned char>(0xC1 + i * 13);
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    unsigned char subject[] = {0x30, 0x11, 0x31, 0x0F, 0x30, 0x0D, 0x06, 0x03, 0x55, 0x04, 0x03,
                               0x0C, 0x06, 0xE5, 0xBC, 0xA0, 0xE4, 0xB8, 0x89};
    unsigned char certValue[300];
    for (size_t i = 0; i < sizeof(certValue); ++i) certValue[i] = static_cast<unsigned char>(i * 31);
    certValue[0] = 0x30;
    certValue[1] = 0x82;
    // One name serves as label, container name and application, different for each key.
    std::string name = "ORBA-" + label;
    std::vector<std::vector<CK_ATTRIBUTE>> templates = {
        {{CKA_CLASS, &certClass, sizeof(certClass)},
         {CKA_TOKEN, &yes, 1},
         {CKA_LABEL, name.data(), name.size()},
         {CKA_ID, id, sizeof(id)},
         {CKA_SUBJECT, subject, sizeof(subject)},
         {CKA_VALUE, certValue, sizeof(certValue)},
         {CKA_CONTAINER_NAME, name.data(), name.size()}},
        {{CKA_CLASS, &pubClass, sizeof(pubClass)},
         {CKA_TOKEN, &yes, 1},
         {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
         {CKA_ID, id, sizeof(id)},
         {CKA_MODULUS, modulus, sizeof(modulus)},
         {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
         {CKA_KEY_SPEC, &spec, 1}},
        {{CKA_CLASS, &privClass, sizeof(privClass)},
         {CKA_TOKEN, &yes, 1},
         {CKA_PRIVATE, &yes, 1},
         {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
         {CKA_ID, id, sizeof(id)},
         {CKA_MODULUS, modulus, sizeof(modulus)},
         {CKA_CONTAINER_INDEX, &container, 1},
         {CKA_CONTAINER_NAME, name.data(), name.size()}},
        {{CKA_CLASS, &dataClass, sizeof(dataClass)},
         {CKA_TOKEN, &yes, 1},
         {CKA_LABEL, name.data(), name.size()},
         {CKA_APPLICATION, name.data(), name.size()},
         {CKA_VALUE, certValue, 40}},
    };
    const char* names[] = {"certificate", "public_key", "private_key", "data"};
    for (size_t i = 0; i < templates.size(); ++i) {
        auto node = Kavra::CP11ObjectNode::New();
        node->CreateFromAttr(1, 0, templates[i].data(), templates[i].size());
        // The stored form is taken before WriteToToken, in the GetBytesFilter form the record
        // target decodes.
        ARX::CByteBuffer bytes = node->GetBytesFilter();
        Save("token/fuzz/corpus/record", std::string(names[i]) + "_" + label,
             Bytes(bytes.GetCBuffer(), bytes.GetCBuffer() + bytes.GetLength()));
        try {
            // Goes through the fake device's slot 1, which the recorder forwards to the key in
            // rec.realSlot.
            node->WriteToToken();
        } catch (const Kavra::CCrvException& e) {
            throw std::runtime_error(std::string("storing the ") + names[i] + " failed: " +
                                     std::to_string(static_cast<long>(e)));
        }
    }
}

// Order matters: the simulated keys first, then the fake device, whose first use sets
// KAVRA_RUNTIME_DIR for this process, then the handlers, all before any library call.
void Run() {
    kavra::test::KeySim sim;
    const std::string realDir = sim.runtimeDir();
    // The default key serves most seeds; the Q735 key gives the small-layout object store.
    const uint32_t slot = sim.createAndInsert();
    kavra::test::KeyOptions small;
    small.model = "Q735";
    const uint32_t smallSlot = sim.createAndInsert(small);

    Recorder rec;
    rec.realDir = realDir;
    rec.realSlot = slot;
    kavra::fuzz::FakeDevice::Instance();  // points this process at the fake device
    // Installed after realDir and realSlot are set, since the handler reads them on each
    // connection's first request.
    rec.install();

    // Logged in, with an RSA and an SM2 key pair, as a key in use.
    const uint8_t pin[] = {'2', '7', '1', '8', '2', '8'};
    // Library slot 1 is the fake device, which reaches the key in rec.realSlot.
    if (KavraT_Login(1, KAVRA_USER_TYPE_USER, pin, sizeof(pin)) != 0) throw std::runtime_error("login failed");
    uint32_t rsaKey = 0, sm2Key = 0;
    const uint8_t e[] = {1, 0, 1};
    // The exponent {1, 0, 1} is 65537, and 256 bits gives the SM2 pair; both key ids are later cut
    // to one byte for the export arguments.
    if (KavraT_GeneratePairKey(1, &rsaKey, 1024, e, 3) != 0) throw std::runtime_error("RSA generation failed");
    if (const KAVRA_RV rv = KavraT_GeneratePairKey(1, &sm2Key, 256, e, 3); rv != 0)
        throw std::runtime_error("SM2 generation failed: " + std::to_string(rv));

    // The library's operations with the replies of the real key and service.
    struct Case {
        std::string name;
        uint8_t op;
        uint8_t args[4];
    };
    // Export arguments as RunReplyOp reads them: byte 0 the key, byte 1 the kExportFlags index (0
    // no flags, 1 the public part, 2 and 3 with an extra bit), byte 2 the wrapped length 8, and a
    // zero byte 3 keeps the record buffer.
    std::vector<Case> cases = {
        {"device_info", kavra::fuzz::kOpDeviceInfo, {}},
        {"wait_event_now", kavra::fuzz::kOpWaitForEvent, {1}},
        {"wait_event_ex", kavra::fuzz::kOpWaitForEventEx, {0, 0, 0, 0}},
        {"context", kavra::fuzz::kOpContextInit, {}},
        {"slot_list", kavra::fuzz::kOpSlotList, {4}},
        {"slot_list_count", kavra::fuzz::kOpSlotList, {0}},
        {"dev_name", kavra::fuzz::kOpDevName, {}},
        {"export_rsa_public", kavra::fuzz::kOpExportKey, {static_cast<uint8_t>(rsaKey), 1}},
        {"export_sm2_point", kavra::fuzz::kOpExportKey, {static_cast<uint8_t>(sm2Key), 2}},
        {"export_rsa_wrapped", kavra::fuzz::kOpExportKey, {static_cast<uint8_t>(rsaKey), 3, 8}},
        {"export_lengths", kavra::fuzz::kOpExportKey, {static_cast<uint8_t>(rsaKey), 0}},
    };
    // Byte 0 is the index, always below the 27 entries, so it selects that code; bytes 6 and 1
    // make the length 6 for code 16 and (6 << 2) | 1 = 25 for 121 and 122.
    for (size_t i = 0; i < std::size(kavra::fuzz::kFuzzParams); ++i) {
        cases.push_back({"param_" + std::to_string(kavra::fuzz::kFuzzParams[i]), kavra::fuzz::kOpParam,
                         {static_cast<uint8_t>(i), 6, 1, 0}});
    }
    for (const Case& c : cases) {
        // Cleared first so each seed holds only its own replies.
        rec.clear();
        kavra::fuzz::RunReplyOp(c.op, c.args);
        // Five header bytes, then the replies in the order received: the form the replies target
        // reads.
        Bytes seed{c.op, c.args[0], c.args[1], c.args[2], c.args[3]};
        seed.insert(seed.end(), rec.replies.begin(), rec.replies.end());
        Save("token/fuzz/corpus/replies", c.name, seed);
    }

    // Control requests as the library sends them, each alone and all in one stream.
    rec.clear();
    // Four requests are expected in this order, matching controlNames; the save loop stops at
    // whichever list runs out first.
    try {
        KavraT_ContextInit();
    } catch (const ARX::CArxException& failure) {
        throw std::runtime_error("context failed: " + std::to_string(static_cast<long>(failure)));
    }
    uint32_t count = 8;
    uint32_t slots[8];
    KavraT_GetSlotList(1, slots, &count);
    _KAVRA_EVENT_INFO event{};
    // An event posted for slot 1 and then waited for, which gives the post and wait requests.
    event.type = 101;
    event.slot = 1;
    KavraT_AppendEventInfo(1, &event);
    _KAVRA_EVENT_INFO got{};
    KavraT_WaitForEvent(1, 0, &got);
    Bytes stream;
    const char* controlNames[] = {"context", "list", "post_event", "wait_now"};
    for (size_t i = 0; i < rec.controlRequests.size() && i < std::size(controlNames); ++i) {
        Save("keysim/service/fuzz/corpus_control", controlNames[i], rec.controlRequests[i]);
        stream.insert(stream.end(), rec.controlRequests[i].begin(), rec.controlRequests[i].end());
    }
    Save("keysim/service/fuzz/corpus_control", "all", stream);

    // Object stores holding real objects, of a normal and of a small-layout key.
    for (uint32_t s : {slot, smallSlot}) {
        // From here on the library's slot 1 reaches key s.
        rec.realSlot = s;
        const std::string label = s == slot ? "q733" : "q735";
        if (KavraT_Login(1, KAVRA_USER_TYPE_USER, pin, sizeof(pin)) != 0) throw std::runtime_error("login failed");
        CreateObjects(label);
        // Read after the objects are stored, so the files hold them.
        const Bytes a312 = ReadKeyFile(realDir, s, 0xA312), a313 = ReadKeyFile(realDir, s, 0xA313),
                    a314 = ReadKeyFile(realDir, s, 0xA314);
        // The value 8 marks the small-layout key and is OR'd with each seed's low bits:
        // create_private on the small key gets 8 | 17 = 25.
        const uint8_t family = s == slot ? 0 : 8;
        Save("token/fuzz/corpus/store", "read_" + label, StoreSeed(family, a312, a313, a314));
        Save("token/fuzz/corpus/store", "create_update_delete_" + label, StoreSeed(family | 7, a312, a313, a314));
        Save("token/fuzz/corpus/store", "create_private_" + label, StoreSeed(family | 17, a312, a313, a314));
        // An all-zero header and no files: 1 + 228 + 2 = 231 bytes with a zero length.
        Save("token/fuzz/corpus/store", "new_store_" + label, StoreSeed(family | 1, Bytes(228), {}, {}));
    }

    // The key's answer to a button poll with nothing to confirm.
    {
        const int fd = ConnectTo(realDir + "/.CRV_ORBA_XJ_" + std::to_string(slot) + ".sock");
        Bytes poll = Exchange(fd, {0xFD, 0x00, 0x00, 0x00, 0x00});
        ::close(fd);
        Bytes seed{3};  // the button-poll mode of the pinpad target
        seed.insert(seed.end(), poll.begin(), poll.end());
        Save("pinpad/client/fuzz/corpus", "button_poll_idle", seed);
        seed[0] = 2;  // a raw exchange
        Save("pinpad/client/fuzz/corpus", "device_reply_status", seed);
    }

    // A key file as the service creates it, and a new key's blobs.
    {
        const std::string file = sim.createKey({}, "seed.db");
        std::ifstream in(file, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Save("keysim/service/fuzz/corpus_keyfile", "key_q733.db", bytes);
        // Each blob becomes a one-byte name length, the name, a 16-bit big-endian value length and
        // the value, in the store's iteration order.
        kavra::keysim::MemoryKeyStore store;
        kavra::keysim::ProvisionOptions options;
        options.confirm = "sign";
        kavra::keysim::Card::Provision(store, options);
        Bytes blobs;
        for (const auto& [name, value] : store.contents()) {
            blobs.push_back(static_cast<uint8_t>(name.size()));
            blobs.insert(blobs.end(), name.begin(), name.end());
            blobs.push_back(static_cast<uint8_t>(value.size() >> 8));
            blobs.push_back(static_cast<uint8_t>(value.size()));
            blobs.insert(blobs.end(), value.begin(), value.end());
        }
        Save("keysim/service/fuzz/corpus_keyfile", "blobs_q733", blobs);
    }
    // Cleared before rec and sim leave scope; the Recorder destructor clears them again.
    kavra::fuzz::FakeDevice::Instance().setHandler({});
    kavra::fuzz::FakeDevice::Instance().setCloseHandler({});
}

}  // namespace

// Exits with 2 on wrong usage, with 1 and the message when Run throws a std::exception, and with 0
// otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR\n", argv[0]);
        return 2;
    }
    g_source = argv[1];
    try {
        Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seed generation failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
