#pragma once
// CM2TPlayerGraph: plays one HDV file (1080-line or 720-line) in the main window. One reader with the
// pins "Video", "Audio" and "Meta"; the chosen MPEG-2 decoder into the video renderer of window 1; the
// MPEG audio decoder into the audio renderer, which is the graph's clock; the metadata overlay into a
// second renderer of the same kind in window 2. Positions are the reader's byte positions; the main
// window's slider positions map onto them through the slider range. User-interface thread only.
#include <QString>

#include "foundation/PlayerGraph.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/graph/GraphInterfaces.h"

class M2TDemultiplexor;

class CM2TPlayerGraph : public CPlayerGraph {
public:
    CM2TPlayerGraph();
    ~CM2TPlayerGraph() override;

    // ---- set by the main window before Build (and the display values again after an options change)
    bool m_frameNumberFlag = false;
    int32_t m_dropNotation = 0;
    bool m_hasVideo = true, m_hasAudio = true, m_hasMeta = true, m_is720 = false;
    void SetDateFormat(int32_t dateFormat, int32_t centuryThreshold);
    // Writes the display values (date format, threshold, drop-frame notation, frame-number flag) into
    // the overlay when it exists.
    void PassDisplaySettings();

    HRESULT Build(const QString& decoderName, const QString& path, int32_t rendererKind, const GUID& decoder,
                  int32_t panelWidth, int32_t panelHeight);
    void ResolveMetaSource() override;

    // ---- transport
    HRESULT GetCapabilities(DWORD* capabilities) override;
    HRESULT Pause() override;
    HRESULT CueFirstPicture() override;
    HRESULT PauseAndSyncDemux();
    HRESULT PauseAtEnd() override { return PauseAndSyncDemux(); }
    HRESULT SetPosition(int64_t position);
    // Slider positions (0 to the slider range).
    HRESULT SeekToFrame(int64_t sliderPosition) override;
    HRESULT GetCurrentFrame(int64_t* sliderPosition) override { return ShownBarStep(sliderPosition); }
    HRESULT GetFrameCount(int64_t* count) override { return BarStepCount(count); }
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    HRESULT Recue();
    // Held: the paused picture holds the decoder, nothing after it is decoded until a seek or a run (a
    // graph cued while the window that shows it is still being made leaves the processors to that).
    // Released: the pictures after it are readied while paused again, from the next seek or run on.
    void HoldDecodingWhilePaused(bool hold);
    // Drains the events; true when one of them matters to the main window (code and parameter out).
    bool GetGraphEvent(long* code, LONG_PTR* param) override;

    // ---- renderers and display
    // S_FALSE when the decoder cannot feed the new kind and the previous one was put back.
    HRESULT ChangeRenderer(int32_t kind) override;
    HRESULT SetVideoPosition(RECT* destination, const RECT& source);
    void PlaceRenderers(RECT* video, const RECT& native, const RECT& panel, RECT* meta) override
    {
        SetVideoPosition(video, native);
        SetMetaVideoPosition(0, panel, meta);
    }
    // The picture on screen: with the enhanced renderer *header is filled and *image holds the bits; with a
    // mixing renderer *image holds header and bits. Free with CoTaskMemFree. Right after a seek it waits
    // for the new position's picture.
    HRESULT GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image);
    // The record of the picture GetCurrentImage took last (before any, of the first frame after the last
    // seek): false without one.
    bool CopyStillRecord(CM2TVideoMetaTrans::CuedRecord* out);

    // ---- what the main window and tests read
    int64_t Duration() const { return m_barSpan; }
    M2TDemultiplexor* Reader() const { return m_reader; }
    CM2TVideoMetaTrans* Overlay() const { return m_overlay; }
    IBaseFilter* Decoder() const { return m_decoder.Get(); }

private:
    // No renderer kind yet: nothing to set up.
    HRESULT ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind) override;
    IBaseFilter* PanelFilter() const override { return m_overlayFilter.Get(); }
    void PassMetaSource() override;
    void PassTimeShift() override;
    HRESULT WaitForState(bool pausing, OAFilterState* state);
    HRESULT PauseAndWait(const QString& stateText, bool diagnose);
    // The overlay's record of the picture the video renderer shows: false when it shows none or the record
    // did not come. PausedRecord: the same while the graph is not running (the picture stays on screen),
    // waiting at most waitMs for a pause or seek under way to show its picture.
    bool ShownRecord(CM2TVideoMetaTrans::CuedRecord* shown);
    bool PausedRecord(CM2TVideoMetaTrans::CuedRecord* shown, DWORD waitMs);
    // The reader delivers again from the group of that picture, which is the first one shown.
    HRESULT SeekToPicture(const CM2TVideoMetaTrans::CuedRecord& shown);
    HRESULT ShownSpanPosition(int64_t* at) override;
    HRESULT DemuxSpanPosition(int64_t* at) override;

    QString m_filePath;
    int32_t m_dateFormat = 1;
    int32_t m_centuryThreshold = 90;
    ComPtr<IBaseFilter> m_audioRenderer, m_overlayFilter;
    ComPtr<IBaseFilter> m_decoder;
    ComPtr<IPin> m_decoderOutput;
    ComPtr<IBaseFilter> m_readerFilter;
    M2TDemultiplexor* m_reader = nullptr;   // the graph holds it
    CM2TVideoMetaTrans* m_overlay = nullptr; // the graph holds it
    GUID m_decoderClsid{};
    QString m_decoderName;
    bool m_ownDecoder = false;
    bool m_dateFound = true;
    int64_t m_recordingDate = 0; // file time of the file, 100 ns since 1601
};
