// Many short graph lives in a row: build, run, seek, stop, destroy. Any leaked thread, deadlock,
// leaked object or memory error shows up here (the suite runs under the sanitizers).
#include <QDir>
#include <gtest/gtest.h>
#include <random>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/InfTee.h"
#include "platform/graph/NullRenderer.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/Waiting.h"
#include "tests/platform/graph/GraphTestFilters.h"

using namespace graphtest;

namespace {
// Counts the threads of this process: Linux keeps one directory per thread under /proc/self/task.
// The test compares the count after its first cycle with the count after its last.
int ThreadCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }
} // namespace

// The source feeds an in-place filter, then a tee with a null renderer and a recording sink behind
// it. Each cycle runs, seeks and stops; the random plan adds a cued start (0), a pause with a
// second seek (1), a wait for completion (2) or a second run (3).
TEST(GraphStress, FiveHundredBuildRunSeekStopDestroyCycles)
{
    // The fixed seed repeats the same plans, delays and seek targets on each execution; only
    // thread timing differs.
    std::mt19937 rng(12345);
    int baseline = -1;
    for (int cycle = 0; cycle < 500; ++cycle) {
        SourceConfig cfg;
        cfg.frames = 200;
        cfg.frameDuration = MILLISECONDS / 10; // clocked cycles still finish quickly
        // Cycles through 2, 3 and 4 buffers.
        cfg.buffers = 2 + cycle % 3;
        ComPtr<IGraphBuilder> gb;
        ASSERT_EQ(CreateFilterGraph(&gb), S_OK);
        auto mc = gb.As<IMediaControl>();
        auto ms = gb.As<IMediaSeeking>();
        auto mf = gb.As<IMediaFilter>();
        auto me = gb.As<IMediaEventEx>();
        {
            // These references end with the block, so afterwards the graph keeps the filters alive
            // and releasing it destroys them.
            ComPtr<CTestSource> src(new CTestSource(cfg));
            ComPtr<CTestInPlace> ip(new CTestInPlace(cycle % 2 == 0));
            ComPtr<CInfTee> tee(new CInfTee());
            ComPtr<CNullRenderer> nul(new CNullRenderer());
            ComPtr<CRecordingSink> sink(new CRecordingSink());
            ASSERT_EQ(gb->AddFilter(src.Get(), "Source"), S_OK);
            ASSERT_EQ(gb->AddFilter(ip.Get(), "InPlace"), S_OK);
            ASSERT_EQ(gb->AddFilter(tee.Get(), "Infinite Pin Tee Filter"), S_OK);
            ASSERT_EQ(gb->AddFilter(nul.Get(), "Null Renderer"), S_OK);
            ASSERT_EQ(gb->AddFilter(sink.Get(), "Sink"), S_OK);
            ASSERT_EQ(gb->Connect(src->Out(), ip->GetPin(0)), S_OK);
            ASSERT_EQ(gb->Connect(ip->GetPin(1), tee->GetPin(0)), S_OK);
            ASSERT_EQ(gb->Connect(tee->GetPin(1), nul->GetPin(0)), S_OK);
            // The tee offers its next output only once the previous one is connected, so pin 2
            // must come after pin 1.
            ASSERT_EQ(gb->Connect(tee->GetPin(2), sink->GetPin(0)), S_OK);
        }
        // Odd cycles run without a clock, as fast as the filters allow.
        if (cycle % 2) {
            ASSERT_EQ(mf->SetSyncSource(nullptr), S_OK);
        }

        const int plan = int(rng() % 4);
        if (plan == 0) {
            // Cue, then run.
            mc->Pause();
            OAFilterState fs;
            HRESULT st = mc->GetState(vokt::test::kStateChangeBoundMs, &fs);
            // Before the assertion fails, prints what each filter answers to GetState with no
            // waiting, which shows the one that has not cued.
            if (st != S_OK) {
                ComPtr<IEnumFilters> e;
                gb->EnumFilters(&e);
                ComPtr<IBaseFilter> f;
                ULONG got;
                while (e->Next(1, &f, &got) == S_OK) {
                    FILTER_STATE s2;
                    FILTER_INFO fi;
                    f->QueryFilterInfo(&fi);
                    fprintf(stderr, "%s: %x\n", qPrintable(fi.achName), unsigned(f->GetState(0, &s2)));
                }
            }
            ASSERT_EQ(st, S_OK) << "cycle " << cycle;
        }
        ASSERT_EQ(mc->Run(), S_OK);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        // Picks the start of a frame from 0 to 199, so the target is always inside the 200-frame
        // stream.
        LONGLONG pos = LONGLONG(rng() % 200) * cfg.frameDuration;
        ASSERT_TRUE(SUCCEEDED(ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)));
        if (plan == 1) {
            mc->Pause();
            pos = LONGLONG(rng() % 200) * cfg.frameDuration;
            ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
            mc->Run();
        }
        if (plan == 2) {
            // Let it finish: exactly one completion.
            long code = 0;
            LONG_PTR p1, p2;
            int completes = 0;
            // Waits at most 500 times 20 ms, about 10 seconds. Other events are taken off the
            // queue and skipped.
            for (int i = 0; i < 500 && completes == 0; ++i)
                if (me->GetEvent(&code, &p1, &p2, 20) == S_OK && code == EC_COMPLETE) ++completes;
            ASSERT_EQ(completes, 1) << "cycle " << cycle;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        ASSERT_EQ(mc->Stop(), S_OK);
        if (plan == 3) {
            // Stop and run again from the last seek position.
            ASSERT_EQ(mc->Run(), S_OK);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            ASSERT_EQ(mc->Stop(), S_OK);
        }
        // Each of these pointers holds a reference to the graph, so all must go before the threads
        // are counted.
        mc = nullptr;
        ms = nullptr;
        mf = nullptr;
        me = nullptr;
        gb = nullptr; // destroys the graph and, with it, every filter
        // Taken after a whole cycle, so threads that the first graph starts and the process keeps
        // do not count as leaks.
        if (cycle == 0) baseline = ThreadCount();
    }
    EXPECT_EQ(ThreadCount(), baseline) << "no streaming thread outlives its graph";
}
