// Basic definitions of the ARX runtime: result codes, alignment, thin wrappers of the
// C library and byte-order helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ARX {

// Result codes raised by the runtime.
inline constexpr long ARX_E_OUTOFMEMORY = 0x8007000EL;  // an allocation failed
inline constexpr long ARX_E_INVALIDDATA = 0x8007000DL;  // malformed input (TLV)
inline constexpr long ARX_E_INVALIDARG = 0x80070057L;   // a length or pointer out of range

// Rounds n up to a multiple of a; a must be a power of two.
constexpr std::size_t ArxAlignUp(std::size_t n, std::size_t a) noexcept {
    return (n + a - 1) & ~(a - 1);
}

// Broken-down local time as the trace header shows it.
struct ArxSystemTime {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int millisecond;  // always 0: the trace header shows whole seconds
};

namespace API {

inline void* memcpy(void* dst, const void* src, std::size_t n) noexcept { return n ? std::memcpy(dst, src, n) : dst; }
inline void* memmove(void* dst, const void* src, std::size_t n) noexcept { return n ? std::memmove(dst, src, n) : dst; }
inline void* memset(void* dst, int c, std::size_t n) noexcept { return n ? std::memset(dst, c, n) : dst; }
inline void* memzero(void* dst, std::size_t n) noexcept { return n ? std::memset(dst, 0, n) : dst; }
inline int memcmp(const void* a, const void* b, std::size_t n) noexcept { return n ? std::memcmp(a, b, n) : 0; }

// Length of a zero-terminated text; 0 for a null pointer.
inline int SafeStringLength(const char* psz) noexcept {
    return psz ? static_cast<int>(std::strlen(psz)) : 0;
}

// A system error number as a result code: positive n becomes 0x80000000 | n,
// zero and negative values stay as they are.
constexpr long HResultFromError(long n) noexcept {
    return n > 0 ? static_cast<long>(0x80000000UL | static_cast<unsigned long>(n)) : n;
}

// Process and thread identifiers and the local time used by the trace header.
int GetCurrentProcessId() noexcept;
int GetCurrentThreadId() noexcept;
void GetLocalTime(ArxSystemTime* st) noexcept;

// 32-bit counters changed inside the process-wide critical section; return the new value.
std::int32_t SafeIncrement(std::int32_t* p);
std::int32_t SafeDecrement(std::int32_t* p);

}  // namespace API

using API::HResultFromError;

namespace Helper {

inline bool IsLittleEndian() noexcept {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

namespace LittleEndian {

// Writes value low byte first into out[0..3].
inline void UInt32ToBytes(std::uint32_t value, unsigned char* out) noexcept {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

// Reads in[0..3], low byte first.
inline std::uint32_t UInt32FromBytes(const unsigned char* in) noexcept {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace LittleEndian
}  // namespace Helper
}  // namespace ARX
