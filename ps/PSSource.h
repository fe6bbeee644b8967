#pragma once
// The push source of the program-stream jobs ("PS reader"): one pin "Out" that pushes the file, block
// by block and reworked by its push stream (ps/PSPushStream.h), as an MPEG-2 program stream into the
// platform's MPEG-2 demultiplexer. Positions, the duration and the sample times are byte counts of the
// file.
//
// The job's thread calls Load once, before the filter joins the graph, and reads the loaded values; the
// streaming thread fills. Every fill holds the pin lock, so a seek waits until the fill in hand is done.
#include <QString>

#include "platform/graph/PushSourcePin.h"
#include "ps/PSPushStream.h"

inline constexpr CLSID CLSID_PSSource =
    MakeGuid(0xC6C61872, 0xFDE6, 0x11DE, 0x86, 0x9A, 0xAC, 0xF7, 0x55, 0xD8, 0x95, 0x93);

class CPSSourcePin : public CPushSourcePin {
public:
    CPSSourcePin(HRESULT* phr, CSource* filter);

    // Opens and indexes the file: 0, or a reason of ps::PushLoadReason.
    int32_t Load(const QString& path);
    // The block where the GOP holding the position starts, with its picture count and closed flag.
    bool FindGopBlock(int64_t* position, int32_t* count, bool* closed);

    // Read by the jobs after a successful Load (the job's thread).
    const ps::CPSPushStream& Stream() const { return m_stream; }
    // Before the graph runs: whether pictures are followed (see CPSPushStream::SetPictureTracking).
    void SetPictureTracking(bool on)
    {
        CAutoLock lock(&m_pinLock);
        m_stream.SetPictureTracking(on);
    }
    int64_t FileSize() const { return m_stream.FileSize(); }
    int64_t BlockSize() const { return m_stream.BlockSize(); }
    // Under the pin lock, while the graph runs: for progress.
    int64_t LastReadPosition();

    // Quality messages are not handled.
    HRESULT Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

protected:
    BlockStream StreamFormat() override;
    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override;
    void SampleBuffers(long* size, long* count) override;
    void StartReading() override { m_stream.ResetReadingState(m_rtStart); }
    void MarkDiscontinuity() override { m_stream.MarkDiscontinuity(); }
    void MoveStart() override { m_stream.ChangeStart(m_rtStart); }
    REFERENCE_TIME ReadingPosition() override { return m_stream.ReadingPosition(); }

    ps::CPSPushStream m_stream; // guarded by m_pinLock
};

class CPSSource : public CSource {
public:
    explicit CPSSource(HRESULT* phr = nullptr);
    CPSSourcePin* Pin() const { return m_pin; }

    // The audio of the loaded file: kind, skip, sample rate, bit rate, bits per sample, channels, AC-3
    // frame size.
    void GetStreamInfo(int* kind, int* skip, int* sampleRate, int* bitRate, int* bitsPerSample, int* channels,
                       int* frameBytes) const;
    // Copies the stored sequence header (the pin's SequenceHeader().size() bytes) when there is one.
    void GetSequenceHeader(uint8_t* destination) const;

private:
    CPSSourcePin* m_pin = nullptr; // owned by the source's stream list
    mutable CCritSec m_lock;
};
