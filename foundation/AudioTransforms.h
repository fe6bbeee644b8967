#pragma once
// Two PCM transforms on the way from a demultiplexer or decoder to a writer:
// - "Audio Sizer" re-chunks the stream into buffers of its own with its own time stamps: untimed samples
//   join the timed sample before them, 16-bit samples can be byte-swapped, and the audio can be packed
//   into large buffers;
// - the PCM/LPCM swap turns little-endian PCM into big-endian DVD LPCM and back (bytes and type label).
#include <vector>

#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_AudioSizerTrans =
    MakeGuid(0xCAA4C114, 0xC6FF, 0x11DE, 0x89, 0x9A, 0x90, 0x4D, 0x56, 0xD8, 0x95, 0x93);
inline constexpr CLSID CLSID_PCMAudioTrans =
    MakeGuid(0x8F4FB5A8, 0x1F09, 0x11DF, 0xA5, 0x1A, 0xB0, 0x55, 0x55, 0xD8, 0x95, 0x93);

class CAudioSizerTrans : public CTransformFilter {
public:
    CAudioSizerTrans();

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;

    // Streaming thread.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Streaming thread: delivers what is held, then passes the end of the stream on.
    HRESULT EndOfStream() override;

    // Set by the owner before connecting: swap the bytes of each 16-bit sample (LPCM is big-endian).
    BYTE m_bSwap = 0;
    // Set by the owner before connecting: pack into 30 buffers of 49152 bytes.
    BYTE m_bPack = 0;

    // The agreed output buffer size (tests).
    long BufferSize() const { return m_cbBuffer; }

private:
    // Appends (byte-swapped when asked) to the held bytes.
    void Hold(const BYTE* data, long length);
    // Moves up to one buffer of the held bytes into the sample, stamped start..stop; the times of what
    // stays held move on by the duration of what went.
    void EmitInto(IMediaSample* pOut, REFERENCE_TIME start, REFERENCE_TIME stop);
    // 100 ns units of a byte count at the input's byte rate; -1 when the rate is unknown.
    REFERENCE_TIME Duration(size_t bytes) const;

    CCritSec m_csTransform;
    long m_cbBuffer = 0;           // set while connecting
    CMediaType m_mtOut;            // set while connecting
    BYTE m_bStarted = 0;           // guarded by m_csTransform
    std::vector<BYTE> m_held;      // oldest first; guarded by m_csTransform
    REFERENCE_TIME m_rtBufStart = 0; // guarded by m_csTransform
    REFERENCE_TIME m_rtBufStop = 0;  // guarded by m_csTransform
    DWORD m_nAvgBytesPerSec = 0;   // of the input, for stamping bytes that stay held; guarded by m_csTransform
};

class CPCMAudioTrans : public CTransformFilter {
public:
    CPCMAudioTrans();

    // Streaming thread.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // PCM is offered as DVD LPCM and DVD LPCM as PCM; anything else unchanged.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

private:
    CCritSec m_csTransform;
    CMediaType m_mtOut;
};
