/*
 * Pulls the recording date and the camera's exposure values out of JPEG bytes. ReadThmExif loads
 * the file and ParseThmExif drives the rest: it walks the segments up to the image data, has the
 * Exif directories decoded recursively into one ExifInfo record, then scans the date text they
 * left there. The record is scratch space, cleared before ParseThmExif returns, so results must be
 * taken from the ThmExifValues argument.
 */
#include "foundation/ThmExif.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <memory>

#include "foundation/FileAccess.h"

namespace {

// The first directory is level 0, so levels 0 to 4 are decoded; sub-directories and chained ones
// both go one level deeper.
constexpr int kMaxDirectoryLevel = 5;
// Directories may link to each other in circles and fan out; this bounds the work per block.
constexpr int kMaxDirectoriesPerBlock = 64;
constexpr uint32_t kMaxComponents = 65536;
// A thumbnail is small; anything this large before its image data is not one.
constexpr int64_t kMaxThmBytes = 64 * 1024 * 1024;

// Sizes of EXIF formats 1 to 12.
constexpr uint32_t kFormatSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

enum ExifTag : uint16_t {
    kDateTime = 0x0132,
    kDateTimeOriginal = 0x9003,
    kDateTimeDigitized = 0x9004,
    kExposureTime = 0x829A,
    kShutterSpeedValue = 0x9201,
    kFNumber = 0x829D,
    kApertureValue = 0x9202,
    kMaxApertureValue = 0x9205,
    kExposureProgram = 0x8822,
    kSubjectDistance = 0x9206,
    kLightSource = 0x9208,
    kExposureMode = 0xA402,
    kWhiteBalance = 0xA403,
    kGainControl = 0xA407,
    kExifIfd = 0x8769,
    kInteropIfd = 0xA005,
};

// Casting a double outside the target range is undefined, so such values become 0. The test is
// negated so that NaN, which fails both comparisons, ends up there too.
int32_t ToInt(double v)
{
    if (!(v > double(INT32_MIN) - 1.0 && v < double(INT32_MAX) + 1.0)) return 0;
    return static_cast<int32_t>(v);
}

float ToFloat(double v)
{
    if (std::isnan(v)) return 0;
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// A view, not a copy, of the TIFF block; offsets count from its byte-order mark. U16 and U32
// return 0 past the end, but At and the one-byte formats of Number rely on the caller's range
// check.
class ExifBlock {
public:
    ExifBlock(std::span<const uint8_t> tiff, bool motorola) : m_b(tiff), m_motorola(motorola) {}

    size_t Size() const { return m_b.size(); }
    uint16_t U16(size_t at) const
    {
        if (at + 2 > m_b.size()) return 0;
        return m_motorola ? uint16_t(m_b[at] << 8 | m_b[at + 1]) : uint16_t(m_b[at + 1] << 8 | m_b[at]);
    }
    uint32_t U32(size_t at) const
    {
        if (at + 4 > m_b.size()) return 0;
        return m_motorola ? uint32_t(m_b[at]) << 24 | uint32_t(m_b[at + 1]) << 16 | uint32_t(m_b[at + 2]) << 8 | m_b[at + 3]
                          : uint32_t(m_b[at + 3]) << 24 | uint32_t(m_b[at + 2]) << 16 | uint32_t(m_b[at + 1]) << 8 | m_b[at];
    }
    const uint8_t* At(size_t at) const { return m_b.data() + at; }

    // The first component of a value as a number.
    double Number(uint16_t format, size_t at) const
    {
        switch (format) {
        case 1: return m_b[at];
        case 3: return U16(at);
        case 4: return U32(at);
        case 5:
        case 10: {
            const int32_t num = int32_t(U32(at)), den = int32_t(U32(at + 4));
            return den == 0 ? 0.0 : double(num) / double(den);
        }
        case 6: return int8_t(m_b[at]);
        case 8: return int16_t(U16(at));
        case 9: return int32_t(U32(at));
        case 11: {
            const uint32_t bits = U32(at);
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        case 12: {
            // U32 already orders the bytes of each half, so what remains is which half comes
            // first: the high one in a big-endian block, the low one otherwise.
            const uint64_t bits = uint64_t(U32(m_motorola ? at : at + 4)) << 32 | U32(m_motorola ? at + 4 : at);
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        default: return 0; // ASCII and undefined
        }
    }

private:
    std::span<const uint8_t> m_b;
    bool m_motorola;
};

// Takes at most 19 characters, the length of "2008:05:17 14:03:09", so the terminator fits the
// 20-byte field; a zero byte or the value's end stops it earlier.
void CopyDate(ExifInfo& info, const uint8_t* text, size_t size)
{
    size_t n = 0;
    while (n < 19 && n < size && text[n] != 0) {
        info.dateTime[n] = char(text[n]);
        ++n;
    }
    info.dateTime[n] = 0;
}

bool DateStartsWithDigit(const ExifInfo& info) { return info.dateTime[0] >= '0' && info.dateTime[0] <= '9'; }

// Reads a two-byte count, that many 12-byte entries and a link to the next directory. `budget` is
// shared by reference through the whole recursion, so circular links use it up, while `level`
// counts depth along one path.
void DecodeDirectory(ExifInfo& info, const ExifBlock& b, size_t dir, int level, int& budget)
{
    if (--budget < 0 || dir + 2 > b.Size()) return;
    const size_t count = b.U16(dir);
    const size_t entriesEnd = dir + 2 + 12 * count;
    const bool linkFits = entriesEnd + 4 <= b.Size();
    // A directory without a full link may end the block with 0 or 2 bytes left. Three entries at
    // offset 8 end at 46: block sizes 46, 48 and 50 upwards pass, while 47 or 49 drop the whole
    // directory.
    if (!linkFits && entriesEnd != b.Size() && entriesEnd + 2 != b.Size()) return;

    for (size_t i = 0; i < count; ++i) {
        const size_t e = dir + 2 + 12 * i;
        const uint16_t tag = b.U16(e);
        const uint16_t format = b.U16(e + 2);
        const uint32_t components = b.U32(e + 4);
        if (format < 1 || format > 12 || components > kMaxComponents) continue;
        const uint64_t size = uint64_t(components) * kFormatSize[format];
        size_t value = e + 8;
        // Up to four bytes sit in the entry itself, such as one SHORT; an 8-byte rational is
        // stored at an offset from the block start. The sum is 64 bits wide, so a huge offset
        // cannot wrap past the check.
        if (size > 4) {
            value = b.U32(e + 8);
            if (value + size > b.Size()) continue;
        }
        if (size == 0) continue;
        switch (tag) {
        case kDateTime:
        case kDateTimeDigitized:
            // These two dates fill in while no text starting with a digit is held.
            // DateTimeOriginal overwrites whatever is there, so a usable one wins in either order.
            if (!DateStartsWithDigit(info)) CopyDate(info, b.At(value), size_t(size));
            break;
        case kDateTimeOriginal: CopyDate(info, b.At(value), size_t(size)); break;
        case kExposureTime: info.exposureTime = ToFloat(b.Number(format, value)); break;
        case kShutterSpeedValue:
            // The value is a base-2 logarithm: 6 means 2^-6 = 1/64 s. A kExposureTime entry met
            // later replaces the result.
            if (info.exposureTime == 0) info.exposureTime = ToFloat(std::exp2(-b.Number(format, value)));
            break;
        case kFNumber: info.fNumber = ToFloat(b.Number(format, value)); break;
        case kApertureValue:
        case kMaxApertureValue:
            // Also logarithmic: 4 gives 2^(4/2) = f/4. The first aperture tag to set a value keeps
            // it until a kFNumber entry overwrites it.
            if (info.fNumber == 0) info.fNumber = ToFloat(std::exp2(b.Number(format, value) / 2));
            break;
        case kExposureProgram: info.exposureProgram = ToInt(b.Number(format, value)); break;
        case kSubjectDistance: info.subjectDistance = ToFloat(b.Number(format, value)); break;
        case kLightSource: info.lightSource = ToInt(b.Number(format, value)); break;
        case kExposureMode: info.exposureMode = ToInt(b.Number(format, value)); break;
        case kWhiteBalance: info.whiteBalance = ToInt(b.Number(format, value)); break;
        case kGainControl: info.gainControl = ToInt(b.Number(format, value)); break;
        case kExifIfd:
        case kInteropIfd: {
            const uint32_t sub = b.U32(e + 8);
            if (sub < b.Size() && level + 1 < kMaxDirectoryLevel) DecodeDirectory(info, b, sub, level + 1, budget);
            break;
        }
        default: break;
        }
    }
    if (linkFits) {
        const uint32_t next = b.U32(entriesEnd);
        if (next != 0 && next < b.Size() && level + 1 < kMaxDirectoryLevel)
            DecodeDirectory(info, b, next, level + 1, budget);
    }
}

// Reads a signed decimal number the way %d does: leading white space, a sign, at least one digit.
bool ScanInt(const char*& s, int& value)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const char* p = s;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Stops growing once INT_MAX is reached, so a long run of digits is consumed without
        // overflow: "99999999999" yields 2147483647.
        if (v < INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    if (v > INT_MAX) v = INT_MAX;
    value = int(negative ? -v : v);
    s = p;
    return true;
}

// "%d%*c%d%*c%d%*c%d:%d:%d": returns how many numbers were read.
int ScanDateText(const char* s, int n[6])
{
    // Each separator is stepped over before the next number is scanned, so the "-" in "2008-05-17"
    // is not taken for a sign. "2008:05:17 14:03" returns 5 and leaves n[5] untouched.
    int read = 0;
    for (int i = 0; i < 6; ++i) {
        if (!ScanInt(s, n[i])) return read;
        ++read;
        if (i == 5) break;
        if (i < 3) {
            if (*s == 0) return read;
            ++s; // any single character
        } else {
            if (*s != ':') return read;
            ++s;
        }
    }
    return read;
}

// Succeeds on reaching the start-of-scan marker 0xDA. On failure Exif values may already be in
// `info`, which is why the caller clears it then.
bool WalkJpegSegments(ExifInfo& info, std::span<const uint8_t> file)
{
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return false;
    size_t pos = 2;
    for (;;) {
        // The marker: a byte other than 0xFF after at least one 0xFF.
        bool sawFF = false;
        uint8_t marker = 0;
        for (;;) {
            if (pos >= file.size()) return false;
            const uint8_t b = file[pos++];
            if (b == 0xFF) {
                sawFF = true;
            } else if (sawFF) {
                marker = b;
                break;
            }
        }
        if (pos + 2 > file.size()) return false;
        // The big-endian length counts its own two bytes, so less than 2 is malformed; 0x0010
        // covers them plus 14 bytes of payload.
        const size_t length = size_t(file[pos]) << 8 | file[pos + 1];
        if (length < 2 || pos + length > file.size()) return false;
        const auto segment = file.subspan(pos, length);
        pos += length;
        if (marker == 0xDA) return true;
        if (marker == 0xD9) return false;
        if (marker == 0xE1 && length >= 6 && std::memcmp(segment.data() + 2, "Exif", 4) == 0)
            DecodeExifSegment(info, segment);
        info.segments.push_back({marker, std::vector<uint8_t>(segment.begin(), segment.end())});
    }
}

} // namespace

void ClearExifInfo(ExifInfo& info)
{
    info.segments.clear();
    info.segments.shrink_to_fit();
    std::memset(info.dateTime, 0, sizeof info.dateTime);
    // Assigning through the base part restores its defaults, where exposure mode and white balance
    // are -1, not 0.
    static_cast<ThmCameraValues&>(info) = ThmCameraValues{};
    info.motorola = false;
}

// The required 16 bytes are the length at 0, "Exif" with two zeros at 2 and the TIFF header at 8.
// The byte order must be settled before any number in the block is read.
void DecodeExifSegment(ExifInfo& info, std::span<const uint8_t> seg)
{
    if (seg.size() < 16 || std::memcmp(seg.data() + 2, "Exif\0\0", 6) != 0) return;
    if (seg[8] == 'I' && seg[9] == 'I')
        info.motorola = false;
    else if (seg[8] == 'M' && seg[9] == 'M')
        info.motorola = true;
    else
        return;
    const ExifBlock block(seg.subspan(8), info.motorola);
    if (block.U16(2) != 42) return;
    const uint32_t first = block.U32(4);
    // In a 100-byte segment, first-directory offsets 8 to 84 pass; a segment under 32 bytes
    // accepts just 8 to 16.
    const bool nearStart = first >= 8 && first <= 16;
    const bool inside = seg.size() >= 32 && first >= 16 && first <= seg.size() - 16;
    if (!nearStart && !inside) return;
    int budget = kMaxDirectoriesPerBlock;
    DecodeDirectory(info, block, first, 0, budget);
}

int ParseThmExif(ExifInfo& info, std::span<const uint8_t> file, ThmExifValues& values)
{
    ClearExifInfo(info);
    info.segments.reserve(5);
    if (!WalkJpegSegments(info, file)) {
        ClearExifInfo(info);
        return 0;
    }
    int n[6] = {0, 0, 0, 0, 0, 0};
    if (ScanDateText(info.dateTime, n) < 5) {
        ClearExifInfo(info);
        values.year = -1;
        values.hour = -1;
        return 0;
    }
    int year = n[0], month = n[1], day = n[2];
    // month.day.year
    if (n[0] <= 12 && n[2] > 2000 && info.dateTime[2] == '.') {
        // "05.17.2008 14:03:09" scans as 5, 17, 2008 and is reordered to 2008, 5, 17; the dot at
        // index 2 calls for a two-digit month.
        year = n[2];
        month = n[0];
        day = n[1];
    }
    values.year = year;
    values.month = month;
    values.day = day;
    values.hour = n[3];
    values.minute = n[4];
    values.second = n[5];
    static_cast<ThmCameraValues&>(values) = info;
    ClearExifInfo(info);
    return 1;
}

int ReadThmExif(ExifInfo& info, const QString& path, ThmExifValues& values)
{
    ClearExifInfo(info);
    const FileHandle file = OpenFileForRead(path);
    if (!file) return 0;
    std::vector<uint8_t> bytes;
    {
        // The inner scope closes the handle on the early returns and before parsing starts.
        const std::unique_ptr<FileHandleTag, decltype(&CloseFileHandle)> closer(file, &CloseFileHandle);
        const int64_t size = SeekFile(FILE_END, file, 0);
        if (size < 0 || SeekFile(FILE_BEGIN, file, 0) != 0) return 0;
        const size_t want = size_t(std::min<int64_t>(size, kMaxThmBytes));
        bytes.resize(want);
        const DWORD read = want ? ReadFileBytes(bytes.data(), file, DWORD(want)) : 0;
        // An empty file is no read error; ParseThmExif rejects it for its missing JPEG signature.
        // A short read is parsed as far as it goes.
        if (read == 0 && g_bFileReadError) return 0;
        bytes.resize(read);
    }
    return ParseThmExif(info, bytes, values);
}
