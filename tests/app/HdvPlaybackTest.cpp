// The main window with HDV files: File>Open plays both variants, the transport in slider units, the end
// of the stream, an error abort, the options pushed into the open player, renderer changes, a missing
// decoder choice, and the pictures of both windows saved as PNG.
#include <QAction>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/NiceSliderCtrl.h"
#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TPlayerGraph.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/Waiting.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/FussyDecoder.h"
#include "tests/hdv/HdvOracle.h"

namespace {

using Overlay = CM2TVideoMetaTrans;

class HdvDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnHScroll;
};


struct HdvPlaybackFixture {
    explicit HdvPlaybackFixture(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          dlg(std::make_unique<HdvDlg>(profile))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        AppSettings& s = dlg->Settings();
        s.Mpeg2.clsid = CLSID_CMPEG2VidDecoderDS;
        s.Mpeg2.name = QStringLiteral("DTV-DVD Video Decoder");
        s.Renderer = 2;
        boxes.Clear();
    }
    // File>Open with the file chosen in the dialog.
    void Open(const char* file)
    {
        vokt::test::ChooseInNextFileDialog(QString::fromStdString(vokt::test::Media(file)));
        dlg->CommandAction(ID_FILE_OPEN)->trigger();
    }
    CM2TPlayerGraph* Graph() const { return dlg->M2TGraph(); }
    int Slider() const { return dlg->PositionSlider()->value(); }
    // The texts of the panel on screen while paused; while playing, of the panel drawn last.
    QString Panel(Overlay::Item item)
    {
        return (Playing() ? Graph()->Overlay()->LastTexts() : Graph()->Overlay()->CuedTexts())[item];
    }
    bool Playing() const { return dlg->IsPlaying(); }
    // Pumps the window until the panel shows the text; the text shown last.
    QString WaitForPanel(Overlay::Item item, const QString& expect, int ms = 8000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && Panel(item) != expect) vokt::test::Pump(10);
        return Panel(item);
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<HdvDlg> dlg;
};

} // namespace

TEST(HdvWindow, FileOpenPlaysBothVariants)
{
    struct Case {
        const char* file;
        GraphKind kind;
        QString firstTimecode;
    } cases[] = {{"hdv1080.m2t", GraphKindHdv1080, hdvtest::Timecode1080(0)},
                 {"hdv720.m2t", GraphKindHdv720, hdvtest::Timecode720(0)}};
    HdvPlaybackFixture f("hdv-open");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        f.Open(c.file);
        ASSERT_TRUE(f.boxes.Requests().empty()) << f.boxes.Requests()[0].text.toStdString();
        ASSERT_NE(f.Graph(), nullptr);
        EXPECT_EQ(f.dlg->GetGraphKind(), c.kind);
        EXPECT_EQ(f.dlg->PositionSlider()->maximum(), 2000) << "max(2000, the screen width)";
        EXPECT_EQ(f.Graph()->m_barRange, 2000);
        EXPECT_TRUE(f.dlg->IsPlaying());
        EXPECT_EQ(f.Graph()->State(), State_Running);
        EXPECT_EQ(f.dlg->VideoSize(), QSize(c.kind == GraphKindHdv1080 ? 1920 : 1280, c.kind == GraphKindHdv1080 ? 1080 : 720));
        // The position timer moves the slider while it plays (late on a busy machine, never not at all).
        vokt::test::ProcessEventsUntil([&] { return f.Slider() > 0; }, 20000);
        EXPECT_GT(f.Slider(), 0);
        EXPECT_EQ(f.Panel(Overlay::UserBits), "78:56:34:12");
    }
}

TEST(HdvWindow, TransportStepsAndTheEndOfTheStream)
{
    HdvPlaybackFixture f("hdv-transport");
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    vokt::test::Pump(300);
    // Right while playing only pauses; the next Right steps one frame.
    ASSERT_TRUE(f.dlg->HandleKeyDown(Qt::Key_Right, Qt::NoModifier));
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_EQ(f.Graph()->State(), State_Paused);
    f.dlg->CommandAction(ID_PLAY_STOP)->trigger();
    EXPECT_EQ(f.Slider(), 0);
    EXPECT_EQ(f.WaitForPanel(Overlay::Timecode, hdvtest::Timecode1080(0)), hdvtest::Timecode1080(0));
    struct Key {
        int key;
        Qt::KeyboardModifiers mods;
        int64_t frame;
    } keys[] = {{Qt::Key_Right, Qt::NoModifier, 1},   {Qt::Key_Right, Qt::NoModifier, 2},
                {Qt::Key_Left, Qt::NoModifier, 1},    {Qt::Key_Right, Qt::ShiftModifier, 15},
                {Qt::Key_Right, Qt::ControlModifier, 30}, {Qt::Key_Left, Qt::ShiftModifier, 15},
                {Qt::Key_Left, Qt::NoModifier, 14},   {Qt::Key_Left, Qt::ControlModifier, 0}};
    int last = f.Slider();
    for (const Key& k : keys) {
        ASSERT_TRUE(f.dlg->HandleKeyDown(k.key, k.mods));
        EXPECT_EQ(f.WaitForPanel(Overlay::Timecode, hdvtest::Timecode1080(k.frame)), hdvtest::Timecode1080(k.frame))
            << k.key << " " << int(k.mods);
        const bool forward = k.key == Qt::Key_Right;
        EXPECT_TRUE(forward ? f.Slider() >= last : f.Slider() <= last) << "the slider never moves against the step";
        last = f.Slider();
    }
    // Played to the end: paused on the last frame with the slider at its maximum.
    f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
    EXPECT_TRUE(f.dlg->IsPlaying());
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000 && f.dlg->IsPlaying()) vokt::test::Pump(20);
    EXPECT_FALSE(f.dlg->IsPlaying()) << "the end of the stream leaves play/pause ready to play";
    vokt::test::ProcessEventsUntil([&] { return f.Slider() == f.dlg->PositionSlider()->maximum(); }, 10000);
    EXPECT_EQ(f.Slider(), f.dlg->PositionSlider()->maximum());
    EXPECT_EQ(f.Graph()->State(), State_Paused);
    int64_t demux = 0;
    f.Graph()->GetDemuxFrame(&demux);
    EXPECT_GT(demux, 1800) << "the reader waits on the last group";
}

TEST(HdvWindow, AnErrorAbortClosesTheFile)
{
    HdvPlaybackFixture f("hdv-abort");
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    auto sink = ComPtr<IGraphBuilder>(f.Graph()->Graph()).As<IMediaEventSink>();
    ASSERT_TRUE(sink);
    sink->Notify(EC_ERRORABORT, LONG_PTR(E_OUTOFMEMORY), 0);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && f.boxes.Requests().empty()) vokt::test::Pump(10);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Error!");
    EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith("Failed while attempting to play HDV file"));
    EXPECT_EQ(f.Graph(), nullptr);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
}

TEST(HdvWindow, OptionsReachTheOpenPlayer)
{
    HdvPlaybackFixture f("hdv-options");
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    f.dlg->CommandAction(ID_PLAY_STOP)->trigger();
    EXPECT_EQ(f.WaitForPanel(Overlay::RecDate, "31/12/2009"), "31/12/2009");
    AppSettings& s = f.dlg->Settings();
    s.DateFormat = 3;
    s.MsTAdj = 1;
    s.MsTAdjSe = 45;
    f.dlg->Recue();
    EXPECT_EQ(f.WaitForPanel(Overlay::RecDate, "2010-01-01"), "2010-01-01");
    EXPECT_EQ(f.Panel(Overlay::RecTime), "00:00:15");
    EXPECT_EQ(f.Panel(Overlay::Timecode), hdvtest::Timecode1080(0)) << "the same frame again";
    // A renderer kind the decoder takes replaces both renderers; the player stays on its frame.
    EXPECT_TRUE(f.dlg->ResetRenderer(1));
    EXPECT_EQ(f.Graph()->RendererKind(), 1);
    EXPECT_EQ(f.WaitForPanel(Overlay::Timecode, hdvtest::Timecode1080(0)), hdvtest::Timecode1080(0));
    EXPECT_FALSE(f.dlg->IsPlaying());
}

TEST(HdvWindow, ARendererTheDecoderRefusesKeepsTheKind)
{
    ASSERT_TRUE(hdvtest::RegisterFussyDecoder());
    HdvPlaybackFixture f("hdv-fussy");
    f.dlg->Settings().Mpeg2.clsid = hdvtest::CLSID_FussyDecoder;
    f.dlg->Settings().Mpeg2.name = QStringLiteral("Fussy Decoder");
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    ASSERT_TRUE(f.boxes.Requests().empty()) << f.boxes.Requests()[0].text.toStdString();
    f.dlg->Settings().Renderer = 5;
    EXPECT_FALSE(f.dlg->ResetRenderer(5)) << "the HDV player could not use the new kind";
    ASSERT_NE(f.Graph(), nullptr) << "the file stays open";
    EXPECT_EQ(f.Graph()->RendererKind(), 2);
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_FALSE(f.dlg->IsPlaying());
}

TEST(HdvWindow, NoDecoderChoiceKeepsThePreviousFilePlaying)
{
    HdvPlaybackFixture f("hdv-nodecoder");
    f.Open("hdv720.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    CM2TPlayerGraph* before = f.Graph();
    f.dlg->Settings().Mpeg2.Clear();
    f.Open("hdv1080.m2t");
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "No MPEG-2 video decoder configured");
    EXPECT_EQ(f.Graph(), before);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindHdv720);
    EXPECT_EQ(f.Graph()->State(), State_Running);
}

TEST(HdvWindow, PicturesOfBothWindowsSavedAsPng)
{
    HdvPlaybackFixture f("hdv-png");
    f.Open("hdv1080_short.m2t");
    ASSERT_NE(f.Graph(), nullptr);
    f.dlg->CommandAction(ID_PLAY_STOP)->trigger();
    ASSERT_EQ(f.WaitForPanel(Overlay::Timecode, hdvtest::Timecode1080(0)), hdvtest::Timecode1080(0));
    vokt::test::Pump(200);
    BITMAPINFOHEADER header;
    BYTE* image = nullptr;
    ASSERT_EQ(f.Graph()->GetCurrentImage(&header, &image), S_OK);
    ASSERT_NE(image, nullptr);
    // A packed bitmap: the header, then bottom-up 32-bit rows.
    const int32_t w = int32_t(image[4] | image[5] << 8 | image[6] << 16 | image[7] << 24);
    const int32_t h = int32_t(image[8] | image[9] << 8 | image[10] << 16 | image[11] << 24);
    ASSERT_EQ(w, 1440);
    ASSERT_EQ(h, 1080);
    QImage video(image + 40, w, h, w * 4, QImage::Format_RGB32);
    const QString videoPng = f.dir + "/video.png";
    ASSERT_TRUE(video.mirrored().save(videoPng));
    CoTaskMemFree(image);
    auto* meta = dynamic_cast<vokt::render::CVideoRendererBase*>(f.Graph()->MetaRenderer());
    ASSERT_NE(meta, nullptr);
    const QImage panel = meta->CurrentImage();
    const QString panelPng = f.dir + "/panel.png";
    ASSERT_TRUE(panel.save(panelPng));
    // ffprobe reads both files back at their sizes; the panel has red text on black.
    auto size = [](const QString& png) {
        return vokt::test::RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                                      png.toStdString() + "'");
    };
    EXPECT_EQ(size(videoPng), "1440,1080\n");
    EXPECT_EQ(size(panelPng), QString::asprintf("%d,100\n", panel.width()).toStdString());
    const QImage back(panelPng);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.height(), 100);
    int red = 0;
    for (int y = 0; y < back.height(); ++y)
        for (int x = 0; x < back.width(); ++x) red += qRed(back.pixel(x, y)) > 150 && qGreen(back.pixel(x, y)) < 100;
    EXPECT_GT(red, 300);
}
