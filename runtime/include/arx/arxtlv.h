// Flat TLV reader: 4-byte little-endian tag, 4-byte little-endian length, value.
#pragma once

#include <cstdint>

#include "arx/arxbuffer.h"

namespace ARX {

struct TLVITEM {
    std::uint32_t tag;
    std::uint32_t length;
    const unsigned char* value;  // points into the parsed buffer, never owned

    static std::uint32_t ConvertTag(const unsigned char* p) noexcept { return Helper::LittleEndian::UInt32FromBytes(p); }
    static std::uint32_t ConvertLength(const unsigned char* p) noexcept { return Helper::LittleEndian::UInt32FromBytes(p); }
};

template <class ITEM>
class CTLVFinderT;

template <>
class CTLVFinderT<TLVITEM> {
public:
    // Parses the whole buffer; throws ARX_E_INVALIDDATA when it is empty or malformed.
    // The buffer must outlive the reader.
    CTLVFinderT(const unsigned char* data, std::size_t size);
    explicit CTLVFinderT(const CSimpleBufferT<unsigned char>& buffer);
    // Not virtual: readers are not deleted through a base pointer.
    ~CTLVFinderT() = default;
    CTLVFinderT(const CTLVFinderT&) = delete;
    CTLVFinderT& operator=(const CTLVFinderT&) = delete;

    // Appends one item per element; false on an empty or malformed buffer.
    virtual bool TryParse(const unsigned char* data, std::uint32_t size);

    const TLVITEM* GetItems() const noexcept { return m_items.GetCBuffer(); }
    int GetCount() const noexcept { return m_items.GetLength(); }

protected:
    CTLVFinderT() = default;
    CBufferT<TLVITEM> m_items;
};

using CTLVFinder = CTLVFinderT<TLVITEM>;

}  // namespace ARX
