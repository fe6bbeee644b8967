// Fuzz target: the DV player's metadata panel on arbitrary sample bytes (whole frames, as the raw and
// type-1 roads deliver them, and the AVI demultiplexer's meta samples), with its settings and the
// sample times taken from the first bytes; then every item formatter on what it decoded.
#include <QGuiApplication>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dv/DVMetaPanel.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The application and the glyph sets of both panel heights live as long as the process, as in the
// program; the leak check is told so.
void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_meta_panel";
    static char* argv[] = {name, nullptr};
    static const bool ready = [] {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
        __lsan::ScopedDisabler lifelong;
#endif
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QGuiApplication(argc, argv);
        for (const bool small : {false, true}) {
            CDVMetaPanel warm;
            warm.m_panelWidth = small ? 350 : 700;
            warm.m_panelHeight = small ? 50 : 100;
            warm.SetStride(warm.m_panelWidth);
            warm.ProcessFrame(nullptr, 0, true, {});
        }
        return true;
    }();
    (void)ready;
}

int64_t Take64(const uint8_t*& data, size_t& size)
{
    int64_t v = 0;
    const size_t n = std::min<size_t>(size, 8);
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureApplication();
    if (size < 4) return 0;
    const uint8_t mode = data[0], look = data[1], shift = data[2], times = data[3];
    data += 4;
    size -= 4;

    CDVMetaPanel panel;
    const bool small = look & 1;
    panel.m_panelWidth = small ? 350 : 700;
    panel.m_panelHeight = small ? 50 : 100;
    panel.m_vmr7 = look & 2;
    panel.m_dateOrder = (look >> 2) % 3;
    panel.m_dropNotation = (look >> 4) & 1;
    panel.m_frameNumberDisplay = look & 0x20;
    panel.m_metaSourceKind = (look & 0x40) ? 2 : 3;
    panel.m_found = look & 0x80;
    panel.m_centuryThreshold = shift % 100;
    panel.m_fileDate = int64_t(shift) * 1000000007LL * 1000;
    panel.SetTimeShift(int8_t(shift), int8_t(shift << 1), int8_t(shift << 2), int8_t(shift >> 1), -int8_t(shift),
                       shift % 61, shift & 1);
    panel.SetInputSystem(mode & 2);
    panel.SetStride(panel.m_panelWidth);

    CDVMetaPanel::SampleInfo info;
    info.hasMediaTime = times & 1;
    info.hasTime = times & 2;
    info.mediaStart = Take64(data, size);
    info.start = Take64(data, size);
    info.stop = Take64(data, size);

    const bool wholeFrames = mode & 1;
    // The sample as it came, then laid into a whole sample of its kind so every pack place is reached.
    panel.ProcessFrame(size ? data : nullptr, size, wholeFrames, info);
    const size_t whole = wholeFrames ? ((mode & 4) ? 144000 : 120000) : CDVMetaPanel::kMetaSampleSize;
    std::vector<uint8_t> sample(whole, 0xFF);
    if (size)
        for (size_t i = 0; i < whole; ++i) sample[i] = data[i % size];
    panel.ProcessFrame(sample.data(), sample.size(), wholeFrames, info);

    panel.FormatTimecode();
    panel.FormatUserBits();
    panel.FormatShutter();
    panel.FormatIris();
    panel.FormatGain();
    panel.FormatExposure();
    panel.FormatFocus();
    panel.FormatFocusMode();
    panel.FormatWhiteBalance();
    panel.FormatStabiliser();
    panel.FormatAudio();
    panel.FormatTime();
    panel.FormatDate();
    panel.FormatFrameCounter();
    std::vector<uint8_t> out(size_t(panel.Stride()) * size_t(panel.m_panelHeight) * 4);
    panel.CopyOut(out.data(), out.size());
    return 0;
}
