// Fuzzes the token library's object store: the directory header in file A312 and the
// block chains in A313 and A314 come from the input and are served by the virtual key's
// card engine, in this process (in_process_socket.h: the library runs unchanged above its
// socket); the library lists the objects, then reads every object (no flag of bits 0
// to 2) or creates, updates and deletes one. An input is
//   flags (1 byte) | A312 (228 bytes) | length of A313 (16-bit big-endian) | A313 | A314
// (files shorter than the key's are padded with zero bytes). Flags: bit 0 create, bit 1
// update, bit 2 delete, bit 3 a key of product family "Q735" (small layout).
// Whatever the files hold, no call crashes or reads outside its buffers, and an object
// the library reports as created reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "card_impl.h"
#include "in_process_socket.h"
#include "kavra/token_api.h"
#include "memory_store.h"

namespace {

using kavra::fuzz::Bytes;
using kavra::fuzz::Endpoint;
namespace card = kavra::keysim::card;

constexpr uint16_t kStoreFiles[] = {card::kFidHeader, card::kFidPrivate, card::kFidPublic};

// A key of one product family, made once per process. Every input starts from the state
// as provisioned, with the input's bytes at the start of the store files: the ranges the
// previous input gave or the library wrote are put back with the key's own update
// command. Any other request that could change the key makes the next input load the
// key afresh. Each connection of the library gets a session of its own.
struct Key {
    explicit Key(const char* model) {
        kavra::keysim::ProvisionOptions o;
        o.model = model;
        kavra::keysim::Card::Provision(store, o);
        for (uint16_t fid : kStoreFiles)
            if (store.contents().at(card::FileName(fid)).size() > 0x10000) std::abort();
        pristine = store.contents();
        engine = std::make_unique<kavra::keysim::Card>(store);
    }

    void reset(const uint8_t* const* parts, const size_t* sizes) {
        sessions.clear();
        selected.clear();
        if (changedElsewhere) {
            store.begin();
            for (const auto& [name, value] : store.contents())
                if (!pristine.count(name)) store.erase(name);
            for (const auto& [name, value] : pristine) store.put(name, value);
            store.commit();
            engine = std::make_unique<kavra::keysim::Card>(store);
            changedElsewhere = false;
            for (auto& d : dirty) d = Dirty{};
        }
        auto session = engine->openSession();
        for (size_t i = 0; i < 3; ++i) {
            const Bytes& base = pristine.at(card::FileName(kStoreFiles[i]));
            const size_t given = std::min(sizes[i], base.size());
            Dirty& d = dirty[i];
            // The previous input's bytes and this one's, and what the library wrote.
            size_t prefix = std::max(d.given, given);
            if (d.lo < d.hi && d.lo <= prefix) prefix = std::max(prefix, d.hi), d.lo = d.hi = 0;
            write(i, 0, prefix, parts[i], given, *session);
            if (d.lo < d.hi) write(i, d.lo, d.hi, parts[i], given, *session);
            d = Dirty{given, 0, 0};
        }
    }

    // Puts [lo, hi) of store file i back: the input's bytes below `given`, the
    // provisioned ones above.
    void write(size_t i, size_t lo, size_t hi, const uint8_t* input, size_t given, kavra::keysim::Session& session) {
        if (lo >= hi) return;
        const Bytes& base = pristine.at(card::FileName(kStoreFiles[i]));
        command({0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(kStoreFiles[i] >> 8),
                 static_cast<uint8_t>(kStoreFiles[i])}, session);
        for (size_t at = lo; at < hi;) {
            const size_t n = std::min<size_t>(hi - at, 4096);
            Bytes cmd{0x00, 0xD6, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), 0x00,
                      static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            const size_t fromInput = at < given ? std::min(given, at + n) - at : 0;
            cmd.insert(cmd.end(), input + at, input + at + fromInput);
            cmd.insert(cmd.end(), base.begin() + static_cast<long>(at + fromInput),
                       base.begin() + static_cast<long>(at + n));
            command(cmd, session);
            at += n;
        }
    }

    // Notes what a request of the library may change.
    void observe(uint64_t connection, const Bytes& request) {
        if (request.size() < 4) {
            changedElsewhere = true;
            return;
        }
        const uint16_t op = static_cast<uint16_t>(request[0] << 8 | request[1]);
        if (op == 0x00A4) {
            selected[connection] = request.size() >= 7 ? static_cast<uint16_t>(request[5] << 8 | request[6]) : 0;
        } else if (op == 0x00D6) {
            const auto file = std::find(std::begin(kStoreFiles), std::end(kStoreFiles), selected[connection]);
            if (file == std::end(kStoreFiles)) {
                changedElsewhere = true;
                return;
            }
            // The request's length bounds the data's.
            const size_t at = size_t{request[2]} << 8 | request[3];
            const size_t size = pristine.at(card::FileName(*file)).size();
            Dirty& d = dirty[static_cast<size_t>(file - std::begin(kStoreFiles))];
            const size_t end = std::min(size, at + request.size());
            if (at >= end) return;
            if (d.lo == d.hi) d.lo = at, d.hi = end;
            else d.lo = std::min(d.lo, at), d.hi = std::max(d.hi, end);
        } else if (op != 0x00B0 && op != 0xF0F6 && op != 0x10F6) {
            changedElsewhere = true;
        }
    }

    // A command of the set-up, which must succeed.
    void command(const Bytes& request, kavra::keysim::Session& session) {
        const Bytes reply = engine->process(session, request);
        if (reply.size() < 2 || reply[reply.size() - 2] != 0x90 || reply.back() != 0x00) std::abort();
    }

    kavra::keysim::MemoryKeyStore store;
    std::map<std::string, Bytes> pristine;
    std::unique_ptr<kavra::keysim::Card> engine;
    std::map<uint64_t, std::unique_ptr<kavra::keysim::Session>> sessions;
    std::map<uint64_t, uint16_t> selected;   // file selected on each connection
    // Of each store file: the length of the input's bytes, and the range the library wrote.
    struct Dirty {
        size_t given = 0, lo = 0, hi = 0;
    } dirty[3];
    bool changedElsewhere = false;
};

Key& KeyOf(bool small) {
    static Key normal("Q733");
    static Key q735("Q735");
    return small ? q735 : normal;
}

std::vector<uint32_t> List() {
    std::vector<uint32_t> ids(KAVRA_MAX_OBJECTS);
    uint32_t count = 0;
    if (KavraT_GetObjectList(1, 3, ids.data(), &count) != 0) return {};
    if (count > KAVRA_MAX_OBJECTS) std::abort();
    ids.resize(count);
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 228 + 2) return 0;
    const uint8_t flags = data[0];
    const size_t privLen = std::min<size_t>(size_t{data[229]} << 8 | data[230], size - 231);
    const uint8_t* priv = data + 231;
    const uint8_t* parts[3] = {data + 1, priv, priv + privLen};
    const size_t sizes[3] = {228, privLen, size - 231 - privLen};
    Key& key = KeyOf(flags & 8);
    key.reset(parts, sizes);

    kavra::fuzz::SetInProcessHandler(
        [&key](Endpoint endpoint, uint64_t connection, const Bytes& request) -> std::optional<Bytes> {
            // Change events go to the control endpoint, which is not part of the test.
            if (endpoint != Endpoint::Key) return std::nullopt;
            key.observe(connection, request);
            auto& session = key.sessions[connection];
            if (!session) session = key.engine->openSession();
            Bytes reply = key.engine->process(*session, request);
            key.engine->prepare(*session);
            return reply;
        },
        [&key](uint64_t connection) { key.sessions.erase(connection); });

    std::vector<uint8_t> buffer(KAVRA_READ_OBJECTS_MAX);
    std::vector<uint32_t> ids = List();
    uint32_t length = 0;
    // An input either reads the store every way or changes it (flag bits 0 to 2): every
    // call costs the key's exchanges for the header again.
    if (!(flags & 7)) {
        KavraT_ReadObjectEx(1, 3, nullptr, &length);
        length = 0;
        if (KavraT_ReadObjectEx(1, 3, buffer.data(), &length) == 0 && length > KAVRA_READ_OBJECTS_MAX) std::abort();
        // One at a time too, but only a few: the call above has read every object already.
        for (size_t i = 0; i < ids.size(); i += std::max<size_t>(1, ids.size() / 3)) {
            length = 0;
            KavraT_ReadObject(1, 3, ids[i], buffer.data(), &length);
        }
        length = 0;
        KavraT_ReadObject(1, 3, KAVRA_OBJECT_HEADER_ID, buffer.data(), &length);
    }

    // One object made of the input's own bytes, so that its length varies.
    const uint32_t objectLength = static_cast<uint32_t>(std::min<size_t>(size, 700));
    const uint32_t kind = (flags & 16) ? 1 : 2;
    if (flags & 1) {
        uint32_t id = 0;
        if (KavraT_CreateObject(1, kind, &id, data, objectLength, 0) == 0) {
            length = 0;
            if (KavraT_ReadObject(1, 3, id, buffer.data(), &length) != 0 || length != objectLength ||
                std::memcmp(buffer.data(), data, objectLength) != 0)
                std::abort();
            ids.push_back(id);
        }
    }
    if ((flags & 2) && !ids.empty()) {
        const uint32_t newLength = objectLength / 2 + 1;
        if (KavraT_UpdateObject(1, 0, ids.front(), data + 1, newLength) == 0) {
            length = 0;
            if (KavraT_ReadObject(1, 3, ids.front(), buffer.data(), &length) != 0 || length != newLength ||
                std::memcmp(buffer.data(), data + 1, newLength) != 0)
                std::abort();
        }
    }
    if ((flags & 4) && !ids.empty()) KavraT_DeleteObject(1, 0, ids.back(), 0);
    if (flags & 7) List();

    kavra::fuzz::SetInProcessHandler({});
    return 0;
}
