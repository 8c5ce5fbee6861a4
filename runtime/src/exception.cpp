/*
 * Raises an error code by throwing a CArxException that carries it.
 */
#include "arx/arxexcept.h"

namespace ARX {

void ArxThrow(long code) { throw CArxException(code); }

}  // namespace ARX
