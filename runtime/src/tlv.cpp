/*
 * Splits a byte block into items, each an 8-byte header (tag in the first four bytes, length in
 * the next four) followed by that many value bytes; each item's value points into the caller's
 * data.
 */
#include "arx/arxtlv.h"

namespace ARX {

CTLVFinderT<TLVITEM>::CTLVFinderT(const unsigned char* data, std::size_t size) {
    // Any failure, including an empty block, is thrown as ARX_E_INVALIDDATA.
    if (size > 0xFFFFFFFFu || (data == nullptr && size != 0) ||
        !TryParse(data, static_cast<std::uint32_t>(size)))
        ArxThrow(ARX_E_INVALIDDATA);
}

CTLVFinderT<TLVITEM>::CTLVFinderT(const CSimpleBufferT<unsigned char>& buffer)
    : CTLVFinderT(buffer.GetCBuffer(), static_cast<std::size_t>(buffer.GetLength())) {}

bool CTLVFinderT<TLVITEM>::TryParse(const unsigned char* data, std::uint32_t size) {
    if (data == nullptr) return false;
    std::uint32_t pos = 0;
    while (pos < size) {
        // Compare remaining room, not pos + 8: the sum could wrap around.
        if (size - pos < 8) return false;
        TLVITEM item;
        item.tag = TLVITEM::ConvertTag(data + pos);
        item.length = TLVITEM::ConvertLength(data + pos + 4);
        pos += 8;
        // Example: with size 20, a first item of length 12 ends exactly at 20, while length 13
        // fails.
        if (item.length > size - pos) return false;
        item.value = data + pos;
        m_items.Append(&item, 1);
        pos += item.length;
    }
    return size != 0;
}

}  // namespace ARX
