// The recording date of an AVCHD clip that seamlessly continues another, from the playlist of a card laid
// out as a camera writes it (STREAM and PLAYLIST folders), as a user sees it: on the main window's panel, in
// the CSV of Tools > Export Metadata and in the CSV of the batch run. The continuation's time is added to a
// real date (over the end of February here); a date the calendar has not (30 February, month 13) is no
// date rather than one rolled over into March or the next year.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/VOKTDlg.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "batch/BatchOperation.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/MenuCommand.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/PlaylistTestWriter.h"
#include "tests/foundation/QStringPrinter.h"

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

namespace {

struct DateCase {
    const char* what;
    int year, month, day, hour, minute, second; // the playlist entry of the recording's first clip
    QString date, time;                         // the panel's texts of the continued clip
    std::string csvDate, csvTime;
};
const DateCase kCases[] = {
    {"28 February 23:55 and ten minutes", 2018, 2, 28, 23, 55, 0, "01/03/2018", "00:05:00", "01/03/2018", "00:05:00"},
    {"30 February", 2018, 2, 30, 23, 55, 0, "--/--/----", "--:--:--", "", ""},
    {"month 13", 2018, 13, 31, 23, 55, 0, "--/--/----", "--:--:--", "", ""},
};

// A card in `root`: clips 00001 and 00002 of one recording (a clip without camera entries, so that the
// date is the playlist's), 00002 continuing 00001 seamlessly ten minutes on, and the recording's date in
// the playlist's entry.
QString MakeCard(const QString& root, const DateCase& c)
{
    QDir(root).removeRecursively();
    QDir().mkpath(root + "/STREAM");
    QDir().mkpath(root + "/PLAYLIST");
    for (const char* clip : {"00001.MTS", "00002.MTS"})
        EXPECT_TRUE(QFile::copy(QString::fromStdString(Media("avchd_nomdpm.m2ts")), root + "/STREAM/" + clip));
    const auto playlist = mplstest::BuildMpls({{"00001", 1, 45000 * 12}, {"00002", 6, 45000 * (12 + 600)}},
                                              {{1, 0, c.year, c.month, c.day, c.hour, c.minute, c.second}});
    QFile mpl(root + "/PLAYLIST/00000.MPL");
    EXPECT_TRUE(mpl.open(QIODevice::WriteOnly));
    mpl.write(reinterpret_cast<const char*>(playlist.data()), qint64(playlist.size()));
    return root + "/STREAM/00002.MTS";
}

// The first row of two columns of a CSV export, read by Python's csv module: "date|time".
std::string FirstDateAndTime(const QString& csv)
{
    std::string s = RunCommand("python3 -c 'import csv,sys; r=next(csv.DictReader(open(sys.argv[1]))); "
                               "print(r[\"Rec Date\"] + \"|\" + r[\"Rec Time\"])' " +
                               ShellQuoted(csv.toStdString()));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void ExpectCsvDate(const QString& csv, const DateCase& c)
{
    ASSERT_TRUE(QFile::exists(csv)) << csv.toStdString();
    EXPECT_EQ(FirstDateAndTime(csv), c.csvDate + "|" + c.csvTime);
    const std::string text = vokt::test::FileText(csv.toStdString());
    for (const char* rolled : {"03/03/2018", "01/02/2019", "2019"})
        EXPECT_EQ(text.find(rolled), std::string::npos) << "a rolled-over date: " << rolled;
}

void SetCsvOptions(AppSettings& s)
{
    s.ExpOp = 0; // a row for every frame
    s.ExpH = 1;
}

class DateDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmExport(bool) override { return true; }
};

} // namespace

TEST(AvchdPlaylistDate, AContinuedClipShowsAndExportsItsDateOrNone)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("avc_mpl_window"))).absolutePath();
    CProfileStore profile(dir + "/vokt-pro.ini");
    QueryOsVersion();
    DateDlg dlg(profile);
    dlg.SetScreenSizeForLayout(QSize(1600, 1000));
    dlg.OnInitDialog();
    dlg.show();
    vokt::test::UseStockDecoders(dlg.Settings());
    SetCsvOptions(dlg.Settings());
    CMessageBoxRecorder boxes{IDYES};
    int n = 0;
    for (const DateCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const QString clip = MakeCard(dir + "/card" + QString::number(n++), c);
        dlg.SetRequestedPath(clip);
        ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
        CAVCPlayerGraph* g = dlg.AVCGraph();
        ASSERT_NE(g, nullptr);
        ASSERT_NE(g->Overlay(), nullptr);
        // The first picture's panel, drawn once the clip is cued.
        CAVCVideoMetaTrans::Texts shown;
        vokt::test::ProcessEventsUntil(
            [&] {
                shown = g->Overlay()->LastTexts();
                return shown[CAVCVideoMetaTrans::CellDate] == c.date && shown[CAVCVideoMetaTrans::CellTime] == c.time;
            },
            10000);
        EXPECT_EQ(shown[CAVCVideoMetaTrans::CellDate], c.date);
        EXPECT_EQ(shown[CAVCVideoMetaTrans::CellTime], c.time);

        const QString csv = dir + "/clip.csv";
        QFile::remove(csv);
        boxes.Clear();
        ASSERT_TRUE(vokt::test::RunCommandUntilSaid(dlg, ID_EXPORT_METADATA, csv, boxes,
                                                    QStringLiteral("Export complete."), 120000));
        ExpectCsvDate(csv, c);
    }
}

TEST(AvchdPlaylistDate, TheBatchCsvOfAContinuedClipHasItsDateOrNone)
{
    for (const DateCase& c : kCases) {
        SCOPED_TRACE(c.what);
        vokt::test::BatchWindowRun r("avc_mpl_batch");
        const QString clip = MakeCard(r.in + "/card", c);
        r.owner.choices = {QStringList{clip}};
        r.w->OnAdd();
        ASSERT_EQ(r.w->RowCount(), 1);
        vokt::test::UseStockDecoders(r.owner.settings);
        SetCsvOptions(r.owner.settings);
        ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_EXPORT_METADATA));
        EXPECT_TRUE(r.Log().contains("1 file successfully processed, 0 failed")) << r.Log().toStdString();
        ExpectCsvDate(r.out + "/00002.csv", c);
    }
}
