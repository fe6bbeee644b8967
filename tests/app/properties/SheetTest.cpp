// File > Properties in the main window, offscreen: nothing without a file; for each family's open file
// the sheet titled "File properties" with the family's tabs and one "Close" button, every page filled
// when shown and saved as a PNG in the build tree (checked by identify).
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>

#include "app/VOKTDlg.h"
#include "app/properties/FilePropertiesSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/properties/PropTestMedia.h"
#include "tests/app/properties/PropTestSupport.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinnedSheet = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

// The main window with a file put into its model as an opener leaves it, and its commands callable.
class PropertiesDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    void Command(int id) { OnCommand(id); }
    void SetOpenFile(const std::string& path, GraphKind kind)
    {
        FileModel().Close();
        if (!path.empty()) { ASSERT_NE(FileModel().Open(QString::fromStdString(path), false), kNoFile) << path; }
        m_graphKind = path.empty() ? GraphKindNone : kind;
    }
};

struct Seen {
    bool shown = false;
    QString title;
    QStringList tabs, buttons;
    QStringList pageClasses;
    std::vector<props::PropRows> rows;
    int firstColumn = -1, labelWidth = 0;
    bool headerClickable = true;
};

// Runs the command; the sheet it opens is inspected and its pages saved, then closed with its button.
Seen RunProperties(PropertiesDlg& dlg, const std::string& shots)
{
    Seen seen;
    // A timer of this call only: when no sheet opens it goes with the call.
    QTimer timer;
    timer.setSingleShot(true);
    int tries = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* sheet = qobject_cast<CFilePropertiesSheet*>(QApplication::activeModalWidget());
        if (!sheet) {
            // Not up yet: look again while the command runs (without a file it has returned already).
            if (++tries < 500) timer.start(10);
            return;
        }
        seen.shown = true;
        seen.title = sheet->windowTitle();
        for (QPushButton* b : sheet->findChildren<QPushButton*>()) seen.buttons << b->text();
        for (int i = 0; i < sheet->PageCount(); ++i) {
            seen.tabs << sheet->Tabs()->tabText(i);
            sheet->Tabs()->setCurrentIndex(i);
            CFilePropPage* page = sheet->Page(i);
            QApplication::processEvents();
            const QString cls = QString::fromLatin1(page->metaObject()->className());
            seen.pageClasses << cls;
            seen.rows.push_back(page->ShownRows());
            if (i == 0) {
                seen.firstColumn = page->List()->columnWidth(0);
                seen.labelWidth = QFontMetrics(page->List()->font()).horizontalAdvance("Display aspect ratio:");
                seen.headerClickable = page->List()->header()->sectionsClickable();
            }
            sheet->grab().save(QString::fromStdString(shots) + "/" + cls + ".png");
        }
        sheet->CloseButton()->click();
    });
    timer.start(0);
    dlg.Command(ID_PROPERTIES);
    QApplication::processEvents();
    return seen;
}

TEST(PropertiesSheet, EachFamilysTabsAndAPictureOfEveryPage)
{
    ASSERT_TRUE(kLocalePinnedSheet);
    const std::string dir = ScratchDir("propsheet");
    const std::string shots = ScratchDir("properties-pages");
    CProfileStore profile(QString::fromStdString(dir + "/vokt-pro.ini"));
    CMessageBoxRecorder boxes;
    PropertiesDlg dlg(profile, QStringList{});

    // No open file: the command does nothing.
    dlg.SetOpenFile({}, GraphKindNone);
    EXPECT_FALSE(RunProperties(dlg, shots).shown);

    // Files whose camera records make the geotagging pages of AVCHD and program streams.
    // The AVCHD clip with a sound track as the file model's probe wants one.
    ASSERT_FALSE(MdpmClip(dir, "gps.m2ts", GpsEntries(2, 2)).empty());
    int rc = 0;
    const std::string sound = dir + "/gps_sound.m2ts";
    vokt::test::RunCommand(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -r 25 -f h264 -i " + ShellQuoted(dir + "/gps.m2ts.h264") +
            " -f lavfi -i sine=sample_rate=48000 -t 2 -c:v copy -c:a ac3 -f mpegts -mpegts_m2ts_mode 1"
            " -streamid 0:0x1011 -streamid 1:0x1100 " +
            ShellQuoted(sound) + " 2>&1",
        &rc);
    ASSERT_EQ(rc, 0);
    const std::string avchd = dir + "/gps_timed.m2ts";
    WriteBytes(avchd, vokt::test::AddPcrPackets(ReadBytes(sound)));
    const Bytes vob = ReadBytes(Media("ps.vob"));
    const std::string ps = WithPacks(Media("ps.vob"), dir + "/gps.vob",
                                     {MakePack(vob, ScrBase(vob.data()), 0xBD, AriPayload(0x21C, 2, 2))});

    struct Case {
        std::string path;
        GraphKind kind;
        QStringList tabs;
        QStringList classes;
    } const cases[] = {
        {Media("dv625_type2.avi"), GraphKindDVAvi, {"General"}, {"CFilePropAvi"}},
        {Media("dv525.dv"), GraphKindRawDV, {"General"}, {"CFilePropAvi"}},
        {Media("dv625.mov"), GraphKindDVInMp4, {"General"}, {"CFilePropDV25MP4"}},
        {Media("hdv1080.m2t"), GraphKindHdv1080, {"General"}, {"CFilePropM2T"}},
        {Media("avchd.m2ts"), GraphKindAvchd, {"General"}, {"CFilePropAVC"}},
        {avchd, GraphKindAvchd, {"General", "Geotagging"}, {"CFilePropAVC", "CFilePropAVCGPS"}},
        {Media("ps_mp2.mod"), GraphKindMpeg2PS, {"General"}, {"CFilePropPS"}},
        {ps, GraphKindMpeg2PS, {"General", "Geotagging"}, {"CFilePropPS", "CFilePropPSGPS"}},
        {Media("h264_aac.mp4"), GraphKindMp4, {"General"}, {"CFilePropMP4"}},
        {Media("nmea.mov"), GraphKindMp4, {"General", "Geotagging"}, {"CFilePropMP4", "CFilePropMP4GPS"}},
    };
    QStringList every;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        dlg.SetOpenFile(c.path, c.kind);
        const Seen s = RunProperties(dlg, shots);
        ASSERT_TRUE(s.shown);
        EXPECT_EQ(s.title, "File properties");
        EXPECT_EQ(s.buttons, QStringList{"Close"});
        EXPECT_EQ(s.tabs, c.tabs);
        EXPECT_EQ(s.pageClasses, c.classes);
        // Each page shows its rows once shown: the first holds the file's size.
        ASSERT_FALSE(s.rows.empty());
        EXPECT_EQ(Value(s.rows[0], "Size:"), SizeOf(c.path));
        if (s.rows.size() > 1) { EXPECT_FALSE(Value(s.rows[1], "Latitude:").isEmpty()); }
        EXPECT_EQ(s.firstColumn, s.labelWidth + 4);
        EXPECT_FALSE(s.headerClickable);
        every << s.pageClasses;
        // The file model's position is where the opener left it.
    }
    every.removeDuplicates();
    EXPECT_EQ(every.size(), 9);
    for (const QString& cls : every) {
        const std::string png = shots + "/" + cls.toStdString() + ".png";
        const std::string size = vokt::test::RunCommand("identify -format %wx%h " + ShellQuoted(png) + " 2>&1");
        EXPECT_NE(size.find('x'), std::string::npos) << png << ": " << size;
        EXPECT_EQ(size.find("identify:"), std::string::npos) << size;
    }
    EXPECT_TRUE(boxes.Requests().empty());
}

} // namespace
