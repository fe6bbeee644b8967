#pragma once
// Video decoder filters over libavcodec: DV ("DV Decoder", with its display resolution), MPEG-2, H.264
// and MPEG-4 Part 2. Output: NV12, YUY2, UYVY, RGB32 or RGB24 in VideoInfo2 or VideoInfo, at the size of
// the connection (frames of another size are scaled to it).
#include <atomic>
#include <set>

#include "platform/codecs/CodecFilter.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DecoderCore.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoConverter.h"

namespace vokt::codecs
{

class CVideoDecoderFilter : public CCodecFilter, public IIPDVDec, public IQuickSyncInfo
{
public:
    // codecs: the FFmpeg decoders this filter stands for. quickSync: answers the hardware probe.
    CVideoDecoderFilter(REFCLSID clsid, const char *name, std::set<AVCodecID> codecs, bool quickSync = false);

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetOutputType(int position, CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT OnInputTypeSet(const CMediaType *mt) override;
    HRESULT OnOutputTypeSet(const CMediaType *mt) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT ProcessSample(IMediaSample *in) override;
    HRESULT ProcessEndOfStream() override;
    void OnFlush() override;

    // IIPDVDec (DV only: other decoders keep full resolution; DV starts at half)
    HRESULT get_IPDisplay(int *displayPix) override;
    HRESULT put_IPDisplay(int displayPix) override;
    // IQuickSyncInfo
    HRESULT GetImplementation(DWORD *impl) override;

    // Frames decoded since streaming started (for tests and diagnostics).
    int64_t FramesDecoded() const { return m_framesDecoded; }
    // Input samples taken since streaming started (for tests and diagnostics).
    int64_t SamplesTaken() const { return m_samplesTaken; }
    // Pictures handed to the filter behind as decoded, not copied into their samples (see
    // IDecodedPictureInput), since streaming started.
    int64_t PicturesHandedOver() const { return m_handedOver; }
    // Times the decoder was opened since streaming started (for tests and diagnostics).
    int64_t DecoderOpens() const { return m_opens; }
    // Decoding threads from the next start of streaming on (0: as many as the processors).
    void SetThreadCount(int threads) { m_threads = threads; }
    // Cueing a paused graph from a start or a seek, the first picture comes out after its own packet (the
    // decoder is drained for it and given the packet again once it is shown), not after the pictures a
    // decoder holds back for reordering and for its threads; from a start it is decoded on the streaming
    // thread alone, the decoder's threads starting after it. A sample that holds one whole picture (a
    // movie's) cues from a start or a seek. A byte stream (a demultiplexer's packets, parsed into pictures)
    // cues from a start only: its samples up to the first whole picture are decoded on one thread, the
    // picture drained out, and all of them given again to the decoder with its threads when the graph
    // runs. Set before streaming starts.
    void SetCueAtOnce(bool on) { m_cueAtOnce = on; }
    // DV only: decode at half size while that still has `rows` rows (the height the picture is shown
    // at, in device pixels), at full size when it has fewer, from the next picture on; the output
    // follows with a type change. Any thread. The first call comes before the output connects: its
    // buffers then hold a full picture.
    void FitDvPictureTo(int rows);
    // DV at full size: from the next start of streaming on, a picture with a mask in the plan (taken by
    // its time) decodes only the segments marked, the rest of it left as the buffer held (a picture
    // without a mask is decoded whole). Set while stopped.
    void SetSegmentPlan(std::shared_ptr<CDvSegmentPlan> plan) { m_segmentPlan = std::move(plan); }

private:
    HRESULT DeliverFrame(const DecodedFrame &f);
    // A cue's pictures go out as decoded; whether one was shown, and the last one's start, are noted.
    CDecoderCore::FrameSink CueSink(bool &shown, REFERENCE_TIME &shownUntil);
    // The first packet of a cue, decoded and drained on its own (see SetCueAtOnce).
    HRESULT CueAtOnce(const uint8_t *data, size_t size, REFERENCE_TIME start, bool discontinuity);
    // A byte stream's sample while its cue is under way (see SetCueAtOnce).
    HRESULT CueStream(const uint8_t *data, size_t size, std::optional<REFERENCE_TIME> start, bool discontinuity);
    // Before the input after a cue: the decoder with all its threads gets the cue's input again.
    HRESULT RedoCue();
    // After a byte stream's cue, a decoder that RedoCue does not open anew starts afresh.
    void RestartForRedo();
    // RedoCue once the graph runs; S_FALSE (nothing redone) when it stops or flushes instead.
    HRESULT RedoCueOnRun();
    // Whether the decoder runs with the threads it streams with (not the cue's one).
    bool FullyThreaded() const;
    VideoDesc OutputDesc() const;
    // True (with the new type) when the frame's display shape differs from the output type's.
    bool AspectChanged(const AVFrame *frame, CMediaType *changed);
    // Streaming thread: the decoder and the output type follow FitDvPictureTo.
    HRESULT FollowDvFit();

    std::set<AVCodecID> m_codecs;
    bool m_quickSync;
    // Half until told otherwise, as the system's DV decoder: a graph that wants the full picture says so.
    int m_display = DVRESOLUTION_HALF; // guarded by m_csFilter
    DecoderSetup m_setup;              // set with the input type
    DecoderSetup m_streamSetup;        // streaming thread: what the decoder streams with
    VideoDesc m_inDesc;
    PictureLayout m_outLayout;   // set with the output type
    CDecoderCore m_core;         // streaming thread (receive lock)
    CVideoConverter m_convert;   // streaming thread
    CRowCopyPool m_rowCopies;    // the RGB rows as made, attached to the samples
    std::shared_ptr<CRowMaker> m_rowMaker = std::make_shared<CRowMaker>();
    bool m_rowsOnDemand = false; // streaming thread: every filter behind asks for the rows it reads
    bool m_handsOver = false;    // streaming thread: the filter behind converts from the decoded picture
    bool m_discontinuity = true; // streaming thread: the next output sample starts anew
    std::set<REFERENCE_TIME> m_prerollTimes; // streaming thread: start times of preroll input (not shown)
    std::atomic<int64_t> m_framesDecoded{0};
    std::atomic<int64_t> m_samplesTaken{0};
    std::atomic<int64_t> m_handedOver{0};
    std::atomic<int64_t> m_opens{0};
    int m_threads = 0;
    std::shared_ptr<CDvSegmentPlan> m_segmentPlan; // set while stopped
    bool m_cueAtOnce = false;
    bool m_cueNext = false;        // streaming thread: the next input is the first since a start or flush
    bool m_cueFromStart = false;   // streaming thread: ... and no flush came since the start
    bool m_streamCue = false;      // streaming thread: a byte stream's cue is under way
    bool m_dropShown = false;      // streaming thread: pictures up to m_shownUntil were shown by a cue
    REFERENCE_TIME m_shownUntil = 0;
    // Streaming thread: the cue's input, decoded again before the next (see RedoCue).
    struct CueInput {
        std::vector<uint8_t> bytes;
        std::optional<REFERENCE_TIME> start;
        bool discontinuity = false;
    };
    std::vector<CueInput> m_cueInput;
    bool m_redoCue = false;
    bool m_cueShown = false;
    REFERENCE_TIME m_cueShownUntil = 0;
    std::atomic<int> m_fitRows{0};  // 0: the connection's size
    long m_bufferBytes = 0;         // what each output buffer holds
    bool m_sizeChanged = false;     // streaming thread: the next output sample carries its new type
};

// For a player, whose paused first picture should come soon: every frame thread of a decoder holds back
// one picture before the first comes out, so a player's decoder of ours keeps at most two. Other
// decoders are left alone.
void UseFewDecoderThreads(IBaseFilter *decoder);
// For a player of MPEG-2, whose decoder in FFmpeg threads only by slices: one thread decodes the same
// pictures on far less processor time than several woken for every picture. Other decoders are left alone.
void UseOneDecoderThread(IBaseFilter *decoder);
// For a player: a decoder of ours cues a paused graph with the first picture as soon as it is decoded.
void CueDecoderAtOnce(IBaseFilter *decoder);

// Factories for the catalogue.
HRESULT CreateDvDecoder(ComPtr<IBaseFilter> *out);
HRESULT CreateMpeg2Decoder(REFCLSID clsid, bool quickSync, ComPtr<IBaseFilter> *out);
HRESULT CreateH264Decoder(REFCLSID clsid, bool quickSync, ComPtr<IBaseFilter> *out);
HRESULT CreateMpeg4Decoder(ComPtr<IBaseFilter> *out);

} // namespace vokt::codecs
