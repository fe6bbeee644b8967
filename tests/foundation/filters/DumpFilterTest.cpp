// The sample dump writer: payloads back to back in one file, appending after a stop and a new pause, the
// name rules, and a full disk (/dev/full): one box, the filter stopped, the file not emptied afterwards.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "foundation/DumpFilter.h"
#include "platform/MessageBoxService.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/filters/FilterTestSupport.h"
#include "tests/common/Waiting.h"

using namespace filtertest;

namespace {

CMediaType Ac3Type()
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
    mt.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX w;
    w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    SetWaveFormat(mt, w);
    return mt;
}

struct DumpGraph {
    Graph g;
    ComPtr<CSampleListSource> src;
    ComPtr<CDump> dump = ComPtr<CDump>(new CDump());

    explicit DumpGraph(std::vector<TestSample> samples)
    {
        src = ComPtr<CSampleListSource>(new CSampleListSource(Ac3Type(), std::move(samples)));
        EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
        EXPECT_EQ(g.Add(dump.As<IBaseFilter>().Get(), "AC3 Writer"), S_OK);
        EXPECT_EQ(g.Connect(src.Get(), dump.Get()), S_OK);
    }
};

} // namespace

// Samples of 100, 0 and 50 bytes make a 150-byte file; the last write counted 50; a stop and a new run
// append instead of truncating. The file takes its name when the filter lets it go; until then the old
// file keeps the name.
TEST(DumpFilter, WritesPayloadsBackToBackAndAppendsAfterAStop)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("dump"));
    const std::string path = (dir + "/audio.ac3").toStdString();
    ASSERT_TRUE(WriteAll(path, {'o', 'l', 'd'}));
    const auto a = Ramp(100, 0), c = Ramp(50, 100);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), c.begin(), c.end());
    {
        DumpGraph d({Timed(a, 0, 10), Untimed({}), Timed(c, 20, 30)});
        auto sink = d.dump.As<IFileSinkFilter>();
        ASSERT_TRUE(sink);
        ASSERT_EQ(sink->SetFileName(QString::fromStdString(path), nullptr), S_OK);
        EXPECT_TRUE(Saw(d.g.RunToEnd(), EC_COMPLETE));
        EXPECT_EQ(d.dump->BytesOfLastWrite(), 50u);
        EXPECT_TRUE(Saw(d.g.RunToEnd(), EC_COMPLETE));
        EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        d.g.graph->RemoveFilter(d.dump.Get());
    }
    auto twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    EXPECT_EQ(ReadAll(path), twice);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"audio.ac3"});
}

// A run stopped before the end of its stream (a cancelled job) leaves no file: the old one keeps its name.
TEST(DumpFilter, StoppedBeforeTheEndLeavesTheOldFile)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("cancel"));
    const std::string path = (dir + "/audio.ac3").toStdString();
    ASSERT_TRUE(WriteAll(path, {'o', 'l', 'd'}));
    {
        std::vector<TestSample> samples;
        for (int i = 0; i < 8; ++i) samples.push_back(Timed(Ramp(100, uint8_t(i)), i * 10, i * 10 + 10));
        samples.emplace_back().hold = true;
        DumpGraph d(samples);
        ASSERT_EQ(d.dump->SetFileName(QString::fromStdString(path), nullptr), S_OK);
        ASSERT_TRUE(SUCCEEDED(d.g.control->Pause()));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 && d.dump->BytesOfLastWrite() == 0) vokt::test::ProcessEventsOrSleep(5);
        EXPECT_EQ(d.dump->BytesOfLastWrite(), 100u);
        d.g.control->Stop();
        d.g.graph->RemoveFilter(d.dump.Get());
    }
    EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"audio.ac3"});
}

TEST(DumpFilter, NamesAndFaces)
{
    const std::string dir = vokt::test::ScratchDir("names");
    auto dump = ComPtr<CDump>(new CDump());
    auto sink = dump.As<IFileSinkFilter>();
    EXPECT_TRUE(dump.As<IBaseFilter>());
    EXPECT_TRUE(dump.As<IMediaSeeking>());
    CLSID clsid;
    dump->GetClassID(&clsid);
    EXPECT_EQ(clsid, CLSID_DumpFilter);
    EXPECT_EQ(dump->GetPinCount(), 1);
    EXPECT_EQ(dump->GetPin(1), nullptr);

    QString name;
    EXPECT_EQ(sink->GetCurFile(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
    EXPECT_TRUE(name.isEmpty());
    EXPECT_EQ(sink->SetFileName(QString(), nullptr), E_POINTER);
    // Without a name: the invalid-name error, as a result code that reads as a failure.
    EXPECT_EQ(sink->SetFileName(QStringLiteral(""), nullptr), HRESULT(0x8007007B));

    const QString first = QString::fromStdString(dir + "/first.ac3");
    ASSERT_EQ(sink->SetFileName(first, nullptr), S_OK);
    QFile f(first);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("kept");
    f.close();
    // 261 characters: refused with the too-long error; the name and its file stay.
    const QString tooLong = QString::fromStdString(dir + "/") + QString(261 - int(dir.size()) - 1, QChar('x'));
    ASSERT_EQ(tooLong.size(), 261);
    EXPECT_EQ(sink->SetFileName(tooLong, nullptr), HRESULT(0x800700CE));
    CMediaType mt = Ac3Type();
    EXPECT_EQ(sink->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(name, first);
    EXPECT_TRUE(mt.majortype.IsNull() && mt.subtype.IsNull());
    EXPECT_EQ(ReadAll(first.toStdString()), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
    // A folder that does not exist: the creation's error.
    EXPECT_EQ(sink->SetFileName(QString::fromStdString(dir + "/missing/x.ac3"), nullptr),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// A real disk that fills up under a regular file (a small tmpfs, in a child process): the box once, the
// filter stopped, a later pause and the filter's end leave the file that had the name whole and nothing
// beside it.
TEST(DumpFilter, FullDiskKeepsTheOldFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string dir = vokt::test::ScratchDir("smalldisk") + "/disk";
    EXPECT_EXIT(
        {
            if (vokt::test::MakeSmallDisk(dir, 256 * 1024) != vokt::test::SmallDisk::Tmpfs) std::_Exit(0);
            const QString path = QString::fromStdString(dir) + "/audio.ac3";
            const std::vector<uint8_t> old(64 * 1024, 'o');
            if (!WriteAll(path.toStdString(), old)) std::_Exit(2);
            CMessageBoxRecorder boxes;
            {
                std::vector<TestSample> samples;
                for (int i = 0; i < 40; ++i) samples.push_back(Timed(Ramp(16 * 1024, uint8_t(i)), i * 10, i * 10 + 10));
                DumpGraph d(samples);
                if (d.dump->SetFileName(path, nullptr) != S_OK) std::_Exit(3);
                if (FAILED(d.g.control->Pause())) std::_Exit(4);
                QElapsedTimer t;
                t.start();
                FILTER_STATE state = State_Paused;
                while (t.elapsed() < 10000 && (boxes.Requests().empty() || state != State_Stopped)) {
                    vokt::test::ProcessEventsOrSleep(5);
                    d.dump->GetState(0, &state);
                }
                if (boxes.Requests().size() != 1 || state != State_Stopped) std::_Exit(5);
                if (d.dump->Pause() != S_OK) std::_Exit(6);
                d.g.control->Stop();
                d.g.graph->RemoveFilter(d.dump.Get());
            }
            QCoreApplication::processEvents();
            if (boxes.Requests().size() != 1) std::_Exit(7);
            if (ReadAll(path.toStdString()) != old) std::_Exit(8);
            if (QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden) != QStringList{"audio.ac3"})
                std::_Exit(9);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Writing to a full disk: the box once (however many samples follow), the filter stopped, and a later
// pause does not create the file again (only a new name or a new run clear the failure). The name is a link to /dev/full that the test then points at a
// file with content, which a re-creation would empty.
TEST(DumpFilter, FullDiskShowsOneBoxStopsAndKeepsTheFile)
{
    if (!QFileInfo::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string dir = QFileInfo(QString::fromStdString(vokt::test::ScratchDir("full"))).absoluteFilePath().toStdString();
    const QString link = QString::fromStdString(dir + "/audio.ac3");
    const QString kept = QString::fromStdString(dir + "/kept.ac3");
    ASSERT_TRUE(QFile::link("/dev/full", link));
    {
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier bytes");
    }
    CMessageBoxRecorder boxes;
    std::vector<TestSample> samples;
    for (int i = 0; i < 20; ++i) samples.push_back(Timed(Ramp(4000, uint8_t(i)), i * 10, i * 10 + 10));
    DumpGraph d(samples);
    ASSERT_EQ(d.dump.As<IFileSinkFilter>()->SetFileName(link, nullptr), S_OK);
    // Paused: samples flow at once (nothing paces this graph), and no run follows to clear the failure.
    ASSERT_TRUE(SUCCEEDED(d.g.control->Pause()));
    QElapsedTimer t;
    t.start();
    FILTER_STATE state = State_Running;
    while (t.elapsed() < 10000 && (boxes.Requests().empty() || state != State_Stopped)) {
        QCoreApplication::processEvents();
        d.dump->GetState(0, &state);
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    const MessageBoxRequest& box = boxes.Requests()[0];
    EXPECT_EQ(box.caption, "Dump Filter failure");
    EXPECT_EQ(box.text, "The disk containing dump file has run out of space, so the dump filter has been stopped.\r\n\r\n"
                        "You must set a new dump file name or restart the graph to clear this filter error.");
    EXPECT_EQ(box.Icon(), MB_ICONEXCLAMATION);
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(state, State_Stopped);

    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(kept, link));
    EXPECT_EQ(d.dump->Pause(), S_OK);
    EXPECT_EQ(ReadAll(kept.toStdString()).size(), std::string("earlier bytes").size());
    d.g.control->Stop();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.Requests().size(), 1u);
}
