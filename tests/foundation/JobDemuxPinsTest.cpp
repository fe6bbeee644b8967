// The job pins of the platform's MPEG-2 demultiplexer: made and mapped, or the failing step named in the
// job's failure text with the demultiplexer's result; and the layer's reading of its input type.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/JobDemuxPins.h"
#include "foundation/LayerInput.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Runs the pin maker against the platform's demultiplexer, and the layer's type reader against
// formats built here. PinsOf gives the maker a callback that records each reported result and text
// in the test's list and returns the result, so a test can compare what a call returned with what
// it reported. The failing cases depend on the two pins made before them. The type tests fill a
// format block and read its fields back.
struct Failure {
    HRESULT hr = S_OK;
    QString text;
};

// The callback keeps only the pointer, so the failures list must outlive the returned object.
CJobDemuxPins PinsOf(IMpeg2Demultiplexer* demux, std::vector<Failure>* failures)
{
    return CJobDemuxPins(demux, [failures](HRESULT hr, const QString& text) {
        failures->push_back({hr, text});
        return hr;
    });
}

TEST(JobDemuxPins, MakesMappedPinsAndNamesTheFailingStep)
{
    ComPtr<CMpeg2Demultiplexer> demux(new CMpeg2Demultiplexer());
    std::vector<Failure> failures;
    CJobDemuxPins pins = PinsOf(demux.Get(), &failures);
    const CMediaType video = CJobDemuxPins::Mpeg2VideoType(1440, 1080, 16, 9, 4, 6, {0x00, 0x00, 0x01, 0xB3});
    ComPtr<IPin> pin;
    ASSERT_EQ(pins.AddPid(video, QStringLiteral("Video"), 0x0810, QStringLiteral("video"), &pin), S_OK);
    ASSERT_TRUE(pin);
    EXPECT_EQ(static_cast<CMpeg2DemuxOutputPin*>(demux->GetPin(1))->CheckMediaType(&video), S_OK);
    // Only private stream 1 has sub-streams: another stream keeps every packet whatever sub-stream is given.
    ComPtr<IPin> audio;
    // 0x123 does not fit a byte; it passes here for stream 0xC0 and is refused for 0xBD in the
    // Sound case below.
    EXPECT_EQ(pins.AddStreamId(CJobDemuxPins::TransportStreamType(), QStringLiteral("Audio"), 0xC0, 0x123, 0,
                               QStringLiteral("audio"), &audio),
              S_OK);
    EXPECT_TRUE(failures.empty());

    struct Case {
        const char* name;
        bool byPid;
        ULONG id;
        uint32_t substream;
        HRESULT hr;
        const char* text;
    };
    // Video and Audio are already taken by the pins above, so creating them fails. Vaux and Sound
    // are free names, so those get as far as the assignment: 0x2000 is one past the largest 13-bit
    // PID, 0x1FFF, and 0x123 is too large for a sub-stream.
    const Case cases[] = {
        {"Video", true, 0x0811, 0, VFW_E_DUPLICATE_NAME, "Could not create video pin"},
        {"Vaux", true, 0x2000, 0, E_INVALIDARG, "Could not assign aux pin"},
        {"Sound", false, 0xBD, 0x123, E_INVALIDARG, "Could not assign audio pin"},
        {"Audio", false, 0xBD, 0x80, VFW_E_DUPLICATE_NAME, "Could not create audio pin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the count below would include the failures of earlier cases.
        failures.clear();
        // Word 3, counted from 0, is the pin's label: "Could not create video pin" gives "video".
        const QString what = QString::fromLatin1(c.text).section(QLatin1Char(' '), 3, 3);
        ComPtr<IPin> p;
        const HRESULT hr =
            c.byPid ? pins.AddPid(CJobDemuxPins::TransportStreamType(), QLatin1String(c.name), c.id, what, &p)
                    : pins.AddStreamId(CJobDemuxPins::TransportStreamType(), QLatin1String(c.name), uint8_t(c.id),
                                       c.substream, 4, what, &p);
        EXPECT_EQ(hr, c.hr);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].hr, c.hr);
        EXPECT_EQ(failures[0].text, QLatin1String(c.text));
    }
}

TEST(JobDemuxPins, Mpeg2VideoTypeCarriesSizeAspectAndSequenceHeader)
{
    const std::vector<uint8_t> header = {0x00, 0x00, 0x01, 0xB3, 0x5A, 0x04, 0x38, 0x35};
    const CMediaType mt = CJobDemuxPins::Mpeg2VideoType(720, 576, 4, 3, 4, 8, header);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    MPEG2VIDEOINFO v;
    ASSERT_TRUE(ReadMpeg2VideoInfo({mt.pbFormat, mt.cbFormat}, v));
    EXPECT_EQ(v.hdr.bmiHeader.biWidth, 720);
    EXPECT_EQ(v.hdr.bmiHeader.biHeight, 576);
    EXPECT_EQ(v.hdr.dwPictAspectRatioX, 4u);
    EXPECT_EQ(v.hdr.dwPictAspectRatioY, 3u);
    EXPECT_EQ(v.dwProfile, 4u);
    EXPECT_EQ(v.dwLevel, 8u);
    // The header must come back byte for byte and with its length, 8 here.
    EXPECT_EQ(v.sequenceHeader, header);
}

// A video-info type of the subtype and bit count, width x height.
CMediaType VideoInfoType(const GUID& subtype, int width, int height, int bits)
{
    VIDEOINFOHEADER v;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = WORD(bits);
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = subtype;
    SetVideoInfoFormat(mt, v);
    return mt;
}

TEST(LayerInput, AcceptsOnlyItsSubtypeAndAlignsTheRows)
{
    struct Case {
        GUID subtype;
        int width, height, bits;
        HRESULT hr;
        int pictureWidth, bytesPerPixel;
        long stride;
    };
    // The stride is width times whole bytes per pixel, rounded up to a multiple of 4. In the last
    // row 12 bits count as 1 byte, so 720 pixels need 720 bytes, and the type is accepted although
    // its bit count is not that of RGB24.
    const Case cases[] = {
        {MEDIASUBTYPE_RGB24, 1440, 1080, 24, S_OK, 1440, 3, 4320},
        {MEDIASUBTYPE_RGB24, 721, 480, 24, S_OK, 721, 3, 2164}, // 2163 bytes padded to a whole word
        {MEDIASUBTYPE_RGB24, 720, 0, 24, VFW_E_TYPE_NOT_ACCEPTED, 0, 0, 0},
        {MEDIASUBTYPE_RGB24, -720, 480, 24, VFW_E_TYPE_NOT_ACCEPTED, 0, 0, 0},
        {MEDIASUBTYPE_RGB32, 720, 480, 32, VFW_E_TYPE_NOT_ACCEPTED, 0, 0, 0}, // not the layer's subtype
        {MEDIASUBTYPE_RGB24, 720, 480, 12, S_OK, 720, 1, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.bits);
        const CMediaType mt = VideoInfoType(c.subtype, c.width, c.height, c.bits);
        LayerPicture p;
        ASSERT_EQ(ReadLayerInputType(&mt, MEDIASUBTYPE_RGB24, &p), c.hr);
        // A refused type leaves nothing to compare; the zeros in its row are fillers.
        if (c.hr != S_OK) continue;
        EXPECT_EQ(p.width, c.pictureWidth);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.bytesPerPixel, c.bytesPerPixel);
        EXPECT_EQ(p.stride, c.stride);
    }
    EXPECT_EQ(ReadLayerInputType(nullptr, MEDIASUBTYPE_RGB24, nullptr), E_POINTER);
    CMediaType noFormat(MEDIATYPE_Video);
    // The right subtype without a format block is still refused.
    noFormat.subtype = MEDIASUBTYPE_RGB24;
    LayerPicture p;
    EXPECT_EQ(ReadLayerInputType(&noFormat, MEDIASUBTYPE_RGB24, &p), VFW_E_TYPE_NOT_ACCEPTED);

    // The type passing through takes the job's frame duration.
    const CMediaType mt = VideoInfoType(MEDIASUBTYPE_RGB24, 720, 480, 24);
    // The stamp changes the format block in place, so it shows through the const type. In 100 ns
    // units 333667 is 33.3667 ms, about 29.97 frames a second.
    StampFrameDuration(mt, 333667);
    VIDEOINFOHEADER v;
    ASSERT_TRUE(ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v));
    EXPECT_EQ(v.AvgTimePerFrame, 333667);
}

} // namespace
