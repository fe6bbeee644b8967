#pragma once
// CMpeg2BurnInJob: what the HDV and program-stream burn-in jobs share beside their drawing options: the
// encoder settings the owner writes, the failure texts' lengths, the end of the run, and the steps of the
// build both take alike (the output stage's settings, the layer behind the decoder, the metadata grabber's
// sink, the last steps).
#include <QString>

#include "foundation/BurnInEndEvent.h"
#include "foundation/BurnInJobOptions.h"
#include "foundation/BurnInOutput.h"
#include "foundation/GraphJob.h"
#include "foundation/Mpeg2DecoderStage.h"

class CMpeg2BurnInJob : public CGraphJob, public CBurnInItemOptions {
public:
    // ---- fields the owner writes before Build (beside CBurnInItemOptions')
    bool m_wmvDeinterlace = false;
    uint32_t m_wmvQuality = 24;
    uint32_t m_mpgBitRate = 9300000, m_dvdBitRate = 9300000;

    // The first graph event that ends the run: complete (1), user abort (2), error abort (3) or the
    // program's own failure event 0x8001; false when none is waiting.
    bool GetGraphEvent(long* code, LONG_PTR* param) { return TakeBurnInEndEvent(m_mediaEvent.Get(), code, param); }

protected:
    CMpeg2BurnInJob();

    // The first steps of a build, the event sink kept.
    HRESULT BeginBuild(const QString& input, const QString& output) { return BeginFileJob(input, output, &m_eventSink); }
    // The output stage's settings from the options; the picture's own (size, aspect, scan, rate) are the
    // caller's.
    BurnInOutputSettings OutputSettings(int32_t outputType, const QString& output, const QString& compressorName,
                                        bool includeAudio) const;
    // The grabber of the metadata pin, added under its name and ended by a null renderer. `addText`: the
    // text of a failed add (empty: none).
    HRESULT AddGrabberSink(IBaseFilter* grabber, const QString& name, IPin* metaPin, const QString& addText,
                           const QString& connectText, const QString& rendererText);
    // The layer added as "<family> layer" behind the decoder.
    HRESULT AddLayer(IBaseFilter* layer, const QString& family, CMpeg2DecoderStage& decoder);
    // The last steps of a build: events to the owner without a clock, a WMV graph paused, the AVI's INFO
    // placeholder reserved; then built.
    HRESULT FinishBuild(int32_t outputType, CBurnInOutputStage& stage);

    ComPtr<IMediaEventSink> m_eventSink;
};
