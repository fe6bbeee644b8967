#include <QFont>
#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/BurnInCanvas.h"
#include "foundation/GlyphText.h"

namespace {

// A band with noise in it, as video would be, alpha included, so that every blend shows.
QImage NoiseBand(int w, int h, uint32_t seed)
{
    QImage img(w, h, QImage::Format_ARGB32);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = rng();
    }
    return img;
}

// The outlined drawing pass by pass, every text in every pass, as it was drawn before the stamps.
void DrawPassByPass(CBurnInCanvas& canvas, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs, int textLevel,
                    int outlineLevel, int offset)
{
    const QColor outline(outlineLevel, outlineLevel, outlineLevel), text(textLevel, textLevel, textLevel);
    for (const auto& o : OutlineOffsets(offset)) DrawTextsOnce(canvas, texts, glyphs, outline, o[0], o[1], nullptr, 0);
    DrawTextsOnce(canvas, texts, glyphs, text, 0, 0, nullptr, 0);
}

std::shared_ptr<const CGlyphSet> Glyphs()
{
    return GetGlyphSet(FontOfCharHeight(QStringLiteral("Courier New"), 24, true, false));
}

TEST(BurnInCanvas, OutlinedTextsEqualTheirPassesBitForBit)
{
    const auto glyphs = Glyphs();
    ASSERT_TRUE(glyphs);
    const int lh = glyphs->lineHeight;
    const BandRows band{100, 100 + 3 * lh + 12};
    struct Case {
        const char* name;
        std::vector<BurnInText> texts;
        int offset;
        bool apart; // no two texts reach the same pixel: drawn from the stamps
    };
    const Case cases[] = {
        {"lines apart", {{40, 104, "2026/12/13 10:42:07"}, {40, 104 + lh + 6, "F2.8 1/250 +6dB"}}, 2, true},
        {"clipped at every edge", {{-7, 98, "LEFT TOP gjpqy"}, {300, 100 + 2 * lh + 20, "RIGHT BOTTOM Wg"}}, 2, true},
        {"empty and repeated", {{10, 110, ""}, {10, 110 + lh + 5, "00:00:01:12"}, {200, 110, "00:00:01:12"}}, 3, true},
        {"accents and a missing glyph", {{20, 106, "\u00C9t\u00E9 \u00B0 \u4E2D"}}, 2, true},
        // Lines closer than their outlines reach: the later text's outline blends over the earlier one.
        {"overlapping", {{40, 104, "gjpqy gjpqy"}, {42, 104 + lh - 3, "ABCDEF"}}, 2, false},
    };
    for (const Case& c : cases) {
        COutlinedTextStamps stamps;
        QImage probe = NoiseBand(420, band.Height(), 3);
        EXPECT_EQ(stamps.Draw(probe, band.top, c.texts, *glyphs, 230, 40, OutlineOffsets(c.offset)), c.apart) << c.name;
        for (bool background : {false, true}) {
            CBurnInCanvas stamped, passes;
            ASSERT_TRUE(stamped.Create(420, band));
            ASSERT_TRUE(passes.Create(420, band));
            stamped.Image() = NoiseBand(420, band.Height(), 7);
            passes.Image() = stamped.Image().copy();
            // Twice on the same canvas: the second draw comes from the kept stamps.
            for (int frame = 0; frame < 2; ++frame) {
                DrawOutlinedTexts(stamped, c.texts, *glyphs, 230, 40, background, 3, c.offset);
                if (background) {
                    const QColor grey(40, 40, 40);
                    DrawTextsOnce(passes, c.texts, *glyphs, QColor(230, 230, 230), 0, 0, &grey, 3);
                } else {
                    DrawPassByPass(passes, c.texts, *glyphs, 230, 40, c.offset);
                }
                ASSERT_EQ(stamped.Image(), passes.Image()) << c.name << (background ? " (boxes)" : "") << " frame " << frame;
            }
        }
    }
}

TEST(BurnInCanvas, OutlinedTextsFollowChangesOfTextAndLevels)
{
    const auto glyphs = Glyphs();
    ASSERT_TRUE(glyphs);
    const BandRows band{0, glyphs->lineHeight + 8};
    CBurnInCanvas stamped;
    ASSERT_TRUE(stamped.Create(300, band));
    // A clock that ticks, then new levels and a wider outline: each frame equals its own passes.
    const struct {
        const char* text;
        int textLevel, outlineLevel, offset;
    } frames[] = {{"10:42:07", 230, 40, 2}, {"10:42:08", 230, 40, 2}, {"10:42:07", 230, 40, 2},
                  {"10:42:07", 180, 90, 2}, {"10:42:07", 180, 90, 3}, {"10:42:07", 230, 40, 2}};
    uint32_t seed = 1;
    for (const auto& f : frames) {
        const std::vector<BurnInText> texts = {{12, 4, f.text}};
        stamped.Image() = NoiseBand(300, band.Height(), seed++);
        CBurnInCanvas passes;
        ASSERT_TRUE(passes.Create(300, band));
        passes.Image() = stamped.Image().copy();
        DrawOutlinedTexts(stamped, texts, *glyphs, f.textLevel, f.outlineLevel, false, 0, f.offset);
        DrawPassByPass(passes, texts, *glyphs, f.textLevel, f.outlineLevel, f.offset);
        EXPECT_EQ(stamped.Image(), passes.Image()) << f.text << " " << f.textLevel << "/" << f.outlineLevel << " +" << f.offset;
    }
}


TEST(BurnInCanvas, TextsWorkedOutFromOthersEqualTextsWorkedOutWhole)
{
    // Proportional glyphs too, so that a changed character can change the text's width or keep it.
    for (const char* face : {"Courier New", "Arial"}) {
        const auto glyphs = GetGlyphSet(FontOfCharHeight(QString::fromLatin1(face), 24, true, false), QStringLiteral("\u4E2D"));
        ASSERT_TRUE(glyphs);
        const int lh = glyphs->lineHeight;
        const BandRows band{0, 2 * lh + 12};
        // Frames of two lines, drawn one after the other on one canvas: each must equal the same frame
        // drawn by stamps that never saw another text.
        const struct {
            const char* clock;
            const char* other;
        } frames[] = {
            {"00:00:09:23", "F2.8"},          // first: worked out whole
            {"00:00:09:24", "F2.8"},          // last digit
            {"00:00:10:00", "F2.8"},          // digits far apart
            {"00:00:10:00", ""},              // an empty text
            {"00:01:10:00", "F4.0"},          // both lines change
            {"00:01:10:0", "F4.0"},           // narrower
            {"00:01:10:011", "F4.0"},         // wider
            {"00;01;10;01", "F4.0"},          // the same width in a monospaced face, other glyphs
            {"\u00C9t\u00E9 10:01", "F4.0"}, // accents
            {"\u4E2D\u00E9 10:01", "F4.0"},  // a glyph outside Latin-1
            {"\u4E2D\u00E9 10:02", "F4.1"},
            {"\u0416\u00E9 10:02", "F4.1"}, // a character the set lacks (drawn as a space)
            {"  \u00E9 10:02", "F4.1"},      // spaces in its place: the same coverage
            {"11111111111", "F4.1"},          // narrow digits throughout
            {"11111111112", "F4.1"},
            {"21111111112", "F4.1"},          // both ends
        };
        for (int offset : {2, 3}) {
            const auto offsets = OutlineOffsets(offset);
            COutlinedTextStamps kept;
            uint32_t seed = 11;
            for (const auto& f : frames) {
                const std::vector<BurnInText> texts = {{9, 4, QString::fromUtf8(f.clock)},
                                                       {9, 4 + lh + 6, QString::fromUtf8(f.other)}};
                QImage fast = NoiseBand(360, band.Height(), seed++);
                QImage whole = fast.copy();
                ASSERT_TRUE(kept.Draw(fast, band.top, texts, *glyphs, 230, 40, offsets));
                COutlinedTextStamps fresh;
                ASSERT_TRUE(fresh.Draw(whole, band.top, texts, *glyphs, 230, 40, offsets));
                EXPECT_EQ(fast, whole) << face << " +" << offset << " " << f.clock << " / " << f.other;
            }
            // The ticks of the clock and the line below it came from earlier texts, not whole.
            EXPECT_GE(kept.PartlyWorkedOut(), 6u) << face;
        }
    }
}


TEST(BurnInCanvas, OutlinedTextsOnFrameRowsEqualTheCanvasCopiedInAndOut)
{
    const auto glyphs = Glyphs();
    ASSERT_TRUE(glyphs);
    const int lh = glyphs->lineHeight, W = 301, H = 3 * lh + 40;
    const BandRows band{10, 10 + 2 * lh + 8};
    // Texts across every edge of the band and the frame, on bottom-up frames of both pixel sizes.
    const std::vector<BurnInText> texts = {{-9, 6, "01:00:01;22"},
                                           {150, 12, "23:59:31"},
                                           {40, 12 + lh + 2, "f2.0 \u00C9"},
                                           {250, band.bottom - lh / 2, "MANL"}};
    for (int bpp : {3, 4}) {
        const long stride = (long(W) * bpp + 3) & ~3L;
        std::vector<uint8_t> canvasFrame(size_t(stride) * H);
        std::mt19937 rng{uint32_t(bpp)};
        for (auto& b : canvasFrame) b = uint8_t(rng());
        std::vector<uint8_t> direct = canvasFrame;
        CBurnInCanvas canvas;
        ASSERT_TRUE(canvas.Create(W, band));
        // Two frames: the second from the kept stamps, with a ticking first text.
        for (int frame = 0; frame < 2; ++frame) {
            std::vector<BurnInText> drawn = texts;
            if (frame == 1) drawn[0].text = "01:00:01;23";
            const FrameRows f = BottomUpRows(canvasFrame.data(), W, H, stride, bpp);
            canvas.Load(f);
            DrawOutlinedTexts(canvas, drawn, *glyphs, 230, 40, false, 0);
            canvas.Store(f, 0);
            FrameRows rows = BottomUpRows(direct.data(), W, H, stride, bpp);
            rows.top = rows.Row(band.top);
            rows.height = band.Height();
            COutlinedTextStamps stamps;
            ASSERT_TRUE(stamps.Draw(rows, band.top, drawn, *glyphs, 230, 40, OutlineOffsets(2))) << bpp;
            EXPECT_TRUE(direct == canvasFrame) << bpp << " bytes a pixel, frame " << frame;
        }
    }
}

// A picture's pixels in BT.601 terms, range-aware, for drawing the same texts in RGB to compare with.
struct Yuv601 {
    bool full;
    void ToRgb(int y, int u, int v, uint8_t* bgr) const
    {
        const double l = full ? y : (y - 16) * 255.0 / 219.0, cb = (u - 128) * (full ? 1.0 : 255.0 / 224.0),
                     cr = (v - 128) * (full ? 1.0 : 255.0 / 224.0);
        const double rgb[3] = {l + 1.772 * cb, l - 0.344136 * cb - 0.714136 * cr, l + 1.402 * cr}; // b, g, r
        for (int i = 0; i < 3; ++i) bgr[i] = uint8_t(std::clamp(std::lround(rgb[i]), 0L, 255L));
    }
    double Luma(const uint8_t* bgr) const
    {
        const double l = 0.299 * bgr[2] + 0.587 * bgr[1] + 0.114 * bgr[0];
        return full ? l : 16 + l * 219.0 / 255.0;
    }
    double Cb(const uint8_t* bgr) const
    {
        return 128 + (-0.168736 * bgr[2] - 0.331264 * bgr[1] + 0.5 * bgr[0]) * (full ? 1.0 : 224.0 / 255.0);
    }
    double Cr(const uint8_t* bgr) const
    {
        return 128 + (0.5 * bgr[2] - 0.418688 * bgr[1] - 0.081312 * bgr[0]) * (full ? 1.0 : 224.0 / 255.0);
    }
};

// Drawn on a 4:2:0 or 4:1:1 picture, the texts look as they do drawn on the picture's RGB and converted back
// (within rounding; each chroma sample as the mean of the pixels sharing it), in either range, at odd band
// edges and an odd width; every pixel and chroma sample the RGB drawing leaves alone, and every row outside
// the band, keeps its exact value. Overlapping texts are declined with nothing drawn.
TEST(BurnInCanvas, OutlinedTextsOnYuvLookLikeTheRgbDrawing)
{
    const auto glyphs = Glyphs();
    ASSERT_TRUE(glyphs);
    const int lh = glyphs->lineHeight, W = 301, H = 3 * lh + 40;
    const BandRows band{11, 11 + 2 * lh + 9};
    const std::vector<BurnInText> texts = {{-9, 6, "01:00:01;22"},
                                           {150, 12, "23:59:31"},
                                           {41, 13 + lh + 2, "f2.0 \u00C9"},
                                           {251, band.bottom - lh / 2, "MANL"}};
    struct Case {
        const char* name;
        int sx, sy; // chroma shared by 1 << sx pixels of 1 << sy rows
        bool full;
    };
    const Case cases[] = {{"4:2:0 limited range", 1, 1, false},
                          {"4:2:0 full range", 1, 1, true},
                          {"4:1:1 limited range", 2, 0, false},
                          {"4:1:1 full range", 2, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool full = c.full;
        const int sx = c.sx, sy = c.sy, bw = 1 << sx, bh = 1 << sy;
        const int CW = (W + bw - 1) >> sx, CH = (H + bh - 1) >> sy;
        const Yuv601 m{full};
        // Mid-grey noise with a little colour, inside the RGB gamut so that the RGB drawing does not clip.
        std::mt19937 rng{full ? 5u : 6u};
        std::vector<uint8_t> y(size_t(W) * H), u(size_t(CW) * CH), v(size_t(CW) * CH);
        for (auto& b : y) b = uint8_t(70 + rng() % 110);
        for (auto& b : u) b = uint8_t(118 + rng() % 20);
        for (auto& b : v) b = uint8_t(118 + rng() % 20);
        // The RGB drawing.
        std::vector<uint8_t> rgb(size_t(W) * H * 3), drawnRgb;
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x)
                m.ToRgb(y[size_t(r) * W + x], u[size_t(r >> sy) * CW + size_t(x >> sx)],
                        v[size_t(r >> sy) * CW + size_t(x >> sx)], &rgb[(size_t(r) * W + x) * 3]);
        drawnRgb = rgb;
        FrameRows rows{drawnRgb.data() + size_t(band.top) * W * 3, long(W) * 3, W, band.Height(), 3};
        COutlinedTextStamps rgbStamps;
        ASSERT_TRUE(rgbStamps.Draw(rows, band.top, texts, *glyphs, 230, 40, OutlineOffsets(2)));
        // The same on the planes, twice: the second from the kept stamps.
        std::vector<uint8_t> dy, du, dv;
        COutlinedTextStamps stamps;
        for (int frame = 0; frame < 2; ++frame) {
            dy = y, du = u, dv = v;
            YuvRows p{dy.data(), du.data(), dv.data(), W, CW, W, H, band.top, band.bottom, full, sx, sy};
            ASSERT_TRUE(stamps.Draw(p, texts, *glyphs, 230, 40, OutlineOffsets(2)));
        }
        // Near the pixels the RGB drawing changed (a blend too faint to change RGB can still move a
        // value by one), the values follow the drawing; elsewhere, and in every row outside the band,
        // they are exact.
        std::vector<uint8_t> nearDrawn(size_t(W) * H, 0);
        int changed = 0;
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                if (std::memcmp(&rgb[(size_t(r) * W + x) * 3], &drawnRgb[(size_t(r) * W + x) * 3], 3) == 0) continue;
                ++changed;
                for (int ny = std::max(0, r - 3); ny < std::min(H, r + 4); ++ny)
                    for (int nx = std::max(0, x - 3); nx < std::min(W, x + 4); ++nx) nearDrawn[size_t(ny) * W + nx] = 1;
            }
        EXPECT_GT(changed, 500);
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                const size_t i = size_t(r) * W + x;
                if (!nearDrawn[i] || r < band.top || r >= band.bottom)
                    ASSERT_EQ(dy[i], y[i]) << "left alone: " << x << "," << r;
                else
                    ASSERT_NEAR(dy[i], m.Luma(&drawnRgb[i * 3]), 2.5) << x << "," << r;
            }
        for (int cy = 0; cy < CH; ++cy)
            for (int cx = 0; cx < CW; ++cx) {
                double cb = 0, cr = 0;
                int n = 0;
                bool near = false, inBand = false;
                for (int r = cy << sy; r < std::min(H, (cy + 1) << sy); ++r)
                    for (int x = cx << sx; x < std::min(W, (cx + 1) << sx); ++x) {
                        const uint8_t* px = &drawnRgb[(size_t(r) * W + x) * 3];
                        near = near || nearDrawn[size_t(r) * W + x];
                        inBand = inBand || (r >= band.top && r < band.bottom);
                        cb += m.Cb(px);
                        cr += m.Cr(px);
                        ++n;
                    }
                const size_t i = size_t(cy) * CW + cx;
                if (!near || !inBand) {
                    ASSERT_EQ(du[i], u[i]) << cx << "," << cy;
                    ASSERT_EQ(dv[i], v[i]) << cx << "," << cy;
                } else {
                    ASSERT_NEAR(du[i], cb / n, 2.5) << cx << "," << cy;
                    ASSERT_NEAR(dv[i], cr / n, 2.5) << cx << "," << cy;
                }
            }
        // Texts that reach the same pixels: declined, the planes as they were.
        std::vector<uint8_t> oy = y, ou = u, ov = v;
        YuvRows p{oy.data(), ou.data(), ov.data(), W, CW, W, H, band.top, band.bottom, full, sx, sy};
        EXPECT_FALSE(stamps.Draw(p, {{40, 14, "gjpqy gjpqy"}, {42, 14 + lh - 3, "ABCDEF"}}, *glyphs, 230, 40,
                                 OutlineOffsets(2)));
        EXPECT_TRUE(oy == y && ou == u && ov == v);
    }
}

} // namespace
