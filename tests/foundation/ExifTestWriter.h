#pragma once
// Builds EXIF blocks for tests: directories of tagged values in either byte order, wrapped in an
// APP1 segment and put into a real JPEG made by the Qt image writer.
#include <QBuffer>
#include <algorithm>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vokt::test {

struct ExifTestEntry {
    uint16_t tag;
    uint16_t format;
    uint32_t count;
    std::vector<uint8_t> value; // bytes of the value in the block's byte order
    int subDirectory = -1;      // for 0x8769/0xA005: index of the directory the offset points at
};

struct ExifTestDirectory {
    std::vector<ExifTestEntry> entries;
    int next = -1; // index of the linked directory, -1 for none
};

class ExifBlockWriter {
public:
    explicit ExifBlockWriter(bool motorola) : m_motorola(motorola) {}

    std::vector<uint8_t> U16(uint16_t v) const
    {
        return m_motorola ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)} : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
    }
    std::vector<uint8_t> U32(uint32_t v) const
    {
        std::vector<uint8_t> b = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        if (!m_motorola) std::reverse(b.begin(), b.end());
        return b;
    }
    std::vector<uint8_t> Rational(int32_t num, int32_t den) const
    {
        auto b = U32(uint32_t(num));
        const auto d = U32(uint32_t(den));
        b.insert(b.end(), d.begin(), d.end());
        return b;
    }
    static std::vector<uint8_t> Ascii(const std::string& s)
    {
        std::vector<uint8_t> b(s.begin(), s.end());
        b.push_back(0);
        return b;
    }
    ExifTestEntry Text(uint16_t tag, const std::string& s) const { return {tag, 2, uint32_t(s.size() + 1), Ascii(s)}; }
    ExifTestEntry Short(uint16_t tag, uint16_t v) const
    {
        auto b = U16(v);
        b.resize(4, 0);
        return {tag, 3, 1, b};
    }
    ExifTestEntry Rat(uint16_t tag, int32_t num, int32_t den, bool signedRational = false) const
    {
        return {tag, uint16_t(signedRational ? 10 : 5), 1, Rational(num, den)};
    }
    ExifTestEntry Pointer(uint16_t tag, int directory) const { return {tag, 4, 1, U32(0), directory}; }

    // The TIFF block: header, then the directories in order, each followed by its long values.
    std::vector<uint8_t> Block(const std::vector<ExifTestDirectory>& dirs) const
    {
        std::vector<size_t> dirOffset(dirs.size());
        size_t at = 8;
        for (size_t i = 0; i < dirs.size(); ++i) {
            dirOffset[i] = at;
            at += 2 + 12 * dirs[i].entries.size() + 4;
            for (const auto& e : dirs[i].entries)
                if (e.value.size() > 4) at += e.value.size();
        }
        std::vector<uint8_t> out = m_motorola ? std::vector<uint8_t>{'M', 'M'} : std::vector<uint8_t>{'I', 'I'};
        Append(out, U16(42));
        Append(out, U32(8));
        for (size_t i = 0; i < dirs.size(); ++i) {
            const auto& d = dirs[i];
            size_t dataAt = dirOffset[i] + 2 + 12 * d.entries.size() + 4;
            std::vector<uint8_t> data;
            Append(out, U16(uint16_t(d.entries.size())));
            for (const auto& e : d.entries) {
                Append(out, U16(e.tag));
                Append(out, U16(e.format));
                Append(out, U32(e.count));
                if (e.subDirectory >= 0) {
                    Append(out, U32(uint32_t(dirOffset[size_t(e.subDirectory)])));
                } else if (e.value.size() > 4) {
                    Append(out, U32(uint32_t(dataAt)));
                    Append(data, e.value);
                    dataAt += e.value.size();
                } else {
                    auto v = e.value;
                    v.resize(4, 0);
                    Append(out, v);
                }
            }
            Append(out, U32(d.next >= 0 ? uint32_t(dirOffset[size_t(d.next)]) : 0));
            Append(out, data);
        }
        return out;
    }

    static void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

private:
    bool m_motorola;
};

// An APP1 segment (marker included) holding "Exif\0\0" and the block.
inline std::vector<uint8_t> ExifApp1(const std::vector<uint8_t>& block)
{
    const size_t length = 2 + 6 + block.size();
    std::vector<uint8_t> seg = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    const char exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), exif, exif + 6);
    seg.insert(seg.end(), block.begin(), block.end());
    return seg;
}

// A small JPEG from the Qt image writer, with `app1` put right after its start-of-image marker.
inline std::vector<uint8_t> JpegWithSegment(const std::vector<uint8_t>& app1)
{
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.write(image);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.end());
    out.insert(out.begin() + 2, app1.begin(), app1.end());
    return out;
}

} // namespace vokt::test
