// The mechanism table the token announces, the signing flag words and the DigestInfo
// prefixes recognised on CKM_RSA_PKCS input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavra/p11_vendor.h"

namespace Kavra {

struct P11MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
    CK_FLAGS flags;
};

inline constexpr std::size_t kP11MechanismCount = 35;
extern const P11MechanismEntry g_p11Mechanisms[kP11MechanismCount];
const P11MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) noexcept;

// Signing flag word of KavraT_RsaSign.
inline constexpr uint32_t kSignMd5 = 0x00010000;
inline constexpr uint32_t kSignSha1 = 0x00020000;
inline constexpr uint32_t kSignSha256 = 0x00040000;
inline constexpr uint32_t kSignSha384 = 0x00080000;
inline constexpr uint32_t kSignSha512 = 0x00100000;
inline constexpr uint32_t kSignRsaSm3 = 0x00200000;
inline constexpr uint32_t kSignPlainPkcs1 = 0x00400000;
inline constexpr uint32_t kSignSm2 = 0x00800000;
inline constexpr uint32_t kSignPrepared = 0x20000000;

// Flag word of a signing mechanism, before the optional bits.
uint32_t SignFlagsFor(CK_MECHANISM_TYPE type) noexcept;

// When data is exactly a DigestInfo of MD5, SHA-1, SHA-256, SHA-384 or SHA-512: the hash
// flag and the offset of the digest part.
bool MatchDigestInfo(const unsigned char* data, std::size_t length, uint32_t& hashFlag, std::size_t& digestOffset) noexcept;

// The DigestInfo prefix of a hash flag (null for other flags).
const unsigned char* DigestInfoPrefix(uint32_t hashFlag, std::size_t& prefixLength, std::size_t& digestLength) noexcept;

// Host hash code (OSSL_HASHTYPE) of a digest mechanism; 0 when not supported.
int HostHashFor(CK_MECHANISM_TYPE type) noexcept;

}  // namespace Kavra
