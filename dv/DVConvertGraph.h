#pragma once
// DV conversions without re-encoding, each a graph run without a clock:
// - CDVConvertGraph: DV AVI type 1 to type 2 or the reverse, with an INFO placeholder the owner fills
//   with the input's editor chunks afterwards;
// - CDVRawToAviGraph: raw DV into a DV AVI of type 1 or 2, with a placeholder the owner turns into the
//   start timecode ("Tdat");
// - CDVAviToRawGraph: the frames of a DV AVI of either type into a raw DV file the owner opened.
// The owner builds, runs, polls the position, takes the completion event, stops, deletes the job and then
// finishes the output with the Finish function of the job's class. Outputs are new files, given their
// names only when complete, so a failed or cancelled job leaves whatever had the name before. An
// output that is the input itself is refused before anything is created.
#include <QString>
#include <memory>

#include "dv/DVFile.h"
#include "foundation/GraphJob.h"
#include "foundation/SampleGrabber.h"
#include "platform/NewOutputFile.h"
#include "platform/WriteBehind.h"

class AVIDemultiplexor;

// Graph pieces the DV jobs share; each failure leaves its text in *text.
// Opens the AVI input with the program's demultiplexer and adds it as "AVI Demux".
HRESULT AddAviDemux(IGraphBuilder* graph, const QString& input, ComPtr<AVIDemultiplexor>* demux, QString* text);
// Loads one "INFO/VoKt" text into the AVI multiplexer, which writes it as a RIFF INFO entry.
HRESULT LoadInfoText(IBaseFilter* mux, const QString& value, QString* text);
// "DV TS" and "Audio Trans", added to the graph.
HRESULT AddTimestampFix(IGraphBuilder* graph, ComPtr<IBaseFilter>* fix, QString* text);
HRESULT AddAudioTrans(IGraphBuilder* graph, ComPtr<IBaseFilter>* trans, QString* text);
// The audio of a type-2 AVI through "Audio Trans" into the DV multiplexer.
HRESULT ConnectAviAudioToDvMux(IGraphBuilder* graph, IBaseFilter* demux, IBaseFilter* dvMux, QString* text,
                               const QString& connectText = QStringLiteral("Could not connect AVI splitter to Audio trans"));

// Adds the DV type adaptor between the splitter and its upstream pin when the connection's DV format
// record says "no audio mode" (0xF), which the splitter cannot take. Texts as the conversion graphs use them.
HRESULT InsertSubtypeFilterIfNeeded(IGraphBuilder* graph, IBaseFilter* splitter, QString* errorText);

class CDVConvertGraph : public CGraphJob {
public:
    CDVConvertGraph();
    ~CDVConvertGraph() override;

    // type: 1 or 2, the output type. placeholder: the total size of the input's editor chunks (0: none).
    HRESULT Build(const QString& input, const QString& output, int32_t type, int32_t placeholder);

    // Owner, after the job is deleted: on code 3 the failure text; otherwise copies the input's editor chunks into the placeholder. The model holds the input open.
    static QString FinishOutput(long code, const QString& output, CDVFile& input);

private:
    HRESULT BuildType2(IBaseFilter* demux, IBaseFilter* mux);
    HRESULT BuildType1(IBaseFilter* demux, IBaseFilter* mux, ComPtr<IBaseFilter>* dvMux);
    HRESULT WritePlaceholder(IBaseFilter* mux, int32_t size);
};

class CDVRawToAviGraph : public CGraphJob {
public:
    CDVRawToAviGraph();
    ~CDVRawToAviGraph() override;

    HRESULT Build(const QString& input, const QString& output, int32_t type);
    // The graph's duration; 0 when it cannot tell.
    LONGLONG GetDuration();

    // Owner, after the job is deleted: on code 3 the failure text; otherwise the 160-byte placeholder
    // becomes a "Tdat" list with the timecode of frame 0 when the output has one.
    static QString FinishOutput(long code, const QString& output);
};

class CDVAviToRawGraph : public CGraphJob {
public:
    CDVAviToRawGraph();
    ~CDVAviToRawGraph() override;

    // Owner: creates the new output file, refusing the input itself; the handle to build with, or null.
    static FileHandle CreateOutput(const QString& input, const QString& output, CNewOutputFile& file,
                                   QString* errorText);

    // output: the owner's handle, written on the streaming thread until the job is deleted.
    HRESULT Build(const QString& input, FileHandle output, int32_t inputType);

    // Owner, after the job is deleted: gives the output its name when the job completed, else removes it.
    static QString FinishOutput(long code, CNewOutputFile& file);

private:
    // Streaming thread: writes one frame; the first failure is reported as an error abort.
    HRESULT WriteFrame(IMediaSample* sample);

    ComPtr<IMediaEventSink> m_eventSink;
    ComPtr<IVoktGrabberSample> m_grabber;
    CMediaType m_grabberType;
    FileHandle m_output = nullptr; // the owner's
    // Asks the disk to start on the frames as they are written, as new outputs do for their own
    // writes, so the owner's final flush has little left to wait for; stopped with the job.
    std::unique_ptr<CWriteBehind> m_writeOut;
    uint64_t m_written = 0; // where the next frame goes
    bool m_errorReported = false;  // streaming thread
};
