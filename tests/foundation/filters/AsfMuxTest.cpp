// The WMV multiplexer in small graphs: RGB24 video with PCM or MPEG audio out through a file sink, a
// byte-stream sink and the output pin, each file read and decoded by ffmpeg; interleaving of two inputs;
// the configuration answers; what a cancelled or failed run leaves (nothing under the final name).
#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <gtest/gtest.h>
#include <mutex>

#include "foundation/AsfMuxFilter.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/filters/FilterTestSupport.h"
#include "tests/common/Waiting.h"

using namespace filtertest;

namespace {

constexpr LONG kWidth = 320, kHeight = 240;
constexpr REFERENCE_TIME kFrame = 400000;

std::string Shell(const std::string& cmd, int* rc = nullptr)
{
    int code = 0;
    std::string out = vokt::test::RunCommand(cmd, &code);
    if (rc) *rc = code;
    return out;
}

// A memory byte stream.
class CMemoryStream : public CUnknown, public IStream {
public:
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        std::lock_guard lk(m_lock);
        const size_t n = m_pos < m_bytes.size() ? std::min<size_t>(cb, m_bytes.size() - m_pos) : 0;
        std::memcpy(pv, m_bytes.data() + m_pos, n);
        m_pos += n;
        if (pcbRead) *pcbRead = ULONG(n);
        return n == cb ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        std::lock_guard lk(m_lock);
        if (m_bytes.size() < m_pos + cb) m_bytes.resize(m_pos + cb);
        std::memcpy(m_bytes.data() + m_pos, pv, cb);
        m_pos += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPos) override
    {
        std::lock_guard lk(m_lock);
        const LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? LONGLONG(m_pos) : LONGLONG(m_bytes.size());
        if (base + move < 0) return E_INVALIDARG;
        m_pos = size_t(base + move);
        if (newPos) *newPos = m_pos;
        return S_OK;
    }
    HRESULT Commit(DWORD) override
    {
        ++commits;
        return S_OK;
    }
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard lk(m_lock);
        return m_bytes;
    }
    std::atomic<int> commits{0};

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

CMediaType VideoType() { return VideoInfoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, 24, BI_RGB, kFrame); }

std::vector<TestSample> VideoFrames(int frames)
{
    std::vector<TestSample> out;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3);
        for (LONG y = 0; y < kHeight; ++y)
            for (LONG x = 0; x < kWidth; ++x) {
                uint8_t* px = p.data() + (size_t(y) * kWidth + size_t(x)) * 3;
                px[0] = uint8_t(x + 4 * f);
                px[1] = uint8_t(y * 2);
                px[2] = uint8_t(((x / 40 + y / 40 + f / 5) % 2) * 200);
            }
        TestSample s = Timed(std::move(p), f * kFrame, (f + 1) * kFrame);
        s.sync = true;
        out.push_back(std::move(s));
    }
    return out;
}

CMediaType PcmType()
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_PCM;
    WAVEFORMATEX w;
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.wBitsPerSample = 16;
    w.nBlockAlign = 4;
    w.nAvgBytesPerSec = 192000;
    SetWaveFormat(mt, w);
    return mt;
}

// 40 ms samples of a tone; every third one without times (it follows the one before).
std::vector<TestSample> PcmSamples(REFERENCE_TIME seconds10)
{
    std::vector<TestSample> out;
    const int count = int(seconds10 / 400000);
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> b(1920 * 4);
        auto* s = reinterpret_cast<int16_t*>(b.data());
        for (int k = 0; k < 1920; ++k) s[2 * k] = s[2 * k + 1] = int16_t(8000 * std::sin((i * 1920 + k) * 0.06));
        out.push_back(i % 3 == 2 ? Untimed(std::move(b)) : Timed(std::move(b), i * kFrame, (i + 1) * kFrame));
    }
    return out;
}

CMediaType Mp2Type(bool layerField = true)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
    MPEG1WAVEFORMAT m;
    m.wfx.wFormatTag = WAVE_FORMAT_MPEG;
    m.wfx.nChannels = 2;
    m.wfx.nSamplesPerSec = 48000;
    m.wfx.nAvgBytesPerSec = 24000;
    m.wfx.nBlockAlign = 1;
    m.wfx.cbSize = 22;
    m.fwHeadLayer = ACM_MPEG_LAYER2;
    m.dwHeadBitrate = 192000;
    mt.formattype = FORMAT_WaveFormatEx;
    if (layerField) {
        WriteMpeg1WaveFormat(m, mt.AllocFormatBuffer(kMpeg1WaveFormatSize));
    } else {
        m.wfx.cbSize = 0;
        SetWaveFormat(mt, m.wfx);
    }
    return mt;
}

std::vector<TestSample> Mp2Samples(int frames)
{
    const auto all = ReadAll(vokt::test::Media("asf_audio.mp2"));
    std::vector<TestSample> out;
    for (int i = 0; i < frames && size_t(i + 1) * 576 <= all.size(); ++i)
        out.push_back(Timed(std::vector<uint8_t>(all.begin() + i * 576, all.begin() + (i + 1) * 576), i * 240000,
                            (i + 1) * 240000));
    return out;
}

struct MuxGraph {
    Graph g;
    ComPtr<IBaseFilter> muxFilter;
    CAsfMuxFilter* mux = nullptr;
    ComPtr<CSampleListSource> video, audio;

    MuxGraph()
    {
        EXPECT_EQ(CreateAsfMuxFilter(&muxFilter), S_OK);
        mux = dynamic_cast<CAsfMuxFilter*>(muxFilter.Get());
        EXPECT_EQ(g.Add(muxFilter.Get(), "WMWriter"), S_OK);
    }
    // Video first, then audio, as the burn-in jobs connect them.
    void Connect(std::vector<TestSample> v, const CMediaType& audioType, std::vector<TestSample> a)
    {
        video = ComPtr<CSampleListSource>(new CSampleListSource(VideoType(), std::move(v), 4));
        audio = ComPtr<CSampleListSource>(new CSampleListSource(audioType, std::move(a), 4));
        ASSERT_EQ(g.Add(video.Get(), "Video"), S_OK);
        ASSERT_EQ(g.Add(audio.Get(), "Audio"), S_OK);
        ASSERT_EQ(g.graph->ConnectDirect(video->Out(), Graph::Pin(muxFilter.Get(), PINDIR_INPUT, 0).Get(), nullptr), S_OK);
        ASSERT_EQ(g.graph->ConnectDirect(audio->Out(), Graph::Pin(muxFilter.Get(), PINDIR_INPUT, 1).Get(), nullptr), S_OK);
    }
};

// What ffprobe says of the file's streams, and whether ffmpeg decodes it without a word.
void ExpectPlayableWmv(const std::string& path, const std::string& audioCodec)
{
    int rc = 0;
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'", &rc),
              "wmv2\n" + audioCodec + "\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &rc), "");
    EXPECT_EQ(rc, 0);
}

// The file size the ASF header's file properties object states.
uint64_t HeaderFileSize(const std::vector<uint8_t>& asf)
{
    const auto id = MakeGuid(0x8CABDCA1, 0xA947, 0x11CF, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65).ToBytes();
    for (size_t i = 30; i + 48 <= asf.size() && i < 8192; ++i)
        if (std::equal(id.begin(), id.end(), asf.begin() + ptrdiff_t(i))) return GetLE64(asf.data() + i + 40);
    return 0;
}

} // namespace

// RGB24 video with PCM or MPEG audio, out through a file sink, a byte-stream sink and the output pin
// (into the file writer): each output is a WMV that ffprobe reads with both streams and ffmpeg decodes
// cleanly. Sinks that can seek get the final header over the first one.
TEST(AsfMux, WritesPlayableWmvThroughEveryOutput)
{
    enum Output { FileSink, StreamSink, OutputPin };
    for (Output output : {FileSink, StreamSink, OutputPin}) {
        for (bool mp2 : {false, true}) {
            SCOPED_TRACE(testing::Message() << "output " << output << (mp2 ? " MP2" : " PCM"));
            const QString dir = QString::fromStdString(vokt::test::ScratchDir("wmv"));
            const std::string path = (dir + "/out.wmv").toStdString();
            auto stream = ComPtr<CMemoryStream>(new CMemoryStream());
            {
                MuxGraph m;
                m.mux->SetAspectRatio(1, 1);
                m.mux->SetQuality(20);
                m.mux->SetEndOnFirstStream(FALSE);
                m.mux->SetVideoNoWait(1);
                if (output == FileSink)
                    ASSERT_EQ(m.mux->AddFileSink(QString::fromStdString(path), TRUE, nullptr), S_OK);
                else if (output == StreamSink)
                    ASSERT_EQ(m.mux->AddStreamSink(stream.Get(), nullptr), S_OK);
                else
                    ASSERT_EQ(m.mux->SetFileName(QString::fromStdString(path), nullptr), S_OK);
                m.Connect(VideoFrames(25), mp2 ? Mp2Type() : PcmType(), mp2 ? Mp2Samples(42) : PcmSamples(UNITS));
                if (output == OutputPin) {
                    auto out = Graph::Pin(m.muxFilter.Get(), PINDIR_OUTPUT);
                    ASSERT_TRUE(out);
                    ASSERT_EQ(m.mux->OutputPin()->Render(out.Get(), m.g.graph.Get()), S_OK);
                }
                EXPECT_TRUE(Saw(m.g.RunToEnd(), EC_COMPLETE));
                REFERENCE_TIME last = 0;
                m.mux->GetLastSampleTime(&last);
                EXPECT_EQ(last, 24 * kFrame); // the last video frame's start
                if (output == OutputPin) {
                    // The pin cannot go back: its final header is refused and the first one stays.
                    auto header = CreateNSSBuffer(16);
                    header->SetLength(16);
                    EXPECT_EQ(m.mux->OutputPin()->Sink()->OnHeader(header.Get()), S_OK); // position 0: written
                    EXPECT_EQ(m.mux->OutputPin()->Sink()->OnHeader(header.Get()), E_NOTIMPL);
                }
            }
            if (output == StreamSink) {
                const auto bytes = stream->Bytes();
                ASSERT_TRUE(WriteAll(path, bytes));
                EXPECT_EQ(HeaderFileSize(bytes), bytes.size()); // the final header, at offset 0
                EXPECT_EQ(stream->commits, 1);
            } else if (output == FileSink) {
                const auto bytes = ReadAll(path);
                EXPECT_EQ(HeaderFileSize(bytes), bytes.size());
            }
            ExpectPlayableWmv(path, mp2 ? "mp2" : "pcm_s16le");
            // Audio without times went on from the sample before: the packets keep 40 ms steps.
            if (!mp2) {
                const std::string times = Shell("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 '" +
                                                path + "' | head -5");
                EXPECT_EQ(times, "0.000000\n0.040000\n0.080000\n0.120000\n0.160000\n");
            }
            const auto names = QDir(dir).entryList(QDir::Files | QDir::Hidden);
            EXPECT_EQ(names, QStringList{"out.wmv"});
        }
    }
}

// Two inputs pushing as fast as they can (the video a little slower): neither runs more than half a
// second (and a sample) ahead of the other, and the run ends. Without interleaving the audio runs away.
TEST(AsfMux, InterleavesTwoInputsWithinHalfASecond)
{
    for (bool interleave : {true, false}) {
        SCOPED_TRACE(interleave ? "interleaving" : "not interleaving");
        MuxGraph m;
        auto stream = ComPtr<CMemoryStream>(new CMemoryStream());
        ASSERT_EQ(m.mux->AddStreamSink(stream.Get(), nullptr), S_OK);
        m.mux->SetInterleaving(interleave);
        auto videoSamples = VideoFrames(75);
        auto audioSamples = PcmSamples(3 * UNITS);
        for (auto& a : audioSamples) a.times = TestSample::Both; // every start known, for the record
        for (size_t i = 0; i < audioSamples.size(); ++i) {
            audioSamples[i].start = REFERENCE_TIME(i) * kFrame;
            audioSamples[i].stop = REFERENCE_TIME(i + 1) * kFrame;
        }
        m.Connect(videoSamples, PcmType(), audioSamples);
        // When a source fills sample n, its sample n-1 has been written: record how far each got.
        std::mutex lock;
        REFERENCE_TIME written[2] = {-1, -1};
        REFERENCE_TIME worstLead = 0;
        auto record = [&](int which, size_t n) {
            if (which == 0) std::this_thread::sleep_for(std::chrono::milliseconds(interleave ? 1 : 10));
            if (n == 0 || n >= 75) return;
            std::lock_guard lk(lock);
            written[which] = REFERENCE_TIME(n - 1) * kFrame;
            if (written[0] >= 0 && written[1] >= 0)
                worstLead = std::max(worstLead, std::abs(written[0] - written[1]));
        };
        m.video->m_onFill = [&](size_t n) { record(0, n); };
        m.audio->m_onFill = [&](size_t n) { record(1, n); };
        QElapsedTimer t;
        t.start();
        EXPECT_TRUE(Saw(m.g.RunToEnd(30000), EC_COMPLETE));
        EXPECT_LT(t.elapsed(), 30000);
        if (interleave) { EXPECT_LE(worstLead, 5000000 + 2 * kFrame); }
        else EXPECT_GT(worstLead, 5000000);
    }
}

// Quality levels, pins offered one at a time, the output pin and sinks excluding each other, the file-sink
// answers, a file that cannot be opened, and the renderer flag.
TEST(AsfMux, ConfigurationAnswers)
{
    MuxGraph m;
    const struct {
        UINT level;
        DWORD quality;
    } levels[] = {{0, 1}, {1, 4}, {11, 40}, {27, 97}, {28, 100}, {40, 100}};
    for (const auto& l : levels) {
        m.mux->SetQuality(l.level);
        EXPECT_EQ(m.mux->Quality(), l.quality) << l.level;
    }

    // One unconnected input at a time: in/02 appears once in/01 is connected.
    EXPECT_EQ(m.mux->GetPinCount(), 1);
    QString id;
    m.mux->GetPin(0)->QueryId(&id);
    EXPECT_EQ(id, "in/01");
    EXPECT_EQ(m.mux->GetPin(1), nullptr);
    auto video = ComPtr<CSampleListSource>(new CSampleListSource(VideoType(), {}));
    ASSERT_EQ(m.g.Add(video.Get(), "Video"), S_OK);
    ASSERT_EQ(m.g.graph->ConnectDirect(video->Out(), Graph::Pin(m.muxFilter.Get(), PINDIR_INPUT, 0).Get(), nullptr), S_OK);
    EXPECT_EQ(m.mux->GetPinCount(), 2);
    m.mux->GetPin(1)->QueryId(&id);
    EXPECT_EQ(id, "in/02");
    EXPECT_EQ(m.mux->GetPinCount(), 2);

    // File sink interface: overwrite mode only; the ASF stream type; names.
    EXPECT_EQ(m.mux->SetMode(0), E_INVALIDARG);
    EXPECT_EQ(m.mux->SetMode(AM_FILE_OVERWRITE), S_OK);
    DWORD mode = 0;
    EXPECT_EQ(m.mux->GetMode(&mode), S_OK);
    EXPECT_EQ(mode, AM_FILE_OVERWRITE);
    QString name;
    CMediaType mt;
    EXPECT_EQ(m.mux->GetCurFile(&name, &mt), E_FAIL);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_Asf);
    EXPECT_EQ(mt.formattype, FORMAT_None);
    CMediaType withBlock = mt;
    withBlock.AllocFormatBuffer(4);
    CMediaType wrong(MEDIATYPE_Video);
    EXPECT_EQ(m.mux->SetFileName("", nullptr), E_INVALIDARG);
    EXPECT_EQ(m.mux->SetFileName("x.wmv", &withBlock), VFW_E_INVALID_MEDIA_TYPE);
    EXPECT_EQ(m.mux->SetFileName("x.wmv", &wrong), VFW_E_TYPE_NOT_ACCEPTED);

    // A file that cannot be opened adds no sink.
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("sinks"));
    DWORD sinks = 9;
    EXPECT_EQ(m.mux->AddFileSink(dir + "/missing/out.wmv", TRUE, nullptr), NS_E_FILE_OPEN_FAILED);
    auto advanced = ComPtr<IWMWriter>(m.mux->Writer()).As<IWMWriterAdvanced>();
    advanced->GetSinkCount(&sinks);
    EXPECT_EQ(sinks, 0u);
    EXPECT_EQ(m.mux->AddNetworkSink(8080, nullptr, nullptr), E_NOTIMPL);

    // The output pin and sinks exclude each other; a renderer only without the pin.
    EXPECT_EQ(m.mux->GetMiscFlags(), AM_FILTER_MISC_FLAGS_IS_RENDERER);
    ASSERT_EQ(m.mux->EnableOutputPin(TRUE, dir + "/out.wmv"), S_OK);
    EXPECT_EQ(m.mux->GetMiscFlags(), 0u);
    EXPECT_EQ(m.mux->GetPinCount(), 3);
    m.mux->GetPin(0)->QueryId(&id);
    EXPECT_EQ(id, "out");
    EXPECT_EQ(m.mux->AddFileSink(dir + "/other.wmv", TRUE, nullptr), VFW_E_WRONG_STATE);
    auto stream = ComPtr<CMemoryStream>(new CMemoryStream());
    EXPECT_EQ(m.mux->AddStreamSink(stream.Get(), nullptr), VFW_E_WRONG_STATE);
    EXPECT_EQ(m.mux->AddStreamSink(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(m.mux->EnableOutputPin(FALSE, {}), S_OK);
    EXPECT_EQ(m.mux->GetPinCount(), 2);
    ComPtr<IWMWriterSink> added;
    ASSERT_EQ(m.mux->AddStreamSink(stream.Get(), &added), S_OK);
    EXPECT_TRUE(added);
    EXPECT_EQ(m.mux->EnableOutputPin(TRUE, dir + "/out.wmv"), VFW_E_WRONG_STATE);
    // Nothing was written under any name.
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Encoding 1440x1080 at 1920x1080 with 4:3 pixels keeps the picture's shape with square pixels; audio of
// tag 0x0241 is written as AC-3 (0x2000), MPEG layer 3 gets the MP3 format, an MPEG format without the
// layer field is taken as it is.
TEST(AsfMux, StreamSetUp)
{
    {
        MuxGraph m;
        m.mux->SetAspectRatio(4, 3);
        m.mux->SetOutputSize(1920, 1080, 1);
        const CMediaType hdv = VideoInfoType(MEDIASUBTYPE_RGB24, 1440, 1080, 24, BI_RGB, kFrame);
        auto video = ComPtr<CSampleListSource>(new CSampleListSource(hdv, {}));
        ASSERT_EQ(m.g.Add(video.Get(), "Video"), S_OK);
        ASSERT_EQ(m.g.graph->ConnectDirect(video->Out(), Graph::Pin(m.muxFilter.Get(), PINDIR_INPUT, 0).Get(), nullptr), S_OK);
        EXPECT_EQ(m.mux->PixelAspect(), (std::pair<BYTE, BYTE>{1, 1}));
        // Other video is refused with the reasons the Part gives.
        ASSERT_EQ(m.mux->GetPinCount(), 2);
        const CMediaType rgb32 = VideoInfoType(MEDIASUBTYPE_RGB32, 64, 48, 32, BI_RGB);
        EXPECT_EQ(m.mux->ConfigureInput(2, &rgb32), VFW_E_TYPE_NOT_ACCEPTED);
        CMediaType info2(MEDIATYPE_Video);
        info2.subtype = MEDIASUBTYPE_RGB24;
        SetVideoInfo2Format(info2, VIDEOINFOHEADER2{});
        EXPECT_EQ(m.mux->ConfigureInput(2, &info2), VFW_E_UNSUPPORTED_VIDEO);
        CMediaType shortBlock = hdv;
        shortBlock.ReallocFormatBuffer(60);
        EXPECT_EQ(m.mux->ConfigureInput(2, &shortBlock), VFW_E_INVALID_MEDIA_TYPE);
        CMediaType text(MEDIATYPE_Text);
        EXPECT_EQ(m.mux->ConfigureInput(2, &text), VFW_E_UNSUPPORTED_STREAM);
    }
    const auto wave = [](WORD tag, GUID subtype, std::vector<uint8_t> extra = {}) {
        CMediaType mt(MEDIATYPE_Audio);
        mt.subtype = subtype;
        WAVEFORMATEX w;
        w.wFormatTag = tag;
        w.nChannels = 2;
        w.nSamplesPerSec = 48000;
        w.nAvgBytesPerSec = 24000;
        w.nBlockAlign = 1;
        SetWaveFormat(mt, w, extra);
        return mt;
    };
    std::vector<uint8_t> layer3(22, 0);
    layer3[0] = ACM_MPEG_LAYER3;
    const struct {
        const char* name;
        CMediaType in;
        HRESULT want;
        WORD streamTag;
        ULONG streamBlock;
    } cases[] = {
        {"0x0241 as AC-3", wave(0x0241, FourCCGuid(0x0241)), S_OK, 0x2000, 18},
        {"AC-3 subtype", wave(0x2000, MEDIASUBTYPE_DOLBY_AC3), S_OK, 0x2000, 18},
        {"MPEG layer 3", wave(WAVE_FORMAT_MPEG, MEDIASUBTYPE_MPEG1Payload, layer3), S_OK, 0x0055, 30},
        {"MPEG without a layer field", Mp2Type(false), S_OK, 0x0050, 18},
        {"unknown subtype", wave(0x0001, MEDIASUBTYPE_MPEG2_AUDIO), VFW_E_TYPE_NOT_ACCEPTED, 0, 0},
        {"not a wave format", CMediaType(MEDIATYPE_Audio), VFW_E_UNSUPPORTED_AUDIO, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MuxGraph m;
        m.mux->GetPinCount();
        EXPECT_EQ(m.mux->ConfigureInput(1, &c.in), c.want);
        if (c.want != S_OK) continue;
        ComPtr<IWMInputMediaProps> props;
        ASSERT_EQ(m.mux->Writer()->GetInputProps(0, &props), S_OK);
        QString connection;
        props->GetConnectionName(&connection);
        EXPECT_EQ(connection, "CON1");
        WAVEFORMATEX w;
        CMediaType stream;
        ASSERT_EQ(m.mux->StreamFormat(1, &stream), S_OK);
        ASSERT_TRUE(ReadWaveFormatEx({stream.pbFormat, stream.cbFormat}, w));
        EXPECT_EQ(w.wFormatTag, c.streamTag);
        EXPECT_EQ(stream.subtype, FourCCGuid(c.streamTag));
        EXPECT_EQ(stream.cbFormat, c.streamBlock);
    }
}

// A run stopped before every stream ended (a cancelled job) leaves the old file under the name and
// nothing beside it; a complete run then replaces it. A waiting input does not hold up the stop.
TEST(AsfMux, CancelledRunLeavesTheOldFile)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("cancel"));
    const std::string path = (dir + "/out.wmv").toStdString();
    const std::vector<uint8_t> old(5000, 'o');
    ASSERT_TRUE(WriteAll(path, old));
    {
        MuxGraph m;
        ASSERT_EQ(m.mux->AddFileSink(QString::fromStdString(path), TRUE, nullptr), S_OK);
        auto video = VideoFrames(10);
        video.emplace_back().hold = true; // the video stops coming; the audio runs ahead and waits
        m.Connect(video, PcmType(), PcmSamples(3 * UNITS));
        ASSERT_TRUE(SUCCEEDED(m.g.control->Pause()));
        QElapsedTimer t;
        t.start();
        REFERENCE_TIME last = 0;
        while (t.elapsed() < 10000 && last < 9 * kFrame) {
            m.mux->GetLastSampleTime(&last);
            vokt::test::ProcessEventsOrSleep(5);
        }
        EXPECT_EQ(last, 9 * kFrame);
        EXPECT_EQ(m.g.control->Stop(), S_OK);
        EXPECT_EQ(ReadAll(path), old);
    }
    EXPECT_EQ(ReadAll(path), old);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"out.wmv"});
    {
        MuxGraph m;
        ASSERT_EQ(m.mux->AddFileSink(QString::fromStdString(path), TRUE, nullptr), S_OK);
        m.Connect(VideoFrames(10), PcmType(), PcmSamples(10 * kFrame));
        EXPECT_TRUE(Saw(m.g.RunToEnd(), EC_COMPLETE));
    }
    ExpectPlayableWmv(path, "pcm_s16le");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"out.wmv"});
}

// A disk that fills up while the WMV is written (a small tmpfs, in a child process): the old file keeps
// its name whole and no part of the new one is left.
TEST(AsfMux, FullDiskLeavesTheOldFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = vokt::test::ScratchDir("smalldisk") + "/disk";
    EXPECT_EXIT(
        {
            if (vokt::test::MakeSmallDisk(dir, 48 * 1024) != vokt::test::SmallDisk::Tmpfs) std::_Exit(0);
            const std::string path = dir + "/out.wmv";
            const std::vector<uint8_t> old(8 * 1024, 'o');
            if (!WriteAll(path, old)) std::_Exit(2);
            {
                MuxGraph m;
                m.mux->SetQuality(28);
                if (m.mux->AddFileSink(QString::fromStdString(path), TRUE, nullptr) != S_OK) std::_Exit(3);
                m.Connect(VideoFrames(50), PcmType(), PcmSamples(2 * UNITS));
                if (FAILED(m.g.control->Run())) std::_Exit(4);
                // Until the writing stops moving (a failed write stops the sources) or ends.
                QElapsedTimer t;
                t.start();
                REFERENCE_TIME last = -1;
                REFERENCE_TIME now = 0;
                bool complete = false;
                while (t.elapsed() < 20000 && !complete) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    m.mux->GetLastSampleTime(&now);
                    complete = Saw(m.g.Drain(), EC_COMPLETE);
                    if (now == last) break;
                    last = now;
                }
                if (complete || now >= 49 * kFrame) std::_Exit(5); // the disk was not full after all
                m.g.control->Stop();
            }
            if (ReadAll(path) != old) std::_Exit(6);
            if (QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden) != QStringList{"out.wmv"})
                std::_Exit(7);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A profile from a UTF-16 profile file replaces the filter's; the video input takes the connection name
// of the profile's video stream. A missing file, a device and a text without streams are refused.
TEST(AsfMux, LoadsAProfileFile)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("profile"));
    const QString text = "<profile version=\"589824\" name=\"test\"><streamconfig majortype=\"{73646976-0000-0010-8000-"
                         "00AA00389B71}\" streamnumber=\"1\" streamname=\"Video Stream\" inputname=\"Video409\" "
                         "bitrate=\"2000000\" bufferwindow=\"5000\"/></profile>";
    auto utf16 = [](const QString& s) {
        QByteArray b("\xFF\xFE", 2);
        for (QChar c : s) b.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    ASSERT_TRUE(WriteAll((dir + "/good.prx").toStdString(), utf16(text)));
    ASSERT_TRUE(WriteAll((dir + "/empty.prx").toStdString(), utf16("<profile/>")));
    MuxGraph m;
    EXPECT_EQ(m.mux->LoadProfile(""), E_POINTER);
    EXPECT_EQ(m.mux->LoadProfile(dir + "/missing.prx"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(m.mux->LoadProfile("/dev/null"), NS_E_FILE_OPEN_FAILED);
    EXPECT_EQ(m.mux->LoadProfile(dir + "/empty.prx"), E_INVALIDARG);
    ASSERT_EQ(m.mux->LoadProfile(dir + "/good.prx"), S_OK);
    m.mux->GetPinCount();
    const CMediaType video = VideoType();
    EXPECT_EQ(m.mux->ConfigureInput(1, &video), S_OK);
    ComPtr<IWMInputMediaProps> props;
    ASSERT_EQ(m.mux->Writer()->GetInputProps(0, &props), S_OK);
    QString name;
    props->GetConnectionName(&name);
    EXPECT_EQ(name, "Video409");
}
