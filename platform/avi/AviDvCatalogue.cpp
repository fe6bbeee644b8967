/*
 * Fills the filter catalogue with the DV splitter and the DV and AVI multiplexers, each with its
 * merit, input types and a factory made from one template, so creating a filter and reporting its
 * failure work alike for the three.
 */
#include "platform/avi/AviDvCatalogue.h"

#include "platform/avi/AviMuxFilter.h"
#include "platform/dv/DvFilters.h"

namespace {

// The constructor can only report failure through hr, so it is checked before *out is assigned; on
// failure *out keeps its old value.
template <class F>
FilterFactory FactoryOf()
{
    return [](ComPtr<IBaseFilter>* out) -> HRESULT {
        if (!out) return E_POINTER;
        HRESULT hr = S_OK;
        ComPtr<IBaseFilter> f(new F(&hr));
        if (FAILED(hr)) return hr;
        *out = f;
        return S_OK;
    };
}

} // namespace

void RegisterAviDvFilters(CFilterCatalogue& catalogue)
{
    // The splitter may be put in by intelligent connection (an interleaved DV pin to a decoder); the
    // multiplexers only ever by name.
    catalogue.Register({CLSID_DVSplitter, QStringLiteral("DV Splitter"), FilterCategory::Other, MERIT_NORMAL,
                        {{MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd}}, FactoryOf<vokt::dv::CDVSplitterFilter>(),
                        QStringLiteral("Splits interleaved DV into DV video and PCM audio")});
    catalogue.Register({CLSID_DVMux, QStringLiteral("DV Mux"), FilterCategory::Other, MERIT_DO_NOT_USE,
                        {{MEDIATYPE_Video, MEDIASUBTYPE_dvsd}, {MEDIATYPE_Audio, MEDIASUBTYPE_PCM}},
                        FactoryOf<vokt::dv::CDVMuxFilter>(),
                        QStringLiteral("Writes PCM audio into DV frames: interleaved DV out")});
    // The null subtypes leave the format open here; the input pin's CheckMediaType decides what
    // can really be stored.
    catalogue.Register({CLSID_AviDest, QStringLiteral("AVI Mux"), FilterCategory::Other, MERIT_DO_NOT_USE,
                        {{MEDIATYPE_Interleaved, GUID_NULL}, {MEDIATYPE_Video, GUID_NULL}, {MEDIATYPE_Audio, GUID_NULL}},
                        FactoryOf<vokt::avi::CAviMuxFilter>(), QStringLiteral("OpenDML AVI multiplexer")});
}
