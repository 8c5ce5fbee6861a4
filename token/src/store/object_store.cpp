// Directory header, block allocation and block chains of the on-key object store.
#include "store/object_store.h"

#include <algorithm>
#include <cstring>

#include "device/crv_exception.h"
#include "kavra/secure_bytes.h"

namespace Kavra {

namespace {

[[noreturn]] void Fail(KAVRA_RV code, const char* step) { KAVRA_THROW(static_cast<long>(code), step); }

// The kind's low bit picks the area: odd kinds live in the private area file, even kinds in the
// public one.
uint16_t AreaFile(uint32_t kind) {
    return (kind & 1) ? CKavraSocketIns::kFilePrivateArea : CKavraSocketIns::kFilePublicArea;
}

// Bitmap bytes of the kind's area.
struct Area {
    // Index of the area's first byte in the 32-byte block bitmap.
    uint32_t first;
    // Number of bitmap bytes the area owns; each byte covers 8 blocks, numbered from 1 within the
    // area.
    uint32_t bytes;
};

// With split 12, the public area owns bitmap bytes 0..11 (96 blocks) and the private area owns
// bytes 12..31 (160 blocks).
Area AreaOf(uint32_t kind, const BlockLayout& layout) {
    if (kind & 1) return {layout.split, 32 - layout.split};
    return {0, layout.split};
}

// Object numbers are 1-based: number 1 is entries[0], and 0 or anything above KAVRA_MAX_OBJECTS
// throws.
const _STOKEN_OBJECT_ENTRY& EntryOf(const _STOKEN_OBJECTS_HEADER& header, uint32_t number) {
    if (number < 1 || number > KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    return header.entries[number - 1];
}

// Block 1 starts at offset 0; with 128-byte records, block 3 starts at 256.
uint32_t RecordOffset(uint8_t block, const BlockLayout& layout) { return (block - 1u) * layout.recordSize; }

// The blocks of an object's chain, following the link bytes. A chain longer than an
// object may be, or one that loops, is malformed.
std::vector<uint8_t> ListChain(CKavraSocketIns& session, uint8_t first, const BlockLayout& layout) {
    std::vector<uint8_t> chain;
    for (uint8_t block = first; block != 0;) {
        if (chain.size() >= kMaxBlocksPerObject) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        chain.push_back(block);
        uint8_t link[2];
        // Reads from the currently selected file (file 0), so the caller must select the object's
        // area file first. Only the link byte is used.
        session.Kavra_ReadBin(0, RecordOffset(block, layout), sizeof(link), link);
        block = link[0];
    }
    return chain;
}

}  // namespace

BlockLayout LayoutOf(const _STOKEN_OBJECTS_HEADER& header) {
    BlockLayout layout{};
    // The low two bits select 256-byte records when they are 1, else 128; each record gives one
    // byte to its link, so it holds 255 or 127 data bytes.
    layout.recordSize = (header.layout & 3) == 1 ? 256 : 128;
    layout.dataSize = layout.recordSize - 1;
    // The remaining six bits can reach 63, but the bitmap has only 32 bytes, so a larger split is
    // malformed.
    layout.split = header.layout >> 2;
    if (layout.split > 32) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
    return layout;
}

uint32_t BlockCount(uint32_t length, const BlockLayout& layout) noexcept {
    // Ceiling division: 300 bytes with 127 data bytes per record need (300 + 126) / 127 = 3
    // blocks; length 0 needs none.
    return (length + layout.dataSize - 1) / layout.dataSize;
}

void X_ReadTokenHeader(CKavraSocketIns& session, uint32_t n, _STOKEN_OBJECTS_HEADER* header, bool* created,
                       const _S_DEV_CONFIG* config) {
    if (n > KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    std::memset(header, 0, sizeof(*header));
    // Only the first (n + 11) * 4 bytes are read; everything beyond them stays zero from the
    // memset.
    session.Kavra_ReadBin(CKavraSocketIns::kFileObjectHeader, 0, (n + 11) * 4, reinterpret_cast<uint8_t*>(header));
    *created = false;
    // An unknown magic means no store exists yet: a fresh header is built, and created makes the
    // later write cover the full header size.
    if (header->magic != kStoreMagic && header->magic != kStoreMagicSmall) {
        std::memset(header, 0, sizeof(*header));
        *created = true;
        if (config != nullptr) {
            if (std::memcmp(config->devInfo.familyCode, "Q735", 4) == 0) {
                header->magic = kStoreMagicSmall;
            } else {
                header->magic = kStoreMagic;
                const uint64_t p = config->a311.tokenInfo.totalPublicMemory;
                const uint64_t q = config->a311.tokenInfo.totalPrivateMemory;
                // Large keys use 256-byte records, where one bitmap byte covers 2048 bytes. For
                // example, p = q = 20000 gives split (23072 >> 11) = 11 and layout 1 | 44 = 45.
                // Smaller keys use 128-byte records: p = q = 8000 gives (9536 >> 10) = 9 and
                // layout 36.
                if (p + q + 4096 > 32768)
                    header->layout = static_cast<uint8_t>(1 | ((((p + 3072) >> 11) & 63) << 2));
                else
                    header->layout = static_cast<uint8_t>((((p + 1536) >> 10) & 63) << 2);
            }
        }
    }
    // Headers with the small magic always take kSmallLayout, whatever layout byte they hold.
    if (header->magic == kStoreMagicSmall) header->layout = kSmallLayout;
}

void X_WriteTokenHeader(CKavraSocketIns& session, uint32_t n, const _STOKEN_OBJECTS_HEADER* header, bool created) {
    if (n > KAVRA_MAX_OBJECTS) Fail(KAVRA_ERR_INVAILDPARAM, "KAVRA_ERR_INVAILDPARAM");
    // A newly created header is written whole, bitmap included; an existing one only over the
    // prefix that was read.
    const uint32_t length = created ? KAVRA_OBJECT_HEADER_SIZE : (n + 11) * 4;
    session.Kavra_UpdateBin(CKavraSocketIns::kFileObjectHeader, 0, length, reinterpret_cast<const uint8_t*>(header));
}

// First fit: returns the lowest free block numbers of the kind's area without marking them.
// X_SetBlockIDs must mark them before another allocation, or the same blocks are handed out again.
std::vector<uint8_t> X_GetBlockIDs(CKavraSocketIns& /*session*/, uint32_t kind, uint32_t length,
                                   const _STOKEN_OBJECTS_HEADER& header) {
    const BlockLayout layout = LayoutOf(header);
    const uint32_t count = BlockCount(length, layout);
    // An empty object needs no block, which the allocation does not accept.
    if (count == 0 || count > kMaxBlocksPerObject) Fail(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    const Area area = AreaOf(kind, layout);
    std::vector<uint8_t> blocks;
    for (uint32_t b = 0; b < area.bytes && blocks.size() < count; ++b) {
        const uint8_t bits = header.bitmap[area.first + b];
        // A full byte has no free block, so it is skipped without testing its bits.
        if (bits == 0xFF) continue;
        for (uint32_t j = 0; j < 8 && blocks.size() < count; ++j) {
            const uint32_t number = b * 8 + j + 1;
            // A chain link is one byte: block numbers above 255 cannot be linked.
            if (number > 255) break;
            if (!(bits & (1u << j))) blocks.push_back(static_cast<uint8_t>(number));
        }
    }
    if (blocks.size() < count) Fail(KAVRA_ERR_OUTMEMORY, "KAVRA_ERR_OUTMEMORY");
    return blocks;
}

void X_SetBlockIDs(CKavraSocketIns& /*session*/, uint32_t kind, const std::vector<uint8_t>& blocks,
                   _STOKEN_OBJECTS_HEADER& header) {
    const BlockLayout layout = LayoutOf(header);
    // The kind's high bit turns marking into freeing; the remaining bits still pick the area.
    const bool clear = (kind & 0x80000000u) != 0;
    const Area area = AreaOf(kind & 0x7FFFFFFFu, layout);
    for (size_t i = 0; i < blocks.size() && i < kMaxBlocksPerObject; ++i) {
        const uint32_t index = blocks[i] - 1u;
        // Block 0 is the chain terminator and never a real block; numbers past the area's bitmap
        // are rejected.
        if (blocks[i] == 0 || index / 8 >= area.bytes) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        uint8_t& byte = header.bitmap[area.first + index / 8];
        const auto bit = static_cast<uint8_t>(1u << (index % 8));
        byte = clear ? static_cast<uint8_t>(byte & ~bit) : static_cast<uint8_t>(byte | bit);
    }
}

void X_ReadObject(CKavraSocketIns& session, uint32_t number, uint8_t* out, const _STOKEN_OBJECTS_HEADER& header) {
    CObjectReader(session, header).Read(number, out);
}

CObjectReader::CObjectReader(CKavraSocketIns& session, const _STOKEN_OBJECTS_HEADER& header)
    : m_session(session), m_header(header), m_layout(LayoutOf(header)) {}

const uint8_t* CObjectReader::Record(uint32_t kind, uint8_t block, uint32_t blocksNeeded) {
    // Records are cached per area and per block, so a block shared by two reads of the same reader
    // is fetched from the key once.
    AreaRecords& area = m_areas[kind & 1];
    const size_t recordSize = m_layout.recordSize;
    if (area.read[block]) return area.bytes.data() + size_t{block - 1u} * recordSize;
    // Sized for all 255 linkable blocks on first use, so any block's record sits at a fixed place.
    if (area.bytes.empty()) area.bytes.resize(255 * recordSize);
    const uint16_t file = AreaFile(kind);
    // Selection is remembered, so reading objects from alternating areas reselects only when the
    // file changes.
    if (m_selected != file) {
        m_session.Kavra_SelectPath(file);
        m_selected = file;
    }
    // Within the area's blocks: what the object still needs, then the blocks in use that
    // follow (other objects of the area, read by later calls), never one already read.
    const Area bits = AreaOf(kind, m_layout);
    const uint32_t areaBlocks = std::min<uint32_t>(bits.bytes * 8, 255);
    const uint32_t perRead = CKavraSocketIns::kReadChunk / m_layout.recordSize;
    // One read covers at most kReadChunk bytes and never passes the area's end. Blocks beyond the
    // bitmap are read one record at a time.
    uint32_t count = 1;
    if (block <= areaBlocks) {
        const auto inUse = [&](uint32_t b) {
            const uint32_t i = b - 1;
            return (m_header.bitmap[bits.first + i / 8] & (1u << (i % 8))) != 0;
        };
        const uint32_t limit = std::min(perRead, areaBlocks - block + 1u);
        while (count < limit && !area.read[block + count] && (count < blocksNeeded || inUse(block + count))) ++count;
    }
    uint8_t* at = area.bytes.data() + size_t{block - 1u} * recordSize;
    m_session.Kavra_ReadBin(0, RecordOffset(block, m_layout), count * m_layout.recordSize, at);
    for (uint32_t i = 0; i < count; ++i) area.read[block + i] = true;
    return at;
}

void CObjectReader::Read(uint32_t number, uint8_t* out) {
    const _STOKEN_OBJECT_ENTRY entry = EntryOf(m_header, number);
    const uint32_t length = entry.length;
    if (entry.firstBlock == 0) {
        if (length != 0) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        return;
    }
    // Every link but the last adds a whole record to what is copied, which may not pass the
    // entry's length: a chain that loops ends in an error.
    uint32_t copied = 0;
    for (uint8_t block = entry.firstBlock; block != 0;) {
        // The remaining length becomes the hint for how many records to fetch; 300 bytes left with
        // 127 data bytes per record asks for 3.
        const uint32_t rest = length > copied ? length - copied : 0;
        const uint8_t* record =
            Record(entry.kind, block, std::max<uint32_t>(1, (rest + m_layout.dataSize - 1) / m_layout.dataSize));
        const uint8_t link = record[0];
        // A record that links onward must be full. Since copied grows by a whole record at each
        // link, a looping chain soon exceeds the length and throws.
        if (link != 0 && length < copied + m_layout.dataSize) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        const uint32_t take = link != 0 ? m_layout.dataSize : length - copied;
        // A chain that ends before the entry's length is malformed too.
        if (take > m_layout.dataSize) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        // A null out still walks and checks the chain; otherwise out must hold entry.length bytes.
        // For 300 bytes this copies 127, 127 and 46.
        if (out != nullptr) std::memcpy(out + copied, record + 1, take);
        copied += take;
        block = link;
    }
}

void X_WriteObject(CKavraSocketIns& session, uint32_t number, const uint8_t* data, _STOKEN_OBJECTS_HEADER& header) {
    // Obtains a writable reference to the same entry while keeping EntryOf's number check.
    _STOKEN_OBJECT_ENTRY& entry = header.entries[&EntryOf(header, number) - header.entries];
    const BlockLayout layout = LayoutOf(header);
    const uint32_t length = entry.length;
    session.Kavra_SelectPath(AreaFile(entry.kind));
    std::vector<uint8_t> blocks;
    if (entry.firstBlock != 0) {
        // An object that already has blocks is rewritten in place over its existing chain;
        // entry.length must already hold the new data's length.
        blocks = ListChain(session, entry.firstBlock, layout);
    } else {
        blocks = X_GetBlockIDs(session, entry.kind, length, header);
        // The new blocks and firstBlock change only the caller's header in memory; they take
        // effect on the key when that header is written.
        X_SetBlockIDs(session, entry.kind, blocks, header);
        entry.firstBlock = blocks.front();
    }
    // Sized for the larger, 256-byte record layout.
    uint8_t record[256];
    uint32_t position = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A reused chain with more blocks than the data needs leaves blocks with nothing to write,
        // which is treated as malformed.
        if (position >= length) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
        const uint32_t take = std::min(layout.dataSize, length - position);
        record[0] = i + 1 < blocks.size() ? blocks[i + 1] : 0;
        std::memcpy(record + 1, data + position, take);
        // The last record writes only the link and its used bytes, leaving the rest of that record
        // as it was.
        session.Kavra_UpdateBin(0, RecordOffset(blocks[i], layout), take + 1, record);
        position += take;
    }
    // A reused chain too short for the data would drop its tail.
    if (position < length) Fail(KAVRA_ERR_INVAILDDATA, "KAVRA_ERR_INVAILDDATA");
}

void X_DeleteObject(CKavraSocketIns& session, uint32_t number, _STOKEN_OBJECTS_HEADER& header) {
    const _STOKEN_OBJECT_ENTRY entry = EntryOf(header, number);
    // An object without blocks frees nothing.
    if (entry.firstBlock == 0) return;
    const BlockLayout layout = LayoutOf(header);
    session.Kavra_SelectPath(AreaFile(entry.kind));
    const std::vector<uint8_t> chain = ListChain(session, entry.firstBlock, layout);
    // Only the header's bitmap bits are cleared; the records keep their bytes, and this function
    // does not reset the entry's firstBlock or length.
    X_SetBlockIDs(session, entry.kind | 0x80000000u, chain, header);
}

}  // namespace Kavra
