// Process-wide objects of the runtime, in the order they come to life: the general trace
// category, the heap, the buffer manager over it, and the lock. All of them are
// initialised statically, so they are usable from any other constructor. The heap, the
// buffer manager and the lock are never destroyed: globals of other files may release
// buffers and references in their own destructors at unload, in an order no file controls.
#include "arx/arx.h"

namespace ARX {

namespace {

// Storage whose member is constructed in place and never destroyed.
template <class T>
union Immortal {
    template <typename... Args>
    constexpr explicit Immortal(Args... args) : value(args...) {}
    ~Immortal() {}
    T value;
};

constinit Immortal<CCRTHeap> s_heap;
constinit Immortal<CArxBufferMgr> s_bufmgr(static_cast<IArxMemMgr*>(&s_heap.value));
constinit Immortal<CCriticalSection> s_csTheadSafe(CCriticalSection::StaticInit{});

}  // namespace

constinit CTraceCategory arxTraceGeneral(0x10, 4, "TraceGeneral");
constinit CCRTHeap& g_heapmgr = s_heap.value;
constinit IArxMemMgr* _arxMemoryManager = &s_heap.value;
constinit CArxBufferMgr& g_bufmgr = s_bufmgr.value;
constinit IArxBufferMgr* _arxBufferManager = &s_bufmgr.value;
constinit CCriticalSection& g_csTheadSafe = s_csTheadSafe.value;

}  // namespace ARX
