#pragma once
// CAudioGraphJob: what every family's audio extraction graph shares. A family builds its own source and
// parser in Build and uses these steps around them: the refusal of the input as the output, the MPEG-2
// demultiplexer behind a stream source, "Wav Dest" and the file writer at the end of the chain, the
// events to the owner without a clock, the count of audio bytes written, and progress.
// Progress counts read blocks for the sources that read a file in blocks (HDV, AVCHD, program streams),
// else the graph's position against the duration (100 ns). Run without a clock; owner's thread.
#include <QString>

#include <new>

#include "foundation/GraphJob.h"
#include "foundation/WavDest.h"

struct IMpeg2Demultiplexer;

class CAudioGraphJob : public CGraphJob {
public:
    enum class Progress { Blocks, Time };

    ~CAudioGraphJob() override;

    // The read block the source has reached (under its pin's lock), or the graph's position.
    HRESULT GetCurrentPosition(LONGLONG* position);
    // The progress total: the file's length in read blocks, or the duration; E_NOTIMPL before a block
    // source exists, or before a timed job is built.
    HRESULT GetDuration(LONGLONG* duration);
    bool GetGraphEvent(long* code, LONG_PTR* param) { return GetCompletionEvent(code, param); }
    // The count of audio bytes the Wav Dest wrote (0: no audio reached the file, or no Wav Dest).
    uint32_t AudioBytes() const { return m_wavDest ? m_wavDest->m_cbWavData : 0; }
    int64_t BlockSize() const { return m_blockSize; }

    // Owner, after Stop and deleting the job: true when the output is complete. A run that ended with an
    // error abort, or whose header could not be written at the stop, was never given the output's name.
    static bool FinishOutput(long code, HRESULT stopResult) { return code == EC_COMPLETE && SUCCEEDED(stopResult); }

protected:
    explicit CAudioGraphJob(Progress progress);

    // Fails with the job's text when the output is the input (it would be truncated before it is read).
    HRESULT RefuseInputAsOutput(const QString& input, const QString& output);
    // The first steps of a build that reads nothing before its graph: the refusal above, then the graph.
    HRESULT BeginAudioJob(const QString& input, const QString& output);
    // The source that reads the file in blocks of blockSize: the job keeps it and asks it for progress.
    void SetBlockSource(IBaseFilter* source, int64_t blockSize, int64_t fileBytes);
    // The byte offset the block source last read; asked only once a block source is set.
    virtual int64_t SourceReadPosition() const { return 0; }
    // The reader added as `name`, then the platform's MPEG-2 demultiplexer as "A1 Filter" fed by it
    // (directly, or through whatever the intelligent connection inserts).
    HRESULT AddReaderAndDemultiplexer(IBaseFilter* reader, const QString& name, bool direct,
                                      ComPtr<IMpeg2Demultiplexer>* demuxer);
    // "Wav Dest" in the graph, writing the format tag given.
    HRESULT AddWavDest(uint16_t formatTag, CWavDestFilter** wav);
    // The file writer on the output after the Wav Dest; connectText names a failed connection.
    HRESULT AddWavFileWriter(const QString& output, const QString& connectText);
    // Big-endian 16-bit LPCM from the demultiplexer's pin: "Audio Sizer" swaps it into little-endian samples
    // for "Wav Dest", which the file writer puts on the output.
    HRESULT AddLpcmWavChain(IPin* audioPin, const QString& output);
    // Fills in the PCM wave format of the demultiplexer's LPCM pin.
    static void SetLpcmType(CMediaType* mt, int channels, int rate, int bits);
    // BeginAudioJob, then the job's reader: one of the program's own filters, made with its result
    // out-parameter; failText when it cannot be.
    template <class Filter>
    HRESULT BeginAudioJob(const QString& input, const QString& output, ComPtr<Filter>* filter, const QString& failText)
    {
        const HRESULT hr = BeginAudioJob(input, output);
        if (FAILED(hr)) return hr;
        HRESULT created = S_OK;
        auto* made = new (std::nothrow) Filter(&created);
        if (!made || FAILED(created)) {
            delete made;
            return Fail(E_FAIL, failText);
        }
        *filter = ComPtr<Filter>(made);
        return S_OK;
    }
    // The owner's window gets the events, the clock goes: the job is built.
    HRESULT FinishBuild();

    ComPtr<CWavDestFilter> m_wavDest;
    int64_t m_blockSize = 0;

private:
    Progress m_progress;
    QString m_sameFileText;
    ComPtr<IBaseFilter> m_blockSource;
};
