#pragma once
// "CSC": turns the YUY2 (or, when told, NV12) pictures of decoders that give nothing else into bottom-up
// RGB24 or RGB32 for the drawing filters, with the BT.709 limited-range matrix, and smooths over the
// frame-size changes these decoders announce while streaming.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_YUY2toRGB =
    MakeGuid(0x6011BB60, 0x1857, 0x11DE, 0x8F, 0x8C, 0x41, 0x92, 0x55, 0xD8, 0x95, 0x93);

class CYUY2toRGB : public CTransformFilter {
public:
    CYUY2toRGB();

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

    // User-interface thread, before connecting: the class id of the decoder upstream.
    void SetUpstreamDecoder(REFCLSID decoder);

    // Streaming thread (the decoder's).
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

    // Set by the graph builder before it connects the input: accept NV12 instead of YUY2.
    bool m_bNV12Input = false;

    // One picture's layout, as the connection types give it.
    struct Frame {
        bool nv12 = false;
        bool interlaced = false; // NV12: each field has its own chroma rows
        int width = 0;
        int frameHeight = 0;     // rows of the source picture (the NV12 chroma plane starts after them)
        int outHeight = 0;       // rows converted and written
        int bytesPerPixel = 3;
    };
    // Bytes the source must hold and the destination receives for the frame.
    static size_t SourceBytes(const Frame& f);
    static size_t DestinationBytes(const Frame& f);
    // Converts one picture with the BT.709 limited-range matrix; false (nothing written) when either
    // buffer is too short for the frame or the frame is impossible.
    static bool ConvertFrame(const Frame& f, std::span<const uint8_t> src, std::span<uint8_t> dst);
    // The RGB24 (position 0) or RGB32 (position 1) type for an input type that passed the input test.
    static HRESULT OutputType(const CMediaType& in, int position, bool fromDecoder, CMediaType* out);
    // The layout of the pictures between two connection types, the source holding frameHeight rows;
    // false when the types do not describe one picture size.
    static bool FrameFor(const CMediaType& in, const CMediaType& out, bool nv12, bool interlaced, int frameHeight,
                         Frame* f);
    // Rows written for a source of `height` rows: decoders of ours and the DTV decoder deliver coded
    // heights (1081-1088, 736, 2176) that become 1080, 720 and 2160.
    static int OutputHeight(int height, bool fromDecoder);

private:
    friend class CYUY2toRGBInputPin;
    // Major type video, VideoInfo or VideoInfo2, a picture size we can hold, and the subtype asked for.
    HRESULT TestInput(const CMediaType& mt) const;

    bool m_bDecoder = false;     // our own decoders or the DTV decoder are upstream
    bool m_bDTVDecoder = false;  // the DTV decoder is upstream
    bool m_bInterlaced = false;  // NV12 interlacing, decided at the first NV12 frame; streaming thread
    bool m_bDecided = false;     // streaming thread
    std::atomic<int> m_frameHeight{1080}; // source rows of the pictures now arriving
};
