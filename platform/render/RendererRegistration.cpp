// Catalogue entries of the renderers.
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecRegistry.h"
#include "platform/graph/MediaType.h"
#include "platform/render/AudioRenderer.h"
#include "platform/render/VideoRenderer.h"

namespace vokt::codecs
{

// Appends one catalogue entry per renderer to the caller's list, leaving the entries already there
// in place. Each entry pairs the accepted input types with a factory, so no renderer exists until
// that factory is called.
void AppendRendererEntries(std::vector<FilterCatalogueEntry> &e)
{
    std::vector<std::pair<GUID, GUID>> video;
    // A listed pair is not yet a promise to connect: CheckInputType also wants a VideoInfo or
    // VideoInfo2 format block that yields a picture layout.
    for (const GUID &s :
         {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY,
          MEDIASUBTYPE_NV12, MEDIASUBTYPE_YV12, MEDIASUBTYPE_I420, MEDIASUBTYPE_IYUV})
        video.emplace_back(MEDIATYPE_Video, s);
    // The types come by value, so each call gets its own copy of the shared video list and can
    // move it into the entry.
    auto add = [&](CLSID id, const char *name, DWORD merit, std::vector<std::pair<GUID, GUID>> types, FilterFactory f) {
        FilterCatalogueEntry x;
        x.clsid = id;
        x.friendlyName = name;
        x.category = FilterCategory::Renderer;
        x.merit = merit;
        x.inputTypes = std::move(types);
        x.factory = std::move(f);
        e.push_back(std::move(x));
    };
    // The three video entries list the same types, so only merit ranks them: 0x200, 0x100 and 0
    // above normal.
    add(CLSID_EnhancedVideoRenderer, "Enhanced Video Renderer", MERIT_NORMAL + 0x200, video,
        [](ComPtr<IBaseFilter> *o) { return vokt::render::CreateVideoRenderer(RendererKind_Evr, o); });
    add(CLSID_VideoMixingRenderer9, "Video Mixing Renderer 9", MERIT_NORMAL + 0x100, video,
        [](ComPtr<IBaseFilter> *o) { return vokt::render::CreateVideoRenderer(RendererKind_Vmr9Windowless, o); });
    // The kind passed here only selects version 7; CreateVideoRenderer ignores the windowless
    // part, and the mode is set later through SetRenderingMode.
    add(CLSID_VideoMixingRenderer, "Video Mixing Renderer 7", MERIT_NORMAL, video,
        [](ComPtr<IBaseFilter> *o) { return vokt::render::CreateVideoRenderer(RendererKind_Vmr7Windowless, o); });
    add(CLSID_DSoundRender, "Default Audio Renderer", MERIT_PREFERRED,
        {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM},
         {MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT},
         {MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO}},
        [](ComPtr<IBaseFilter> *o) { return vokt::render::CreateAudioRenderer(o); });
}

} // namespace vokt::codecs
