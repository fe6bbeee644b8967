/*
 * Builds and runs a filter graph that pulls frames from a CDVFrameQueue through a push source into
 * an AVI mux and a file writer, with a DV splitter between for type 2. The live and deferred
 * settings are read while building, so they must be set before Build. Failures in Build and Run
 * reach the owner's text through SetErrorText. TakeCompleteOutput stops the graph before handing
 * over the file; destruction instead abandons an incomplete output and wakes a reader blocked on
 * the queue.
 */
#include "dv/DVFileWriterGraph.h"

#include "platform/graph/FileWriter.h"

#include <new>

#include "dv/DVConvertGraph.h"
#include "dv/DVSource.h"
#include "foundation/PinHelpers.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/dv/DvFilters.h"

CDVFileWriterGraph::CDVFileWriterGraph()
{
    m_runFailText = QStringLiteral("Could not run source graph");
    m_stopFailText = QStringLiteral("Could not stop source graph");
}

CDVFileWriterGraph::~CDVFileWriterGraph()
{
    // Notification goes off first, so no event is posted to the window during teardown.
    if (m_mediaEvent)
        m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    // Torn down before its end (a cancel): the queue's abort ends the stream like a last frame would, and
    // the file must not take its name with the frames it has.
    if (auto *writer = dynamic_cast<CFileWriter *>(m_writer.Get()))
        writer->AbandonIncomplete();
    // The streaming thread may be waiting on an empty queue and has to be woken before Teardown
    // stops the graph.
    if (m_queue)
        m_queue->AbortReader();
    Teardown();
    m_source = nullptr;
}

void CDVFileWriterGraph::SetErrorText(const QString &text)
{
    // The cut comes after the suffix is added, so the nine characters of " (source)" survive whole
    // only for texts of up to 118.
    if (m_ownerText)
        *m_ownerText = (text + QStringLiteral(" (source)")).left(127);
}

HRESULT CDVFileWriterGraph::Build(const QString &output, CDVFrameQueue *queue, int32_t type)
{
    const HRESULT hr = BuildGraph(output, queue, type);
    if (FAILED(hr)) {
        SetErrorText(m_errorText);
        return hr;
    }
    // Kept only on success, so after a failed Build the destructor does not abort the queue's
    // reader.
    m_queue = queue;
    m_built = true;
    return S_OK;
}

HRESULT CDVFileWriterGraph::BuildGraph(const QString &output, CDVFrameQueue *queue, int32_t type)
{
    if (type != 1 && type != 2)
        return Fail(E_FAIL, QStringLiteral("Illegal DV AVI file type"));
    if (!queue)
        return Fail(E_POINTER, QStringLiteral("Could not add Push Source"));
    HRESULT hr = CreateGraph();
    if (FAILED(hr))
        return hr;

    // Reading must be on before the peek, which otherwise returns at once with its pack fields all
    // ones.
    queue->StartReading();
    // Blocks until the first entry arrives and leaves it queued. A frame without audio packs gives
    // 0xFFFFFFFF here, which the mask below turns into 0xFFFFF0FF.
    queue->PeekDVInfo(&m_dvinfo);
    // "No audio" in the audio-mode field is something the DV splitter cannot take.
    if (((m_dvinfo.dwDVAAuxSrc >> 8) & 0x0F) == 0x0F)
        m_dvinfo.dwDVAAuxSrc &= ~DWORD(0x0F00);

    hr = S_OK;
    auto *source = new (std::nothrow) CPushSourceSplitter(&hr);
    if (!source || FAILED(hr)) {
        delete source;
        return Fail(E_OUTOFMEMORY, QStringLiteral("Could not add Push Source"));
    }
    // The ComPtr owns the source from here on, so the later error returns need no delete.
    m_source = ComPtr<CPushSourceSplitter>(source);
    source->Pin()->SetQueue(queue, m_dvinfo);
    hr = m_graph->AddFilter(source, QStringLiteral("Push Source"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add Push Source"));

    ComPtr<IBaseFilter> mux;
    hr = AddStockFilter(CLSID_AviDest, QStringLiteral("AVI Mux"), &mux, QStringLiteral("Could not create AVI Mux"),
                        QStringLiteral("Could not add AVI Mux"));
    if (FAILED(hr))
        return hr;
    // Type 1 stores the interleaved DV stream as it comes; type 2 splits it into separate video
    // and audio streams.
    if (type == 2) {
        ComPtr<IBaseFilter> splitter;
        hr =
            AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                           QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
        if (FAILED(hr))
            return hr;
        hr = ConnectFilters(m_graph.Get(), source, splitter.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect source to DV splitter"));
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), mux.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect pins"));
        ConnectFilters(m_graph.Get(), splitter.Get(), mux.Get()); // the audio, when the frames carry some
    } else {
        hr = ConnectFilters(m_graph.Get(), source, mux.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not connect pins"));
    }
    hr = AddFileWriter(output, mux.Get(), QStringLiteral("Could not connect avi mux to file writer"), &m_writer);
    if (FAILED(hr))
        return hr;
    // Live recording wins when both settings are on.
    if (m_deferCommit && !m_live) {
        auto *file = dynamic_cast<CFileWriter *>(m_writer.Get());
        if (!file)
            return Fail(E_NOINTERFACE, QStringLiteral("Could not configure file writer"));
        file->SetDeferredFlush(true);
    }
    if (m_live) {
        auto *avi = dynamic_cast<vokt::avi::CAviMuxFilter *>(mux.Get());
        auto *file = dynamic_cast<CFileWriter *>(m_writer.Get());
        if (!avi || !file)
            return Fail(E_NOINTERFACE, QStringLiteral("Could not configure file writer"));
        avi->SetLiveRecording(true);
        file->SetLiveRecording(true);
    }
    if (FAILED(hr = SetNotifyAndNoClock(true, 2)))
        return hr;

    // A 160-byte INFO list (a 'VoKt' entry of 140 bytes) that the owner turns into the "Tdat" list.
    QStringList words;
    // 28 words of 4 letters and 27 spaces are 139 characters, 140 with the closing zero; the
    // 8-byte list header, 4-byte INFO type and 8-byte entry header make 160.
    for (int i = 0; i < 28; ++i)
        words << QStringLiteral("vokt");
    QString text;
    hr = LoadInfoText(mux.Get(), words.join(QLatin1Char(' ')), &text);
    if (FAILED(hr))
        return Fail(hr, text.isEmpty() ? QStringLiteral("Could not load property bag") : text);
    return S_OK;
}

HRESULT CDVFileWriterGraph::Run()
{
    const HRESULT hr = CGraphJob::Run();
    if (FAILED(hr))
        SetErrorText(m_errorText);
    return hr;
}

bool CDVFileWriterGraph::TakeCompleteOutput(CNewOutputFile *out)
{
    auto *file = dynamic_cast<CFileWriter *>(m_writer.Get());
    // Stopping comes before the take, so the graph is no longer running when the file changes
    // hands.
    if (!file || FAILED(Stop()))
        return false;
    return file->TakeCompleteOutput(out);
}

bool CDVFileWriterGraph::GetDVInfo(DVINFO *info)
{
    if (!m_source || !info)
        return false;
    *info = m_source->Pin()->StreamRecord();
    return true;
}
