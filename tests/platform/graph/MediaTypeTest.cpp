/*
 * Pins down how media types compare, how format structures are laid out as little-endian bytes,
 * and how the filter catalogue searches and creates filters. The layout tests fill a structure,
 * write it into a block, check single fields at fixed byte offsets, then read the block back and
 * compare it with the original. That order matters, because a round trip alone would still pass if
 * writer and reader shared the same wrong offset. The catalogue test works on a shared instance,
 * so it counts relative to what is already there and removes its own entries at the end.
 */
#include <gtest/gtest.h>

#include "platform/graph/BaseClasses.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

TEST(MediaType, EqualityComparesIdentifiersAndFormatBytes)
{
    CMediaType a(MEDIATYPE_Video);
    a.subtype = MEDIASUBTYPE_RGB24;
    a.formattype = FORMAT_VideoInfo;
    const BYTE block[4] = {1, 2, 3, 4};
    a.SetFormat(block, 4);

    CMediaType b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.pbFormat, b.pbFormat) << "a copy owns its own block";
    // Changing one byte in the copy must leave the original alone. With a shared block both would
    // change together and the comparison below would still find them equal.
    b.pbFormat[3] = 9;
    EXPECT_NE(a, b);
    b = a;
    b.subtype = MEDIASUBTYPE_RGB32;
    EXPECT_NE(a, b);

    // The move hands the four bytes over and leaves the source with a null pointer and zero
    // length, so the two objects never point at one block.
    CMediaType moved = std::move(b);
    EXPECT_EQ(moved.cbFormat, 4u);
    EXPECT_EQ(b.cbFormat, 0u);
    EXPECT_EQ(b.pbFormat, nullptr);
}

TEST(MediaType, PartialMatchTreatsNullIdentifiersAsWildcards)
{
    CMediaType dv(MEDIATYPE_Interleaved);
    dv.subtype = MEDIASUBTYPE_dvsd;
    dv.formattype = FORMAT_DvInfo;
    // The patterns below carry no format block, yet the row with all three identifiers set still
    // matches, so the block's size and bytes play no part in a partial match.
    dv.AllocFormatBuffer(kDvInfoSize);

    struct Case {
        GUID major, sub, format;
        bool matches;
    } cases[] = {
        {GUID_NULL, GUID_NULL, GUID_NULL, true},
        {MEDIATYPE_Interleaved, GUID_NULL, GUID_NULL, true},
        {MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, GUID_NULL, true},
        {MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, true},
        {MEDIATYPE_Video, MEDIASUBTYPE_dvsd, GUID_NULL, false},
        {MEDIATYPE_Interleaved, MEDIASUBTYPE_RGB24, GUID_NULL, false},
        {GUID_NULL, GUID_NULL, FORMAT_VideoInfo, false},
    };
    // The wildcards belong to the pattern, the object the method is called on. An identifier that
    // is set has to be equal: the last row leaves type and subtype open and still fails on the
    // format alone.
    for (const auto& c : cases) {
        CMediaType pattern;
        pattern.majortype = c.major;
        pattern.subtype = c.sub;
        pattern.formattype = c.format;
        EXPECT_EQ(pattern.MatchesPartial(dv), c.matches) << c.major.ToStdString() << c.sub.ToStdString();
    }
}

TEST(MediaType, FourCCSubtypesFollowTheBaseGuid)
{
    // The four characters are stored low byte first, so they read backwards in the first field:
    // 'd' 64, 'v' 76, 's' 73, 'd' 64 gives 64737664.
    EXPECT_EQ(MEDIASUBTYPE_dvsd.ToString(), "{64737664-0000-0010-8000-00AA00389B71}");
    EXPECT_EQ(MEDIATYPE_Video.ToString(), "{73646976-0000-0010-8000-00AA00389B71}");
    EXPECT_EQ(MEDIATYPE_Interleaved.ToString(), "{73766169-0000-0010-8000-00AA00389B71}");
    // A wave format tag fills the same first field as a plain number, so 0x00FF becomes 000000FF.
    EXPECT_EQ(MEDIASUBTYPE_RAW_AAC1.ToString(), "{000000FF-0000-0010-8000-00AA00389B71}");
}

TEST(FormatBlocks, VideoInfoHeaderFieldsSitAtTheirOffsets)
{
    VIDEOINFOHEADER v;
    v.rcSource = {1, 2, 720, 576};
    v.dwBitRate = 0x11223344;
    v.AvgTimePerFrame = 400000;
    v.bmiHeader.biWidth = 720;
    v.bmiHeader.biHeight = -576;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MakeFourCC('d', 'v', 's', 'd');
    v.bmiHeader.biSizeImage = 144000;
    CMediaType mt(MEDIATYPE_Video);
    SetVideoInfoFormat(mt, v);
    // Two 16-byte rectangles, bit rate, error rate and an 8-byte frame time make 48 bytes, and the
    // 40-byte bitmap header brings the block to 88.
    ASSERT_EQ(mt.cbFormat, 88u);
    EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
    const BYTE* p = mt.pbFormat;
    EXPECT_EQ(GetLE32(p + 8), 720u);
    EXPECT_EQ(GetLE32(p + 32), 0x11223344u);
    EXPECT_EQ(GetLE64(p + 40), 400000u);
    // The test never sets this field. It is the bitmap header's own size, which readers of the
    // block expect to be filled in.
    EXPECT_EQ(GetLE32(p + 48), 40u);
    EXPECT_EQ(GetLE32(p + 52), 720u);
    // The helper returns an unsigned value, so the cast is needed to see the negative height
    // again.
    EXPECT_EQ(int32_t(GetLE32(p + 56)), -576);
    EXPECT_EQ(GetLE16(p + 62), 24u);
    EXPECT_EQ(GetLE32(p + 64), MakeFourCC('d', 'v', 's', 'd'));
    EXPECT_EQ(GetLE32(p + 68), 144000u);

    VIDEOINFOHEADER back;
    ASSERT_TRUE(ReadVideoInfoHeader({p, mt.cbFormat}, back));
    EXPECT_EQ(back, v);
    // One byte less than the fixed 88 has to be refused, since the last header field would run
    // past the end.
    EXPECT_FALSE(ReadVideoInfoHeader({p, 87}, back));
    EXPECT_EQ(GetAvgTimePerFrame(mt), 400000);
}

TEST(FormatBlocks, VideoInfo2AndMpeg2VideoLayout)
{
    MPEG2VIDEOINFO m;
    m.hdr.AvgTimePerFrame = 333667;
    m.hdr.dwInterlaceFlags = AMINTERLACE_IsInterlaced;
    m.hdr.dwPictAspectRatioX = 16;
    m.hdr.dwPictAspectRatioY = 9;
    m.hdr.bmiHeader.biWidth = 1920;
    m.hdr.bmiHeader.biHeight = 1080;
    m.dwStartTimeCode = 7;
    m.dwProfile = 100;
    m.dwLevel = 40;
    m.dwFlags = 4;
    m.sequenceHeader = {0, 0, 0, 1, 0x67, 0x64};
    CMediaType mt(MEDIATYPE_Video);
    SetMpeg2VideoFormat(mt, m);
    // The fixed part is 132 bytes: a 112-byte header, whose bitmap header starts at 72, and five
    // 4-byte fields. The six sequence-header bytes follow directly, with no padding.
    ASSERT_EQ(mt.cbFormat, 132u + 6u);
    const BYTE* p = mt.pbFormat;
    EXPECT_EQ(GetLE32(p + 48), AMINTERLACE_IsInterlaced);
    EXPECT_EQ(GetLE32(p + 56), 16u);
    EXPECT_EQ(GetLE32(p + 60), 9u);
    EXPECT_EQ(GetLE32(p + 76), 1920u);
    EXPECT_EQ(GetLE32(p + 112), 7u);
    // The stored length comes from the vector's size; the structure has no separate count to keep
    // in step.
    EXPECT_EQ(GetLE32(p + 116), 6u);
    EXPECT_EQ(GetLE32(p + 120), 100u);
    EXPECT_EQ(GetLE32(p + 124), 40u);
    EXPECT_EQ(GetLE32(p + 128), 4u);
    // The sequence header starts at 132, so offset 136 is its fifth byte.
    EXPECT_EQ(p[136], 0x67);

    MPEG2VIDEOINFO back;
    ASSERT_TRUE(ReadMpeg2VideoInfo({p, mt.cbFormat}, back));
    EXPECT_EQ(back.sequenceHeader, m.sequenceHeader);
    EXPECT_EQ(back.hdr, m.hdr);
    // A sequence-header length beyond the block is refused, not read past the end.
    std::vector<BYTE> bad(p, p + mt.cbFormat);
    // The block now claims 1000 bytes where only 138 - 132 = 6 follow.
    PutLE32(bad.data() + 116, 1000);
    EXPECT_FALSE(ReadMpeg2VideoInfo(bad, back));

    BITMAPINFOHEADER bih;
    // The bitmap header sits at 72 in this format but at 48 in a plain VIDEOINFOHEADER, so the
    // lookup has to go by the format type.
    ASSERT_TRUE(GetBitmapInfoHeader(mt, bih));
    EXPECT_EQ(bih.biHeight, 1080);
}

TEST(FormatBlocks, WaveFormatsAndDvInfo)
{
    WAVEFORMATEXTENSIBLE x;
    // Six channels of 2 bytes make 12-byte frames, hence 48000 * 12 bytes a second. The final 22
    // counts the bytes after the 18-byte base, which gives the 40-byte buffer below.
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 6, 48000, 48000 * 12, 12, 16, 22};
    x.wValidBitsPerSample = 16;
    x.dwChannelMask = 0x3F;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    BYTE b[40] = {};
    WriteWaveFormatExtensible(x, b);
    EXPECT_EQ(GetLE16(b), 0xFFFEu);
    EXPECT_EQ(GetLE32(b + 4), 48000u);
    EXPECT_EQ(GetLE16(b + 16), 22u);
    EXPECT_EQ(GetLE32(b + 20), 0x3Fu);
    EXPECT_EQ(GUID::FromBytes(b + 24), MEDIASUBTYPE_PCM);
    WAVEFORMATEXTENSIBLE xb;
    ASSERT_TRUE(ReadWaveFormatExtensible(b, xb));
    EXPECT_EQ(xb, x);

    MPEG1WAVEFORMAT m;
    m.wfx.wFormatTag = WAVE_FORMAT_MPEG;
    m.fwHeadLayer = ACM_MPEG_LAYER2;
    m.dwHeadBitrate = 224000;
    BYTE mb[40] = {};
    WriteMpeg1WaveFormat(m, mb);
    // The base wave format takes 18 bytes without padding, so the layer follows at 18 and the bit
    // rate at 20.
    EXPECT_EQ(GetLE16(mb + 18), ACM_MPEG_LAYER2);
    EXPECT_EQ(GetLE32(mb + 20), 224000u);

    DVINFO dv;
    dv.dwDVAAuxSrc = 0xD1C0C0C0;
    dv.dwDVVAuxCtl = 0xFFFF3F3F;
    CMediaType mt(MEDIATYPE_Interleaved);
    SetDvInfoFormat(mt, dv);
    ASSERT_EQ(mt.cbFormat, 32u);
    // Low byte first: 0xD1C0C0C0 starts with C0 and ends with D1 at index 3.
    EXPECT_EQ(mt.pbFormat[0], 0xC0);
    EXPECT_EQ(mt.pbFormat[3], 0xD1);
    EXPECT_EQ(GetLE32(mt.pbFormat + 20), 0xFFFF3F3Fu);
    DVINFO back;
    ASSERT_TRUE(ReadDvInfo({mt.pbFormat, mt.cbFormat}, back));
    EXPECT_EQ(back, dv);
}

TEST(FilterCatalogue, UnknownClassIsNotRegisteredAndEntriesSortByMerit)
{
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(MakeGuid(0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), f), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(f);

    auto& cat = CFilterCatalogue::Instance();
    // The catalogue may already hold the program's own codecs: count relative to what is there.
    auto count = [&](const GUID& sub, DWORD minMerit) { return cat.FindByInputType(MEDIATYPE_Video, sub, minMerit).size(); };
    const size_t h264Before = count(MEDIASUBTYPE_H264, MERIT_DO_NOT_USE + 1);
    const size_t mpeg2Before = count(MEDIASUBTYPE_MPEG2_VIDEO, MERIT_DO_NOT_USE + 1);
    const size_t h264HighBefore = count(MEDIASUBTYPE_H264, MERIT_NORMAL + 1);
    const GUID low = MakeGuid(0xA0000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    const GUID high = MakeGuid(0xA0000002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    // A factory with its own error code shows later that creation really reached it, as opposed to
    // the class not being found.
    auto failing = [](ComPtr<IBaseFilter>*) { return E_OUTOFMEMORY; };
    ASSERT_EQ(cat.Register({low, "Low", FilterCategory::VideoDecoder, MERIT_UNLIKELY,
                            {{MEDIATYPE_Video, MEDIASUBTYPE_H264}}, failing, {}}),
              S_OK);
    // The null subtype makes this entry answer for every video subtype, so it has to turn up in
    // the H.264 and the MPEG-2 searches alike.
    ASSERT_EQ(cat.Register({high, "High", FilterCategory::VideoDecoder, MERIT_NORMAL,
                            {{MEDIATYPE_Video, GUID_NULL}}, failing, {}}),
              S_OK);
    auto found = cat.FindByInputType(MEDIATYPE_Video, MEDIASUBTYPE_H264, MERIT_DO_NOT_USE + 1);
    ASSERT_EQ(found.size(), h264Before + 2);
    // The size serves as "not found", because no valid index can equal it.
    size_t highAt = found.size(), lowAt = found.size();
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].clsid == high) highAt = i;
        if (found[i].clsid == low) lowAt = i;
    }
    ASSERT_LT(highAt, found.size());
    ASSERT_LT(lowAt, found.size());
    EXPECT_LT(highAt, lowAt); // higher merit first
    for (size_t i = 1; i < found.size(); ++i) EXPECT_GE(found[i - 1].merit, found[i].merit);
    // Only the wildcard entry adds to this count; the other one is registered for H.264 alone.
    EXPECT_EQ(count(MEDIASUBTYPE_MPEG2_VIDEO, MERIT_DO_NOT_USE + 1), mpeg2Before + 1);
    // The minimum is one above MERIT_NORMAL, so both new entries fall below it and the count stays
    // as it was.
    EXPECT_EQ(count(MEDIASUBTYPE_H264, MERIT_NORMAL + 1), h264HighBefore);
    EXPECT_EQ(CoCreateInstance(low, f), E_OUTOFMEMORY);
    // The catalogue outlives this test, so entries left behind would show up in later searches.
    EXPECT_TRUE(cat.Unregister(low));
    EXPECT_TRUE(cat.Unregister(high));
    EXPECT_EQ(CoCreateInstance(low, f), REGDB_E_CLASSNOTREG);
}
