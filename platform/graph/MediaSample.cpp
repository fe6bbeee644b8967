/*
 * Implements media samples and the allocators that recycle them. An allocator is given its
 * properties, then committed, which creates the samples through Alloc; GetBuffer then takes one
 * from the free list or waits. When a sample's last reference goes, it clears itself and returns
 * through ReleaseBuffer, which wakes a waiter. A sample that is out holds a reference on its
 * allocator, so the allocator outlives it. The free list, counts and commit state are guarded by
 * m_Lock. CMemAllocator cuts its samples from one block, which it keeps across a decommit.
 */
#include "platform/graph/MediaSample.h"

#include <cstdlib>
#include <cstring>

// ---- CMediaSample -------------------------------------------------------------------------------

CMediaSample::CMediaSample(const char*, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer, long length)
    : m_pAllocator(allocator), m_pBuffer(buffer), m_cbBuffer(length)
{
    // The object is still constructed; the caller learns of the bad length only through phr.
    if (length < 0 && phr) *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample() = default;

ULONG CMediaSample::AddRef() { return ++m_cRef; }

ULONG CMediaSample::Release()
{
    // Kept in a local because the sample may be deleted, or already in use by another thread, by
    // the time the count is returned.
    const ULONG n = --m_cRef;
    if (n == 0) {
        if (m_pAllocator) {
            // Must come before ReleaseBuffer: once on the free list, the sample can be handed to
            // another thread at once.
            ResetProperties();
            m_pAllocator->ReleaseBuffer(this);
        } else {
            // A sample without an allocator owns itself, so it has to be created with new.
            delete this;
        }
    }
    return n;
}

// The buffer pointer and size stay, as they belong to the allocator's layout. Old time values stay
// too, but with the flags cleared GetTime and GetMediaTime report them as not set.
void CMediaSample::ResetProperties()
{
    m_dwFlags = 0;
    m_dwTypeSpecificFlags = 0;
    m_dwStreamId = AM_STREAM_MEDIA;
    m_lActual = 0;
    m_bMediaTimeValid = false;
    m_pMediaType.reset();
    // Lets go of the attachment now, so an idle buffer does not keep a picture alive.
    m_attachment.reset();
}

// By default an attachment cannot describe a trimmed picture; a derived class that can overrides
// this.
SampleAttachmentPtr CSampleAttachment::KeepTopRows(int) const { return nullptr; }

SampleAttachmentPtr GetSampleAttachment(IMediaSample* sample)
{
    // The cast gives null for a null pointer as well as for another kind of sample.
    auto* s = dynamic_cast<CMediaSample*>(sample);
    return s ? s->Attachment() : nullptr;
}

void SetSampleAttachment(IMediaSample* sample, SampleAttachmentPtr attachment)
{
    if (auto* s = dynamic_cast<CMediaSample*>(sample)) s->SetAttachment(std::move(attachment));
}

// shared_from_this requires that the attachment is already owned by a shared_ptr; otherwise it
// throws.
SampleAttachmentPtr CSampleAttachment::CarriedTo(const uint8_t*, uint8_t*) const { return shared_from_this(); }

void CarrySampleAttachment(IMediaSample* from, IMediaSample* to)
{
    if (from == to) return;
    SampleAttachmentPtr a = GetSampleAttachment(from);
    if (a) {
        BYTE* f = nullptr;
        BYTE* t = nullptr;
        from->GetPointer(&f);
        to->GetPointer(&t);
        a = a->CarriedTo(f, t);
    }
    // Also runs when there is nothing to carry, which removes an old attachment from the target.
    SetSampleAttachment(to, std::move(a));
}

// Takes no ownership of the memory and leaves the actual data length as it was.
HRESULT CMediaSample::SetPointer(BYTE* buffer, long length)
{
    if (length < 0) return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = buffer;
    m_cbBuffer = length;
    return S_OK;
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer)
{
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

long CMediaSample::GetSize() { return m_cbBuffer; }

// Has three outcomes: no time, start only, or both. With a start of 100 and no stop, the end is
// reported as 101 together with VFW_S_NO_STOP_TIME, which is a success code, so callers must
// compare with S_OK to know that the stop is real.
HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if (!(m_dwFlags & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart) *pTimeStart = m_Start;
    if (!(m_dwFlags & AM_SAMPLE_STOPVALID)) {
        if (pTimeEnd) *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    if (pTimeEnd) *pTimeEnd = m_End;
    return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    // A null start clears both times, whatever pTimeEnd holds.
    if (!pTimeStart) {
        m_dwFlags &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= AM_SAMPLE_TIMEVALID;
    if (pTimeEnd) {
        m_End = *pTimeEnd;
        m_dwFlags |= AM_SAMPLE_STOPVALID;
    } else {
        // Removes a stop time left by an earlier call, which would not belong to the new start.
        m_dwFlags &= ~AM_SAMPLE_STOPVALID;
    }
    return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (m_dwFlags & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetSyncPoint(BOOL b)
{
    if (b) m_dwFlags |= AM_SAMPLE_SPLICEPOINT;
    else m_dwFlags &= ~AM_SAMPLE_SPLICEPOINT;
    return S_OK;
}

HRESULT CMediaSample::IsPreroll() { return (m_dwFlags & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetPreroll(BOOL b)
{
    if (b) m_dwFlags |= AM_SAMPLE_PREROLL;
    else m_dwFlags &= ~AM_SAMPLE_PREROLL;
    return S_OK;
}

long CMediaSample::GetActualDataLength() { return m_lActual; }

HRESULT CMediaSample::SetActualDataLength(long len)
{
    // In a buffer of 1000 bytes a length of 1000 is accepted and 1001 is refused, leaving the old
    // length in place.
    if (len < 0 || len > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_lActual = len;
    return S_OK;
}

// Returns a type only if one was set on this sample. The caller receives its own copy and must
// free it with DeleteMediaType.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    if (!ppMediaType) return E_POINTER;
    if (!(m_dwFlags & AM_SAMPLE_TYPECHANGED) || !m_pMediaType) {
        *ppMediaType = nullptr;
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(m_pMediaType.get());
    return S_OK;
}

HRESULT CMediaSample::SetMediaType(const AM_MEDIA_TYPE* pMediaType)
{
    if (!pMediaType) {
        m_pMediaType.reset();
        m_dwFlags &= ~AM_SAMPLE_TYPECHANGED;
        return S_OK;
    }
    // Stores a copy, so the caller may free its type afterwards.
    m_pMediaType = std::make_unique<CMediaType>(*pMediaType);
    m_dwFlags |= AM_SAMPLE_TYPECHANGED;
    return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (m_dwFlags & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetDiscontinuity(BOOL b)
{
    if (b) m_dwFlags |= AM_SAMPLE_DATADISCONTINUITY;
    else m_dwFlags &= ~AM_SAMPLE_DATADISCONTINUITY;
    return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!m_bMediaTimeValid) return VFW_E_MEDIA_TIME_NOT_SET;
    if (pTimeStart) *pTimeStart = m_MediaStart;
    // The end is rebuilt from a stored length: setting 500 to 800 keeps 500 and 300, and reading
    // gives 800 again.
    if (pTimeEnd) *pTimeEnd = m_MediaStart + m_MediaEnd;
    return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!pTimeStart) {
        m_bMediaTimeValid = false;
        return S_OK;
    }
    // Unlike SetTime, a start without an end is refused, and the stored times stay untouched.
    if (!pTimeEnd) return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd - *pTimeStart;
    m_bMediaTimeValid = true;
    return S_OK;
}

HRESULT CMediaSample::GetProperties(DWORD cb, BYTE* pb)
{
    if (!pb) return E_POINTER;
    AM_SAMPLE2_PROPERTIES p;
    p.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
    p.dwSampleFlags = m_dwFlags;
    p.lActual = m_lActual;
    p.tStart = m_Start;
    p.tStop = m_End;
    p.dwStreamId = m_dwStreamId;
    // Points at the sample's own type, not a copy: the caller must not free it, and it is valid
    // only until the type is replaced or reset.
    p.pMediaType = (m_dwFlags & AM_SAMPLE_TYPECHANGED) ? m_pMediaType.get() : nullptr;
    p.pbBuffer = m_pBuffer;
    p.cbBuffer = m_cbBuffer;
    // Copies no more than the caller's size, so a shorter structure receives just the leading
    // fields.
    std::memcpy(pb, &p, std::min<size_t>(cb, sizeof p));
    return S_OK;
}

HRESULT CMediaSample::SetProperties(DWORD cb, const BYTE* pb)
{
    if (!pb) return E_POINTER;
    AM_SAMPLE2_PROPERTIES p;
    std::memcpy(&p, pb, std::min<size_t>(cb, sizeof p));
    // Checked before any member changes. The buffer pointer and size in the structure are ignored.
    if (p.lActual < 0 || p.lActual > m_cbBuffer) return VFW_E_BUFFER_OVERFLOW;
    m_dwTypeSpecificFlags = p.dwTypeSpecificFlags;
    m_lActual = p.lActual;
    m_Start = p.tStart;
    m_End = p.tStop;
    m_dwStreamId = p.dwStreamId;
    if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        if (!p.pMediaType) return E_POINTER;
        // A structure filled by GetProperties may hold this sample's own type, which needs no new
        // copy.
        if (p.pMediaType != m_pMediaType.get()) m_pMediaType = std::make_unique<CMediaType>(*p.pMediaType);
    } else {
        m_pMediaType.reset();
    }
    // Replaces the flags as a whole, so a caller changing one flag should start from the values
    // GetProperties gave.
    m_dwFlags = p.dwSampleFlags;
    return S_OK;
}

// ---- CBaseAllocator -----------------------------------------------------------------------------

CBaseAllocator::CBaseAllocator(const char* name, IUnknown* outer, HRESULT*) : CUnknown(name, outer) {}

CBaseAllocator::~CBaseAllocator() = default;

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual) return E_POINTER;
    CAutoLock lock(&m_Lock);
    if (m_bCommitted) return VFW_E_ALREADY_COMMITTED;
    // The counts differ while samples are out: 4 in existence and 3 free means one is still in
    // use, and its buffer must not be resized.
    if (m_lAllocated != m_lFreeCount) return VFW_E_BUFFERS_OUTSTANDING;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) return E_INVALIDARG;
    m_lCount = pRequest->cBuffers;
    m_lSize = pRequest->cbBuffer;
    m_lAlignment = pRequest->cbAlign;
    m_lPrefix = pRequest->cbPrefix;
    // Makes the next Commit call Alloc, even if the new values equal the old ones.
    m_bChanged = true;
    *pActual = *pRequest;
    return S_OK;
}

HRESULT CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* p)
{
    if (!p) return E_POINTER;
    CAutoLock lock(&m_Lock);
    p->cBuffers = m_lCount;
    p->cbBuffer = m_lSize;
    p->cbAlign = m_lAlignment;
    p->cbPrefix = m_lPrefix;
    return S_OK;
}

// Creates nothing itself; derived classes call it first and use the result to decide whether to
// build new samples.
HRESULT CBaseAllocator::Alloc()
{
    if (m_lCount <= 0 || m_lSize <= 0) return VFW_E_SIZENOTSET;
    if (!m_bChanged && m_lAllocated > 0) return S_FALSE;
    return S_OK;
}

HRESULT CBaseAllocator::Commit()
{
    CAutoLock lock(&m_Lock);
    if (m_bCommitted) return S_OK;
    // Cancels a pending decommit, so that samples coming back no longer trigger Free.
    m_bDecommitInProgress = false;
    // Buffers from before a decommit may still be out; they stay valid, so reuse them.
    if (m_lAllocated > 0 && !m_bChanged) {
        m_bCommitted = true;
        return S_OK;
    }
    if (m_lAllocated != m_lFreeCount) return VFW_E_BUFFERS_OUTSTANDING;
    HRESULT hr = Alloc();
    if (FAILED(hr)) return hr;
    // Reached only after Alloc succeeded; after a failure the allocator stays uncommitted and
    // Commit can be tried again.
    m_bChanged = false;
    m_bCommitted = true;
    return S_OK;
}

HRESULT CBaseAllocator::Decommit()
{
    {
        CAutoLock lock(&m_Lock);
        if (!m_bCommitted) return S_OK;
        m_bCommitted = false;
        if (m_lAllocated == m_lFreeCount) {
            Free();
        } else {
            // Samples are still out, so Free has to wait. With two of four out, the second one to
            // return runs it in ReleaseBuffer.
            m_bDecommitInProgress = true;
        }
    }
    // Wake every GetBuffer waiter: they now fail with VFW_E_NOT_COMMITTED.
    m_freeCv.notify_all();
    return S_OK;
}

HRESULT CBaseAllocator::GetBuffer(ComPtr<IMediaSample>* ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*, DWORD dwFlags)
{
    if (!ppBuffer) return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* s = nullptr;
    {
        std::unique_lock lk(m_Lock);
        // Checks again after each wake-up, since another thread may have taken the sample or a
        // decommit may have caused the wake-up.
        for (;;) {
            // Tested before the free list, so a decommitted allocator gives out nothing even when
            // samples are free.
            if (!m_bCommitted) return VFW_E_NOT_COMMITTED;
            s = RemoveFree();
            if (s) break;
            if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            // Gives up m_Lock while waiting; otherwise ReleaseBuffer could not return a sample.
            m_freeCv.wait(lk);
        }
        s->m_cRef = 0;
    }
    // Each sample out keeps its allocator alive.
    AddRef();
    *ppBuffer = s; // takes the sample's count to 1
    return S_OK;
}

HRESULT CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    auto* s = dynamic_cast<CMediaSample*>(pBuffer);
    if (!s) return E_POINTER;
    {
        CAutoLock lock(&m_Lock);
        AddFree(s);
        if (m_bDecommitInProgress && m_lAllocated == m_lFreeCount) {
            Free();
            m_bDecommitInProgress = false;
        }
    }
    // One returned sample can serve one waiter, so waking a single thread is enough.
    m_freeCv.notify_one();
    // Gives back the reference taken in GetBuffer. It comes last, with m_Lock already released,
    // because it may destroy the allocator; no member may be used after it.
    Release();
    return S_OK;
}

bool CBaseAllocator::IsCommitted()
{
    CAutoLock lock(&m_Lock);
    return m_bCommitted;
}

long CBaseAllocator::OutstandingCount()
{
    CAutoLock lock(&m_Lock);
    return m_lAllocated - m_lFreeCount;
}

// Adds at the head, so the sample returned last is handed out first. m_lAllocated is not changed;
// Alloc counts new samples itself.
void CBaseAllocator::AddFree(CMediaSample* s)
{
    s->m_pNext = m_pFree;
    m_pFree = s;
    ++m_lFreeCount;
}

CMediaSample* CBaseAllocator::RemoveFree()
{
    CMediaSample* s = m_pFree;
    if (s) {
        m_pFree = s->m_pNext;
        s->m_pNext = nullptr;
        --m_lFreeCount;
    }
    return s;
}

// Reaches only samples on the free list; one that is out stays alive and counted in m_lAllocated.
void CBaseAllocator::DeleteFreeSamples()
{
    while (CMediaSample* s = RemoveFree()) {
        s->m_pAllocator = nullptr;
        delete s;
        --m_lAllocated;
    }
}

// ---- CMemAllocator ------------------------------------------------------------------------------

CMemAllocator::CMemAllocator(const char* name, IUnknown* outer, HRESULT* phr) : CBaseAllocator(name, outer, phr) {}

CMemAllocator::~CMemAllocator()
{
    CAutoLock lock(&m_Lock);
    // Free does nothing in this class, so the memory has to be released here. No sample can be
    // out, as each would hold a reference.
    ReallyFree();
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual) return E_POINTER;
    const long align = pRequest->cbAlign;
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 24 & 23 is
    // 16 and fails. Zero passes and is treated as 1 below.
    if (align < 0 || (align > 0 && (align & (align - 1)) != 0)) return VFW_E_BADALIGN;
    ALLOCATOR_PROPERTIES req = *pRequest;
    if (req.cbAlign == 0) req.cbAlign = 1;
    if (req.cBuffers < 0 || req.cbBuffer < 0 || req.cbPrefix < 0) return E_INVALIDARG;
    // Round size + prefix up to the alignment, so each sample's data after the prefix stays aligned.
    const long long span = (static_cast<long long>(req.cbBuffer) + req.cbPrefix + req.cbAlign - 1) / req.cbAlign * req.cbAlign;
    // The sum is done in 64 bits, so an oversized request is caught here before the conversion to
    // long.
    if (span - req.cbPrefix > 0x7FFFFFFF) return E_OUTOFMEMORY;
    // The padding is given to the buffer: 100 bytes with prefix 4 and alignment 16 span 112, so
    // the size becomes 108.
    req.cbBuffer = long(span - req.cbPrefix);
    return CBaseAllocator::SetProperties(&req, pActual);
}

HRESULT CMemAllocator::Alloc()
{
    // Commit already holds m_Lock when it calls this, so the lock has to be recursive.
    CAutoLock lock(&m_Lock);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;
    // The old samples point into the old block, so both go before a new block is made.
    ReallyFree();
    const long long span = static_cast<long long>(m_lSize) + m_lPrefix;
    const long long total = span * m_lCount;
    const long align = m_lAlignment > 0 ? m_lAlignment : 1;
    // Sizes come from negotiation between filters; refuse what cannot be sensible (over 4 GiB).
    if (total <= 0 || total > (4ll << 30)) return E_OUTOFMEMORY;
    try {
        // The extra alignment bytes leave room to move the start forward below.
        m_memory.reset(new BYTE[size_t(total) + size_t(align)]);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    BYTE* base = m_memory.get();
    // The data after the prefix has to be aligned, not the block start. With a base of 1000,
    // prefix 4 and alignment 16, 1004 is 12 over, so the base moves by 4 and the data starts at
    // 1008.
    const uintptr_t mis = reinterpret_cast<uintptr_t>(base + m_lPrefix) % uintptr_t(align);
    if (mis) base += align - mis;
    m_pBuffer = base;
    // With span 112 and prefix 4 the data starts at offsets 4, 116 and 228. Because the span is a
    // multiple of the alignment, aligning the first sample aligns the rest.
    for (long i = 0; i < m_lCount; ++i) {
        HRESULT shr = S_OK;
        auto* s = new CMediaSample("Memory sample", this, &shr, base + i * span + m_lPrefix, m_lSize);
        AddFree(s);
        ++m_lAllocated;
    }
    m_bChanged = false;
    return S_OK;
}

void CMemAllocator::Free()
{
    // Memory is kept for a later Commit with the same properties; it goes when properties change or
    // the allocator is destroyed.
}

void CMemAllocator::ReallyFree()
{
    // Samples go before the block they point into. Callers hold m_Lock and must have every sample
    // back, or a sample in use would lose its memory.
    DeleteFreeSamples();
    m_memory.reset();
    m_pBuffer = nullptr;
}
