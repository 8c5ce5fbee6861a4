// Strings kept in a character buffer (length in characters, zero-terminated).
#pragma once

#include <cstdarg>
#include <type_traits>

#include "arx/arxbuffer.h"

namespace ARX {

// Keeps the text in a CSimpleBufferT of XCHAR and forwards nearly every operation to it, so
// lengths and capacities are counted in characters; the string itself adds only the
// zero-terminator handling: null-safe lengths in CharLength, the terminator scan in ReleaseBuffer
// and the range check in GetAt.
template <typename XCHAR>
class CSimpleStringT {
public:
    explicit CSimpleStringT(IArxBufferMgr* mgr) noexcept : m_buf(mgr) {}
    CSimpleStringT(const XCHAR* psz, IArxBufferMgr* mgr) : m_buf(mgr) { SetString(psz); }
    CSimpleStringT(const XCHAR* pch, int n, IArxBufferMgr* mgr) : m_buf(mgr) { SetString(pch, n); }
    CSimpleStringT(const CSimpleStringT&) = default;
    CSimpleStringT& operator=(const CSimpleStringT&) = default;
    ~CSimpleStringT() = default;

    CSimpleStringT& operator=(const XCHAR* psz) {
        SetString(psz);
        return *this;
    }
    CSimpleStringT& operator+=(const CSimpleStringT& s) {
        Append(s);
        return *this;
    }
    CSimpleStringT& operator+=(const XCHAR* psz) {
        Append(psz);
        return *this;
    }
    CSimpleStringT& operator+=(XCHAR ch) {
        AppendChar(ch);
        return *this;
    }

    int GetLength() const noexcept { return m_buf.GetLength(); }
    int GetAllocLength() const noexcept { return m_buf.GetAllocLength(); }
    bool IsEmpty() const noexcept { return m_buf.IsEmpty(); }
    const XCHAR* GetString() const noexcept { return m_buf.GetCBuffer(); }
    operator const XCHAR*() const noexcept { return m_buf.GetCBuffer(); }
    // Valid indices are 0 to GetLength() - 1; for "abc", GetAt(3) throws ARX_E_INVALIDARG instead
    // of returning the terminator.
    XCHAR GetAt(int i) const {
        if (i < 0 || i >= GetLength()) ArxThrow(ARX_E_INVALIDARG);
        return m_buf.GetCBuffer()[i];
    }
    IArxBufferMgr* GetManager() const noexcept { return m_buf.GetManager(); }

    void Empty() noexcept { m_buf.Empty(); }

    // A null text empties the string.
    void SetString(const XCHAR* psz) { SetString(psz, CharLength(psz)); }
    // The first n characters of pch (pch may lie inside this string).
    void SetString(const XCHAR* pch, int n) { m_buf.SetCBuffer(pch, n); }

    // CharLength gives 0 for a null text, so a null psz reaches the buffer as a count of 0.
    void Append(const XCHAR* psz) { Append(psz, CharLength(psz)); }
    void Append(const XCHAR* pch, int n) { m_buf.Append(pch, n); }
    void Append(const CSimpleStringT& s) { m_buf.Append(s.m_buf); }
    // Passes the address of the local copy with a count of 1, so no terminator is needed for a
    // single character.
    void AppendChar(XCHAR ch) { m_buf.Append(&ch, 1); }

    XCHAR* GetBuffer() { return m_buf.GetBuffer(); }
    XCHAR* GetBuffer(int n) { return m_buf.GetBuffer(n); }
    XCHAR* GetBufferSetLength(int n) { return m_buf.GetBufferSetLength(n); }
    void Preallocate(int n) { m_buf.Preallocate(n); }
    void SetLength(int n) { m_buf.SetLength(n); }
    void ReleaseBufferSetLength(int n) { m_buf.ReleaseBufferSetLength(n); }
    // n < 0: the length up to the first zero character within the capacity.
    void ReleaseBuffer(int n = -1) {
        // The scan is bounded by the capacity, so a caller who filled every slot gets n =
        // capacity. Example: capacity 7 holding "hi" followed by a zero gives n = 2.
        if (n < 0) {
            const XCHAR* p = m_buf.GetCBuffer();
            const int cap = m_buf.GetAllocLength();
            n = 0;
            while (n < cap && p[n] != XCHAR(0)) ++n;
        }
        m_buf.SetLength(n);
    }
    XCHAR* LockBuffer() { return m_buf.LockBuffer(); }
    void UnlockBuffer() noexcept { m_buf.UnlockBuffer(); }

    const CSimpleBufferT<XCHAR>& GetBufferObject() const noexcept { return m_buf; }

protected:
    // Counts up to the first zero character; a null pointer gives 0, so null and empty texts are
    // treated alike by every caller.
    static int CharLength(const XCHAR* psz) noexcept {
        if (!psz) return 0;
        int n = 0;
        while (psz[n] != XCHAR(0)) ++n;
        return n;
    }

    CSimpleBufferT<XCHAR> m_buf;
};

template <typename XCHAR>
class ChTraitsEx;

template <>
class ChTraitsEx<char> {
public:
    static int SafeStringLength(const char* psz) noexcept { return API::SafeStringLength(psz); }
    // Characters that format would produce (without the terminator), or -1.
    static int GetFormattedLength(const char* fmt, va_list args) noexcept;
    // Formats into dst of room characters plus terminator; returns the full length or -1.
    static int Format(char* dst, int room, const char* fmt, va_list args) noexcept;
};

template <typename XCHAR, class ChTraits>
class StrTraitARX : public ChTraits {
public:
    // Every CStringT built without an explicit manager draws its storage from the process-wide
    // buffer manager.
    static IArxBufferMgr* GetDefaultManager() noexcept { return _arxBufferManager; }
};

template <typename BaseType, class StringTraits>
class CStringT : public CSimpleStringT<BaseType> {
    using Base = CSimpleStringT<BaseType>;
    // ChTraitsEx is specialised only for char, so any other character type would have no
    // formatting traits.
    static_assert(std::is_same_v<BaseType, char>, "strings are narrow");

public:
    CStringT() noexcept : Base(StringTraits::GetDefaultManager()) {}
    CStringT(const BaseType* psz) : Base(psz, StringTraits::GetDefaultManager()) {}
    CStringT(const BaseType* pch, int n) : Base(pch, n, StringTraits::GetDefaultManager()) {}
    CStringT(const CSimpleStringT<BaseType>& s) : Base(s) {}
    CStringT(const CStringT&) = default;
    CStringT& operator=(const CStringT&) = default;
    CStringT& operator=(const CSimpleStringT<BaseType>& s) {
        Base::operator=(s);
        return *this;
    }
    CStringT& operator=(const BaseType* psz) {
        Base::SetString(psz);
        return *this;
    }

    // A null psz is compared as the empty text; strcmp stops at the first zero character on either
    // side.
    int Compare(const BaseType* psz) const noexcept {
        return std::strcmp(Base::GetString(), psz ? psz : "");
    }
    // Unlike Compare, this checks the lengths and then every byte, so characters after an embedded
    // zero also count.
    friend bool operator==(const CStringT& a, const CStringT& b) noexcept {
        return a.GetLength() == b.GetLength() &&
               API::memcmp(a.GetString(), b.GetString(), static_cast<std::size_t>(a.GetLength())) == 0;
    }
    friend bool operator==(const CStringT& a, const BaseType* b) noexcept { return a.Compare(b) == 0; }

    // printf-style formatting; a null format throws ARX_E_INVALIDARG. Room for at least
    // 1024 characters is reserved, more when the text needs it.
    [[gnu::format(printf, 2, 3)]] void Format(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        // Every va_start needs a matching va_end, so the exception path ends the list before
        // rethrowing.
        try {
            FormatV(fmt, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }

    void FormatV(const BaseType* fmt, va_list args) {
        if (fmt == nullptr) ArxThrow(ARX_E_INVALIDARG);
        va_list probe;
        // The length pass consumes a va_list, so it works on a copy and leaves args unread for the
        // second pass.
        va_copy(probe, args);
        const int len = StringTraits::GetFormattedLength(fmt, probe);
        va_end(probe);
        if (len < 0) ArxThrow(ARX_E_INVALIDARG);
        // Format into a fresh buffer: the arguments may point into this string.
        CSimpleBufferT<BaseType> out(Base::GetManager());
        // At least 1024 characters are reserved. Example: len 10 reserves 1024, while len 3000
        // reserves 3000.
        BaseType* p = out.GetBuffer(len > 1024 ? len : 1024);
        StringTraits::Format(p, len, fmt, args);
        out.SetLength(len);
        // The old text is replaced only after formatting succeeded, so a throw earlier in this
        // method leaves the string unchanged.
        Base::m_buf = out;
    }

    [[gnu::format(printf, 2, 3)]] void AppendFormat(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        // The tail is formatted on its own and appended afterwards, so arguments that point into
        // this string are read before it changes, and a throw leaves it untouched.
        CStringT tail;
        try {
            tail.FormatV(fmt, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        Base::Append(tail);
    }
};

using CArxStringA = CStringT<char, StrTraitARX<char, ChTraitsEx<char> > >;
using CStringA = CArxStringA;

}  // namespace ARX
