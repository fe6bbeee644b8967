// The WAV writer: its header layout, the formats it takes, and whole files written through the file
// writer that ffprobe reads back.
#include <QFile>
#include <cstring>

#include "foundation/WavDest.h"
#include "platform/graph/FileWriter.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/filters/FilterTestGraph.h"

using namespace filtertest;
using namespace graphtest;

namespace {

// Checks the WAV filter in three ways: the header builder's bytes, the filter's answers to offered
// types, and whole graphs run to the end. The type helpers build the formats that are offered, and
// the file tests wire source, filter and file writer through one shared fixture. In those graphs
// samples go out behind room left for the header, and stopping the graph is what reports whether
// the header could be written. So file contents are read only after the stop, and byte counts are
// compared with what the source delivered.
CMediaType Pcm48()
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_PCM;
    WAVEFORMATEX wf;
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 48000;
    wf.wBitsPerSample = 16;
    wf.nBlockAlign = 4;
    wf.nAvgBytesPerSec = 192000;
    SetWaveFormat(mt, wf);
    return mt;
}

// The block is 40 bytes: the 18-byte WAVEFORMATEX plus the 22 that cbSize announces. The tag
// itself only says "extensible", so the real format is carried by subFormat, as in
// FourCCGuid(0x50) for tag 80.
CMediaType Extensible(const GUID& subFormat)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEXTENSIBLE x;
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = 2;
    x.Format.nSamplesPerSec = 48000;
    x.Format.wBitsPerSample = 16;
    x.Format.nBlockAlign = 4;
    x.Format.nAvgBytesPerSec = 192000;
    x.Format.cbSize = 22;
    x.wValidBitsPerSample = 16;
    x.dwChannelMask = 3;
    x.SubFormat = subFormat;
    uint8_t b[40];
    WriteWaveFormatExtensible(x, b);
    mt.SetFormat(b, 40);
    return mt;
}

CMediaType WithTag(WORD tag)
{
    CMediaType mt = Pcm48();
    // The tag is the first little-endian field of the block. Rate, channels and the PCM subtype
    // stay as they were, so an answer that differs from the plain PCM one comes from the tag
    // alone.
    PutLE16(mt.pbFormat, tag);
    return mt;
}

QByteArray ReadWavBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    // A file that can't be opened gives an empty array, which the callers' size assertions then
    // report.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Nothing here checks the bounds, so callers must assert the array's size first.
uint32_t Le32(const QByteArray& b, int at) { return GetLE32(reinterpret_cast<const uint8_t*>(b.constData()) + at); }

struct WavRun {
    TestGraph tg;
    ComPtr<CTestSource> src;
    ComPtr<CWavDestFilter> wav;
    ComPtr<CFileWriter> writer;

    // Failures are recorded with EXPECT because ASSERT returns from the function, which a
    // constructor can't do; a broken connection therefore shows up again when the test runs the
    // graph.
    WavRun(const SourceConfig& cfg, const std::string& path)
    {
        src = ComPtr<CTestSource>(new CTestSource(cfg));
        HRESULT hr = S_OK;
        wav = ComPtr<CWavDestFilter>(new CWavDestFilter(&hr));
        writer = ComPtr<CFileWriter>(new CFileWriter(&hr));
        tg.Add(src.Get(), "Source");
        tg.Add(wav.Get(), "Wav Dest");
        tg.Add(writer.Get(), path.c_str());
        writer->SetFileName(QString::fromStdString(path), nullptr);
        writer->SetMode(AM_FILE_OVERWRITE);
        EXPECT_EQ(tg.Connect(src.Get(), wav.Get()), S_OK);
        EXPECT_EQ(tg.Connect(wav.Get(), writer.Get()), S_OK);
    }
};

} // namespace

TEST(WavDest, HeaderIsRiffWaveFmtAndDataAroundTheFormatBlock)
{
    const CMediaType pcm = Pcm48();
    const auto h = MakeWavHeader(pcm.pbFormat, pcm.cbFormat, 1000);
    // 12 bytes of RIFF and WAVE, 8 of "fmt " chunk header, the 18-byte format block and 8 of
    // "data" chunk header.
    ASSERT_EQ(h.size(), 46u);
    EXPECT_EQ(std::memcmp(h.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own 8 leading bytes: 46 - 8 = 38, plus the audio.
    EXPECT_EQ(GetLE32(&h[4]), 1000u + 38);
    EXPECT_EQ(std::memcmp(&h[8], "WAVEfmt ", 8), 0);
    EXPECT_EQ(GetLE32(&h[16]), 18u);
    EXPECT_EQ(std::memcmp(&h[20], pcm.pbFormat, 18), 0);
    EXPECT_EQ(std::memcmp(&h[38], "data", 4), 0);
    EXPECT_EQ(GetLE32(&h[42]), 1000u);
    const CMediaType ext = Extensible(FourCCGuid(1));
    // The same 28 bytes of framing around the 40-byte block give 68.
    EXPECT_EQ(MakeWavHeader(ext.pbFormat, ext.cbFormat, 0).size(), 68u);
}

TEST(WavDest, AcceptedFormatTagDecidesWhichAudioIsTaken)
{
    HRESULT hr = S_OK;
    ComPtr<CWavDestFilter> w(new CWavDestFilter(&hr));
    ASSERT_EQ(hr, S_OK);
    CMediaType noBlock(MEDIATYPE_Audio);
    // Claims a WAVEFORMATEX but carries no bytes, so the filter has to refuse it without reading a
    // tag.
    noBlock.formattype = FORMAT_WaveFormatEx;
    struct Row {
        uint16_t accepted;
        CMediaType offered;
        HRESULT expected;
    } rows[] = {
        {1, Pcm48(), S_OK},
        {1, Extensible(FourCCGuid(1)), S_OK},
        {1, Extensible(FourCCGuid(0x50)), S_FALSE},
        {1, WithTag(WAVE_FORMAT_MPEG), S_FALSE},
        {80, WithTag(WAVE_FORMAT_MPEG), S_OK},
        {80, Extensible(FourCCGuid(0x50)), S_OK},
        {80, Pcm48(), S_FALSE},
        {0, WithTag(WAVE_FORMAT_MPEG), S_OK},
        {0, Extensible(FourCCGuid(3)), S_OK},
        {5, Extensible(FourCCGuid(5)), S_FALSE},
        {1, noBlock, S_FALSE},
    };
    // An accepted tag of 0 takes both kinds offered to it. Tags 1 and 80 also match an extensible
    // block by its subformat, but 5 is refused even with subformat 5.
    for (const Row& r : rows) {
        w->m_wFormatTag = r.accepted;
        EXPECT_EQ(w->CheckInputType(&r.offered), r.expected) << "tag " << r.accepted;
    }
}

TEST(WavDest, WritesAWavFileThatFfprobeReads)
{
    const std::string dir = vokt::test::ScratchDir("wav");
    const std::string path = dir + "/tone.wav";
    SourceConfig cfg;
    cfg.type = Pcm48();
    // 48000 * 0.04 = 1920 sample frames of 4 bytes each; 25 such buffers make 192000 bytes, the
    // one second ffprobe reports below.
    cfg.sampleSize = 7680; // 40 ms of 16-bit stereo
    cfg.frames = 25;
    cfg.frameDuration = 400000;
    {
        // The inner scope releases the graph and its filters before the file is read back.
        WavRun run(cfg, path);
        ASSERT_TRUE(run.tg.RunToCompletion());
        ASSERT_EQ(run.tg.control->Stop(), S_OK);
        EXPECT_EQ(run.wav->m_cbWavData, 25u * 7680);
    }
    const QByteArray b = ReadWavBytes(path);
    ASSERT_EQ(b.size(), 46 + 25 * 7680);
    EXPECT_EQ(Le32(b, 4), uint32_t(b.size() - 8));
    EXPECT_EQ(Le32(b, 42), 25u * 7680);
    // The source puts each buffer's index in its first four bytes, so buffer 3 is looked up at 46
    // + 23040 = 23086.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(Le32(b, 46 + i * 7680), uint32_t(i)); // the frames in order

    const std::string out = vokt::test::RunCommand(
        "ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,sample_rate,channels -of "
        "default=nw=1 '" + path + "'");
    EXPECT_NE(out.find("format_name=wav"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=pcm_s16le"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("duration=1.000000"), std::string::npos) << out;
}

TEST(WavDest, NoAudioGivesAnEmptyDataChunk)
{
    const std::string path = vokt::test::ScratchDir("wav") + "/empty.wav";
    SourceConfig cfg;
    cfg.type = Pcm48();
    cfg.frames = 0;
    {
        WavRun run(cfg, path);
        ASSERT_TRUE(run.tg.RunToCompletion());
        ASSERT_EQ(run.tg.control->Stop(), S_OK);
    }
    const QByteArray b = ReadWavBytes(path);
    // The header is written even when no sample arrived, with a RIFF size of 38 and a data size of
    // 0.
    ASSERT_EQ(b.size(), 46);
    EXPECT_EQ(Le32(b, 4), 38u);
    EXPECT_EQ(Le32(b, 42), 0u);
}

TEST(WavDest, RefusedSamplesAreNotCountedAndAFailedHeaderFailsTheStop)
{
    // /dev/full takes the file's opening but no byte: every sample and the header are refused.
    SourceConfig cfg;
    cfg.type = Pcm48();
    cfg.frames = 5;
    WavRun run(cfg, "/dev/full");
    ASSERT_FALSE(run.tg.RunToCompletion()); // the writer's error abort
    EXPECT_NE(run.tg.control->Stop(), S_OK);
    EXPECT_EQ(run.wav->m_cbWavData, 0u); // read once the streaming thread is done
    // Stopped all the same, and ready for another run.
    FILTER_STATE fs;
    // A zero timeout with S_OK means no state change is still pending, although the stop reported
    // an error.
    EXPECT_EQ(run.wav->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
}

TEST(WavDest, ADownstreamPinWithoutByteStreamLeavesTheHeaderUnwritten)
{
    TestGraph tg;
    SourceConfig cfg;
    cfg.type = Pcm48();
    cfg.frames = 3;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    HRESULT hr = S_OK;
    ComPtr<CWavDestFilter> wav(new CWavDestFilter(&hr));
    // The recording sink stands where the file writer would be: it takes the samples, so the run
    // completes and only the stop fails.
    auto sink = MakeSink();
    tg.Add(src.Get(), "Source");
    tg.Add(wav.Get(), "Wav Dest");
    tg.Add(sink.Get(), "Sink");
    ASSERT_EQ(tg.Connect(src.Get(), wav.Get()), S_OK);
    ASSERT_EQ(tg.Connect(wav.Get(), sink.Get()), S_OK);
    ASSERT_TRUE(tg.RunToCompletion());
    // Samples are stamped with their byte positions behind the header.
    const auto s = sink->Samples();
    ASSERT_EQ(s.size(), 3u);
    // Start times are byte offsets here, not clock times: the first sample is stamped 46, leaving
    // the header's place free, and each later one follows by the sample size.
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].start, REFERENCE_TIME(46 + i * cfg.sampleSize));
    EXPECT_EQ(tg.control->Stop(), E_NOINTERFACE);
}
