// Intrusive reference counting: the interface, its implementation and the owning pointer.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "arx/arxdef.h"

namespace ARX {

class ISmartObject {
public:
    virtual ~ISmartObject() = default;
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;
};

// T derives from ISmartObject; the count starts at 0.
template <class T>
class CSmartObject : public T {
public:
    template <typename... Args>
    explicit CSmartObject(Args&&... args) : T(std::forward<Args>(args)...) {}
    ~CSmartObject() override = default;

    // A new object with count 1 in *pp; 0 on success, 1 if none could be made.
    static int CreateInstance(T** pp) {
        if (pp == nullptr) return 1;
        *pp = nullptr;
        CSmartObject* p = nullptr;
        try {
            p = new (std::nothrow) CSmartObject();
        } catch (...) {
            return 1;
        }
        if (p == nullptr) return 1;
        *pp = p;
        p->AddRef();
        return 0;
    }

    std::int32_t AddRef() override { return API::SafeIncrement(&m_nRef); }
    std::int32_t Release() override {
        const std::int32_t n = API::SafeDecrement(&m_nRef);
        if (n == 0) delete this;
        return n;
    }

    std::int32_t m_nRef = 0;
};

template <class T>
class CSmartPtr {
public:
    CSmartPtr() noexcept = default;
    CSmartPtr(T* p) : m_p(p) {  // takes a reference
        if (m_p) m_p->AddRef();
    }
    CSmartPtr(const CSmartPtr& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    CSmartPtr(CSmartPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~CSmartPtr() { Release(); }

    // Reference the new object first, then release the old one: self-assignment is safe.
    CSmartPtr& operator=(const CSmartPtr& o) { return Assign(o.m_p); }
    CSmartPtr& operator=(T* p) { return Assign(p); }
    CSmartPtr& operator=(CSmartPtr&& o) noexcept {
        if (this != &o) {
            T* old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    // Releases the object, if any, and becomes null.
    void Release() noexcept {
        T* p = m_p;
        m_p = nullptr;
        if (p) p->Release();
    }
    // Takes over a pointer whose reference the caller already holds.
    void Attach(T* p) noexcept {
        Release();
        m_p = p;
    }
    T* Detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    // Address of the held pointer for out-parameters; a held object is released first.
    T** operator&() noexcept {
        Release();
        return &m_p;
    }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    operator T*() const noexcept { return m_p; }
    T* Get() const noexcept { return m_p; }

private:
    CSmartPtr& Assign(T* p) {
        if (p) p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old) old->Release();
        return *this;
    }

    T* m_p = nullptr;
};

}  // namespace ARX
