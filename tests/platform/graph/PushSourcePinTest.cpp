// A push-source pin over a file on disk: samples carry the fill's bytes, times and flags; seeking and
// stop changes restart the worker with a new segment; rates of 1.0 and below are refused.
#include <QFile>
#include <gtest/gtest.h>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/PushSourcePin.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/TestSupport.h"

namespace {

constexpr CLSID CLSID_BlockSource = MakeGuid(0x7E57A0F1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
// Both the buffer size and the unit of the file's byte pattern, so a full sample lines up with one
// block when reading starts on a block boundary.
constexpr long kBlock = 100;
// Sample times run 1000 units a byte, so a block plays for 10 ms.
constexpr REFERENCE_TIME kTimePerByte = 1000;

// Reads a file in blocks; positions are byte offsets.
class CBlockPin : public CPushSourcePin {
public:
    // The file is opened and measured here, so it must be complete before the pin is made. A
    // constructor has no return value, so a failed open is reported through phr.
    CBlockPin(HRESULT* phr, CSource* filter, const QString& path) : CPushSourcePin("Block pin", phr, filter), m_file(path)
    {
        if (!m_file.open(QIODevice::ReadOnly)) *phr = E_FAIL;
        m_rtStop = m_rtDuration = m_file.size();
    }
    HRESULT GetMediaType(CMediaType* pmt) override
    {
        *pmt = CMediaType(MEDIATYPE_Stream);
        return S_OK;
    }
    using CSourceStream::GetMediaType;

protected:
    // Reads from m_pos up to the buffer size or the stop position, whichever comes first, and
    // answers S_FALSE when nothing is left. With start 300 and stop 740, the call at 700 reads 40
    // bytes and stamps them 400000 to 440000. It takes no lock itself, so the caller has to hold
    // the one that guards m_pos and m_discontinuity.
    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override
    {
        if (m_pos >= m_rtStop || !m_file.seek(m_pos)) return S_FALSE;
        const qint64 n = m_file.read(reinterpret_cast<char*>(data), std::min<qint64>(size, m_rtStop - m_pos));
        if (n <= 0) return S_FALSE;
        fill->length = long(n);
        // Times count from the segment's start, not the file's, so they begin at zero again after
        // a seek.
        fill->start = (m_pos - m_rtStart) * kTimePerByte;
        fill->stop = fill->start + n * kTimePerByte;
        fill->discontinuity = m_discontinuity;
        // Cleared once used, so only the first sample after a restart carries the flag.
        m_discontinuity = false;
        m_pos += n;
        return S_OK;
    }
    void SampleBuffers(long* size, long* count) override
    {
        *size = kBlock;
        *count = 3;
    }
    void StartReading() override { m_pos = m_rtStart; }
    void MarkDiscontinuity() override { m_discontinuity = true; }
    void MoveStart() override { m_pos = m_rtStart; }
    REFERENCE_TIME ReadingPosition() override { return m_pos; }

private:
    QFile m_file;
    LONGLONG m_pos = 0;         // guarded by the pin lock
    bool m_discontinuity = false; // guarded by the pin lock
};

class CBlockSource : public CSource {
public:
    explicit CBlockSource(const QString& path) : CSource("Block source", nullptr, CLSID_BlockSource)
    {
        HRESULT hr = S_OK;
        m_pin = new CBlockPin(&hr, this, path);
        EXPECT_EQ(hr, S_OK);
    }
    CBlockPin* Pin() const { return m_pin; }

private:
    CBlockPin* m_pin;
};

// A file of `blocks` blocks whose every byte tells its block and place.
QByteArray WriteBlocks(const QString& path, int blocks)
{
    QByteArray bytes;
    // Neighbouring blocks differ by 7 at every place, so a sample taken from the wrong block
    // cannot compare equal. Byte 250 is place 50 of block 2: 14 + 50 = 64. Values wrap at 256, but
    // blocks repeat only after 256 of them, more than the tests write.
    for (int i = 0; i < blocks * kBlock; ++i) bytes.append(char((i / kBlock) * 7 + i % kBlock));
    // The file is closed, and so flushed, when this object goes out of scope on return, before the
    // pin opens the same path.
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return bytes;
}

// A block source joined to a recording sink, ready to run. Without a clock samples pass as fast as
// they are read; with one they are paced by their times, which leaves room to act in the middle of
// a run.
struct BlockGraph {
    ComPtr<IGraphBuilder> gb;
    ComPtr<CBlockSource> source;
    ComPtr<CRecordingSink> sink{new CRecordingSink()};
    QByteArray bytes;

    BlockGraph(const char* name, int blocks, bool clocked)
    {
        const QString path = QString::fromStdString(vokt::test::ScratchDir(name)) + "/blocks.bin";
        // Has to come before the source is made, because the pin takes its duration and stop
        // position from the file's size.
        bytes = WriteBlocks(path, blocks);
        source = ComPtr<CBlockSource>(new CBlockSource(path));
        EXPECT_EQ(CreateFilterGraph(&gb), S_OK);
        gb->AddFilter(source.Get(), "Source");
        gb->AddFilter(sink.Get(), "Sink");
        if (!clocked) gb.As<IMediaFilter>()->SetSyncSource(nullptr);
        sink->SetCaptureBytes(kBlock);
        EXPECT_EQ(gb->ConnectDirect(source->Pin(), sink->GetPin(0), nullptr), S_OK);
    }
    // Runs before the members are released, so streaming has ended by the time the source and sink
    // go.
    ~BlockGraph() { gb.As<IMediaControl>()->Stop(); }
    // The file's bytes from a position, as many as a sample holds.
    std::vector<BYTE> BytesAt(LONGLONG position, long length) const
    {
        return std::vector<BYTE>(bytes.begin() + position, bytes.begin() + position + length);
    }
};

TEST(PushSourcePin, SamplesCarryTheFillsBytesTimesAndFlags)
{
    BlockGraph g("push-source-run", 10, false);
    // Byte 300 to byte 740: a span of 440 bytes, which gives four full samples and one of 40.
    LONGLONG start = 3 * kBlock, stop = 7 * kBlock + 40;
    ASSERT_EQ(g.source->Pin()->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop,
                                            AM_SEEKING_AbsolutePositioning),
              S_OK);
    ASSERT_EQ(g.gb.As<IMediaControl>()->Run(), S_OK);
    ASSERT_TRUE(g.sink->WaitForEndOfStream(10000));

    const auto samples = g.sink->Samples();
    ASSERT_EQ(samples.size(), 5u); // blocks 3 to 6 and 40 bytes of block 7
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const LONGLONG at = start + LONGLONG(i) * kBlock;
        const long length = i + 1 < samples.size() ? kBlock : 40;
        EXPECT_EQ(samples[i].length, length);
        EXPECT_EQ(samples[i].data, g.BytesAt(at, length));
        EXPECT_TRUE(samples[i].hasTime);
        // The second sample is read from byte 400 but stamped 100000 to 200000, since times are
        // relative to the start at 300.
        EXPECT_EQ(samples[i].start, (at - start) * kTimePerByte);
        EXPECT_EQ(samples[i].stop, (at - start + length) * kTimePerByte);
        EXPECT_FALSE(samples[i].hasMediaTime);
        EXPECT_TRUE(samples[i].syncPoint);
        EXPECT_EQ(samples[i].discontinuity, i == 0);
    }
    const auto segments = g.sink->Segments();
    // The positions were set before the run, so there is no restart and only one segment. Its
    // limits are byte offsets, unlike the sample times.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, start);
    EXPECT_EQ(segments[0].stop, stop);
    EXPECT_EQ(segments[0].rate, 1.0);
}

TEST(PushSourcePin, ASeekWhileRunningRestartsWithANewSegmentAndSlowRatesAreRefused)
{
    BlockGraph g("push-source-seek", 200, true); // 2 s of 10 ms blocks
    CBlockPin* pin = g.source->Pin();
    EXPECT_EQ(pin->SetRate(1.0), E_INVALIDARG);
    EXPECT_EQ(pin->SetRate(0.5), E_INVALIDARG);

    ASSERT_EQ(g.gb.As<IMediaControl>()->Run(), S_OK);
    // Waiting for a few samples makes sure the seek meets a worker that is already delivering. At
    // 10 ms a block, the clock keeps the run far from its end.
    ASSERT_TRUE(g.sink->WaitForSamples(3, 10000));
    LONGLONG target = 150 * kBlock;
    // Goes through the graph, not straight to the pin, and leaves the stop at the end of the file.
    ASSERT_EQ(g.gb.As<IMediaSeeking>()->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr,
                                                    AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_TRUE(g.sink->WaitForEndOfStream(10000));

    EXPECT_GE(g.sink->FlushCount(), 1);
    const auto segments = g.sink->Segments();
    ASSERT_GE(segments.size(), 2u);
    EXPECT_EQ(segments.back().start, target);
    // The seek skipped blocks, and the stream still ran to the file's last block.
    const auto samples = g.sink->Samples();
    ASSERT_FALSE(samples.empty());
    // A run without the seek would deliver all 200 blocks.
    EXPECT_LT(samples.size(), 200u);
    EXPECT_EQ(samples.back().data, g.BytesAt(199 * kBlock, kBlock));
    EXPECT_EQ(samples.back().segmentStart, target);
}

} // namespace
