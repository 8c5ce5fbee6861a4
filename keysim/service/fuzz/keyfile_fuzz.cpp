// Fuzzes the loading of a virtual key file, as the service does when a key is inserted:
// the SQLite store is opened and the card engine loads the key's records from it, then
// answers a few reading commands. An input is either a whole key file (it starts with
// SQLite's header) or, to reach the records quickly, a list of the key's named blobs:
//   name length (1 byte) | name | value length (16-bit big-endian) | value, repeated.
// A damaged file is refused with an exception, never a crash.
// The seeds keep the object-store areas (A313, A314) at 1 KiB: the commands here never read
// them, and short inputs keep the target fast.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "card.h"
#include "fuzz_scratch.h"
#include "memory_store.h"
#include "sqlite_store.h"

namespace {

void Exercise(kavra::keysim::KeyStore& store) {
    kavra::keysim::Card card(store);
    auto session = card.openSession();
    const kavra::keysim::Bytes commands[] = {
        {0xF0, 0xF6, 0x00, 0x00, 0x00},
        {0x10, 0xF6, 0x00, 0x10, 0x04},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x11},
        {0x00, 0xB0, 0x00, 0x00, 0xB5},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12},
        {0x00, 0xB0, 0x00, 0x00, 0xE4},
        {0xE0, 0xB4, 0x9F, 0x01, 0x02, 0x20, 0x00},
        {0xE0, 0xB4, 0x01, 0x1B, 0x02, 0x20, 0x00},
        {0x11, 0x11, 0x05},
    };
    for (const auto& c : commands) {
        kavra::keysim::Bytes reply = card.process(*session, c);
        if (reply.size() < 2) std::abort();
    }
    card.statusJson();
}

const std::string& FilePath() {
    static const std::string path = [] {
        return kavra::fuzz::MakeScratchDir() + "/key.db";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kSqlite[] = "SQLite format 3";
    if (size >= sizeof(kSqlite) && std::memcmp(data, kSqlite, sizeof(kSqlite)) == 0) {
        const std::string& path = FilePath();
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        }
        try {
            kavra::keysim::service::SqliteStore store(path, kavra::keysim::service::SqliteStore::Mode::OpenExisting);
            Exercise(store);
        } catch (const std::exception&) {
        }
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
        return 0;
    }
    kavra::keysim::MemoryKeyStore store;
    store.begin();
    for (size_t pos = 0; pos < size;) {
        const size_t nameLength = data[pos++];
        if (pos + nameLength + 2 > size) break;
        std::string name(reinterpret_cast<const char*>(data + pos), nameLength);
        pos += nameLength;
        size_t valueLength = size_t{data[pos]} << 8 | data[pos + 1];
        pos += 2;
        valueLength = std::min(valueLength, size - pos);
        store.put(name, std::span<const uint8_t>(data + pos, valueLength));
        pos += valueLength;
    }
    store.commit();
    try {
        Exercise(store);
    } catch (const std::exception&) {
    }
    return 0;
}
