#pragma once
// CAVCAlphaGraph: writes an AVI that holds only the burn-in overlay of an AVCHD clip - one ARGB32 frame
// per picture, transparent but for the selected items - with the clip's sound, for an editor to lay over
// the untouched video. The video is never decoded: "AVC reader" inserts a Vaux packet per picture, the
// platform's demultiplexer ("A1 Filter") delivers them on "Vaux" to "AVC Alpha", whose frames go through
// an optional compressor into "AVI Mux" and the file writer; the sound goes through the sizer or the AC-3
// decoder into the same multiplexer. Owner's thread only, like the burn-in job.
#include "avchd/AVCAlphaTrans.h"
#include "avchd/AVCJobSettings.h"
#include "foundation/CodecChoice.h"

class CAVCSource;

class CAVCAlphaGraph : public CAVCJobSettings {
public:
    CAVCAlphaGraph();
    ~CAVCAlphaGraph() override;

    // The overlay's size: the burn-in options' AVI resize.
    void SetResize(int32_t width, int32_t height, bool on) { SetAviResize(width, height, on); }

    // Builds the graph; S_OK, or the failing step's result with its text in the error text (at most 311
    // characters).
    HRESULT Build(const QString& input, const QString& output, const QString& compressorName, bool includeAudio,
                  bool decodeAudio, bool crop, const CodecChoice& audioDecoder);
    // The first waiting event that ends the run: complete (1), user abort (2) or error abort (3).
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }
    // The highest source block the overlay has seen (E_FAIL before it exists).
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_overlay.Get(), &CAVCAlphaTrans::GetCurrentPosition);
    }
    // The clip's length in source blocks (E_NOTIMPL before the reader exists).
    HRESULT GetDuration(LONGLONG* duration) { return SourceDuration(duration, m_reader != nullptr); }
    uint64_t GetSkippedFrameCount() const { return m_overlay ? m_overlay->GetSkippedFrameCount() : 0; }

    // What tests read.
    CAVCAlphaTrans* Overlay() const { return m_overlay.Get(); }

private:
    ComPtr<IBaseFilter> m_readerFilter; // holds the reader
    CAVCSource* m_reader = nullptr;
    ComPtr<CAVCAlphaTrans> m_overlay;
};
