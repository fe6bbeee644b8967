// MOV clips with many channels of PCM sound burnt into AVI with the sound kept uncompressed, as a user runs
// it (Tools > Burn-In Metadata and the batch run): 8 channels of 16 bits and 4 of 32 bits (little-endian
// 'sowt' sound of 32-bit samples: FFmpeg's 'in32' entry renamed), and 8 channels whose track's edit ends
// half a second before the pictures, white for a moment while each channel beeps, each at its own time
// after the flash. The AVI holds the sound in runs of frames,
// never a chunk for each frame, and each channel's beep comes as far from the flash as in FFmpeg's decode
// of the input.
#include <QFile>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "batch/BatchOperation.h"
#include "tests/app/MainWindowUnderTest.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/AviChunkWalk.h"
#include "tests/common/DamagedMedia.h"
#include "tests/common/FlashAndBeep.h"
#include "tests/common/TestSupport.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

struct PcmClip {
    const char* name;
    int channels;
    const char* layout; // FFmpeg's name of the channel layout
    const char* codec;
    bool sowt;         // the sound entry renamed 'sowt', its sample size set to the codec's
    double soundUntil; // seconds the sound track's edit shows (0: all of it)
};
const PcmClip kPcmClips[] = {
    {"pcm_8x16", 8, "7.1", "pcm_s16le", false, 0},
    {"pcm_4x32", 4, "quad", "pcm_s32le", true, 0},
    {"pcm_8x16_edit", 8, "7.1", "pcm_s16le", false, 2.5},
};

// FFmpeg writes 32-bit little-endian sound as 'in32' with a 16-bit sample size field; as 'sowt' the same
// samples say their size in that field.
void PcmRenameToSowt(const QString& path)
{
    std::vector<uint8_t> b = vokt::test::FileContents(path.toStdString());
    const uint8_t in32[] = {'i', 'n', '3', '2'};
    const auto at = std::search(b.begin(), b.end(), std::begin(in32), std::end(in32)); // the entry, before 'frma'
    ASSERT_NE(at, b.end()) << path.toStdString();
    const size_t type = size_t(at - b.begin());
    std::copy_n("sowt", 4, b.begin() + long(type));
    b[type + 4 + 18] = 0;
    b[type + 4 + 19] = 32;
    vokt::test::damaged::SaveBytes(path.toStdString(), b);
}

// The sound track's edit shows only its first `seconds`, as an editor that cut the sound short writes it.
void PcmEndSoundAt(const QString& path, double seconds)
{
    using namespace vokt::test::damaged;
    std::vector<uint8_t> b = vokt::test::FileContents(path.toStdString());
    size_t moovEnd = 0, mvhdEnd = 0, trakEnd = 0, edtsEnd = 0, elstEnd = 0;
    const size_t moov = Child(b, 0, b.size(), "moov", &moovEnd);
    const size_t mvhd = moov ? Child(b, moov, moovEnd, "mvhd", &mvhdEnd) : 0;
    const size_t trak = TrackOf(b, "soun", &trakEnd);
    const size_t edts = trak ? Child(b, trak, trakEnd, "edts", &edtsEnd) : 0;
    const size_t elst = edts ? Child(b, edts, edtsEnd, "elst", &elstEnd) : 0;
    ASSERT_TRUE(mvhd && elst && b[mvhd] == 0 && b[elst] == 0 && Be32(b, elst + 4) == 1) << path.toStdString();
    PutBe32(b, elst + 8, uint32_t(seconds * Be32(b, mvhd + 12)));
    SaveBytes(path.toStdString(), b);
}

constexpr double kPcmFlash = 1.0;        // seconds
constexpr double kPcmChannelStep = 0.02; // channel c beeps c steps after the flash
constexpr double kPcmSeconds = 3.0;

// Three seconds of 64 x 48 H.264 at 25 pictures a second, white from 1 s for a tenth of a second, with
// 48 kHz PCM whose channel c beeps at 1 kHz for 50 ms from 1 s + c x 20 ms.
QString PcmMakeClip(const PcmClip& c, const QString& dir)
{
    std::string channels;
    for (int i = 0; i < c.channels; ++i) {
        const double at = kPcmFlash + kPcmChannelStep * i;
        channels += (i ? "|" : "") + std::string("if(between(t,") + std::to_string(at) + "," +
                    std::to_string(at + 0.05) + "),0.8*sin(2*PI*1000*t),0)";
    }
    const QString out = dir + "/" + c.name + ".mov";
    int rc = 0;
    const std::string log = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i \"color=c=black:s=64x48:r=25:d=" + std::to_string(kPcmSeconds) +
            ",drawbox=c=white:t=fill:enable='between(t,1,1.1)'\" -f lavfi -i \"aevalsrc='" + channels +
            "':c=" + c.layout + ":s=48000:d=" + std::to_string(kPcmSeconds) +
            "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a " + c.codec +
            " -metadata creation_time=2021-06-12T08:15:58Z " + ShellQuoted(out.toStdString()) + " 2>&1",
        &rc);
    EXPECT_EQ(rc, 0) << c.name << ": " << log;
    if (c.sowt) PcmRenameToSowt(out);
    if (c.soundUntil > 0) PcmEndSoundAt(out, c.soundUntil);
    return out;
}

// The burnt AVI: its sound in chunks of many frames (a chunk of every frame was the fault: 144,000 of them
// here), and every channel in step with the picture as in the input, with as much sound (none past the
// edit's end).
void PcmExpectInStep(const PcmClip& c, const QString& input, const QString& output, const QString& scratch)
{
    ASSERT_TRUE(QFile::exists(output)) << output.toStdString();
    const long chunks = vokt::test::SoundChunksWalked(vokt::test::FileContents(output.toStdString()));
    // The input's own chunks hold 1,024 to 2,048 frames: at most one AVI chunk for every 1,000 frames.
    EXPECT_GT(chunks, 0);
    EXPECT_LE(chunks, long(kPcmSeconds * 48)) << "sound chunks in " << output.toStdString();

    const vokt::test::ChannelBeeps in = vokt::test::DecodeChannelBeeps(input, scratch, c.channels);
    const vokt::test::ChannelBeeps out = vokt::test::DecodeChannelBeeps(output, scratch, c.channels);
    ASSERT_GE(in.flash, 0.0);
    ASSERT_GE(out.flash, 0.0) << "no flash in " << output.toStdString();
    for (int ch = 0; ch < c.channels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        ASSERT_GE(in.beeps[size_t(ch)], 0.0);
        ASSERT_GE(out.beeps[size_t(ch)], 0.0) << "no beep";
        EXPECT_NEAR((out.beeps[size_t(ch)] - out.flash) * 1000, (in.beeps[size_t(ch)] - in.flash) * 1000, 1.0)
            << "ms from the flash";
    }
    // As long as FFmpeg says the input's sound lasts (its decode keeps a packet that the edit's end cuts).
    const double length = std::atof(
        vokt::test::Ffprobe("-select_streams a:0 -show_entries stream=duration -of csv=p=0", input.toStdString()).c_str());
    ASSERT_GT(length, 0.0);
    EXPECT_NEAR(out.soundEnd, length, 0.001) << "seconds of sound";
}

constexpr int kPcmJobMs = 120000;

} // namespace

TEST(MP4PcmSound, ToolsBurnInToAviKeepsManyChannelsInRuns)
{
    vokt::test::ConfirmingMainWindowUnderTest f("mp4_pcm_tools");
    f.boxes.SetAnswer(IDYES);
    for (const PcmClip& c : kPcmClips) {
        SCOPED_TRACE(c.name);
        const QString input = PcmMakeClip(c, f.dir);
        f.dlg->SetRequestedPath(input);
        ASSERT_EQ(f.dlg->OpenMediaFileFrom(false), 0);
        ASSERT_EQ(f.dlg->OpenPath(), input);
        vokt::test::UseUncompressedAviWithSound(f.dlg->Settings(), false);
        f.boxes.Clear();
        const QString output = f.dir + "/" + c.name + "-burn.avi";
        ASSERT_TRUE(vokt::test::RunCommandUntilSaid(*f.dlg, ID_BURN_METADATA, output, f.boxes,
                                                    QStringLiteral("Burn-in complete."), kPcmJobMs))
            << (f.boxes.Requests().empty() ? QString() : f.boxes.Requests().back().text).toStdString();
        PcmExpectInStep(c, input, output, f.dir);
        QFile::remove(output);
    }
}

TEST(MP4PcmSound, BatchBurnInToAviKeepsManyChannelsInRuns)
{
    vokt::test::BatchWindowRun r("mp4_pcm_batch");
    QStringList files;
    for (const PcmClip& c : kPcmClips) files << PcmMakeClip(c, r.in);
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(std::size(kPcmClips)));
    vokt::test::UseUncompressedAviWithSound(r.owner.settings, false);
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA, kPcmJobMs * 2));
    EXPECT_TRUE(r.Log().contains("3 files successfully processed, 0 failed")) << r.Log().toStdString();
    for (int i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(kPcmClips[i].name);
        PcmExpectInStep(kPcmClips[i], files[i], r.out + "/" + kPcmClips[i].name + "-burn.avi", r.dir);
    }
}
