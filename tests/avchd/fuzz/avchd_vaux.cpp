// The transparent overlay and the Vaux grabber on arbitrary Vaux samples. The first byte picks the
// overlay's layout and crop; the rest is a run of samples, each a length byte (0xFF: to the end) and that
// many bytes. Each sample is drawn into a small overlay frame, kept by the grabber and looked up in the
// store as the layer does.
#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "avchd/AVCAlphaTrans.h"
#include "avchd/AVCGrabberTrans.h"
#include "platform/graph/MediaSample.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int Run(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    HRESULT hr = S_OK;
    ComPtr<CAVCAlphaTrans> alpha(new CAVCAlphaTrans());
    alpha->SetFrameGeometry(96, 64);
    alpha->SetSceneDisplay(data[0] & 0x10 ? 1 : 0, 3, 1);
    alpha->SetTextLevels(200, 40, (data[0] >> 5) * 10, data[0] & 0x08);
    alpha->SetLayout(data[0] & 3, nullptr, data[0] & 4);
    alpha->SetItems(0xFFFFFF, data[0] & 0x40);
    alpha->SetFrameRate(25, 1);
    alpha->SetMetaSource(2, 0);
    if (data[0] & 0x80) alpha->CropToItems();
    std::vector<uint8_t> frame(size_t(alpha->OutputWidth()) * size_t(alpha->OutputHeight()) * 4);

    CMetaStore store;
    ComPtr<CAVCMetaGrabberTrans> grabber(new CAVCMetaGrabberTrans(&hr));
    grabber->SetStore(&store);
    REFERENCE_TIME t = 0;
    uint8_t empty = 0;
    for (size_t at = 1; at < size;) {
        const size_t n = data[at] == 0xFF ? size - at - 1 : std::min<size_t>(data[at], size - at - 1);
        ++at;
        std::vector<uint8_t> sample(data + at, data + at + n);
        uint8_t* bytes = sample.empty() ? &empty : sample.data();
        ComPtr<IMediaSample> in(new CMediaSample("in", nullptr, &hr, bytes, long(sample.size())));
        in->SetActualDataLength(long(sample.size()));
        // Every fourth sample steps back in time.
        REFERENCE_TIME start = (n & 3) == 3 ? t - 400000 : t, stop = start + 1;
        in->SetTime(&start, &stop);
        ComPtr<IMediaSample> out(new CMediaSample("out", nullptr, &hr, frame.data(), long(frame.size())));
        alpha->Transform(in.Get(), out.Get());
        grabber->Grab(bytes, sample.size(), &start);
        const AVCMetaRecord* record = nullptr;
        store.FindAVCRecord(start, &record);
        t += 400000;
        at += n;
    }
    return 0;
}


// Glyphs need a GUI application: one on the offscreen platform for the life of the process, as in the
// program (the leak check is told so).
void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_avchd_vaux";
    static char* argv[] = {name, nullptr};
    static const bool ready = [] {
        if (QCoreApplication::instance()) return true;
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
        __lsan::ScopedDisabler lifelong;
#endif
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QGuiApplication(argc, argv);
        // The fonts of every setting the first byte can choose, made once (the font library keeps them).
        for (int first = 0; first < 256; ++first) {
            const uint8_t one[] = {uint8_t(first), 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x19, 0x31, 0x23, 0x59, 0x50};
            Run(one, sizeof one);
        }
        return true;
    }();
    (void)ready;
}

} // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureApplication();
    return Run(data, size);
}
