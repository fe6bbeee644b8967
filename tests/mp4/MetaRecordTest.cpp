// The per-frame camera record: its byte layout, the picture-type sniffers of the three video codings, the
// reordering from decode to presentation order, and the GPS part taken from a location or an NMEA track.
#include <QString>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "mp4/MP4MetaSample.h"
#include "mp4/MP4RawReader.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace {

Bytes NalMetaRecord(uint8_t header, std::initializer_list<uint8_t> body)
{
    Bytes b{header};
    b.insert(b.end(), body);
    return b;
}

// A slice header body starting with first_mb_in_slice = 0 ("1") and the slice_type's Exp-Golomb code.
Bytes SliceBody(int sliceType)
{
    // ue(v) codes: 0 "1", 1 "010", 2 "011", 5 "00110", 6 "00111", 7 "0001000".
    static const char* const kCodes[] = {"1", "010", "011", "00100", "00101", "00110", "00111", "0001000"};
    std::string bits = std::string("1") + kCodes[sliceType] + "1";
    while (bits.size() % 8) bits += "0";
    Bytes b;
    for (size_t i = 0; i < bits.size(); i += 8) b.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    b.resize(b.size() + 16, 0x55); // the rest of the slice
    return b;
}

Bytes StartCoded(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes& u : units) {
        Append(out, {0, 0, 0, 1});
        Append(out, u);
    }
    return out;
}

Bytes LengthPrefixed(std::initializer_list<Bytes> units, int n)
{
    Bytes out;
    for (const Bytes& u : units) {
        for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(u.size() >> (8 * i)));
        Append(out, u);
    }
    return out;
}

} // namespace

TEST(MetaRecord, SampleBytesAreLaidOutAsStoredRecordsNeedThem)
{
    MP4MetaSample s;
    s.frameNumber = 0x0102030405060708LL;
    s.frameTime = -2;
    s.frameType = 2;
    s.gpsPresent = 1;
    s.latitudeValid = s.longitudeValid = s.altitudeValid = 1;
    s.latitude = 128482.2f;
    s.longitude = -3600.0f;
    s.altitude = 12.5f;
    s.gpsHour = 12;
    s.gpsMinute = 34;
    s.gpsSeconds = 56.5f;
    s.gpsYear = 2023;
    s.gpsMonth = 6;
    s.gpsDay = 12;
    uint8_t b[kMP4MetaSampleSize];
    std::memset(b, 0xAA, sizeof b);
    EncodeMP4MetaSample(s, b);
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[7], 0x01);
    EXPECT_EQ(b[8], 0xFE);
    EXPECT_EQ(b[15], 0xFF);
    EXPECT_EQ(b[16], 2);
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(b[21], 0);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[29], 0) << "unused bytes are written as zero";
    float lat;
    std::memcpy(&lat, b + 32, 4);
    EXPECT_EQ(lat, 128482.2f);
    EXPECT_EQ(b[52], 12);
    EXPECT_EQ(b[64], 2023 & 0xFF);
    EXPECT_EQ(b[72], 12);
    const MP4MetaSample back = DecodeMP4MetaSample(b);
    EXPECT_EQ(back.frameNumber, s.frameNumber);
    EXPECT_EQ(back.frameTime, -2);
    EXPECT_EQ(back.longitude, -3600.0f);
    EXPECT_EQ(back.gpsSeconds, 56.5f);
    EXPECT_EQ(back.gpsDay, 12);
    // A short sample reads its missing bytes as zero.
    const MP4MetaSample part = DecodeMP4MetaSample(std::span<const uint8_t>(b, 20));
    EXPECT_EQ(part.frameType, 2);
    EXPECT_EQ(part.gpsPresent, 0);
    static_assert(sizeof(MP4MetaRecord) == 88 && offsetof(MP4MetaRecord, sample) == 8);
}

TEST(MetaRecord, PictureTypesOfTheThreeCodings)
{
    const Bytes sps = NalMetaRecord(0x67, {0x4D, 0x40, 0x1E, 0xAB});
    const Bytes pps = NalMetaRecord(0x68, {0xEE, 0x3C, 0x80});
    const Bytes sei = NalMetaRecord(0x06, {0x05, 0x01, 0x00, 0x80});
    struct Case {
        const char* name;
        Bytes data;
        int lengthSize;
        int32_t expect;
    } cases[] = {
        {"start codes: sets, SEI, IDR slice (I)", StartCoded({sps, pps, sei, Cat({NalMetaRecord(0x65, {}), SliceBody(7)})}), 0, 0},
        {"start codes: P slice", StartCoded({Cat({NalMetaRecord(0x41, {}), SliceBody(5)})}), 0, 1},
        {"start codes: B slice", StartCoded({Cat({NalMetaRecord(0x01, {}), SliceBody(1)})}), 0, 2},
        {"access unit delimiter: its primary_pic_type", StartCoded({NalMetaRecord(0x09, {0xE0}), Cat({NalMetaRecord(0x41, {}), SliceBody(0)})}), 0, 7},
        {"four-byte lengths: SEI then B slice", LengthPrefixed({sei, Cat({NalMetaRecord(0x01, {}), SliceBody(6)})}, 4), 4, 2},
        {"two-byte lengths: I slice", LengthPrefixed({Cat({NalMetaRecord(0x65, {}), SliceBody(2)})}, 2), 2, 0},
        {"a length past the sample", Bytes{0, 0, 0x40, 0, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 4, 255},
        {"a filler unit stops the walk", StartCoded({NalMetaRecord(0x0C, {1, 2, 3}), Cat({NalMetaRecord(0x41, {}), SliceBody(0)})}), 0, 255},
        {"empty", Bytes{}, 4, 255},
    };
    for (Case& c : cases) {
        EXPECT_EQ(GetH264FrameType(c.data.data(), int32_t(c.data.size()), c.lengthSize), c.expect) << c.name;
    }

    // MPEG-4 Part 2: the VOP coding type in the top bits after 00 00 01 B6; a VOL header may come first.
    for (int type = 0; type < 4; ++type) {
        Bytes vop = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB6, uint8_t(type << 6 | 0x11), 0x22, 0x33, 0x44};
        EXPECT_EQ(GetMpeg4FrameType(vop.data(), int32_t(vop.size())), type);
    }
    Bytes noVop(600, 0x11);
    EXPECT_EQ(GetMpeg4FrameType(noVop.data(), int32_t(noVop.size())), 255);

    // MPEG-2: picture_coding_type after the picture start code; other values go on searching.
    for (int code = 1; code <= 3; ++code) {
        Bytes pic = {0, 0, 1, 0xB3, 1, 2, 3, 0, 0, 1, 0, 0x00, uint8_t(code << 3), 0, 0, 0, 0};
        EXPECT_EQ(GetMpeg2FrameType(pic.data(), int32_t(pic.size())), code - 1);
    }
    Bytes reserved = {0, 0, 1, 0, 0, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetMpeg2FrameType(reserved.data(), int32_t(reserved.size())), 255);
}

TEST(MetaRecord, DecodeOrderBecomesPresentationOrderWithNumbersFromTheGroup)
{
    // I0 P3 B1 B2 P6 B4 B5 in decode order (sample indexes 0..6), keys = presentation times.
    struct In {
        int64_t key;
        int32_t index;
        bool sync;
    } in[] = {{0, 0, true}, {3, 1, false}, {1, 2, false}, {2, 3, false}, {6, 4, false}, {4, 5, false}, {5, 6, false}};
    CMP4MetaReorder r;
    CMP4MetaReorder::Queue q;
    bool first = true;
    for (const In& x : in) {
        auto item = std::make_unique<MP4MetaItem>();
        item->start = x.key;
        item->syncPoint = x.sync;
        item->discontinuity = first;
        item->sample.frameNumber = x.index;
        if (first) r.Restart(x.key);
        if (r.Closes(x.key)) {
            r.FlushInto(q);
            r.SetLastKey(x.key);
        }
        EXPECT_TRUE(r.Insert(x.key, item));
        first = false;
    }
    // A second record under a key already held is refused and stays with the caller.
    auto twin = std::make_unique<MP4MetaItem>();
    EXPECT_FALSE(r.Insert(5, twin));
    EXPECT_TRUE(twin);
    r.EndInto(q);
    ASSERT_EQ(q.size(), 8u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(q[size_t(i)]->end);
        EXPECT_EQ(q[size_t(i)]->start, i);
        EXPECT_EQ(q[size_t(i)]->sample.frameNumber, i);
        EXPECT_EQ(q[size_t(i)]->syncPoint, i == 0) << i;
        EXPECT_EQ(q[size_t(i)]->discontinuity, i == 0) << i;
    }
    EXPECT_TRUE(q.back()->end);
}

TEST(MetaRecord, GpsFromTheMovieLocationOrTheNmeaTrack)
{
    // A fixed location with two coordinates: every record carries it, no altitude.
    CMP4Movie none(nullptr);
    none.info.locationCount = 2;
    none.info.latitude = 35.6895f * 3600;
    none.info.longitude = 139.6917f * 3600;
    MP4MetaSample s;
    FillMetaGps(&none, nullptr, 0, s);
    EXPECT_EQ(s.gpsPresent, 1);
    EXPECT_EQ(s.fixedPosition, 1);
    EXPECT_EQ(s.latitudeValid, 1);
    EXPECT_EQ(s.longitudeValid, 1);
    EXPECT_EQ(s.altitudeValid, 0);
    EXPECT_NEAR(s.latitude, 128482.2f, 0.1f);
    MP4MetaSample noLocation;
    none.info.locationCount = 0;
    FillMetaGps(&none, nullptr, 0, noLocation);
    EXPECT_EQ(noLocation.gpsPresent, 0);

    // The NMEA track: the fix of the cue at the frame's time (the test clip's cues change each second).
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media("nmea.mov"))), S_OK);
    CMP4Track* text = reader.GetTextTrack();
    ASSERT_TRUE(text && text->IsNmeaTrack());
    MP4MetaSample a, b;
    FillMetaGps(reader.GetMovie(), text, 5000000, a);
    FillMetaGps(reader.GetMovie(), text, 15000000, b);
    EXPECT_EQ(a.gpsPresent, 1);
    EXPECT_EQ(a.fixedPosition, 0);
    EXPECT_EQ(a.timeValid, 1);
    EXPECT_EQ(a.gpsSeconds, 0.0f);
    EXPECT_EQ(b.gpsSeconds, 1.0f);
    EXPECT_EQ(a.dateValid, 1);
    EXPECT_EQ(a.gpsYear, 2023);
    EXPECT_NEAR(a.latitude, (48 + 7.038 / 60) * 3600, 0.5);
    EXPECT_NEAR(a.speed, 22.4f, 1e-4);
    EXPECT_EQ(a.altitudeValid, 0);

    // $GPGGA gives the altitude; a cue without a fix (status V) leaves every value invalid.
    CMP4RawReader gga;
    ASSERT_EQ(gga.OpenFile(QString::fromStdString(vokt::test::Media("nmea_gga.mov"))), S_OK);
    ASSERT_TRUE(gga.GetTextTrack());
    MP4MetaSample c, v;
    FillMetaGps(gga.GetMovie(), gga.GetTextTrack(), 2000000, c);
    FillMetaGps(gga.GetMovie(), gga.GetTextTrack(), 12000000, v);
    EXPECT_EQ(c.altitudeValid, 1);
    EXPECT_NEAR(c.altitude, 123.4f, 1e-3);
    EXPECT_LT(c.latitude, 0);
    EXPECT_EQ(v.gpsPresent, 1);
    for (uint8_t f : {v.latitudeValid, v.longitudeValid, v.altitudeValid, v.courseValid, v.speedValid, v.timeValid,
                      v.dateValid})
        EXPECT_EQ(f, 0);
}
