#pragma once
// CDVFileWriterGraph: writes one DV AVI file (type 1 or 2) from the frames waiting in a CDVFrameQueue
// until the queue yields a split marker or the end (the splitter's and capture's "source graph"). The
// owner builds one per output file, runs it, and after its completion deletes it and stamps the file.
// The output is a new file given its name only when the run reached its end with every write done;
// a live recording (a capture) is written under its own name instead, kept readable as it grows.
// Owner's thread only; the push source reads the queue on its own streaming thread.
#include <QString>

#include "dv/DVFrameQueue.h"
#include "foundation/GraphJob.h"
#include "platform/NewOutputFile.h"

class CPushSourceSplitter;

class CDVFileWriterGraph : public CGraphJob {
public:
    CDVFileWriterGraph();
    // Releases a push source waiting on an empty queue, then stops the graph.
    ~CDVFileWriterGraph() override;

    // Where failure texts go (the owner's error text), followed by " (source)".
    void SetOwnerText(QString* text) { m_ownerText = text; }
    void SetErrorText(const QString& text);

    // Before Build: the output is a live recording (the frames come from a camera and cannot be had
    // again): written under its own name as they arrive, its index and header kept valid every second,
    // and kept however the run ends.
    void SetLiveRecording(bool live) { m_live = live; }
    // Before Build: the run completes without waiting for the disk; the owner takes the file with
    // TakeCompleteOutput and commits it (a split goes on with the next file meanwhile).
    void SetDeferredCommit(bool defer) { m_deferCommit = defer; }
    // type: 1 or 2. Waits until the producer has queued a first entry.
    HRESULT Build(const QString& output, CDVFrameQueue* queue, int32_t type);
    HRESULT Run();
    // The DV format record read from the queued frames (for the output's stream format); false without
    // a push source.
    bool GetDVInfo(DVINFO* info);
    // The record the pin offers as its media format (taken by Build).
    const DVINFO& BuildRecord() const { return m_dvinfo; }
    // After the completion of a deferred-commit run: stops the graph and takes its complete, still
    // unnamed output; false when the run did not write a complete file.
    bool TakeCompleteOutput(CNewOutputFile* out);

private:
    HRESULT BuildGraph(const QString& output, CDVFrameQueue* queue, int32_t type);

    QString* m_ownerText = nullptr;
    CDVFrameQueue* m_queue = nullptr;
    ComPtr<IBaseFilter> m_writer;
    DVINFO m_dvinfo;
    ComPtr<CPushSourceSplitter> m_source;
    bool m_live = false;
    bool m_deferCommit = false;
};
