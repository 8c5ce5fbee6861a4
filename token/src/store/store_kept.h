// Reading stored objects under a directory header the caller kept (the object layer,
// which follows the change events): the objects of the kinds in kindMask, in the form of
// KavraT_ReadObjectEx, without reading the directory again. With kept null the directory
// is read as KavraT_ReadObjectEx does, and copied to *read when read is given.
#pragma once

#include <cstdint>

#include "kavra/token_types.h"

namespace Kavra {

KAVRA_RV ReadObjectsKept(uint32_t slot, uint32_t kindMask, uint8_t* data, uint32_t* length,
                         const _STOKEN_OBJECTS_HEADER* kept, _STOKEN_OBJECTS_HEADER* read);

}  // namespace Kavra
