#include "foundation/SoundPlacement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <QString>

#include "foundation/PinHelpers.h"
#include "platform/graph/FormatBlocks.h"

namespace {

constexpr long kSmallestBuffer = 1 << 16;

int64_t FramesIn(REFERENCE_TIME t, uint32_t rate) { return (t * int64_t(rate) + 5000000) / 10000000; }
REFERENCE_TIME TimeOf(int64_t frames, uint32_t rate) { return frames * 10000000 / int64_t(rate); }

} // namespace

void CPictureStart::Mark(REFERENCE_TIME start)
{
    if (m_marked.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lk(m_lock);
        if (!m_start) m_start = start;
        m_marked.store(true, std::memory_order_release);
    }
    m_changed.notify_all();
}

void CPictureStart::End()
{
    {
        std::lock_guard lk(m_lock);
        m_ended = true;
    }
    m_changed.notify_all();
}

std::optional<REFERENCE_TIME> CPictureStart::Time() const
{
    std::lock_guard lk(m_lock);
    return m_start;
}

std::optional<REFERENCE_TIME> CPictureStart::Wait()
{
    std::unique_lock lk(m_lock);
    m_changed.wait(lk, [this] { return m_start || m_ended || m_interrupted; });
    return m_start;
}

void CPictureStart::Interrupt(bool on)
{
    {
        std::lock_guard lk(m_lock);
        m_interrupted = on;
    }
    m_changed.notify_all();
}

CSoundPlacement::CSoundPlacement(std::shared_ptr<CPictureStart> pictures)
    : CTransformFilter("Sound placement", nullptr, CLSID_SoundPlacement), m_pictures(std::move(pictures))
{
}

HRESULT CSoundPlacement::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    return mtIn->majortype == MEDIATYPE_Audio ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSoundPlacement::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    if (!mtIn || !mtOut) return E_POINTER;
    return mtIn->majortype == mtOut->majortype && mtIn->subtype == mtOut->subtype &&
                   mtIn->formattype == mtOut->formattype
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CSoundPlacement::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pMediaType = m_pInput->CurrentMediaType();
    return S_OK;
}

HRESULT CSoundPlacement::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp) return E_POINTER;
    // Room for any sample the input takes, so a unit of sound kept as it is goes on whole.
    ALLOCATOR_PROPERTIES in;
    if (!m_pInput->PeekAllocator() || FAILED(m_pInput->PeekAllocator()->GetProperties(&in))) in = ALLOCATOR_PROPERTIES();
    pProp->cBuffers = std::max<long>({pProp->cBuffers, in.cBuffers, 8});
    pProp->cbBuffer = std::max<long>({pProp->cbBuffer, in.cbBuffer, kSmallestBuffer});
    if (pProp->cbAlign < 1) pProp->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < pProp->cbBuffer ? E_FAIL : S_OK;
}

bool CSoundPlacement::AdoptPcm(const CMediaType& mt)
{
    WAVEFORMATEX w;
    if ((mt.subtype != MEDIASUBTYPE_PCM && mt.subtype != MEDIASUBTYPE_IEEE_FLOAT) ||
        mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w) ||
        w.nBlockAlign == 0 || w.nSamplesPerSec == 0)
        return false;
    m_blockAlign = w.nBlockAlign;
    m_rate = w.nSamplesPerSec;
    // Unsigned 8-bit samples are silent at their middle.
    m_silence = mt.subtype == MEDIASUBTYPE_PCM && w.wBitsPerSample == 8 ? 0x80 : 0;
    return true;
}

HRESULT CSoundPlacement::StartStreaming()
{
    if (m_pictures) m_pictures->Interrupt(false);
    m_pcm = AdoptPcm(m_pInput->CurrentMediaType());
    m_released = false;
    m_held.clear();
    m_heldStart.reset();
    m_delivered = 0;
    m_carried.reset();
    m_discontinuity = false;
    return S_OK;
}

HRESULT CSoundPlacement::Stop()
{
    if (m_pictures) m_pictures->Interrupt(true);
    return CTransformFilter::Stop();
}

HRESULT CSoundPlacement::StopStreaming()
{
    m_held.clear();
    m_held.shrink_to_fit();
    return S_OK;
}

HRESULT CSoundPlacement::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);
    if (!m_released && m_held.empty()) {
        // A decoder may tell the format it really delivers with its first sample.
        AM_MEDIA_TYPE* carried = nullptr;
        if (pSample->GetMediaType(&carried) == S_OK && carried) {
            m_carried = *carried;
            m_pcm = AdoptPcm(*carried);
        }
        DeleteMediaType(carried);
    }
    if (m_released && m_pcm) {
        AM_MEDIA_TYPE* carried = nullptr;
        if (pSample->GetMediaType(&carried) == S_OK && carried) {
            // Another layout from here on: it goes on as it comes.
            m_pcm = false;
            const HRESULT hr = DeliverHeld(m_held.size());
            if (FAILED(hr)) {
                DeleteMediaType(carried);
                return hr;
            }
        }
        DeleteMediaType(carried);
    }
    if (!m_pcm) return PassOn(pSample);

    BYTE* data = nullptr;
    const long length = pSample->GetActualDataLength();
    if (FAILED(pSample->GetPointer(&data)) || !data || length < 0) return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(pSample->GetTime(&start, &stop));
    if (!m_released && m_held.empty() && pSample->IsDiscontinuity() == S_OK) m_discontinuity = true;
    const size_t added = Hold(data, size_t(length), timed ? std::optional(start) : std::nullopt);
    // What came before this sample goes on: where this one ends, the next one shows.
    if (m_released) return DeliverHeld(m_held.size() - added);

    const std::optional<REFERENCE_TIME> picture = m_pictures ? m_pictures->Time() : std::nullopt;
    if (picture) return Release(picture);
    if (TimeOf(int64_t(m_held.size() / m_blockAlign), m_rate) > kLongestHold) return Release(std::nullopt);
    return S_OK;
}

size_t CSoundPlacement::Hold(const uint8_t* data, size_t length, std::optional<REFERENCE_TIME> start)
{
    size_t skip = 0;
    // Sample frames from the sound's first byte: to where the held ends, and to this one's time.
    const int64_t end = m_delivered + int64_t(m_held.size() / m_blockAlign);
    if (start && !m_heldStart) {
        m_heldStart = *start - TimeOf(end, m_rate);
    } else if (start) {
        const REFERENCE_TIME jump = *start - (*m_heldStart + TimeOf(end, m_rate));
        const int64_t at = FramesIn(*start - *m_heldStart, m_rate);
        if (jump < -kLargestSlip && jump > -kLargestGap) {
            // The next of recordings joined in one file, whose sound begins before the last one's ends: the
            // held sound ends where this one begins, and this one gives way to what went on already.
            m_held.resize(size_t(std::clamp<int64_t>(at - m_delivered, 0, end - m_delivered)) * m_blockAlign);
            if (at < m_delivered) skip = std::min(length, size_t(m_delivered - at) * m_blockAlign);
        } else if (jump > kLargestSlip && jump < kLargestGap) {
            m_held.insert(m_held.end(), size_t(at - end) * m_blockAlign, m_silence);
        }
    }
    m_held.insert(m_held.end(), data + skip, data + length);
    return length - skip;
}

HRESULT CSoundPlacement::Release(std::optional<REFERENCE_TIME> picture)
{
    m_released = true;
    std::vector<uint8_t> held;
    held.swap(m_held);
    const int64_t frames = int64_t(held.size() / m_blockAlign);
    if (!picture || !m_heldStart || std::llabs(*m_heldStart - *picture) > kLargestGap) {
        // Nothing to place against: the sound goes on as it came.
        m_delivered = frames;
        return DeliverPcm(held.data(), int64_t(held.size()), m_heldStart.value_or(0), m_heldStart.has_value());
    }
    int64_t cut = 0, silence = 0;
    if (*m_heldStart < *picture)
        cut = std::min(frames, FramesIn(*picture - *m_heldStart, m_rate));
    else
        silence = FramesIn(*m_heldStart - *picture, m_rate);
    // From here on the sound counts from the first picture.
    m_heldStart = *picture;
    m_delivered = silence + frames - cut;
    HRESULT hr = S_OK;
    if (silence > 0) hr = DeliverPcm(nullptr, silence * m_blockAlign, *picture, true);
    const size_t from = size_t(cut) * m_blockAlign;
    if (hr == S_OK && held.size() > from)
        hr = DeliverPcm(held.data() + from, int64_t(held.size() - from), *picture + TimeOf(silence, m_rate), true);
    return hr;
}

HRESULT CSoundPlacement::DeliverHeld(size_t bytes)
{
    bytes = std::min(bytes, m_held.size()) / m_blockAlign * m_blockAlign;
    if (bytes == 0) return S_OK;
    const REFERENCE_TIME start = m_heldStart ? *m_heldStart + TimeOf(m_delivered, m_rate) : 0;
    const HRESULT hr = DeliverPcm(m_held.data(), int64_t(bytes), start, m_heldStart.has_value());
    m_held.erase(m_held.begin(), m_held.begin() + std::ptrdiff_t(bytes));
    m_delivered += int64_t(bytes / m_blockAlign);
    return hr;
}

HRESULT CSoundPlacement::DeliverPcm(const uint8_t* bytes, int64_t size, REFERENCE_TIME start, bool timed)
{
    int64_t done = 0;
    while (done < size) {
        ComPtr<IMediaSample> out;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        BYTE* p = nullptr;
        if (FAILED(out->GetPointer(&p)) || !p) return E_POINTER;
        const long room = out->GetSize();
        int64_t n = std::min<int64_t>(size - done, room >= long(m_blockAlign) ? room / m_blockAlign * m_blockAlign : room);
        if (n <= 0) return E_FAIL;
        if (bytes)
            std::memcpy(p, bytes + done, size_t(n));
        else
            std::memset(p, m_silence, size_t(n));
        out->SetActualDataLength(long(n));
        if (timed) {
            REFERENCE_TIME a = start + TimeOf(done / m_blockAlign, m_rate);
            REFERENCE_TIME b = start + TimeOf((done + n) / m_blockAlign, m_rate);
            out->SetTime(&a, &b);
        } else {
            out->SetTime(nullptr, nullptr);
        }
        out->SetSyncPoint(TRUE);
        if (m_carried) {
            out->SetMediaType(&*m_carried);
            m_carried.reset();
        }
        if (m_discontinuity) {
            out->SetDiscontinuity(TRUE);
            m_discontinuity = false;
        }
        hr = m_pOutput->Deliver(out.Get());
        if (hr != S_OK) return hr;
        done += n;
    }
    return S_OK;
}

HRESULT CSoundPlacement::PassOn(IMediaSample* in)
{
    BYTE* data = nullptr;
    const long length = in->GetActualDataLength();
    if (FAILED(in->GetPointer(&data)) || !data || length < 0) return E_POINTER;
    ComPtr<IMediaSample> out;
    HRESULT hr = InitializeOutputSample(in, &out);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    if (FAILED(out->GetPointer(&p)) || !p || out->GetSize() < length) return E_FAIL;
    std::memcpy(p, data, size_t(length));
    out->SetActualDataLength(length);
    AM_MEDIA_TYPE* carried = nullptr;
    if (in->GetMediaType(&carried) == S_OK && carried) {
        out->SetMediaType(carried);
        m_carried.reset();
    } else if (m_carried) {
        out->SetMediaType(&*m_carried);
        m_carried.reset();
    }
    DeleteMediaType(carried);
    return m_pOutput->Deliver(out.Get());
}

HRESULT CSoundPlacement::EndOfStream()
{
    // Sound that ended before the first picture came waits for it; without one it goes on as it came.
    if (!m_released && !m_held.empty()) {
        const HRESULT hr = Release(m_pictures ? m_pictures->Wait() : std::nullopt);
        if (FAILED(hr)) return hr;
    }
    if (m_released && m_pcm) {
        const HRESULT hr = DeliverHeld(m_held.size());
        if (FAILED(hr)) return hr;
    }
    return CTransformFilter::EndOfStream();
}

HRESULT CSoundPlacement::EndFlush()
{
    m_held.clear();
    m_heldStart.reset();
    m_delivered = 0;
    return CTransformFilter::EndFlush();
}

HRESULT AddSoundPlacement(IGraphBuilder* graph, IBaseFilter* pictures, IPin* audioOut, ComPtr<IPin>* placed)
{
    if (!graph || !audioOut || !placed) return E_POINTER;
    auto* mark = dynamic_cast<CPictureStartMark*>(pictures);
    if (!mark) return E_NOINTERFACE;
    auto start = std::make_shared<CPictureStart>();
    auto* stage = new (std::nothrow) CSoundPlacement(start);
    if (!stage) return E_OUTOFMEMORY;
    ComPtr<IBaseFilter> hold(stage);
    HRESULT hr = graph->AddFilter(stage, QStringLiteral("Sound placement"));
    if (FAILED(hr)) return hr;
    hr = ConnectPinToFilterDirect(graph, audioOut, stage, nullptr);
    if (FAILED(hr)) return hr;
    hr = FindUnconnectedPin(stage, PINDIR_OUTPUT, placed);
    if (FAILED(hr)) return hr;
    mark->MarkPictureStartOn(std::move(start));
    return S_OK;
}
