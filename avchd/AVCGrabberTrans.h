#pragma once
// The two pass-through filters that keep one camera record per picture in the job's metadata store, keyed
// by the picture's time stamp, for the drawing filter of the same job:
//  - CAVCGrabberTrans ("AVC grab") sits between the demultiplexer's video pin and the decoder and reads
//    the MDPM of each compressed access unit itself;
//  - CAVCMetaGrabberTrans ("AVC Metadata") sits on the demultiplexer's "Vaux" pin and converts each Vaux
//    sample the job source inserted (display order, with the source block being read).
// Both leave their samples unchanged.
#include "avchd/AVCMetaRecords.h"
#include "foundation/StoreGrabber.h"

inline constexpr CLSID CLSID_AVCGrabberTrans =
    MakeGuid(0x004FB452, 0x4855, 0x11DD, 0x82, 0x7F, 0xD5, 0x7A, 0x55, 0xD8, 0x95, 0x93);
inline constexpr CLSID CLSID_AVCMetaGrabberTrans =
    MakeGuid(0x0A29DD12, 0x5A19, 0x11E0, 0x83, 0x24, 0x79, 0x0D, 0xDF, 0xD7, 0x20, 0x85);

class CAVCGrabberTrans : public CTransInPlaceFilter {
public:
    explicit CAVCGrabberTrans(HRESULT* phr = nullptr);

    // The job's store (not owned) and the source's block size; set before the graph runs.
    void SetStore(CMetaStore* store) { m_store = store; }
    void SetBlockSize(uint64_t blockSize) { m_blockSize = blockSize ? blockSize : 0xC000; }

    // Any video type.
    HRESULT CheckInputType(const CMediaType* mt) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample* sample) override;
    // The same over one access unit's bytes; `start` null for a sample without a time. Tests and fuzzing.
    void Grab(const uint8_t* data, size_t length, const REFERENCE_TIME* start);

    const AVCMetaRecord& Record() const { return m_record; }
    int64_t BytesSeen() const { return m_bytesSeen; }

private:
    CMetaStore* m_store = nullptr;
    AVCMetaRecord m_record;
    uint64_t m_blockSize = 0xC000;
    int64_t m_bytesSeen = 0;
};

class CAVCMetaGrabberTrans : public CStoreGrabber {
public:
    explicit CAVCMetaGrabberTrans(HRESULT* phr = nullptr);

    // Stream / MPEG2_TRANSPORT, the type the job gives its "Vaux" pin.
    HRESULT CheckInputType(const CMediaType* mt) override;
    HRESULT Transform(IMediaSample* sample) override;
    // The same over one Vaux sample's bytes.
    void Grab(const uint8_t* data, size_t length, const REFERENCE_TIME* start);

    const AVCMetaRecord& Record() const { return m_record; }

private:
    AVCMetaRecord m_record;
};

// The slot of a tag in AVCMetaRecord, or -1 for a tag the record does not keep.
int AVCMetaRecordSlot(uint8_t tag);
