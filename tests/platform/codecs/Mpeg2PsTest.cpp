// The MPEG-2 encoder with program-stream output: MPG and MPG for DVD files written through the file
// writer, read back by ffprobe.
#include <QFile>
#include <gtest/gtest.h>

#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/Mpeg2PsEncoder.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

// Video from the pattern, audio from a file's AAC decoded to PCM, into "PS Mux" and a file.
void WriteProgramStream(const std::string &path, int width, int height, bool dvd, HRESULT *result)
{
    *result = E_FAIL;
    TestGraph g;
    g.NoClock();
    auto video = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB24, width, height, 50));
    auto audio = ComPtr<CFileStreamSource>(new CFileStreamSource());
    // ASSERT macros return from the function at once, which needs a void return type, so the
    // outcome goes through result; it keeps E_FAIL on every early exit.
    ASSERT_TRUE(audio->Open(Media("h264_aac.mp4"), AVMEDIA_TYPE_AUDIO));
    auto decoder = Create(CLSID_FfmpegAacDecoder);
    auto mux = Create(CLSID_Mpeg2Encoder);
    ASSERT_TRUE(mux);
    auto api = mux.As<ICodecAPI>();
    ASSERT_TRUE(api);
    // As the burn-in graphs configure it.
    VARIANT v;
    // The constraint goes in before the bit rate range is read below, since the upper limit
    // expected there depends on it: 9800000 for DVD, 40000000 otherwise.
    if (dvd) {
        v.vt = VT_BSTR;
        v.bstrVal = CODECAPI_GUID_AVEncCommonFormatDVD_V.ToString();
        ASSERT_EQ(api->SetValue(&CODECAPI_AVEncCommonFormatConstraint, &v), S_OK);
    }
    v = VARIANT();
    v.vt = VT_UI4;
    // The ratio is packed into one value, 16 in the upper half and 15 in the lower, giving
    // 0x0010000F.
    v.ulVal = (16u << 16) | 15u;
    ASSERT_EQ(api->SetValue(&CODECAPI_AVEncVideoPixelAspectRatio, &v), S_OK);
    v.ulVal = 2;
    ASSERT_EQ(api->SetValue(&CODECAPI_AVEncVideoForceSourceScanType, &v), S_OK);
    VARIANT lo, hi, step;
    ASSERT_EQ(api->GetParameterRange(&CODECAPI_AVEncCommonMeanBitRate, &lo, &hi, &step), S_OK);
    EXPECT_EQ(hi.ulVal, dvd ? 9800000u : 40000000u);
    // Capped by the limit just read: DVD output gets 9800000, the other 12000000. The same value
    // serves as maximum and mean.
    v.ulVal = std::min(12000000u, hi.ulVal);
    ASSERT_EQ(api->SetValue(&CODECAPI_AVEncCommonMaxBitRate, &v), S_OK);
    ASSERT_EQ(api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &v), S_OK);
    v.ulVal = 224000;
    ASSERT_EQ(api->SetValue(&CODECAPI_AudioBitRate, &v), S_OK);
    v = VARIANT();
    v.vt = VT_BOOL;
    v.boolVal = false;
    ASSERT_EQ(api->SetValue(&CODECAPI_AudioFlag, &v), S_OK);

    ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
    auto sinkFace = writer.As<IFileSinkFilter2>();
    ASSERT_EQ(sinkFace->SetFileName(QString::fromStdString(path), nullptr), S_OK);
    ASSERT_EQ(sinkFace->SetMode(AM_FILE_OVERWRITE), S_OK);
    g.graph->AddFilter(video.Get(), "Layer");
    g.graph->AddFilter(audio.Get(), "Audio");
    g.graph->AddFilter(decoder.Get(), "Audio Decoder");
    g.graph->AddFilter(mux.Get(), "PS Mux");
    g.graph->AddFilter(writer.Get(), QString::fromStdString(path));
    ASSERT_EQ(g.Direct(video.Get(), mux.Get()), S_OK);
    ASSERT_EQ(g.Direct(audio.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.graph->ConnectDirect(g.Pin(decoder.Get(), PINDIR_OUTPUT).Get(), g.Pin(mux.Get(), PINDIR_INPUT, 1).Get(),
                                     nullptr),
              S_OK);
    ASSERT_EQ(g.Direct(mux.Get(), writer.Get()), S_OK);
    auto codes = g.RunToCompletion();
    // back() below needs at least one code, and only a final EC_COMPLETE turns the result into
    // S_OK.
    ASSERT_FALSE(codes.empty());
    *result = codes.back() == EC_COMPLETE ? S_OK : E_FAIL;
}

// The first line ffprobe prints for the stream's entries.
std::string Probe(const std::string &path, const char *stream, const char *entries)
{
    std::string out = RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                                 " -show_entries stream=" + entries + " -of csv=p=0 '" + path + "'");
    // Without a newline, find gives npos and the whole text is kept. An output of "4:3," and a
    // newline ends as "4:3" once the loop below has run.
    out = out.substr(0, out.find('\n'));
    while (!out.empty() && out.back() == ',')
        out.pop_back(); // ffprobe adds one for side data
    return out;
}

// Every 2048-byte pack starts with a pack header.
bool AllPacks(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray all = f.readAll();
    // A partial last pack fails here, and so does an empty file, which the loop alone would pass.
    // With whole packs only, mid(i, 4) below always gets four bytes.
    if (all.isEmpty() || all.size() % 2048 != 0)
        return false;
    // The length 4 is passed because the literal starts with zero bytes, where a plain C string
    // would end.
    for (qsizetype i = 0; i < all.size(); i += 2048)
        if (all.mid(i, 4) != QByteArray("\x00\x00\x01\xBA", 4))
            return false;
    return true;
}

} // namespace

// A 1280x720 source has to come out scaled to 720x576, while a 720x576 source has to keep its
// size; both must carry AC-3 audio.
TEST(codecsMpeg2Ps, MpgForDvdIsADvdPictureIn2048BytePacks)
{
    struct Case {
        int width, height;
        const char *expectVideo;
    } cases[] = {{1280, 720, "mpeg2video,720,576"}, {720, 576, "mpeg2video,720,576"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        const std::string path = ScratchDir("mpgdvd") + "/out" + std::to_string(c.width) + ".mpg";
        HRESULT hr;
        WriteProgramStream(path, c.width, c.height, true, &hr);
        // A fatal assertion in WriteProgramStream leaves only that function; this check is what
        // stops the test as well.
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(Probe(path, "v:0", "codec_name,width,height"), c.expectVideo);
        EXPECT_EQ(Probe(path, "a:0", "codec_name,sample_rate"), "ac3,48000");
        // The pixel aspect the program set: 16:15 on a 720x576 picture is 4:3.
        EXPECT_EQ(Probe(path, "v:0", "display_aspect_ratio"), "4:3");
        EXPECT_TRUE(AllPacks(path));
        // Must match the 50 frames WriteProgramStream asks of the pattern source.
        EXPECT_EQ(ProbeFrameCount(path), 50);
    }
}

// Without the DVD constraint the picture is not scaled and the audio is MPEG Layer 2 instead of
// AC-3, but the 2048-byte packs stay.
TEST(codecsMpeg2Ps, MpgKeepsThePictureSizeWithLayer2Audio)
{
    const std::string path = ScratchDir("mpg") + "/out.mpg";
    HRESULT hr;
    WriteProgramStream(path, 1280, 720, false, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Probe(path, "v:0", "codec_name,width,height"), "mpeg2video,1280,720");
    EXPECT_EQ(Probe(path, "a:0", "codec_name,sample_rate"), "mp2,48000");
    EXPECT_TRUE(AllPacks(path));
}

// Both bad values carry the variant type WriteProgramStream uses for the same property, so it is
// their content that has to be refused, not their type.
TEST(codecsMpeg2Ps, SettingsAreChecked)
{
    auto mux = Create(CLSID_Mpeg2Encoder);
    auto api = mux.As<ICodecAPI>();
    VARIANT v;
    v.vt = VT_UI4;
    v.ulVal = 500;
    EXPECT_EQ(api->SetValue(&CODECAPI_AVEncCommonMeanBitRate, &v), E_INVALIDARG);
    v.vt = VT_BSTR;
    v.bstrVal = "not a guid";
    EXPECT_EQ(api->SetValue(&CODECAPI_AVEncCommonFormatConstraint, &v), E_INVALIDARG);
    // An unknown property has a code of its own, apart from the E_INVALIDARG of a bad value.
    EXPECT_EQ(api->IsSupported(&GUID_NULL), E_NOTIMPL);
    // The media objects are not filters of their own: creating one as a filter says E_NOINTERFACE.
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(CoCreateInstance(CLSID_CResizerDMO, f), E_NOINTERFACE);
}
