// HDV files whose sound does not start with their pictures, 1080 and 720 lines, made here with ffmpeg and
// the media maker's camera-data helper: sound that ends before the first picture, and sound that starts
// 700 ms after it. File>Open, and the program started on the file, play their pictures to the end with the
// tools at hand, and a pause and a seek in the slider pause them again, however long the machine takes to
// decode.
#include <QAction>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "hdv/M2TPlayerGraph.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/ChosenDecoders.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"

using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

struct OffSoundClip {
    const char* name;
    bool is720;
    double pictureDelay; // the first picture after the file's start, in seconds
    const char* sound;   // ffmpeg's options of the sound input
    double seconds;      // the file's length
    bool commandLine;    // opened as the program's argument (its first picture cued while the window is made)
};
void PrintTo(const OffSoundClip& c, std::ostream* os) { *os << c.name; }

// Sound 700 ms late at 19 Mbit/s: within the first 2 MB, and further than the 720 reader's picture buffers
// reach, so that the pause has it only once pictures are decoded; at 25 Mbit/s (1080), past the first 2 MB.
const OffSoundClip kOffSoundClips[] = {
    {"Hdv1080SoundEndsBeforeThePictures", false, 1.0, "-f lavfi -i sine=sample_rate=48000:duration=0.5", 2.5, false},
    {"Hdv720SoundEndsBeforeThePictures", true, 1.0, "-f lavfi -i sine=sample_rate=48000:duration=0.5", 2.5, false},
    {"Hdv720Sound700msLate", true, 0.0, "-itsoffset 0.7 -f lavfi -i sine=sample_rate=48000", 1.5, false},
    {"Hdv720Sound700msLateFromTheCommandLine", true, 0.0, "-itsoffset 0.7 -f lavfi -i sine=sample_rate=48000", 1.5,
     true},
    // At 25 Mbit/s the sound's first packet lies past the first 2 MB.
    {"Hdv1080Sound700msLate", false, 0.0, "-itsoffset 0.7 -f lavfi -i sine=sample_rate=48000", 1.5, false},
};

// The clip as the media maker makes its HDV files, with the pictures or the sound moved: `dir`/name.m2t.
std::string MakeOffSoundClip(const OffSoundClip& c, const std::string& dir)
{
    const std::string src = dir + "/" + c.name + ".src.m2t", out = dir + "/" + c.name + ".m2t";
    const std::string video =
        c.is720 ? "testsrc2=size=1280x720:rate=60000/1001 " : "testsrc2=size=1440x1080:rate=30000/1001 ";
    const std::string codec =
        c.is720 ? "-c:v mpeg2video -b:v 19M -minrate 19M -maxrate 19M -bufsize 9781248 -g 6 -bf 2 -aspect 16:9 "
                  "-c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x1000 -streamid 1:0x1002 "
                  "-mpegts_pmt_start_pid 0x6E "
                : "-c:v mpeg2video -b:v 25M -minrate 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 -flags +ilme+ildct "
                  "-top 1 -aspect 16:9 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x810 "
                  "-streamid 1:0x814 -mpegts_pmt_start_pid 0x81 ";
    RunCommand("ffmpeg -nostdin -v error -y -itsoffset " + std::to_string(c.pictureDelay) + " -f lavfi -i " + video +
               c.sound + " -map 0:v -map 1:a -t " + std::to_string(c.seconds) + " -fps_mode passthrough " + codec +
               ShellQuoted(src));
    RunCommand("python3 " + ShellQuoted(hdvtest::CameraDataHelper()) + (c.is720 ? " 720 " : " 1080 ") +
               ShellQuoted(src) + " " + ShellQuoted(out));
    QFile::remove(QString::fromStdString(src));
    return out;
}

// Where ffprobe puts the first picture and the sound (seconds).
struct SoundSpan {
    double picture = -1, soundStart = -1, soundEnd = -1;
};
SoundSpan ProbeSoundSpan(const std::string& path)
{
    SoundSpan s;
    const QJsonObject o = vokt::test::FfprobeJson("-show_entries stream=codec_type,start_time,duration", path);
    for (const QJsonValue& v : o.value("streams").toArray()) {
        const QJsonObject st = v.toObject();
        const double start = st.value("start_time").toString().toDouble();
        if (st.value("codec_type").toString() == "video") s.picture = start;
        if (st.value("codec_type").toString() == "audio") {
            s.soundStart = start;
            s.soundEnd = start + st.value("duration").toString().toDouble();
        }
    }
    return s;
}

class HdvSoundOffThePictures : public ::testing::TestWithParam<OffSoundClip> {};

} // namespace

TEST_P(HdvSoundOffThePictures, TheFileOpensAndPlaysItsPictures)
{
    const OffSoundClip& c = GetParam();
    const QString dir = QString::fromStdString(vokt::test::ScratchDir(std::string("hdv-sound-off-") + c.name));
    const std::string path = MakeOffSoundClip(c, dir.toStdString());
    const SoundSpan span = ProbeSoundSpan(path);
    ASSERT_GE(span.picture, 0) << path;
    ASSERT_GE(span.soundStart, 0) << path;
    if (c.pictureDelay > 0) {
        ASSERT_LT(span.soundEnd, span.picture) << "the sound ends before the first picture";
    } else {
        ASSERT_NEAR(span.soundStart - span.picture, 0.7, 0.05) << "the sound starts 700 ms after the first picture";
    }

    // A user's settings, the MPEG-2 decoder a first start chooses among them.
    vokt::test::SeedChosenDecoders(dir + "/vokt-pro.ini");
    CProfileStore profile(dir + "/vokt-pro.ini");
    QueryOsVersion();
    CMessageBoxRecorder boxes;
    const QStringList args = c.commandLine ? QStringList{QString::fromStdString(path)} : QStringList{};
    auto dlg = std::make_unique<CVOKTDlg>(profile, args);
    dlg->SetScreenSizeForLayout(QSize(1600, 1000));
    dlg->OnInitDialog();
    dlg->show();
    if (c.commandLine) {
        (void)QTest::qWaitFor([&] { return dlg->GetGraphKind() != GraphKindNone || !boxes.Requests().empty(); }, 60000);
    } else {
        vokt::test::ChooseInNextFileDialog(QString::fromStdString(path));
        dlg->CommandAction(ID_FILE_OPEN)->trigger();
    }
    auto said = [&] {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.caption + ": " + r.text;
        return t.join(" | ").toStdString();
    };
    ASSERT_TRUE(boxes.Requests().empty()) << said();
    ASSERT_EQ(dlg->GetGraphKind(), c.is720 ? GraphKindHdv720 : GraphKindHdv1080);
    ASSERT_TRUE(dlg->IsPlaying());
    for (int command : {ID_EXPORT_METADATA, ID_BURN_METADATA}) EXPECT_TRUE(dlg->CommandAction(command)->isEnabled());
    auto* video = dynamic_cast<vokt::render::CVideoRendererBase*>(dlg->M2TGraph()->VideoRenderer());
    ASSERT_NE(video, nullptr);

    // Paused while playing, and sent back to the start by the slider while paused: each pause completes.
    QTest::qWait(300);
    QTest::keyClick(dlg.get(), Qt::Key_Space);
    EXPECT_FALSE(dlg->IsPlaying());
    CNiceSliderCtrl* slider = dlg->PositionSlider();
    const QPoint at(slider->ChannelRect().left() + 1, slider->ChannelRect().center().y());
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    EXPECT_FALSE(dlg->IsPlaying());
    EXPECT_TRUE(boxes.Requests().empty()) << said();

    // Played from there, every picture to the last, and the late sound with them.
    const int64_t before = video->FramesPresented();
    QTest::keyClick(dlg.get(), Qt::Key_Space);
    ASSERT_TRUE(dlg->IsPlaying());
    const vokt::render::CAudioRenderer* audio = vokt::test::FindAudioRenderer(dlg->M2TGraph()->Graph());
    int64_t played = 0;
    EXPECT_TRUE(vokt::test::ProcessEventsUntil(
        [&] {
            if (audio) played = std::max(played, audio->FramesPlayed());
            return !dlg->IsPlaying();
        },
        60000))
        << "it did not reach its end";
    EXPECT_EQ(slider->value(), slider->maximum());
    EXPECT_GT(video->FramesPresented() - before, 10) << "its pictures did not play";
    if (c.pictureDelay == 0) {
        EXPECT_GT(played, 48000) << "its sound did not play";
    }
    EXPECT_TRUE(boxes.Requests().empty()) << said();
    EXPECT_TRUE(dlg->CommandAction(ID_EXPORT_METADATA)->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Clips, HdvSoundOffThePictures, ::testing::ValuesIn(kOffSoundClips),
                         [](const auto& info) { return std::string(info.param.name); });
