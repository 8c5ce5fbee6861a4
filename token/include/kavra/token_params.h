/* Device parameters, initialisation and clearing of a key. */
#ifndef KAVRA_TOKEN_PARAMS_H
#define KAVRA_TOKEN_PARAMS_H

#include "kavra/token_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter codes of KavraT_ManTokenParam (the data each takes is documented with the
 * parameter table of the library). */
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
