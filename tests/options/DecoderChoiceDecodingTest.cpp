// A decoder chosen in its dialog is saved by the settings writer, read back after a restart, and the
// decoder made from the saved choice decodes the test media as FFmpeg does: every frame, every sample.
#include <QSettings>
#include <gtest/gtest.h>

#include "options/AppSettings.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/options/DecoderTestSupport.h"
#include "tests/platform/codecs/GraphTestSupport.h"

using namespace decoders_test;
using namespace vokt::test;

namespace
{

// These helpers carry one decoder choice through its whole life: picked in the dialog, saved to an
// ini file, loaded by a second store and used to decode media. ChoiceOf and MakeDialog map a
// decoder kind to its settings field and its dialog, and the test uses the same ChoiceOf for
// writing and reading. DecodeWith then runs the decoder in a graph and counts what comes out,
// which is compared with counts from the FFmpeg tools.
CodecChoice &ChoiceOf(AppSettings &s, DecoderKind kind)
{
    switch (kind) {
    case DecoderKind::Mpeg2:
        return s.Mpeg2;
    case DecoderKind::Avc:
        return s.AvcV;
    case DecoderKind::Mpeg4:
        return s.Mpeg4V;
    case DecoderKind::Ac3:
        return s.Ac3A;
    case DecoderKind::Aac:
        return s.AacA;
    }
    // Reached only for a kind the switch does not list; the function must return a reference to
    // something, so it takes the MPEG-2 field.
    return s.Mpeg2;
}

// Gives null for a kind it does not list, and the test uses the result unchecked. A new kind in
// the table therefore needs a case here and in ChoiceOf.
std::unique_ptr<CDecoderSelectDialog> MakeDialog(DecoderKind kind)
{
    switch (kind) {
    case DecoderKind::Mpeg2:
        return std::make_unique<CMpegDecoderSelect>();
    case DecoderKind::Avc:
        return std::make_unique<CAVCDecoderSelect>();
    case DecoderKind::Mpeg4:
        return std::make_unique<CMPEG4DecoderSelect>();
    case DecoderKind::Ac3:
        return std::make_unique<CAC3DecoderSelect>();
    case DecoderKind::Aac:
        return std::make_unique<CAACDecoderSelect>();
    }
    return nullptr;
}

// Frames (video) or 16-bit samples per channel (audio) the decoder delivers for the file's stream.
int64_t DecodeWith(IBaseFilter *decoder, const std::string &path, bool audio, int *channels)
{
    TestGraph g;
    // Without a reference clock a DirectShow graph runs as fast as its filters can, instead of at
    // playback speed.
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    EXPECT_TRUE(source->Open(path, audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO));
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink());
    // The sink takes one fixed format, which forces the decoder's output: PCM for audio, YUY2 for
    // video. The counting below relies on it.
    if (audio)
        sink->SetAcceptedType(Pattern(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx));
    else
        sink->SetAcceptedType(Pattern(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder, audio ? "Audio Decoder" : "Video Decoder");
    g.graph->AddFilter(sink.Get(), "Sink");
    EXPECT_EQ(g.Direct(source.Get(), decoder), S_OK);
    EXPECT_EQ(g.Direct(decoder, sink.Get()), S_OK);
    const auto codes = g.RunToCompletion();
    EXPECT_FALSE(codes.empty());
    // EXPECT does not leave the function, so back() must be guarded against an empty list.
    if (!codes.empty()) {
        EXPECT_EQ(codes.back(), EC_COMPLETE);
    }
    // Each video sample is counted as one frame. The channels value is left untouched on this
    // path.
    if (!audio)
        return int64_t(sink->SampleCount());
    // The channel count comes from the type agreed on the decoder's output pin, so it describes
    // what was delivered and not what the file announces.
    CMediaType mt;
    g.Pin(decoder, PINDIR_OUTPUT)->ConnectionMediaType(&mt);
    WAVEFORMATEX w;
    EXPECT_TRUE(ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w));
    *channels = w.nChannels;
    // Each 16-bit sample takes 2 bytes: 4096 bytes in stereo are 4096 / (2 * 2) = 1024 samples per
    // channel. The lower bound of 1 avoids dividing by zero when the format could not be read.
    return sink->TotalBytes() / (2 * std::max<int>(w.nChannels, 1));
}

} // namespace

TEST(DecoderChoice, SavedChoiceDecodesTheTestMediaAfterARestart)
{
    // The pick is the label in the list, while the name is what gets stored. They differ for the
    // QuickSync entries, where a probe of 2 goes with "(hardware)" and 1 with "(software)", a
    // suffix that is not saved.
    struct Case {
        DecoderKind kind;
        int probe;
        QString pick;
        CLSID clsid;
        QString name;
        const char *value; // the settings' value-name prefix
        std::vector<const char *> media;
    } cases[] = {
        {DecoderKind::Mpeg2,
         2,
         "Intel QuickSync MPEG-2 Video Decoder (hardware)",
         CLSID_OwnMpeg2Decoder,
         "Intel QuickSync MPEG-2 Video Decoder",
         "Mpeg2",
         {"hdv.m2t", "ps.vob"}},
        {DecoderKind::Mpeg2,
         0,
         "DTV-DVD Video Decoder",
         CLSID_CMPEG2VidDecoderDS,
         "DTV-DVD Video Decoder",
         "Mpeg2",
         {"hdv.m2t"}},
        {DecoderKind::Avc,
         0,
         "FFmpeg H.264 Video Decoder",
         CLSID_FfmpegH264Decoder,
         "FFmpeg H.264 Video Decoder",
         "AvcV",
         {"avchd.m2ts", "h264_aac.mp4"}},
        {DecoderKind::Avc,
         1,
         "Intel QuickSync AVC/H.264 Video Decoder (software)",
         CLSID_OwnAvcDecoder,
         "Intel QuickSync AVC/H.264 Video Decoder",
         "AvcV",
         {"avchd.m2ts"}},
        {DecoderKind::Mpeg4,
         0,
         "FFmpeg MPEG-4 Part 2 Video Decoder",
         CLSID_FfmpegMpeg4Decoder,
         "FFmpeg MPEG-4 Part 2 Video Decoder",
         "Mpeg4V",
         {"mpeg4.mp4"}},
        {DecoderKind::Ac3,
         0,
         "FFmpeg AC-3 Audio Decoder",
         CLSID_FfmpegAc3Decoder,
         "FFmpeg AC-3 Audio Decoder",
         "Ac3A",
         {"avchd.m2ts", "ps.vob"}},
        {DecoderKind::Aac,
         0,
         "FFmpeg AAC Audio Decoder",
         CLSID_FfmpegAacDecoder,
         "FFmpeg AAC Audio Decoder",
         "AacA",
         {"h264_aac.mp4", "mpeg4.mp4"}},
    };
    for (const Case &c : cases) {
        const DecoderKindInfo &info = GetDecoderKindInfo(c.kind);
        SCOPED_TRACE(c.pick.toStdString());
        const QString ini = QString::fromStdString(ScratchDir("decoder-choice")) + "/vokt-pro.ini";

        // Chosen in the dialog and written by the settings writer.
        {
            // Must be in place before the dialog is made, since the labels searched for below
            // depend on it.
            ForcedQuickSync quickSync(c.probe);
            BoxAnswers boxes;
            auto d = MakeDialog(c.kind);
            // The first function of the pair tells when the list is ready, the second then picks
            // the entry and presses OK.
            DialogDriver driver(d.get(), {{[&] { return d->m_listReady; },
                                           [&] {
                                               const int at = d->m_decoderCombo->findText(c.pick);
                                               ASSERT_GE(at, 0);
                                               Choose(*d, at);
                                               d->m_okButton->click();
                                           }}});
            ASSERT_EQ(d->DoModal(), IDOK);
            EXPECT_EQ(d->m_clsid, c.clsid);
            EXPECT_EQ(d->m_name, c.name);
            CProfileStore store(ini);
            AppSettings s;
            ChoiceOf(s, c.kind) = CodecChoice{d->m_clsid, d->m_name};
            SaveAppSettings(s, store, 4);
            // The file has to be complete here, because the second store further down knows
            // nothing but what is on disk.
            ASSERT_TRUE(store.Flush());
        }
        const QString guidValue = QString::fromLatin1(c.value) + "Guid";
        const QString nameValue = QString::fromLatin1(c.value) + "Name";
        {
            QSettings raw(ini, QSettings::IniFormat);
            // Only the end of the value is compared, so text stored in front of the id or name
            // does no harm.
            EXPECT_TRUE(raw.value("Options/" + guidValue).toString().endsWith(c.clsid.ToString()));
            EXPECT_TRUE(raw.value("Options/" + nameValue).toString().endsWith(c.name));
            // QSettings undoes quoting and escapes when it reads, so grep also looks at the lines
            // as they stand in the file.
            const std::string lines =
                RunCommand("grep -F '" + guidValue.toStdString() + "=' '" + ini.toStdString() + "'; grep -F '" +
                           nameValue.toStdString() + "=' '" + ini.toStdString() + "'");
            EXPECT_NE(lines.find(c.clsid.ToStdString()), std::string::npos) << lines;
            EXPECT_NE(lines.find(c.name.toStdString()), std::string::npos) << lines;
        }

        // After a restart the saved choice makes the decoder, which decodes as FFmpeg does.
        CProfileStore reopened(ini);
        AppSettings loaded;
        LoadAppSettings(loaded, reopened, kRendererMaskEvr, 4, QStringLiteral("dd/MM/yyyy"), 0x0409);
        const CodecChoice &choice = ChoiceOf(loaded, c.kind);
        EXPECT_EQ(choice.clsid, c.clsid);
        EXPECT_EQ(choice.name, c.name);
        const bool audio = info.majorType == MEDIATYPE_Audio;
        for (const char *file : c.media) {
            SCOPED_TRACE(file);
            const std::string path = Media(file);
            ComPtr<IBaseFilter> decoder;
            // A new decoder is made for each file, so no connection or state carries over. It uses
            // the loaded id and not the table's, so a choice lost in saving would show here.
            ASSERT_EQ(CreateDecoderByClsid(info, choice.clsid, decoder), S_OK);
            int channels = 0;
            const int64_t delivered = DecodeWith(decoder.Get(), path, audio, &channels);
            if (!audio) {
                EXPECT_EQ(delivered, ProbeFrameCount(path));
                continue;
            }
            // Guards the division below against a channel count of zero.
            ASSERT_GT(channels, 0);
            // FFmpeg decodes the first audio stream to raw 16-bit samples with the same number of
            // channels, and wc counts the bytes. With 2 channels, 192000 bytes make 48000 samples
            // per channel. The lengths are compared, not the sample values.
            const std::string bytes = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map a:0 -ac " +
                                                 std::to_string(channels) + " -f s16le - | wc -c");
            EXPECT_EQ(delivered, std::atoll(bytes.c_str()) / (2 * channels));
        }
    }
}
