/*
 * Splits an MPEG-2 transport or program stream arriving at the input pin into payloads for the
 * output pins. Each input sample goes through m_core, which calls OnPayload on the same thread;
 * that turns the time stamp into 100 ns units and either hands the payload to the output's queue
 * or holds it until the output it is paced behind has caught up. m_receiveLock guards the core,
 * the holds and the per-output state, which share one index per output. Pins are created, mapped
 * and paced only while the filter is inactive. Locks nest in the order m_lock, m_receiveLock,
 * m_pinsLock.
 */
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

#include <algorithm>
#include <cstring>

#include "platform/graph/FormatBlocks.h"

namespace {
// 90 kHz ticks to 100 ns units, across the 33-bit wrap: the nearer of the two readings.
REFERENCE_TIME TicksSince(int64_t pts, int64_t origin)
{
    // The difference is brought into the range -2^32 to 2^32 - 1 ticks. With origin 2^33 - 90 and
    // pts 0 it is first negative, then 90 after adding the wrap, which gives 10000 units, or 1 ms.
    // A stamp shortly before the origin comes out negative.
    constexpr int64_t kWrap = int64_t(1) << 33;
    int64_t d = (pts - origin) % kWrap;
    if (d < 0) d += kWrap;
    if (d >= kWrap / 2) d -= kWrap;
    return d * 1000 / 9;
}

// Whether an MPEG-2 picture start code (00 00 01 00) lies in the payload, or begins in the three bytes
// of the payload before it.
bool StartsPicture(const uint8_t (&tail)[3], const uint8_t* data, size_t length)
{
    // The last three bytes of the previous payload are put before the first bytes of this one, so
    // a code cut by the boundary is found. The filler 0xFF can't form part of a code when the
    // payload is shorter than three bytes.
    uint8_t joint[6] = {tail[0], tail[1], tail[2], 0xFF, 0xFF, 0xFF};
    const size_t head = std::min<size_t>(length, 3);
    std::memcpy(joint + 3, data, head);
    for (size_t i = 0; i < 3 && i + 3 < 3 + head; ++i)
        if (joint[i] == 0 && joint[i + 1] == 0 && joint[i + 2] == 1 && joint[i + 3] == 0) return true;
    // Here p looks for the 01 byte of codes that lie wholly in this payload. It starts at the
    // third byte and stops before the last, so p[-2], p[-1] and p[1] can be read.
    for (const uint8_t* p = data + 2; length >= 4 && p + 1 < data + length;) {
        p = static_cast<const uint8_t*>(std::memchr(p, 1, size_t(data + length - 1 - p)));
        if (!p) break;
        if (p[-1] == 0 && p[-2] == 0 && p[1] == 0) return true;
        ++p;
    }
    return false;
}

// Leaves in tail the last three bytes of the stream so far, also when a payload is shorter than
// that. Tail A B C and a payload of the one byte D give n = 1 and a new tail B C D.
void KeepTail(uint8_t (&tail)[3], const uint8_t* data, size_t length)
{
    uint8_t joint[6] = {tail[0], tail[1], tail[2], 0, 0, 0};
    const size_t n = std::min<size_t>(length, 3);
    std::memcpy(joint + 3, data + length - n, n);
    std::memcpy(tail, joint + n, 3);
}

// Audio comes as many small payloads. While they flow, an output queue's thread naps and is woken early
// only once half its bound waits (32 samples with the list of 16 below): with fewer buffers than that
// the reader would wait out every nap for one (a sound track's extraction took five times as long).
void BufferShape(const CMediaType& mt, long* size, long* count)
{
    if (mt.majortype == MEDIATYPE_Video) {
        *size = 512 * 1024;
        *count = 16;
    } else if (mt.majortype == MEDIATYPE_Audio) {
        *size = 64 * 1024;
        *count = 64;
    } else {
        *size = 16 * 1024;
        *count = 32;
    }
}
} // namespace

// ---- Input --------------------------------------------------------------------------------------

CMpeg2DemuxInputPin::CMpeg2DemuxInputPin(CMpeg2Demultiplexer* pFilter, HRESULT* phr)
    : CBaseInputPin("MPEG-2 demultiplexer input", pFilter, &pFilter->m_lock, phr, "MPEG-2 Stream"),
      m_pDemux(pFilter)
{
}

HRESULT CMpeg2DemuxInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (pmt->majortype != MEDIATYPE_Stream) return S_FALSE;
    if (pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT || pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM) return S_OK;
    if (pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE) {
        MPEG2_TRANSPORT_STRIDE stride;
        if (!ReadMpeg2TransportStride({pmt->pbFormat, pmt->cbFormat}, stride)) return S_FALSE;
        // The packet must fit in its stride after the offset: offset 4 with stride 192 passes,
        // offset 4 with stride 188 does not.
        return stride.dwPacketLength == 188 && stride.dwStride >= stride.dwOffset + 188 && stride.dwStride <= 4096
                   ? S_OK
                   : S_FALSE;
    }
    return S_FALSE;
}

// The core is switched under the receive lock, so it can't change while Receive feeds it.
HRESULT CMpeg2DemuxInputPin::SetMediaType(const CMediaType* pmt)
{
    const HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    CAutoLock lock(&m_pDemux->m_receiveLock);
    if (pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM) {
        m_pDemux->m_core.SetProgram();
    } else {
        MPEG2_TRANSPORT_STRIDE stride;
        if (pmt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)
            ReadMpeg2TransportStride({pmt->pbFormat, pmt->cbFormat}, stride);
        m_pDemux->m_core.SetTransport(stride.dwOffset, stride.dwStride);
    }
    return S_OK;
}

// The lock is held through the whole feed, deliveries included, so a blocked output keeps it
// taken. Whoever waits for this lock must first make sure that such a delivery can end.
HRESULT CMpeg2DemuxInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(&m_pDemux->m_receiveLock);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE also ends here: only a plain S_OK from the base lets the data reach the core.
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const long length = pSample->GetActualDataLength();
    if (data && length > 0) m_pDemux->m_core.Feed(data, size_t(length));
    return S_OK;
}

// The order matters: payloads that come out of Finish may be held behind a pacer, so the holds are
// emptied after it, and the end of stream goes last.
HRESULT CMpeg2DemuxInputPin::EndOfStream()
{
    CAutoLock lock(&m_pDemux->m_receiveLock);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    m_pDemux->m_core.Finish();
    m_pDemux->ReleaseAllHeld();
    for (auto* out : m_pDemux->Outputs()) out->DeliverEndOfStream();
    return S_OK;
}

// Takes no receive lock: a Receive blocked in a delivery may hold it, and the flush passed
// downstream is what frees that delivery.
HRESULT CMpeg2DemuxInputPin::BeginFlush()
{
    CBaseInputPin::BeginFlush();
    for (auto* out : m_pDemux->Outputs()) out->DeliverBeginFlush();
    return S_OK;
}

HRESULT CMpeg2DemuxInputPin::EndFlush()
{
    {
        // Waits for a Receive still in progress, so no old data enters the core after the reset.
        // Clearing m_origin makes the next stamped payload set a new zero time, and every output
        // starts again with a discontinuity.
        CAutoLock lock(&m_pDemux->m_receiveLock);
        m_pDemux->m_core.Reset();
        m_pDemux->m_origin.reset();
        std::fill(m_pDemux->m_discontinuity.begin(), m_pDemux->m_discontinuity.end(), true);
        m_pDemux->DropHeld();
    }
    // The outputs leave the flush before the base lets the input accept samples again, so no new
    // sample meets an output that is still flushing.
    for (auto* out : m_pDemux->Outputs()) out->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

HRESULT CMpeg2DemuxInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CAutoLock lock(&m_pDemux->m_receiveLock);
    CBasePin::NewSegment(tStart, tStop, dRate);
    // Held payloads belong to the old segment and must go out before the new one is announced.
    m_pDemux->ReleaseAllHeld();
    for (auto* out : m_pDemux->Outputs()) out->DeliverNewSegment(tStart, tStop, dRate);
    return S_OK;
}

// ---- Outputs ------------------------------------------------------------------------------------

CMpeg2DemuxOutputPin::CMpeg2DemuxOutputPin(CMpeg2Demultiplexer* pFilter, HRESULT* phr, const QString& name,
                                           const CMediaType& mt, int index)
    : CBaseOutputPin("MPEG-2 demultiplexer output", pFilter, &pFilter->m_lock, phr, name), m_pDemux(pFilter),
      m_type(mt), m_index(index)
{
}

// An output offers and takes just the one type given when it was created.
HRESULT CMpeg2DemuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return *pmt == m_type ? S_OK : S_FALSE;
}

HRESULT CMpeg2DemuxOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_type;
    return S_OK;
}

// The sizes from BufferShape are minimums: a larger request from downstream stands. An allocator
// that settles on empty buffers is refused, since DeliverPayload could not fill them.
HRESULT CMpeg2DemuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    long size = 0, count = 0;
    BufferShape(m_type, &size, &count);
    ALLOCATOR_PROPERTIES req = *pProp;
    req.cbBuffer = std::max(req.cbBuffer, size);
    req.cBuffers = std::max(req.cBuffers, count);
    if (req.cbAlign < 1) req.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < 1 ? E_FAIL : S_OK;
}

HRESULT CMpeg2DemuxOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    {
        // The inner block gives the lock back before the queue is made. DropHeld clears the holds
        // of all outputs, not just this pin's.
        CAutoLock lock(&m_pDemux->m_receiveLock);
        m_pDemux->DropHeld();
    }
    hr = S_OK;
    // As the stock demultiplexer's queues: a thread of its own only where the downstream pin may block. One
    // that never does (a writer) takes its payloads on the input's thread, which saves a hand-over per sample.
    m_queue = std::make_unique<COutputQueue>(m_Connected.Get(), &hr, TRUE, TRUE, 1, FALSE, 16);
    if (FAILED(hr)) m_queue.reset();
    return hr;
}

// The abort and the base's decommit of the allocator come before the receive lock is taken. The
// input's thread holds that lock while it waits for a buffer or for the queue, so locking first
// could wait forever.
HRESULT CMpeg2DemuxOutputPin::Inactive()
{
    AbortQueue();
    const HRESULT hr = CBaseOutputPin::Inactive();
    // The input's thread may be handing a payload to this queue right now: it goes only once that is done.
    CAutoLock lock(&m_pDemux->m_receiveLock);
    m_queue.reset();
    return hr;
}

void CMpeg2DemuxOutputPin::AbortQueue()
{
    if (m_queue) m_queue->Abort();
}

HRESULT CMpeg2DemuxOutputPin::MapPID(ULONG culPID, const ULONG* pulPID, MEDIA_SAMPLE_CONTENT content)
{
    // A null array is accepted with a count of zero, which maps nothing.
    if (!pulPID && culPID) return E_POINTER;
    if (content != MEDIA_ELEMENTARY_STREAM) return E_NOTIMPL;
    if (m_pDemux->IsActive()) return VFW_E_WRONG_STATE;
    CAutoLock lock(&m_pDemux->m_receiveLock);
    for (ULONG i = 0; i < culPID; ++i) {
        // A transport PID has 13 bits, so 0x1FFF is the highest.
        if (pulPID[i] > 0x1FFF) return E_INVALIDARG;
        m_pDemux->m_core.MapPid(uint16_t(pulPID[i]), m_index);
    }
    return S_OK;
}

HRESULT CMpeg2DemuxOutputPin::MapStreamId(ULONG ulStreamId, DWORD content, ULONG ulSubstreamFilterValue,
                                          int iDataOffset)
{
    if (content != MPEG2_PROGRAM_ELEMENTARY_STREAM) return E_NOTIMPL;
    if (ulStreamId < 0xBD || ulStreamId > 0xFF || iDataOffset < 0) return E_INVALIDARG;
    if (ulSubstreamFilterValue != SUBSTREAM_FILTER_VAL_NONE && ulSubstreamFilterValue > 0xFF) return E_INVALIDARG;
    if (m_pDemux->IsActive()) return VFW_E_WRONG_STATE;
    CAutoLock lock(&m_pDemux->m_receiveLock);
    // An empty substream stands for no filter, which keeps it apart from a filter value of 0.
    std::optional<uint8_t> substream;
    if (ulSubstreamFilterValue != SUBSTREAM_FILTER_VAL_NONE) substream = uint8_t(ulSubstreamFilterValue);
    m_pDemux->m_core.MapStreamId(uint8_t(ulStreamId), substream, iDataOffset, m_index);
    return S_OK;
}

bool CMpeg2DemuxOutputPin::CarriesMpeg2Video() const
{
    return m_type.majortype == MEDIATYPE_Video && m_type.subtype == MEDIASUBTYPE_MPEG2_VIDEO;
}

// Makes this output's payloads wait for the stamps of another output of the same filter. A null
// pacer leaves index at -1, which ends the pacing. The output itself is refused as its own pacer,
// and the holds of all outputs are dropped before the change.
HRESULT CMpeg2DemuxOutputPin::PaceBehind(IPin* pacer, BOOL timed, LONG maxBytes)
{
    if (maxBytes < 0) return E_INVALIDARG;
    if (m_pDemux->IsActive()) return VFW_E_WRONG_STATE;
    int index = -1;
    if (pacer) {
        for (auto* out : m_pDemux->Outputs())
            if (static_cast<IPin*>(out) == pacer) index = out->m_index;
        if (index < 0 || index == m_index) return E_INVALIDARG;
    }
    CAutoLock lock(&m_pDemux->m_receiveLock);
    m_pDemux->DropHeld();
    auto& p = m_pDemux->m_pacing[size_t(m_index)];
    p.pacer = index;
    p.timed = timed != FALSE;
    // Only timed MPEG-2 video is searched for picture starts; other outputs go by their last
    // stamp.
    p.pictures = p.timed && CarriesMpeg2Video();
    // Zero selects the default bound of 16 MiB.
    p.maxBytes = maxBytes > 0 ? size_t(maxBytes) : size_t(16) << 20;
    return S_OK;
}

// Copies one payload into as many samples as it needs. With 512 KiB buffers, 1,200,000 bytes
// become samples of 524288, 524288 and 151424 bytes. Only the first carries the time, the sync
// point and the discontinuity, as the rest continue it. Without a queue or a connection it returns
// S_FALSE, so the caller can tell that nothing was delivered.
HRESULT CMpeg2DemuxOutputPin::DeliverPayload(const uint8_t* data, size_t length, const REFERENCE_TIME* start,
                                             bool discontinuity)
{
    if (!m_queue || !IsConnected()) return S_FALSE;
    bool first = true;
    while (length > 0) {
        ComPtr<IMediaSample> sample;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const size_t room = size_t(std::max<long>(0, sample->GetSize()));
        if (!buffer || room == 0) return E_FAIL;
        const size_t n = std::min(room, length);
        std::memcpy(buffer, data, n);
        sample->SetActualDataLength(long(n));
        if (first) {
            if (start) {
                REFERENCE_TIME t = *start;
                sample->SetTime(&t, nullptr);
                sample->SetSyncPoint(TRUE);
            }
            if (discontinuity) sample->SetDiscontinuity(TRUE);
            first = false;
        }
        hr = m_queue->Receive(sample.Get());
        // Anything but S_OK ends the delivery, and the rest of the payload is not sent.
        if (hr != S_OK) return hr;
        data += n;
        length -= n;
    }
    return S_OK;
}

HRESULT CMpeg2DemuxOutputPin::DeliverEndOfStream()
{
    // While the queue exists, the call goes through it and so keeps its place behind the samples
    // queued before. Without one, a connected pin is called directly and an unconnected one is
    // skipped; the flush and segment calls below choose the same way.
    if (!m_queue) return IsConnected() ? CBaseOutputPin::DeliverEndOfStream() : S_OK;
    m_queue->EOS();
    return S_OK;
}

HRESULT CMpeg2DemuxOutputPin::DeliverBeginFlush()
{
    if (!m_queue) return IsConnected() ? CBaseOutputPin::DeliverBeginFlush() : S_OK;
    m_queue->BeginFlush();
    return S_OK;
}

HRESULT CMpeg2DemuxOutputPin::DeliverEndFlush()
{
    if (!m_queue) return IsConnected() ? CBaseOutputPin::DeliverEndFlush() : S_OK;
    m_queue->EndFlush();
    return S_OK;
}

HRESULT CMpeg2DemuxOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_queue) return IsConnected() ? CBaseOutputPin::DeliverNewSegment(tStart, tStop, dRate) : S_OK;
    m_queue->NewSegment(tStart, tStop, dRate);
    return S_OK;
}

// ---- Filter -------------------------------------------------------------------------------------

CMpeg2Demultiplexer::CMpeg2Demultiplexer(HRESULT* phr)
    : CBaseFilter("MPEG-2 demultiplexer", nullptr, &m_lock, CLSID_MPEG2Demultiplexer, phr),
      m_core([this](int output, const uint8_t* data, size_t length, std::optional<int64_t> pts) {
          OnPayload(output, data, length, pts);
      })
{
    HRESULT hr = S_OK;
    m_pInput = new CMpeg2DemuxInputPin(this, &hr);
    if (phr && FAILED(hr)) *phr = hr;
}

CMpeg2Demultiplexer::~CMpeg2Demultiplexer()
{
    for (auto* out : m_outputs) delete out;
    delete m_pInput;
}

int CMpeg2Demultiplexer::GetPinCount()
{
    std::lock_guard lock(m_pinsLock);
    return 1 + int(m_outputs.size());
}

// Pin 0 is the input and pin n is m_outputs[n - 1]; other numbers give null.
CBasePin* CMpeg2Demultiplexer::GetPin(int n)
{
    std::lock_guard lock(m_pinsLock);
    if (n == 0) return m_pInput;
    if (n > 0 && size_t(n) <= m_outputs.size()) return m_outputs[size_t(n) - 1];
    return nullptr;
}

// Returns a copy, so callers can loop over the pins and call downstream without holding
// m_pinsLock. The pins themselves belong to the filter and are deleted in its destructor.
std::vector<CMpeg2DemuxOutputPin*> CMpeg2Demultiplexer::Outputs()
{
    std::lock_guard lock(m_pinsLock);
    return m_outputs;
}

HRESULT CMpeg2Demultiplexer::Stop()
{
    CAutoLock lock(&m_lock);
    // Every queue lets go first, so a delivery blocked on any of them ends before the pins wait for it.
    if (!IsStopped())
        for (auto* out : Outputs()) out->AbortQueue();
    return CBaseFilter::Stop();
}

HRESULT CMpeg2Demultiplexer::CreateOutputPin(const AM_MEDIA_TYPE* pMediaType, const QString& pinName,
                                             ComPtr<IPin>* ppIPin)
{
    if (!pMediaType || !ppIPin) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (IsActive()) return VFW_E_WRONG_STATE;
    for (auto* out : Outputs())
        if (out->Name() == pinName) return VFW_E_DUPLICATE_NAME;
    HRESULT hr = S_OK;
    auto* pin = new CMpeg2DemuxOutputPin(this, &hr, pinName, *pMediaType, int(m_outputs.size()));
    if (FAILED(hr)) {
        delete pin;
        return hr;
    }
    {
        // The four vectors grow together under both locks, because the new pin's index, the old
        // m_outputs.size(), is used for all of them. The receive lock keeps OnPayload from meeting
        // them half grown.
        CAutoLock receive(&m_receiveLock);
        std::lock_guard pins(m_pinsLock);
        m_outputs.push_back(pin);
        m_discontinuity.push_back(true);
        m_pacing.emplace_back();
        m_holds.emplace_back();
    }
    *ppIPin = pin;
    return S_OK;
}

void CMpeg2Demultiplexer::OnPayload(int output, const uint8_t* data, size_t length, std::optional<int64_t> pts)
{
    // Runs under m_receiveLock, on the input's streaming thread.
    if (output < 0 || size_t(output) >= m_outputs.size()) return;
    REFERENCE_TIME start = 0;
    const REFERENCE_TIME* stamp = nullptr;
    if (pts) {
        // One origin serves all outputs, which keeps their times comparable. With origin 900000, a
        // pts of 945000 gives 5,000,000 units, or half a second.
        if (!m_origin) m_origin = m_core.FirstClockReference().value_or(*pts);
        start = TicksSince(*pts, *m_origin);
        stamp = &start;
    }
    const bool discontinuity = m_discontinuity[size_t(output)];
    Pacing& pacing = m_pacing[size_t(output)];
    if (pacing.pacer >= 0 && m_outputs[size_t(output)]->IsConnected()) {
        // The hold belongs to the pacer, so outputs paced behind the same one share a single list
        // in order of arrival.
        Hold& hold = m_holds[size_t(pacing.pacer)];
        if (stamp) pacing.lastStamp = start;
        Held h;
        h.output = output;
        // The bytes are copied because the payload may be held long after this call returns.
        h.data.assign(data, data + length);
        if (stamp) h.start = start;
        h.discontinuity = discontinuity;
        if (pacing.timed) {
            // This stamp settles the key of the payloads held since an unstamped picture start.
            // Until then their time was unknown, and the previous stamp would have let them go too
            // early.
            if (stamp && pacing.awaitingStamp) {
                for (Held& waiting : hold.held)
                    if (waiting.output == output && waiting.awaitsStamp) {
                        waiting.key = start;
                        waiting.awaitsStamp = false;
                    }
                pacing.awaitingStamp = false;
            }
            if (!stamp && pacing.pictures && !pacing.awaitingStamp)
                pacing.awaitingStamp = StartsPicture(pacing.tail, data, length);
            // Other payloads take the last stamp as key. Before the first stamp that is INT64_MIN,
            // which passes as soon as the pacer has any time at all.
            if (!stamp && pacing.awaitingStamp) h.awaitsStamp = true;
            else h.key = pacing.lastStamp.value_or(INT64_MIN);
            // Runs for stamped payloads too, and after StartsPicture, which needs the tail as it
            // was before this payload.
            if (pacing.pictures) KeepTail(pacing.tail, data, length);
        }
        hold.bytes += length;
        hold.held.push_back(std::move(h));
        // The held payload now carries the flag, so the next one must not repeat it.
        m_discontinuity[size_t(output)] = false;
        ReleaseHeld(pacing.pacer, false);
        return;
    }
    // The flag stays set until a delivery succeeds, so the first payload to get through is still
    // marked.
    if (m_outputs[size_t(output)]->DeliverPayload(data, length, stamp, discontinuity) == S_OK)
        m_discontinuity[size_t(output)] = false;
    // What this output paces may follow now.
    if (!stamp) return;
    Hold& hold = m_holds[size_t(output)];
    // The time only moves forward, as video stamps can come out of display order: after 40, 160,
    // 80 it stays at 160. It advances even if this output is unconnected, so what is paced behind
    // it doesn't wait for a connection.
    hold.pacerTime = std::max(hold.pacerTime.value_or(start), start);
    if (!hold.held.empty()) ReleaseHeld(output, false);
}

// Sends held payloads strictly from the front. With the pacer at 45 and keys 30, 50, 40, the first
// goes, 50 stops the loop, and 40 waits behind it although it is due. Payloads without a key, from
// untimed outputs, pass once they reach the front. With all set, keys and bound are ignored.
void CMpeg2Demultiplexer::ReleaseHeld(int pacer, bool all)
{
    Hold& hold = m_holds[size_t(pacer)];
    size_t bound = 0;
    // Outputs that share this pacer share the largest of their bounds.
    for (const Pacing& p : m_pacing)
        if (p.pacer == pacer) bound = std::max(bound, p.maxBytes);
    while (!hold.held.empty()) {
        Held& h = hold.held.front();
        const bool passed = !h.awaitsStamp && (!h.key || (hold.pacerTime && *h.key <= *hold.pacerTime));
        // Above the bound, payloads go out before their time, so a pacer that falls silent can't
        // make the hold grow without limit.
        if (!all && !passed && hold.bytes <= bound) break;
        // The payload is moved out before pop_front, which would leave h dangling.
        Held item = std::move(h);
        hold.held.pop_front();
        hold.bytes -= item.data.size();
        m_outputs[size_t(item.output)]->DeliverPayload(item.data.data(), item.data.size(),
                                                       item.start ? &*item.start : nullptr, item.discontinuity);
    }
}

void CMpeg2Demultiplexer::ReleaseAllHeld()
{
    for (size_t i = 0; i < m_holds.size(); ++i) ReleaseHeld(int(i), true);
}

// Callers hold the receive lock. Clears the held payloads, the pacers' times and the stamp
// tracking, but keeps the settings made by PaceBehind.
void CMpeg2Demultiplexer::DropHeld()
{
    for (Hold& hold : m_holds) hold = Hold{};
    for (Pacing& p : m_pacing) {
        p.lastStamp.reset();
        p.awaitingStamp = false;
        // The filler is 0xFF, not zero: two zero bytes left in the tail would turn a payload
        // beginning 01 00 into a false picture start.
        std::fill(std::begin(p.tail), std::end(p.tail), uint8_t(0xFF));
    }
}
