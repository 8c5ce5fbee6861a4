// Vendor extensions of PKCS#11 used by the token library, the PKCS#11 module and the
// key manager: attribute types, the SM2 key type, mechanisms and the shared-session flag.
// Everything else comes from the standard header.
#pragma once

#include <p11-kit/pkcs11.h>

// Attributes of this system (values are one byte unless noted).
#ifndef CKA_CONTAINER_INDEX
// 1-based number of the device key pair the object belongs to; 0 or absent: none.
#define CKA_CONTAINER_INDEX 0x80000002UL
#endif
#ifndef CKA_KEY_SPEC
// Key usage of the pair's container: 1 exchange, 2 signature.
#define CKA_KEY_SPEC 0x80000003UL
#endif
#ifndef CKA_CONTAINER_NAME
// Name of the container grouping a key pair and its certificate (up to 256 bytes).
#define CKA_CONTAINER_NAME 0x80000004UL
#endif
#ifndef CKA_SM2_KEY
// 1 marks a public key object as an SM2 key; its public value is CKA_EC_POINT (64 bytes).
#define CKA_SM2_KEY 0x00010001UL
#endif

// Key types.
#ifndef CKK_SM2
#define CKK_SM2 0x00010001UL
#endif

// Mechanisms.
#ifndef CKM_SM2_KEY_PAIR_GEN
#define CKM_SM2_KEY_PAIR_GEN 0x00010009UL
#endif
#ifndef CKM_SM2
// SM2 over a digest the caller supplies.
#define CKM_SM2 0x00010002UL
#endif
#ifndef CKM_SM2_SM3
// SM2 signature with SM3.
#define CKM_SM2_SM3 0x00010004UL
#endif
#ifndef CKM_SM3
#define CKM_SM3 0x00010005UL
#endif
#ifndef CKM_SM3_RSA_PKCS
// RSA PKCS#1 v1.5 signature with SM3.
#define CKM_SM3_RSA_PKCS 0x80130000UL
#endif

// Two vendor 128-bit block ciphers. The low 16 bits carry the mode: 0x0001 and 0x0002 are
// the two modes, 0x0101 and 0x0102 the same modes with padding. Mode 1 carries its
// chaining value from one piece of data to the next.
#ifndef CKM_VENDOR_BLOCK1_KEY_GEN
#define CKM_VENDOR_BLOCK1_KEY_GEN 0x80110000UL
#define CKM_VENDOR_BLOCK1_MODE1 0x80110001UL
#define CKM_VENDOR_BLOCK1_MODE2 0x80110002UL
#define CKM_VENDOR_BLOCK1_MODE1_PAD 0x80110101UL
#define CKM_VENDOR_BLOCK1_MODE2_PAD 0x80110102UL
#endif
#ifndef CKM_VENDOR_BLOCK2_KEY_GEN
#define CKM_VENDOR_BLOCK2_KEY_GEN 0x80120000UL
#define CKM_VENDOR_BLOCK2_MODE1 0x80120001UL
#define CKM_VENDOR_BLOCK2_MODE2 0x80120002UL
#define CKM_VENDOR_BLOCK2_MODE1_PAD 0x80120101UL
#define CKM_VENDOR_BLOCK2_MODE2_PAD 0x80120102UL
#endif

// Session flag: a session opened with it is shared by all later sessions of its slot and
// is the only kind of session in which objects can be destroyed.
#ifndef CKF_ADMIN_SESSION
#define CKF_ADMIN_SESSION 0x00010000UL
#endif
