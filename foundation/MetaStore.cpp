/*
 * Names the possible sources of a recording date, lists the choices for each file type, and runs
 * the store that passes timed records from one streaming thread to another. Adding goes through
 * Insert, which files the record by start time, moves m_newest forward and wakes WaitForTime.
 * Finding goes through FindSlot or FindSlotAtOrAfter, which free the records before the one
 * returned, so a reader should ask in rising time order. Clear is final: nothing sets m_enabled
 * back to true.
 */
#include "foundation/MetaStore.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

struct SourceName {
    int32_t kind;
    const char* text;
};

constexpr SourceName kSourceNames[] = {
    {MetaSourceNone, "None available"},
    {MetaSourceEmbedded, "Embedded"},
    {MetaSourceFileHeader, "File Header"},
    {MetaSourceMOI, "MOI"},
    {MetaSourceMPL, "MPL"},
    {MetaSourceTHM, "THM"},
    {MetaSourceFileCreated, "Filesystem Date Created"},
    {MetaSourceFileModified, "Filesystem Date Modified"},
};

// GetMetaSourceChoices hands out spans over these arrays, so they must have static storage. The
// first element of each is the default, which makes the order matter.
constexpr MetaSourceKind kDVAVI[] = {MetaSourceEmbedded, MetaSourceFileCreated, MetaSourceFileModified};
constexpr MetaSourceKind kDVMOV[] = {MetaSourceEmbedded, MetaSourceFileHeader, MetaSourceFileCreated,
                                     MetaSourceFileModified};
constexpr MetaSourceKind kHDV[] = {MetaSourceEmbedded, MetaSourceFileCreated, MetaSourceFileModified};
// Automatic: embedded, else the playlist.
constexpr MetaSourceKind kMTS[] = {MetaSourceAutomatic, MetaSourceEmbedded, MetaSourceMPL, MetaSourceFileCreated,
                                   MetaSourceFileModified};
// Automatic: embedded, else THM, else MOI.
constexpr MetaSourceKind kM2PS[] = {MetaSourceAutomatic, MetaSourceEmbedded,    MetaSourceTHM,
                                    MetaSourceMOI,       MetaSourceFileCreated, MetaSourceFileModified};
// Automatic: THM, else the file header.
constexpr MetaSourceKind kMP4[] = {MetaSourceAutomatic, MetaSourceTHM, MetaSourceFileHeader, MetaSourceFileCreated,
                                   MetaSourceFileModified};

// Sample byte offsets of the program-stream metadata sample.
constexpr size_t kValueAOffset = 0;
constexpr size_t kValueBOffset = 16;
constexpr size_t kFlagsOffset = 25;
constexpr size_t kKindOffset = 26;
constexpr size_t kValuesOffset = 30; // kind 2: six 32-bit values
constexpr size_t kValuesLength = 24;
constexpr size_t kCameraOffset = 152; // other kinds: the camera record
constexpr size_t kCameraLength = 247;

template <class T> T ReadNative(const BYTE* p)
{
    // The record keeps the sample's bytes as they are; the drawing filter reads them in the same order.
    T v;
    // Copied rather than read through a cast pointer, because a field such as the kind at offset
    // 26 is not aligned for its type.
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

QString MetaSourceLogName(int32_t kind)
{
    for (const SourceName& s : kSourceNames)
        if (s.kind == kind) return QString::fromLatin1(s.text);
    return QStringLiteral("Unknown");
}

MetaSourceChoices GetMetaSourceChoices(MetaSourceSetting setting)
{
    switch (setting) {
    case MetaSourceSetting::DVAVI: return {"MsDVAVI", kDVAVI};
    case MetaSourceSetting::DVMOV: return {"MsDVMOV", kDVMOV};
    case MetaSourceSetting::HDV: return {"MsHDV", kHDV};
    case MetaSourceSetting::MTS: return {"MsMTS", kMTS};
    case MetaSourceSetting::M2PS: return {"MsM2PS", kM2PS};
    case MetaSourceSetting::MP4: return {"MsMP4", kMP4};
    }
    // Reached only by a value outside the enumeration. The empty list has no first element to use
    // as a default.
    return {"", {}};
}

bool CMetaStore::AddRecord(const BYTE* data, size_t length, REFERENCE_TIME start)
{
    // The kind ends at byte 29, so 30 bytes are needed before it can be read. Both clock values
    // and the flags lie below that limit as well.
    if (!data || length < kKindOffset + 4) return false;
    const uint32_t kind = ReadNative<uint32_t>(data + kKindOffset);
    // Kind 2 needs 30 + 24 = 54 bytes, any other kind 152 + 247 = 399. A sample of 100 bytes is
    // therefore accepted as kind 2 and refused otherwise.
    const size_t payloadOffset = kind == 2 ? kValuesOffset : kCameraOffset;
    const size_t payloadLength = kind == 2 ? kValuesLength : kCameraLength;
    // A sample too short for its kind carries no usable record: skip it rather than read past its end.
    if (length < payloadOffset + payloadLength) return false;
    {
        // Spares the copying when the store is off. The lock has to be released again before
        // Insert, which takes the same non-recursive mutex.
        std::lock_guard lk(m_lock);
        if (!m_enabled) return false;
    }
    // Zeroed first, so the 223 payload bytes that kind 2 does not fill are defined.
    MetaStoreRecord r = {};
    r.startTime = start;
    r.sampleValueA = ReadNative<uint64_t>(data + kValueAOffset);
    r.sampleValueB = ReadNative<uint64_t>(data + kValueBOffset);
    r.sampleFlags = data[kFlagsOffset];
    r.kind = kind;
    std::memcpy(r.payload, data + payloadOffset, payloadLength);
    return Insert(start, std::make_unique<TypedSlot<MetaStoreRecord>>(r));
}

bool CMetaStore::FindRecord(REFERENCE_TIME time, const MetaStoreRecord** record) { return Find(time, record); }

bool CMetaStore::Insert(REFERENCE_TIME start, std::unique_ptr<Slot> slot)
{
    bool added = false;
    {
        std::lock_guard lk(m_lock);
        if (!m_enabled) return false;
        // An existing record with the same start time keeps its place.
        added = m_records.try_emplace(static_cast<uint64_t>(start), std::move(slot)).second;
        // The maximum keeps a record that arrives late from moving the progress back.
        m_newest = std::max(m_newest, start);
    }
    m_added.notify_all();
    return added;
}

bool CMetaStore::WaitForTime(REFERENCE_TIME time, std::chrono::milliseconds timeout)
{
    std::unique_lock lk(m_lock);
    // The feed's end and Clear count as reached too, so a find after a true answer can still come
    // back empty.
    const auto reached = [&] { return !m_enabled || m_feedEnded || m_newest >= time; };
    if (reached()) return true;
    // Tested after the condition, so even after a timeout a time already reached is answered with
    // true.
    if (m_gaveUp) return false;
    if (m_added.wait_for(lk, timeout, reached)) return true;
    m_gaveUp = true;
    return false;
}

void CMetaStore::NoteFeedEnd()
{
    {
        // Set under the lock, so a waiter cannot miss the change between testing its condition and
        // going to sleep.
        std::lock_guard lk(m_lock);
        m_feedEnded = true;
    }
    m_added.notify_all();
}

CMetaStore::Slot* CMetaStore::FindSlot(REFERENCE_TIME time)
{
    std::lock_guard lk(m_lock);
    if (!m_enabled || m_records.empty()) return nullptr;
    // Records up to 0.1 ms after the frame still belong to it.
    const uint64_t key = static_cast<uint64_t>(time) + 1000;
    // The first record at or beyond the key; the one before it is the answer. With records at 0,
    // 400000 and 800000, time 400000 gives key 401000 and finds 400000.
    auto it = m_records.lower_bound(key);
    if (it == m_records.begin()) return nullptr;
    auto answer = std::prev(it);
    // The answer itself stays in the map, so asking again for the same time finds it again. A
    // record returned by an earlier find may be freed here.
    m_records.erase(m_records.begin(), answer);
    return answer->second.get();
}

CMetaStore::Slot* CMetaStore::FindSlotAtOrAfter(REFERENCE_TIME from)
{
    std::lock_guard lk(m_lock);
    if (!m_enabled || m_records.empty()) return nullptr;
    auto it = m_records.lower_bound(static_cast<uint64_t>(from));
    if (it == m_records.end()) return nullptr;
    // With records at 0, 400000 and 800000, a start of 400001 frees the first two and returns the
    // third.
    m_records.erase(m_records.begin(), it);
    return it->second.get();
}

void CMetaStore::Clear()
{
    // Declared outside the locked block so that the records are destroyed after the lock is
    // released and other threads do not wait for it.
    std::map<uint64_t, std::unique_ptr<Slot>> doomed;
    {
        std::lock_guard lk(m_lock);
        m_enabled = false;
        doomed.swap(m_records);
    }
    m_added.notify_all();
}

bool CMetaStore::IsEnabled() const
{
    std::lock_guard lk(m_lock);
    return m_enabled;
}

size_t CMetaStore::Count() const
{
    std::lock_guard lk(m_lock);
    return m_records.size();
}
