/*
 * Gives the DV burn-in job a movie as its source: AddFrameSource puts a movie reader into the
 * graph, and ReadSourceFileTime adds the movie header's date to the base class's choices. The
 * source reads through a file handle of its own, which has to outlive the graph.
 */
#include "dv/MP4DVBurnInGraph.h"

#include <new>

#include "dv/MP4DV25Source.h"
#include "foundation/ErrorTexts.h"
#include "mp4/MP4RawReader.h"

CMP4DVBurnInGraph::CMP4DVBurnInGraph()
{
    m_strictDates = true;
}

CMP4DVBurnInGraph::~CMP4DVBurnInGraph()
{
    // The source pin reads through the handle until the graph is gone.
    Teardown();
}

HRESULT CMP4DVBurnInGraph::AddFrameSource(const QString& input, ComPtr<IBaseFilter>* source)
{
    HRESULT hr = S_OK;
    auto* dv = new (std::nothrow) CMP4DV25Source(&hr);
    if (!dv || FAILED(hr)) {
        delete dv;
        return Fail(E_FAIL, QStringLiteral("Could not create the MOV reader"));
    }
    // From here the reference owns the filter, so each failing return below releases it.
    ComPtr<IBaseFilter> hold(dv);
    m_sourceFile.reset(OpenFileForRead(input));
    if (!m_sourceFile) return Fail(E_FAIL, QStringLiteral("Could not read file - ") + GetLastErrorText(GetLastError()));
    hr = dv->Pin()->Open(m_sourceFile.get(), nullptr);
    // Open also reports an unsuitable track as 0, which is no failure code; it becomes E_FAIL here
    // so that the job stops.
    if (hr != 1) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not open MP4 reader"));
    hr = m_graph->AddFilter(dv, QStringLiteral("MP4 Source"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add MP4 Source"));
    *source = hold;
    return S_OK;
}

void CMP4DVBurnInGraph::ReadSourceFileTime()
{
    switch (m_metaSourceKind) {
    case 3: {
        CMP4RawReader reader;
        const uint64_t created = SUCCEEDED(reader.Open(File() ? File()->m_file : nullptr)) ? reader.GetCreationTime() : 0;
        // A creation time of 0 counts as none, and the kind drops to 1.
        if (created) SetFileTime(int64_t(created));
        else m_metaSourceKind = 1;
        return;
    }
    case 9:
        m_metaSourceKind = 2;
        return;
    default:
        CDVBurnInGraph::ReadSourceFileTime();
    }
}
