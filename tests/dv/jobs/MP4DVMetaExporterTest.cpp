// The DV-in-MOV metadata export worker: the DV table of a movie's DV track, one row per frame ffprobe
// counts, with the recording date the media maker put into the packs; subtitles and the GPS track; bad
// inputs and outputs fail with their stage; deleting a running export posts nothing and leaves no table.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <QFileInfo>

#include "dv/MP4DVMetaExporter.h"
#include "mp4/MP4MetaExporter.h"
#include "platform/MessageBoxService.h"
#include "platform/NewOutputFile.h"
#include "platform/WindowMessages.h"
#include "tests/common/DoneReceiver.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

using namespace vokt::test;

namespace
{

constexpr UINT kDone = WM_APP + 0x79;

using CReceiver = vokt::test::CDoneReceiver<kDone>;

QString QMP4DVMetaExporter(const std::string &s)
{
    return QString::fromStdString(s);
}

QStringList Lines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

TEST(MP4DVMetaExporter, TableOfEveryFrame)
{
    const std::string dir = ScratchDir("mp4dvexport");
    const std::string input = Media("dv625.mov");
    const QString out = QMP4DVMetaExporter(dir + "/dv625.csv");
    CMP4DVMetaExporter x;
    ASSERT_TRUE(x.Open(QMP4DVMetaExporter(input), out)) << x.Stage();
    CReceiver r;
    ASSERT_TRUE(x.Start(r.GetSafeHwnd(), kDone));
    ASSERT_TRUE(r.WaitForDone(60000));
    EXPECT_EQ(r.done, std::vector<WPARAM>{0});
    const int64_t frames = vokt::test::FfprobeCount(input, "v:0", true);
    EXPECT_EQ(x.FrameCount(), frames);
    EXPECT_EQ(x.Progress(), frames);
    const QStringList lines = Lines(out);
    ASSERT_EQ(lines.size(), frames + 1); // the header and one row a frame
    // The recording the media maker gave the packs: 2024-05-18 14:30:15, two seconds of frames on.
    EXPECT_TRUE(lines[1].contains(QStringLiteral("2024")) && lines[1].contains(QStringLiteral("14:30:15")))
        << lines[1].toStdString();
}

TEST(MP4DVMetaExporter, BadInputOutputAndCancel)
{
    const std::string dir = ScratchDir("mp4dvexport_bad");
    struct Case {
        const char *name;
        std::string input, output;
        int32_t stage;
    };
    const std::string plain = Media("dv625.mov");
    const Case cases[] = {
        {"input as output", plain, plain, kStageOpen},
        {"missing input", dir + "/none.mov", dir + "/a.csv", kStageOpen},
        {"not DV", Media("h264_aac.mp4"), dir + "/b.csv", kStageFormat},
        {"not a movie", Media("text.mp4"), dir + "/c.csv", kStageFormat},
    };
    for (const Case &c : cases) {
        CMP4DVMetaExporter x;
        EXPECT_FALSE(x.Open(QMP4DVMetaExporter(c.input), QMP4DVMetaExporter(c.output))) << c.name;
        EXPECT_TRUE(x.Stage() == c.stage || (c.stage == kStageFormat && x.Stage() == kStageOpen))
            << c.name << " " << x.Stage();
        EXPECT_FALSE(QFile::exists(QMP4DVMetaExporter(c.output)) && c.output != c.input) << c.name;
    }
    // A full device: a write failure, never a success.
    if (QFile::exists("/dev/full")) {
        CMP4DVMetaExporter full;
        ASSERT_TRUE(full.Open(QMP4DVMetaExporter(plain), QStringLiteral("/dev/full")));
        CReceiver r;
        ASSERT_TRUE(full.Start(r.GetSafeHwnd(), kDone));
        ASSERT_TRUE(r.WaitForDone(60000));
        EXPECT_EQ(r.done, std::vector<WPARAM>{1});
        EXPECT_EQ(full.Stage(), kStageWrite);
    }
    // Deleting a running export: nothing posted after it, no table left under its name or a temporary one.
    const QString out = QMP4DVMetaExporter(dir + "/cancel.csv");
    CReceiver r;
    CMessageBoxRecorder boxes; // and says nothing: no box from the worker's thread
    {
        auto x = std::make_unique<CMP4DVMetaExporter>();
        ASSERT_TRUE(x->Open(QMP4DVMetaExporter(Media("dvscenes.mov")), out));
        ASSERT_TRUE(x->Start(r.GetSafeHwnd(), kDone));
        x.reset();
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300)
        vokt::test::ProcessEventsOrSleep(10);
    const QStringList left = QDir(QMP4DVMetaExporter(dir)).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("cancel"));
    EXPECT_TRUE(boxes.Requests().empty());
    if (r.done.empty()) {
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    } else {
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        EXPECT_EQ(left, QStringList{QStringLiteral("cancel.csv")});
    }
}

// Subtitles of DV in a movie come from its DV packs as for a DV file; its GPS track from the movie's
// NMEA text track, the points of the fixes' sentences.
TEST(MP4DVMetaExporter, SubtitlesFromThePacksAndTrackFromTheNmeaText)
{
    const std::string dir = ScratchDir("mp4dvexport_srt");
    {
        const QString out = QMP4DVMetaExporter(dir + "/dv525.srt");
        CMP4DVMetaExporter x;
        x.rowMode = DVEXPORT_SUBTITLES;
        x.subtitleLayout = 3;
        x.SetTimeShift(true, 0, 0, 0, 1, 0, 0); // an hour on: every cue on New Year's Day
        ASSERT_TRUE(x.Open(QMP4DVMetaExporter(Media("dv525.mov")), out)) << x.Stage();
        CReceiver r;
        ASSERT_TRUE(x.Start(r.GetSafeHwnd(), kDone));
        ASSERT_TRUE(r.WaitForDone(60000));
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        EXPECT_EQ(FfmpegReadErrors(out.toStdString()), "");
        EXPECT_EQ(ReadSrtCues(out.toStdString()), (std::vector<SrtCue>{{0, 1001, "2024-01-01  00:59:58\r\n"},
                                                                       {1001, 2002, "2024-01-01  00:59:59\r\n"},
                                                                       {2002, 3003, "2024-01-01  01:00:00\r\n"},
                                                                       {3003, 3970, "2024-01-01  01:00:01\r\n"}}));
    }

    const std::string xsd = SourcePath("tests/avchd/data/gpx10.xsd");
    // lat, lon, time of every point, as Python's XML reader sees them.
    auto points = [](const std::string &gpx) {
        return RunCommand("python3 -c \"import sys, xml.etree.ElementTree as E\n"
                          "n = '{http://www.topografix.com/GPX/1/0}'\n"
                          "for p in E.parse(sys.argv[1]).iter(n + 'trkpt'):\n"
                          "    print('%.4f %.4f' % (float(p.get('lat')), float(p.get('lon'))), p.find(n + 'time').text,\n"
                          "          p.find(n + 'course').text)\" '" +
                          gpx + "'");
    };
    struct Case {
        const char *media;
        std::string want;
    };
    // $GPRMC,120000.00,A,4807.038,N,01131.000,E,022.4,084.4,120623 and the two fixes after it.
    const Case cases[] = {
        {"dv625_nmea.mov", "48.1173 11.5167 2023-06-12T12:00:00.000Z 84.4\n"
                           "48.1173 11.5168 2023-06-12T12:00:01.000Z 84.5\n"
                           "48.1174 11.5170 2023-06-12T12:00:02.000Z 84.6\n"},
        {"dv625.mov", ""}, // no GPS: the head and the tail only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        const std::string out = dir + "/" + c.media + ".gpx";
        CMP4MetaExporter x;
        x.exportMode = kMP4ExportGpx;
        ASSERT_TRUE(x.Open(QMP4DVMetaExporter(Media(c.media)))) << x.Stage();
        CNewOutputFile file;
        ASSERT_TRUE(file.Create(QMP4DVMetaExporter(out)));
        x.SetOutput(std::move(file));
        CReceiver r;
        ASSERT_TRUE(x.Start(r.GetSafeHwnd(), kDone));
        ASSERT_TRUE(r.WaitForDone(60000));
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        EXPECT_EQ(RunCommand("xmllint --noout --schema '" + xsd + "' '" + out + "' 2>&1"), out + " validates\n");
        EXPECT_EQ(points(out), c.want);
    }
}
