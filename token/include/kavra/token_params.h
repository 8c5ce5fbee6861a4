/* Device parameters, initialisation and clearing of a key. */
#ifndef KAVRA_TOKEN_PARAMS_H
#define KAVRA_TOKEN_PARAMS_H

#include "kavra/token_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter codes of KavraT_ManTokenParam and the data each takes:
 *   1  in: 32-byte label            4, 8  out: 4-byte administrator-PIN state
 *   5  out: the key's user-PIN state record (8 bytes on current keys; room for 16)
 *   2, 3, 7, 9  in: 4 bytes          10, 303, 305  out: 4 bytes     306  in: 4 bytes
 *   16  in: 32-bit n (at most 255), then n bytes
 *   20  in: key number (1 byte)      21, 22  in: 1 byte   23, 24  out: 1 byte   25, 26  out: 2 bytes
 *   27  out: 52 bytes                28  in: byte 0; out: 32-bit length at 3, data from 7 (4096)
 *   121, 122  in: 32-bit n (at most 1024), then n bytes of unlock code
 *   203  in/out: byte 0 length, then that many bytes (room for 256 in all)
 *   302  in: 8 bytes                 411, 100102  not read     100001  out: 4 bytes */
#define KAVRA_PARAM_LABEL            1u
#define KAVRA_PARAM_SO_PIN_STATE     4u
#define KAVRA_PARAM_USER_PIN_STATE   5u
#define KAVRA_PARAM_TOKEN_FLAGS      7u
#define KAVRA_PARAM_OPTION_WRITE     9u
#define KAVRA_PARAM_OPTION_READ      10u
#define KAVRA_PARAM_DELETE_KEY       20u
#define KAVRA_PARAM_CERT_LIST        27u
#define KAVRA_PARAM_CERT_READ        28u
#define KAVRA_PARAM_WRITE_UNLOCK     121u
#define KAVRA_PARAM_UNLOCK           122u
#define KAVRA_PARAM_SETTINGS_READ    305u
#define KAVRA_PARAM_SETTINGS_WRITE   306u
#define KAVRA_PARAM_CHANGE_DEFAULT   411u
#define KAVRA_PARAM_OBJECT_TYPES     100001u
#define KAVRA_PARAM_NOP              100102u

/* Flag of _S_DEV_INITINFO.flags: skip the administrator-PIN check. */
#define KAVRA_INIT_SKIP_SO_CHECK     0x10000u

KAVRA_EXPORT KAVRA_RV KavraT_ManTokenParam(uint32_t slot, uint32_t code, void* data);
KAVRA_EXPORT KAVRA_RV KavraT_InitToken(uint32_t slot, const _S_DEV_INITINFO* info);
KAVRA_EXPORT KAVRA_RV KavraT_ClearToken(uint32_t slot, uint32_t clearLabel);

#ifdef __cplusplus
}
#endif

#endif /* KAVRA_TOKEN_PARAMS_H */
