/*
 * Copies audio samples unchanged, stamps them with byte positions instead of times, and puts a
 * RIFF/WAVE header in front once the length is known. StartStreaming fixes the header size and
 * zeroes the byte count; Transform stamps a sample from both and adds its length; Receive takes
 * that length back if the sample did not get through; StopStreaming writes the header from the
 * final count. The input's format block must keep its size from start to stop, or the header would
 * not fit the gap left for it.
 */
#include "foundation/WavDest.h"

#include <cstring>
#include <new>

#include "platform/graph/FormatBlocks.h"

namespace {

void PutTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }
void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    // Low byte first, as RIFF requires: 1038 (0x040E) goes out as 0E 04 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> MakeWavHeader(const uint8_t* format, ULONG formatSize, uint32_t dataBytes)
{
    // Four tags and three size fields of 4 bytes make the 28. An 18-byte format block gives 46,
    // and with 1000 bytes of audio the RIFF size is 1000 + 46 - 8 = 1038, because it leaves out
    // its own tag and size field.
    const uint32_t header = formatSize + 28;
    std::vector<uint8_t> b;
    b.reserve(header);
    PutTag(b, "RIFF");
    Put32(b, dataBytes + header - 8);
    PutTag(b, "WAVE");
    PutTag(b, "fmt ");
    Put32(b, formatSize);
    if (formatSize) b.insert(b.end(), format, format + formatSize);
    PutTag(b, "data");
    Put32(b, dataBytes);
    return b;
}

// ---- CWavDestOutputPin --------------------------------------------------------------------------

CWavDestOutputPin::CWavDestOutputPin(CWavDestFilter* pFilter, HRESULT* phr)
    : CTransformOutputPin("WavDest output pin", pFilter, phr, QStringLiteral("Out"))
{
}

HRESULT CWavDestOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // The null input type is harmless because CheckTransform looks at the output type alone, so
    // the answer does not depend on a connected input.
    return m_pTransformFilter->CheckTransform(nullptr, pmt);
}

HRESULT CWavDestOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    return m_pTransformFilter->GetMediaType(iPosition, pmt);
}

HRESULT CWavDestOutputPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumMediaTypes>(new CEnumMediaTypes(this));
    return S_OK;
}

// ---- CWavDestFilter -----------------------------------------------------------------------------

CWavDestFilter::CWavDestFilter(HRESULT* phr) : CTransformFilter(nullptr, nullptr, CLSID_VoktWavDest)
{
    if (phr && FAILED(*phr)) return;
    HRESULT hr = S_OK;
    m_pOutput = new (std::nothrow) CWavDestOutputPin(this, &hr);
    if (!m_pOutput) hr = E_OUTOFMEMORY;
    // The input pin is made only after the output pin succeeded; on failure both are deleted and
    // nulled, so the filter does not keep just one.
    if (SUCCEEDED(hr)) {
        m_pInput = new (std::nothrow) CTransformInputPin("WavDest input pin", this, &hr, QStringLiteral("In"));
        if (!m_pInput) hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        delete m_pInput;
        m_pInput = nullptr;
        delete m_pOutput;
        m_pOutput = nullptr;
        if (phr) *phr = hr;
    }
}

CWavDestFilter::~CWavDestFilter() = default;

HRESULT CWavDestFilter::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    if (mtIn->formattype != FORMAT_WaveFormatEx || !mtIn->pbFormat || mtIn->cbFormat == 0) return S_FALSE;
    if (m_wFormatTag == 0) return S_OK;
    const std::span<const uint8_t> block(mtIn->pbFormat, mtIn->cbFormat);
    WAVEFORMATEX wf;
    if (!ReadWaveFormatEx(block, wf)) return S_FALSE;
    // An extensible block names its real format in SubFormat, so the plain tag comparison at the
    // end would turn away extensible PCM.
    if (wf.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        WAVEFORMATEXTENSIBLE ext;
        if (!ReadWaveFormatExtensible(block, ext)) return S_FALSE;
        if (m_wFormatTag == 1) return ext.SubFormat == FourCCGuid(1) ? S_OK : S_FALSE;
        if (m_wFormatTag == 80) return ext.SubFormat == FourCCGuid(0x50) ? S_OK : S_FALSE;
        return S_FALSE;
    }
    return wf.wFormatTag == m_wFormatTag ? S_OK : S_FALSE;
}

HRESULT CWavDestFilter::CheckTransform(const CMediaType*, const CMediaType* mtOut)
{
    if (!mtOut) return E_POINTER;
    return mtOut->majortype == MEDIATYPE_Stream && mtOut->subtype == MEDIASUBTYPE_WAVE ? S_OK : S_FALSE;
}

HRESULT CWavDestFilter::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition != 0) return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
    *pMediaType = CMediaType(MEDIATYPE_Stream);
    pMediaType->subtype = MEDIASUBTYPE_WAVE;
    return S_OK;
}

HRESULT CWavDestFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (!pAlloc || !pProp) return E_POINTER;
    ALLOCATOR_PROPERTIES in;
    IMemAllocator* inAlloc = m_pInput->PeekAllocator();
    if (!inAlloc) return E_UNEXPECTED;
    HRESULT hr = inAlloc->GetProperties(&in);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES req;
    req.cBuffers = 1;
    req.cbAlign = 1;
    // Transform copies a sample whole, so the output buffer must be as large as an input buffer.
    req.cbBuffer = in.cbBuffer;
    req.cbPrefix = pProp->cbPrefix;
    ALLOCATOR_PROPERTIES actual;
    hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < req.cBuffers || actual.cbBuffer < req.cbBuffer) return E_FAIL;
    return S_OK;
}

HRESULT CWavDestFilter::StartStreaming()
{
    m_cbHeader = m_pInput->CurrentMediaType().cbFormat + 28;
    m_cbWavData = 0;
    return S_OK;
}

HRESULT CWavDestFilter::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    if (!pIn || !pOut) return E_POINTER;
    const long len = pIn->GetActualDataLength();
    if (len < 0 || len > pOut->GetSize()) return E_FAIL;
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    pIn->GetPointer(&src);
    pOut->GetPointer(&dst);
    if (len > 0 && src && dst) std::memcpy(dst, src, size_t(len));
    REFERENCE_TIME s = 0, e = 0;
    if (pIn->GetTime(&s, &e) == S_OK) pOut->SetTime(&s, &e);
    LONGLONG ms = 0, me = 0;
    if (pIn->GetMediaTime(&ms, &me) == S_OK) pOut->SetMediaTime(&ms, &me);
    pOut->SetActualDataLength(len);

    // Summed in 64 bits because the header's size fields hold only 32; a sample that would pass
    // that limit fails before it is counted.
    const uint64_t end = uint64_t(m_cbHeader) + m_cbWavData + uint64_t(len);
    if (end > 0xFFFFFFFFull) return E_FAIL;
    // With a 46-byte header, samples of 4096 bytes get 46 to 4142, then 4142 to 8238. These
    // positions replace the times copied above.
    REFERENCE_TIME start = REFERENCE_TIME(m_cbHeader) + m_cbWavData;
    REFERENCE_TIME stop = start + len;
    pOut->SetTime(&start, &stop);
    m_cbWavData += uint32_t(len);
    return S_OK;
}

HRESULT CWavDestFilter::Receive(IMediaSample* pSample)
{
    const uint32_t before = m_cbWavData;
    HRESULT hr = CTransformFilter::Receive(pSample);
    // Transform counted the bytes before delivery, so S_FALSE rolls back just as an error does;
    // the next sample then reuses the same position and leaves no gap.
    if (hr != S_OK) m_cbWavData = before;
    return hr;
}

HRESULT CWavDestFilter::StopStreaming()
{
    if (!m_pOutput || !m_pOutput->IsConnected()) return E_FAIL;
    ComPtr<IStream> stream = ComPtr<IPin>(m_pOutput->GetConnected()).As<IStream>();
    if (!stream) return E_NOINTERFACE;
    const CMediaType& in = m_pInput->CurrentMediaType();
    const std::vector<uint8_t> header = MakeWavHeader(in.pbFormat, in.cbFormat, m_cbWavData);
    HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    hr = stream->Write(header.data(), ULONG(header.size()), &written);
    if (FAILED(hr)) return hr;
    // A short write leaves an incomplete header, so it is a failure even when the stream reports
    // success.
    return written == header.size() ? S_OK : E_FAIL;
}

HRESULT CWavDestFilter::Stop()
{
    const HRESULT hr = CTransformFilter::Stop();
    if (FAILED(hr)) {
        CAutoLock lock(&m_csFilter);
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return hr;
}
