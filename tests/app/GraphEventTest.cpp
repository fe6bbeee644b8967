// Graph events of the DV player reach the main window: they are raised through the graph's own event
// sink, as its filters raise them.
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "app/VOKTDlg.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

struct GraphEventFixture {
    explicit GraphEventFixture(const std::string& name)
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<CVOKTDlg>(profile))
    {
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
        dlg->SetRequestedPath(QString::fromStdString(vokt::test::Media("dv625.dv")));
        opened = dlg->OpenMediaFileFrom(true) == 0 && dlg->DVGraph();
    }
    ComPtr<IMediaEventSink> Sink() const
    {
        return ComPtr<IGraphBuilder>(dlg->DVGraph()->Graph()).As<IMediaEventSink>();
    }
    // Raises the events and hands the window the message the graph posted for them (posted while
    // raising, so it is in the queue now).
    void Raise(std::initializer_list<std::tuple<long, LONG_PTR, LONG_PTR>> events)
    {
        ComPtr<IMediaEventSink> sink = Sink();
        for (const auto& [code, p1, p2] : events) sink->Notify(code, p1, p2);
        QCoreApplication::sendPostedEvents();
    }
    int State() const
    {
        ComPtr<IMediaControl> c = ComPtr<IGraphBuilder>(dlg->DVGraph()->Graph()).As<IMediaControl>();
        OAFilterState s = -1;
        c->GetState(2000, &s);
        return int(s);
    }
    ComPtr<IPin> RendererPin() const
    {
        ComPtr<IEnumPins> e;
        ComPtr<IPin> pin;
        ULONG got = 0;
        if (SUCCEEDED(dlg->DVGraph()->VideoRenderer()->EnumPins(&e))) e->Next(1, &pin, &got);
        return pin;
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<CVOKTDlg> dlg;
    bool opened = false;
};

} // namespace

TEST(GraphEventDV, EndOfStreamPausesOnTheFrameAndDisplayChangesKeepIt)
{
    GraphEventFixture f("events-complete");
    ASSERT_TRUE(f.opened);
    ASSERT_TRUE(f.dlg->IsPlaying());
    f.Raise({{EC_COMPLETE, 0, 0}});
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_EQ(f.State(), State_Paused);
    EXPECT_TRUE(f.dlg->Button(BtnPause)->DownState());
    int64_t frame = -1;
    f.dlg->DVGraph()->GetCurrentFrame(&frame);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), frame);

    // A display change naming another pin is not this player's.
    f.dlg->CommandAction(ID_PLAY_PAUSE)->trigger();
    ASSERT_TRUE(f.dlg->IsPlaying());
    f.Raise({{EC_DISPLAY_CHANGED, 0, 0}});
    EXPECT_TRUE(f.dlg->IsPlaying());

    // One naming the video renderer rebuilds it and leaves the player paused where it was.
    f.Raise({{EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(f.RendererPin().Get()), 0}});
    ASSERT_NE(f.dlg->DVGraph(), nullptr);
    EXPECT_FALSE(f.dlg->IsPlaying());
    EXPECT_EQ(f.State(), State_Paused);
    f.dlg->DVGraph()->GetCurrentFrame(&frame);
    EXPECT_EQ(f.dlg->PositionSlider()->value(), frame);
    EXPECT_EQ(f.dlg->TimerId(IDT_POSITION), 0u);
    EXPECT_TRUE(f.boxes.Requests().empty());
}

TEST(GraphEventDV, AbortsCloseTheFileAndSayWhy)
{
    struct Case {
        const char* what;
        std::vector<std::tuple<long, LONG_PTR, LONG_PTR>> events;
        QString caption, textStart;
    };
    const Case cases[] = {
        {"error abort", {{EC_ERRORABORT, LONG_PTR(E_FAIL), 0}}, "Error!", "Failed while attempting to play file"},
        {"device removed", {{EC_ERRORABORT, LONG_PTR(HRESULT(0x80070651)), 0}}, "Device removed or unplugged",
         "The currently used DV device has been removed."},
        {"an abort wins over a later completion",
         {{EC_ERRORABORT, LONG_PTR(E_FAIL), 0}, {EC_COMPLETE, 0, 0}},
         "Error!",
         "Failed while attempting to play file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphEventFixture f("events-abort");
        ASSERT_TRUE(f.opened);
        ComPtr<IMediaEventSink> sink = f.Sink();
        for (const auto& [code, p1, p2] : c.events) sink->Notify(code, p1, p2);
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->DVGraph() == nullptr && !f.boxes.Requests().empty(); }, 20000));
        EXPECT_EQ(f.dlg->DVGraph(), nullptr);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
        EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.boxes.Requests()[0].caption, c.caption);
        EXPECT_TRUE(f.boxes.Requests()[0].text.startsWith(c.textStart)) << f.boxes.Requests()[0].text.toStdString();

        // A notification that arrives after the close does nothing.
        PostMessage(f.dlg.get(), WM_GRAPHNOTIFY_DV, 0, 0);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(f.boxes.Requests().size(), 1u);
    }
}
