// The Windows Media writer stand-in: a profile with a VC-1-labelled video stream and a WMA stream, samples
// written, the header and data units reaching the sinks, and a file that ffprobe reads as WMV.
#include <QFile>
#include <gtest/gtest.h>

#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/WMWriter.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

// A sink that keeps what it is given.
class CMemorySink : public CRefCounted, public IWMWriterSink
{
public:
    // The first header starts the bytes; the final one (after the data) goes over it.
    HRESULT OnHeader(INSSBuffer *b) override
    {
        // Pre-increment makes the very first call see 1 and append; each later header takes the
        // overwrite path below, so the header must arrive before any data unit for the offsets to
        // work.
        if (++headers == 1)
            return Append(b);
        BYTE *p;
        DWORD n;
        b->GetBufferAndLength(&p, &n);
        // A replacement longer than everything collected so far would run past the end of the
        // vector, so it is refused rather than grown.
        if (n > bytes.size())
            return E_FAIL;
        // Save the old bytes before the copy destroys them. The saved length is that of the new
        // header, so the two can be compared byte for byte later.
        firstHeader.assign(bytes.begin(), bytes.begin() + n);
        std::copy(p, p + n, bytes.begin());
        return S_OK;
    }
    HRESULT IsRealTime(BOOL *rt) override { return *rt = FALSE, S_OK; }
    HRESULT AllocateDataUnit(DWORD size, ComPtr<INSSBuffer> *u) override
    {
        *u = CreateNSSBuffer(size);
        return S_OK;
    }
    // Units are appended in arrival order straight after the first header, which gives the same
    // layout as a file on disk.
    HRESULT OnDataUnit(INSSBuffer *b) override
    {
        ++units;
        return Append(b);
    }
    HRESULT OnEndWriting() override { return ++ends, S_OK; }
    std::vector<uint8_t> bytes, firstHeader;
    int headers = 0, units = 0, ends = 0;

private:
    // Copies the bytes out, so the collected data does not depend on how long the writer keeps its
    // buffer.
    HRESULT Append(INSSBuffer *b)
    {
        BYTE *p;
        DWORD n;
        b->GetBufferAndLength(&p, &n);
        bytes.insert(bytes.end(), p, p + n);
        return S_OK;
    }
};

} // namespace

// Runs the whole path in the order the writer is used: build a profile from codec formats, set the
// inputs, attach a memory sink and a file sink, begin, write interleaved samples, end. The memory
// sink records what the writer sent, which is then checked against the file on disk and against
// ffprobe.
TEST(codecsWMWriter, WritesWmvThroughSinks)
{
    ComPtr<IWMProfileManager> pm;
    ASSERT_EQ(WMCreateProfileManager(&pm), S_OK);
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(pm->CreateEmptyProfile(WMT_VER_9_0, &profile), S_OK);
    // The program looks for a VC-1 format among the video codecs' formats.
    auto info = pm.As<IWMCodecInfo>();
    DWORD codecs = 0, formats = 0;
    ASSERT_EQ(info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs), S_OK);
    ASSERT_EQ(codecs, 1u);
    ASSERT_EQ(info->GetCodecFormatCount(WMMEDIATYPE_Video, 0, &formats), S_OK);
    ComPtr<IWMStreamConfig> video;
    ASSERT_EQ(info->GetCodecFormat(WMMEDIATYPE_Video, 0, 0, &video), S_OK);
    CMediaType vt;
    video.As<IWMMediaProps>()->GetMediaType(&vt);
    EXPECT_EQ(vt.subtype, WMMEDIASUBTYPE_WVC1);
    // 320x240 at 25 frames, quality-based.
    VIDEOINFOHEADER v;
    // Start from the codec's own format block and change only size, rectangles and frame time, so
    // its remaining fields are kept.
    ReadVideoInfoHeader({vt.pbFormat, vt.cbFormat}, v);
    v.bmiHeader.biWidth = 320;
    v.bmiHeader.biHeight = 240;
    v.rcSource = v.rcTarget = RECT{0, 0, 320, 240};
    // Times are in 100 ns units: 10,000,000 / 25 = 400,000, or 40 ms a frame.
    v.AvgTimePerFrame = 400000;
    SetVideoInfoFormat(vt, v);
    ASSERT_EQ(video.As<IWMMediaProps>()->SetMediaType(&vt), S_OK);
    ComPtr<IWMStreamConfig> fresh;
    // This stream only supplies a free number. The configured codec stream takes that number and
    // is the one added to the profile.
    ASSERT_EQ(profile->CreateNewStream(WMMEDIATYPE_Video, &fresh), S_OK);
    WORD number = 0;
    fresh->GetStreamNumber(&number);
    EXPECT_EQ(number, 1);
    video->SetStreamNumber(number);
    video->SetStreamName("Video Stream");
    video->SetConnectionName("Video");
    video->SetBitrate(1);
    // Property values are passed as raw bytes with a size, so both the BOOL and the DWORD are
    // spelled out as four little-endian bytes: 1 and 80.
    const BYTE yes[4] = {1, 0, 0, 0}, quality[4] = {80, 0, 0, 0};
    auto vault = video.As<IWMPropertyVault>();
    ASSERT_EQ(vault->SetProperty("_VBRENABLED", WMT_TYPE_BOOL, yes, 4), S_OK);
    ASSERT_EQ(vault->SetProperty("_VBRQUALITY", WMT_TYPE_DWORD, quality, 4), S_OK);
    ASSERT_EQ(profile->AddStream(video.Get()), S_OK);
    ComPtr<IWMStreamConfig> audio;
    ASSERT_EQ(info->GetCodecFormat(WMMEDIATYPE_Audio, 0, 0, &audio), S_OK);
    audio->SetStreamNumber(2);
    audio->SetConnectionName("CON2");
    ASSERT_EQ(profile->AddStream(audio.Get()), S_OK);
    EXPECT_EQ(profile->AddStream(audio.Get()), E_INVALIDARG); // number taken

    ComPtr<IWMWriter> writer;
    ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
    ASSERT_EQ(writer->SetProfile(profile.Get()), S_OK);
    DWORD inputs = 0;
    writer->GetInputCount(&inputs);
    ASSERT_EQ(inputs, 2u);
    // Video input: RGB24 320x240, as the first offered format with that subtype.
    ComPtr<IWMInputMediaProps> in;
    ASSERT_EQ(writer->GetInputFormat(0, 0, &in), S_OK);
    CMediaType it;
    in->GetMediaType(&it);
    EXPECT_EQ(it.subtype, MEDIASUBTYPE_RGB24);
    ASSERT_EQ(writer->SetInputProps(0, in.Get()), S_OK);
    ComPtr<IWMInputMediaProps> ain;
    // The audio input keeps the format it already has; it is read and set back unchanged, unlike
    // the video input, which picks from the offered formats.
    ASSERT_EQ(writer->GetInputProps(1, &ain), S_OK);
    ASSERT_EQ(writer->SetInputProps(1, ain.Get()), S_OK);

    auto adv = writer.As<IWMWriterAdvanced>();
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->SetSyncTolerance(0), S_OK);
    // The test holds its own pointer so it can read the counters and bytes after writing has
    // ended.
    auto memory = ComPtr<CMemorySink>(new CMemorySink());
    ASSERT_EQ(adv->AddSink(memory.Get()), S_OK);
    const std::string path = ScratchDir("wmv") + "/out.wmv";
    ComPtr<IWMWriterFileSink> file;
    ASSERT_EQ(WMCreateWriterFileSink(&file), S_OK);
    ASSERT_EQ(file->Open(QString::fromStdString(path)), S_OK);
    ASSERT_EQ(adv->AddSink(file.Get()), S_OK);
    const BYTE x[4] = {1, 0, 0, 0};
    // Attributes for stream 1, the video, are set before BeginWriting, which is when the first
    // header goes out. Equal X and Y mean square pixels.
    EXPECT_EQ(writer.As<IWMHeaderInfo>()->SetAttribute(1, "AspectRatioX", WMT_TYPE_DWORD, x, 4), S_OK);
    EXPECT_EQ(writer.As<IWMHeaderInfo>()->SetAttribute(1, "AspectRatioY", WMT_TYPE_DWORD, x, 4), S_OK);

    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // The header reaches the sink inside BeginWriting, before any sample is written.
    EXPECT_EQ(memory->headers, 1);
    CPatternSource pattern(MEDIASUBTYPE_RGB24, 320, 240, 25);
    AudioFormat af;
    ASSERT_TRUE(AudioFormatFromMediaType(MakePcmType(48000, 2), &af));
    // Each turn writes one picture and the matching 40 ms of sound with the same timestamp, so 25
    // turns make one second. The last pair starts at 24 * 400,000 = 9,600,000, or 0.96 s.
    for (int i = 0; i < 25; ++i) {
        auto pic = pattern.Frame(i);
        ComPtr<INSSBuffer> b;
        writer->AllocateSample(DWORD(pic.size()), &b);
        BYTE *p;
        b->GetBuffer(&p);
        std::copy(pic.begin(), pic.end(), p);
        b->SetLength(DWORD(pic.size()));
        ASSERT_EQ(writer->WriteSample(0, QWORD(i) * 400000, WM_SF_CLEANPOINT, b.Get()), S_OK) << i;
        // 40 ms of a tone.
        ComPtr<INSSBuffer> a;
        // 48,000 samples a second * 0.04 s = 1920 sample frames, each 4 bytes for two 16-bit
        // channels, so 7680 bytes.
        writer->AllocateSample(1920 * 4, &a);
        a->GetBuffer(&p);
        auto *s = reinterpret_cast<int16_t *>(p);
        // The phase counts from the start of the stream (i * 1920 + k), not of the buffer, so the
        // tone runs on without a jump between buffers. Both channels get the same value.
        for (int k = 0; k < 1920; ++k)
            s[2 * k] = s[2 * k + 1] = int16_t(6000 * std::sin((i * 1920 + k) * 0.057));
        a->SetLength(1920 * 4);
        ASSERT_EQ(writer->WriteSample(1, QWORD(i) * 400000, 0, a.Get()), S_OK) << i;
    }
    // The file sink names its file only once writing has ended well.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
    ASSERT_EQ(writer->EndWriting(), S_OK);
    EXPECT_GT(memory->units, 0);
    EXPECT_EQ(memory->ends, 1);
    // The header came again at the end with its final values (the file size, the packet count ...).
    EXPECT_EQ(memory->headers, 2);
    ASSERT_FALSE(memory->firstHeader.empty());
    // Compares the saved header with the same number of bytes now at the front; equality would
    // mean the second header changed nothing.
    EXPECT_NE(memory->firstHeader, std::vector<uint8_t>(memory->bytes.begin(), memory->bytes.begin() + ptrdiff_t(memory->firstHeader.size())));
    // The same bytes went to both sinks; the file is a WMV that ffprobe reads.
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray onDisk = f.readAll();
    // Equality also shows that the file sink put the final header over the first one, as the
    // memory sink does.
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.end()), memory->bytes);
    // The stream was labelled WVC1 in the profile, yet the file is expected to report wmv2.
    // Counting frames makes ffprobe decode the stream, so 25 confirms that each written picture
    // can be read back.
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                         path + "'"),
              "wmv2,320,240,25\n");
    EXPECT_EQ(
        RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
                   path + "'"),
        "wmav2,48000\n");
    // Writing again needs BeginWriting.
    ComPtr<INSSBuffer> late = CreateNSSBuffer(16);
    EXPECT_EQ(writer->WriteSample(0, 0, 0, late.Get()), NS_E_INVALID_REQUEST);
}

// Covers loading a profile from XML text and the error codes for requests that cannot be met: an
// unknown stream, an empty profile, writing without setup and a network sink.
TEST(codecsWMWriter, ProfileTextAndRefusals)
{
    ComPtr<IWMProfileManager> pm;
    WMCreateProfileManager(&pm);
    ComPtr<IWMProfile> p;
    const QString text = "<profile version=\"589824\" name=\"x\"><streamconfig majortype=\"{73646976-0000-0010-8000-"
                         "00AA00389B71}\" streamnumber=\"1\" streamname=\"Video Stream\" inputname=\"Video409\" "
                         "bitrate=\"2000000\" bufferwindow=\"5000\"/></profile>";
    ASSERT_EQ(pm->LoadProfileByData(text, &p), S_OK);
    DWORD n = 0;
    p->GetStreamCount(&n);
    EXPECT_EQ(n, 1u);
    ComPtr<IWMStreamConfig> s;
    ASSERT_EQ(p->GetStreamByNumber(1, &s), S_OK);
    QString name;
    // The connection name comes from the inputname attribute, not from streamname, which holds a
    // different text here so that a mix-up would show.
    s->GetConnectionName(&name);
    EXPECT_EQ(name, "Video409");
    EXPECT_EQ(p->GetStreamByNumber(7, &s), NS_E_INVALID_STREAM);
    // Well-formed XML is not enough: a profile element with no attributes and no streams is
    // rejected.
    EXPECT_EQ(pm->LoadProfileByData("<profile/>", &p), E_INVALIDARG);
    ComPtr<IWMWriter> w;
    WMCreateWriter(nullptr, &w);
    EXPECT_EQ(w->BeginWriting(), NS_E_INVALID_REQUEST); // no profile, no sink
    ComPtr<IWMWriterSink> net;
    EXPECT_EQ(WMCreateWriterNetworkSink(&net), E_NOTIMPL);
}
