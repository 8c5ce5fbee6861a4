// Fuzzes the token library's object store: the directory header in file A312 and the
// block chains in A313 and A314 come from the input and are served by the virtual key's
// card engine; the library lists the objects, then reads every object (no flag of bits 0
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
#include <vector>

#include "card.h"
#include "card_impl.h"
#include "fake_device.h"
#include "kavra/token_api.h"
#include "memory_store.h"

namespace {

using kavra::fuzz::Bytes;
namespace card = kavra::keysim::card;

const kavra::keysim::MemoryKeyStore& Pristine(bool small) {
    auto make = [](const char* model) {
        kavra::keysim::MemoryKeyStore s;
        kavra::keysim::ProvisionOptions o;
        o.model = model;
        kavra::keysim::Card::Provision(s, o);
        return s;
    };
    static const kavra::keysim::MemoryKeyStore normal = make("Q733");
    static const kavra::keysim::MemoryKeyStore q735 = make("Q735");
    return small ? q735 : normal;
}

// The file as stored on the key, with the input's bytes at its start.
void PutFile(kavra::keysim::MemoryKeyStore& store, uint16_t fid, const uint8_t* data, size_t size) {
    Bytes file = *store.get(card::FileName(fid));
    std::memcpy(file.data(), data, std::min(size, file.size()));
    store.put(card::FileName(fid), file);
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
    using namespace kavra::fuzz;
    if (size < 1 + 228 + 2) return 0;
    const uint8_t flags = data[0];
    kavra::keysim::MemoryKeyStore store = Pristine(flags & 8);
    const uint8_t* header = data + 1;
    const size_t privLen = std::min<size_t>(size_t{data[229]} << 8 | data[230], size - 231);
    const uint8_t* priv = data + 231;
    const uint8_t* pub = priv + privLen;
    const size_t pubLen = size - 231 - privLen;
    store.begin();
    PutFile(store, card::kFidHeader, header, 228);
    PutFile(store, card::kFidPrivate, priv, privLen);
    PutFile(store, card::kFidPublic, pub, pubLen);
    store.commit();

    kavra::keysim::Card key(store);
    std::map<uint64_t, std::unique_ptr<kavra::keysim::Session>> sessions;
    FakeDevice& device = FakeDevice::Instance();
    device.setHandler([&](Endpoint endpoint, uint64_t connection, const Bytes& request) -> std::optional<Bytes> {
        if (endpoint != Endpoint::Key) return std::nullopt;
        auto& session = sessions[connection];
        if (!session) session = key.openSession();
        Bytes reply = key.process(*session, request);
        key.prepare(*session);
        return reply;
    });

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

    device.setHandler({});
    return 0;
}
