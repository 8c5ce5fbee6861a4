// Heap and buffer managers, and the header of a reference-counted buffer block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arx/arxdef.h"

namespace ARX {

class IArxMemMgr {
public:
    virtual ~IArxMemMgr() = default;
    virtual void* Allocate(std::size_t size) = 0;
    virtual void Free(void* p) = 0;
    virtual void* Reallocate(void* p, std::size_t size) = 0;
    virtual std::size_t GetSize(void* p) = 0;
};

// The process heap (malloc, free, realloc).
class CCRTHeap : public IArxMemMgr {
public:
    constexpr CCRTHeap() noexcept = default;
    void* Allocate(std::size_t size) override;
    void Free(void* p) override;
    void* Reallocate(void* p, std::size_t size) override;
    std::size_t GetSize(void* p) override;
};

class IArxBufferMgr;

// Block header; the elements follow directly. One element more than the capacity is
// always allocated and the element after the last one in use is kept zero.
struct CBufferData {
    IArxBufferMgr* pBufferMgr;
    std::int32_t nDataLength;   // elements in use
    std::int32_t nAllocLength;  // elements available (0 only for the nil block)
    long nRefs;                 // sharers; negative: locked, never shared

    void* data() noexcept { return this + 1; }
    const void* data() const noexcept { return this + 1; }

    // The nil block is shared by every empty buffer of every thread: its count is never
    // touched, so it can neither race nor reach zero.
    bool IsNil() const noexcept { return nAllocLength == 0; }
    bool IsLocked() const noexcept { return nRefs < 0; }
    bool IsShared() const noexcept { return nRefs > 1; }

    void AddRef() noexcept {
        if (!IsNil()) ++nRefs;
    }
    void Release() noexcept;

    void Lock() noexcept {
        if (--nRefs == 0) nRefs = -1;
    }
    void Unlock() noexcept {
        if (IsLocked()) {
            if (++nRefs == 0) nRefs = 1;
        }
    }
};
static_assert(sizeof(CBufferData) == 24, "block header is 24 bytes");

class IArxBufferMgr {
public:
    virtual ~IArxBufferMgr() = default;
    // A block for nLength elements of nElementSize bytes (references 1, length 0), or null.
    virtual CBufferData* Allocate(int nLength, int nElementSize) = 0;
    virtual void Free(CBufferData* pData) = 0;
    // Resizes the block for nLength elements keeping its header and content, or null
    // (the old block then stays valid).
    virtual CBufferData* Reallocate(CBufferData* pData, int nLength, int nElementSize) = 0;
    virtual CBufferData* GetNilBuffer() = 0;
    virtual IArxBufferMgr* Clone() = 0;
};

// The shared empty block: length 0, capacity 0, references 2 so it is never freed.
// Its zeroed storage serves as the terminator of any element type up to 16 bytes.
class CNilBufferData : public CBufferData {
public:
    constexpr explicit CNilBufferData(IArxBufferMgr* mgr) noexcept
        : CBufferData{mgr, 0, 0, 2}, m_nil{} {}

private:
    [[maybe_unused]] std::uint64_t m_nil[2];
};

class CArxBufferMgr : public IArxBufferMgr {
public:
    constexpr explicit CArxBufferMgr(IArxMemMgr* mem) noexcept : m_pMemMgr(mem), m_nil(this) {}
    CBufferData* Allocate(int nLength, int nElementSize) override;
    void Free(CBufferData* pData) override;
    CBufferData* Reallocate(CBufferData* pData, int nLength, int nElementSize) override;
    CBufferData* GetNilBuffer() override { return &m_nil; }
    IArxBufferMgr* Clone() override { return this; }

    // Capacity of a block made for nLength elements: ArxAlignUp(nLength + 1, 8) - 1.
    static constexpr long CapacityFor(long nLength) noexcept {
        return static_cast<long>(ArxAlignUp(static_cast<std::size_t>(nLength) + 1, 8)) - 1;
    }

private:
    IArxMemMgr* m_pMemMgr;
    CNilBufferData m_nil;
};

inline void CBufferData::Release() noexcept {
    if (IsNil()) return;
    if (--nRefs <= 0) pBufferMgr->Free(this);
}

// Process-wide heap and buffer manager. They stay alive until the process ends, so the
// destructors of other process-wide objects can still release their buffers at unload.
extern CCRTHeap& g_heapmgr;
extern IArxMemMgr* _arxMemoryManager;
extern CArxBufferMgr& g_bufmgr;
extern IArxBufferMgr* _arxBufferManager;

}  // namespace ARX
