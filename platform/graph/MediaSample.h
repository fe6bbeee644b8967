#pragma once
// Media samples and the allocators that own them.
#include <condition_variable>
#include <memory>
#include <vector>

#include "platform/graph/BaseUtil.h"
#include "platform/graph/GraphInterfaces.h"

class CBaseAllocator;

// What a filter hangs on a sample for the filters further down (the picture an RGB sample was converted
// from). Samples that show the same picture share it.
class CSampleAttachment : public std::enable_shared_from_this<CSampleAttachment> {
public:
    virtual ~CSampleAttachment() = default;
    // The attachment for a copy of the sample's bytes at `from` into `to` (this one, unless it describes
    // the bytes where they lie).
    virtual std::shared_ptr<const CSampleAttachment> CarriedTo(const uint8_t* from, uint8_t* to) const;
    // The attachment for the picture's top `rows` rows, or none when it cannot describe them (a copy
    // that trims the rows below the display area keeps what still fits).
    virtual std::shared_ptr<const CSampleAttachment> KeepTopRows(int rows) const;
};
using SampleAttachmentPtr = std::shared_ptr<const CSampleAttachment>;

// The attachment of a sample (none for samples of other kinds), set and carried over by filters that make
// a sample showing the same picture.
SampleAttachmentPtr GetSampleAttachment(IMediaSample* sample);
void SetSampleAttachment(IMediaSample* sample, SampleAttachmentPtr attachment);
void CarrySampleAttachment(IMediaSample* from, IMediaSample* to);

// A buffer with its times and flags. Owned by its allocator: when the last reference goes, the
// sample returns to the allocator's free list instead of being deleted.
class CMediaSample : public IMediaSample2 {
public:
    CMediaSample(const char* name, CBaseAllocator* allocator, HRESULT* phr, BYTE* buffer = nullptr, long length = 0);
    virtual ~CMediaSample();

    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetPointer(BYTE** ppBuffer) override;
    long GetSize() override;
    HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT IsSyncPoint() override;
    HRESULT SetSyncPoint(BOOL bIsSyncPoint) override;
    HRESULT IsPreroll() override;
    HRESULT SetPreroll(BOOL bIsPreroll) override;
    long GetActualDataLength() override;
    HRESULT SetActualDataLength(long len) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    HRESULT SetMediaType(const AM_MEDIA_TYPE* pMediaType) override;
    HRESULT IsDiscontinuity() override;
    HRESULT SetDiscontinuity(BOOL bDiscontinuity) override;
    HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    HRESULT GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    HRESULT SetProperties(DWORD cbProperties, const BYTE* pbProperties) override;

    // Points the sample at (other) memory; the allocator's business.
    HRESULT SetPointer(BYTE* buffer, long length);
    // Clears times, flags, type, length and attachment (when the sample returns to its allocator).
    void ResetProperties();

    const SampleAttachmentPtr& Attachment() const { return m_attachment; }
    void SetAttachment(SampleAttachmentPtr a) { m_attachment = std::move(a); }

    // For the allocator's lists.
    CMediaSample* m_pNext = nullptr;

protected:
    friend class CBaseAllocator;
    CBaseAllocator* m_pAllocator;
    BYTE* m_pBuffer;
    long m_cbBuffer;
    long m_lActual = 0;
    DWORD m_dwFlags = 0;
    DWORD m_dwTypeSpecificFlags = 0;
    DWORD m_dwStreamId = AM_STREAM_MEDIA;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0; // offset from m_MediaStart (media times may be byte positions)
    bool m_bMediaTimeValid = false;
    std::unique_ptr<CMediaType> m_pMediaType;
    SampleAttachmentPtr m_attachment;
    std::atomic<ULONG> m_cRef{0};
};

// The free list, properties and commit state shared by every allocator. Derived classes create the
// samples in Alloc and delete them in Free.
class CBaseAllocator : public CUnknown, public IMemAllocator {
public:
    CBaseAllocator(const char* name, IUnknown* outer, HRESULT* phr);
    ~CBaseAllocator() override;

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT Commit() override;
    HRESULT Decommit() override;
    // Streaming thread: blocks until a sample is free or the allocator is decommitted.
    HRESULT GetBuffer(ComPtr<IMediaSample>* ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                      DWORD dwFlags) override;
    // Any thread: called by a sample whose last reference went.
    HRESULT ReleaseBuffer(IMediaSample* pBuffer) override;

    bool IsCommitted();
    // Number of samples handed out and not yet back.
    long OutstandingCount();

protected:
    // Creates the samples for the current properties (under m_Lock). The base answers
    // VFW_E_SIZENOTSET without properties, S_FALSE when nothing changed since the last Alloc, else S_OK.
    virtual HRESULT Alloc();
    // Deletes the samples and memory (under m_Lock, with every sample back).
    virtual void Free() = 0;

    // Free list helpers (under m_Lock).
    void AddFree(CMediaSample* s);
    CMediaSample* RemoveFree();
    // Deletes every sample on the free list.
    void DeleteFreeSamples();

    CCritSec m_Lock;
    std::condition_variable_any m_freeCv;
    CMediaSample* m_pFree = nullptr; // guarded by m_Lock
    long m_lFreeCount = 0;           // guarded by m_Lock
    long m_lAllocated = 0;           // samples in existence; guarded by m_Lock
    long m_lCount = 0;               // guarded by m_Lock
    long m_lSize = 0;                // guarded by m_Lock
    long m_lAlignment = 0;           // guarded by m_Lock
    long m_lPrefix = 0;              // guarded by m_Lock
    bool m_bChanged = false;         // guarded by m_Lock
    bool m_bCommitted = false;       // guarded by m_Lock
    bool m_bDecommitInProgress = false; // guarded by m_Lock
};

// Samples laid out in one block of memory it allocates itself.
class CMemAllocator : public CBaseAllocator {
public:
    CMemAllocator(const char* name = "CMemAllocator", IUnknown* outer = nullptr, HRESULT* phr = nullptr);
    ~CMemAllocator() override;

    // Alignment must be a power of two (VFW_E_BADALIGN); the size is rounded so every sample's data
    // starts aligned after its prefix.
    HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

protected:
    HRESULT Alloc() override;
    void Free() override;
    void ReallyFree();

    BYTE* m_pBuffer = nullptr; // guarded by m_Lock
    std::unique_ptr<BYTE[]> m_memory; // guarded by m_Lock
};
