#pragma once
// The push sources of the HDV jobs ("M2T reader"): CM2TSource reads 1080-line files, CM2TSource720
// 720-line ones. Each has one pin "Out" that pushes the file, block by block and reworked by its push
// stream (hdv/M2TPushStream.h), as a stride-aware transport stream into the platform's MPEG-2
// demultiplexer. Positions, the duration and the sample times are byte counts of the file.
//
// The job's thread calls Load once, before the filter joins the graph, and reads the loaded values; the
// streaming thread fills. Every fill holds the pin lock, so a seek waits until the fill in hand is done.
#include <memory>

#include "hdv/M2TPushStream.h"
#include "platform/graph/PushSourcePin.h"

inline constexpr CLSID CLSID_M2TSource =
    MakeGuid(0x2255ABEC, 0x336E, 0x4B5E, 0xAD, 0x9B, 0x0B, 0x7A, 0x16, 0x9E, 0x2D, 0xC2);
inline constexpr CLSID CLSID_M2TSource720 =
    MakeGuid(0xE7B8DDA8, 0xB666, 0x11DD, 0xB2, 0x8E, 0xEF, 0x63, 0x56, 0xD8, 0x95, 0x93);

class CM2TSourcePinBase : public CPushSourcePin {
public:
    // Opens and indexes the file: 0, or the reason code of hdv/M2TPushStream.cpp.
    int32_t Load(const QString& path);

    // Read by the jobs after a successful Load (the job's thread).
    int64_t FileSize() const { return m_stream->FileSize(); }
    int64_t BlockSize() const { return m_stream->BlockSize(); }
    int32_t FrameRateCode() const { return m_stream->FrameRateCode(); }
    int32_t ScanType() const { return m_stream->ScanType(); }
    std::vector<uint8_t> SequenceHeader() const { return m_stream->SequenceHeader(); }
    // The audio job's: audio kept from before the first picture's time (see CM2TPushStream::m_primeAudio).
    void SetPrimeAudio(bool on);
    // Before the run: whether the file's first `bytes` hold camera data (see CM2TPushStream::FindAuxPacket).
    bool FindCameraData(int64_t bytes);
    // Under the pin lock, while the graph runs.
    int64_t LastReadPosition();
    // After the run: whether the stream's time stamps were repaired (a jump, as where recordings are joined).
    bool RepairedTimeStamps();

    // Quality messages are not handled.
    HRESULT Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

protected:
    BlockStream StreamFormat() override;
    hdv::CM2TPushStream1080* Stream1080() { return dynamic_cast<hdv::CM2TPushStream1080*>(m_stream.get()); }
    CM2TSourcePinBase(const char* name, HRESULT* phr, CSource* filter, std::unique_ptr<hdv::CM2TPushStream> stream);

    HRESULT FillSample(BYTE* data, long size, PushFill* fill) override;
    void SampleBuffers(long* size, long* count) override;
    void StartReading() override { m_stream->OnThreadCreate(); }
    void MarkDiscontinuity() override { m_stream->MarkDiscontinuity(); }
    void MoveStart() override { m_stream->ChangeStart(m_rtStart); }
    REFERENCE_TIME ReadingPosition() override { return m_stream->CurrentPosition(); }

    std::unique_ptr<hdv::CM2TPushStream> m_stream; // guarded by m_pinLock
};

class CM2TSourcePin : public CM2TSourcePinBase {
public:
    CM2TSourcePin(HRESULT* phr, CSource* filter);
    // Set before Load by the audio job: the program map is taken from after the first audio packet.
    void SetAudioGate(bool on);
    hdv::CM2TPushStream1080& Stream() { return *Stream1080(); }
};

class CM2TSource720Pin : public CM2TSourcePinBase {
public:
    CM2TSource720Pin(HRESULT* phr, CSource* filter);
    hdv::CM2TPushStream720& Stream() { return *static_cast<hdv::CM2TPushStream720*>(m_stream.get()); }
};

class CM2TSource : public CSource {
public:
    explicit CM2TSource(HRESULT* phr = nullptr);
    CM2TSourcePin* Pin() const { return m_pin; }

private:
    CM2TSourcePin* m_pin = nullptr; // owned by the source's stream list
};

class CM2TSource720 : public CSource {
public:
    explicit CM2TSource720(HRESULT* phr = nullptr);
    CM2TSource720Pin* Pin() const { return m_pin; }

private:
    CM2TSource720Pin* m_pin = nullptr;
};
