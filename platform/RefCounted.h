#pragma once
// Intrusive reference counting for media objects, with a smart pointer.
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/Types.h"

// Every interface of a media object derives virtually from IUnknown, so one object has one count
// whichever of its faces a ComPtr holds.
struct IUnknown {
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Implements the count. Starts at 0; the first ComPtr takes it to 1.
class CRefCounted : public virtual IUnknown {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    ULONG RefCount() const { return m_refs.load(); }

protected:
    CRefCounted() = default;
    CRefCounted(const CRefCounted&) = delete;
    CRefCounted& operator=(const CRefCounted&) = delete;
    ~CRefCounted() override = default;

private:
    std::atomic<ULONG> m_refs{0};
};

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o)
    {
        ComPtr(o).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept
    {
        ComPtr(std::move(o)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p)
    {
        ComPtr(p).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        Reset();
        return *this;
    }

    void Reset()
    {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }
    // Takes over a pointer whose reference the caller already holds.
    void Attach(T* p)
    {
        Reset();
        m_p = p;
    }
    T* Detach() { return std::exchange(m_p, nullptr); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.m_p == b.m_p; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.m_p == nullptr; }

    // Typed query: the object's other face, or null ("QueryInterface").
    template <class U>
    ComPtr<U> As() const
    {
        return ComPtr<U>(dynamic_cast<U*>(m_p));
    }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args)
{
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

template <class T>
void SafeRelease(ComPtr<T>& p)
{
    p.Reset();
}
