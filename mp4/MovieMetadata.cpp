// Camera metadata of the movie: user-data items, metadata boxes with keys or XML, and the camera's 'uuid'.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mp4/Movie.h"

using mp4::BoxType;

namespace
{

constexpr int64_t kQuickTimeEpochTo1970 = 2082844800;
// Packed ISO 639-2 language codes of user-data texts: "eng", and "und" (undetermined) as most tools write it.
constexpr uint16_t kLanguageEnglish = 0x15C7;
constexpr uint16_t kLanguageUndetermined = 0x55C4;

constexpr uint8_t kCameraUuid[16] = {0x55, 0x53, 0x4D, 0x54, 0x21, 0xD2, 0x4F, 0xCE,
                                     0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};

std::string Text(const mp4::ByteView &v)
{
    if (!v.data)
        return {};
    // Texts end at their first zero byte, as a C string would.
    size_t n = strnlen(reinterpret_cast<const char *>(v.data), v.size);
    return std::string(reinterpret_cast<const char *>(v.data), n);
}

void SetIfEmpty(std::string *field, const std::string &value)
{
    if (field->empty() && !value.empty())
        *field = value;
}

// Date and time fields taken as UTC (no zone conversion; out-of-range fields normalised), as seconds
// since 1904-01-01.
int64_t CivilToMp4Seconds(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t)) + kQuickTimeEpochTo1970;
}

// Key names of the 'keys' box that carry each value. Only these: a re-muxed phone clip also has FFmpeg's
// plain "creation_time" (UTC), which must not replace the camera's own wall-clock date.
enum KeyRole { kKeyNone, kKeyDate, kKeyMake, kKeyModel, kKeySoftware, kKeyLocation };
struct KeyName {
    const char *name;
    KeyRole role;
};
constexpr KeyName kKeyNames[] = {
    {"com.apple.quicktime.creationdate", kKeyDate},
    {"com.apple.quicktime.make", kKeyMake},
    {"com.apple.quicktime.model", kKeyModel},
    {"com.apple.quicktime.software", kKeySoftware},
    {"com.apple.quicktime.location.ISO6709", kKeyLocation},
};

// The text after key and the double quote that follows it, up to the next double quote.
std::string QuotedAfter(const std::string &doc, const char *key)
{
    size_t at = doc.find(key);
    if (at == std::string::npos)
        return {};
    size_t open = doc.find('"', at + strlen(key));
    if (open == std::string::npos)
        return {};
    size_t close = doc.find('"', open + 1);
    if (close == std::string::npos)
        return {};
    return doc.substr(open + 1, close - open - 1);
}

// A component of an ISO 6709 position is its sign and a number of digits with at most one decimal point; only
// the last one goes on, to the position's end ('/') or its coordinate reference system ("CRS..."). What a
// lenient number reading would make of the rest (a second decimal point) is no part of the position.
bool Iso6709ComponentWellFormed(const std::string &part, bool last)
{
    size_t i = 1;
    int points = 0;
    bool digits = false;
    for (; i < part.size(); ++i) {
        if (part[i] == '.')
            ++points;
        else if (part[i] >= '0' && part[i] <= '9')
            digits = true;
        else
            break;
    }
    if (!digits || points > 1)
        return false;
    return i == part.size() || (last && (part[i] == '/' || part.compare(i, 3, "CRS") == 0));
}

} // namespace

void ParseIso8601DateTime(CMP4Movie *movie, const std::string &text)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        return;
    movie->info.recordingDate = CivilToMp4Seconds(y, mo, d, h, mi, s);
    const char *zone = text.c_str() + 19;
    int hours = 0, minutes = 0, read = 0;
    switch (text.size()) {
    case 20:
        if (text[19] == 'Z')
            movie->info.zoneOffset = 0;
        return;
    case 22:
        read = sscanf(zone, "%3d", &hours);
        break;
    case 25:
        if (text[22] != ':')
            return;
        read = sscanf(zone, "%3d:%2d", &hours, &minutes);
        break;
    case 24:
        read = sscanf(zone, "%3d%2d", &hours, &minutes);
        break;
    default:
        return;
    }
    if (read < 1)
        return;
    int zoneOffset = hours * 60;
    // The sign is the text's: "-00:30" has hours 0 and lies west of UTC.
    if (read == 2)
        zoneOffset = *zone == '-' ? zoneOffset - minutes : zoneOffset + minutes;
    movie->info.zoneOffset = zoneOffset;
}

int32_t ParseIso6709Location(const std::string &text, float *latitude, float *longitude, float *altitude)
{
    // Components start at each sign; at most four are noted.
    std::string parts[4];
    int count = 0;
    for (char c : text) {
        if (c == '+' || c == '-') {
            if (count == 4)
                break;
            ++count;
        }
        if (count > 0)
            parts[count - 1] += c;
    }
    if (count != 2 && count != 3)
        return 0;
    for (int i = 0; i < count; ++i)
        if (!Iso6709ComponentWellFormed(parts[i], i == count - 1))
            return 0;
    size_t a = parts[0].find('.');
    size_t b = parts[1].find('.');
    if (a == std::string::npos || b != a + 1)
        return 0;
    // A latitude past 90 degrees, a longitude past 180, minutes or seconds of 60 or more, or any value that is
    // not finite is no position: nothing of it is kept.
    float v[2] = {};
    for (int i = 0; i < 2; ++i) {
        const char *s = parts[i].c_str();
        float deg = 0, min = 0, sec = 0;
        bool ok;
        if (a == 3) {
            ok = sscanf(s, "%f", &deg) == 1;
        } else if (a == 5) {
            ok = sscanf(s, i == 0 ? "%3f%f" : "%4f%f", &deg, &min) == 2;
        } else if (a == 7) {
            ok = sscanf(s, i == 0 ? "%3f%2f%f" : "%4f%2f%f", &deg, &min, &sec) == 3;
        } else {
            return 0;
        }
        if (!ok || !(min >= 0.0f && min < 60.0f && sec >= 0.0f && sec < 60.0f))
            return 0;
        float magnitude = std::fabs(deg) * 3600 + min * 60 + sec;
        if (!(magnitude <= (i == 0 ? 90.0f : 180.0f) * 3600.0f))
            return 0;
        v[i] = parts[i][0] == '-' ? -magnitude : magnitude;
    }
    float alt = 0;
    if (count == 3 && (sscanf(parts[2].c_str(), "%f", &alt) != 1 || !std::isfinite(alt)))
        return 0;
    *latitude = v[0];
    *longitude = v[1];
    if (count == 3)
        *altitude = alt;
    return count;
}

bool ReadIlstText(Atom *ilst, uint32_t keyIndex, std::string *text)
{
    if (!ilst)
        return false;
    Atom *item = ilst->FindChild(keyIndex);
    if (!item)
        return false;
    Atom *data = item->FindChild(BoxType("data"));
    if (!data)
        return false;
    LoadedBox box(data);
    mp4::ByteView p = box.Payload();
    if (!p.Has(0, 8) || p.U32(0) != 1)
        return false;
    *text = Text(p.From(8));
    return true;
}

void CMP4Movie::ParseUserData(Atom *udta)
{
    if (Atom *ncdt = udta->FindChild(BoxType("NCDT"))) {
        if (Atom *nctg = ncdt->FindChild(BoxType("NCTG"))) {
            LoadedBox box(nctg);
            mp4::ByteView p = box.Payload();
            static constexpr int kUnit[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
            size_t pos = 0;
            while (p.size > pos && p.size - pos > 8) {
                uint32_t tag = p.U32(pos);
                uint16_t type = p.U16(pos + 4);
                uint16_t count = p.U16(pos + 6);
                if (type < 1 || type > 12)
                    break;
                size_t length = size_t(count) * size_t(kUnit[type]);
                if (!p.Has(pos + 8, length))
                    break;
                if (type == 2) {
                    std::string value = Text(p.Sub(pos + 8, length));
                    if (tag == 2)
                        SetIfEmpty(&info.model, value);
                    if (tag == 3)
                        SetIfEmpty(&info.software, value);
                    if (tag == 0x11 || tag == 0x12) {
                        int y, mo, d, h, mi, s;
                        if (sscanf(value.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6)
                            info.recordingDate = CivilToMp4Seconds(y, mo, d, h, mi, s);
                    }
                }
                pos += 8 + length;
            }
        }
    }
    static const uint32_t kItems[5] = {0xA9646179 /* ©day */, 0xA96D616B /* ©mak */, 0xA96D6F64 /* ©mod */,
                                       0xA9737772 /* ©swr */, 0xA978797A /* ©xyz */};
    for (uint32_t itemType : kItems) {
        Atom *item = udta->FindChild(itemType);
        if (!item)
            continue;
        LoadedBox box(item);
        mp4::ByteView p = box.Payload();
        if (!p.Has(0, 4))
            continue;
        uint16_t language = p.U16(2);
        if (language != kLanguageEnglish && language != kLanguageUndetermined)
            continue;
        std::string value = Text(p.Sub(4, std::min<size_t>(p.U16(0), p.size - 4)));
        switch (itemType) {
        case 0xA9646179:
            ParseIso8601DateTime(this, value);
            break;
        case 0xA96D616B:
            SetIfEmpty(&info.make, value);
            break;
        case 0xA96D6F64:
            SetIfEmpty(&info.model, value);
            break;
        case 0xA9737772:
            SetIfEmpty(&info.software, value);
            break;
        default:
            if (!value.empty() && value.back() == '/')
                info.locationCount = ParseIso6709Location(value, &info.latitude, &info.longitude, &info.altitude);
            else
                info.locationCount = 0;
        }
    }
    // Cameras and FFmpeg also keep a metadata box with keys inside the user data.
    if (Atom *meta = udta->FindChild(BoxType("meta")))
        ParseMetaBox(meta);
}

void CMP4Movie::ParseMetaBox(Atom *meta)
{
    {
        // An ISO full box (version and flags 0, then a first child shorter than 2^24 bytes) has its
        // children after 4 bytes; a QuickTime one starts with them.
        LoadedBox box(meta);
        mp4::ByteView p = box.Payload();
        bool fullBox = p.Has(0, 5) && p.U32(0) == 0 && p.U8(4) == 0;
        box.Reset();
        meta->ScanChildren(fullBox ? 4 : 0);
    }
    Atom *hdlr = meta->FindChild(BoxType("hdlr"));
    if (!hdlr)
        return;
    uint32_t handler;
    {
        LoadedBox box(hdlr);
        mp4::ByteView p = box.Payload();
        if (!p.Has(8, 4))
            return;
        handler = p.U32(8);
    }
    if (handler == BoxType("meta") || handler == BoxType("mtrn")) {
        Atom *xml = meta->FindChild(BoxType("xml "));
        if (!xml)
            return;
        LoadedBox box(xml);
        std::string doc = Text(box.Payload().From(4));
        if (doc.rfind("<?xml version=", 0) != 0)
            return;
        std::string date = QuotedAfter(doc, "<CreationDate value=");
        if (!date.empty())
            ParseIso8601DateTime(this, date);
        if (info.make.empty())
            info.make = QuotedAfter(doc, " manufacturer=");
        if (info.model.empty())
            info.model = QuotedAfter(doc, " modelName=");
        return;
    }
    if (handler != BoxType("mdta"))
        return;
    Atom *keys = meta->FindChild(BoxType("keys"));
    if (!keys)
        return;
    uint32_t index[6] = {};
    {
        LoadedBox box(keys);
        mp4::ByteView p = box.Payload();
        uint32_t count = p.U32(4);
        size_t pos = 8;
        for (uint32_t k = 1; k <= count && p.Has(pos, 8); ++k) {
            uint32_t size = p.U32(pos);
            // An entry shorter than its own header, or running past the box, ends the list.
            if (size < 8 || !p.Has(pos, size))
                break;
            std::string name(reinterpret_cast<const char *>(p.data + pos + 8), size - 8);
            for (const KeyName &kn : kKeyNames)
                if (name == kn.name)
                    index[kn.role] = k;
            pos += size;
        }
    }
    Atom *ilst = meta->FindChild(BoxType("ilst"));
    if (!ilst)
        return;
    std::string value;
    if (index[kKeyDate] && ReadIlstText(ilst, index[kKeyDate], &value))
        ParseIso8601DateTime(this, value);
    if (index[kKeyLocation] && info.locationCount < 1 && ReadIlstText(ilst, index[kKeyLocation], &value)) {
        if (!value.empty() && value.back() == '/')
            info.locationCount = ParseIso6709Location(value, &info.latitude, &info.longitude, &info.altitude);
        else
            info.locationCount = 0;
    }
    if (index[kKeyMake] && ReadIlstText(ilst, index[kKeyMake], &value))
        SetIfEmpty(&info.make, value);
    if (index[kKeyModel] && ReadIlstText(ilst, index[kKeyModel], &value))
        SetIfEmpty(&info.model, value);
    if (index[kKeySoftware] && ReadIlstText(ilst, index[kKeySoftware], &value))
        SetIfEmpty(&info.software, value);
}

void CMP4Movie::ParseUuidBox(Atom *uuid)
{
    LoadedBox box(uuid);
    mp4::ByteView p = box.Payload();
    if (!p.Has(0, 38) || std::memcmp(p.data, kCameraUuid, 16) != 0)
        return;
    if (p.U32(20) != BoxType("MTDT") || p.U32(28) != 11)
        return;
    SetIfEmpty(&info.make, "Sony");
    int16_t z = int16_t(p.U16(36));
    if (z >= -720 && z <= 720 && info.zoneOffset == -1500 && info.recordingDate == 0) {
        info.recordingDate = creationTime + int64_t(z) * 60;
        info.zoneOffset = z;
    }
}
