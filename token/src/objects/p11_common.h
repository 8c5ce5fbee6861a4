// Shared pieces of the PKCS#11 object layer: result codes, the exception helper and the
// traces it writes to the token library's category.
#pragma once

#include <cstdint>

#include "arx/arx.h"
#include "device/crv_exception.h"
#include "kavra/p11_vendor.h"
#include "kavra/secure_bytes.h"
#include "kavra/token_types.h"

namespace Kavra {

// Kinds of stored objects (and bits of a kind set).
inline constexpr uint32_t kP11KindPrivate = 1;
inline constexpr uint32_t kP11KindPublic = 2;
inline constexpr uint32_t kP11KindAll = 3;

// Device parameter that tells which kinds of stored objects may be read now.
inline constexpr uint32_t kParamReadableKinds = 100001;

// Key-record tags (little-endian first word): "ME 3" public part, "ME 9" private key.
inline constexpr uint32_t kPublicKeyRecordTag = 0x3320454D;
inline constexpr uint32_t kPrivateKeyRecordTag = 0x3920454D;
inline constexpr uint32_t kKeyRecordSize = 2304;

// Key flags of the import and export calls.
inline constexpr uint32_t kKeyFlagPrivate = 0x10000;
inline constexpr uint32_t kKeyFlagPublic = 0x20000;
inline constexpr uint32_t kKeyFlagSm2Point = 0x80000;

// The raw 16-byte MD5 digest of data: the name of a container the layer derives itself.
ARX::CByteBuffer ContainerNameOf(const unsigned char* data, std::size_t length);

// True for attributes whose value is key material that must never reach a trace.
bool IsSecretComponent(CK_ATTRIBUTE_TYPE type) noexcept;

// Traces a template at level 5: type and length of every entry, and the value as a hex
// dump unless it is secret. Private-key components are always secret; CKA_VALUE is when
// secretValues is set or the template itself names a private-key or secret-key class or
// a private object.
void TraceTemplate(const char* title, const CK_ATTRIBUTE* attrs, CK_ULONG count, bool secretValues) noexcept;

}  // namespace Kavra

// Throws the layer's exception with the code's name as message.
#define P11_THROW(code, name) KAVRA_THROW(static_cast<long>(code), (name))
