/*
 * Builds tiny movies around hand-made video headers and compares what the raw reader reports with
 * the values put in. BitWriter packs the H.264 and MPEG-4 fields, while the MPEG-2 header is
 * spelled out as bytes. WithTrack turns a sample entry and a sample into a one-track movie, and
 * Opened writes it to disk, opens it and holds the answers. The field order in these builders must
 * match the codec standards bit for bit, since one bit too many or too few shifts each field after
 * it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mp4/MP4RawReader.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// Writes bit fields most significant first, with Exp-Golomb codes.
class BitWriter
{
public:
    void Put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
            PutBit((value >> i) & 1);
    }
    // Codes v as n zero bits followed by the n + 1 bits of v + 1. For v = 5, x is 6 (binary 110)
    // and n is 2, which gives 00110.
    void PutUE(uint32_t v)
    {
        // Widened to 64 bits first, so that adding 1 to the largest 32-bit value does not wrap to
        // 0.
        uint64_t x = uint64_t(v) + 1;
        int n = 0;
        while ((x >> n) > 1)
            ++n;
        Put(0, n);
        Put(x, n + 1);
    }
    // Signed values map to unsigned ones as 1, -1, 2, -2 to 1, 2, 3, 4; so -8 is sent as 16.
    void PutSE(int32_t v) { PutUE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // Stop bit and zero padding to a whole byte.
    Bytes Finish()
    {
        PutBit(1);
        while (m_bits % 8)
            PutBit(0);
        return m_bytes;
    }
    // Zero padding without a stop bit, for the MPEG-4 header; Finish is for H.264, where the stop
    // bit marks the end of the data.
    Bytes Padded()
    {
        while (m_bits % 8)
            PutBit(0);
        return m_bytes;
    }

private:
    void PutBit(int b)
    {
        // A new zero byte starts at every eighth bit, so back() exists before a bit is set in it
        // and zero bits need no write.
        if (m_bits % 8 == 0)
            m_bytes.push_back(0);
        if (b)
            m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
        ++m_bits;
    }
    Bytes m_bytes;
    size_t m_bits = 0;
};

// Inserts emulation-prevention bytes into a NAL unit body.
Bytes Escape(const Bytes &rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zero bytes, a byte of 0 to 3 could be read as a start code or an escape, so a
        // 3 goes in front: 0 0 1 becomes 0 0 3 1. The count restarts at the inserted byte, so 0 0
        // 0 0 becomes 0 0 3 0 0.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe a Main profile, level 3.0 picture of 4 x 3 macroblocks, 64 x 48 pixels. An
// aspectIdc of -1 leaves the aspect field out and a timeScale of 0 leaves the timing out.
struct Sps {
    int profile = 77, constraints = 0, level = 30;
    int widthMbs = 4, heightUnits = 3;
    bool frameMbsOnly = true, mbaff = false;
    int aspectIdc = -1, sarW = 0, sarH = 0;
    uint32_t unitsInTick = 0, timeScale = 0;
};

// Writes the fields in the order of the H.264 sequence parameter set. The escape bytes go in last,
// because they depend on the finished bytes and not on the fields.
Bytes MakeSps(const Sps &s)
{
    BitWriter w;
    w.Put(s.profile, 8);
    w.Put(s.constraints, 8);
    w.Put(s.level, 8);
    w.PutUE(0);
    // These profiles carry extra chroma, bit depth and scaling fields. A parser that does not
    // expect them would take them for the fields that follow and get the size wrong.
    if (s.profile == 100 || s.profile == 128 || s.profile == 118) {
        w.PutUE(1); // 4:2:0
        w.PutUE(2); // bit depths 10
        w.PutUE(2);
        w.Put(0, 1);
        w.Put(1, 1); // scaling matrices present
        w.Put(1, 1); // the first list is sent
        // A list starts from scale 8, so a delta of -8 makes the next scale 0 and no further
        // deltas follow.
        w.PutSE(-8); // next scale 0: the list ends at once
        for (int i = 1; i < 8; ++i)
            w.Put(0, 1);
    }
    w.PutUE(0);
    // Picture order count type 2 has no fields of its own, so the reference frame count comes
    // next.
    w.PutUE(2);
    w.PutUE(1);
    w.Put(0, 1);
    w.PutUE(uint32_t(s.widthMbs - 1));
    w.PutUE(uint32_t(s.heightUnits - 1));
    // When this is 0, each height unit covers two macroblock rows, and the field-adaptive flag
    // must follow.
    w.Put(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly)
        w.Put(s.mbaff, 1);
    w.Put(1, 1);
    // No cropping, so 68 macroblock rows are reported as 1088 lines and not 1080.
    w.Put(0, 1);
    bool vui = s.aspectIdc >= 0 || s.timeScale;
    w.Put(vui, 1);
    if (vui) {
        w.Put(s.aspectIdc >= 0, 1);
        if (s.aspectIdc >= 0) {
            w.Put(uint32_t(s.aspectIdc), 8);
            // Only the value 255 is followed by an explicit width and height of the sample.
            if (s.aspectIdc == 255) {
                w.Put(uint32_t(s.sarW), 16);
                w.Put(uint32_t(s.sarH), 16);
            }
        }
        w.Put(0, 3); // overscan, video signal, chroma location
        w.Put(s.timeScale != 0, 1);
        if (s.timeScale) {
            w.Put(s.unitsInTick, 32);
            w.Put(s.timeScale, 32);
            w.Put(1, 1);
        }
        w.Put(0, 3); // no HRD, no picture structure
    }
    Bytes nal = {0x67};
    Append(nal, Escape(w.Finish()));
    return nal;
}

// Opens a generated movie and keeps the answers. hr holds the first failure; if opening fails, the
// format is not asked for and the numbers stay 0.
struct Opened {
    explicit Opened(const MovieLayout &shape)
    {
        // A folder of this test's own: ctest runs the tests of a program side by side.
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string path =
            vokt::test::ScratchDir(std::string("mp4_") + test->test_suite_name() + "_" + test->name()) + "/in.mp4";
        Bytes bytes = MakeMovieFile(shape);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the reader opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
        hr = reader.OpenFile(QString::fromStdString(path));
        if (SUCCEEDED(hr))
            hr = reader.GetVideoFormatInfo(&codec, &profile, &ms, &frames, &width, &height, &ax, &ay, &rotation, &num,
                                           &den, &mode, &scan);
    }
    CMP4RawReader reader;
    HRESULT hr;
    QString codec, profile;
    int64_t ms = 0, frames = 0;
    int32_t width = 0, height = 0, ax = 0, ay = 0, rotation = 0, mode = 0, scan = 0;
    uint32_t num = 0, den = 0;
};

MovieLayout WithTrack(Bytes entry, Bytes sample)
{
    MovieLayout shape;
    TrackLayout t;
    t.sampleEntry = std::move(entry);
    for (int i = 0; i < 5; ++i)
        t.samples.push_back(sample);
    shape.tracks.push_back(t);
    return shape;
}

// The sample entry says 64 x 48 whatever the parameter set holds, so an expected 1920 x 1088 can
// only come from the parameter set.
MovieLayout H264(const Sps &s)
{
    // A four-byte length of 2, then the two bytes of a key-frame slice.
    Bytes slice = {0, 0, 0, 2, 0x65, 0x88};
    return WithTrack(VideoEntry("avc1", 64, 48, Box("avcC", AvcC(MakeSps(s), {0x68, 0xCE, 0x38, 0x80}))), slice);
}

} // namespace

TEST(mp4StreamInfo, H264SequenceParameterSets)
{
    struct Case {
        const char *name;
        Sps sps;
        const char *profile;
        int width, height, ax, ay, scan;
        uint32_t num, den;
    };
    Sps high;
    high.profile = 100;
    high.level = 41;
    high.widthMbs = 120;
    high.heightUnits = 68;
    // H.264 counts two ticks per frame, so the rate is 60000 / (2 * 1001), about 29.97, and it is
    // expected unreduced as 60000/2002.
    high.unitsInTick = 1001;
    high.timeScale = 60000;
    Sps l1b;
    l1b.profile = 66;
    // In Baseline, level 11 together with this constraint flag means level 1b and not 1.1.
    l1b.constraints = 0x10;
    l1b.level = 11;
    Sps stereo = high;
    stereo.profile = 128;
    stereo.level = 40;
    Sps fast;
    fast.unitsInTick = 1;
    fast.timeScale = 500;
    Sps sar;
    sar.aspectIdc = 3;
    Sps noSar;
    noSar.aspectIdc = 255;
    Sps mbaff;
    // Three height units of two macroblock rows each give 3 * 2 * 16 = 96 lines.
    mbaff.frameMbsOnly = false;
    mbaff.mbaff = true;
    const Case cases[] = {
        {"High 1080", high, "High@L4.1", 1920, 1088, 1, 1, 0, 60000, 2002},
        {"Baseline level 1b", l1b, "Baseline@L1b", 64, 48, 1, 1, 0, 25, 1},
        // A profile outside the names still carries chroma fields; reading past them keeps the size right.
        {"Stereo High", stereo, "Unknown@L4.0", 1920, 1088, 1, 1, 0, 60000, 2002},
        {"250 frames per second is discarded", fast, "Main@L3.0", 64, 48, 1, 1, 0, 25, 1},
        {"sample aspect 10:11", sar, "Main@L3.0", 64, 48, 10, 11, 0, 25, 1},
        {"sample aspect 0:0 becomes 1:1", noSar, "Main@L3.0", 64, 48, 1, 1, 0, 25, 1},
        {"field-adaptive frames", mbaff, "Main@L3.0", 64, 96, 1, 1, 1, 25, 1},
    };
    for (const Case &c : cases) {
        Opened o(H264(c.sps));
        ASSERT_EQ(o.hr, S_OK) << c.name;
        EXPECT_EQ(o.profile, c.profile) << c.name;
        EXPECT_EQ(o.width, c.width) << c.name;
        EXPECT_EQ(o.height, c.height) << c.name;
        EXPECT_EQ(o.ax, c.ax) << c.name;
        EXPECT_EQ(o.ay, c.ay) << c.name;
        EXPECT_EQ(o.scan, c.scan) << c.name;
        EXPECT_EQ(o.num, c.num) << c.name;
        EXPECT_EQ(o.den, c.den) << c.name;
        EXPECT_EQ(o.mode, 1) << c.name;
    }
}

TEST(mp4StreamInfo, Mpeg4VideoObjectLayer)
{
    struct Case {
        const char *name;
        bool layerIdentifier;
        int aspect;
        bool interlaced;
        int ax, ay, scan;
    };
    for (const Case &c :
         {Case{"aspect 12:11", false, 2, false, 12, 11, 0}, Case{"with a layer identifier", true, 3, true, 10, 11, 1},
          Case{"reserved aspect", false, 9, false, 1, 1, 0}}) {
        BitWriter w;
        w.Put(0, 1);
        w.Put(1, 8);
        w.Put(c.layerIdentifier, 1);
        // These seven optional bits move the aspect code and everything after it, which the second
        // case checks.
        if (c.layerIdentifier) {
            w.Put(2, 4); // verid
            w.Put(1, 3); // priority
        }
        w.Put(uint32_t(c.aspect), 4);
        w.Put(0, 1); // no control parameters
        w.Put(0, 2); // rectangular
        w.Put(1, 1);
        // Time units per second, with no fixed frame rate after it. The expected 25 frames per
        // second therefore does not come from this number.
        w.Put(30000, 16);
        w.Put(1, 1);
        w.Put(0, 1);
        w.Put(1, 1);
        w.Put(352, 13);
        w.Put(1, 1);
        w.Put(288, 13);
        w.Put(1, 1);
        w.Put(c.interlaced, 1);
        // The start codes of the visual sequence, the object and the layer; 0xF3 after the first
        // is Advanced Simple at level 3. The packed layer fields must follow the last code
        // directly.
        Bytes dsi = {0, 0, 1, 0xB0, 0xF3, 0, 0, 1, 0, 0, 0, 1, 0x20};
        Append(dsi, w.Padded());
        Opened o(WithTrack(VideoEntry("mp4v", 352, 288, Esds(0x20, dsi)), Bytes{0, 0, 1, 0xB6, 0x10}));
        ASSERT_EQ(o.hr, S_OK) << c.name;
        EXPECT_EQ(o.codec, "MPEG-4 Part 2");
        EXPECT_EQ(o.profile, "Advanced Simple@L3") << c.name;
        EXPECT_EQ(o.width, 352) << c.name;
        EXPECT_EQ(o.height, 288) << c.name;
        EXPECT_EQ(o.ax, c.ax) << c.name;
        EXPECT_EQ(o.ay, c.ay) << c.name;
        EXPECT_EQ(o.scan, c.scan) << c.name;
        EXPECT_NEAR(double(o.num) / o.den, 25.0, 1e-9) << c.name;
    }
}

TEST(mp4StreamInfo, Mpeg2SequenceHeaders)
{
    struct Case {
        int aspect, rate;
        int ax, ay;
        uint32_t num, den;
    };
    // Aspect codes give the shape of the whole picture, so the pixel ratio depends on the size:
    // 4:3 over 720 x 480 gives 8:9, and 16:9 gives 32:27. Code 4 is expected as 1:1. A num of 0
    // marks the case that must fail.
    for (const Case &c : {Case{2, 4, 8, 9, 30000, 1001}, Case{3, 3, 32, 27, 25, 1}, Case{4, 1, 1, 1, 24000, 1001},
                          Case{2, 9, 8, 9, 0, 1}}) {
        // Width and height take 12 bits each and share the middle byte: 720 x 480 becomes 2D 01
        // E0.
        Bytes sample = {0,          0,
                        1,          0xB3,
                        720 >> 4,   ((720 & 15) << 4) | (480 >> 8),
                        480 & 0xFF, uint8_t((c.aspect << 4) | c.rate),
                        0xFF,       0xFF,
                        0xE0,       0x00};
        // Sequence extension: Main profile, Main level, interlaced.
        Append(sample, {0, 0, 1, 0xB5, 0x14, 0x82, 0, 1, 0, 0});
        Append(sample, {0, 0, 1, 0xB8});
        // Fills the sample past the 1023-byte limit tested below; 0x55 cannot form another start
        // code.
        sample.resize(2048, 0x55);
        Opened o(WithTrack(VideoEntry("m2v1", 720, 480), sample));
        if (c.num == 0) {
            EXPECT_TRUE(FAILED(o.hr)) << "a reserved frame-rate code leaves no rate to divide by";
            continue;
        }
        ASSERT_EQ(o.hr, S_OK) << c.aspect;
        EXPECT_EQ(o.codec, "MPEG-2");
        EXPECT_EQ(o.profile, "Main@Main");
        EXPECT_EQ(o.width, 720);
        EXPECT_EQ(o.height, 480);
        EXPECT_EQ(o.ax, c.ax) << c.aspect;
        EXPECT_EQ(o.ay, c.ay) << c.aspect;
        EXPECT_EQ(o.num, c.num) << c.rate;
        EXPECT_EQ(o.den, c.den) << c.rate;
        EXPECT_EQ(o.scan, 1);
    }
    // A first key frame of 1023 bytes or less is not taken for a sequence header.
    Bytes tiny = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x00};
    // These twelve bytes equal the sequence header of the first case above, so the header's own
    // fields are not the reason for the refusal.
    Opened o(WithTrack(VideoEntry("m2v1", 720, 480), tiny));
    EXPECT_EQ(o.hr, E_UNEXPECTED);
}
