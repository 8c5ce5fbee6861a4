// Byte containers and big-endian helpers of the card engine.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "card.h"
#include "kavra/secure_bytes.h"

namespace kavra::keysim::card {

using ByteView = std::span<const uint8_t>;

// Both copy the viewed bytes into an owning container, either the secure kind or the plain kind.
inline SecureBytes Secure(ByteView v) { return SecureBytes(v.begin(), v.end()); }
inline Bytes Plain(ByteView v) { return Bytes(v.begin(), v.end()); }
inline ByteView View(std::string_view s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

template <class C>
inline void Append(C& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// Appends v high byte first, so 0x1234 adds 12 then 34.
template <class C>
inline void PutU16(C& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Appends four bytes most significant first, so 0x01020304 adds 01 02 03 04.
template <class C>
inline void PutU32(C& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// The caller must ensure four readable bytes at p.
inline uint32_t GetU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Little-endian counterpart: 0x01020304 is stored as 04 03 02 01.
inline void SetLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Constant-time comparison of equal-length secrets.
inline bool SameSecret(ByteView a, ByteView b) {
    // The sizes are compared first and a size mismatch returns false at once. Only the contents
    // comparison runs in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(ByteView v);
// Parses hex digits (no separators); throws std::invalid_argument on bad text.
Bytes FromHex(std::string_view hex);

}  // namespace kavra::keysim::card
