// Process-wide objects of the runtime, in the order they come to life: the general trace
// category, the heap, the buffer manager over it, and the lock. All of them are
// initialised statically, so they are usable from any other constructor.
#include "arx/arx.h"

namespace ARX {

constinit CTraceCategory arxTraceGeneral(0x10, 4, "TraceGeneral");
constinit CCRTHeap g_heapmgr;
constinit IArxMemMgr* _arxMemoryManager = &g_heapmgr;
constinit CArxBufferMgr g_bufmgr(&g_heapmgr);
constinit IArxBufferMgr* _arxBufferManager = &g_bufmgr;
constinit CCriticalSection g_csTheadSafe{CCriticalSection::StaticInit{}};

}  // namespace ARX
