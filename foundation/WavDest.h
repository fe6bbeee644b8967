#pragma once
// "Wav Dest": turns an audio stream into the bytes of a WAV file for the file writer behind it. Each
// sample is stamped with its byte position behind a reserved header; when streaming stops the RIFF/WAVE
// header is written over the start of the file through the writer's byte-stream face:
//   "RIFF" D+H-8 "WAVE" "fmt " F <format block> "data" D <data>, H = F + 28,
// F the input's format block size and D the audio bytes. No padding, no other chunk.
#include <array>
#include <vector>

#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_VoktWavDest =
    MakeGuid(0x3C78B8E2, 0x6C4D, 0x11D1, 0xAD, 0xE2, 0x00, 0x00, 0xF8, 0x75, 0x4B, 0x99);

// The header of a WAV file with the format block and D bytes of audio.
std::vector<uint8_t> MakeWavHeader(const uint8_t* format, ULONG formatSize, uint32_t dataBytes);

class CWavDestFilter;

class CWavDestOutputPin : public CTransformOutputPin {
public:
    CWavDestOutputPin(CWavDestFilter* pFilter, HRESULT* phr);
    // Stream/WAVE only.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Offered also while the input is unconnected.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
};

class CWavDestFilter : public CTransformFilter {
public:
    explicit CWavDestFilter(HRESULT* phr = nullptr);
    ~CWavDestFilter() override;

    // Streaming thread: the data with its byte position as the times.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT StartStreaming() override;
    // Writes the header; a failure here is the run's failure (the file is not a WAV file).
    HRESULT StopStreaming() override;
    // Stopped even when the header could not be written; the failure is returned.
    HRESULT Stop() override;
    // Streaming thread: bytes the file writer refused are not counted.
    HRESULT Receive(IMediaSample* pSample) override;

    // Read by the owner after the run.
    uint32_t m_cbWavData = 0;
    uint32_t m_cbHeader = 0;
    // 1 PCM (default), 80 MPEG audio, 0 any WAVEFORMATEX audio; set before the input connects.
    uint16_t m_wFormatTag = 1;
};
