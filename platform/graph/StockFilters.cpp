#include "platform/avi/AviDvCatalogue.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FileWriter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/InfTee.h"
#include "platform/graph/NullRenderer.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

namespace {
template <class F>
FilterFactory Factory()
{
    return [](ComPtr<IBaseFilter>* out) {
        HRESULT hr = S_OK;
        ComPtr<IBaseFilter> f(new F(&hr));
        if (FAILED(hr)) return hr;
        *out = f;
        return S_OK;
    };
}
} // namespace

void RegisterStockFilters(CFilterCatalogue& c)
{
    // The stock filters are never picked by intelligent connection on their own (merit "do not use"):
    // graphs add them by name.
    c.Register({CLSID_NullRenderer, "Null Renderer", FilterCategory::Renderer, MERIT_DO_NOT_USE,
                {{GUID_NULL, GUID_NULL}}, Factory<CNullRenderer>(), {}});
    c.Register({CLSID_InfTee, "Infinite Pin Tee Filter", FilterCategory::Other, MERIT_DO_NOT_USE,
                {{GUID_NULL, GUID_NULL}}, Factory<CInfTee>(), {}});
    c.Register({CLSID_FileWriter, "File writer", FilterCategory::Renderer, MERIT_DO_NOT_USE,
                {{GUID_NULL, GUID_NULL}}, Factory<CFileWriter>(), {}});
    c.Register({CLSID_AsyncReader, "File Source (Async.)", FilterCategory::Other, MERIT_DO_NOT_USE, {},
                Factory<CAsyncFileSource>(), {}});
    c.Register({CLSID_MPEG2Demultiplexer, "MPEG-2 Demultiplexer", FilterCategory::Other, MERIT_DO_NOT_USE, {},
                Factory<CMpeg2Demultiplexer>(), {}});
    // The AVI and DV multiplexing filters of platform/avi and platform/dv.
    RegisterAviDvFilters(c);
}
