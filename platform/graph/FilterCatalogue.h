#pragma once
// The catalogue of filters the program can create by class id: the stock filters of the graph layer
// register themselves, the codec layer adds its decoders, compressors and renderers. Intelligent
// connection picks from it by accepted input type and merit.
#include <QString>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/graph/GraphInterfaces.h"

enum class FilterCategory { VideoDecoder, AudioDecoder, VideoCompressor, AudioCompressor, Renderer, Other };

constexpr DWORD MERIT_PREFERRED = 0x800000;
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;

// Makes a new instance; fills *out and answers S_OK, or a failure code.
using FilterFactory = std::function<HRESULT(ComPtr<IBaseFilter>* out)>;

struct FilterCatalogueEntry {
    CLSID clsid{};
    QString friendlyName;
    FilterCategory category = FilterCategory::Other;
    DWORD merit = MERIT_DO_NOT_USE;
    // Accepted input (major type, subtype) pairs; GUID_NULL in either place matches anything.
    std::vector<std::pair<GUID, GUID>> inputTypes;
    FilterFactory factory;
    QString description;

    bool AcceptsInput(const GUID& major, const GUID& subtype) const;
};

class CFilterCatalogue {
public:
    // The process-wide catalogue, with the stock filters already registered.
    static CFilterCatalogue& Instance();

    // Adds the entry, replacing one with the same class id. E_INVALIDARG without a factory or class id.
    HRESULT Register(FilterCatalogueEntry entry);
    // True when an entry was removed.
    bool Unregister(REFCLSID clsid);

    std::optional<FilterCatalogueEntry> Find(REFCLSID clsid) const;
    // Entries of the category, by merit, highest first (registration order among equals).
    std::vector<FilterCatalogueEntry> Enumerate(FilterCategory category) const;
    std::vector<FilterCatalogueEntry> All() const;
    // Entries accepting the input pair with at least minMerit, highest merit first. A null subtype
    // asks for any subtype of the major type.
    std::vector<FilterCatalogueEntry> FindByInputType(const GUID& major, const GUID& subtype,
                                                      DWORD minMerit = 0) const;

    // REGDB_E_CLASSNOTREG for an unknown id; otherwise the factory's answer.
    HRESULT CreateInstance(REFCLSID clsid, ComPtr<IBaseFilter>* out) const;

private:
    CFilterCatalogue();
    mutable std::mutex m_lock;
    std::vector<FilterCatalogueEntry> m_entries; // guarded by m_lock
};

// Creates a filter of the class from the catalogue; REGDB_E_CLASSNOTREG when it is not registered.
HRESULT CoCreateInstance(REFCLSID clsid, ComPtr<IBaseFilter>& out);

// Registers the graph layer's own filters (called once by the catalogue itself).
void RegisterStockFilters(CFilterCatalogue& catalogue);
