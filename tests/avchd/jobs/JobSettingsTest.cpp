// The AVCHD burn-in job before it builds: its setters and their normalisation, the logo, the recording-date
// source (camera entries, playlists beside the clip or in the PLAYLIST folder, file times) and the
// snapshot with burn-in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTimeZone>
#include <cstring>

#include "avchd/AVCBurnInGraph.h"
#include "avchd/AVCDateSource.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::ScratchDir;

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// A playlist that lists one clip of one recording, with its date in the maker extension.
std::vector<uint8_t> Playlist(const char* clip, int year, int month, int day, int hour, int minute, int second)
{
    const size_t ext = 68 + 82 + 10;
    std::vector<uint8_t> b(ext + 354 + 66, 0);
    std::memcpy(b.data(), "MPLS0200", 8);
    Put16(b, 18, uint32_t(ext));
    Put16(b, 64, 1);
    Put16(b, 68, 80);
    std::memcpy(b.data() + 70, clip, 5);
    std::memcpy(b.data() + 75, "M2TS", 4);
    std::memcpy(b.data() + ext + 24, "PLEX", 4);
    Put16(b, ext + 352, 1);
    const size_t e = ext + 354;
    Put16(b, e + 8, uint32_t(std::atoi(clip)));
    const int fields[] = {year / 100, year % 100, month, day, hour, minute, second};
    for (int i = 0; i < 7; ++i) b[e + 11 + size_t(i)] = uint8_t(((fields[i] / 10) << 4) | (fields[i] % 10));
    return b;
}

void Write(const QString& path, const std::vector<uint8_t>& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// The file time of a civil date taken as it stands.
uint64_t FileTimeOf(int y, int mo, int d, int h, int mi, int s)
{
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    return uint64_t(t.toSecsSinceEpoch()) * 10000000 + 116444736000000000ULL;
}

} // namespace

TEST(AVCBurnInJob, SettersNormalise)
{
    CAVCBurnInGraph job;
    job.SetAviResize(640, 360, true);
    job.SetAviResize(15, 720, true); // too small: off, the stored size kept
    EXPECT_FALSE(job.AviResize());
    EXPECT_EQ(job.AviWidth(), 640);
    job.SetAviResize(1282, 722, true);
    EXPECT_TRUE(job.AviResize());
    EXPECT_EQ(job.AviWidth(), 1280);
    EXPECT_EQ(job.AviHeight(), 720);
    job.SetMpgResize(722, 483, false);
    EXPECT_FALSE(job.MpgResize());
    EXPECT_EQ(job.MpgWidth(), 720);
    EXPECT_EQ(job.MpgHeight(), 480);

    job.SetSceneDisplay(2, 1500, 7);
    EXPECT_EQ(job.SceneStartOnly(), 1u);
    EXPECT_EQ(job.SceneDuration(), 999u);
    EXPECT_EQ(job.SceneInFrames(), 1u);

    // Before Build: no reader, no layer, nothing to stop, no events.
    LONGLONG v = 0;
    EXPECT_EQ(job.GetDuration(&v), E_NOTIMPL);
    EXPECT_EQ(job.GetCurrentPosition(&v), E_FAIL);
    EXPECT_EQ(job.GetSkippedFrameCount(), 0u);
    EXPECT_EQ(job.Stop(), S_OK);
    long code = 0;
    LONG_PTR p = 0;
    EXPECT_FALSE(job.GetGraphEvent(&code, &p));
}

TEST(AVCBurnInJob, LogoLoadsOrReportsTheSystemError)
{
    const std::string dir = ScratchDir("avc_logo");
    const QString png = QString::fromStdString(dir + "/logo.png");
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(qRgba(10, 200, 30, 128));
    ASSERT_TRUE(picture.save(png));
    CAVCBurnInGraph job;
    EXPECT_EQ(job.SetLogoImage(png, true, 0x0A0A, 100, 0), 0u);
    EXPECT_TRUE(job.HasLogo());
    // Off or without a path: no logo and no error, and an earlier logo is gone.
    EXPECT_EQ(job.SetLogoImage(png, false, 0, 0, 0), 0u);
    EXPECT_FALSE(job.HasLogo());
    job.SetLogoImage(png, true, 0, 0, 0);
    EXPECT_EQ(job.SetLogoImage(QString(), true, 0, 0, 0), 0u);
    EXPECT_FALSE(job.HasLogo());
    EXPECT_NE(job.SetLogoImage(QString::fromStdString(dir + "/missing.png"), true, 0, 0, 0), 0u);
    EXPECT_FALSE(job.HasLogo());
}

TEST(AVCBurnInJob, RecordingDateSources)
{
    // A card: clips in STREAM, playlists in PLAYLIST beside it, and one playlist next to a clip.
    const QString root = QString::fromStdString(ScratchDir("avc_dates"));
    QDir().mkpath(root + "/STREAM");
    QDir().mkpath(root + "/PLAYLIST");
    QDir().mkpath(root + "/OTHER");
    const QString clip1 = root + "/STREAM/00001.MTS", clip2 = root + "/STREAM/00002.MTS";
    const QString clip3 = root + "/OTHER/00003.MTS", clip4 = root + "/STREAM/00004.MTS";
    for (const QString& c : {clip1, clip2, clip3, clip4}) Write(c, std::vector<uint8_t>(64, 0x47));
    // Several playlists: only one lists clip 1; clip 3's playlist lies in its own folder.
    Write(root + "/PLAYLIST/00000.MPL", Playlist("00002", 2021, 1, 2, 3, 4, 5));
    Write(root + "/PLAYLIST/00001.MPL", Playlist("00001", 2022, 5, 6, 7, 8, 9));
    Write(root + "/PLAYLIST/00002.MPL", Playlist("00009", 2020, 1, 1, 0, 0, 0));
    QDir().mkpath(root + "/PLAYLIST/FOLDER.MPL"); // a folder is no playlist
    Write(root + "/OTHER/00000.MPL", Playlist("00003", 2019, 12, 31, 23, 59, 58));

    struct Case {
        const char* what;
        QString clip;
        int32_t kind;
        bool mdpm;
        int32_t resolved;
        uint64_t date;
        QString mpl;
    };
    const Case cases[] = {
        {"embedded with entries", clip1, 2, true, 2, 0, QString()},
        {"embedded without", clip1, 2, false, 1, 0, QString()},
        {"playlist in the PLAYLIST folder", clip1, 5, false, 5, FileTimeOf(2022, 5, 6, 7, 8, 9),
         QFileInfo(root + "/PLAYLIST/00001.MPL").canonicalFilePath()},
        {"playlist beside the clip", clip3, 5, false, 5, FileTimeOf(2019, 12, 31, 23, 59, 58),
         QFileInfo(root + "/OTHER/00000.MPL").canonicalFilePath()},
        {"automatic with entries", clip2, 9, true, 2, 0, QString()},
        {"automatic without entries: the playlist", clip2, 9, false, 5, FileTimeOf(2021, 1, 2, 3, 4, 5),
         QFileInfo(root + "/PLAYLIST/00000.MPL").canonicalFilePath()},
        {"automatic, no playlist lists it", root + "/STREAM/00007.MTS", 9, false, 1, 0, QString()},
        {"a kind the jobs do not have", clip1, 4, true, 1, 0, QString()},
    };
    for (const Case& c : cases) {
        AVCDateSource s;
        s.kind = c.kind;
        EXPECT_EQ(s.Resolve(c.clip, c.mdpm), c.resolved) << c.what;
        if (c.resolved == 5) {
            EXPECT_EQ(s.recordingDate, c.date) << c.what;
            EXPECT_EQ(s.mplPath, c.mpl) << c.what;
        }
        QString path;
        int32_t kind = 0;
        s.GetMetaSource(&path, &kind);
        EXPECT_EQ(kind, c.resolved) << c.what;
        EXPECT_EQ(path, c.resolved == 5 ? c.mpl : QString()) << c.what;
    }

    // File times: the last write as the file system keeps it; a creation time where it keeps one.
    {
        QFile f(clip1);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2020, 2, 29), QTime(12, 0, 0), Qt::UTC),
                                  QFileDevice::FileModificationTime));
    }
    AVCDateSource modified;
    modified.kind = 8;
    EXPECT_EQ(modified.Resolve(clip1, true), 8);
    EXPECT_EQ(modified.recordingDate, FileTimeOf(2020, 2, 29, 12, 0, 0));
    AVCDateSource created;
    created.kind = 7;
    EXPECT_EQ(created.Resolve(clip1, true), QFileInfo(clip1).birthTime().isValid() ? 7 : 1);
    AVCDateSource missing;
    missing.kind = 8;
    EXPECT_EQ(missing.Resolve(root + "/STREAM/none.MTS", true), 1);
}

TEST(AVCBurnInJob, PreviewDrawsTheFramesOverlayAndLetsTheLayerGo)
{
    CAVCBurnInGraph job;
    job.m_itemMask = (1u << ItemRecDate) | (1u << ItemRecTime);
    job.m_layoutMode = 2;
    job.SetTextLevels(100, 0, 0, false);
    const int W = 640, H = 360;
    std::vector<uint8_t> picture(size_t(W) * H * 3, 0x55);
    MdpmTagTable entries;
    entries.Put({0x18, {0x00, 0x20, 0x24, 0x02}});
    entries.Put({0x19, {0x29, 0x12, 0x34, 0x56}});
    AVCRecDate date;
    date.year = 2024, date.month = 2, date.day = 29, date.hour = 12, date.minute = 34, date.second = 56;
    ASSERT_EQ(job.RenderPreview(QStringLiteral("/c/00001.MTS"), 30000, 1001, 1080, W, H, 24, picture.data(),
                                entries, 90000, 0, date),
              S_OK);
    EXPECT_EQ(job.Layer(), nullptr);
    // The rows drawn lie in the lower part of the fixed grid; white text shows.
    int first = H, last = -1, white = 0;
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = picture.data() + size_t(H - 1 - y) * W * 3;
        for (int x = 0; x < W * 3; ++x)
            if (row[x] != 0x55) {
                first = std::min(first, y);
                last = std::max(last, y);
                white += row[x] == 235;
            }
    }
    EXPECT_GT(first, H / 2);
    EXPECT_LT(last, H);
    EXPECT_GT(white, 50);
}
