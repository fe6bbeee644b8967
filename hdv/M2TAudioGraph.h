#pragma once
// CM2TAudioGraph: copies the audio of an HDV transport stream (1080 or 720 lines) into a WAV file.
// "M2T reader" feeds the platform's MPEG-2 demultiplexer; its "Audio" pin goes, through whatever MPEG
// audio decoder the intelligent connection inserts, into "Wav Dest" and the file writer. Without a
// decoder the WAV file holds the MPEG audio frames (format tag 0x50). Run without a clock; owner's thread.
#include <QString>

#include "foundation/GraphJob.h"
#include "foundation/WavDest.h"
#include "hdv/M2TSource.h"

class CM2TAudioGraph : public CGraphJob {
public:
    CM2TAudioGraph();
    ~CM2TAudioGraph() override;

    HRESULT Build(const QString& output, bool is720, const QString& input);
    // The read block the source has reached (under the source pin's lock); the job must be built.
    HRESULT GetCurrentPosition(LONGLONG* position);
    // The file's length in read blocks; E_NOTIMPL before a source exists.
    HRESULT GetDuration(LONGLONG* duration);
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }

    // The count of audio bytes the Wav Dest wrote (0: no audio reached the file).
    uint32_t AudioBytes() const { return m_wavDest ? m_wavDest->m_cbWavData : 0; }
    // The format tag the WAV file was written with.
    uint16_t FormatTag() const { return m_wavDest ? m_wavDest->m_wFormatTag : 0; }
    int64_t BlockSize() const { return m_blockSize; }

private:
    ComPtr<CM2TSource> m_source;
    ComPtr<CM2TSource720> m_source720;
    CM2TSourcePinBase* m_pin = nullptr;
    ComPtr<CWavDestFilter> m_wavDest;
    bool m_is720 = false;
    int64_t m_blockSize = 0;
};
