/*
 * Produces H.264 byte streams from the inside out. Parameter sets start as bits: SpsRbsp writes a
 * recipe through a BitWriter and closes it with the stop bit. SEI data is built from whole bytes,
 * each message framed with its type and size. Both paths end in MakeNal, which escapes the payload
 * and puts start code and header in front, so escaping happens once and last.
 */
#pragma once
// Builds H.264 syntax for tests: a bit writer with Exp-Golomb codes, emulation prevention,
// sequence parameter sets with chosen fields, and SEI NAL units.
#include <cstdint>
#include <string>
#include <vector>

namespace vokt::test {

class BitWriter {
public:
    // The most significant of the low n bits goes first and higher bits of value are dropped; n =
    // 0 writes nothing, which UE needs for 0.
    void Bits(uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
    }
    void Bit(unsigned b)
    {
        if (m_used == 0) m_bytes.push_back(0);
        if (b) m_bytes.back() |= uint8_t(0x80 >> m_used);
        m_used = (m_used + 1) % 8;
    }
    void UE(uint32_t v)
    {
        const uint64_t code = uint64_t(v) + 1;
        int len = 0;
        while ((code >> len) > 1) ++len;
        // The zeros announce the length of the code: v = 4 gives code 5, len 2 and the bits 00
        // 101.
        Bits(0, len);
        Bits(code, len + 1);
    }
    // Positive values take the odd codes and the rest the even ones: 1, -1, 2, -2 become 1, 2, 3,
    // 4.
    void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    // rbsp_trailing_bits
    void Trailing()
    {
        // On a byte boundary this opens a new byte, so an aligned payload gains a whole 0x80.
        Bit(1);
        while (m_used != 0) Bit(0);
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    // Bits taken in the last byte, 0 to 7; 0 makes the next bit open a new byte.
    int m_used = 0;
};

// Inserts 0x03 after every two zero bytes that precede a byte of 0 to 3.
inline std::vector<uint8_t> EscapeRbsp(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The count restarts, then the byte just escaped counts too: five zeros become 00 00
            // 03 00 00 03 00.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline std::vector<uint8_t> MakeNal(uint8_t header, const std::vector<uint8_t>& rbsp, bool fourByteStart = true)
{
    std::vector<uint8_t> nal;
    if (fourByteStart) nal.push_back(0);
    nal.insert(nal.end(), {0, 0, 1, header});
    const auto esc = EscapeRbsp(rbsp);
    nal.insert(nal.end(), esc.begin(), esc.end());
    return nal;
}

// The defaults give a 1920x1088 progressive picture: 120 by 68 macroblocks of 16. With
// frameMbsOnly false a map unit covers two macroblock rows, so the same 68 means 2176 lines.
struct SpsRecipe {
    int profile = 100;
    int constraintFlags = 0;
    int level = 40;
    int chromaFormat = 1;
    bool scalingMatrix = false;
    int pocType = 0;
    uint32_t pocCycle = 0; // POC type 1 cycle length
    int widthMbs = 120, heightMapUnits = 68;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool cropping = false;
    bool vui = false;
    int aspectIdc = 0; // 0: no aspect info
    int sarW = 0, sarH = 0;
    uint32_t unitsInTick = 0, timeScale = 0; // 0: no timing info
    bool nalHrd = false;
    uint32_t cpbCountMinus1 = 1; // the writer writes two CPBs whatever this says
    int cpbRemovalDelayLength = 24, dpbOutputDelayLength = 24, timeOffsetLength = 24;
    bool picStruct = false;
};

// The SPS RBSP (after the NAL header byte).
inline std::vector<uint8_t> SpsRbsp(const SpsRecipe& s)
{
    BitWriter w;
    w.Bits(s.profile, 8);
    w.Bits(s.constraintFlags, 8);
    w.Bits(s.level, 8);
    w.UE(0);
    const int p = s.profile;
    // Only these profiles carry the chroma, bit depth and scaling fields; for others chromaFormat
    // and scalingMatrix have no effect on the output.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86) {
        w.UE(s.chromaFormat);
        if (s.chromaFormat == 3) w.Bit(0);
        w.UE(0);
        w.UE(0);
        w.Bit(0);
        w.Bit(s.scalingMatrix);
        if (s.scalingMatrix) {
            const int lists = s.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const bool present = i % 2 == 0;
                w.Bit(present);
                if (!present) continue;
                // A list of deltas: +1 for every entry (never reaches next = 0).
                const int size = i < 6 ? 16 : 64;
                // Scales start from 8, so a 64-entry list runs from 8 to 71 and a reader consumes
                // every delta.
                for (int j = 0; j < size; ++j) w.SE(j == 0 ? 0 : 1);
            }
        }
    }
    w.UE(0); // log2_max_frame_num_minus4
    w.UE(s.pocType);
    if (s.pocType == 0) {
        w.UE(2);
    } else if (s.pocType == 1) {
        w.Bit(0);
        w.SE(-1);
        w.SE(2);
        w.UE(s.pocCycle);
        for (uint32_t i = 0; i < s.pocCycle; ++i) w.SE(int32_t(i % 5) - 2);
    }
    w.UE(4);
    w.Bit(0);
    w.UE(s.widthMbs - 1);
    w.UE(s.heightMapUnits - 1);
    w.Bit(s.frameMbsOnly);
    if (!s.frameMbsOnly) w.Bit(s.mbaff);
    w.Bit(1); // direct_8x8_inference_flag
    w.Bit(s.cropping);
    if (s.cropping) {
        w.UE(0);
        w.UE(0);
        w.UE(0);
        // Bottom crop, in units of two lines for 4:2:0 frame pictures: 4 units take 1088 down to
        // 1080.
        w.UE(4);
    }
    w.Bit(s.vui);
    if (s.vui) {
        w.Bit(s.aspectIdc != 0);
        if (s.aspectIdc) {
            w.Bits(s.aspectIdc, 8);
            if (s.aspectIdc == 255) {
                w.Bits(s.sarW, 16);
                w.Bits(s.sarH, 16);
            }
        }
        w.Bit(0); // overscan
        w.Bit(1); // video signal type with colour description
        w.Bits(5, 3);
        w.Bit(0);
        w.Bit(1);
        w.Bits(0x010101, 24);
        w.Bit(0); // chroma loc
        w.Bit(s.timeScale != 0);
        if (s.timeScale) {
            w.Bits(s.unitsInTick, 32);
            w.Bits(s.timeScale, 32);
            w.Bit(1);
        }
        w.Bit(s.nalHrd);
        if (s.nalHrd) {
            // Any value but 1 disagrees with the two entries below, so a reader that follows it
            // misreads what comes after.
            w.UE(s.cpbCountMinus1);
            w.Bits(4, 4);
            w.Bits(6, 4);
            for (int i = 0; i < 2; ++i) {
                w.UE(1000);
                w.UE(2000);
                w.Bit(0);
            }
            w.Bits(23, 5);
            w.Bits(s.cpbRemovalDelayLength - 1, 5);
            w.Bits(s.dpbOutputDelayLength - 1, 5);
            // Written as it is, so 0 to 31 fit; the two lengths above are stored less one and fit
            // 1 to 32.
            w.Bits(s.timeOffsetLength, 5);
        }
        w.Bit(0); // vcl hrd
        if (s.nalHrd) w.Bit(0);
        w.Bit(s.picStruct);
        w.Bit(0); // bitstream_restriction_flag
    }
    w.Trailing();
    return w.Bytes();
}

inline std::vector<uint8_t> SpsNal(const SpsRecipe& s) { return MakeNal(0x67, SpsRbsp(s)); }

// One SEI message: type and size with 0xFF extension bytes.
inline void AppendSeiMessage(std::vector<uint8_t>& out, unsigned type, const std::vector<uint8_t>& payload)
{
    for (; type >= 255; type -= 255) out.push_back(0xFF);
    // The last byte is written even when it is 0: a type of 255 becomes FF 00, 300 becomes FF 2D.
    out.push_back(uint8_t(type));
    size_t size = payload.size();
    for (; size >= 255; size -= 255) out.push_back(0xFF);
    out.push_back(uint8_t(size));
    out.insert(out.end(), payload.begin(), payload.end());
}

struct MdpmTestEntry {
    uint8_t tag;
    uint8_t d0, d1, d2, d3;
};

// User-data-unregistered payload: 16-byte UUID, "MDPM", count, entries.
inline std::vector<uint8_t> MdpmPayload(const std::vector<MdpmTestEntry>& entries, uint8_t uuidFill = 0x17,
                                        const char* magic = "MDPM")
{
    std::vector<uint8_t> p(16, uuidFill);
    p.insert(p.end(), magic, magic + 4);
    p.push_back(uint8_t(entries.size()));
    for (const auto& e : entries) p.insert(p.end(), {e.tag, e.d0, e.d1, e.d2, e.d3});
    return p;
}

// An SEI NAL unit (with start code) holding the given messages, escaped.
inline std::vector<uint8_t> SeiNal(const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& messages)
{
    std::vector<uint8_t> rbsp;
    for (const auto& [type, payload] : messages) AppendSeiMessage(rbsp, type, payload);
    rbsp.push_back(0x80);
    return MakeNal(0x06, rbsp);
}

// Keeps the last two decimal digits: 59 gives 0x59, 2019 gives 0x19.
inline uint8_t ToBcd(int v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

} // namespace vokt::test
