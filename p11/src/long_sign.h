// Hash-and-sign of inputs longer than the key hashes in one command: the digest is
// computed on the host as the parts arrive (constant memory), and the key signs it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

namespace kavra::p11 {

struct Session;

// Longest input the key hashes itself (one extended command: key, code, flag and data).
inline constexpr size_t kKeyHashedInputMax = 0xFFFF - 3;

// Whether the mechanism hashes its input (and the host can compute that digest).
bool HostDigestible(CK_MECHANISM_TYPE mechanism);

// Adds input to the session's host digest, starting it (with the input gathered so far)
// on first use. Ends the sign operation on failure.
CK_RV FeedSignDigest(Session& session, const CK_BYTE* data, size_t length);

// Signs the host digest of the session's sign operation; ends the operation unless only
// the length was asked for or the buffer was too small.
CK_RV SignHostDigest(Session& session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen);

}  // namespace kavra::p11
