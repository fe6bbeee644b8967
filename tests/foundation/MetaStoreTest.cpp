#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/MetaStore.h"
#include "tests/common/Waiting.h"

namespace {

// A program-stream metadata sample: values at 0 and 16, flags at 25, kind at 26, then the payload.
std::vector<BYTE> MakeSample(uint32_t kind, BYTE fill, size_t length = 400)
{
    std::vector<BYTE> s(length);
    for (size_t i = 0; i < length; ++i) s[i] = BYTE(fill + i);
    if (length >= 30) std::memcpy(s.data() + 26, &kind, 4);
    return s;
}

bool AddAt(CMetaStore& store, REFERENCE_TIME t, BYTE fill = 0)
{
    auto s = MakeSample(1, fill);
    return store.AddRecord(s.data(), s.size(), t);
}

REFERENCE_TIME FoundAt(CMetaStore& store, REFERENCE_TIME time)
{
    const MetaStoreRecord* r = nullptr;
    if (!store.FindRecord(time, &r)) return -1;
    return r->startTime;
}

struct FamilyRecord {
    REFERENCE_TIME startTime;
    int32_t value;
    BYTE bytes[20];
};

// A sample of the graph as the grabbing filter sees it.
struct Sample {
    std::vector<BYTE> data;
    bool timed = true;
    REFERENCE_TIME start = 0;
    HRESULT GetPointer(BYTE** p)
    {
        *p = data.data();
        return S_OK;
    }
    HRESULT GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e)
    {
        if (!timed) return VFW_E_SAMPLE_TIME_NOT_SET;
        *s = start;
        *e = start + 1;
        return S_OK;
    }
    long GetActualDataLength() { return long(data.size()); }
};

} // namespace

TEST(MetaStore, FindsTheNewestRecordNotLaterThanTheFrameAndPrunesOlderOnes)
{
    CMetaStore store;
    // Added out of order: the map orders them.
    ASSERT_TRUE(AddAt(store, 800000));
    ASSERT_TRUE(AddAt(store, 0));
    ASSERT_TRUE(AddAt(store, 400000));

    EXPECT_EQ(FoundAt(store, 400000), 400000);
    EXPECT_EQ(store.Count(), 2u); // the record at 0 is gone, the answer stays
    // The oldest remaining record (400,000) is not below 301,000.
    EXPECT_EQ(FoundAt(store, 300000), -1);
    EXPECT_EQ(store.Count(), 2u);
    // 400,000 is below 400,500: a record up to 0.1 ms after the frame belongs to it.
    EXPECT_EQ(FoundAt(store, 399500), 400000);
    EXPECT_EQ(FoundAt(store, 399000), -1); // exactly 0.1 ms later is too late
    // Far past the last record: the last one answers and stays.
    EXPECT_EQ(FoundAt(store, 5000000), 800000);
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_EQ(FoundAt(store, 5000000), 800000);
}

TEST(MetaStore, EmptyClearedAndDisabledStoresAnswerFalse)
{
    CMetaStore store;
    const MetaStoreRecord* r = reinterpret_cast<const MetaStoreRecord*>(&store);
    EXPECT_FALSE(store.FindRecord(0, &r));
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(store.IsEnabled());

    ASSERT_TRUE(AddAt(store, 0));
    ASSERT_TRUE(AddAt(store, 400000));
    store.Clear();
    EXPECT_FALSE(store.IsEnabled());
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_FALSE(store.FindRecord(400000, &r));
    // A cleared store ignores adds.
    EXPECT_FALSE(AddAt(store, 800000));
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_FALSE(store.FindRecord(800000, &r));
}

TEST(MetaStore, TheFirstRecordOfAStartTimeIsKept)
{
    CMetaStore store;
    ASSERT_TRUE(AddAt(store, 400000, 0x10));
    EXPECT_FALSE(AddAt(store, 400000, 0x50));
    EXPECT_EQ(store.Count(), 1u);
    const MetaStoreRecord* r = nullptr;
    ASSERT_TRUE(store.FindRecord(400000, &r));
    EXPECT_EQ(r->sampleFlags, BYTE(0x10 + 25));
}

TEST(MetaStore, RecordsCopyTheSampleFieldsByKind)
{
    CMetaStore store;
    auto camera = MakeSample(1, 0x20);
    auto values = MakeSample(2, 0x40, 54); // kind 2 needs only its 24 bytes at 30
    ASSERT_TRUE(store.AddRecord(camera.data(), camera.size(), 1000000));
    ASSERT_TRUE(store.AddRecord(values.data(), values.size(), 2000000));

    const MetaStoreRecord* r = nullptr;
    ASSERT_TRUE(store.FindRecord(1000000, &r));
    uint64_t a, b;
    std::memcpy(&a, camera.data(), 8);
    std::memcpy(&b, camera.data() + 16, 8);
    EXPECT_EQ(r->startTime, 1000000);
    EXPECT_EQ(r->sampleValueA, a);
    EXPECT_EQ(r->sampleValueB, b);
    EXPECT_EQ(r->sampleFlags, camera[25]);
    EXPECT_EQ(r->kind, 1u);
    EXPECT_EQ(0, std::memcmp(r->payload, camera.data() + 152, 247));

    ASSERT_TRUE(store.FindRecord(2000000, &r));
    EXPECT_EQ(r->kind, 2u);
    EXPECT_EQ(r->sampleFlags, values[25]);
    EXPECT_EQ(0, std::memcmp(r->payload, values.data() + 30, 24));
    for (int i = 24; i < 247; ++i) ASSERT_EQ(r->payload[i], 0) << i;
}

TEST(MetaStore, SamplesTooShortForTheirKindAreSkipped)
{
    CMetaStore store;
    struct Case {
        uint32_t kind;
        size_t length;
        bool stored;
    } cases[] = {{1, 398, false}, {1, 399, true}, {2, 53, false}, {2, 54, true}, {7, 300, false}, {2, 29, false}};
    REFERENCE_TIME t = 0;
    for (const Case& c : cases) {
        auto s = MakeSample(c.kind, 1, c.length);
        EXPECT_EQ(store.AddRecord(s.data(), s.size(), t += 400000), c.stored) << c.kind << "/" << c.length;
    }
    EXPECT_FALSE(store.AddRecord(nullptr, 400, 0));

    // From the graph's samples: one without a start time is skipped too.
    Sample timed{MakeSample(1, 3), true, 9000000};
    Sample untimed{MakeSample(1, 4), false, 0};
    EXPECT_TRUE(store.AddRecord(&timed));
    EXPECT_FALSE(store.AddRecord(&untimed));
    EXPECT_FALSE(store.AddRecord(static_cast<Sample*>(nullptr)));
    EXPECT_EQ(FoundAt(store, 9000000), 9000000);
}

TEST(MetaStore, FamilyRecordsFollowTheSameRules)
{
    CMetaStore store;
    FamilyRecord rec = {};
    for (int i = 0; i < 3; ++i) {
        rec.startTime = i * 400000;
        rec.value = i;
        ASSERT_TRUE(store.Add(rec));
    }
    rec.value = 99;
    EXPECT_FALSE(store.Add(rec)); // the same start time as the last one

    const FamilyRecord* found = nullptr;
    ASSERT_TRUE(store.Find(800000, &found));
    EXPECT_EQ(found->value, 2);
    EXPECT_EQ(store.Count(), 1u);
    store.Clear();
    EXPECT_FALSE(store.Find(800000, &found));
    EXPECT_EQ(found, nullptr);
}

TEST(MetaStore, GrabberAndDrawerOnTwoThreads)
{
    CMetaStore store;
    constexpr int kFrames = 2000;
    std::atomic<int> added{0};
    std::thread grabber([&] {
        FamilyRecord rec = {};
        for (int i = 0; i < kFrames; ++i) {
            rec.startTime = REFERENCE_TIME(i) * 400000;
            rec.value = i;
            store.Add(rec);
            added.store(i + 1, std::memory_order_release);
        }
    });
    // The drawer asks for each frame once its record exists; each answer is that frame's record.
    int wrong = 0;
    for (int frame = 0; frame < kFrames && wrong == 0; ++frame) {
        while (added.load(std::memory_order_acquire) <= frame) std::this_thread::yield();
        const FamilyRecord* r = nullptr;
        if (!store.Find(REFERENCE_TIME(frame) * 400000, &r) || r->value != frame) wrong = frame + 1;
    }
    grabber.join();
    EXPECT_EQ(wrong, 0) << "frame " << wrong - 1;
    EXPECT_EQ(store.Count(), 1u);
}

// A drawer that must not run ahead of the grabber waits until a record at or after its frame's time is
// in, the feed ends or the store is cleared; once a wait runs out it never waits again.
TEST(MetaStore, DrawerWaitsForTheFeedToReachItsFrame)
{
    using namespace std::chrono_literals;
    {
        CMetaStore store;
        AddAt(store, 0);
        EXPECT_TRUE(store.WaitForTime(0, 0ms)); // already there
        std::atomic<bool> reached{false};
        std::atomic<pid_t> drawerId{0};
        std::thread drawer([&] {
            drawerId = vokt::test::CurrentThreadId();
            reached = store.WaitForTime(800000, 20s);
            // What woke it is in the store.
            EXPECT_EQ(FoundAt(store, 800000), 800000);
        });
        EXPECT_TRUE(vokt::test::WaitUntil([&] { return drawerId != 0; }));
        EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(drawerId));
        const long long asleep = vokt::test::ThreadSleepCount(drawerId);
        AddAt(store, 400000);
        // Woken by a record short of its frame, it goes back to waiting.
        EXPECT_TRUE(vokt::test::WaitUntilThreadSleepsAgain(drawerId, asleep));
        EXPECT_FALSE(reached.load());
        AddAt(store, 800000);
        drawer.join();
        EXPECT_TRUE(reached.load());
        // A record refused as a duplicate still shows the feed got there.
        std::atomic<pid_t> againId{0};
        std::thread again([&] {
            againId = vokt::test::CurrentThreadId();
            EXPECT_TRUE(store.WaitForTime(1200000, 20s));
        });
        EXPECT_TRUE(vokt::test::WaitUntil([&] { return againId != 0; }));
        EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(againId));
        AddAt(store, 1200000);
        EXPECT_FALSE(AddAt(store, 1200000));
        again.join();
    }
    struct Case {
        const char* name;
        void (*end)(CMetaStore&);
    };
    for (const Case& c : {Case{"feed ended", [](CMetaStore& s) { s.NoteFeedEnd(); }},
                          Case{"store cleared", [](CMetaStore& s) { s.Clear(); }}}) {
        CMetaStore store;
        std::atomic<pid_t> drawerId{0};
        std::thread drawer([&] {
            drawerId = vokt::test::CurrentThreadId();
            EXPECT_TRUE(store.WaitForTime(5000000, 20s)) << c.name;
        });
        EXPECT_TRUE(vokt::test::WaitUntil([&] { return drawerId != 0; }));
        EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(drawerId)) << c.name;
        c.end(store);
        drawer.join();
    }
    CMetaStore stalled;
    AddAt(stalled, 0);
    EXPECT_FALSE(stalled.WaitForTime(400000, 30ms));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(stalled.WaitForTime(800000, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(MetaSource, LogNamesAndOfferedChoices)
{
    struct Name {
        int32_t kind;
        const char* text;
    } names[] = {{1, "None available"},
                 {2, "Embedded"},
                 {3, "File Header"},
                 {4, "MOI"},
                 {5, "MPL"},
                 {6, "THM"},
                 {7, "Filesystem Date Created"},
                 {8, "Filesystem Date Modified"},
                 {9, "Unknown"},
                 {0, "Unknown"},
                 {-1, "Unknown"}};
    for (const Name& n : names) EXPECT_EQ(MetaSourceLogName(n.kind), n.text) << n.kind;

    struct Offer {
        MetaSourceSetting setting;
        const char* value;
        std::vector<int> kinds;
    } offers[] = {
        {MetaSourceSetting::DVAVI, "MsDVAVI", {2, 7, 8}},
        {MetaSourceSetting::DVMOV, "MsDVMOV", {2, 3, 7, 8}},
        {MetaSourceSetting::HDV, "MsHDV", {2, 7, 8}},
        {MetaSourceSetting::MTS, "MsMTS", {9, 2, 5, 7, 8}},
        {MetaSourceSetting::M2PS, "MsM2PS", {9, 2, 6, 4, 7, 8}},
        {MetaSourceSetting::MP4, "MsMP4", {9, 6, 3, 7, 8}},
    };
    for (const Offer& o : offers) {
        MetaSourceChoices c = GetMetaSourceChoices(o.setting);
        EXPECT_STREQ(c.valueName, o.value);
        EXPECT_EQ(std::vector<int>(c.offered.begin(), c.offered.end()), o.kinds) << o.value;
    }
}
