// Reference-counted copy-on-write buffers of trivially copyable elements.
#pragma once

#include <type_traits>

#include "arx/arxexcept.h"
#include "arx/arxmem.h"

namespace ARX {

// GetBuffer / ReleaseBufferSetLength flag: zero the elements that become available.
inline constexpr unsigned ARXBUF_ZEROFILL = 0x40;

namespace detail {
// Makes the block at *ppData writable for n elements (copy when shared, grow when
// too small) and stores the block to use in *ppData. Throws on failure, leaving the
// block as it was.
void BufferPrepareWrite(CBufferData** ppData, int n, int nElementSize);
// A fresh copy of n elements (length n) from manager mgr.
CBufferData* BufferAllocateCopy(IArxBufferMgr* mgr, const void* src, int n, int nElementSize);
}  // namespace detail

template <typename T>
class CSimpleBufferT {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements are copied bytewise");
    static_assert(sizeof(T) <= 16, "the nil block terminates elements of up to 16 bytes");

public:
    explicit CSimpleBufferT(IArxBufferMgr* mgr) noexcept { Attach(mgr->GetNilBuffer()); }

    // Null data with n != 0, or n < 0, throws ARX_E_INVALIDARG.
    CSimpleBufferT(const T* data, int n, IArxBufferMgr* mgr) {
        if (n < 0 || (data == nullptr && n != 0)) ArxThrow(ARX_E_INVALIDARG);
        Attach(detail::BufferAllocateCopy(mgr, data, n, sizeof(T)));
    }

    CSimpleBufferT(const CSimpleBufferT& src) {
        CBufferData* s = src.GetData();
        if (s->IsLocked()) {
            Attach(detail::BufferAllocateCopy(s->pBufferMgr->Clone(), src.m_pData, s->nDataLength, sizeof(T)));
        } else {
            s->AddRef();
            Attach(s);
        }
    }

    ~CSimpleBufferT() { GetData()->Release(); }

    CSimpleBufferT& operator=(const CSimpleBufferT& src) {
        CBufferData* s = src.GetData();
        CBufferData* old = GetData();
        if (s == old) return *this;
        if (old->IsLocked() || s->pBufferMgr != old->pBufferMgr || s->IsLocked()) {
            SetCBuffer(src.m_pData, s->nDataLength);
        } else {
            s->AddRef();
            old->Release();
            Attach(s);
        }
        return *this;
    }

    const T* GetCBuffer() const noexcept { return m_pData; }
    int GetLength() const noexcept { return GetData()->nDataLength; }
    int GetAllocLength() const noexcept { return GetData()->nAllocLength; }
    bool IsEmpty() const noexcept { return GetLength() == 0; }
    IArxBufferMgr* GetManager() const noexcept { return GetData()->pBufferMgr; }
    const T& operator[](int i) const noexcept { return m_pData[i]; }

    // Writable pointer at the present length.
    T* GetBuffer() {
        PrepareWrite(GetLength());
        return m_pData;
    }

    // Writable pointer with room for n elements; ARXBUF_ZEROFILL zeroes the elements
    // from the length up to the capacity.
    T* GetBuffer(int n, unsigned flags = 0) {
        if (n < 0) ArxThrow(ARX_E_INVALIDARG);
        PrepareWrite(n);
        if (flags & ARXBUF_ZEROFILL) {
            CBufferData* d = GetData();
            API::memzero(m_pData + d->nDataLength,
                         sizeof(T) * static_cast<std::size_t>(d->nAllocLength - d->nDataLength + 1));
        }
        return m_pData;
    }

    // n < 0 or n > capacity throws ARX_E_INVALIDARG; a shared block is copied first so
    // that the other holders keep their length.
    void SetLength(int n) {
        CBufferData* d = GetData();
        if (n < 0 || n > d->nAllocLength) ArxThrow(ARX_E_INVALIDARG);
        if (d->IsNil()) return;  // n is 0 and the nil block is already terminated
        if (d->IsShared()) PrepareWrite(n);
        d = GetData();
        d->nDataLength = n;
        API::memzero(m_pData + n, sizeof(T));
    }

    void ReleaseBufferSetLength(int n, unsigned flags = 0) {
        const int old = GetLength();
        SetLength(n);
        if ((flags & ARXBUF_ZEROFILL) && n > old)
            API::memzero(m_pData + old, sizeof(T) * static_cast<std::size_t>(n - old));
    }

    T* GetBufferSetLength(int n, unsigned flags = 0) {
        GetBuffer(n, flags);
        SetLength(n);
        return m_pData;
    }

    void Preallocate(int n) {
        if (n < 0) ArxThrow(ARX_E_INVALIDARG);
        PrepareWrite(n);
    }

    // Replaces the content by n elements; data may lie inside this buffer.
    void SetCBuffer(const T* data, int n) {
        if (n == 0) {
            Empty();
            return;
        }
        if (data == nullptr || n < 0) ArxThrow(ARX_E_INVALIDARG);
        const long off = OffsetInside(data);
        PrepareWrite(n);
        const T* src = off >= 0 ? m_pData + off : data;
        API::memmove(m_pData, src, sizeof(T) * static_cast<std::size_t>(n));
        SetLength(n);
    }

    // Adds n elements at the end; data may lie inside this buffer.
    void Append(const T* data, int n) {
        if (n == 0) return;
        if (data == nullptr || n < 0) ArxThrow(ARX_E_INVALIDARG);
        const int len = GetLength();
        if (n > 0x7FFFFFF0 - len) ArxThrow(ARX_E_OUTOFMEMORY);
        const long off = OffsetInside(data);
        PrepareWrite(len + n);
        const T* src = off >= 0 ? m_pData + off : data;
        API::memmove(m_pData + len, src, sizeof(T) * static_cast<std::size_t>(n));
        SetLength(len + n);
    }

    void Append(const CSimpleBufferT& other) {
        // Take a reference first: other may be this buffer.
        const CSimpleBufferT keep(other);
        Append(keep.m_pData, keep.GetLength());
    }

    // A locked block only gets length 0; otherwise the nil block is attached.
    void Empty() noexcept {
        CBufferData* d = GetData();
        if (d->IsLocked()) {
            d->nDataLength = 0;
            API::memzero(m_pData, sizeof(T));
            return;
        }
        if (d->IsNil()) return;
        IArxBufferMgr* mgr = d->pBufferMgr;
        d->Release();
        Attach(mgr->GetNilBuffer());
    }

    // Makes the block private to this buffer and keeps it so (assignments copy) until
    // UnlockBuffer.
    T* LockBuffer() {
        T* p = GetBuffer();  // never the nil block: an empty buffer gets a block of its own
        GetData()->Lock();
        return p;
    }
    void UnlockBuffer() noexcept {
        CBufferData* d = GetData();
        if (!d->IsNil()) d->Unlock();
    }
    bool IsLocked() const noexcept { return GetData()->IsLocked(); }

protected:
    CBufferData* GetData() const noexcept {
        return reinterpret_cast<CBufferData*>(const_cast<T*>(m_pData)) - 1;
    }

private:
    void Attach(CBufferData* d) noexcept { m_pData = static_cast<T*>(d->data()); }

    void PrepareWrite(int n) {
        CBufferData* d = GetData();
        if (!d->IsShared() && d->nAllocLength >= n && !d->IsNil()) return;
        detail::BufferPrepareWrite(&d, n, sizeof(T));
        Attach(d);
    }

    // Element offset of p when it lies within this buffer's content, else -1.
    long OffsetInside(const T* p) const noexcept {
        const CBufferData* d = GetData();
        const auto b = reinterpret_cast<std::uintptr_t>(m_pData);
        const auto q = reinterpret_cast<std::uintptr_t>(p);
        if (q < b || q > b + sizeof(T) * static_cast<std::size_t>(d->nDataLength)) return -1;
        return static_cast<long>((q - b) / sizeof(T));
    }

    T* m_pData;
};

// A buffer bound to the process-wide buffer manager.
template <typename T>
class CBufferT : public CSimpleBufferT<T> {
public:
    CBufferT() noexcept : CSimpleBufferT<T>(_arxBufferManager) {}
    CBufferT(const T* data, int n) : CSimpleBufferT<T>(data, n, _arxBufferManager) {}
    CBufferT(const CSimpleBufferT<T>& src) : CSimpleBufferT<T>(src) {}
    CBufferT(const CBufferT& src) : CSimpleBufferT<T>(src) {}
    CBufferT& operator=(const CSimpleBufferT<T>& src) {
        CSimpleBufferT<T>::operator=(src);
        return *this;
    }
    CBufferT& operator=(const CBufferT& src) {
        CSimpleBufferT<T>::operator=(src);
        return *this;
    }
};

using CByteBuffer = CBufferT<unsigned char>;
using CCharBuffer = CBufferT<char>;

}  // namespace ARX
