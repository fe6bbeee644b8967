#include <gtest/gtest.h>

#include "foundation/PanelMediaType.h"

// The panel's type at both depths: what a renderer reads of it, and room for a 32-bit picture either way.
TEST(PanelMediaType, RgbPictureOfThePanelSize)
{
    struct Case {
        int32_t width, height;
        WORD bits;
        GUID subtype;
    };
    for (const Case& c : {Case{768, 100, 32, MEDIASUBTYPE_RGB32}, Case{384, 50, 24, MEDIASUBTYPE_RGB24},
                          Case{1, 1, 32, MEDIASUBTYPE_RGB32}}) {
        const CMediaType mt = PanelMediaType(c.width, c.height, c.bits);
        EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
        EXPECT_EQ(mt.subtype, c.subtype);
        EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
        EXPECT_EQ(mt.lSampleSize, ULONG(c.width) * ULONG(c.height) * 4) << c.width;
        EXPECT_FALSE(mt.bTemporalCompression);
        BITMAPINFOHEADER bih;
        ASSERT_TRUE(GetBitmapInfoHeader(mt, bih));
        EXPECT_EQ(bih.biWidth, c.width);
        EXPECT_EQ(bih.biHeight, c.height); // bottom-up
        EXPECT_EQ(bih.biBitCount, c.bits);
        EXPECT_EQ(bih.biCompression, BI_RGB);
        EXPECT_EQ(bih.biSizeImage, 0u);
    }
}
