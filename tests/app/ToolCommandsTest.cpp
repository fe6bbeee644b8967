// The main window's tool commands, offscreen, with the boxes and dialogs answered as a user would: the
// checks that come before a job, the scene steps, the window and help commands, dropping files, and the
// burn-in into a new file and into the open DV file itself, run to their completion and checked with
// ffprobe and cmp.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "app/AboutDlg.h"
#include "app/BurnInSetup.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCPlayerGraph.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVPlayerGraph.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TPlayerGraph.h"
#include "mp4/MP4PlayerGraph.h"
#include "ps/PSPacks.h"
#include "ps/PSPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::SourcePath;

std::string SToolCommands(const QString& q) { return q.toStdString(); }

class ToolsDlgToolCommands : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    void SetKind(GraphKind kind) { m_graphKind = kind; }
    using CVOKTDlg::OnCommand;
    using CVOKTDlg::OnHScroll;
    using CVOKTDlg::OnNextScene;
    using CVOKTDlg::OnPrevScene;
    std::vector<std::string> confirmed;
    bool confirmAnswer = true;

protected:
    bool ConfirmBurnIn(bool timeStamp, bool direct) override
    {
        confirmed.push_back(std::string(direct ? "direct " : "") + (timeStamp ? "time stamp" : "metadata"));
        return confirmAnswer;
    }
    bool ConfirmExport(bool subtitles) override
    {
        confirmed.push_back(subtitles ? "subtitles" : "export");
        return confirmAnswer;
    }
};

// Answers every box with one button, or a box of a given caption with its own, and keeps what was asked.
class BoxAnswers {
public:
    explicit BoxAnswers(int answer) : m_answer(answer)
    {
        CMessageBoxService::SetResponder([this](const MessageBoxRequest& r) {
            m_requests.push_back(r);
            const auto it = m_byCaption.find(r.caption);
            return it != m_byCaption.end() ? it->second : m_answer;
        });
    }
    ~BoxAnswers() { CMessageBoxService::SetResponder({}); }
    void SetAnswer(int answer) { m_answer = answer; }
    void AnswerCaption(const QString& caption, int answer) { m_byCaption[caption] = answer; }
    void ForgetCaptions() { m_byCaption.clear(); }
    const std::vector<MessageBoxRequest>& Requests() const { return m_requests; }
    void Clear() { m_requests.clear(); }

private:
    int m_answer;
    std::map<QString, int> m_byCaption;
    std::vector<MessageBoxRequest> m_requests;
};

// The catalogue's decoders for every kind, as a fresh install gets them.
void ChooseDecodersToolCommands(CProfileStore& profile)
{
    auto choose = [&](const char* guid, const char* nameKey, const CLSID& clsid, const char* label) {
        profile.WriteProfileString(kOptionsSection, QString::fromLatin1(guid), QString::fromStdString(clsid.ToStdString()));
        profile.WriteProfileString(kOptionsSection, QString::fromLatin1(nameKey), QString::fromLatin1(label));
    };
    choose("Mpeg2Guid", "Mpeg2Name", CLSID_CMPEG2VidDecoderDS, "MPEG-2 Video Decoder");
    choose("AvcVGuid", "AvcVName", CLSID_FfmpegH264Decoder, "FFmpeg H.264");
    choose("Mpeg4VGuid", "Mpeg4VName", CLSID_FfmpegMpeg4Decoder, "FFmpeg MPEG-4");
    choose("AacAGuid", "AacAName", CLSID_FfmpegAacDecoder, "FFmpeg AAC");
    choose("Ac3AGuid", "Ac3AName", CLSID_FfmpegAc3Decoder, "FFmpeg AC-3");
}

struct ToolCommandsFixture {
    explicit ToolCommandsFixture(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()), profile(dir + "/vokt-pro.ini"),
          dlg((ChooseDecodersToolCommands(profile), std::make_unique<ToolsDlgToolCommands>(profile)))
    {
        QueryOsVersion();
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    QString Open(const std::string& media, const QString& as = {})
    {
        const QString path = dir + "/" + (as.isEmpty() ? QString::fromStdString(media) : as);
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(Media(media)), path));
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return OpenPath(path);
    }
    QString OpenPath(const QString& path)
    {
        dlg->SetRequestedPath(path);
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0) << [&] { QStringList t; for (const auto& r : boxes.Requests()) t << r.caption + ": " + r.text; return t.join(" | ").toStdString(); }();
        EXPECT_TRUE(dlg->HasPlayer()) << path.toStdString();
        boxes.Clear();
        return path;
    }
    void Command(int id)
    {
        QAction* a = dlg->CommandAction(id);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->isEnabled()) << id;
        a->trigger();
    }
    // The waits below sleep in the event loop between looks: handling only what is pending would spin a
    // processor that the job and the player under test need.
    bool WaitForBox(const QString& text, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            for (const auto& r : boxes.Requests())
                if (r.text == text) return true;
            vokt::test::ProcessEventsPastTimers(5);
        }
        return false;
    }
    // A burn-in of the container families is set up on a thread of its own: what a set-up refuses, and
    // the questions about the built job, come once it is built.
    bool WaitForJobEnd(int ms = 120000)
    {
        QElapsedTimer t;
        t.start();
        while (dlg->HasJob() && t.elapsed() < ms) vokt::test::ProcessEventsPastTimers(5);
        return !dlg->HasJob();
    }
    QStringList Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.text;
        return t;
    }
    int64_t Frame() const
    {
        int64_t frame = -1;
        if (dlg->DVGraph()) dlg->DVGraph()->GetCurrentFrame(&frame);
        return frame;
    }
    QString dir;
    CProfileStore profile;
    BoxAnswers boxes{IDYES};
    std::unique_ptr<ToolsDlgToolCommands> dlg;
};

// ffprobe's frame count, codec and size of the first video stream: "count,codec,WxH".
std::string ProbeVideo(const QString& path)
{
    std::string out = RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                 "stream=nb_read_frames,codec_name,width,height -of csv=p=0 '" +
                                 SToolCommands(path) + "'");
    out = out.substr(0, out.find('\n')); // a transport stream lists its programs' streams again
    while (!out.empty() && out.back() == ',') out.pop_back();
    // ffprobe writes codec, width, height, frames; the frame count goes first.
    const size_t last = out.rfind(',');
    if (last == std::string::npos) return out;
    return out.substr(last + 1) + "," + out.substr(0, last);
}

// ProbeVideo of a test medium, for a byte-for-byte copy of it: its answer is kept for the run, where a
// fresh copy's decode would be read again for every case.
std::string ProbeMediaVideo(const std::string& media) { return ProbeVideo(QString::fromStdString(Media(media))); }

// Counts the windows with a title that are shown while it lives.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QString title) : m_title(std::move(title)) { qApp->installEventFilter(this); }
    ~ShowCounter() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow() &&
            static_cast<QWidget*>(o)->windowTitle() == m_title)
            ++count;
        return false;
    }

private:
    QString m_title;
};

} // namespace

TEST(ToolChecks, LogoAdjustedDateResizeAndLogoErrorAskAndAnswerAsTheUserDoes)
{
    ToolCommandsFixture f("checks");
    AppSettings& s = f.dlg->Settings();

    // Logo: only a logo that is on and has no file stops the command.
    s.BurnLogoOn = 0;
    s.BurnLogoPath.clear();
    EXPECT_TRUE(f.dlg->CheckLogoImage());
    s.BurnLogoPath = "/some/logo.png";
    s.BurnLogoOn = 1;
    EXPECT_TRUE(f.dlg->CheckLogoImage());
    EXPECT_TRUE(f.boxes.Requests().empty());
    s.BurnLogoPath.clear();
    EXPECT_FALSE(f.dlg->CheckLogoImage());
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "No logo image file name");
    EXPECT_EQ(f.boxes.Requests()[0].helpTopic, 1011u);
    EXPECT_EQ(f.boxes.Requests()[0].Icon(), MB_ICONERROR);
    f.boxes.Clear();

    // Adjusted date and time: asked only when some offset is not 0; true only for Yes.
    s.MsTAdj = 1;
    s.MsTAdjYe = s.MsTAdjMo = s.MsTAdjDa = s.MsTAdjHo = s.MsTAdjMi = s.MsTAdjSe = 0;
    EXPECT_TRUE(f.dlg->WarnAdjustedDateTime());
    EXPECT_TRUE(f.boxes.Requests().empty());
    s.MsTAdjSe = -1;
    f.boxes.SetAnswer(IDNO);
    EXPECT_FALSE(f.dlg->WarnAdjustedDateTime());
    f.boxes.SetAnswer(IDYES);
    EXPECT_TRUE(f.dlg->WarnAdjustedDateTime());
    ASSERT_EQ(f.boxes.Requests().size(), 2u);
    const MessageBoxRequest& q = f.boxes.Requests()[0];
    EXPECT_EQ(q.caption, "Recording Date and Time is adjusted");
    EXPECT_EQ(q.helpTopic, 1004u);
    EXPECT_EQ(q.Buttons(), UINT(MB_YESNO));
    EXPECT_EQ(q.DefaultButton(), IDNO);
    // The main window's wording ("You have set", "the amount you specified"), not the batch window's.
    const QString page = QStringLiteral("Tools>Options>Metadata\u00A0Sources");
    EXPECT_EQ(q.text, "WARNING: You have set the \"Adjust date and time\" option in " + page +
                          ".\r\n\r\nThe recording date and time will therefore be adjusted from the true values by "
                          "the amount you specified. If you do not want to use the adjusted date and time, click the "
                          "No button below, and then go to " +
                          page +
                          " and uncheck the \"Adjust date and time\" option.\r\n\r\nAre you sure you wish to continue "
                          "and use the ADJUSTED values of the recording date and time ?");
    // Offsets with the option off adjust nothing.
    s.MsTAdj = 0;
    f.boxes.Clear();
    EXPECT_TRUE(f.dlg->WarnAdjustedDateTime());
    EXPECT_TRUE(f.boxes.Requests().empty());

    // Resize: the standard-definition sizes that do not suit the frame rate are questioned.
    struct ResizeCase {
        int width, height;
        int64_t duration;
        const char* height_in_text; // null: no question
    };
    const ResizeCase resize[] = {
        {720, 576, 333666, "576"},  {720, 576, 333667, "576"},       {720, 480, 400000, "480"},
        {720, 480, 333666, nullptr}, {720, 576, 400000, nullptr},    {704, 576, 333666, nullptr},
        {704, 480, 400000, nullptr}, {720, 576, 333666 + (int64_t(1) << 32), nullptr},
        {720, 480, 400000 - (int64_t(1) << 32), nullptr},
    };
    for (const ResizeCase& c : resize) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.duration));
        f.boxes.Clear();
        f.boxes.SetAnswer(IDNO);
        EXPECT_EQ(f.dlg->CheckResizeDimensions(c.width, c.height, c.duration), c.height_in_text == nullptr);
        if (!c.height_in_text) {
            EXPECT_TRUE(f.boxes.Requests().empty());
            continue;
        }
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        const MessageBoxRequest& r = f.boxes.Requests()[0];
        EXPECT_EQ(r.caption, "Unexpected standard definition dimensions");
        EXPECT_EQ(r.DefaultButton(), IDNO);
        EXPECT_TRUE(r.text.contains(QStringLiteral("selected the height as %1 in").arg(c.height_in_text)));
        EXPECT_TRUE(r.text.contains(c.duration == 400000 ? "For the frame rate of this file the correct"
                                                         : "For the frame rate of this file, the correct"));
        f.boxes.SetAnswer(IDYES);
        EXPECT_TRUE(f.dlg->CheckResizeDimensions(c.width, c.height, c.duration));
    }
    f.boxes.Clear();

    // The logo loader's codes.
    const QString path = QStringLiteral("/pics/logo.bmp");
    const struct {
        DWORD code;
        QString tail;
    } logo[] = {
        {1, " - unknown error returned from image reader"},
        {222, " - the file type is not a supported png, gif, jpg or tiff file"},
        {267, " - the pathname supplied is not a file"},
        {2, " - " + GetLastErrorText(2)},
    };
    EXPECT_FALSE(GetLastErrorText(2).isEmpty());
    for (const auto& c : logo) {
        EXPECT_EQ(CVOKTDlg::LogoErrorText(c.code, path),
                  "Could not open/read logo image file" + c.tail + "\r\n\r\n" + path);
    }
    EXPECT_TRUE(f.dlg->ReportLogoError(0, path));
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_FALSE(f.dlg->ReportLogoError(222, path));
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Error opening logo image file");
    EXPECT_EQ(f.boxes.Requests()[0].Icon(), MB_ICONERROR);
}

TEST(ToolChecks, BurnInValuesFromTheSettings)
{
    // Bit rates in units of 100,000 bit/s, clamped.
    const struct {
        int setting;
        uint32_t mpg, dvd;
    } rates[] = {{5, 1000000, 1000000}, {93, 9300000, 9300000}, {100, 10000000, 9350000}, {500, 40000000, 9350000},
                 {-3, 1000000, 1000000}};
    for (const auto& r : rates) {
        EXPECT_EQ(MpgBitRate(r.setting), r.mpg) << r.setting;
        EXPECT_EQ(MpgDvdBitRate(r.setting), r.dvd) << r.setting;
    }
    // Output names by family and output type.
    const struct {
        GraphKind kind;
        int type;
        const char* name;
    } names[] = {
        {GraphKindDVAvi, 2, "/v/clip-burn.avi"},    {GraphKindDVInMp4, 0, "/v/clip-burn.mov"},
        {GraphKindHdv1080, 0, "/v/clip-burn.avi"},  {GraphKindAvchd, 1, "/v/clip-burn.wmv"},
        {GraphKindMpeg2PS, 2, "/v/clip-burn.mpg"},  {GraphKindMp4, 3, "/v/clip-burn.mpg"},
        {GraphKindHdv720, 7, "/v/clip-burn.wmv"},
    };
    for (const auto& n : names) EXPECT_EQ(BurnInOutputName("/v/clip.m2t", n.kind, n.type), n.name);
    EXPECT_EQ(BurnInOutputName("/v.d/clip", GraphKindDVAvi, 0), "/v.d/clip-burn.avi");
    // Fix Aspect Ratio keeps the input's extension as it is written.
    EXPECT_EQ(AspectFixOutputName("/v/clip.MOD", true), "/v/clip-16x9.MOD");
    EXPECT_EQ(AspectFixOutputName("/v/clip.mpg", false), "/v/clip-4x3.mpg");
    EXPECT_EQ(AspectFixOutputName("/v.d/clip", true), "/v.d/clip-16x9");

    // Audio flags and resize by output type; MPG for DVD never reads the WMV size.
    AppSettings s;
    s.BurnIA = 1;
    s.BurnUAD = 0;
    s.BurnWmvIA = 0;
    s.BurnWmvUAD = 1;
    s.BurnMpgIA = 1;
    s.BurnMpgDvdIA = 0;
    s.BurnWmvResize = 1;
    s.BurnWmvResizeW = 720;
    s.BurnWmvResizeH = 576;
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 640;
    s.BurnAviResizeH = 360;
    const struct {
        int type;
        bool include, pcm, resize;
        int width, height;
    } outputs[] = {{0, true, false, true, 640, 360}, {1, false, true, true, 720, 576}, {2, true, true, false, 0, 0},
                   {3, false, true, false, 0, 0}};
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.type);
        const BurnInAudio a = BurnInAudioFlags(s, o.type);
        EXPECT_EQ(a.include, o.include);
        EXPECT_EQ(a.pcm, o.pcm);
        int w = 0, h = 0;
        EXPECT_EQ(BurnInResize(s, o.type, w, h), o.resize);
        if (o.resize) { EXPECT_EQ(QSize(w, h), QSize(o.width, o.height)); }
    }
}

TEST(ToolCommands, WindowAndHelpCommands)
{
    ToolCommandsFixture f("window-commands");
    // Online Help asks for the introduction page; without the page the request is logged and the user told.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        logged << m;
    });
    SetHelpFolder(f.dir + "/no-help");
    f.Command(ID_ONLINE_HELP);
    qInstallMessageHandler(previous);
    EXPECT_EQ(logged.filter("Introduction.htm").size(), 1) << SToolCommands(logged.join(" | "));
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].text, "Help file not found");
    f.boxes.Clear();

    // Batch Processing opens the batch window; with a window of the test's own, a second command raises the
    // first.
    f.Command(ID_BATCH);
    EXPECT_TRUE(f.boxes.Requests().empty());
    ASSERT_NE(f.dlg->BatchWindow(), nullptr);
    EXPECT_EQ(f.dlg->BatchWindow()->windowTitle(), "Batch Processing");
    f.dlg->BatchWindow()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(f.dlg->BatchWindow(), nullptr);
    int made = 0;
    SetBatchWindowFactory([&made](CVOKTDlg& owner, AppSettings& settings) -> QWidget* {
        ++made;
        EXPECT_EQ(&settings, &owner.Settings());
        auto* w = new QWidget;
        w->setWindowTitle("Batch");
        return w;
    });
    f.Command(ID_BATCH);
    ASSERT_NE(f.dlg->BatchWindow(), nullptr);
    QPointer<QWidget> first = f.dlg->BatchWindow();
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->isWindow());
    first->hide();
    f.Command(ID_BATCH);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(f.dlg->BatchWindow(), first.data());
    EXPECT_TRUE(first->isVisible());
    // Closing deletes it; the next command makes a new one.
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(f.dlg->BatchWindow(), nullptr);
    f.Command(ID_BATCH);
    EXPECT_EQ(made, 2);
    delete f.dlg->BatchWindow();
    SetBatchWindowFactory(nullptr);

    // About runs its modal box.
    bool shown = false;
    QTimer::singleShot(0, [&shown] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            shown = true;
            w->close();
        }
    });
    f.Command(ID_APP_ABOUT);
    EXPECT_TRUE(shown);
}

TEST(ToolCommands, DroppingOpensTheFirstFileWhateverItsPathLength)
{
    ToolCommandsFixture f("drop");
    // A folder is ignored, as is a path that is not there.
    f.dlg->OnDropFiles({f.dir});
    f.dlg->OnDropFiles({f.dir + "/missing.avi"});
    EXPECT_FALSE(f.dlg->HasPlayer());
    EXPECT_TRUE(f.boxes.Requests().empty());

    // A path far beyond 260 characters opens whole; of three files only the first.
    QString deep = f.dir;
    for (int i = 0; i < 6; ++i) deep += "/" + QString(50, QChar('a' + i));
    ASSERT_TRUE(QDir().mkpath(deep));
    const QString first = deep + "/first.avi";
    ASSERT_GT(first.size(), 300);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("dv625_type2.avi")), first));
    const QString second = f.dir + "/second.avi";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("dv625_type2.avi")), second));
    f.dlg->OnDropFiles({first, second, f.dir});
    ASSERT_TRUE(f.dlg->HasPlayer()) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.dlg->OpenPath(), first);
    EXPECT_EQ(f.dlg->OpenName(), "first.avi");
}

TEST(ToolCommands, SceneStepsScanOnceThenGoToTheBreaks)
{
    ToolCommandsFixture f("scenes");
    f.Open("split_ab_type2.avi");
    f.dlg->Settings().SceneDetect = 16;
    ASSERT_NE(f.dlg->DVGraph(), nullptr);
    ASSERT_FALSE(f.dlg->FileModel().m_scanned);
    const int64_t last = 119; // two recordings of 60 frames

    // Cancelling the scan: nothing moves and a playing file plays on.
    f.dlg->OnCommand(ID_PLAY_PAUSE);
    if (!f.dlg->IsPlaying()) f.dlg->OnCommand(ID_PLAY_PAUSE);
    ASSERT_TRUE(f.dlg->IsPlaying());
    QTimer::singleShot(0, [&f] {
        if (CProgressWnd* p = f.dlg->ProgressWindow()) p->m_bCancelled = true;
    });
    f.dlg->OnNextScene();
    EXPECT_FALSE(f.dlg->FileModel().m_scanned);
    EXPECT_EQ(f.Texts(), QStringList{"Operation Cancelled"});
    f.boxes.Clear();
    EXPECT_TRUE(f.dlg->IsPlaying());
    EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
    f.dlg->OnCommand(ID_PLAY_PAUSE);
    ASSERT_FALSE(f.dlg->IsPlaying());

    ShowCounter processing(QStringLiteral("Processing"));
    f.dlg->DVGraph()->SeekToFrame(5);
    // Page Down: the first press scans under "Processing", then every step goes straight to the break.
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_PageDown, Qt::NoModifier));
    EXPECT_EQ(processing.count, 1);
    EXPECT_TRUE(f.dlg->FileModel().m_scanned);
    EXPECT_EQ(f.Frame(), 60);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), 60);
    f.Command(ID_NEXT_SCENE);
    EXPECT_EQ(f.Frame(), last) << "past the last break: the last frame";
    f.Command(ID_PREV_SCENE);
    EXPECT_EQ(f.Frame(), 60);
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_PageUp, Qt::NoModifier));
    EXPECT_EQ(f.Frame(), 0) << "before the first break: frame 0";
    EXPECT_EQ(processing.count, 1);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_FALSE(f.dlg->IsPlaying());

    // A playing file plays on from the break.
    f.dlg->OnCommand(ID_PLAY_PAUSE);
    ASSERT_TRUE(f.dlg->IsPlaying());
    f.dlg->OnNextScene();
    EXPECT_TRUE(f.dlg->IsPlaying());
    EXPECT_EQ(processing.count, 1);
}

TEST(ToolCommands, UnknownAudioAndRawDVBurnInAskNothing)
{
    ToolCommandsFixture f("burn-unavailable");
    f.Open("dv625_type2.avi");
    // Audio whose kind cannot be found in the stream: said so, nothing asked.
    for (GraphKind kind : {GraphKindAvchd, GraphKindMpeg2PS}) {
        f.dlg->SetKind(kind);
        f.dlg->OnExtractAudio();
    }
    ASSERT_EQ(f.boxes.Requests().size(), 2u) << SToolCommands(f.Texts().join(" | "));
    for (const auto& r : f.boxes.Requests()) EXPECT_EQ(r.text, "Failed to get audio type");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // Raw DV has no burn-in at all: nothing is said.
    f.boxes.Clear();
    f.dlg->SetKind(GraphKindRawDV);
    f.dlg->BurnIn(false);
    f.dlg->BurnInDirect(false);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_TRUE(f.dlg->confirmed.empty());
    f.dlg->SetKind(GraphKindDVAvi);
}

TEST(ToolCommands, DVBurnInToAFileRunsToCompletion)
{
    ToolCommandsFixture f("burn-dv");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    const QString input = f.Open("dv625_type2.avi");
    const std::string inputVideo = ProbeMediaVideo("dv625_type2.avi");
    ASSERT_EQ(inputVideo.substr(inputVideo.find(',') + 1), "dvvideo,720,576") << inputVideo;
    for (const bool timeStamp : {false, true}) {
        SCOPED_TRACE(timeStamp ? "time stamp" : "metadata");
        const QString output = f.dir + "/dv625_type2-burn.avi";
        QFile::remove(output);
        // The proposed name is taken as it is.
        vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
            EXPECT_EQ(d->selectedFiles().value(0), output);
            vokt::test::AcceptDialog(d);
        });
        f.Command(timeStamp ? ID_BURN_TIMESTAMP : ID_BURN_METADATA);
        ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << SToolCommands(f.Texts().join(" | "));
        EXPECT_EQ(f.dlg->ProgressWindow()->windowTitle(), timeStamp ? "Time Stamping" : "Burning-in");
        ASSERT_TRUE(f.WaitForBox("Burn-in complete.")) << SToolCommands(f.Texts().join(" | "));
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(ProbeVideo(output), inputVideo);
        EXPECT_NE(ReadAll(SToolCommands(output)), ReadAll(SToolCommands(input))) << "the picture was drawn on";
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(SToolCommands(output)), "");
        f.boxes.Clear();
    }
    EXPECT_EQ(f.dlg->confirmed, (std::vector<std::string>{"metadata", "time stamp"}));
    EXPECT_EQ(s.BurnItem, 0x31) << "a time stamp leaves the items as they were";
}

TEST(ToolCommands, DVBurnInRefusalsLeaveEveryFileAsItWas)
{
    ToolCommandsFixture f("burn-refuse");
    AppSettings& s = f.dlg->Settings();
    const QString input = f.Open("dv625_type2.avi");
    const auto before = ReadAll(SToolCommands(input));
    const QString existing = f.dir + "/kept.avi";
    {
        QFile k(existing);
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write("keep me");
    }
    const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

    // No to the overwrite question.
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(existing);
    f.Command(ID_BURN_METADATA);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "File Exists");
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ReadAll(SToolCommands(existing)), kept);
    f.boxes.Clear();

    // Yes to overwriting, No to the adjusted date: the existing output is still there as it was.
    s.MsTAdj = 1;
    s.MsTAdjHo = 2;
    f.boxes.SetAnswer(IDYES);
    f.boxes.AnswerCaption("Recording Date and Time is adjusted", IDNO);
    vokt::test::ChooseInNextFileDialog(existing);
    f.Command(ID_BURN_TIMESTAMP);
    f.boxes.ForgetCaptions();
    ASSERT_EQ(f.boxes.Requests().size(), 2u) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.boxes.Requests()[0].caption, "File Exists");
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ReadAll(SToolCommands(existing)), kept);
    s.MsTAdj = 0;
    f.boxes.Clear();

    // A logo without a file: stopped after every question, nothing written.
    s.BurnLogoOn = 1;
    s.BurnLogoPath.clear();
    vokt::test::ChooseInNextFileDialog(existing);
    f.Command(ID_BURN_METADATA);
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_EQ(f.boxes.Requests().back().caption, "No logo image file name");
    EXPECT_EQ(ReadAll(SToolCommands(existing)), kept);
    s.BurnLogoOn = 0;
    f.boxes.Clear();

    // The open file as output: refused before the overwrite question.
    vokt::test::ChooseInNextFileDialog(input);
    f.Command(ID_BURN_METADATA);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("The output file is the input file."));
    EXPECT_FALSE(f.dlg->HasJob());
    f.boxes.Clear();

    // The sheet cancelled: nothing asked, nothing chosen.
    f.dlg->confirmAnswer = false;
    f.Command(ID_BURN_METADATA);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    f.dlg->confirmAnswer = true;

    // An output on a full disk: the job's failure, and no file left under the name.
    const QString full = f.dir + "/full.avi";
    ASSERT_TRUE(QFile::link("/dev/full", full));
    vokt::test::ChooseInNextFileDialog(full);
    f.Command(ID_BURN_METADATA);
    QElapsedTimer t;
    t.start();
    while (f.dlg->HasJob() && t.elapsed() < 60000) vokt::test::ProcessEventsPastTimers(5);
    ASSERT_FALSE(f.dlg->HasJob());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_TRUE(f.boxes.Requests().back().text.startsWith("Failed while burning-in AVI file"))
        << SToolCommands(f.Texts().join(" | "));
    EXPECT_TRUE(QFileInfo(full).isSymLink()) << "the link still names the device";
    EXPECT_EQ(vokt::test::VisibleNames(f.dir).filter("full").size(), 1);
    f.boxes.Clear();

    // Cancel in the progress window: no output at all.
    const QString cancelled = f.dir + "/cancelled.avi";
    vokt::test::ChooseInNextFileDialog(cancelled);
    f.Command(ID_BURN_METADATA);
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr);
    f.dlg->ProgressWindow()->m_bCancelled = true;
    f.dlg->OnJobPollTick();
    if (f.Texts().contains("Operation Cancelled")) {
        EXPECT_FALSE(QFile::exists(cancelled));
        EXPECT_FALSE(f.dlg->HasJob());
    }
    // A job that ended before the cancel reached it runs to its end.
    for (QElapsedTimer w; !w.isValid() || (f.dlg->HasJob() && w.elapsed() < 60000);) {
        if (!w.isValid()) w.start();
        vokt::test::ProcessEventsPastTimers(5);
    }
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
}

TEST(ToolCommands, DirectDVBurnInChangesTheOpenFileOnlyWhenItCompletes)
{
    ToolCommandsFixture f("burn-direct");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.SceneDetect = 16;
    const QString input = f.Open("dv625_type2.avi", "direct.avi");
    const auto before = ReadAll(SToolCommands(input));
    f.dlg->OnCommand(ID_PLAY_PAUSE);
    if (f.dlg->IsPlaying()) f.dlg->OnCommand(ID_PLAY_PAUSE);
    f.dlg->DVGraph()->SeekToFrame(40);
    ASSERT_EQ(f.Frame(), 40);

    // No to the warning: "Operation Cancelled", nothing else, the settings not saved.
    f.boxes.SetAnswer(IDNO);
    f.Command(ID_DIRECT_BURN_TIMESTAMP);
    ASSERT_EQ(f.boxes.Requests().size(), 2u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Make Direct Changes to Input File ?");
    EXPECT_TRUE(f.boxes.Requests()[0].text.contains(QStringLiteral("use the menu Tools>Burn-In\u00A0Time\u00A0Stamp which")));
    EXPECT_EQ(f.boxes.Requests()[0].DefaultButton(), IDNO);
    EXPECT_EQ(f.boxes.Requests()[1].text, "Operation Cancelled");
    EXPECT_EQ(f.boxes.Requests()[1].caption, "Cancelled");
    EXPECT_TRUE(f.dlg->confirmed.empty());
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
    f.boxes.SetAnswer(IDYES);
    f.boxes.Clear();

    // Another holder keeps the file from being written: the reason, and the player back at its frame.
    {
        CDVFile other;
        ASSERT_NE(other.Open(input, false), kNoFile);
        f.Command(ID_DIRECT_BURN_METADATA);
        ASSERT_EQ(f.boxes.Requests().size(), 2u) << SToolCommands(f.Texts().join(" | "));
        EXPECT_TRUE(f.boxes.Requests()[1].text.startsWith("Unable to Write to input file\n\n") ||
                    f.boxes.Requests()[1].text.startsWith("Unable to Write to input file\r\n\r\n"))
            << SToolCommands(f.boxes.Requests()[1].text);
        EXPECT_FALSE(f.dlg->HasJob());
        ASSERT_NE(f.dlg->DVGraph(), nullptr);
        EXPECT_EQ(f.Frame(), 40);
        EXPECT_EQ(ReadAll(SToolCommands(input)), before);
        f.boxes.Clear();
    }

    // The burn-in itself: same size, plays again at the same frame.
    f.Command(ID_DIRECT_BURN_METADATA);
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.dlg->DVGraph(), nullptr) << "the player let go of the file";
    ASSERT_TRUE(f.WaitForBox("Burn-in complete.")) << SToolCommands(f.Texts().join(" | "));
    const auto after = ReadAll(SToolCommands(input));
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
    EXPECT_EQ(vokt::test::FfmpegDecodeErrors(SToolCommands(input)), "");
    ASSERT_NE(f.dlg->DVGraph(), nullptr) << "the file plays again";
    EXPECT_EQ(f.Frame(), 40);
    EXPECT_FALSE(f.dlg->FileModel().m_writeAccess);
    EXPECT_EQ(f.dlg->confirmed, (std::vector<std::string>{"direct metadata", "direct metadata"}));
}

namespace {

// The name the burn-in commands propose: the input's with "-burn" and the output type's extension.
QString BurnOutputBeside(QString input, const char* ext)
{
    input.truncate(input.lastIndexOf('.'));
    return input + QStringLiteral("-burn.") + ext;
}

// Runs a burn-in command on the open file into `output` (the name its file dialog must propose) and
// waits for it to complete.
void BurnFromMenu(ToolCommandsFixture& f, int command, const QString& output)
{
    QFile::remove(output);
    vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
        EXPECT_EQ(d->selectedFiles().value(0), output);
        vokt::test::AcceptDialog(d);
    });
    f.Command(command);
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << SToolCommands(f.Texts().join(" | "));
    ASSERT_TRUE(f.WaitForBox("Burn-in complete.", 120000)) << SToolCommands(f.Texts().join(" | "));
}

} // namespace

TEST(ToolCommands, HdvBurnInEveryOutputTypeFromTheMenu)
{
    ToolCommandsFixture f("burn-hdv");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.BurnCompName = "Uncompressed";
    struct Case {
        const char* media;
        int type;
        bool overlay;
        const char* ext;
        const char* codec;
        const char* size;
    };
    const Case cases[] = {
        {"hdv1080_short.m2t", 0, false, "avi", "rawvideo", "1440,1080"},
        {"hdv1080_short.m2t", 1, false, "wmv", "wmv2", "1440,1080"},
        {"hdv1080_short.m2t", 2, false, "mpg", "mpeg2video", "1440,1080"},
        {"hdv1080_short.m2t", 3, false, "mpg", "mpeg2video", "720,480"},
        {"hdv1080_short.m2t", 0, true, "avi", "rawvideo", "1440,1080"},
        {"hdv720.m2t", 2, false, "mpg", "mpeg2video", "1280,720"},
        {"hdv720.m2t", 0, true, "avi", "rawvideo", "1280,720"},
    };
    QString input;
    const char* open = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " type " + std::to_string(c.type) + (c.overlay ? " overlay" : ""));
        // The cases of one file burn from it as it stays open (a burn-in into a new file leaves it as it was).
        if (!open || std::string(open) != c.media) {
            input = f.Open(c.media);
            open = c.media;
        }
        const std::string in = ProbeMediaVideo(c.media);
        s.BurnFType = c.type;
        s.BurnTBG = c.overlay;
        const QString output = BurnOutputBeside(input, c.ext);
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, ID_BURN_METADATA, output));
        EXPECT_FALSE(f.dlg->HasJob());
        const std::string out = ProbeVideo(output);
        EXPECT_EQ(out.substr(0, out.find(',')), in.substr(0, in.find(','))) << "frame count; " << out;
        EXPECT_EQ(out.substr(out.find(',') + 1), std::string(c.codec) + "," + c.size);
        QFile::remove(output);
        f.boxes.Clear();
    }
    // The sheet offered for HDV: a file output with its Output page (the override records the request).
    EXPECT_EQ(f.dlg->confirmed.size(), std::size(cases));
}

TEST(ToolCommands, HdvBurnInChecksComeBeforeAnyFile)
{
    ToolCommandsFixture f("burn-hdv-checks");
    AppSettings& s = f.dlg->Settings();
    const QString input = f.Open("hdv1080_short.m2t");
    const QString output = f.dir + "/hdv1080_short-burn.wmv";
    // A 720 x 576 resize of a 29.97 fps file is questioned; No starts nothing.
    s.BurnFType = 1;
    s.BurnTBG = 0;
    s.BurnWmvResize = 1;
    s.BurnWmvResizeW = 720;
    s.BurnWmvResizeH = 576;
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_TRUE(f.WaitForJobEnd());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_EQ(f.boxes.Requests().back().caption, "Unexpected standard definition dimensions") << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    f.boxes.Clear();
    f.boxes.SetAnswer(IDYES);
    s.BurnWmvResize = 0;

    // No MPEG-2 decoder: its box, nothing started; the overlay needs none.
    s.Mpeg2.Clear();
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_EQ(f.boxes.Requests().size(), 1u) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.boxes.Requests()[0].caption, "No MPEG-2 video decoder configured");
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_EQ(ReadAll(SToolCommands(input)), ReadAll(Media("hdv1080_short.m2t")));
}

// HDV streams as FFmpeg writes them, without the camera's auxiliary packets: File>Open knows them by the
// GOP start on a video PID, as the player and every job of the family do, and each job runs from the menu.
TEST(ToolCommands, HdvWithoutCameraDataOpensAndEveryJobRuns)
{
    ToolCommandsFixture f("hdv-plain");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.BurnFType = 2;
    s.BurnTBG = 0;
    s.ExpOp = 0;
    s.ExpH = 0;
    struct Case {
        const char* what;
        const char* picture; // testsrc2's size and rate, or nothing for the test media's HDV stream
        const char* video;   // the encoder's and the multiplexer's options
        GraphKind kind;
        const char* size;
    };
    const Case cases[] = {
        {"1080, program map on 0x81", nullptr, nullptr, GraphKindHdv1080, "1440,1080"},
        {"1080, FFmpeg's program map on 0x1000", "size=1440x1080:rate=30000/1001",
         "-b:v 25M -maxrate 25M -minrate 25M -g 15 -streamid 0:0x810 -streamid 1:0x814", GraphKindHdv1080,
         "1440,1080"},
        {"720, no auxiliary packets", "size=1280x720:rate=60000/1001",
         "-b:v 19M -maxrate 19M -minrate 19M -g 6 -streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E",
         GraphKindHdv720, "1280,720"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString input;
        if (!c.picture) {
            input = f.Open("hdv.m2t");
        } else {
            input = f.dir + QStringLiteral("/plain%1.m2t").arg(&c - cases);
            int rc = -1;
            RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=" + std::string(c.picture) +
                           " -f lavfi -i sine=sample_rate=48000 -t 2 -c:v mpeg2video -bufsize 9781248 -bf 2 -aspect 16:9 " +
                           c.video + " -c:a mp2 -ac 2 -b:a 384k -f mpegts '" + SToolCommands(input) + "'",
                       &rc);
            ASSERT_EQ(rc, 0);
            ASSERT_GT(QFileInfo(input).size(), 3200000) << "past the probe's window";
            f.OpenPath(input);
        }
        ASSERT_TRUE(f.dlg->HasPlayer());
        EXPECT_EQ(f.dlg->GetGraphKind(), c.kind);
        const std::string in = ProbeVideo(input);

        const QString burnt = BurnOutputBeside(input, "mpg");
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, ID_BURN_METADATA, burnt));
        const std::string out = ProbeVideo(burnt);
        EXPECT_EQ(out.substr(0, out.find(',')), in.substr(0, in.find(','))) << "frame count; " << out;
        EXPECT_EQ(out.substr(out.find(',') + 1), std::string("mpeg2video,") + c.size);
        QFile::remove(burnt);
        f.boxes.Clear();

        // A transparent overlay is drawn from the camera data alone: with none it is refused by name
        // before any file is made, rather than written without frames.
        {
            s.BurnFType = 0;
            s.BurnTBG = 1;
            s.BurnCompName = QStringLiteral("Uncompressed");
            const QString overlay = BurnOutputBeside(input, "avi");
            QFile::remove(overlay);
            vokt::test::AnswerNextFileDialog([&overlay](QFileDialog* d) {
                EXPECT_EQ(d->selectedFiles().value(0), overlay);
                vokt::test::AcceptDialog(d);
            });
            f.Command(ID_BURN_METADATA);
            ASSERT_TRUE(f.WaitForJobEnd());
            ASSERT_FALSE(f.boxes.Requests().empty());
            const auto& box = f.boxes.Requests().back();
            EXPECT_EQ(box.caption, QStringLiteral("Error Building Filter Graph"));
            EXPECT_TRUE(box.text.contains(QString::fromLatin1(kM2TNoCameraDataText))) << SToolCommands(box.text);
            EXPECT_FALSE(f.dlg->HasJob());
            EXPECT_FALSE(QFile::exists(overlay));
            s.BurnFType = 2;
            s.BurnTBG = 0;
            f.boxes.Clear();
        }

        QString base = input;
        base.truncate(base.lastIndexOf('.'));
        for (const auto& [command, output, done] :
             {std::tuple{ID_EXPORT_METADATA, base + ".csv", QStringLiteral("Export complete.")},
              std::tuple{ID_EXTRACT_AUDIO, base + ".wav", QStringLiteral("Audio extraction complete.")}}) {
            QFile::remove(output);
            vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
                EXPECT_EQ(d->selectedFiles().value(0), output);
                vokt::test::AcceptDialog(d);
            });
            f.Command(command);
            ASSERT_TRUE(f.WaitForBox(done)) << SToolCommands(f.Texts().join(" | "));
            EXPECT_FALSE(f.dlg->HasJob());
            EXPECT_TRUE(QFile::exists(output));
            f.boxes.Clear();
        }
        EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                             SToolCommands(base) + ".wav'"),
                  "pcm_s16le,48000,2\n");
    }
}

TEST(ToolCommands, AvchdBurnInEveryOutputTypeFromTheMenu)
{
    ToolCommandsFixture f("burn-avchd");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.BurnCompName = "Uncompressed";
    struct Case {
        int type;
        bool overlay;
        bool timeStamp;
        const char* ext;
        const char* codec;
        const char* size;
        int frameDivisor; // MPG for DVD takes 50 pictures a second down to 25
    };
    const Case cases[] = {
        {0, false, false, "avi", "rawvideo", "720,576", 1}, {1, false, true, "wmv", "wmv2", "720,576", 1},
        {2, false, false, "mpg", "mpeg2video", "720,576", 1}, {3, false, false, "mpg", "mpeg2video", "720,576", 2},
        {0, true, false, "avi", "rawvideo", "720,576", 1},   {0, true, true, "avi", "rawvideo", "720,576", 1},
    };
    const QString input = f.Open("avchdburn_576p50.m2ts");
    const std::string in = ProbeMediaVideo("avchdburn_576p50.m2ts");
    const int inFrames = std::stoi(in.substr(0, in.find(',')));
    ASSERT_GT(inFrames, 0) << in;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.overlay ? " overlay" : "") + (c.timeStamp ? " time stamp" : ""));
        s.BurnFType = c.type;
        s.BurnTBG = c.overlay;
        const QString output = BurnOutputBeside(input, c.ext);
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, c.timeStamp ? ID_BURN_TIMESTAMP : ID_BURN_METADATA, output));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        const std::string out = ProbeVideo(output);
        EXPECT_EQ(out.substr(0, out.find(',')), std::to_string(inFrames / c.frameDivisor)) << "frame count; " << out;
        EXPECT_EQ(out.substr(out.find(',') + 1), std::string(c.codec) + "," + c.size);
        EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + SToolCommands(output) + "' -f null - 2>&1 | head -c 1"), "");
        QFile::remove(output);
        f.boxes.Clear();
    }
    EXPECT_EQ(f.dlg->confirmed.size(), std::size(cases));
    EXPECT_EQ(ReadAll(SToolCommands(input)), ReadAll(Media("avchdburn_576p50.m2ts")));
}

TEST(ToolCommands, AvchdBurnInChecksComeBeforeAnyFile)
{
    ToolCommandsFixture f("burn-avchd-checks");
    AppSettings& s = f.dlg->Settings();
    const QString input = f.Open("avchdjobs_ac3.m2ts");
    const QString output = f.dir + "/avchdjobs_ac3-burn.mpg";
    s.BurnFType = 2;
    s.BurnTBG = 1; // a transparent background counts only into AVI: this is the burn-in job

    // An existing output kept on No to the overwrite question.
    {
        QFile k(output);
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write("keep");
    }
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ReadAll(SToolCommands(output)), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    f.boxes.SetAnswer(IDYES);
    f.boxes.Clear();
    QFile::remove(output);

    // A 720 x 480 resize of a 25 fps file is questioned; No starts nothing.
    s.BurnMpgResize = 1;
    s.BurnMpgResizeW = 720;
    s.BurnMpgResizeH = 480;
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_TRUE(f.WaitForJobEnd());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_EQ(f.boxes.Requests().back().caption, "Unexpected standard definition dimensions") << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    f.boxes.SetAnswer(IDYES);
    f.boxes.Clear();
    s.BurnMpgResize = 0;

    // No AVC decoder: its box, nothing started.
    const CodecChoice avc = s.AvcV;
    s.AvcV.Clear();
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_EQ(f.boxes.Requests().size(), 1u) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.boxes.Requests()[0].caption, "No AVC video decoder configured");
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    s.AvcV = avc;
    f.boxes.Clear();

    // The open file itself is refused as the output before anything is asked about it.
    s.BurnFType = 0;
    s.BurnTBG = 1;
    vokt::test::ChooseInNextFileDialog(input);
    f.Command(ID_BURN_METADATA);
    EXPECT_FALSE(f.dlg->HasJob());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_TRUE(f.boxes.Requests().back().text.startsWith("The output file is the input file.")) << SToolCommands(f.Texts().join(" | "));
    for (const auto& r : f.boxes.Requests()) EXPECT_NE(r.caption, "File Exists");
    f.boxes.Clear();

    // Cancelling a running overlay leaves no output.
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 320;
    s.BurnAviResizeH = 176;
    const QString overlay = f.dir + "/avchdjobs_ac3-burn.avi";
    vokt::test::ChooseInNextFileDialog(overlay);
    f.Command(ID_BURN_METADATA);
    ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << SToolCommands(f.Texts().join(" | "));
    f.dlg->ProgressWindow()->m_bCancelled = true;
    f.dlg->OnJobPollTick();
    if (f.Texts().contains("Operation Cancelled")) {
        EXPECT_FALSE(QFile::exists(overlay));
        EXPECT_FALSE(f.dlg->HasJob());
    }
    // A job that ended before the cancel reached it runs to its end.
    for (QElapsedTimer w; !w.isValid() || (f.dlg->HasJob() && w.elapsed() < 60000);) {
        if (!w.isValid()) w.start();
        vokt::test::ProcessEventsPastTimers(5);
    }
    EXPECT_FALSE(f.dlg->HasJob());
    if (f.Texts().contains("Operation Cancelled")) {
        EXPECT_EQ(QDir(f.dir).entryList(QDir::Files | QDir::Hidden).filter("burn"), QStringList{}) << "no partial output";
    }
    EXPECT_EQ(ReadAll(SToolCommands(input)), ReadAll(Media("avchdjobs_ac3.m2ts")));
}

TEST(ToolCommands, Mp4BurnInEveryOutputTypeFromTheMenu)
{
    ToolCommandsFixture f("burn-mp4");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.BurnCompName = "Uncompressed";
    struct Case {
        const char* media;
        int type;
        bool overlay;
        const char* ext;
        const char* codec;
        const char* size;
        int frames; // 0: the input's count; MPEG-2 takes 15 pictures a second up to 30, and a DVD 50 down to 25
    };
    const Case cases[] = {
        {"burn15.mp4", 0, false, "avi", "rawvideo", "320,240", 0}, {"burn15.mp4", 1, false, "wmv", "wmv2", "320,240", 0},
        {"burn15.mp4", 2, false, "mpg", "mpeg2video", "320,240", 30}, {"burn50.mp4", 3, false, "mpg", "mpeg2video", "720,576", 25},
        {"burn15.mp4", 0, true, "avi", "rawvideo", "320,240", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " type " + std::to_string(c.type) + (c.overlay ? " overlay" : ""));
        const QString input = f.Open(c.media);
        const std::string in = ProbeMediaVideo(c.media);
        s.BurnFType = c.type;
        s.BurnTBG = c.overlay;
        const QString output = BurnOutputBeside(input, c.ext);
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, ID_BURN_METADATA, output));
        EXPECT_FALSE(f.dlg->HasJob());
        const std::string out = ProbeVideo(output);
        EXPECT_EQ(out.substr(0, out.find(',')), c.frames ? std::to_string(c.frames) : in.substr(0, in.find(',')))
            << "frame count; " << out;
        EXPECT_EQ(out.substr(out.find(',') + 1), std::string(c.codec) + "," + c.size);
        QFile::remove(output);
        f.boxes.Clear();
    }

    // A decoder the file needs and the settings do not name: its box, nothing started, no output.
    f.Open("burn15.mp4");
    s.BurnFType = 2;
    s.BurnTBG = 0;
    const CodecChoice avc = s.AvcV;
    s.AvcV.Clear();
    const QString output = f.dir + "/burn15-burn.mpg";
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_TRUE(f.WaitForJobEnd());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_EQ(f.boxes.Requests().back().caption, "No AVC video decoder configured") << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    s.AvcV = avc;
}

TEST(ToolCommands, DVInMovBurnInToAFileAndInPlace)
{
    ToolCommandsFixture f("burn-dvmov");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    const QString input = f.Open("dv625_dated.mov", "dvmov.mov");
    const std::vector<uint8_t> before = ReadAll(SToolCommands(input));
    const std::string in = ProbeMediaVideo("dv625_dated.mov");
    const QString output = f.dir + "/dvmov-burn.mov";
    vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
        EXPECT_EQ(d->selectedFiles().value(0), output);
        vokt::test::AcceptDialog(d);
    });
    f.Command(ID_BURN_METADATA);
    ASSERT_TRUE(f.WaitForBox("Burn-in complete.", 120000)) << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ProbeVideo(output), in);
    EXPECT_EQ(QFileInfo(output).size(), QFileInfo(input).size()) << "only the pictures' blocks change";
    EXPECT_NE(ReadAll(SToolCommands(output)), before);
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
    f.boxes.Clear();

    // In place: the open file itself, the same size, the player back on it.
    f.dlg->BurnInDirect(true);
    ASSERT_TRUE(f.WaitForBox("Burn-in complete.", 120000)) << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_TRUE(f.dlg->HasPlayer());
    EXPECT_EQ(QFileInfo(input).size(), qint64(before.size()));
    EXPECT_NE(ReadAll(SToolCommands(input)), before);
    EXPECT_EQ(ProbeVideo(input), in);
}

namespace {

// A program stream of the media folder in the test's folder, with camera packs in its navigation packs.
QString PsWithRecords(const ToolCommandsFixture& f, const std::string& media, const QString& name)
{
    std::vector<uint8_t> b = pstest::ReadAll(Media(media));
    EXPECT_GT(pstest::InjectCameraPacks(b), 0) << media;
    const QString path = f.dir + "/" + name;
    EXPECT_TRUE(pstest::WriteAll(SToolCommands(path), b));
    return path;
}

// Opens a test file by name; "clip.MOD" is the program stream with camera packs in its navigation packs.
void OpenKind(ToolCommandsFixture& f, const std::string& media)
{
    if (media == "clip.MOD") f.OpenPath(PsWithRecords(f, "psb_ac3_32k.MOD", "clip.MOD"));
    else f.Open(media);
}

// Waits for the running job to end, whatever it ends with.
void WaitForNoJob(ToolCommandsFixture& f)
{
    QElapsedTimer t;
    t.start();
    while (f.dlg->HasJob() && t.elapsed() < 120000) vokt::test::ProcessEventsPastTimers(5);
}

} // namespace

TEST(ToolCommands, PsBurnInEveryOutputTypeFromTheMenu)
{
    ToolCommandsFixture f("burn-ps");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    s.BurnCompName = "Uncompressed";
    // The AVI outputs are made smaller, which the size ffprobe reads shows.
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 352;
    s.BurnAviResizeH = 288;
    struct Case {
        int type;
        bool overlay;
        bool timeStamp;
        const char* ext;
        const char* codec;
        const char* size;
    };
    const Case cases[] = {
        {0, false, false, "avi", "rawvideo", "352,288"},   {1, false, true, "wmv", "wmv2", "720,576"},
        {2, false, false, "mpg", "mpeg2video", "720,576"}, {3, false, false, "mpg", "mpeg2video", "720,576"},
        {0, true, false, "avi", "rawvideo", "352,288"},    {0, true, true, "avi", "rawvideo", "352,288"},
    };
    const QString input = f.OpenPath(PsWithRecords(f, "psb_ac3_32k.MOD", "clip.MOD"));
    const std::vector<uint8_t> before = ReadAll(SToolCommands(input));
    const std::string in = ProbeVideo(input);
    ASSERT_GT(std::stoi(in.substr(0, in.find(','))), 0) << in;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.overlay ? " overlay" : "") + (c.timeStamp ? " time stamp" : ""));
        s.BurnFType = c.type;
        s.BurnTBG = c.overlay;
        const QString output = f.dir + "/clip-burn." + c.ext;
        ASSERT_NO_FATAL_FAILURE(BurnFromMenu(f, c.timeStamp ? ID_BURN_TIMESTAMP : ID_BURN_METADATA, output));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        const std::string out = ProbeVideo(output);
        EXPECT_EQ(out.substr(0, out.find(',')), in.substr(0, in.find(','))) << "frame count; " << out;
        EXPECT_EQ(out.substr(out.find(',') + 1), std::string(c.codec) + "," + c.size);
        EXPECT_EQ(vokt::test::FfmpegDecodeErrors(SToolCommands(output)), "");
        QFile::remove(output);
        f.boxes.Clear();
    }
    EXPECT_EQ(f.dlg->confirmed.size(), std::size(cases));
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
}

TEST(ToolCommands, PsBurnInStopsBeforeAJobThatWouldFail)
{
    ToolCommandsFixture f("burn-ps-checks");
    AppSettings& s = f.dlg->Settings();

    // A stream without camera packs and no side file: no dates to draw, nothing left behind.
    f.Open("psb_ac3_32k.MOD", "bare.MOD");
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        s.BurnFType = overlay ? 0 : 2;
        s.BurnTBG = overlay;
        const QString output = f.dir + (overlay ? "/bare-burn.avi" : "/bare-burn.mpg");
        vokt::test::ChooseInNextFileDialog(output);
        f.Command(ID_BURN_METADATA);
        ASSERT_TRUE(f.WaitForJobEnd());
        ASSERT_FALSE(f.boxes.Requests().empty());
        EXPECT_EQ(f.boxes.Requests().back().caption, "Metadata not found for this file") << SToolCommands(f.Texts().join(" | "));
        EXPECT_TRUE(f.boxes.Requests().back().text.contains("MPEG-2 PS video files"));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(QDir(f.dir).entryList(QDir::Files | QDir::Hidden).filter("burn"), QStringList{});
        f.boxes.Clear();
    }
    s.BurnFType = 2;
    s.BurnTBG = 0;

    const QString input = f.OpenPath(PsWithRecords(f, "psb_ac3_32k.MOD", "clip.MOD"));
    const std::vector<uint8_t> before = ReadAll(SToolCommands(input));
    const QString output = f.dir + "/clip-burn.mpg";
    // No MPEG-2 decoder: its box, nothing started; the overlay needs none.
    const CodecChoice mpeg2 = s.Mpeg2;
    s.Mpeg2.Clear();
    vokt::test::ChooseInNextFileDialog(output);
    f.Command(ID_BURN_METADATA);
    ASSERT_EQ(f.boxes.Requests().size(), 1u) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.boxes.Requests()[0].caption, "No MPEG-2 video decoder configured");
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_FALSE(QFile::exists(output));
    s.Mpeg2 = mpeg2;
    f.boxes.Clear();

    // The open file itself as the output: refused before anything is asked about it.
    vokt::test::ChooseInNextFileDialog(input);
    f.Command(ID_BURN_METADATA);
    EXPECT_FALSE(f.dlg->HasJob());
    ASSERT_FALSE(f.boxes.Requests().empty());
    EXPECT_TRUE(f.boxes.Requests().back().text.startsWith("The output file is the input file.")) << SToolCommands(f.Texts().join(" | "));
    for (const auto& r : f.boxes.Requests()) EXPECT_NE(r.caption, "File Exists");
    f.boxes.Clear();

    // Cancelling a running burn-in and a running overlay leaves no output.
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "burn-in");
        s.BurnFType = overlay ? 0 : 2;
        s.BurnTBG = overlay;
        const QString cancelled = f.dir + (overlay ? "/cancelled.avi" : "/cancelled.mpg");
        vokt::test::ChooseInNextFileDialog(cancelled);
        f.Command(ID_BURN_METADATA);
        ASSERT_NE(f.dlg->ProgressWindow(), nullptr) << SToolCommands(f.Texts().join(" | "));
        f.dlg->ProgressWindow()->m_bCancelled = true;
        f.dlg->OnJobPollTick();
        // The job's end is a posted message no event loop has run yet: the cancel always comes first.
        EXPECT_TRUE(f.Texts().contains("Operation Cancelled")) << SToolCommands(f.Texts().join(" | "));
        WaitForNoJob(f);
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(QDir(f.dir).entryList(QDir::Files | QDir::Hidden).filter("cancelled"), QStringList{});
        f.boxes.Clear();
    }
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
}

TEST(ToolCommands, FixAspectRatioWritesACopyWithTheChosenShape)
{
    ToolCommandsFixture f("aspect");
    const QString input = f.dir + "/clip.MOD";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(pstest::Variant("pal_ari.MOD")), input));
    QFile(input).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.OpenPath(input);
    const std::vector<uint8_t> before = ReadAll(SToolCommands(input));
    auto dar = [](const QString& p) {
        std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio "
                                     "-of csv=p=0 '" + SToolCommands(p) + "'");
        out = out.substr(0, out.find('\n'));
        while (!out.empty() && out.back() == ',') out.pop_back();
        return out;
    };
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "16:9" : "4:3");
        const QString output = f.dir + (wide ? "/clip-16x9.MOD" : "/clip-4x3.MOD");
        auto* timer = new QTimer(qApp);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, wide] {
            auto* d = qobject_cast<CAspectRatioSelect*>(QApplication::activeModalWidget());
            if (!d) return;
            timer->stop();
            timer->deleteLater();
            (wide ? d->WideButton() : d->NarrowButton())->click();
            d->accept();
        });
        timer->start();
        vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
            EXPECT_EQ(d->selectedFiles().value(0), output);
            vokt::test::AcceptDialog(d);
        });
        f.Command(ID_FIX_ASPECT);
        ASSERT_TRUE(f.WaitForBox("Fix aspect ratio complete.")) << SToolCommands(f.Texts().join(" | "));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(QFileInfo(output).size(), qint64(before.size()));
        EXPECT_EQ(dar(output), wide ? "16:9" : "4:3");
        f.boxes.Clear();
    }
    EXPECT_EQ(ReadAll(SToolCommands(input)), before);
}

TEST(ToolChecks, AvchdDecoderAndCompressorConflictOnlyForThatPairIntoAvi)
{
    const GUID decoder = *GUID::Parse("{C1659742-BE12-11E1-9B94-1DDE6188709B}");
    const GUID compressor = *GUID::Parse("{1C4F9736-ED6B-4303-8014-FCBEBFF0A0AA}");
    struct Case {
        HRESULT hr;
        int type;
        GUID decoder, compressor;
        bool conflict;
    } const cases[] = {
        {E_FAIL, 0, decoder, compressor, true},       {E_FAIL, 1, decoder, compressor, false},
        {E_OUTOFMEMORY, 0, decoder, compressor, false}, {E_FAIL, 0, CLSID_FfmpegH264Decoder, compressor, false},
        {E_FAIL, 0, decoder, GUID_NULL, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDecoderCompressorConflict(c.hr, c.type, c.decoder, c.compressor), c.conflict)
            << c.type << " " << c.hr;
    const QString text = DecoderCompressorConflictText("Dec", "Comp");
    EXPECT_TRUE(text.startsWith("There is a known issue when trying to burn-in with the video decoder\n\n\tDec\n\nand "
                                "the AVI compressor\n\n\tComp\n\nwhile a file is open in the player."));
}

TEST(ToolCommands, ExportsWriteTheirFileBesideTheMedia)
{
    ToolCommandsFixture f("export");
    AppSettings& s = f.dlg->Settings();
    s.ExpOp = 0;
    s.ExpH = 1;
    s.ExpSubOp = 0;
    struct Case {
        const char* media;
        int command;
        const char* ext;
        std::function<void(const QString&)> check;
    };
    auto lines = [](const QString& p) {
        return std::stoi(RunCommand("wc -l < '" + SToolCommands(p) + "'"));
    };
    const std::string gpxSchema = SourcePath("tests/avchd/data/gpx10.xsd");
    auto srtOfDv625 = [](const QString& p) {
        EXPECT_EQ(vokt::test::FfmpegReadErrors(SToolCommands(p)), "");
        const auto cues = vokt::test::ReadSrtCues(SToolCommands(p));
        ASSERT_EQ(cues.size(), 4u);
        EXPECT_EQ(cues[3].start, 3000);
        EXPECT_EQ(cues[3].end, 4000);
        // The all-items layout: timecode and time of the cue's first frame in their columns.
        EXPECT_EQ(cues[3].text.substr(0, 25), "10:20:33:05  14:30:18    ");
    };
    const Case cases[] = {
        {"dv625_type2.avi", ID_EXPORT_METADATA, "csv",
         [&](const QString& p) { EXPECT_EQ(lines(p), 101) << "a header and a row for each of the 100 frames"; }},
        // DV subtitles: a cue for each of the four recording seconds, from every kind of DV file.
        {"dv625_type2.avi", ID_EXPORT_SUBTITLES, "srt", srtOfDv625},
        {"dv625.dv", ID_EXPORT_SUBTITLES, "srt", srtOfDv625},
        {"dv625_nmea.mov", ID_EXPORT_SUBTITLES, "srt", srtOfDv625},
        {"dv625_nmea.mov", ID_EXPORT_GPS, "gpx",
         [&](const QString& p) {
             EXPECT_EQ(RunCommand("xmllint --noout --schema '" + gpxSchema + "' '" + SToolCommands(p) + "' 2>&1"),
                       SToolCommands(p) + " validates\n");
             EXPECT_EQ(RunCommand("grep -c '<trkpt' '" + SToolCommands(p) + "'"), "3\n") << "one point for each NMEA fix";
         }},
        {"hdv1080_short.m2t", ID_EXPORT_METADATA, "csv", [&](const QString& p) { EXPECT_GT(lines(p), 1); }},
        {"hdv1080_short.m2t", ID_EXPORT_SUBTITLES, "srt",
         [&](const QString& p) {
             EXPECT_NE(RunCommand("grep -c -- '-->' '" + SToolCommands(p) + "'"), "0\n");
         }},
        {"nmea.mov", ID_EXPORT_GPS, "gpx",
         [&](const QString& p) {
             EXPECT_EQ(RunCommand("xmllint --noout '" + SToolCommands(p) + "' 2>&1; echo $?"), "0\n");
             EXPECT_NE(RunCommand("grep -c '<trkpt' '" + SToolCommands(p) + "'"), "0\n");
         }},
        {"nmea.mov", ID_EXPORT_METADATA, "csv", [&](const QString& p) { EXPECT_GT(lines(p), 1); }},
        {"dv625_dated.mov", ID_EXPORT_METADATA, "csv", [&](const QString& p) { EXPECT_GT(lines(p), 1); }},
        {"ps-ari.MOD", ID_EXPORT_METADATA, "csv", [&](const QString& p) { EXPECT_GT(lines(p), 1); }},
        {"ps-ari.MOD", ID_EXPORT_SUBTITLES, "srt",
         [&](const QString& p) {
             EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + SToolCommands(p) + "'"),
                       "subrip\n");
         }},
        {"avchd_mdpm.m2ts", ID_EXPORT_METADATA, "csv",
         [&](const QString& p) { EXPECT_EQ(lines(p), 76) << "a header and a row for each of the 75 pictures"; }},
        {"avchd_mdpm.m2ts", ID_EXPORT_SUBTITLES, "srt",
         [&](const QString& p) {
             EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + SToolCommands(p) + "'"),
                       "subrip\n");
         }},
        {"avchd_mdpm.m2ts", ID_EXPORT_GPS, "gpx",
         [&](const QString& p) {
             EXPECT_EQ(RunCommand("xmllint --noout '" + SToolCommands(p) + "' 2>&1; echo $?"), "0\n");
             EXPECT_NE(RunCommand("grep -c '<trkpt' '" + SToolCommands(p) + "'"), "0\n");
         }},
    };
    QString input;
    const char* open = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " " + c.ext);
        // The cases of one file export from it as it stays open (an export leaves the file as it was).
        // The program stream with camera packs is made on first use.
        if (!open || std::string(open) != c.media) {
            input = std::string(c.media) == "ps-ari.MOD"
                        ? (QFile::copy(QString::fromStdString(pstest::Variant("pal_ari.MOD")), f.dir + "/ps-ari.MOD"),
                           f.OpenPath(f.dir + "/ps-ari.MOD"))
                        : f.Open(c.media);
            open = c.media;
        }
        QString output = input;
        output.truncate(output.lastIndexOf('.'));
        output += QStringLiteral(".") + c.ext;
        QFile::remove(output);
        vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
            EXPECT_EQ(d->selectedFiles().value(0), output);
            vokt::test::AcceptDialog(d);
        });
        // The menu offers no GPS track for DV in a movie (its map commands are off too); the command
        // itself writes the movie's track.
        if (c.command == ID_EXPORT_GPS && f.dlg->GetGraphKind() == GraphKindDVInMp4) {
            EXPECT_FALSE(f.dlg->CommandAction(c.command)->isEnabled());
            f.dlg->OnExportCommand(c.command);
        } else {
            f.Command(c.command);
        }
        ASSERT_TRUE(f.WaitForBox("Export complete.")) << SToolCommands(f.Texts().join(" | "));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        ASSERT_TRUE(QFile::exists(output));
        c.check(output);
        f.boxes.Clear();
    }

    // What a family cannot export is said so, nothing asked: DV carries no position.
    f.Open("dv625_type2.avi");
    f.dlg->confirmed.clear();
    f.dlg->OnExportCommand(ID_EXPORT_GPS);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Not available");
    EXPECT_TRUE(f.dlg->confirmed.empty());
    f.boxes.Clear();

    // An existing output kept on No; an output on a full disk fails and leaves nothing.
    const QString kept = f.dir + "/kept.csv";
    {
        QFile k(kept);
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write("keep");
    }
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(kept);
    f.Command(ID_EXPORT_METADATA);
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_EQ(ReadAll(SToolCommands(kept)), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    f.boxes.SetAnswer(IDYES);
    f.boxes.Clear();
    f.Open("hdv1080_short.m2t");
    const QString full = f.dir + "/full.csv";
    ASSERT_TRUE(QFile::link("/dev/full", full));
    vokt::test::ChooseInNextFileDialog(full);
    f.Command(ID_EXPORT_METADATA);
    ASSERT_TRUE(f.WaitForBox(QStringLiteral("Failure while exporting\n\n") + GetLastErrorText(Win32ErrorFromErrno(ENOSPC))))
        << SToolCommands(f.Texts().join(" | "));
    EXPECT_FALSE(f.dlg->HasJob());
    // The same for DV subtitles, through the file model and through the DV-in-MOV worker.
    for (const char* media : {"dv625_type2.avi", "dv625_nmea.mov"}) {
        SCOPED_TRACE(media);
        f.boxes.Clear();
        f.Open(media);
        const QString fullSrt = f.dir + "/full.srt";
        QFile::remove(fullSrt);
        ASSERT_TRUE(QFile::link("/dev/full", fullSrt));
        vokt::test::ChooseInNextFileDialog(fullSrt);
        f.Command(ID_EXPORT_SUBTITLES);
        ASSERT_TRUE(f.WaitForBox(QStringLiteral("Failure while exporting\n\n") +
                                 GetLastErrorText(Win32ErrorFromErrno(ENOSPC))))
            << SToolCommands(f.Texts().join(" | "));
        EXPECT_FALSE(f.dlg->HasJob());
        EXPECT_TRUE(QDir(f.dir).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden).isEmpty());
    }
}

namespace {

// ImageMagick's view of an image: "FORMAT WxH".
std::string Identify(const QString& path)
{
    std::string out = RunCommand("identify -format '%m %wx%h' '" + SToolCommands(path) + "' 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The frame of a file that ffmpeg decodes closest to a picture: {frame number, PSNR in dB (99 for equal)}.
std::pair<int, double> NearestFrame(const std::string& media, const QString& picture)
{
    const std::string stats = RunCommand("ffmpeg -v error -i '" + media + "' -loop 1 -i '" + SToolCommands(picture) +
                                         "' -lavfi '[0:v][1:v]psnr=stats_file=-:shortest=1' -f null - 2>/dev/null");
    std::pair<int, double> best{-1, -1.0};
    std::istringstream lines(stats);
    for (std::string line; std::getline(lines, line);) {
        const size_t n = line.find("n:"), p = line.find("psnr_avg:");
        if (n == std::string::npos || p == std::string::npos) continue;
        const std::string value = line.substr(p + 9, line.find(' ', p) - p - 9);
        const double db = value == "inf" ? 99.0 : std::stod(value);
        if (db > best.second) best = {std::stoi(line.substr(n + 2)) - 1, db};
    }
    return best;
}

// Chooses the path and the filter (1 Bitmap ... 4 PNG) in the next save dialog.
void ChooseImage(const QString& path, int type)
{
    vokt::test::AnswerNextFileDialog([path, type](QFileDialog* d) {
        d->selectNameFilter(d->nameFilters().value(type - 1));
        d->selectFile(path);
        vokt::test::AcceptDialog(d);
    });
}

// Pauses the open player on its first frames, as a user would before taking a picture.
void PauseAt(ToolCommandsFixture& f, int64_t frame)
{
    if (f.dlg->IsPlaying()) f.dlg->OnCommand(ID_PLAY_PAUSE);
    if (f.dlg->DVGraph()) f.dlg->DVGraph()->SeekToFrame(frame);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(ToolCommands, SaveImageInEveryFormatForEveryFamily)
{
    ToolCommandsFixture f("images");
    // A screen the high-definition pictures fit on unscaled: the picture is taken as it is shown.
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    struct Media {
        const char* name;
        QSize size;
    };
    const Media media[] = {{"dv625_type2.avi", {720, 576}},     {"dv625.dv", {720, 576}},
                           {"hdv1080_short.m2t", {1440, 1080}},
                           {"ps.vob", {720, 576}},              {"h264_aac.mp4", {1280, 720}},
                           {"avchd_mdpm.m2ts", {1920, 1080}},   {"dv625_dated.mov", {720, 576}}};
    static const char* const kFormats[] = {"BMP", "JPEG", "TIFF", "PNG"};
    static const char* const kExt[] = {"bmp", "jpg", "tif", "png"};
    for (const Media& m : media) {
        SCOPED_TRACE(m.name);
        f.Open(m.name);
        PauseAt(f, 10);
        const QSize size = m.size;
        for (int type = 1; type <= 4; ++type) {
            const QString out = f.dir + "/still." + kExt[type - 1];
            QFile::remove(out);
            ChooseImage(out, type);
            f.Command(ID_SAVE_IMAGE_ONLY);
            ASSERT_EQ(f.Texts(), QStringList{"Image saved"}) << kFormats[type - 1];
            EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "ImgTyp", 0), uint32_t(type));
            std::string seen = Identify(out);
            if (seen.rfind("BMP3 ", 0) == 0) seen.erase(3, 1); // ImageMagick names the BMP version
            EXPECT_EQ(seen, std::string(kFormats[type - 1]) + " " + std::to_string(size.width()) + "x" +
                                std::to_string(size.height()));
            f.boxes.Clear();
        }
    }
}

TEST(ToolCommands, StillImagesOfADVFrameMatchTheDecoderAndCarryTheBurnIn)
{
    ToolCommandsFixture f("images-dv");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x31;
    const QString input = f.Open("dv625_type2.avi");
    PauseAt(f, 10);
    ASSERT_EQ(f.Frame(), 10);
    struct Mode {
        int command;
        const char* box;
        const char* file;
    };
    const Mode modes[] = {{ID_SAVE_IMAGE_ONLY, "Image saved", "only.png"},
                          {ID_SAVE_IMAGE_TS, "Image with Time Stamp saved", "ts.png"},
                          {ID_SAVE_IMAGE_META, "Image with Metadata saved", "meta.png"}};
    for (const Mode& m : modes) {
        ChooseImage(f.dir + "/" + m.file, 4);
        f.Command(m.command);
        ASSERT_EQ(f.Texts(), QStringList{m.box});
        f.boxes.Clear();
    }
    // The picture itself is ffmpeg's decoding of that frame, the whole frame at its own 720 x 576 (not
    // the 4:3 picture letterboxed inside it); the burned ones differ from it.
    const auto [frame, db] = NearestFrame(SToolCommands(input), f.dir + "/only.png");
    EXPECT_EQ(frame, 10);
    EXPECT_GE(db, 40.0);
    for (const char* burned : {"/ts.png", "/meta.png"}) {
        EXPECT_NE(ReadAll(SToolCommands(f.dir) + burned), ReadAll(SToolCommands(f.dir) + "/only.png")) << burned;
        EXPECT_EQ(Identify(f.dir + burned), "PNG 720x576");
        EXPECT_EQ(Identify(f.dir + "/only.png"), "PNG 720x576");
    }

    // The adjusted-date question comes with the time stamp; No saves nothing.
    s.MsTAdj = 1;
    s.MsTAdjDa = 1;
    f.boxes.SetAnswer(IDNO);
    ChooseImage(f.dir + "/declined.png", 4);
    f.Command(ID_SAVE_IMAGE_TS);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Recording Date and Time is adjusted");
    EXPECT_FALSE(QFile::exists(f.dir + "/declined.png"));
    f.boxes.SetAnswer(IDYES);
    s.MsTAdj = 0;
    f.boxes.Clear();

    // A folder nothing can be written in: the type is remembered all the same.
    struct LockedFolder {
        QString path;
        explicit LockedFolder(const QString& p) : path(p)
        {
            QDir().mkpath(path);
            QFile(path).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
            if (geteuid() == 0) RunCommand("chattr +i '" + SToolCommands(path) + "' 2>/dev/null");
        }
        ~LockedFolder()
        {
            if (geteuid() == 0) RunCommand("chattr -i '" + SToolCommands(path) + "' 2>/dev/null");
            QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    } locked(f.dir + "/locked");
    ChooseImage(locked.path + "/still.jpg", 2);
    f.Command(ID_SAVE_IMAGE_ONLY);
    ASSERT_EQ(f.boxes.Requests().size(), 1u) << SToolCommands(f.Texts().join(" | "));
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("Failed to create image file\n\n")) << SToolCommands(f.Texts().join(" | "));
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "ImgTyp", 0), 2u);
    f.boxes.Clear();

    // Copy Image: the same picture on the clipboard (Ctrl+C carries the time stamp).
    f.Command(ID_COPY_IMAGE_ONLY);
    ASSERT_EQ(f.Texts(), QStringList{"Image copied to clipboard"});
    const QImage copied = QGuiApplication::clipboard()->image();
    EXPECT_EQ(copied.size(), QSize(720, 576));
    EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB888), QImage(f.dir + "/only.png").convertToFormat(QImage::Format_RGB888));
    f.boxes.Clear();
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_C, Qt::ControlModifier));
    ASSERT_EQ(f.Texts(), QStringList{"Image with Time Stamp copied to clipboard"});
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888),
              QImage(f.dir + "/ts.png").convertToFormat(QImage::Format_RGB888));
}

TEST(ToolCommands, StillImagesOfAnMp4FrameCarryTheBurnIn)
{
    ToolCommandsFixture f("images-mp4");
    AppSettings& s = f.dlg->Settings();
    s.BurnItem = 0x34; // the frame's place in the file beside its date and time
    f.Open("burn15.mp4");
    PauseAt(f, 5);
    struct Mode {
        int command;
        const char* box;
        const char* file;
    };
    const Mode modes[] = {{ID_SAVE_IMAGE_ONLY, "Image saved", "only.png"},
                          {ID_SAVE_IMAGE_TS, "Image with Time Stamp saved", "ts.png"},
                          {ID_SAVE_IMAGE_META, "Image with Metadata saved", "meta.png"}};
    for (const Mode& m : modes) {
        ChooseImage(f.dir + "/" + m.file, 4);
        f.Command(m.command);
        ASSERT_EQ(f.Texts(), QStringList{m.box});
        EXPECT_EQ(Identify(f.dir + "/" + m.file), "PNG 320x240");
        f.boxes.Clear();
    }
    const std::vector<uint8_t> only = ReadAll(SToolCommands(f.dir) + "/only.png");
    EXPECT_NE(ReadAll(SToolCommands(f.dir) + "/ts.png"), only);
    EXPECT_NE(ReadAll(SToolCommands(f.dir) + "/meta.png"), ReadAll(SToolCommands(f.dir) + "/ts.png"));
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_C, Qt::ControlModifier));
    ASSERT_EQ(f.Texts(), QStringList{"Image with Time Stamp copied to clipboard"});
    EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888),
              QImage(f.dir + "/ts.png").convertToFormat(QImage::Format_RGB888));
}

namespace {

// The first and last rows (top down) in which two pictures of one size differ; {-1, -1} when none does.
std::pair<int, int> DifferingRows(const QString& a, const QString& b)
{
    const QImage x = QImage(a).convertToFormat(QImage::Format_RGB888);
    const QImage y = QImage(b).convertToFormat(QImage::Format_RGB888);
    std::pair<int, int> rows{-1, -1};
    if (x.isNull() || x.size() != y.size()) return {-2, -2};
    for (int r = 0; r < x.height(); ++r) {
        if (std::memcmp(x.constScanLine(r), y.constScanLine(r), size_t(x.width()) * 3) == 0) continue;
        if (rows.first < 0) rows.first = r;
        rows.second = r;
    }
    return rows;
}

// The picture on screen, as Copy Image takes it.
QImage ShownPicture(ToolCommandsFixture& f)
{
    f.dlg->CopyImage(3);
    f.boxes.Clear();
    return QGuiApplication::clipboard()->image();
}

// Waits until the picture on screen stays as it is (and, with mustChange, is no longer `before`); that
// picture in *picture when asked, so that a caller need not take it again.
bool WaitForSteadyPicture(ToolCommandsFixture& f, const QImage& before, bool mustChange, QImage* picture = nullptr)
{
    QImage last = before;
    int steady = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && steady < 3) {
        vokt::test::ProcessEventsPastTimers(100);
        const QImage now = ShownPicture(f);
        steady = now == last && (!mustChange || now != before) ? steady + 1 : 0;
        last = now;
    }
    if (picture) *picture = last;
    return steady == 3;
}

// Puts the paused player on a picture through the slider, as a user would before taking a still: the
// players keep the metadata of the first picture after a seek.
void ScrubTo(ToolCommandsFixture& f, int value)
{
    if (f.dlg->IsPlaying()) f.dlg->OnCommand(ID_PLAY_PAUSE);
    const QImage before = ShownPicture(f);
    CNiceSliderCtrl* slider = f.dlg->PositionSlider();
    slider->setValue(value);
    f.dlg->OnHScroll(TB_THUMBTRACK, value, slider);
    f.dlg->OnHScroll(TB_ENDTRACK, value, slider);
    // The seek lands when the picture has changed and then stays as it is.
    EXPECT_TRUE(WaitForSteadyPicture(f, before, true)) << "the picture did not settle after the seek";
}

} // namespace

TEST(ToolCommands, BurnedStillsOfEveryFamilyChangeOnlyTheItemBand)
{
    ToolCommandsFixture f("images-burned");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    AppSettings& s = f.dlg->Settings();
    struct Still {
        const char* media;
        const char* size;
        int items;           // the date and time, and one item more the file has
        const char* decoded; // the file ffmpeg decodes the plain still from, when shown unscaled
    };
    const Still stills[] = {{"hdv1080_short.m2t", "1440x1080", 0x31, ""},
                            {"avchd_mdpm.m2ts", "1920x1080", 0x31, ""},
                            {"clip.MOD", "720x576", 0x34, "psb_ac3_32k.MOD"},
                            {"dv625_dated.mov", "720x576", 0x31, ""}};
    for (const Still& still : stills) {
        SCOPED_TRACE(still.media);
        s.BurnItem = still.items;
        OpenKind(f, still.media);
        if (f.dlg->DVGraph()) PauseAt(f, 10);
        else ScrubTo(f, 500);
        struct Mode {
            int command;
            const char* box;
            const char* file;
        };
        const Mode modes[] = {{ID_SAVE_IMAGE_ONLY, "Image saved", "only.png"},
                              {ID_SAVE_IMAGE_TS, "Image with Time Stamp saved", "ts.png"},
                              {ID_SAVE_IMAGE_META, "Image with Metadata saved", "meta.png"}};
        for (const Mode& m : modes) {
            const QString path = f.dir + "/" + m.file;
            QFile::remove(path);
            ChooseImage(path, 4);
            f.Command(m.command);
            ASSERT_EQ(f.Texts(), QStringList{m.box});
            EXPECT_EQ(Identify(path), std::string("PNG ") + still.size);
            f.boxes.Clear();
        }
        // The plain still is one of the pictures ffmpeg decodes from the file.
        const QString only = f.dir + "/only.png";
        if (*still.decoded) {
            const std::string best = RunCommand(
                "ffmpeg -v error -i '" + Media(still.decoded) + "' -loop 1 -i '" + SToolCommands(only) +
                "' -lavfi '[0:v][1:v]psnr=stats_file=-:shortest=1' -f null - 2>/dev/null | grep -o "
                "'psnr_avg:[0-9.inf]*' | cut -d: -f2 | sort -g | tail -1");
            EXPECT_TRUE(best == "inf\n" || std::stod("0" + best) >= 40.0) << best;
        }
        // The items are drawn in a band of rows; every row outside it is the plain picture's.
        const int height = QImage(only).height();
        for (const char* burned : {"/ts.png", "/meta.png"}) {
            SCOPED_TRACE(burned);
            const auto [first, last] = DifferingRows(only, f.dir + burned);
            ASSERT_GE(first, 0) << "nothing was drawn";
            EXPECT_LT(last - first + 1, height / 3) << "rows " << first << " to " << last;
        }
        EXPECT_NE(ReadAll(SToolCommands(f.dir) + "/ts.png"), ReadAll(SToolCommands(f.dir) + "/meta.png"));
        // Copy Image with the time stamp (Ctrl+C) puts the same picture on the clipboard.
        ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_C, Qt::ControlModifier));
        ASSERT_EQ(f.Texts(), QStringList{"Image with Time Stamp copied to clipboard"});
        EXPECT_EQ(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB888),
                  QImage(f.dir + "/ts.png").convertToFormat(QImage::Format_RGB888));
        f.boxes.Clear();
    }
}

// A program-stream still dated from its .MOI draws that date, shifted when the shift is on: the same
// frame under another .MOI date, or with the shift, draws another picture.
TEST(ToolCommands, ProgramStreamStillTakesItsSideFileDateAndShift)
{
    ToolCommandsFixture f("images-moi");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    AppSettings& s = f.dlg->Settings();
    s.MsM2PS = 4;
    s.BurnItem = 0x30;
    s.MsTAdj = 0;
    const QString clip = PsWithRecords(f, "psb_ac3_32k.MOD", "clip.MOD");
    auto writeMoi = [&](int year) {
        std::vector<uint8_t> b(243, 0);
        b[0] = 'V';
        b[1] = '6';
        b[6] = uint8_t(year >> 8);
        b[7] = uint8_t(year);
        b[8] = 2;   // month
        b[9] = 3;   // day
        b[10] = 10; // hour
        b[11] = 20; // minute
        ASSERT_TRUE(pstest::WriteAll(SToolCommands(f.dir) + "/clip.MOI", b));
    };
    auto still = [&](int command, const char* name) {
        const QString path = f.dir + "/" + name;
        QFile::remove(path);
        ChooseImage(path, 4);
        f.Command(command);
        f.boxes.Clear();
        return ReadAll(SToolCommands(path));
    };
    writeMoi(2001);
    f.OpenPath(clip);
    ScrubTo(f, 500);
    const auto plain2001 = still(ID_SAVE_IMAGE_ONLY, "plain1.png");
    const auto meta2001 = still(ID_SAVE_IMAGE_META, "meta1.png");
    s.MsTAdj = 1;
    s.MsTAdjYe = 1;
    const auto shifted = still(ID_SAVE_IMAGE_META, "shifted.png");
    EXPECT_TRUE(shifted != meta2001) << "the shift was not drawn";

    s.MsTAdj = 0;
    writeMoi(2002);
    f.OpenPath(clip);
    ScrubTo(f, 500);
    ASSERT_TRUE(still(ID_SAVE_IMAGE_ONLY, "plain2.png") == plain2001) << "not the same frame";
    const auto meta2002 = still(ID_SAVE_IMAGE_META, "meta2.png");
    EXPECT_TRUE(meta2002 != meta2001) << "the .MOI date was not drawn";
    EXPECT_TRUE(meta2002 == shifted) << "2001 shifted by a year is 2002";
}

namespace {

// Every picture ffmpeg decodes from a file, each once and in the order ffprobe lists them, small: to tell
// which one a picture on screen is.
class DecodedFrames {
public:
    explicit DecodedFrames(const std::string& media)
    {
        m_bytes = vokt::test::RunKeptDecode("ffmpeg -v error -i '" + media + "' -vf scale=" + std::to_string(kWidth) + ":" +
                             std::to_string(kHeight) + ":flags=area -fps_mode passthrough -pix_fmt rgb24 -f rawvideo -");
    }
    size_t Count() const { return m_bytes.size() / kFrame; }
    // The frame most like the picture, and how alike (PSNR, dB).
    std::pair<int, double> Nearest(const QImage& picture) const
    {
        const QImage small = picture.convertToFormat(QImage::Format_RGB888)
                                 .scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        std::pair<int, double> best{-1, -1.0};
        for (size_t n = 0; n < Count(); ++n) {
            const auto* f = reinterpret_cast<const uint8_t*>(m_bytes.data()) + n * kFrame;
            const double sum = double(vokt::test::SquaredDifference(small.constBits(), size_t(small.bytesPerLine()), f,
                                                                    size_t(kWidth) * 3, size_t(kWidth) * 3, kHeight));
            const double mse = sum / double(kFrame);
            const double db = mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
            if (db > best.second) best = {int(n), db};
        }
        return best;
    }

private:
    static constexpr int kWidth = 320, kHeight = 180;
    static constexpr size_t kFrame = size_t(kWidth) * kHeight * 3;
    std::string m_bytes;
};

} // namespace

// A still taken after pausing a playing file is the picture on screen: the frame ffmpeg decodes, whole,
// at the frame's own size (no bars around an anamorphic or a 1088-line frame).
TEST(ToolCommands, StillAfterPausingPlaybackIsTheWholeFrameOnScreen)
{
    ToolCommandsFixture f("images-paused");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    struct Still {
        const char* media;
        const char* size;
        const char* decoded; // the file ffmpeg decodes
    };
    const Still stills[] = {{"dv625_type2.avi", "720x576", "dv625_type2.avi"},
                            {"dv625_nmea.mov", "720x576", "dv625_nmea.mov"},
                            {"hdv1080_short.m2t", "1440x1080", "hdv1080_short.m2t"},
                            {"avchd_mdpm.m2ts", "1920x1080", "avchd_mdpm.m2ts"},
                            {"clip.MOD", "720x576", "psb_ac3_32k.MOD"},
                            {"h264_aac.mp4", "1280x720", "h264_aac.mp4"}};
    for (const Still& still : stills) {
        SCOPED_TRACE(still.media);
        const DecodedFrames decoded(Media(still.decoded));
        OpenKind(f, still.media);
        // Opening plays from the start: pause a third of the way in, once the picture on screen is past the
        // first frames. The slider follows the clock's place in the file, which a picture on a busy machine
        // can trail, so the picture itself is looked at too.
        CNiceSliderCtrl* slider = f.dlg->PositionSlider();
        ASSERT_TRUE(f.dlg->IsPlaying());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000 &&
               (slider->value() < slider->maximum() / 3 || decoded.Nearest(ShownPicture(f)).first <= 3))
            vokt::test::ProcessEventsPastTimers(5);
        f.Command(ID_PLAY_PAUSE);
        ASSERT_FALSE(f.dlg->IsPlaying());
        ASSERT_TRUE(WaitForSteadyPicture(f, QImage(), false));
        const QString only = f.dir + "/" + still.media + ".png";
        ChooseImage(only, 4);
        f.Command(ID_SAVE_IMAGE_ONLY);
        ASSERT_EQ(f.Texts(), QStringList{"Image saved"});
        f.boxes.Clear();
        EXPECT_EQ(Identify(only), std::string("PNG ") + still.size);
        const auto [frame, db] = NearestFrame(Media(still.decoded), only);
        EXPECT_GE(db, 40.0) << "frame " << frame;
        EXPECT_GT(frame, 3);
    }
}


namespace {

// ffprobe's presentation times of the video frames in the order ffmpeg decodes them, 90 kHz.
std::vector<int64_t> ProbeFrameTimes(const std::string& media)
{
    std::vector<int64_t> times;
    std::istringstream lines(RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                        media + "'"));
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) times.push_back(std::llround(std::stod(line) * 90000.0));
    }
    return times;
}

int64_t Bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The frame of the file, as ffmpeg counts them, that the record the last still was drawn with belongs
// to: found by the record's own time among ffprobe's frame times (a DV record by its time code against
// the file's first one); -1 when it names none.
int RecordedFrame(ToolCommandsFixture& f, const std::string& media)
{
    auto byTime = [&](int64_t ticks, int64_t slack) {
        const std::vector<int64_t> times = ProbeFrameTimes(media);
        for (size_t i = 0; i < times.size(); ++i)
            if (std::llabs(times[i] - ticks) <= slack) return int(i);
        return -1;
    };
    constexpr int64_t k33 = (int64_t{1} << 33) - 1;
    if (CDVPlayerGraph* g = f.dlg->DVGraph()) {
        DVPackTable packs;
        if (!g->GetCurrentPackTable(nullptr, nullptr, &packs) || !packs.Has(dv::kPackTimecode)) return -1;
        const auto& tc = packs.Pack(dv::kPackTimecode);
        const int64_t at = ((Bcd(tc[4] & 0x3F) * 60 + Bcd(tc[3] & 0x7F)) * 60 + Bcd(tc[2] & 0x7F)) * 25 + Bcd(tc[1] & 0x3F);
        std::string first = RunCommand("ffprobe -v error -show_entries stream_tags=timecode:format_tags=timecode -of "
                                       "default=nw=1:nk=1 '" + media + "' | head -1");
        int h = 0, m = 0, sec = 0, fr = 0;
        if (std::sscanf(first.c_str(), "%d:%d:%d:%d", &h, &m, &sec, &fr) != 4) return -2;
        return int(at - (((h * 60 + m) * 60 + sec) * 25 + fr));
    }
    if (CAVCPlayerGraph* g = f.dlg->AVCGraph()) {
        uint64_t pts = 0;
        return g->CopyCurrentMeta(&pts, nullptr, nullptr, nullptr) ? byTime(int64_t(pts) & k33, 45) : -1;
    }
    if (CM2TPlayerGraph* g = f.dlg->M2TGraph()) {
        CM2TVideoMetaTrans::CuedRecord r;
        if (!g->CopyStillRecord(&r)) return -1;
        uint64_t pts = 0;
        for (int i = 7; i >= 0; --i) pts = pts << 8 | r.header[size_t(i)];
        return byTime(int64_t(pts) & k33, 45);
    }
    if (CPSPlayerGraph* g = f.dlg->PSGraph()) {
        std::vector<uint8_t> header;
        g->CopyStillMeta(&header, nullptr, nullptr, nullptr);
        ps::MetaHeader h;
        return ps::ReadMetaHeader(header, h) ? byTime(h.storedPts & k33, 45) : -1;
    }
    if (CMP4PlayerGraph* g = f.dlg->MP4Graph()) {
        // The movie's own times are not moved by its edit list as ffprobe's are: the record's frame number.
        MP4MetaSample record;
        return g->GetFrameMetadata(&record, nullptr, nullptr) ? int(record.frameNumber) : -1;
    }
    return -1;
}

} // namespace

// A still with metadata drawn into it carries the record of the picture it shows, also when it is taken
// at once after a pause or a seek, before the player has settled: the picture is the frame ffmpeg
// decodes, and the record's own time is that frame's time as ffprobe reads it.
TEST(ToolCommands, BurnedStillDrawsTheRecordOfThePictureItShows)
{
    ToolCommandsFixture f("images-record");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    AppSettings& s = f.dlg->Settings();
    struct Still {
        const char* media;
        const char* decoded; // the file ffmpeg decodes
        int items;           // date and time, or beside them the frame's place (h264_aac.mp4 has no date)
    };
    const Still stills[] = {{"dv625_type2.avi", "dv625_type2.avi", 0x31}, {"dv625_nmea.mov", "dv625_nmea.mov", 0x31},
                            {"hdv1080_short.m2t", "hdv1080_short.m2t", 0x31},
                            {"avchd_mdpm.m2ts", "avchd_mdpm.m2ts", 0x31},
                            {"clip.MOD", "psb_ac3_32k.MOD", 0x34}, {"h264_aac.mp4", "h264_aac.mp4", 0x34}};
    for (const Still& still : stills) {
        SCOPED_TRACE(still.media);
        const DecodedFrames decoded(Media(still.decoded));
        s.BurnItem = still.items;
        OpenKind(f, still.media);
        CNiceSliderCtrl* slider = f.dlg->PositionSlider();
        // A still at once after pausing the playing file, then one at once after moving the paused
        // player with the slider.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "after pausing" : "after a seek");
            if (round == 0) {
                // A starved machine can let a two-second clip play to its end before the wait sees it
                // past a third; Play/Pause then plays it again. Such a try proves nothing: open it anew.
                for (int attempt = 0; attempt < 5; ++attempt) {
                    if (attempt > 0) OpenKind(f, still.media);
                    ASSERT_TRUE(f.dlg->IsPlaying());
                    QElapsedTimer t;
                    t.start();
                    while (t.elapsed() < 20000 && slider->value() < slider->maximum() / 3)
                        vokt::test::ProcessEventsPastTimers(5);
                    f.Command(ID_PLAY_PAUSE);
                    if (!f.dlg->IsPlaying()) break;
                }
            } else {
                const int value = slider->maximum() * 2 / 3;
                slider->setValue(value);
                f.dlg->OnHScroll(TB_THUMBTRACK, value, slider);
                f.dlg->OnHScroll(TB_ENDTRACK, value, slider);
            }
            ASSERT_FALSE(f.dlg->IsPlaying());
            const QString burned = f.dir + "/record.png", plain = f.dir + "/plain.png";
            QFile::remove(burned);
            QFile::remove(plain);
            ChooseImage(burned, 4);
            f.Command(ID_SAVE_IMAGE_META);
            ASSERT_EQ(f.Texts(), QStringList{"Image with Metadata saved"});
            f.boxes.Clear();
            const int recorded = RecordedFrame(f, Media(still.decoded));
            ChooseImage(plain, 4);
            f.Command(ID_SAVE_IMAGE_ONLY);
            ASSERT_EQ(f.Texts(), QStringList{"Image saved"});
            f.boxes.Clear();
            // The same picture, the items drawn in a band of it.
            const auto [first, last] = DifferingRows(plain, burned);
            ASSERT_GE(first, 0) << "nothing was drawn";
            EXPECT_LT(last - first + 1, QImage(plain).height() / 3) << "rows " << first << " to " << last;
            const auto [frame, db] = decoded.Nearest(QImage(plain));
            EXPECT_GE(db, 25.0) << "frame " << frame;
            EXPECT_EQ(recorded, frame);
        }
    }
}

// An AVCHD still draws "File progress" as the time from the clip's start, whatever the stream's own
// clock says: the same frame of two clips that differ only in their stream times draws the same still,
// and that time is ffprobe's time of the frame less the clip's start.
TEST(ToolCommands, AvchdStillFileProgressCountsFromTheClipStart)
{
    ToolCommandsFixture f("images-progress");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    f.dlg->Settings().BurnItem = 0x4; // "File progress" alone
    QImage drawn[2];
    int frames[2] = {-1, -1};
    const char* const clips[] = {"avchd_mdpm.m2ts", "avchd_mdpm_late.m2ts"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(clips[i]);
        f.Open(clips[i]);
        ScrubTo(f, f.dlg->PositionSlider()->maximum() / 2);
        const QString burned = f.dir + "/progress.png", plain = f.dir + "/plain.png";
        QFile::remove(burned);
        QFile::remove(plain);
        ChooseImage(burned, 4);
        f.Command(ID_SAVE_IMAGE_META);
        ASSERT_EQ(f.Texts(), QStringList{"Image with Metadata saved"});
        f.boxes.Clear();
        ChooseImage(plain, 4);
        f.Command(ID_SAVE_IMAGE_ONLY);
        f.boxes.Clear();
        const auto [frame, db] = DecodedFrames(Media(clips[i])).Nearest(QImage(plain));
        EXPECT_GE(db, 25.0) << "frame " << frame;
        ASSERT_GT(frame, 0);
        frames[i] = frame;
        drawn[i] = QImage(burned).convertToFormat(QImage::Format_RGB888);
        ASSERT_GE(DifferingRows(plain, burned).first, 0) << "nothing was drawn";
        uint64_t pts = 0;
        ASSERT_TRUE(f.dlg->AVCGraph()->CopyCurrentMeta(&pts, nullptr, nullptr, nullptr));
        const std::vector<int64_t> times = ProbeFrameTimes(Media(clips[i]));
        ASSERT_LT(size_t(frame), times.size());
        EXPECT_EQ(int64_t(pts - f.dlg->AVCGraph()->ClipStartPts()), times[size_t(frame)] - times[0]);
    }
    ASSERT_EQ(frames[0], frames[1]);
    EXPECT_TRUE(drawn[0] == drawn[1]) << "the stills of frame " << frames[0] << " draw different times";
}


// A frame step after pausing the playing file moves the picture exactly one frame, forward and back:
// the frames are told apart by ffmpeg's own decoding.
TEST(ToolCommands, StepAfterPauseMovesOneFrame)
{
    ToolCommandsFixture f("step-after-pause");
    f.dlg->SetScreenSizeForLayout(QSize(2600, 1600));
    struct Kind {
        const char* media;
        const char* decoded;
    };
    const Kind kinds[] = {{"dv625_type2.avi", "dv625_type2.avi"}, {"dv625.dv", "dv625.dv"},
                          {"dv525_type2.avi", "dv525_type2.avi"}, {"dv525.dv", "dv525.dv"},
                          {"dv625_nmea.mov", "dv625_nmea.mov"},   {"clip.MOD", "psb_ac3_32k.MOD"},
                          {"h264_aac.mp4", "h264_aac.mp4"},       {"avchd_mdpm.m2ts", "avchd_mdpm.m2ts"},
                          {"hdv1080_short.m2t", "hdv1080_short.m2t"}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.media);
        const DecodedFrames decoded(Media(kind.decoded));
        ASSERT_GT(decoded.Count(), 10u);
        OpenKind(f, kind.media);
        CNiceSliderCtrl* slider = f.dlg->PositionSlider();
        ASSERT_TRUE(f.dlg->IsPlaying());
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000 && slider->value() < slider->maximum() / 3)
            vokt::test::ProcessEventsPastTimers(5);
        f.Command(ID_PLAY_PAUSE);
        ASSERT_FALSE(f.dlg->IsPlaying());
        // The picture the wait saw steady is the one on screen: it is not taken again.
        QImage steady;
        ASSERT_TRUE(WaitForSteadyPicture(f, QImage(), false, &steady));
        auto shown = [&] {
            const auto [frame, db] = decoded.Nearest(steady);
            EXPECT_GE(db, 25.0) << "frame " << frame;
            return frame;
        };
        int frame = shown();
        for (const int key : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Left}) {
            const int sign = key == Qt::Key_Right ? 1 : -1;
            SCOPED_TRACE(sign > 0 ? "forward from frame " + std::to_string(frame)
                                  : "back from frame " + std::to_string(frame));
            const QImage before = steady;
            ASSERT_TRUE(f.dlg->HandleKeyDown(key, Qt::NoModifier));
            EXPECT_TRUE(WaitForSteadyPicture(f, before, true, &steady)) << "the step did not move";
            const int now = shown();
            EXPECT_EQ(now, frame + sign);
            frame = now;
        }
    }
}

TEST(ToolCommands, ExtractAudioWritesWhatFfmpegReads)
{
    ToolCommandsFixture f("audio");
    struct Case {
        const char* media;
        const char* ext;
        const char* codec;
        bool sameAsCopy; // cmp-equal to ffmpeg's stream copy
    };
    const Case cases[] = {
        {"dv625_type2.avi", "wav", "pcm_s16le", false},
        {"hdv1080_short.m2t", "wav", "pcm_s16le", false}, {"h264_aac.mp4", "aac", "aac", true},
        {"ac3.mp4", "ac3", "ac3", true}, {"mpeg2.mov", "wav", "pcm_s16le", false},
        {"avchd_mdpm.m2ts", "ac3", "ac3", true}, {"avchd_mdpm_lpcm.m2ts", "wav", "pcm_s16le", false},
        {"ps.vob", "ac3", "ac3", false}, {"ps_mp2.mod", "wav", "pcm_s16le", false},
        {"ps_lpcm.mpg", "wav", "pcm_s16le", false},
    };
    auto probe = [](const QString& p, const char* what) {
        std::string out = RunCommand("ffprobe -v error -select_streams a:0 -show_entries " + std::string(what) +
                                     " -of csv=p=0 '" + SToolCommands(p) + "'");
        out = out.substr(0, out.find('\n')); // a transport stream lists its programs' streams again
        while (!out.empty() && out.back() == ',') out.pop_back();
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const QString input = f.Open(c.media);
        QString output = input;
        output.truncate(output.lastIndexOf('.'));
        output += QStringLiteral(".") + c.ext;
        QFile::remove(output);
        vokt::test::AnswerNextFileDialog([&output](QFileDialog* d) {
            EXPECT_EQ(d->selectedFiles().value(0), output);
            vokt::test::AcceptDialog(d);
        });
        f.Command(ID_EXTRACT_AUDIO);
        ASSERT_TRUE(f.WaitForBox("Audio extraction complete.")) << SToolCommands(f.Texts().join(" | "));
        EXPECT_FALSE(f.dlg->HasJob());
        // The output's codec, rate and channels in one reading: the codec, then the source's rate and channels.
        EXPECT_EQ(probe(output, "stream=codec_name,sample_rate,channels"),
                  c.codec + ("," + probe(input, "stream=sample_rate,channels")));
        if (c.sameAsCopy) {
            const std::string ref = SToolCommands(output) + ".ref";
            const bool adts = std::string(c.ext) == "aac";
            RunCommand("ffmpeg -v error -y -i '" + SToolCommands(input) + "' -map 0:a:0 -c copy -f " +
                       (adts ? "adts" : "ac3") + " '" + ref + "'");
            // ffmpeg copies every packet; the movie's sound starts with the one that holds its start (the
            // packets that end by it, an MP4's AAC priming, are not the movie's), and an MP4's keeps the last
            // of those before it, which its decoder needs.
            std::istringstream packets(RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                  "packet=pts_time,duration_time,size -of csv=p=0 '" +
                                                  SToolCommands(input) + "'"));
            const bool leadIn = input.endsWith(".mp4") || input.endsWith(".mov");
            size_t skip = 0, last = 0;
            for (std::string line; std::getline(packets, line);) {
                double pts = 0, duration = 0;
                long size = 0;
                if (std::sscanf(line.c_str(), "%lf,%lf,%ld", &pts, &duration, &size) != 3 || pts + duration > 1e-9) break;
                skip += last;
                last = size_t(size) + (adts ? 7 : 0);
            }
            if (!leadIn) skip += last;
            const auto copied = ReadAll(ref);
            ASSERT_LT(skip, copied.size());
            EXPECT_TRUE(ReadAll(SToolCommands(output)) == decltype(copied)(copied.begin() + std::ptrdiff_t(skip), copied.end()));
        } else {
            // The samples are ffmpeg's own decoding of the source's audio.
            auto md5 = [](const QString& p) {
                return RunCommand("ffmpeg -v error -i '" + SToolCommands(p) + "' -map 0:a:0 -c:a pcm_s16le -f s16le - | md5sum");
            };
            if (std::string(c.media).rfind("dv", 0) == 0) { EXPECT_EQ(md5(output), md5(input)); }
        }
        f.boxes.Clear();
    }
    // DV in MOV: no job, no question, no file.
    f.Open("dv625_dated.mov");
    f.dlg->OnExtractAudio();
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(f.dlg->HasJob());
}

