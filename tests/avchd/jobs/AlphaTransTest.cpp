// The AVCHD transparent-overlay filter on Vaux samples built in memory: the alpha and colour of the
// frames it makes, frames with nothing to show, scene display, the closing and out-of-order samples,
// short samples, and the crop to the selected items.
#include <gtest/gtest.h>

#include <cstring>

#include "avchd/AVCAlphaTrans.h"
#include "avchd/AVCMetaRecords.h"
#include "platform/graph/MediaSample.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

constexpr REFERENCE_TIME k25 = 400000;

std::vector<uint8_t> VauxSample(int64_t block, int second = 0, bool closing = false)
{
    std::vector<MDPMEntry> e = {{0x18, {0x00, 0x20, 0x23, 0x12}},
                                {0x19, {0x31, 0x23, 0x59, uint8_t(0x50 + second)}},
                                {0x13, {0x05, 0x00, 0x00, 0x01}},
                                {0x70, {0x14, 0x02, 0x00, 0x7F}}};
    std::vector<uint8_t> s(kAVCVauxSampleSize);
    WriteAVCVauxSample(s.data(), closing ? -1 : block, 0, 0, e);
    return s;
}

struct Harness {
    static constexpr int W = 320, H = 240;
    ComPtr<CAVCAlphaTrans> alpha{new CAVCAlphaTrans()};
    std::vector<uint8_t> out;

    explicit Harness(uint32_t mask = (1u << ItemRecDate) | (1u << ItemRecTime), int preset = 0, int transparency = 0,
                     bool background = false)
    {
        alpha->SetSceneDisplay(0, 5, 0);
        alpha->SetFrameGeometry(W, H);
        alpha->SetTextLevels(200, 40, transparency, background);
        alpha->SetLayout(preset, nullptr, false);
        alpha->SetItems(mask, false);
        alpha->SetFont(QStringLiteral("Courier New"), 60, 1);
        alpha->SetFrameRate(25, 1);
        alpha->SetMetaSource(2, 0);
    }
    void Ready() { alpha->PrepareGlyphs(); }
    HRESULT Feed(const std::vector<uint8_t>& sample, REFERENCE_TIME start)
    {
        out.assign(size_t(alpha->OutputWidth()) * size_t(alpha->OutputHeight()) * 4, 0xAB);
        std::vector<uint8_t> in = sample;
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> i(new CMediaSample("in", nullptr, &hr, in.empty() ? nullptr : in.data(), long(in.size())));
        uint8_t dummy = 0;
        if (in.empty()) i = ComPtr<IMediaSample>(new CMediaSample("in", nullptr, &hr, &dummy, 0));
        i->SetActualDataLength(long(in.size()));
        REFERENCE_TIME stop = start + 1;
        i->SetTime(&start, &stop);
        ComPtr<IMediaSample> o(new CMediaSample("out", nullptr, &hr, out.data(), long(out.size())));
        return alpha->Transform(i.Get(), o.Get());
    }
    // Alpha values and the colour where alpha is set.
    std::map<int, size_t> Alphas() const
    {
        std::map<int, size_t> m;
        for (size_t i = 3; i < out.size(); i += 4) ++m[out[i]];
        return m;
    }
};

} // namespace

TEST(AVCAlpha, AlphaIsTheOpacityOnHalosAndZeroElsewhere)
{
    struct Case {
        int transparency;
        bool background;
        uint8_t opacity;
    };
    for (const Case& c : {Case{0, false, 255}, Case{50, false, 127}, Case{0, true, 255}, Case{50, true, 127}}) {
        Harness h((1u << ItemRecDate) | (1u << ItemRecTime), 0, c.transparency, c.background);
        h.Ready();
        ASSERT_EQ(h.Feed(VauxSample(7), 0), S_OK);
        const auto alphas = h.Alphas();
        EXPECT_EQ(alphas.rbegin()->first, c.opacity) << c.transparency;
        EXPECT_GT(alphas.at(c.opacity), 200u) << c.transparency;
        EXPECT_GT(alphas.at(0), size_t(Harness::W * Harness::H / 2));
        size_t textGrey = 0;
        for (size_t i = 0; i < h.out.size(); i += 4) {
            if (h.out[i + 3] == 0) {
                // Outside every halo: the outline grey, transparent.
                EXPECT_EQ(h.out[i], 40);
                if (h.out[i] != 40) break;
            }
            textGrey += h.out[i] == 200 && h.out[i + 1] == 200 && h.out[i + 2] == 200 && h.out[i + 3] == c.opacity;
        }
        EXPECT_GT(textGrey, 50u) << "glyphs in the text grey under the halo";
        if (c.background) { EXPECT_EQ(alphas.size(), 2u) << "boxes: only 0 and the opacity"; }
        EXPECT_EQ(h.alpha->GetCurrentPosition(), 7u);
    }
}

TEST(AVCAlpha, FramesWithNothingToShow)
{
    {
        // No item and no custom text: every frame fully transparent.
        Harness h(0);
        h.Ready();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(h.Feed(VauxSample(i), i * k25), S_OK);
            EXPECT_EQ(h.Alphas().size(), 1u);
            EXPECT_EQ(h.Alphas().begin()->first, 0);
        }
    }
    {
        // Scene display for 3 frames: frames 3 on are zero bytes.
        Harness h;
        h.alpha->SetSceneDisplay(1, 3, 1);
        h.Ready();
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(h.Feed(VauxSample(i), i * k25), S_OK);
            const bool blank = std::all_of(h.out.begin(), h.out.end(), [](uint8_t b) { return b == 0; });
            EXPECT_EQ(blank, i >= 3) << i;
        }
    }
    {
        // The closing sample and a sample earlier than the last give no frame; the earlier one is counted.
        Harness h;
        h.Ready();
        EXPECT_EQ(h.Feed(VauxSample(1), k25), S_OK);
        EXPECT_EQ(h.Feed(VauxSample(0), 0), S_FALSE);
        EXPECT_EQ(h.Feed(VauxSample(2), 2 * k25), S_OK);
        EXPECT_EQ(h.Feed(VauxSample(0, 0, true), 3 * k25), S_FALSE);
        EXPECT_EQ(h.alpha->GetSkippedFrameCount(), 1u);
        EXPECT_EQ(h.alpha->GetCurrentPosition(), 2u);
    }
}

TEST(AVCAlpha, ShortSamplesGiveTheEntriesThatFit)
{
    // A sample cut anywhere: only whole entries are read, never past its end (the 14-byte header first).
    const auto whole = VauxSample(9);
    for (size_t length : {size_t(0), size_t(5), size_t(13), size_t(14), size_t(18), size_t(19), size_t(24),
                          size_t(29), size_t(34)}) {
        Harness h;
        h.Ready();
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(length));
        EXPECT_EQ(h.Feed(cut, 0), S_OK) << length;
        // The time needs tag 0x19, the second entry (bytes 19 to 23).
        EXPECT_EQ(h.alpha->Items().Text(ItemRecTime).isEmpty(), length < 24) << length;
        EXPECT_EQ(h.alpha->Items().Text(ItemRecDate).isEmpty(), length < 24) << length;
    }
}

TEST(AVCAlpha, CropToTheSelectedItems)
{
    {
        // Fixed layout, file progress only: (c1 - c0 + 8) x (B + 8), made even for the compressors.
        Harness h(1u << ItemFileProgress, 2);
        h.alpha->CropToItems();
        Harness full(1u << ItemFileProgress, 2);
        full.Ready();
        full.Feed(VauxSample(0), 0);
        const auto& c = full.alpha->Layout().Columns();
        const int w = c[2] - c[0] + 8, ht = full.alpha->Layout().CellHeight() + 8;
        EXPECT_EQ(h.alpha->OutputWidth(), w + (w & 1));
        EXPECT_EQ(h.alpha->OutputHeight(), ht + (ht & 1));
        h.Ready();
        ASSERT_EQ(h.Feed(VauxSample(0), 0), S_OK);
        EXPECT_EQ(h.Alphas().rbegin()->first, 255); // the cropped frame still shows the item
    }
    {
        // Free layout with the custom text at the left edge: as wide as the frame.
        Harness h(1u << ItemRecDate, 0);
        h.alpha->SetCustomText(QStringLiteral("/c/00001.MTS"), true, 0 << 8 | 50, QStringLiteral("clip"));
        h.alpha->CropToItems();
        EXPECT_EQ(h.alpha->OutputWidth(), Harness::W);
        EXPECT_LT(h.alpha->OutputHeight(), Harness::H);
    }
    {
        // Nothing selected: no box, the whole frame.
        Harness h(0, 0);
        h.alpha->CropToItems();
        EXPECT_EQ(h.alpha->OutputWidth(), Harness::W);
        EXPECT_EQ(h.alpha->OutputHeight(), Harness::H);
        h.Ready();
        ASSERT_EQ(h.Feed(VauxSample(0), 0), S_OK);
        EXPECT_EQ(h.Alphas().size(), 1u);
    }
}
