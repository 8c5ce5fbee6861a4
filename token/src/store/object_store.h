// The on-key object store: a directory header in file A312 and two block areas (A313
// for objects of odd kind, A314 for even kind) in which each object is a chain of
// fixed-size records. Every operation here runs on a connected session and throws
// CCrvException on failure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kavra/secure_bytes.h"

#include "device/kavra_socket.h"
#include "kavra/token_types.h"

namespace Kavra {

inline constexpr uint16_t kStoreMagic = 0x4D5D;
inline constexpr uint16_t kStoreMagicSmall = 0x4C5D;  // product family "Q735"
inline constexpr uint8_t kSmallLayout = 0x60;          // block mode 0, split 24
inline constexpr uint32_t kHeaderFixedSize = 44;       // the header before the entries
inline constexpr uint32_t kMaxBlocksPerObject = 256;
inline constexpr uint32_t kMaxObjectLength = 0xFFFF;

// Record geometry of a header's layout.
struct BlockLayout {
    uint32_t recordSize;  // 256 or 128
    uint32_t dataSize;    // recordSize - 1 (the first byte links to the next block)
    uint32_t split;       // bitmap bytes [0, split) describe A314, [split, 32) A313
};

// Throws KAVRA_ERR_INVAILDDATA when the stored split does not fit the bitmap.
BlockLayout LayoutOf(const _STOKEN_OBJECTS_HEADER& header);
// Blocks an object of this length occupies.
uint32_t BlockCount(uint32_t length, const BlockLayout& layout) noexcept;

// Reads the header with n entries (46: whole, 0: the fixed part). A header without a
// magic is zeroed and *created set; with a configuration its magic and layout are
// prepared for the first write. Family "Q735" always gets layout 0x60.
void X_ReadTokenHeader(CKavraSocketIns& session, uint32_t n, _STOKEN_OBJECTS_HEADER* header, bool* created,
                       const _S_DEV_CONFIG* config);
// Writes 228 bytes when created, else the header with n entries.
void X_WriteTokenHeader(CKavraSocketIns& session, uint32_t n, const _STOKEN_OBJECTS_HEADER* header, bool created);

// Free blocks for an object of `length` bytes in the kind's area, in ascending order.
std::vector<uint8_t> X_GetBlockIDs(CKavraSocketIns& session, uint32_t kind, uint32_t length,
                                   const _STOKEN_OBJECTS_HEADER& header);
// Marks the blocks used in the kind's area; with bit 31 of kind set, marks them free.
void X_SetBlockIDs(CKavraSocketIns& session, uint32_t kind, const std::vector<uint8_t>& blocks,
                   _STOKEN_OBJECTS_HEADER& header);

// Object `number` (1..46): read its bytes into out (may be null: the chain is checked
// only), write data as its chain, or free its chain in the header.
void X_ReadObject(CKavraSocketIns& session, uint32_t number, uint8_t* out, const _STOKEN_OBJECTS_HEADER& header);

// Reads several objects under one header in one session, each record of the areas at
// most once: a record not yet read is read together with the records after it that the
// object still needs and those the header's bitmap marks in use, up to one command's
// reply, so the objects of an area that lie in one run of blocks cost one command. Each
// area is selected when the reader first moves to it. Private records are wiped with
// the reader.
class CObjectReader {
public:
    CObjectReader(CKavraSocketIns& session, const _STOKEN_OBJECTS_HEADER& header);
    void Read(uint32_t number, uint8_t* out);

private:
    // The record of `block` in the kind's area, read from the key when not yet read.
    const uint8_t* Record(uint32_t kind, uint8_t block, uint32_t blocksNeeded);

    CKavraSocketIns& m_session;
    const _STOKEN_OBJECTS_HEADER& m_header;
    BlockLayout m_layout;
    uint16_t m_selected = 0;
    struct AreaRecords {
        kavra::SecureBytes bytes;            // record of block b at (b - 1) * recordSize
        std::array<bool, 256> read{};
    };
    std::array<AreaRecords, 2> m_areas;      // [0] public (A314), [1] private (A313)
};
void X_WriteObject(CKavraSocketIns& session, uint32_t number, const uint8_t* data, _STOKEN_OBJECTS_HEADER& header);
void X_DeleteObject(CKavraSocketIns& session, uint32_t number, _STOKEN_OBJECTS_HEADER& header);

// Deletes private key pair `keyNumber` on the key with the user's confirmation
// (device parameter 20). Returns 0, KAVRA_ERR_USER_CANCEL or the last error.
KAVRA_RV DeleteDevicePrivateKey(CKavraSocketIns& session, const _S_DEV_CONFIG& config, uint32_t keyNumber);

}  // namespace Kavra
