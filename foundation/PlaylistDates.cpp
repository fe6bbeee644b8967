/*
 * Finds the recording date of one clip from the bytes of its playlist. The playlist is read whole
 * into memory, then its items are walked to find the clip and the start of the recording it
 * belongs to. That start selects a date entry in the "PLEX" block, and a clip that continues a
 * recording gets the time elapsed since the start added. On failure the caller's date stays
 * untouched.
 */
#include "foundation/PlaylistDates.h"

#include "foundation/Calendar.h"
#include "foundation/FileAccess.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

constexpr size_t kFirstPlayItem = 68;
constexpr size_t kMinItemBytes = 81;
// This offset and the next two count from the extension block, whose own position is read from the
// playlist.
constexpr size_t kPlexOffset = 24;
constexpr size_t kEntryCountOffset = 352;
constexpr size_t kFirstEntryOffset = 354;
constexpr size_t kEntrySize = 66;
constexpr uint8_t kSeamlessConnection = 6;
constexpr uint64_t kMaxPlaylistBytes = uint64_t{1} << 31;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Nibbles above 9 are not refused here: 0xFF gives 165, which the calendar check has to catch.
int Bcd(uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); }

bool FiveDigits(const uint8_t* p)
{
    for (int i = 0; i < 5; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

int FiveDigitNumber(const uint8_t* p)
{
    int n = 0;
    for (int i = 0; i < 5; ++i) n = n * 10 + (p[i] - '0');
    return n;
}

// A date the calendar has and a time of day (the digits are never negative).
bool IsCalendarDateTime(const MplsClipDate& d)
{
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= DaysInMonth(d.year, d.month) && d.hour <= 23 &&
           d.minute <= 59 && d.second <= 59;
}

} // namespace

// Crosses one month end at most, which is enough here: two 32-bit in-times differ by less than 27
// hours. Expects seconds not to be negative. 31 December 23:59:50 plus 15 becomes 1 January
// 00:00:05 of the next year.
void AddSecondsWithCarry(MplsClipDate& d, int64_t seconds)
{
    int64_t s = d.second + seconds;
    int64_t m = d.minute + s / 60;
    d.second = int(s % 60);
    int64_t h = d.hour + m / 60;
    d.minute = int(m % 60);
    int64_t day = d.day + h / 24;
    d.hour = int(h % 24);
    const int length = DaysInMonth(d.year, d.month);
    if (day > length) {
        day -= length;
        if (++d.month > 12) {
            d.month -= 12;
            ++d.year;
        }
    }
    d.day = day > INT32_MAX ? INT32_MAX : int(day);
}

bool MplsClipDateTime(std::span<const uint8_t> pl, const std::string& key, MplsClipDate& date)
{
    const size_t size = pl.size();
    if (size <= kFirstPlayItem || std::memcmp(pl.data(), "MPLS", 4) != 0) return false;
    const uint64_t ext = Be32(pl.data() + 16);
    // Summed in 64 bits, so a huge offset cannot wrap; passing also covers the "PLEX" mark and the
    // entry count read later.
    if (ext + kFirstEntryOffset > size) return false;
    const int items = Be16(pl.data() + 64);
    if (items == 0 || key.size() != 5) return false;
    const bool keyDigits = FiveDigits(reinterpret_cast<const uint8_t*>(key.data()));

    uint64_t startMs = 0, clipMs = 0;
    int recordingIndex = -1;
    std::optional<int> startClip;
    bool found = false;
    size_t at = kFirstPlayItem;
    for (int i = 0; i < items && !found; ++i) {
        if (at + kMinItemBytes > size) return false;
        const uint8_t* item = pl.data() + at;
        // Ticks of 45 kHz to milliseconds: 450000 gives 10000. Widened first, as doubling could
        // overflow 32 bits.
        const uint64_t inMs = uint64_t(Be32(item + 14)) * 2 / 90;
        // Any other connection begins a new recording, so start time, index and clip number stay
        // those of the latest start until the clip is found.
        if (item[12] != kSeamlessConnection) {
            startMs = inMs;
            ++recordingIndex;
            // Entries hold 16-bit clip numbers, so 70000 is compared as 4464.
            startClip = FiveDigits(item + 2) ? std::optional<int>(FiveDigitNumber(item + 2) & 0xFFFF) : std::nullopt;
        }
        if (std::memcmp(item + 2, key.data(), 5) == 0 && keyDigits) {
            // 65535 is 0xFFFF, the value that marks unnumbered entries.
            if (FiveDigitNumber(item + 2) == 65535) return false;
            clipMs = inMs;
            found = true;
        }
        // The length field does not count its own two bytes.
        at += size_t(Be16(item)) + 2;
    }
    if (!found) return false;

    if (std::memcmp(pl.data() + ext + kPlexOffset, "PLEX", 4) != 0) return false;
    const size_t entries = Be16(pl.data() + ext + kEntryCountOffset);
    const size_t first = ext + kFirstEntryOffset;
    // Guarantees that entry 0 can be read without a null check below.
    if (entries == 0 || first + kEntrySize > size) return false;
    auto entryAt = [&](size_t k) -> const uint8_t* {
        const size_t off = first + k * kEntrySize;
        return off + kEntrySize <= size ? pl.data() + off : nullptr;
    };
    const uint8_t* entry = nullptr;
    if (Be16(entryAt(0) + 8) == 0xFFFF) {
        // Unnumbered entries follow the order of the recordings.
        if (!startClip || recordingIndex < 0 || size_t(recordingIndex) >= entries) return false;
        entry = entryAt(size_t(recordingIndex));
    } else if (startClip) {
        for (size_t k = 0; k < entries && !entry; ++k) {
            const uint8_t* e = entryAt(k);
            if (!e) break;
            if (Be16(e + 8) == *startClip) entry = e;
        }
    }
    // Also catches an entry that would run past the end of the data.
    if (!entry) return false;

    MplsClipDate d;
    d.year = Bcd(entry[11]) * 100 + Bcd(entry[12]);
    d.month = Bcd(entry[13]);
    d.day = Bcd(entry[14]);
    d.hour = Bcd(entry[15]);
    d.minute = Bcd(entry[16]);
    d.second = Bcd(entry[17]);
    d.entryByte = entry[10];
    // A continuation counts on from the entry's own date. Carried into a real one, an impossible entry would
    // pass for a date; as it stands the caller refuses it.
    if (clipMs > startMs && IsCalendarDateTime(d))
        AddSecondsWithCarry(d, int64_t((clipMs - startMs) / 1000));
    date = d;
    return true;
}

bool ReadMplsClipDateTime(const QString& clipPath, const QString& playlistPath, MplsClipDate& date)
{
    const QString name = GetFileNamePart(clipPath);
    // Five characters and a dot are required: "00012.m2ts" gives the key "00012".
    if (name.size() < 6 || name[5] != u'.') return false;
    const QByteArray key = name.left(5).toUtf8();
    const FileHandle file = OpenFileForRead(playlistPath);
    if (!file) return false;
    const std::unique_ptr<FileHandleTag, decltype(&CloseFileHandle)> closer(file, &CloseFileHandle);
    const int64_t size = SeekFile(FILE_END, file, 0);
    // The upper limit keeps the size within the DWORD passed to the read.
    if (size <= int64_t(kFirstPlayItem) || uint64_t(size) >= kMaxPlaylistBytes) return false;
    if (SeekFile(FILE_BEGIN, file, 0) != 0) return false;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (ReadFileBytes(bytes.data(), file, DWORD(size)) != DWORD(size)) return false;
    return MplsClipDateTime(bytes, std::string(key.constData(), size_t(key.size())), date);
}
