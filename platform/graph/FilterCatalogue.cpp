/*
 * Keeps the creatable filters in one vector and answers lookups by class id, category or accepted
 * input. Register fills the list, and CreateInstance runs the factory stored with an entry. m_lock
 * guards the vector, and results leave as copies, so a caller can keep or sort them while another
 * thread registers or removes entries. The free CoCreateInstance goes through the one instance
 * that Instance() builds on first use.
 */
#include "platform/graph/FilterCatalogue.h"

#include <algorithm>

bool FilterCatalogueEntry::AcceptsInput(const GUID& major, const GUID& subtype) const
{
    for (const auto& [m, s] : inputTypes) {
        // A null GUID on either side matches, so a query with a null subtype accepts an entry that
        // lists a specific one, as long as the major types agree.
        const bool majorOk = m.IsNull() || major.IsNull() || m == major;
        const bool subOk = s.IsNull() || subtype.IsNull() || s == subtype;
        if (majorOk && subOk) return true;
    }
    return false;
}

CFilterCatalogue& CFilterCatalogue::Instance()
{
    // The object is left undeleted, so it stays usable while other statics are destroyed.
    // RegisterStockFilters gets it as an argument, because calling Instance() from inside this
    // initializer would re-enter an unfinished static.
    static CFilterCatalogue* catalogue = [] {
        auto* c = new CFilterCatalogue();
        RegisterStockFilters(*c);
        return c;
    }();
    return *catalogue;
}

CFilterCatalogue::CFilterCatalogue() = default;

HRESULT CFilterCatalogue::Register(FilterCatalogueEntry entry)
{
    if (!entry.factory || entry.clsid.IsNull()) return E_INVALIDARG;
    std::lock_guard lk(m_lock);
    for (auto& e : m_entries) {
        if (e.clsid == entry.clsid) {
            // Replacing in place keeps the entry's position, and so its rank among equal merits.
            e = std::move(entry);
            return S_OK;
        }
    }
    m_entries.push_back(std::move(entry));
    return S_OK;
}

bool CFilterCatalogue::Unregister(REFCLSID clsid)
{
    std::lock_guard lk(m_lock);
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) { return e.clsid == clsid; });
    if (it == m_entries.end()) return false;
    m_entries.erase(it);
    return true;
}

std::optional<FilterCatalogueEntry> CFilterCatalogue::Find(REFCLSID clsid) const
{
    std::lock_guard lk(m_lock);
    for (const auto& e : m_entries)
        if (e.clsid == clsid) return e;
    return std::nullopt;
}

namespace {
void SortByMerit(std::vector<FilterCatalogueEntry>& v)
{
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.merit > b.merit; });
}
} // namespace

std::vector<FilterCatalogueEntry> CFilterCatalogue::Enumerate(FilterCategory category) const
{
    std::vector<FilterCatalogueEntry> out;
    {
        std::lock_guard lk(m_lock);
        for (const auto& e : m_entries)
            if (e.category == category) out.push_back(e);
    }
    SortByMerit(out);
    return out;
}

std::vector<FilterCatalogueEntry> CFilterCatalogue::All() const
{
    std::lock_guard lk(m_lock);
    return m_entries;
}

std::vector<FilterCatalogueEntry> CFilterCatalogue::FindByInputType(const GUID& major, const GUID& subtype,
                                                                    DWORD minMerit) const
{
    std::vector<FilterCatalogueEntry> out;
    {
        std::lock_guard lk(m_lock);
        for (const auto& e : m_entries)
            if (e.merit >= minMerit && e.AcceptsInput(major, subtype)) out.push_back(e);
    }
    SortByMerit(out);
    return out;
}

HRESULT CFilterCatalogue::CreateInstance(REFCLSID clsid, ComPtr<IBaseFilter>* out) const
{
    if (!out) return E_POINTER;
    *out = nullptr;
    FilterFactory factory;
    {
        std::lock_guard lk(m_lock);
        for (const auto& e : m_entries)
            if (e.clsid == clsid) factory = e.factory;
    }
    // The factory runs outside the lock: a filter's constructor may consult the catalogue itself.
    if (!factory) return REGDB_E_CLASSNOTREG;
    HRESULT hr = factory(out);
    // A factory that reports success without filling *out is turned into a failure, so success
    // here means a non-null pointer.
    if (SUCCEEDED(hr) && !*out) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) *out = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, ComPtr<IBaseFilter>& out)
{
    return CFilterCatalogue::Instance().CreateInstance(clsid, &out);
}
