#pragma once
// Making one of the program's own media objects without exceptions.
#include <new>

#include "platform/RefCounted.h"

// A new default-made object held in *out: E_POINTER without `out`, E_OUTOFMEMORY when it cannot be made.
template <class T>
HRESULT CreateComObject(ComPtr<T>* out)
{
    if (!out) return E_POINTER;
    T* made = new (std::nothrow) T();
    if (!made) return E_OUTOFMEMORY;
    *out = made;
    return S_OK;
}
