#pragma once
// "DV Splitter": interleaved DV frames in; the frames as 'dvsd' video out, and the audio of the
// frames as 16-bit PCM on one output per stereo pair the AAUX source packs announce. Each frame's
// audio leaves before the frame itself, with the frame's times.
//
// "DV Mux": 'dvsd' video and PCM audio in; interleaved DV out, each frame carrying its share of the
// audio in its audio blocks and source packs, everything else in the frame as it came.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dv/DvInfo.h"
#include "platform/dv/DvMuxCore.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"

inline constexpr CLSID CLSID_DVSplitter = MakeGuid(0x4EB31670, 0x9FC6, 0x11CF, 0xAF, 0x6E, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42);
inline constexpr CLSID CLSID_DVMux = MakeGuid(0x129D7E40, 0xC10D, 0x11D0, 0xAF, 0xB9, 0x00, 0xAA, 0x00, 0xB6, 0x7A, 0x42);

namespace vokt::dv {

// Media types of DV in the graph.
CMediaType DvVideoMediaType(size_t frameSize);      // Video/dvsd with a video-info header
CMediaType DvInterleavedMediaType(const DvInfoBytes& info);
CMediaType PcmMediaType(int sampleRate, int channels);
// What a DV format record says about the audio of the first (pair 0) or second half (pair 1):
// the rate, or 0 when that pair carries none.
int DvInfoAudioRate(const DvInfoBytes& info, int pair);
// Frame size of a DV stream's media type (from the video-info header or the format record), 0 if unknown.
size_t FrameSizeOfMediaType(const CMediaType& mt);

class CDVSplitterFilter;

class CDVSplitterInputPin : public CBaseInputPin {
public:
    CDVSplitterInputPin(CDVSplitterFilter* f, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    CDVSplitterFilter* m_split;
};

class CDVSplitterOutputPin : public CBaseOutputPin, public CSeekingPassThru {
public:
    CDVSplitterOutputPin(CDVSplitterFilter* f, CCritSec* lock, HRESULT* phr, const QString& name, CMediaType type,
                         long bufferSize, long buffers, int pair);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT Active() override;
    // Video: the input sample can go on as this pin's own (streaming thread).
    bool CanPassOn(IMediaSample* in, long size) const;

    const int m_pair; // -1 for the video output
    int m_rate = 0;   // audio: the rate of the samples now delivered (streaming thread)

private:
    IPin* PassThruPin() override;
    CDVSplitterFilter* m_split;
    CMediaType m_type;
    long m_bufferSize, m_buffers;
    bool m_peerOnlyReads = false; // set by Active: the peer is a decoder, which never writes its input
};

class CDVSplitterFilter : public CBaseFilter {
public:
    explicit CDVSplitterFilter(HRESULT* phr = nullptr);
    ~CDVSplitterFilter() override;
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Pause() override;

private:
    friend class CDVSplitterInputPin;
    friend class CDVSplitterOutputPin;
    HRESULT CreateOutputs(const CMediaType& mt);
    HRESULT ReceiveFrame(IMediaSample* sample);

    CCritSec m_filterLock;
    CCritSec m_receiveLock;
    std::unique_ptr<CDVSplitterInputPin> m_input;
    std::vector<std::unique_ptr<CDVSplitterOutputPin>> m_outputs; // video first; guarded by m_filterLock
    int64_t m_frames = 0; // frames received since the last pause (streaming thread)
    std::vector<int16_t> m_pcm;
};

class CDVMuxFilter;

class CDVMuxInputPin : public CBaseInputPin {
public:
    CDVMuxInputPin(CDVMuxFilter* f, CCritSec* lock, HRESULT* phr, const QString& name, bool video);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    // Video and audio arrive on threads of their own and wait for each other.
    HRESULT ReceiveCanBlock() override { return S_OK; }

    const bool m_video;

private:
    CDVMuxFilter* m_mux;
};

class CDVMuxOutputPin : public CBaseOutputPin, public CSeekingPassThru {
public:
    CDVMuxOutputPin(CDVMuxFilter* f, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

private:
    IPin* PassThruPin() override;
    CDVMuxFilter* m_mux;
};

class CDVMuxFilter : public CBaseFilter {
public:
    explicit CDVMuxFilter(HRESULT* phr = nullptr);
    ~CDVMuxFilter() override;
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Pause() override;
    HRESULT Stop() override;

private:
    friend class CDVMuxInputPin;
    friend class CDVMuxOutputPin;
    // The output type: the format record of the incoming type where it has one, otherwise one made
    // from the video system and the audio format.
    CMediaType OutputType();
    bool DeliverFrame(DvMuxFrame& frame);

    CCritSec m_filterLock;
    std::unique_ptr<CDVMuxInputPin> m_videoIn;
    std::unique_ptr<CDVMuxInputPin> m_audioIn;
    std::unique_ptr<CDVMuxOutputPin> m_output;
    DvMuxCore m_core;
    bool m_typeSent = false; // the first frame's own format record went out (streaming thread)
};

} // namespace vokt::dv
