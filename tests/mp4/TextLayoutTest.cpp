// The layout maths of the MP4 drawing filters: the fixed title-safe grid with its corrections for the 4:3
// area and non-square pixels, the advanced layout's free positions in every rotation, and the band of
// rows (and bytes of a bottom-up frame) that can receive text.
#include <gtest/gtest.h>

#include "foundation/Images.h"
#include "mp4/MP4TextLayout.h"

TEST(MP4TextLayout, FixedGridOfAFullHdFrame)
{
    MP4DrawingOptions o(MP4DrawTarget::Layer);
    const int W = 1920, H = 1080, h = MP4FixedTextHeight(H);
    EXPECT_EQ(h, 59);
    // The 43 cells of a line end at m + Ws whatever the font's width.
    for (int cw : {20, 26, 33, 41, 48}) {
        int cw2 = 0, Ws = 0;
        MP4FixedSafeWidth(W, H, 90, cw, false, 1, 1, &cw2, &Ws);
        EXPECT_EQ(Ws, 1728);
        EXPECT_EQ(cw2, cw);
        const MP4Layout L = MP4FixedLayout(o, W, H, 90, h, cw, 30, Ws);
        EXPECT_EQ(L.column[0], 96);
        EXPECT_NEAR(L.column[5] + 6 * cw, 96 + 1728, 3) << cw;
        EXPECT_EQ(L.line[1], 1026 - 30);
        EXPECT_EQ(L.line[3], 1026 - 30 - 2 * 59);
        EXPECT_EQ(L.item[kMP4ItemRecDate].x, L.column[2]);
        EXPECT_EQ(L.item[kMP4ItemRecDate].y, L.line[2]);
        EXPECT_EQ(L.item[kMP4ItemWhiteBalance].x, L.column[5]);
        EXPECT_EQ(L.item[kMP4ItemWhiteBalance].y, L.line[3]);
        EXPECT_EQ(L.item[kMP4ItemProgress].x, 96);
        EXPECT_EQ(L.item[kMP4ItemFrameType].x, 96 + 11 * cw + 6);
    }
    // Band: from line 3 without GPS items, from the highest GPS line with them; 4 rows of outline each way.
    int cw2 = 0, Ws = 0;
    MP4FixedSafeWidth(W, H, 90, 33, false, 1, 1, &cw2, &Ws);
    MP4Layout L = MP4FixedLayout(o, W, H, 90, h, 33, 30, Ws);
    EXPECT_EQ(L.firstRow, L.line[3] - 4);
    EXPECT_EQ(L.lastRow, L.line[1] + 30 + 4);
    struct Gps {
        int bit, line;
    };
    for (const Gps g : {Gps{kMP4ItemAltitude, 4}, Gps{kMP4ItemTrack, 5}, Gps{kMP4ItemLongitude, 5},
                        Gps{kMP4ItemSpeed, 6}, Gps{kMP4ItemLatitude, 6}}) {
        MP4DrawingOptions gps(MP4DrawTarget::Layer);
        gps.SetFieldMask(1u << g.bit, false);
        EXPECT_EQ(MP4FixedLayout(gps, W, H, 90, h, 33, 30, Ws).firstRow, L.line[size_t(g.line)] - 4) << g.bit;
    }
    // 80 % title safe.
    MP4FixedSafeWidth(W, H, 80, 33, false, 1, 1, &cw2, &Ws);
    EXPECT_EQ(Ws, 1536);
    EXPECT_EQ(MP4FixedLayout(o, W, H, 80, h, 33, 30, Ws).line[1], 972 - 30);
    // A tiny frame: the band stays inside it.
    MP4DrawingOptions all(MP4DrawTarget::Layer);
    all.SetFieldMask(0xFFFFFFFF, false);
    MP4FixedSafeWidth(64, 24, 90, 5, false, 1, 1, &cw2, &Ws);
    L = MP4FixedLayout(all, 64, 24, 90, MP4FixedTextHeight(24), 5, 20, Ws);
    EXPECT_EQ(L.firstRow, 0);
    EXPECT_LE(L.lastRow, 24);
}

TEST(MP4TextLayout, FixedWidthCorrections)
{
    struct Case {
        int W, H, v, cw;
        bool area43;
        uint32_t px, py;
        int cw2, Ws;
    };
    const Case cases[] = {
        {1920, 1080, 90, 33, true, 1, 1, 25, 1296},   // a centred 4:3 area: 90 % of 1440
        {1440, 1080, 90, 33, false, 4, 3, 25, 1296},  // anamorphic 1440 x 1080: cells made narrower
        {720, 576, 90, 16, false, 16, 15, 15, 648},   // PAL 4:3 pixels
        {720, 576, 90, 16, true, 64, 45, 8, 486},     // PAL 16:9 pixels in a 4:3 area
        {720, 576, 90, 16, false, 0, 0, 16, 648},     // an unknown ratio counts as square
    };
    for (const Case &c : cases) {
        int cw2 = 0, Ws = 0;
        MP4FixedSafeWidth(c.W, c.H, c.v, c.cw, c.area43, c.px, c.py, &cw2, &Ws);
        EXPECT_EQ(cw2, c.cw2) << c.W << "x" << c.H << " " << c.px << ":" << c.py;
        EXPECT_EQ(Ws, c.Ws) << c.W << "x" << c.H << " " << c.px << ":" << c.py;
    }
}

TEST(MP4TextLayout, AdvancedPositionsInEveryRotation)
{
    MP4DrawingOptions o(MP4DrawTarget::Layer);
    o.SetFieldMask(1u << kMP4ItemRecDate, false);
    MP4ItemPositionTable t = DefaultMP4ItemPositions();
    t[2 * kMP4ItemRecDate] = 10;
    t[2 * kMP4ItemRecDate + 1] = 0; // on the bottom edge
    o.SetFieldLayout(0, t, false);
    const int W = 1280, H = 720, h = MP4AdvancedTextHeight(H, 50), ch = 40;
    EXPECT_EQ(h, 36);

    MP4Layout L = MP4AdvancedLayout(o, W, H, h, 20, ch, 0, 1, 1, 0, 0);
    EXPECT_EQ(L.item[kMP4ItemRecDate].x, 128);
    EXPECT_EQ(L.item[kMP4ItemRecDate].y + h, H); // the lower edge on the bottom row
    // Default Y of the latitude (40 %) places its top 40 % up plus its height.
    EXPECT_EQ(L.item[kMP4ItemLatitude].y, H - 288 - h);
    // The band reaches from the 90 % grid's line 3 (or a higher item) to the bottom of the frame.
    const int g1 = 90 * H / 100 - ch, g3 = g1 - 2 * h;
    EXPECT_EQ(L.firstRow, g3 - 4);
    EXPECT_EQ(L.lastRow, H);

    // An item near the top widens the band; a disabled one does not.
    t[2 * kMP4ItemRecTime] = 50;
    t[2 * kMP4ItemRecTime + 1] = 99;
    o.SetFieldLayout(0, t, false);
    EXPECT_EQ(MP4AdvancedLayout(o, W, H, h, 20, ch, 0, 1, 1, 0, 0).firstRow, g3 - 4);
    o.SetFieldMask((1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime), false);
    L = MP4AdvancedLayout(o, W, H, h, 20, ch, 0, 1, 1, 0, 0);
    EXPECT_EQ(L.item[kMP4ItemRecTime].y, H - 713 - h);
    EXPECT_EQ(L.firstRow, 0);

    // A half turn mirrors positions and band.
    const MP4Layout up = MP4AdvancedLayout(o, W, H, h, 20, ch, 0, 1, 1, 0, 0);
    const MP4Layout down = MP4AdvancedLayout(o, W, H, h, 20, ch, 180, 1, 1, 0, 0);
    EXPECT_EQ(down.item[kMP4ItemRecDate].x, W - 128);
    EXPECT_EQ(down.item[kMP4ItemRecDate].y, h);
    EXPECT_EQ(down.firstRow, H - up.lastRow);
    EXPECT_EQ(down.lastRow, H - up.firstRow);

    // A quarter turn: the band is the whole frame; positions follow the turned picture.
    const MP4Layout turned = MP4AdvancedLayout(o, W, H, h, 20, ch, 90, 1, 1, 0, 0);
    EXPECT_EQ(turned.firstRow, 0);
    EXPECT_EQ(turned.lastRow, H);
    EXPECT_EQ(turned.item[kMP4ItemRecDate].x, W - h);     // Y below 50: from the right edge
    EXPECT_EQ(turned.item[kMP4ItemRecDate].y, H - 128);   // X along the height
    EXPECT_EQ(turned.item[kMP4ItemRecTime].x, H - 712 - h); // Y of 50 or more: from the picture's height

    // A logo below every item extends the band to its lower edge.
    CImage image;
    MP4DrawingOptions withLogo(MP4DrawTarget::Layer);
    withLogo.SetFieldMask(0, false);
    withLogo.SetLogoImage(&image, 0x0A00, 100, 0); // X 10, Y 0
    L = MP4AdvancedLayout(withLogo, W, H, h, 20, ch, 0, 1, 1, 96, 72);
    EXPECT_EQ(L.logo.x, 128);
    EXPECT_EQ(L.logo.y, H - 72);
    EXPECT_EQ(L.lastRow, H);
    EXPECT_EQ(L.firstRow, g3 - 4);
}

TEST(MP4TextLayout, BandBytesOfABottomUpFrame)
{
    struct Case {
        int W, H, bpp, first, last;
        size_t offset, length;
    };
    const Case cases[] = {
        {100, 50, 3, 40, 50, 0, 3000},    // the lowest rows come first in memory
        {100, 50, 4, 10, 20, 12000, 4000},
        {100, 50, 3, 0, 50, 0, 15000},
        {100, 50, 3, 10, 60, 0, 15000},   // past the frame: the whole frame
        {100, 50, 3, -5, 20, 0, 15000},
        {100, 50, 3, 30, 20, 0, 15000},
    };
    for (const Case &c : cases) {
        const MP4BandBytes b = MP4BandOfRows(c.W, c.H, c.bpp, c.first, c.last);
        EXPECT_EQ(b.offset, c.offset) << c.first << ".." << c.last;
        EXPECT_EQ(b.length, c.length) << c.first << ".." << c.last;
    }
}
