#pragma once
// Where a recording date comes from, and the time-keyed store through which a grabbing filter hands
// decoded metadata records to the drawing filter of the same job.
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/Types.h"

// The source of the recording date (and of the other metadata). Stored in the settings as a DWORD.
enum MetaSourceKind : int32_t {
    MetaSourceNone = 1,       // a result only: no source found
    MetaSourceEmbedded = 2,   // metadata in the stream
    MetaSourceFileHeader = 3, // MP4/MOV movie header, DV in MOV
    MetaSourceMOI = 4,        // the .MOI side file
    MetaSourceMPL = 5,        // the AVCHD playlist
    MetaSourceTHM = 6,        // the .THM side file's EXIF date
    MetaSourceFileCreated = 7,
    MetaSourceFileModified = 8,
    MetaSourceAutomatic = 9, // the family's recommended chain; never reported as the source used
};

// The name of a source as the batch log writes it; "Unknown" for anything else (also for automatic).
QString MetaSourceLogName(int32_t kind);

// The settings that hold one source choice per file type.
enum class MetaSourceSetting { DVAVI, DVMOV, HDV, MTS, M2PS, MP4 };

struct MetaSourceChoices {
    const char* valueName;                   // the settings value name, "MsDVAVI" ...
    std::span<const MetaSourceKind> offered; // in list order; the first is the default ("recommended")
};

// The choices the options offer for a file type.
MetaSourceChoices GetMetaSourceChoices(MetaSourceSetting setting);

// The record the program-stream grabber adds: 296 bytes, copied from a metadata sample.
struct MetaStoreRecord {
    REFERENCE_TIME startTime; // the sample's start time, 100 ns
    BYTE unused1[8];
    uint64_t sampleValueA; // sample bytes 0 to 7
    uint64_t sampleValueB; // sample bytes 16 to 23, a 90 kHz clock value
    BYTE unused2[4];
    BYTE sampleFlags; // sample byte 25
    BYTE unused3[3];
    uint32_t kind; // sample bytes 26 to 29: 1 camera record follows, 2 six 32-bit values follow
    BYTE unused4[1];
    BYTE payload[247]; // kind 2: sample bytes 30 to 53; otherwise sample bytes 152 to 398
    BYTE unused5[4];
};
static_assert(sizeof(MetaStoreRecord) == 296);
static_assert(offsetof(MetaStoreRecord, kind) == 40 && offsetof(MetaStoreRecord, payload) == 45);

// Family records stored by their own add operations; each family defines its layout.
struct AVCMetaRecord;
struct MP4MetaRecord;

// Records keyed by their leading start time. A store holds records of one layout. Every operation takes the
// store's lock for its whole run: the grabber adds on one streaming thread while the drawer finds on another.
class CMetaStore {
public:
    CMetaStore() = default;
    ~CMetaStore() { Clear(); }
    CMetaStore(const CMetaStore&) = delete;
    CMetaStore& operator=(const CMetaStore&) = delete;

    // Adds the record of one program-stream metadata sample (data, its length, start time). False when the
    // store is disabled, the sample is too short for its kind (it is skipped) or its start time is taken.
    bool AddRecord(const BYTE* data, size_t length, REFERENCE_TIME start);
    // The same from a media sample of the graph (GetPointer, GetActualDataLength, GetTime); a sample
    // without a start time is skipped.
    template <class Sample> bool AddRecord(Sample* sample);

    // The newest record whose start time is below time + 0.1 ms; every older record is freed. The record
    // stays valid until the next find or Clear. False when disabled, empty, or no record is early enough.
    bool FindRecord(REFERENCE_TIME time, const MetaStoreRecord** record);

    // Family operations over the same rules.
    template <class R = AVCMetaRecord> bool AddAVCRecord(const R& record)
    {
        static_assert(std::is_same_v<R, AVCMetaRecord>);
        return Add(record);
    }
    template <class R = AVCMetaRecord> bool FindAVCRecord(REFERENCE_TIME time, const R** record)
    {
        static_assert(std::is_same_v<R, AVCMetaRecord>);
        return Find(time, record);
    }
    template <class R = MP4MetaRecord> bool AddMP4Record(const R& record)
    {
        static_assert(std::is_same_v<R, MP4MetaRecord>);
        return Add(record);
    }

    // Any record layout whose first member is its 64-bit start time (`startTime`, 100 ns). The record is
    // copied; when its start time is already present the earlier record is kept and false is returned.
    template <class R> bool Add(const R& record);
    template <class R> bool Find(REFERENCE_TIME time, const R** record);
    // The same with the key given apart from the record.
    template <class R> bool AddKeyed(REFERENCE_TIME key, const R& record);
    // The other rule of finding: the oldest record whose start time is not below `from` (compared
    // unsigned); every older record is freed, the one found stays until the next find or Clear. False
    // when disabled, empty, or every record is older (nothing is freed then).
    template <class R> bool FindAtOrAfter(REFERENCE_TIME from, const R** record);

    // The feeding path's progress, for a drawing filter that must not run ahead of it. WaitForTime waits
    // until a record at or after `time` has been added (also one refused as a duplicate), the feed ended,
    // the store was cleared or `timeout` passed; true when the time was reached. After a wait that ran
    // out, waits answer false at once: a feed that fell behind or stopped costs one timeout, not one per
    // frame.
    bool WaitForTime(REFERENCE_TIME time, std::chrono::milliseconds timeout);
    // The feeding path delivered its last record.
    void NoteFeedEnd();

    // Disables the store and frees every record; afterwards adds are ignored and finds answer false.
    void Clear();
    bool IsEnabled() const;
    size_t Count() const;

private:
    struct Slot {
        virtual ~Slot() = default;
    };
    template <class R> struct TypedSlot final : Slot {
        explicit TypedSlot(const R& r) : record(r) {}
        R record;
    };

    bool Insert(REFERENCE_TIME start, std::unique_ptr<Slot> slot);
    Slot* FindSlot(REFERENCE_TIME time);
    Slot* FindSlotAtOrAfter(REFERENCE_TIME from);

    mutable std::mutex m_lock;
    std::condition_variable m_added;                     // an add, the feed's end or Clear
    bool m_enabled = true;                               // guarded by m_lock
    REFERENCE_TIME m_newest = INT64_MIN;                 // the latest key added; guarded by m_lock
    bool m_gaveUp = false;                               // a wait ran out; guarded by m_lock
    bool m_feedEnded = false;                            // guarded by m_lock
    std::map<uint64_t, std::unique_ptr<Slot>> m_records; // guarded by m_lock; keys compared unsigned
};

template <class Sample> bool CMetaStore::AddRecord(Sample* sample)
{
    if (!sample) return false;
    BYTE* data = nullptr;
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetPointer(&data)) || !data || FAILED(sample->GetTime(&start, &stop))) return false;
    long length = sample->GetActualDataLength();
    return AddRecord(data, length > 0 ? static_cast<size_t>(length) : 0, start);
}

template <class R> bool CMetaStore::Add(const R& record)
{
    static_assert(std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>);
    static_assert(offsetof(R, startTime) == 0 && sizeof(record.startTime) == 8);
    {
        std::lock_guard lk(m_lock);
        if (!m_enabled) return false;
    }
    // Allocated outside the lock; Insert checks the state again.
    return Insert(record.startTime, std::make_unique<TypedSlot<R>>(record));
}

template <class R> bool CMetaStore::AddKeyed(REFERENCE_TIME key, const R& record)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_enabled) return false;
    }
    return Insert(key, std::make_unique<TypedSlot<R>>(record));
}
template <class R> bool CMetaStore::FindAtOrAfter(REFERENCE_TIME from, const R** record)
{
    if (record) *record = nullptr;
    auto* typed = dynamic_cast<TypedSlot<R>*>(FindSlotAtOrAfter(from));
    if (!typed || !record) return false;
    *record = &typed->record;
    return true;
}
template <class R> bool CMetaStore::Find(REFERENCE_TIME time, const R** record)
{
    if (record) *record = nullptr;
    Slot* slot = FindSlot(time);
    auto* typed = dynamic_cast<TypedSlot<R>*>(slot);
    if (!typed || !record) return false;
    *record = &typed->record;
    return true;
}
