// Exports of the on-key object store.
#include <cstring>
#include <vector>

#include "api/guard.h"
#include "device/crv_exception.h"
#include "device/kavra_socket.h"
#include "kavra/token_api.h"
#include "store/object_store.h"
#include "store/store_kept.h"

namespace Kavra {
namespace {

// Never returns: KAVRA_THROW raises the code, and the Guarded wrappers at the end of this file
// turn it back into the returned KAVRA_RV, so the name string only labels the failure.
[[noreturn]] void Fail(KAVRA_RV code, const char* name) { KAVRA_THROW(static_cast<long>(code), name); }

// Object numbers are one-based, 1..KAVRA_MAX_OBJECTS, and index entries[number - 1]; 0 and
// anything past the table are refused before a session opens.
void RequireNumber(uint32_t number) {
    if (number < 1 || number > KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
}

// Key endpoint session with the configuration read.
struct ConfiguredSession {
    CKavraSocketIns session;
    // Zero-initialised so that a failed or partial Kavra_LoadConfig leaves no stray bytes in what
    // X_ReadTokenHeader sees.
    _S_DEV_CONFIG config{};
};

// Counts entries whose kind shares a bit with mask and, when ids is given, stores their one-based
// numbers in table order; with ids null only the count is produced, so a caller can size the array
// first. Example: kinds {3, 2, 1} and mask 1 give ids {1, 3} and count 2.
KAVRA_RV GetObjectList_Inline(uint32_t slot, uint32_t mask, uint32_t* ids, uint32_t* count) {
    if (count == nullptr) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    ConfiguredSession s;
    CSlotAutoConnectAndLock connection(s.session, slot);
    // The configuration goes to X_ReadTokenHeader so that a key without a directory gets the magic
    // and layout of its product family.
    s.session.Kavra_LoadConfig(&s.config, 0);
    _STOKEN_OBJECTS_HEADER header;
    bool created = false;
    X_ReadTokenHeader(s.session, KAVRA_MAX_OBJECTS, &header, &created, &s.config);
    uint32_t found = 0;
    // A freshly created header has no objects, so the count stays 0.
    if (!created) {
        for (uint32_t i = 0; i < KAVRA_MAX_OBJECTS; ++i) {
            if (!(header.entries[i].kind & mask)) continue;
            if (ids != nullptr) ids[found] = i + 1;
            ++found;
        }
    }
    *count = found;
    return KAVRA_OK;
}

KAVRA_RV CreateObject_Inline(uint32_t slot, uint32_t kind, uint32_t* id, const uint8_t* data, uint32_t length,
                             uint32_t keyBits) {
    // Kind 0 means kind 2, an even kind, so the object goes to the A314 area; kind must fit the
    // 8-bit entry field, length the 16-bit one and keyBits the 16-bit keyNumbers.
    if (kind == 0) kind = 2;
    if (id == nullptr || (data == nullptr && length != 0) || kind > 0xFF || length > kMaxObjectLength ||
        keyBits > 0xFFFF)
        Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    ConfiguredSession s;
    CSlotAutoConnectAndLock connection(s.session, slot);
    s.session.Kavra_LoadConfig(&s.config, 0);
    _STOKEN_OBJECTS_HEADER header;
    bool created = false;
    X_ReadTokenHeader(s.session, KAVRA_MAX_OBJECTS, &header, &created, &s.config);

    if (keyBits != 0) {
        // A key number that is already taken is returned as KAVRA_ERR_OUTMEMORY rather than
        // thrown, and nothing has been written yet.
        if (header.keyNumbers & keyBits) return KAVRA_ERR_OUTMEMORY;
        header.keyNumbers = static_cast<uint16_t>(header.keyNumbers | keyBits);
    }
    // The free-entry search starts at nextHint and wraps to the front; an out-of-range hint starts
    // at 0. Example with 46 entries: hint 44, entries 44 and 45 used, entry 2 the first free one
    // gives index 2 and id 3.
    const uint32_t hint = header.nextHint < KAVRA_MAX_OBJECTS ? header.nextHint : 0;
    uint32_t index = KAVRA_MAX_OBJECTS;
    for (uint32_t i = hint; i < KAVRA_MAX_OBJECTS && index == KAVRA_MAX_OBJECTS; ++i)
        if (header.entries[i].kind == 0) index = i;
    for (uint32_t i = 0; i < hint && index == KAVRA_MAX_OBJECTS; ++i)
        if (header.entries[i].kind == 0) index = i;
    if (index == KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");

    // The entry gets its kind and length with firstBlock 0; X_WriteObject takes the header by
    // reference to write the chain into it.
    header.entries[index] = {static_cast<uint8_t>(kind), 0, static_cast<uint16_t>(length)};
    X_WriteObject(s.session, index + 1, data, header);
    // The next create starts its search just after this entry.
    header.nextHint = static_cast<uint16_t>(index + 1);
    // The header goes last, after the blocks are on the key; when created, the whole header is
    // written, otherwise the entries up to this one.
    X_WriteTokenHeader(s.session, index + 1, &header, created);
    *id = index + 1;
    return KAVRA_OK;
}

KAVRA_RV ReadObject_Inline(uint32_t slot, uint32_t mask, uint32_t id, uint8_t* data, uint32_t* length) {
    // At least one of data and length is needed; KAVRA_OBJECT_HEADER_ID reads the directory itself
    // instead of an object.
    if ((data == nullptr && length == nullptr) ||
        ((id < 1 || id > KAVRA_MAX_OBJECTS) && id != KAVRA_OBJECT_HEADER_ID))
        Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    _STOKEN_OBJECTS_HEADER header;
    bool created = false;
    if (id == KAVRA_OBJECT_HEADER_ID) {
        if (data != nullptr) {
            // No configuration is passed, so reading never prepares a new directory's magic or
            // layout.
            X_ReadTokenHeader(session, KAVRA_MAX_OBJECTS, &header, &created, nullptr);
            std::memcpy(data, &header, sizeof(header));
        }
        if (length != nullptr) *length = KAVRA_OBJECT_HEADER_SIZE;
        return KAVRA_OK;
    }
    // Only the first id entries are read, which is enough to reach entries[id - 1].
    X_ReadTokenHeader(session, id, &header, &created, nullptr);
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[id - 1];
    // A free entry has kind 0 and therefore never matches any mask.
    if (!(entry.kind & mask)) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    if (data != nullptr) X_ReadObject(session, id, data, header);
    if (length != nullptr) *length = entry.length;
    return KAVRA_OK;
}

// The matching objects under a header read in this session, or the kept one given.
KAVRA_RV ReadObjects(uint32_t slot, uint32_t mask, uint8_t* data, uint32_t* length, const _STOKEN_OBJECTS_HEADER* kept,
                     _STOKEN_OBJECTS_HEADER* read) {
    // Only length is required: with data null this is a size query and nothing is copied or read
    // from the areas.
    if (length == nullptr) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    _STOKEN_OBJECTS_HEADER header;
    if (kept != nullptr) {
        header = *kept;
    } else {
        bool created = false;
        X_ReadTokenHeader(session, KAVRA_MAX_OBJECTS, &header, &created, nullptr);
        // The freshly read directory is handed back so the caller can keep it for later calls.
        if (read != nullptr) *read = header;
    }
    // Kept in 64 bits so the sum of heads and lengths cannot wrap before the size check. Example:
    // two matching objects of 10 and 20 bytes give 2 * sizeof(_STOKEN_OBJECT_HEAD) + 30.
    uint64_t total = 0;
    // One reader for all objects, so records shared by neighbouring objects are fetched once; it
    // holds a reference to header, which outlives it.
    CObjectReader reader(session, header);
    for (uint32_t i = 0; i < KAVRA_MAX_OBJECTS; ++i) {
        const _STOKEN_OBJECT_ENTRY& entry = header.entries[i];
        if (!(entry.kind & mask)) continue;
        const uint64_t next = total + sizeof(_STOKEN_OBJECT_HEAD) + entry.length;
        if (data != nullptr) {
            // The callers' buffer holds 65536 bytes: a result that does not fit is an error.
            if (next > KAVRA_READ_OBJECTS_MAX) Fail(KAVRA_ERR_P11_BUFFER_TOO_SMALL, "KAVRA_ERR_P11_BUFFER_TOO_SMALL");
            // Each object is written as a head of number, kind and length, followed directly by
            // its bytes.
            const _STOKEN_OBJECT_HEAD head{static_cast<uint16_t>(i + 1), entry.kind, entry.length};
            std::memcpy(data + total, &head, sizeof(head));
            reader.Read(i + 1, data + total + sizeof(head));
        }
        total = next;
    }
    *length = static_cast<uint32_t>(total);
    return KAVRA_OK;
}

KAVRA_RV ReadObjectEx_Inline(uint32_t slot, uint32_t mask, uint8_t* data, uint32_t* length) {
    return ReadObjects(slot, mask, data, length, nullptr, nullptr);
}

KAVRA_RV UpdateObject_Inline(uint32_t slot, uint32_t kind, uint32_t id, const uint8_t* data, uint32_t length) {
    RequireNumber(id);
    if ((data == nullptr && length != 0) || kind > 0xFF || length > kMaxObjectLength)
        Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    CKavraSocketIns session;
    CSlotAutoConnectAndLock connection(session, slot);
    _STOKEN_OBJECTS_HEADER header;
    bool created = false;
    X_ReadTokenHeader(session, id, &header, &created, nullptr);
    _STOKEN_OBJECT_ENTRY& entry = header.entries[id - 1];
    // Updating a free entry would leave blocks that no entry owns.
    if (entry.kind == 0) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    // Kind 0 keeps the current kind; the low bit of the kind picks the area, so only a change of
    // parity moves the object between A313 and A314.
    const uint8_t newKind = kind != 0 ? static_cast<uint8_t>(kind) : entry.kind;
    const BlockLayout layout = LayoutOf(header);
    const bool sameArea = ((newKind ^ entry.kind) & 1) == 0;
    // An entry with firstBlock 0 owns no chain, so it never takes the in-place path.
    const uint32_t oldBlocks = entry.firstBlock != 0 ? BlockCount(entry.length, layout) : 0;
    if (sameArea && oldBlocks == BlockCount(length, layout) && oldBlocks != 0) {
        // Same number of blocks: rewrite them in place.
        entry.length = static_cast<uint16_t>(length);
        entry.kind = newKind;
        X_WriteObject(session, id, data, header);
        X_WriteTokenHeader(session, id, &header, created);
        return KAVRA_OK;
    }
    // An object without blocks, or over the block limit, cannot be stored: refuse it
    // before anything changes.
    const uint32_t newBlocks = BlockCount(length, layout);
    if (newBlocks == 0 || newBlocks > kMaxBlocksPerObject) Fail(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    // The object moves to newly chosen blocks. Write them while the old chain stays
    // allocated, then free the old chain and write the header once: a failure on the way
    // leaves the previous directory, and the object it describes, in force.
    _STOKEN_OBJECTS_HEADER withoutOld = header;
    // withoutOld is a copy in which the old chain is freed; header still marks it used, so the new
    // blocks chosen below can never overlap the old ones.
    X_DeleteObject(session, id, withoutOld);
    // before keeps the bitmap with the old chain in use, for the difference taken after the write.
    const _STOKEN_OBJECTS_HEADER before = header;
    // firstBlock 0 makes X_WriteObject choose a new chain instead of reusing the old one.
    entry = {newKind, 0, static_cast<uint16_t>(length)};
    try {
        X_WriteObject(session, id, data, header);
    } catch (const CCrvException& e) {
        // Any other failure leaves the key's directory as it was, still describing the old object.
        if (ResultFromCode(static_cast<long>(e)) != KAVRA_ERR_OUTMEMORY) throw;
        // Not enough room beside the old chain: free it first and record the entry
        // without blocks before writing, provided the new chain then fits.
        X_GetBlockIDs(session, newKind, length, withoutOld);
        header = withoutOld;
        header.entries[id - 1] = {0, 0, 0};
        // The entry is recorded as free on the key before its old blocks are reused, so the stored
        // directory never points at a chain being overwritten.
        X_WriteTokenHeader(session, id, &header, created);
        header.entries[id - 1] = {newKind, 0, static_cast<uint16_t>(length)};
        X_WriteObject(session, id, data, header);
        X_WriteTokenHeader(session, id, &header, created);
        return KAVRA_OK;
    }
    for (size_t i = 0; i < sizeof(header.bitmap); ++i) {
        // Bits used before but free in withoutOld are exactly the old chain. Example: before
        // 0b0110, withoutOld 0b0000 and header 0b1110 after the new chain took bit 3 give
        // oldChainBits 0b0110 and a result of 0b1000.
        const auto oldChainBits = static_cast<uint8_t>(before.bitmap[i] & ~withoutOld.bitmap[i]);
        header.bitmap[i] = static_cast<uint8_t>(header.bitmap[i] & ~oldChainBits);
    }
    X_WriteTokenHeader(session, id, &header, created);
    return KAVRA_OK;
}

KAVRA_RV DeleteObject_Inline(uint32_t slot, uint32_t flags, uint32_t id, uint32_t keyBits) {
    // Id 0 is allowed: the call then only deletes private keys and rewrites the fixed part of the
    // directory.
    if (id > KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    ConfiguredSession s;
    CSlotAutoConnectAndLock connection(s.session, slot);
    s.session.Kavra_LoadConfig(&s.config, 0);
    _STOKEN_OBJECTS_HEADER header;
    bool created = false;
    X_ReadTokenHeader(s.session, id, &header, &created, &s.config);
    // Flag 0x10000 turns on key deletion: bit k-1 of keyBits stands for key pair k, so 0x5 deletes
    // pairs 1 and 3; the first failure, such as a user cancel, is returned before keyNumbers
    // changes or the directory is written.
    if ((flags & 0x10000) && keyBits != 0) {
        for (uint32_t k = 1; k <= 16; ++k) {
            if (!(keyBits & (1u << (k - 1)))) continue;
            const KAVRA_RV rv = DeleteDevicePrivateKey(s.session, s.config, k);
            if (rv != KAVRA_OK) return rv;
        }
        header.keyNumbers = static_cast<uint16_t>(header.keyNumbers & ~keyBits);
    }
    if (id != 0) {
        // X_DeleteObject frees the chain's bits in header; the entry is cleared after, so it still
        // reads the entry's chain.
        X_DeleteObject(s.session, id, header);
        header.entries[id - 1] = {0, 0, 0};
    }
    X_WriteTokenHeader(s.session, id, &header, created);
    return KAVRA_OK;
}

}  // namespace

KAVRA_RV ReadObjectsKept(uint32_t slot, uint32_t kindMask, uint8_t* data, uint32_t* length,
                         const _STOKEN_OBJECTS_HEADER* kept, _STOKEN_OBJECTS_HEADER* read) {
    // Not exported to C: the object layer reads under a directory it kept, with the same
    // exception-to-code conversion as the exports below.
    return Guarded("ReadObjectsKept", [&] { return ReadObjects(slot, kindMask, data, length, kept, read); });
}

}  // namespace Kavra

using namespace Kavra;

extern "C" {

// Each export runs its body under Guarded, so no exception crosses the C boundary; the name given
// labels the call.
KAVRA_RV KavraT_GetObjectList(uint32_t slot, uint32_t kindMask, uint32_t* ids, uint32_t* count) {
    return Guarded("KavraT_GetObjectList", [&] { return GetObjectList_Inline(slot, kindMask, ids, count); });
}

KAVRA_RV KavraT_CreateObject(uint32_t slot, uint32_t kind, uint32_t* id, const uint8_t* data, uint32_t length,
                             uint32_t keyBits) {
    return Guarded("KavraT_CreateObject",
                   [&] { return CreateObject_Inline(slot, kind, id, data, length, keyBits); });
}

KAVRA_RV KavraT_ReadObject(uint32_t slot, uint32_t kindMask, uint32_t id, uint8_t* data, uint32_t* length) {
    return Guarded("KavraT_ReadObject", [&] { return ReadObject_Inline(slot, kindMask, id, data, length); });
}

KAVRA_RV KavraT_ReadObjectEx(uint32_t slot, uint32_t kindMask, uint8_t* data, uint32_t* length) {
    return Guarded("KavraT_ReadObjectEx", [&] { return ReadObjectEx_Inline(slot, kindMask, data, length); });
}

KAVRA_RV KavraT_UpdateObject(uint32_t slot, uint32_t kind, uint32_t id, const uint8_t* data, uint32_t length) {
    return Guarded("KavraT_UpdateObject", [&] { return UpdateObject_Inline(slot, kind, id, data, length); });
}

KAVRA_RV KavraT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t id, uint32_t keyBits) {
    return Guarded("KavraT_DeleteObject", [&] { return DeleteObject_Inline(slot, flags, id, keyBits); });
}

}  // extern "C"
