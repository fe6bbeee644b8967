/*
 * Keeps named values in a vector of pairs and finds them by linear search, so listing by index
 * follows the order of first writing. Reading, writing and listing each reject null pointers, then
 * hold the one lock for the whole search and copy.
 */
#include "platform/avi/MediaPropertyBag.h"

HRESULT CMediaPropertyBag::Read(const QString& name, VARIANT* pVar, IErrorLog*)
{
    if (!pVar) return E_POINTER;
    std::lock_guard lk(m_lock);
    for (const auto& [n, v] : m_props) {
        if (n == name) {
            *pVar = v;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT CMediaPropertyBag::Write(const QString& name, const VARIANT* pVar)
{
    if (!pVar) return E_POINTER;
    std::lock_guard lk(m_lock);
    for (auto& [n, v] : m_props) {
        if (n == name) {
            // Replacing in place keeps the name's index, so a rewrite does not shift the entries
            // after it.
            v = *pVar;
            return S_OK;
        }
    }
    m_props.emplace_back(name, *pVar);
    return S_OK;
}

HRESULT CMediaPropertyBag::EnumProperty(ULONG i, QString* pName, VARIANT* pVar)
{
    if (!pName || !pVar) return E_POINTER;
    std::lock_guard lk(m_lock);
    if (i >= m_props.size()) return E_INVALIDARG;
    *pName = m_props[i].first;
    *pVar = m_props[i].second;
    return S_OK;
}

HRESULT CreateMediaPropertyBag(ComPtr<IMediaPropertyBag>* ppBag)
{
    if (!ppBag) return E_POINTER;
    *ppBag = ComPtr<IMediaPropertyBag>(new CMediaPropertyBag());
    return S_OK;
}
