// GPS fixes from NMEA text samples, and the AAUX and VAUX packs of DV frames stored in a movie.
#include <cstdio>
#include <cstring>
#include <vector>

#include "mp4/Movie.h"

namespace
{

bool LooksLikeNmea(const uint8_t *sample, int32_t n, int32_t *textLength)
{
    if (n < 3)
        return false;
    int32_t length = mp4::Be16(sample);
    if (length > n - 2 || length < 7)
        return false;
    const uint8_t *t = sample + 2;
    if (t[0] != '$' || t[1] != 'G' || t[2] != 'P' || t[6] != ',')
        return false;
    *textLength = length;
    return true;
}

// DV25 geometry: 12 000-byte DIF sequences of 150 blocks of 80 bytes.
constexpr int32_t kSequenceBytes = 12000;
constexpr int32_t kBlockBytes = 80;

const uint8_t *Block(const uint8_t *frame, int32_t sequence, int32_t block)
{
    return frame + size_t(sequence) * kSequenceBytes + size_t(block) * kBlockBytes;
}

// Visits the 9 AAUX packs (one per audio block) of a sequence.
template <class F> void ForAudioPacks(const uint8_t *frame, int32_t sequence, F f)
{
    for (int k = 0; k < 9; ++k)
        f(Block(frame, sequence, 6 + 16 * k) + 3);
}

// Visits the 45 VAUX packs of a sequence.
template <class F> void ForVauxPacks(const uint8_t *frame, int32_t sequence, F f)
{
    for (int b = 3; b <= 5; ++b)
        for (int k = 0; k < 15; ++k)
            f(Block(frame, sequence, b) + 3 + 5 * k);
}

// Visits the 12 subcode packs of a sequence.
template <class F> void ForSubcodePacks(const uint8_t *frame, int32_t sequence, F f)
{
    for (int b = 1; b <= 2; ++b)
        for (int k = 0; k < 6; ++k)
            f(Block(frame, sequence, b) + 6 + 8 * k);
}

uint32_t PackWord(const uint8_t *pack)
{
    return uint32_t(pack[1]) | (uint32_t(pack[2]) << 8) | (uint32_t(pack[3]) << 16) | (uint32_t(pack[4]) << 24);
}

} // namespace

namespace mp4
{

const char *NextCommaToken(const char *position, int32_t bufferSize, char *buffer)
{
    if (bufferSize > 0)
        buffer[0] = 0;
    if (!position || *position == 0)
        return nullptr;
    int32_t n = 0;
    while (*position && *position != ',') {
        if (n >= bufferSize - 1) {
            if (bufferSize > 0)
                buffer[n] = 0;
            return position;
        }
        buffer[n++] = *position++;
    }
    if (bufferSize > 0)
        buffer[n] = 0;
    return *position == ',' ? position + 1 : position;
}

} // namespace mp4

bool CMP4Track::IsNmeaTrack()
{
    if (Kind() != MP4_KIND_TEXT)
        return false;
    int32_t n = GetBufferSampleSize();
    if (n <= 2)
        return false;
    std::vector<uint8_t> buf(static_cast<size_t>(n), 0);
    int32_t key = m_syncTable->GetKeyFrameAtOrBefore(0);
    if (FAILED(ReadSampleData(key, buf.data(), n)))
        return false;
    int32_t length;
    return LooksLikeNmea(buf.data(), n, &length);
}

HRESULT CMP4Track::ParseNmeaSample(int32_t sampleIndex, NmeaFix *out)
{
    *out = NmeaFix();
    int32_t n = GetBufferSampleSize();
    if (n < 3)
        return E_FAIL;
    std::vector<uint8_t> sample;
    std::vector<char> field;
    try {
        sample.resize(size_t(n) + 1);
        field.resize(size_t(n) + 1);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    int32_t key = m_syncTable->GetKeyFrameAtOrBefore(sampleIndex);
    // Read only the sample's own bytes; the rest of the buffer stays zero.
    int32_t size = std::min(n, m_sampleTable->GetSampleSize(key));
    HRESULT hr = ReadSampleData(key, sample.data(), size);
    if (FAILED(hr))
        return hr;
    int32_t length;
    if (!LooksLikeNmea(sample.data(), n, &length))
        return E_FAIL;
    // The text as lines: CR and LF become terminators.
    std::string text(reinterpret_cast<const char *>(sample.data() + 2), size_t(length));
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = 0;
    NmeaFix fix;
    char *buf = field.data();
    int32_t cap = int32_t(field.size());
    size_t start = 0;
    while (start < text.size()) {
        const char *line = text.c_str() + start;
        size_t len = strlen(line);
        start += len + 1;
        if (len == 0)
            continue;
        const char *pos = mp4::NextCommaToken(line, cap, buf);
        auto next = [&]() -> bool {
            if (!pos)
                return false;
            pos = mp4::NextCommaToken(pos, cap, buf);
            return pos != nullptr;
        };
        if (strcmp(buf, "$GPRMC") == 0) {
            if (!next())
                break;
            {
                int h, m;
                float s;
                if (sscanf(buf, "%02d%02d%f", &h, &m, &s) == 3) {
                    fix.hasTime = true;
                    fix.hours = h;
                    fix.minutes = m;
                    fix.seconds = s;
                }
            }
            if (!next())
                break;
            if (strcmp(buf, "A") != 0) {
                fix.hasTime = false;
                continue;
            }
            if (!next())
                break;
            float deg, min;
            bool lat = sscanf(buf, "%2f%f", &deg, &min) == 2;
            if (lat) {
                fix.hasLatitude = true;
                fix.latitude = deg * 3600 + min * 60;
            }
            if (!next())
                break;
            if (lat && strcmp(buf, "S") == 0)
                fix.latitude = -fix.latitude;
            if (!next())
                break;
            bool lon = sscanf(buf, "%3f%f", &deg, &min) == 2;
            if (lon) {
                fix.hasLongitude = true;
                fix.longitude = deg * 3600 + min * 60;
            }
            if (!next())
                break;
            if (lon && strcmp(buf, "W") == 0)
                fix.longitude = -fix.longitude;
            if (!next())
                break;
            float v;
            if (sscanf(buf, "%f", &v) == 1) {
                fix.hasSpeed = true;
                fix.speed = v;
            }
            if (!next())
                break;
            if (sscanf(buf, "%f", &v) == 1) {
                fix.hasCourse = true;
                fix.course = v;
            }
            if (!next())
                break;
            int d, mo, y;
            if (sscanf(buf, "%2d%2d%2d", &d, &mo, &y) == 3) {
                fix.hasDate = true;
                fix.day = d;
                fix.month = mo;
                fix.year = y < 91 ? 2000 + y : 1900 + y;
            }
        } else if (strcmp(buf, "$GPGGA") == 0) {
            bool ok = true;
            for (int i = 1; i <= 6 && ok; ++i)
                ok = next();
            if (!ok)
                break;
            if (strcmp(buf, "0") == 0)
                continue;
            for (int i = 7; i <= 9 && ok; ++i)
                ok = next();
            if (!ok)
                break;
            float alt;
            if (sscanf(buf, "%f", &alt) == 1) {
                fix.hasAltitude = true;
                fix.altitude = alt;
            }
        }
    }
    *out = fix;
    return S_OK;
}

bool ExtractDvInfo(const uint8_t *frame, int32_t count, std::array<uint32_t, 8> *info)
{
    std::array<uint32_t, 8> w = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    bool set[6] = {};
    auto audio = [&](int32_t seq, int base) {
        ForAudioPacks(frame, seq, [&](const uint8_t *p) {
            if (p[0] == 0x50 && !set[base] && (p[2] & 0x0F) != 0x0F) {
                w[size_t(base)] = PackWord(p);
                set[base] = true;
            } else if (p[0] == 0x51 && !set[base + 1]) {
                w[size_t(base) + 1] = PackWord(p);
                set[base + 1] = true;
            }
        });
    };
    for (int32_t s = 0; s < count / 2; ++s)
        audio(s, 0);
    for (int32_t s = count / 2; s < count; ++s)
        audio(s, 2);
    for (int32_t s = 0; s < count; ++s)
        ForVauxPacks(frame, s, [&](const uint8_t *p) {
            if (p[0] == 0x60 && !set[4]) {
                w[4] = PackWord(p);
                set[4] = true;
            } else if (p[0] == 0x61 && !set[5]) {
                w[5] = PackWord(p);
                set[5] = true;
            }
        });
    *info = w;
    return set[0];
}

void ProbeDvFrame(const uint8_t *frame, int32_t size, DvFrameProperties *props)
{
    int32_t count = size / kSequenceBytes;
    bool found = false;
    // 16:9 from the first VAUX source control pack, subcode area first, then VAUX, sequence by sequence.
    for (int32_t s = 0; s < count && !found; ++s) {
        auto test = [&](const uint8_t *p) {
            if (!found && p[0] == 0x61) {
                props->wide = (p[2] & 7) != 0 ? 1 : 0;
                found = true;
            }
        };
        ForSubcodePacks(frame, s, test);
        ForVauxPacks(frame, s, test);
    }
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForSubcodePacks(frame, s, [&](const uint8_t *p) {
            if (!found && p[0] == 0x13 && (p[4] & 0x0F) < 10) {
                props->dropFrame = (p[1] >> 6) & 1;
                found = true;
            }
        });
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForSubcodePacks(frame, s, [&](const uint8_t *p) {
            if (found || p[0] != 0x62)
                return;
            if ((p[4] & 0x0F) >= 10 || (p[4] >> 4) >= 10 || (p[3] & 0x0F) >= 10 || (p[2] & 0x0F) >= 10)
                return;
            found = true;
            uint8_t z = p[1];
            if (z == 0xFF) {
                props->zoneOffset = 1500;
                return;
            }
            int hours = (z & 0x0F) + ((z >> 4) & 3) * 10;
            if (hours > 24) {
                props->zoneOffset = 1500;
                return;
            }
            int minutes = hours * 60 + ((z & 0x40) == 0 ? 30 : 0);
            if (minutes > 720)
                minutes -= 1440;
            props->zoneOffset = minutes;
        });
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForAudioPacks(frame, s, [&](const uint8_t *p) {
            if (found || p[0] != 0x50)
                return;
            found = true;
            props->locked = 1 - (p[1] >> 7);
            switch ((p[4] >> 3) & 7) {
            case 0:
                props->sampleRate = 480;
                break;
            case 1:
                props->sampleRate = 441;
                break;
            case 2:
                props->sampleRate = 320;
                break;
            default:
                break;
            }
            switch (p[4] & 7) {
            case 0:
                props->quantization = 16;
                break;
            case 2:
                props->quantization = 12;
                break;
            case 3:
                props->quantization = 20;
                break;
            default:
                break;
            }
        });
}
