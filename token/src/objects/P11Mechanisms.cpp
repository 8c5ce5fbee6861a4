// The mechanism table, signing flags and DigestInfo prefixes.
#include "objects/P11Mechanisms.h"

#include <cstring>

namespace Kavra {

namespace {
// Flags shared by the RSA and SM2 hash-and-sign entries: done in hardware, usable to sign and to
// verify.
constexpr CK_FLAGS kSignFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
// Flags of the block-cipher modes, which only encrypt and decrypt.
constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT;
}  // namespace

// The initializer must list exactly kP11MechanismCount entries: more would not compile, and fewer
// would leave zero-filled entries at the end. Digest entries carry 0 for both sizes because they
// use no key.
const P11MechanismEntry g_p11Mechanisms[kP11MechanismCount] = {
    {CKM_SM2_KEY_PAIR_GEN, 256, 512, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_SM2, 256, 512, CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_SM2_SM3, 256, 512, kSignFlags},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SHA384_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_SM3_RSA_PKCS, 1024, 2048, kSignFlags},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
    {CKM_VENDOR_BLOCK1_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_VENDOR_BLOCK2_KEY_GEN, 16, 16, CKF_GENERATE},
    {CKM_DES_CBC, 8, 8, kCipherFlags},
    {CKM_DES_ECB, 8, 8, kCipherFlags},
    {CKM_DES_CBC_PAD, 8, 8, kCipherFlags},
    {CKM_DES3_CBC, 24, 24, kCipherFlags},
    {CKM_DES3_ECB, 24, 24, kCipherFlags},
    {CKM_DES3_CBC_PAD, 24, 24, kCipherFlags},
    {CKM_VENDOR_BLOCK1_MODE2, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK1_MODE2_PAD, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK1_MODE1_PAD, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK1_MODE1, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK2_MODE2, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK2_MODE2_PAD, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK2_MODE1_PAD, 16, 16, kCipherFlags},
    {CKM_VENDOR_BLOCK2_MODE1, 16, 16, kCipherFlags},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_SM3, 0, 0, CKF_DIGEST},
};

// Linear scan in table order that returns the first entry with the type, or null when the token
// does not announce it.
const P11MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) noexcept {
    for (const P11MechanismEntry& e : g_p11Mechanisms)
        if (e.type == type) return &e;
    return nullptr;
}

// Maps a signing mechanism to the single flag bit that selects its hash or scheme. CKM_SM2 and
// CKM_SM2_SM3 share kSignSm2, and CKM_SM3_RSA_PKCS, like every type not listed, falls to the
// default.
uint32_t SignFlagsFor(CK_MECHANISM_TYPE type) noexcept {
    switch (type) {
    case CKM_MD5_RSA_PKCS:
        return kSignMd5;
    case CKM_SHA1_RSA_PKCS:
        return kSignSha1;
    case CKM_SHA256_RSA_PKCS:
        return kSignSha256;
    case CKM_SHA384_RSA_PKCS:
        return kSignSha384;
    case CKM_SHA512_RSA_PKCS:
        return kSignSha512;
    case CKM_SM2_SM3:
    case CKM_SM2:
        return kSignSm2;
    case CKM_RSA_PKCS:
        return kSignPlainPkcs1;
    default:
        return kSignRsaSm3;
    }
}

namespace {

// DER prefixes of PKCS#1 v1.5 DigestInfo (RFC 8017, 9.2 note 1).
const unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// One recognisable DigestInfo: the hash flag it stands for, its DER prefix and the digest length
// that must follow the prefix.
struct DigestInfoForm {
    uint32_t flag;
    const unsigned char* prefix;
    std::size_t prefixLength;
    std::size_t digestLength;
};

// Total lengths differ from form to form (MD5 18+16=34, SHA-1 15+20=35, SHA-256 19+32=51, SHA-384
// 19+48=67, SHA-512 19+64=83 bytes). At most one form can match an input, so the order here does
// not matter.
const DigestInfoForm kForms[] = {
    {kSignMd5, kMd5Prefix, sizeof(kMd5Prefix), 16},
    {kSignSha1, kSha1Prefix, sizeof(kSha1Prefix), 20},
    {kSignSha256, kSha256Prefix, sizeof(kSha256Prefix), 32},
    {kSignSha384, kSha384Prefix, sizeof(kSha384Prefix), 48},
    {kSignSha512, kSha512Prefix, sizeof(kSha512Prefix), 64},
};

}  // namespace

// The length check comes first, so memcmp only reads prefixLength bytes from an input at least
// that long. Example: a 51-byte SHA-256 DigestInfo sets hashFlag to kSignSha256 and digestOffset
// to 19. On false both outputs are left unchanged.
bool MatchDigestInfo(const unsigned char* data, std::size_t length, uint32_t& hashFlag, std::size_t& digestOffset) noexcept {
    if (data == nullptr) return false;
    for (const DigestInfoForm& f : kForms) {
        if (length == f.prefixLength + f.digestLength && std::memcmp(data, f.prefix, f.prefixLength) == 0) {
            hashFlag = f.flag;
            digestOffset = f.prefixLength;
            return true;
        }
    }
    return false;
}

// Reverse lookup used to build a DigestInfo. hashFlag must equal one form's flag exactly, so a
// word with other bits set, or kSignRsaSm3, returns null and leaves both lengths untouched.
const unsigned char* DigestInfoPrefix(uint32_t hashFlag, std::size_t& prefixLength, std::size_t& digestLength) noexcept {
    for (const DigestInfoForm& f : kForms) {
        if (f.flag == hashFlag) {
            prefixLength = f.prefixLength;
            digestLength = f.digestLength;
            return f.prefix;
        }
    }
    return nullptr;
}

// Only the six digest mechanisms get a nonzero code; signing mechanisms such as
// CKM_SHA256_RSA_PKCS also return 0.
int HostHashFor(CK_MECHANISM_TYPE type) noexcept {
    switch (type) {
    case CKM_MD5:
        return 2;
    case CKM_SHA_1:
        return 3;
    case CKM_SHA256:
        return 4;
    case CKM_SHA384:
        return 5;
    case CKM_SHA512:
        return 6;
    case CKM_SM3:
        return 8;
    default:
        return 0;
    }
}

}  // namespace Kavra
