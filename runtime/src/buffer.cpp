/*
 * Backs the runtime's reference-counted buffers. CCRTHeap hands raw memory to the C heap, and
 * CArxBufferMgr puts a CBufferData header before each block, which holds cap + 1 elements with the
 * last one kept for a terminator. The detail helpers build a buffer from a copy, or make one
 * writable and large enough, and throw ARX_E_OUTOFMEMORY when the manager returns null.
 */
#include <malloc.h>

#include <climits>
#include <cstdlib>

#include "arx/arxbuffer.h"

namespace ARX {

void* CCRTHeap::Allocate(std::size_t size) { return std::malloc(size); }
void CCRTHeap::Free(void* p) { std::free(p); }
void* CCRTHeap::Reallocate(void* p, std::size_t size) { return std::realloc(p, size); }
std::size_t CCRTHeap::GetSize(void* p) { return p ? malloc_usable_size(p) : 0; }

namespace {

// Bytes of a block whose capacity is cap, or 0 when out of range.
std::size_t BlockBytes(long cap, int nElementSize) {
    if (cap < 0 || cap > INT_MAX || nElementSize <= 0) return 0;
    // Example: cap 63 of 2-byte elements gives 2 * 64 = 128 bytes plus the header; the extra
    // element is the terminator's room.
    return static_cast<std::size_t>(nElementSize) * (static_cast<std::size_t>(cap) + 1) + sizeof(CBufferData);
}

}  // namespace

CBufferData* CArxBufferMgr::Allocate(int nLength, int nElementSize) {
    if (nLength < 0) return nullptr;
    const long cap = CapacityFor(nLength);
    const std::size_t bytes = BlockBytes(cap, nElementSize);
    if (bytes == 0) return nullptr;
    auto* d = static_cast<CBufferData*>(m_pMemMgr->Allocate(bytes));
    if (!d) return nullptr;
    d->pBufferMgr = this;
    d->nDataLength = 0;
    // A fresh block starts empty with one reference, and the capacity stored is CapacityFor's
    // result, not the length asked for.
    d->nAllocLength = static_cast<std::int32_t>(cap);
    d->nRefs = 1;
    return d;
}

void CArxBufferMgr::Free(CBufferData* pData) {
    if (pData && !pData->IsNil()) m_pMemMgr->Free(pData);
}

CBufferData* CArxBufferMgr::Reallocate(CBufferData* pData, int nLength, int nElementSize) {
    if (nLength < 0 || pData->IsNil()) return nullptr;
    const long cap = CapacityFor(nLength);
    const std::size_t bytes = BlockBytes(cap, nElementSize);
    if (bytes == 0) return nullptr;
    // Moving the block keeps the header's manager, length and reference count; only the capacity
    // is updated.
    auto* d = static_cast<CBufferData*>(m_pMemMgr->Reallocate(pData, bytes));
    if (!d) return nullptr;
    d->nAllocLength = static_cast<std::int32_t>(cap);
    return d;
}

namespace detail {

CBufferData* BufferAllocateCopy(IArxBufferMgr* mgr, const void* src, int n, int nElementSize) {
    // Zero elements share the manager's nil buffer instead of allocating.
    if (n == 0) return mgr->GetNilBuffer();
    CBufferData* d = mgr->Allocate(n, nElementSize);
    if (!d) ArxThrow(ARX_E_OUTOFMEMORY);
    auto* p = static_cast<unsigned char*>(d->data());
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(nElementSize);
    API::memcpy(p, src, bytes);
    API::memzero(p + bytes, static_cast<std::size_t>(nElementSize));
    d->nDataLength = n;
    return d;
}

void BufferPrepareWrite(CBufferData** ppData, int n, int nElementSize) {
    CBufferData* old = *ppData;
    if (n < old->nDataLength) n = old->nDataLength;
    if (old->IsShared()) {
        // Shared: copy into a block of our own, terminator included.
        IArxBufferMgr* mgr = old->pBufferMgr->Clone();
        CBufferData* d = mgr->Allocate(n, nElementSize);
        if (!d) ArxThrow(ARX_E_OUTOFMEMORY);
        // Copies the data plus its terminator (keep + 1 elements); the copy keeps the old length,
        // and the old block loses this holder's reference.
        const int keep = old->nDataLength < n ? old->nDataLength : n;
        API::memcpy(d->data(), old->data(),
                    static_cast<std::size_t>(keep + 1) * static_cast<std::size_t>(nElementSize));
        d->nDataLength = old->nDataLength;
        old->Release();
        *ppData = d;
        return;
    }
    if (old->nAllocLength >= n) return;
    // Too small: double up to 1024, then grow by 1024; at least n.
    const long oldCap = old->nAllocLength;
    // Example: capacity 300 asked for 301 grows to 600, capacity 2000 grows to 3024, and a request
    // of 5000 beats both and is used as is.
    long cap = oldCap <= 1024 ? oldCap * 2 : oldCap + 1024;
    if (cap < n) cap = n;
    if (cap > INT_MAX - 8) cap = n;
    CBufferData* d = old->pBufferMgr->Reallocate(old, static_cast<int>(cap), nElementSize);
    if (!d) ArxThrow(ARX_E_OUTOFMEMORY);
    *ppData = d;
}

}  // namespace detail
}  // namespace ARX
