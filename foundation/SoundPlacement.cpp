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

// Rounded to the nearest frame either side of 0 (sound stamped before the picture counts back from it).
int64_t FramesIn(REFERENCE_TIME t, uint32_t rate)
{
    return t >= 0 ? (t * int64_t(rate) + 5000000) / 10000000 : -((-t * int64_t(rate) + 5000000) / 10000000);
}
REFERENCE_TIME TimeOf(int64_t frames, uint32_t rate) { return frames * 10000000 / int64_t(rate); }

} // namespace

size_t FirstAc3Frame(std::span<const uint8_t> bytes, uint32_t frameBytes)
{
    for (size_t k = 0; k + 1 < bytes.size(); ++k) {
        if (bytes[k] != 0x0B || bytes[k + 1] != 0x77) continue;
        if (frameBytes < 2 || bytes.size() - k < size_t(frameBytes) + 2) return k;
        if (bytes[k + frameBytes] == 0x0B && bytes[k + frameBytes + 1] == 0x77) return k;
    }
    return bytes.size();
}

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

void CSoundPlacement::AdoptFormat(const CMediaType& mt)
{
    m_pcm = AdoptPcm(mt);
    m_unitBytes = m_byteRate = 0;
    WAVEFORMATEX w;
    if (m_pcm || mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat ||
        !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w))
        return;
    // AC-3 is coded at a constant rate in frames of 1536 sample frames: at the rates where a frame is a
    // whole number of bytes, every frame has that size and a byte's place in the stream is its time.
    const uint64_t frameBits = uint64_t(w.nAvgBytesPerSec) * 1536;
    if (w.wFormatTag == WAVE_FORMAT_DOLBY_AC3 && w.nSamplesPerSec > 0 && w.nAvgBytesPerSec > 0 &&
        frameBits % w.nSamplesPerSec == 0) {
        m_unitBytes = uint32_t(frameBits / w.nSamplesPerSec);
        m_byteRate = w.nAvgBytesPerSec;
    }
}

REFERENCE_TIME CSoundPlacement::TimeOfBytes(int64_t bytes) const
{
    return m_byteRate ? REFERENCE_TIME(bytes * 10000000LL / int64_t(m_byteRate)) : 0;
}

HRESULT CSoundPlacement::StartStreaming()
{
    if (m_pictures) m_pictures->Interrupt(false);
    AdoptFormat(m_pInput->CurrentMediaType());
    m_released = false;
    m_held.clear();
    m_units.clear();
    m_heldBytes = 0;
    m_heldStart.reset();
    m_heldEnd.reset();
    m_cutBefore.reset();
    m_cutBytes = 0;
    m_pending.reset();
    m_delivered = 0;
    m_untimedCut = 0;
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
    m_pending.reset();
    m_held.clear();
    m_held.shrink_to_fit();
    m_units.clear();
    m_heldBytes = 0;
    return S_OK;
}

HRESULT CSoundPlacement::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);
    if (!m_released && m_held.empty() && m_units.empty()) {
        // A decoder may tell the format it really delivers with its first sample.
        AM_MEDIA_TYPE* carried = nullptr;
        if (pSample->GetMediaType(&carried) == S_OK && carried) {
            m_carried = *carried;
            AdoptFormat(*carried);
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
        if (!m_pcm) return PassOn(pSample);
    }
    if (m_released) {
        BYTE* data = nullptr;
        const long length = pSample->GetActualDataLength();
        if (FAILED(pSample->GetPointer(&data)) || !data || length < 0) return E_POINTER;
        if (m_pcm) {
            // Sound from before the picture is left out as the held sound was; what came before this sample
            // goes on: where this one ends, the next one shows.
            REFERENCE_TIME start = 0, stop = 0;
            const bool timed = SUCCEEDED(pSample->GetTime(&start, &stop));
            const size_t added = HoldPcm(data, size_t(length), timed ? std::optional(start) : std::nullopt);
            return DeliverHeld(m_held.size() - added);
        }
        if (!m_cutBefore) return PassOn(pSample);
        HeldUnit unit = UnitOf(pSample, data, length);
        return CutUnit(unit);
    }

    const HRESULT hr = Hold(pSample);
    if (FAILED(hr)) return hr;
    // The sound is placed once both its own time and the first picture's are known (units whose length
    // is not known wait for no time of theirs).
    const std::optional<REFERENCE_TIME> picture = m_pictures ? m_pictures->Time() : std::nullopt;
    if (picture && (m_heldStart || (!m_pcm && !m_byteRate))) return Release(picture);
    if (HeldDuration() > kLongestHold) return Release(picture);
    return S_OK;
}

CSoundPlacement::HeldUnit CSoundPlacement::UnitOf(IMediaSample* in, const BYTE* data, long length)
{
    HeldUnit unit;
    unit.bytes.assign(data, data + length);
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(in->GetTime(&start, &stop))) unit.start = start, unit.stop = stop;
    unit.discontinuity = in->IsDiscontinuity() == S_OK;
    AM_MEDIA_TYPE* type = nullptr;
    if (in->GetMediaType(&type) == S_OK && type) unit.type = CMediaType(*type);
    DeleteMediaType(type);
    return unit;
}

HRESULT CSoundPlacement::Hold(IMediaSample* in)
{
    BYTE* data = nullptr;
    const long length = in->GetActualDataLength();
    if (FAILED(in->GetPointer(&data)) || !data || length < 0) return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(in->GetTime(&start, &stop));
    if (m_pcm) {
        if (m_held.empty() && in->IsDiscontinuity() == S_OK) m_discontinuity = true;
        HoldPcm(data, size_t(length), timed ? std::optional(start) : std::nullopt);
        return S_OK;
    }
    if (!m_heldStart && timed) m_heldStart = start - TimeOfBytes(m_heldBytes);
    if (timed) m_heldEnd = std::max(m_heldEnd.value_or(start), std::max(start, stop));
    m_heldBytes += length;
    m_units.push_back(UnitOf(in, data, length));
    return S_OK;
}

size_t CSoundPlacement::HoldPcm(const uint8_t* data, size_t length, std::optional<REFERENCE_TIME> start)
{
    size_t skip = 0;
    // Sample frames from the sound's first byte: to where the held ends, and to this one's time.
    const int64_t end = m_delivered + int64_t(m_held.size() / m_blockAlign);
    if (start && !m_heldStart) {
        // Samples without a time before the first one with a time come just before it.
        m_heldStart = *start - TimeOf(end, m_rate);
    } else if (start) {
        m_untimedCut = 0;
        const REFERENCE_TIME jump = *start - (*m_heldStart + TimeOf(end, m_rate));
        const int64_t at = FramesIn(*start - *m_heldStart, m_rate);
        // Until sound went on from the first picture, it starts exactly at the picture's time.
        const REFERENCE_TIME slip = m_released && end == 0 ? 0 : kLargestSlip;
        if (jump < -slip && jump > -kLargestGap) {
            // Sound from before what went on already (from before the first picture, or the next of
            // recordings joined in one file, whose sound begins before the last one's ends): the held sound
            // ends where this one begins, and this one gives way to what went on already.
            m_held.resize(size_t(std::clamp<int64_t>(at - m_delivered, 0, end - m_delivered)) * m_blockAlign);
            if (at < m_delivered) skip = std::min(length, size_t(m_delivered - at) * m_blockAlign);
        } else if (jump > slip && jump < kLargestGap) {
            m_held.insert(m_held.end(), size_t(at - end) * m_blockAlign, m_silence);
        }
    } else if (m_untimedCut > 0) {
        // Untimed sound that follows sound cut before the picture is still before it.
        skip = std::min(length / m_blockAlign, size_t(m_untimedCut)) * m_blockAlign;
        m_untimedCut -= int64_t(skip / m_blockAlign);
    }
    m_held.insert(m_held.end(), data + skip, data + length);
    return length - skip;
}

REFERENCE_TIME CSoundPlacement::HeldDuration() const
{
    if (m_pcm) return TimeOf(int64_t(m_held.size() / m_blockAlign), m_rate);
    if (m_byteRate) return TimeOfBytes(m_heldBytes);
    return m_heldStart && m_heldEnd ? *m_heldEnd - *m_heldStart : 0;
}

HRESULT CSoundPlacement::Release(std::optional<REFERENCE_TIME> picture)
{
    m_released = true;
    if (!m_pcm) return ReleaseUnits(picture);
    std::vector<uint8_t> held;
    held.swap(m_held);
    const int64_t frames = int64_t(held.size() / m_blockAlign);
    if (!picture || !m_heldStart || std::llabs(*m_heldStart - *picture) > kLargestGap) {
        // Nothing to place against: the sound goes on as it came.
        m_delivered = frames;
        return DeliverPcm(held.data(), int64_t(held.size()), m_heldStart.value_or(0), m_heldStart.has_value());
    }
    // Everything before the picture is left out, of what is held and of what comes after it (by its time,
    // or, untimed, by where it follows on).
    int64_t cut = 0, silence = 0;
    if (*m_heldStart < *picture) {
        const int64_t before = FramesIn(*picture - *m_heldStart, m_rate);
        cut = std::min(frames, before);
        m_untimedCut = before - cut;
    } else {
        silence = FramesIn(*m_heldStart - *picture, m_rate);
    }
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

HRESULT CSoundPlacement::ReleaseUnits(std::optional<REFERENCE_TIME> picture)
{
    std::deque<HeldUnit> units;
    units.swap(m_units);
    m_heldBytes = 0;
    // Units that start after the picture keep their own times, as do units without a picture to place
    // them against.
    if (picture && m_heldStart && *m_heldStart < *picture && *picture - *m_heldStart <= kLargestGap) {
        m_cutBefore = picture;
        if (m_unitBytes) {
            // A sample's time is that of the first unit that starts in it, and the stream may start inside
            // a unit (a packet of a program stream): that part, and the whole units before the picture's.
            std::vector<uint8_t> head;
            const size_t look = size_t(m_unitBytes) * 2 + 2;
            for (const HeldUnit& unit : units) {
                head.insert(head.end(), unit.bytes.begin(),
                            unit.bytes.begin() + ptrdiff_t(std::min(unit.bytes.size(), look - head.size())));
                if (head.size() >= look) break;
            }
            size_t first = FirstAc3Frame(head, m_unitBytes);
            if (first >= head.size()) first = 0;
            const int64_t whole = (*picture - *m_heldStart) * int64_t(m_byteRate) / (10000000LL * m_unitBytes);
            m_cutBytes = int64_t(first) + whole * int64_t(m_unitBytes);
            m_keptStart = *m_heldStart + TimeOfBytes(whole * int64_t(m_unitBytes));
        }
    }
    for (HeldUnit& unit : units) {
        const HRESULT hr = m_cutBefore ? CutUnit(unit) : DeliverUnit(unit);
        if (hr != S_OK) return hr;
    }
    return S_OK;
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

HRESULT CSoundPlacement::CutUnit(HeldUnit& unit)
{
    const int64_t size = int64_t(unit.bytes.size());
    if (m_unitBytes) {
        // The stream's bytes from the first on are its units: the first ones are left out.
        const int64_t drop = std::min(m_cutBytes, size);
        m_cutBytes -= drop;
        if (m_cutBytes == 0) m_cutBefore.reset();
        if (drop == 0) return DeliverUnit(unit);
        if (unit.type) m_carried = std::move(unit.type);
        if (unit.discontinuity) m_discontinuity = true;
        if (drop == size) return S_OK;
        unit.bytes.erase(unit.bytes.begin(), unit.bytes.begin() + drop);
        unit.start = m_keptStart;
        unit.stop = m_keptStart + TimeOfBytes(size - drop);
        unit.type.reset();
        unit.discontinuity = false;
        return DeliverUnit(unit);
    }
    // Each sample a unit that lasts until the next one starts (their stop times say nothing): the unit
    // before is left out when this one starts by the picture. Once one goes on, all after it do.
    if (!m_pending) {
        m_pending = std::move(unit);
        return S_OK;
    }
    if (unit.start && *unit.start <= *m_cutBefore) {
        if (m_pending->type) m_carried = std::move(m_pending->type);
        if (m_pending->discontinuity) m_discontinuity = true;
        m_pending = std::move(unit);
        return S_OK;
    }
    m_cutBefore.reset();
    const HRESULT hr = DeliverUnit(*m_pending);
    m_pending.reset();
    return hr == S_OK ? DeliverUnit(unit) : hr;
}

HRESULT CSoundPlacement::DeliverUnit(HeldUnit& unit)
{
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    const long size = long(unit.bytes.size());
    if (FAILED(out->GetPointer(&p)) || !p || out->GetSize() < size) return E_FAIL;
    std::memcpy(p, unit.bytes.data(), unit.bytes.size());
    out->SetActualDataLength(size);
    if (unit.start) {
        REFERENCE_TIME a = *unit.start, b = unit.stop.value_or(*unit.start);
        out->SetTime(&a, &b);
    } else {
        out->SetTime(nullptr, nullptr);
    }
    out->SetSyncPoint(TRUE);
    if (unit.type) {
        out->SetMediaType(&*unit.type);
        m_carried.reset();
    } else if (m_carried) {
        out->SetMediaType(&*m_carried);
        m_carried.reset();
    }
    if (unit.discontinuity || m_discontinuity) {
        out->SetDiscontinuity(TRUE);
        m_discontinuity = false;
    }
    return m_pOutput->Deliver(out.Get());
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
    if (m_discontinuity) {
        out->SetDiscontinuity(TRUE);
        m_discontinuity = false;
    }
    return m_pOutput->Deliver(out.Get());
}

HRESULT CSoundPlacement::EndOfStream()
{
    // Sound that ended before the first picture came waits for it; without one it goes on as it came.
    if (!m_released && (!m_held.empty() || !m_units.empty())) {
        const HRESULT hr = Release(m_pictures ? m_pictures->Wait() : std::nullopt);
        if (FAILED(hr)) return hr;
    }
    if (m_released && m_pcm) {
        const HRESULT hr = DeliverHeld(m_held.size());
        if (FAILED(hr)) return hr;
    }
    // The last unit of the ones left out up to the picture: nothing starts after it.
    if (m_pending) {
        const HRESULT hr = DeliverUnit(*m_pending);
        m_pending.reset();
        if (FAILED(hr)) return hr;
    }
    return CTransformFilter::EndOfStream();
}

HRESULT CSoundPlacement::EndFlush()
{
    m_pending.reset();
    m_held.clear();
    m_units.clear();
    m_heldBytes = 0;
    m_heldStart.reset();
    m_heldEnd.reset();
    m_cutBefore.reset();
    m_delivered = 0;
    m_untimedCut = 0;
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
