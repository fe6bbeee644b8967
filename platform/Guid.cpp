/*
 * Converts GUIDs between their fields, their text form and a 16-byte stored form. Text lists each
 * field's most significant byte first, while the stored form puts the first three fields least
 * significant byte first. Parsing therefore assembles its bytes differently from FromBytes.
 */
#include "platform/Guid.h"

QString GUID::ToString() const
{
    return QString::fromStdString(ToStdString());
}

std::string GUID::ToStdString() const
{
    // The text takes 38 characters and the terminator one more.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                  Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
    return buf;
}

static int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

std::optional<GUID> GUID::Parse(const QString& input)
{
    QString t = input.trimmed();
    if (t.startsWith('{')) {
        if (!t.endsWith('}')) return std::nullopt;
        t = t.mid(1, t.size() - 2);
    }
    // 8-4-4-4-12
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    uint8_t bytes[16];
    int n = 0;
    for (int i = 0; i < t.size();) {
        if (t[i] == '-') {
            ++i;
            continue;
        }
        // A dash or the end of the text in place of the second digit gives -1 and is refused.
        int hi = HexValue(t[i]), lo = i + 1 < t.size() ? HexValue(t[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // Four of the 36 characters are known to be dashes, so at most 32 digits remain and n
        // cannot pass 16.
        bytes[n++] = uint8_t(hi * 16 + lo);
        i += 2;
    }
    // Extra dashes are skipped above and show up here: two more leave only 15 bytes.
    if (n != 16) return std::nullopt;
    GUID g;
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = uint16_t((bytes[4] << 8) | bytes[5]);
    g.Data3 = uint16_t((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

std::array<uint8_t, 16> GUID::ToBytes() const
{
    // Data1 0x64737664 is stored as 64 76 73 64.
    std::array<uint8_t, 16> b{};
    b[0] = uint8_t(Data1);
    b[1] = uint8_t(Data1 >> 8);
    b[2] = uint8_t(Data1 >> 16);
    b[3] = uint8_t(Data1 >> 24);
    b[4] = uint8_t(Data2);
    b[5] = uint8_t(Data2 >> 8);
    b[6] = uint8_t(Data3);
    b[7] = uint8_t(Data3 >> 8);
    for (int i = 0; i < 8; ++i) b[8 + i] = Data4[i];
    return b;
}

GUID GUID::FromBytes(const uint8_t* p)
{
    GUID g;
    g.Data1 = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    g.Data2 = uint16_t(p[4] | (p[5] << 8));
    g.Data3 = uint16_t(p[6] | (p[7] << 8));
    for (int i = 0; i < 8; ++i) g.Data4[i] = p[8 + i];
    return g;
}
