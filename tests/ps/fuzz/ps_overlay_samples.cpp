// Fuzz target: the program-stream transparent overlay on arbitrary frame-information samples (the bytes
// after two option bytes), in every layout with and without the crop, and every item text of the
// record those bytes hold.
#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"
#include "ps/PSAlphaTrans.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The application and the glyph cache live as long as the process, as in the program.
void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_ps_overlay_samples";
    static char* argv[] = {name, nullptr};
    static const bool ready = [] {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
        __lsan::ScopedDisabler lifelong;
#endif
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QGuiApplication(argc, argv);
        // The font library's first use keeps its own state for the process.
        for (int kind = 0; kind < 3; ++kind) {
            ps::CPSBurnInDrawing warm;
            warm.SetPositions(kind, nullptr, false);
            warm.Prepare(160, 120, {1, 1}, false);
        }
        return true;
    }();
    (void)ready;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureApplication();
    if (size < 2) return 0;
    const uint8_t o0 = data[0], o1 = data[1];
    const std::span<const uint8_t> body(data + 2, size - 2);
    static constexpr int32_t kSources[5] = {2, 4, 6, 7, 8};

    ComPtr<CPSAlphaTrans> a(new CPSAlphaTrans());
    a->SetOutputSize(160 + 32 * (o0 & 3), 120);
    a->SetPositions(body.size() >= 64 ? body.data() : nullptr, (o0 >> 2) % 3, o0 & 0x10);
    a->SetItems(0xFFFFFFu >> (o1 & 7), o1 & 8);
    a->SetTextLevels(200, 40, (o1 >> 4) * 7, o0 & 0x20);
    a->SetDateSource(kSources[(o1 >> 4) % 5], int64_t(o0) << 40);
    a->SetTextOptions(1 + o1 % 3, o0 & 1, o0 & 0x40, o0 & 0x80);
    a->SetFrameRate(1001, 30000);
    if (o1 & 0x80) a->CropToItems();
    CMediaType out;
    out.majortype = MEDIATYPE_Video;
    out.subtype = MEDIASUBTYPE_ARGB32;
    VIDEOINFOHEADER v{};
    v.bmiHeader.biWidth = a->OutputWidth();
    v.bmiHeader.biHeight = a->OutputHeight();
    v.bmiHeader.biBitCount = 32;
    SetVideoInfoFormat(out, v);
    a->SetMediaType(PINDIR_OUTPUT, &out);
    if (a->OutputWidth() <= 0 || a->OutputHeight() <= 0) return 0;
    std::vector<uint8_t> frame(size_t(a->OutputWidth()) * size_t(a->OutputHeight()) * 4);
    std::vector<uint8_t> sample(body.begin(), body.end());
    for (int i = 0; i < 2; ++i) {
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> in(new CMediaSample("in", nullptr, &hr, sample.data(), long(sample.size())));
        in->SetActualDataLength(long(sample.size()));
        REFERENCE_TIME s = 333666 * i, e = s + 1;
        in->SetTime(&s, &e);
        ComPtr<IMediaSample> o(new CMediaSample("out", nullptr, &hr, frame.data(), long(frame.size())));
        a->Transform(in.Get(), o.Get());
    }
    // The record's texts for both drawing filters.
    if (body.size() >= 247) {
        ps::BurnFrame f;
        f.record = body.data();
        f.pictureType = o0;
        int32_t noShift[6] = {};
        f.hasDate = ps::BurnFrameDate(2, 0, 0, f.record, o1 & 1, noShift, &f.date);
        f.streamDate = f.hasDate;
        ps::BurnTextSettings s;
        s.sourceKind = 2;
        s.decimalGps = o0 & 1;
        s.imperial = o0 & 2;
        CTimeFormatter formatter;
        for (ps::TextUse use : {ps::TextUse::Layer, ps::TextUse::Alpha}) {
            s.use = use;
            for (int slot = 0; slot < ps::kBurnItemCount; ++slot) (void)ps::BurnItemText(slot, f, s, formatter);
        }
    }
    return 0;
}
