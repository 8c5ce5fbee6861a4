/* Types, records and result codes of the token library libV8Token_ORBA_XJ.
 *
 * The records cross the boundary between deliverables as raw bytes, with host-order
 * (little-endian) integers; their sizes and field offsets are fixed, and checked below.
 */
#ifndef KAVRA_TOKEN_TYPES_H
#define KAVRA_TOKEN_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Marks the library's documented entry points; everything else stays hidden. */
#define KAVRA_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KAVRA_EXTERN_C extern "C"
#else
#define KAVRA_EXTERN_C
#endif

/* ---- result codes ------------------------------------------------------------- */

/* Every exported function returns an unsigned long holding a 32-bit code; 0 = success. */
typedef unsigned long KAVRA_RV;

#define KAVRA_OK                               0x00000000UL
/* The device service could not be reached. */
#define KAVRA_ERR_NO_SERVICE                   0x00000001UL
#define KAVRA_ERR_INVAILDPARAM                 0xE0110001UL
#define KAVRA_ERR_INVAILDDATA                  0xE0110002UL
/* The key or its model does not offer the requested variant. */
#define KAVRA_ERR_UNSUPPORTED                  0xE0110003UL
#define KAVRA_ERR_OUTMEMORY                    0xE0110004UL
/* A user-PIN reset without administrator PIN. */
#define KAVRA_ERR_NO_SO_PIN                    0xE0110005UL
/* The key's wait for a confirmation expired. */
#define KAVRA_ERR_CONFIRM_TIMEOUT              0xE011000FUL
/* A PIN was refused with x tries left: KAVRA_ERR_PIN_TRIES_BASE + x (x = 0: blocked). */
#define KAVRA_ERR_PIN_TRIES_BASE               0xE0110010UL
#define KAVRA_ERR_P11_HANDLE_INVALID           0xE0110052UL
#define KAVRA_ERR_P11_DIGEST                   0xE0110053UL
#define KAVRA_ERR_P11_BUFFER_TOO_SMALL         0xE0110055UL
#define KAVRA_ERR_P11_ATTRIBUTE_TYPE_INVALID   0xE0110059UL
#define KAVRA_ERR_P11_DEVICE_MEMORY            0xE0110060UL
#define KAVRA_ERR_P11_DATA_INVALID             0xE0110061UL
/* No event arrived. */
#define KAVRA_ERR_NO_EVENT                     0xE0110062UL
/* An attribute of a stored object that the key's object store cannot change or keep. */
#define KAVRA_ERR_P11_ATTRIBUTE_READ_ONLY      0xE0110063UL
/* Outcomes of a confirmation on the key. */
#define KAVRA_ERR_CONFIRM_F001                 0xE011F001UL
#define KAVRA_ERR_CONFIRM_F002                 0xE011F002UL
/* General failure, and the guard's default. */
#define KAVRA_ERR_GENERAL                      0xE011FFFFUL
/* A card command ended with status word w: KAVRA_ERR_SW_BASE + w. */
#define KAVRA_ERR_SW_BASE                      0xE0E00000UL
/* The pinpad daemon could not reach the key during a confirmation. */
#define KAVRA_ERR_PINPAD_NO_DEVICE             0x8010002EUL
/* The user pressed cancel on the key during a confirmation (-100). */
#define KAVRA_ERR_USER_CANCEL                  0xFFFFFF9CUL

/* ---- event types -------------------------------------------------------------- */

#define KAVRA_EVENT_KEY_INSERTED     1u
#define KAVRA_EVENT_KEY_REMOVED      2u
#define KAVRA_EVENT_PIN_LOCKED       5u
#define KAVRA_EVENT_OBJECTS_CREATED  101u
#define KAVRA_EVENT_KEY_CHANGED      102u
/* The login state or the PIN cache of a key may have changed (posted by the token library). */
#define KAVRA_EVENT_LOGIN_CHANGED    103u

/* Pseudo object number that names the object-store directory header. */
#define KAVRA_OBJECT_HEADER_ID       187245u
#define KAVRA_MAX_OBJECTS            46u
#define KAVRA_OBJECT_HEADER_SIZE     228u
/* Capacity the callers of KavraT_ReadObjectEx give their buffer. */
#define KAVRA_READ_OBJECTS_MAX       65536u
/* Largest device name KavraT_GetDevName delivers. */
#define KAVRA_DEV_NAME_MAX           16382u

#pragma pack(push, 1)

/* Device-information reply (F0 F6), 128 bytes; placed at offset 4 of _S_DEV_CONFIG. */
typedef struct _S_DEV_INFO {
    uint8_t  reserved0[4];
    char     familyCode[4];        /* "Q735" selects the small object-store layout */
    uint8_t  reserved8[12];
    char     serial[16];           /* serial number, text */
    char     secondId[16];         /* second identifier, text */
    char     thirdId[16];          /* third identifier, text */
    uint8_t  reserved68[9];
    uint8_t  initPinFlags;         /* bit 0: initial PIN through the transport key */
    uint8_t  param302Translate;    /* non-zero: parameter 302 translates its first byte */
    uint8_t  reserved79;
    uint8_t  param303;             /* value that parameter 303 returns */
    uint8_t  reserved81[47];
} _S_DEV_INFO;

/* Contents of file A310 (18 bytes). */
typedef struct _S_DEV_A310 {
    uint8_t  reserved0[2];
    uint16_t digestMark;           /* 256: both PINs stored as digests */
    char     model[4];             /* "Q731".."Q734" */
    uint8_t  keyPairCount;         /* key-pair numbers offered: 1..keyPairCount */
    uint8_t  reserved9;
    uint8_t  signRule;             /* bit 0x40 read by the signing rules */
    uint8_t  caps;                 /* capability bits */
    uint8_t  reserved12[3];
    uint8_t  unlockMode;           /* mode byte for parameters 121 and 122 */
    uint8_t  reserved16[2];
} _S_DEV_A310;

/* Token-information record (file A311 offsets 4..163), 160 bytes. */
typedef struct _S_TOKEN_INFO {
    char     label[32];            /* padded with spaces */
    char     manufacturer[32];
    char     model[16];
    char     serial[16];
    uint32_t flags;                /* bit 19: factory-default PIN in force (model Q731) */
    uint32_t maxSessions;
    uint32_t sessions;
    uint32_t maxRwSessions;
    uint32_t rwSessions;
    uint32_t maxPinLen;
    uint32_t minPinLen;
    uint32_t totalPublicMemory;
    uint32_t freePublicMemory;
    uint32_t totalPrivateMemory;
    uint32_t freePrivateMemory;
    uint8_t  hardwareVersion[2];
    uint8_t  firmwareVersion[2];
    uint8_t  time[16];
} _S_TOKEN_INFO;

/* Contents of file A311 (181 bytes). Parameters 9/10 (bytes 168..171 of the file) and
 * parameter 3 (bytes 169..172) overlap on the key; both live in paramBytes. */
typedef struct _S_DEV_A311 {
    uint8_t       reserved0[4];
    _S_TOKEN_INFO tokenInfo;
    uint32_t      param2;          /* file offset 164 */
    uint8_t       paramBytes[5];   /* file offsets 168..172: parameters 9/10 at 0, 3 at 1 */
    uint32_t      param305;        /* file offset 173: parameters 305 and 306 */
    uint8_t       reserved177[4];
} _S_DEV_A311;

/* A key's configuration record, 396 bytes, filled by KavraT_GetDeviceInfo. */
typedef struct _S_DEV_CONFIG {
    uint32_t    size;              /* callers set 396; not read by the library */
    _S_DEV_INFO devInfo;           /* offset 4 */
    _S_DEV_A310 a310;              /* offset 132 */
    uint8_t     reserved150[14];
    _S_DEV_A311 a311;              /* offset 164 */
    uint8_t     reserved345[43];
    uint8_t     userPinState[4];   /* offset 388: [0] 1 = factory default, [2] tries left */
    uint8_t     soPinState[4];     /* offset 392: same layout */
} _S_DEV_CONFIG;

/* Event record, 332 bytes. */
typedef struct _KAVRA_EVENT_INFO {
    uint32_t type;                 /* KAVRA_EVENT_* */
    uint32_t reserved4;            /* zero in posted events */
    uint32_t offset;               /* stamped by the device service */
    uint32_t slot;                 /* slot number of the key concerned */
    uint8_t  reserved16[316];      /* zero in posted events */
} _KAVRA_EVENT_INFO;

/* Initialisation record, 64 bytes, packed. */
typedef struct _S_DEV_INITINFO {
    uint32_t       size;           /* 64 */
    uint32_t       reserved4;
    uint32_t       soPinLen;
    const uint8_t* soPin;
    uint32_t       reserved20;
    uint32_t       userPinLen;
    const uint8_t* userPin;
    uint32_t       labelLen;       /* 0: keep the label */
    const uint8_t* label;
    uint32_t       flags;          /* 0x10000 skips the administrator-PIN check */
    const uint8_t* adminKey;       /* 16 bytes; checked instead of the PIN when set */
    uint32_t       reserved60;
} _S_DEV_INITINFO;

/* One directory entry of the object store. */
typedef struct _STOKEN_OBJECT_ENTRY {
    uint8_t  kind;                 /* 0 = free */
    uint8_t  firstBlock;           /* 0 = no block */
    uint16_t length;
} _STOKEN_OBJECT_ENTRY;

/* Object-store directory header (file A312), 228 bytes, little-endian. */
typedef struct _STOKEN_OBJECTS_HEADER {
    uint16_t             magic;        /* 0x4D5D, or 0x4C5D on family "Q735" */
    uint16_t             keyNumbers;   /* bit k: key number k + 1 taken */
    uint16_t             lastImport;   /* key number of the last key-pair import */
    uint16_t             nextHint;     /* entry where the search for a free one starts */
    uint8_t              bitmap[32];   /* [0, split): area A314; [split, 32): area A313 */
    uint8_t              layout;       /* bits 0-1 block mode (1: 256-byte records), 2-7 split */
    uint8_t              reserved41[3];
    _STOKEN_OBJECT_ENTRY entries[46];
} _STOKEN_OBJECTS_HEADER;

/* Head of each object in the output of KavraT_ReadObjectEx. */
typedef struct _STOKEN_OBJECT_HEAD {
    uint16_t number;
    uint16_t kind;
    uint32_t length;
} _STOKEN_OBJECT_HEAD;

#pragma pack(pop)

#ifdef __cplusplus
#define KAVRA_STATIC_ASSERT static_assert
#else
#define KAVRA_STATIC_ASSERT _Static_assert
#endif

KAVRA_STATIC_ASSERT(sizeof(_S_DEV_INFO) == 128, "_S_DEV_INFO size");
KAVRA_STATIC_ASSERT(sizeof(_S_DEV_A310) == 18, "_S_DEV_A310 size");
KAVRA_STATIC_ASSERT(sizeof(_S_TOKEN_INFO) == 160, "_S_TOKEN_INFO size");
KAVRA_STATIC_ASSERT(sizeof(_S_DEV_A311) == 181, "_S_DEV_A311 size");
KAVRA_STATIC_ASSERT(sizeof(_S_DEV_CONFIG) == 396, "_S_DEV_CONFIG size");
KAVRA_STATIC_ASSERT(sizeof(_KAVRA_EVENT_INFO) == 332, "_KAVRA_EVENT_INFO size");
KAVRA_STATIC_ASSERT(sizeof(_S_DEV_INITINFO) == 64, "_S_DEV_INITINFO size");
KAVRA_STATIC_ASSERT(sizeof(_STOKEN_OBJECT_ENTRY) == 4, "_STOKEN_OBJECT_ENTRY size");
KAVRA_STATIC_ASSERT(sizeof(_STOKEN_OBJECTS_HEADER) == 228, "_STOKEN_OBJECTS_HEADER size");
KAVRA_STATIC_ASSERT(sizeof(_STOKEN_OBJECT_HEAD) == 8, "_STOKEN_OBJECT_HEAD size");

/* _S_DEV_CONFIG offsets */
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, size) == 0, "size");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo) == 4, "devInfo");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.familyCode) == 8, "familyCode");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.serial) == 24, "serial");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.secondId) == 40, "secondId");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.thirdId) == 56, "thirdId");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.initPinFlags) == 81, "initPinFlags");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.param302Translate) == 82, "param302");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, devInfo.param303) == 84, "param303");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310) == 132, "a310");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.digestMark) == 134, "digestMark");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.model) == 136, "model");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.keyPairCount) == 140, "keyPairCount");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.signRule) == 142, "signRule");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.caps) == 143, "caps");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a310.unlockMode) == 147, "unlockMode");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311) == 164, "a311");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo) == 168, "tokenInfo");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo.serial) == 248, "tokenInfo.serial");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo.flags) == 264, "tokenInfo.flags");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo.totalPublicMemory) == 292, "P");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo.totalPrivateMemory) == 300, "Q");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.tokenInfo.time) == 312, "tokenInfo.time");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.param2) == 328, "param2");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.paramBytes) == 332, "param9/10, 3");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, a311.param305) == 337, "param305");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, userPinState) == 388, "userPinState");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_CONFIG, soPinState) == 392, "soPinState");

/* _KAVRA_EVENT_INFO offsets */
KAVRA_STATIC_ASSERT(offsetof(_KAVRA_EVENT_INFO, type) == 0, "type");
KAVRA_STATIC_ASSERT(offsetof(_KAVRA_EVENT_INFO, reserved4) == 4, "reserved4");
KAVRA_STATIC_ASSERT(offsetof(_KAVRA_EVENT_INFO, offset) == 8, "offset");
KAVRA_STATIC_ASSERT(offsetof(_KAVRA_EVENT_INFO, slot) == 12, "slot");
KAVRA_STATIC_ASSERT(offsetof(_KAVRA_EVENT_INFO, reserved16) == 16, "reserved16");

/* _S_DEV_INITINFO offsets */
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, reserved4) == 4, "reserved4");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, soPinLen) == 8, "soPinLen");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, soPin) == 12, "soPin");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, reserved20) == 20, "reserved20");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, userPinLen) == 24, "userPinLen");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, userPin) == 28, "userPin");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, labelLen) == 36, "labelLen");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, label) == 40, "label");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, flags) == 48, "flags");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, adminKey) == 52, "adminKey");
KAVRA_STATIC_ASSERT(offsetof(_S_DEV_INITINFO, reserved60) == 60, "reserved60");

/* _STOKEN_OBJECTS_HEADER offsets */
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, keyNumbers) == 2, "keyNumbers");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, lastImport) == 4, "lastImport");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, nextHint) == 6, "nextHint");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, bitmap) == 8, "bitmap");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, layout) == 40, "layout");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECTS_HEADER, entries) == 44, "entries");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECT_ENTRY, firstBlock) == 1, "firstBlock");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECT_ENTRY, length) == 2, "length");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECT_HEAD, kind) == 2, "head kind");
KAVRA_STATIC_ASSERT(offsetof(_STOKEN_OBJECT_HEAD, length) == 4, "head length");

#endif /* KAVRA_TOKEN_TYPES_H */
