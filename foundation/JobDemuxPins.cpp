/*
 * Asks the demultiplexer for an output pin and ties one PID or stream id to it in three steps:
 * create the pin, query it for its map interface, map the id. Both Add methods stop at the first
 * step that fails and pass its number to Done, which builds the text for the fail callback. A pin
 * made in step 1 stays in the caller's pointer when a later step fails.
 */
#include "foundation/JobDemuxPins.h"

#include "platform/graph/FormatBlocks.h"

int CJobDemuxPins::Create(const CMediaType& type, const QString& name, ComPtr<IPin>* pin, HRESULT* hr)
{
    *hr = m_demux->CreateOutputPin(&type, name, pin);
    if (FAILED(*hr) || !*pin) {
        // A call that succeeds without giving a pin becomes E_FAIL, so the failure passed on does
        // not carry a success code.
        if (SUCCEEDED(*hr)) *hr = E_FAIL;
        return 1;
    }
    return 0;
}

HRESULT CJobDemuxPins::Done(int step, HRESULT hr, const QString& what)
{
    // Step 0 bypasses the callback and ignores hr, so another success code from the mapping, such
    // as S_FALSE, still comes back as S_OK.
    return step == 0 ? S_OK : m_fail(hr, FailureText(step, what));
}

HRESULT CJobDemuxPins::AddPid(const CMediaType& type, const QString& name, ULONG pid, const QString& what,
                              ComPtr<IPin>* pin)
{
    HRESULT hr = S_OK;
    if (Create(type, name, pin, &hr)) return Done(1, hr, what);
    auto map = pin->As<IMPEG2PIDMap>();
    if (!map) return Done(2, E_NOINTERFACE, what);
    hr = map->MapPID(1, &pid, MEDIA_ELEMENTARY_STREAM);
    return Done(FAILED(hr) ? 3 : 0, hr, what);
}

HRESULT CJobDemuxPins::AddStreamId(const CMediaType& type, const QString& name, uint8_t stream, uint32_t substream,
                                   int dataOffset, const QString& what, ComPtr<IPin>* pin)
{
    HRESULT hr = S_OK;
    if (Create(type, name, pin, &hr)) return Done(1, hr, what);
    auto map = pin->As<IMPEG2StreamIdMap>();
    if (!map) return Done(2, E_NOINTERFACE, what);
    // Only private stream 1 has sub-streams; the others keep every packet.
    if (stream != 0xBD) substream = SUBSTREAM_FILTER_VAL_NONE;
    hr = map->MapStreamId(stream, MPEG2_PROGRAM_ELEMENTARY_STREAM, substream, dataOffset);
    return Done(FAILED(hr) ? 3 : 0, hr, what);
}

QString CJobDemuxPins::FailureText(int step, const QString& what)
{
    static const char* const kVerb[] = {"", "create", "query", "assign"};
    // A step outside 0 to 3 takes the empty verb, which keeps the index inside the table. Step 3
    // with "audio" gives "Could not assign audio pin".
    return QStringLiteral("Could not %1 %2 pin").arg(QLatin1String(kVerb[step >= 0 && step <= 3 ? step : 0]), what);
}

CMediaType CJobDemuxPins::TransportStreamType()
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    mt.formattype = FORMAT_None;
    return mt;
}

CMediaType CJobDemuxPins::Mpeg2VideoType(int width, int height, uint32_t aspectX, uint32_t aspectY, int profile,
                                         int level, const std::vector<uint8_t>& sequenceHeader)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 1;
    MPEG2VIDEOINFO v;
    v.hdr.dwPictAspectRatioX = aspectX;
    v.hdr.dwPictAspectRatioY = aspectY;
    v.hdr.bmiHeader.biSize = 40;
    v.hdr.bmiHeader.biWidth = width;
    v.hdr.bmiHeader.biHeight = height;
    v.dwProfile = DWORD(profile);
    v.dwLevel = DWORD(level);
    v.sequenceHeader = sequenceHeader;
    SetMpeg2VideoFormat(mt, v);
    return mt;
}
