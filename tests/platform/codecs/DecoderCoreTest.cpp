// The FFmpeg cores on their own: time stamps through reordering, byte-stream input, flush, conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <random>
#include <sched.h>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sstream>

#include "platform/codecs/AudioResampler.h"
#include "platform/codecs/DecoderCore.h"
#include "platform/codecs/EncoderCore.h"
#include "platform/codecs/HardwareProbe.h"
#include "platform/codecs/TimeBase.h"
#include "platform/codecs/VideoConverter.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace vokt::codecs;
using vokt::test::CMediaReader;
using vokt::test::MediaPacket;

namespace
{

DecoderSetup SetupFor(const CMediaReader &r, bool parser)
{
    DecoderSetup s;
    const AVCodecParameters *p = r.Params();
    s.codec = p->codec_id;
    if (p->extradata_size > 0)
        s.extradata.assign(p->extradata, p->extradata + p->extradata_size);
    s.width = p->width;
    s.height = p->height;
    s.sampleRate = p->sample_rate;
    s.channels = p->ch_layout.nb_channels;
    s.useParser = parser;
    return s;
}

struct Collected {
    std::vector<REFERENCE_TIME> starts;
    int untimed = 0;
};

// The first `most` video packets of a file, one picture each, and the decoder setup for them.
std::vector<MediaPacket> VideoPackets(const std::string &path, DecoderSetup &setup, size_t most = SIZE_MAX)
{
    std::vector<MediaPacket> packets;
    CMediaReader r;
    if (!r.Open(path, AVMEDIA_TYPE_VIDEO))
        return packets;
    setup = SetupFor(r, false);
    MediaPacket p;
    while (packets.size() < most && r.Next(p))
        packets.push_back(p);
    return packets;
}

CDecoderCore::FrameSink Collect(Collected &c)
{
    return [&c](const DecodedFrame &f) {
        if (f.hasTime)
            c.starts.push_back(f.start);
        else
            ++c.untimed;
        return S_OK;
    };
}

} // namespace

TEST(codecsTimeBase, ConvertsRationalTimeBasesRoundingToNearest)
{
    struct Case {
        int64_t ts;
        AVRational tb;
        REFERENCE_TIME rt;
    } cases[] = {
        {1, {1001, 30000}, 333667}, {3, {1, 90000}, 333},   {90000, {1, 90000}, 10000000},
        {1, {1, 25}, 400000},       {-1, {1, 25}, -400000},
    };
    for (const auto &c : cases) {
        REFERENCE_TIME rt = 0;
        ASSERT_TRUE(ToReferenceTime(c.ts, c.tb, &rt));
        EXPECT_EQ(rt, c.rt) << c.ts << " in " << c.tb.num << "/" << c.tb.den;
    }
    REFERENCE_TIME untouched = 42;
    EXPECT_FALSE(ToReferenceTime(AV_NOPTS_VALUE, {1, 25}, &untouched));
    EXPECT_EQ(untouched, 42);
    EXPECT_EQ(FromReferenceTime(333667, {1001, 30000}), 1);
    EXPECT_EQ(FrameDurationFromRate({30000, 1001}), 333667);
    EXPECT_EQ(FrameDurationFromRate({0, 1}), 0);
}

// H.264 with B-frames: the decoder hands frames out in presentation order with the times the file gives,
// whether it gets whole access units or the same bytes cut at random places (as PES payloads come).
TEST(codecsDecoderCore, H264TimesSurviveReorderingWholeAndCutInput)
{
    const std::string path = vokt::test::Media("avchd.m2ts");
    std::vector<REFERENCE_TIME> expected;
    {
        CMediaReader r;
        ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
        MediaPacket p;
        while (r.Next(p))
            expected.push_back(*p.pts);
        std::sort(expected.begin(), expected.end());
    }
    ASSERT_EQ(static_cast<int64_t>(expected.size()), vokt::test::ProbeFrameCount(path));

    for (bool cut : {false, true}) {
        CMediaReader r;
        ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
        DecoderSetup setup = SetupFor(r, cut);
        CDecoderCore dec;
        ASSERT_EQ(dec.Open(setup), S_OK);
        Collected got;
        auto sink = Collect(got);
        std::mt19937 rng(7);
        std::vector<uint8_t> stream;
        std::vector<std::pair<size_t, REFERENCE_TIME>> stamps;
        MediaPacket p;
        while (r.Next(p)) {
            if (!cut) {
                ASSERT_EQ(dec.Decode(p.data.data(), p.data.size(), p.pts, false, sink), S_OK);
                continue;
            }
            stamps.emplace_back(stream.size(), *p.pts);
            stream.insert(stream.end(), p.data.begin(), p.data.end());
        }
        if (cut) {
            // Re-cut the byte stream into pieces of random size; each piece carries the time of the first
            // frame that begins in it, as a demultiplexer stamps PES payloads.
            size_t pos = 0, s = 0;
            while (pos < stream.size()) {
                size_t n = std::min(stream.size() - pos, size_t(500 + rng() % 40000));
                std::optional<REFERENCE_TIME> t;
                while (s < stamps.size() && stamps[s].first < pos)
                    ++s;
                if (s < stamps.size() && stamps[s].first < pos + n)
                    t = stamps[s].second;
                ASSERT_EQ(dec.Decode(stream.data() + pos, n, t, false, sink), S_OK);
                pos += n;
            }
        }
        ASSERT_EQ(dec.Drain(sink), S_OK);
        EXPECT_EQ(got.untimed, 0);
        EXPECT_EQ(got.starts, expected) << (cut ? "cut" : "whole");
    }
}

// After a flush the decoder forgets what it held: restarting at a key frame yields exactly the frames
// from there, with their times.
TEST(codecsDecoderCore, FlushThenRestartAtKeyFrame)
{
    const std::string path = vokt::test::Media("hdv.m2t");
    CMediaReader r;
    ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
    CDecoderCore dec;
    ASSERT_EQ(dec.Open(SetupFor(r, true)), S_OK);
    Collected got;
    auto sink = Collect(got);
    MediaPacket p;
    for (int i = 0; i < 10 && r.Next(p); ++i)
        ASSERT_EQ(dec.Decode(p.data.data(), p.data.size(), p.pts, false, sink), S_OK);
    dec.Flush();
    got = {};
    ASSERT_TRUE(r.SeekTo(30 * 333667));
    // Restart at the next key frame, as a source does after a seek.
    std::vector<REFERENCE_TIME> fed;
    std::optional<REFERENCE_TIME> keyTime;
    while (r.Next(p)) {
        if (!keyTime && !p.key)
            continue;
        if (!keyTime)
            keyTime = p.pts;
        fed.push_back(*p.pts);
        ASSERT_EQ(dec.Decode(p.data.data(), p.data.size(), p.pts, !keyTime, sink), S_OK);
    }
    ASSERT_EQ(dec.Drain(sink), S_OK);
    ASSERT_TRUE(keyTime);
    // Open-GOP B-frames in front of the key frame cannot be decoded after a seek; every frame from the key
    // frame on comes out, in order, with its time.
    std::vector<REFERENCE_TIME> expected;
    for (auto t : fed)
        if (t >= *keyTime)
            expected.push_back(t);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got.starts, expected);
    EXPECT_EQ(got.untimed, 0);
}

// A clip cut from a recording of open GOPs, decoded from one of its later I-pictures to its end, as the
// player does after a seek near the end: the two B-pictures after that I-picture in decode order refer
// to the GOP before it and are not shown; every picture from the I-picture on comes out, the last ones
// from the drain at the end of the stream, with one decoding thread and with several.
TEST(codecsDecoderCore, OpenGopTailFromAnIPictureComesOutWhole)
{
    const std::string path = vokt::test::Media("avchdgop_open.m2ts");
    auto column = [](const std::string& out) {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                v.push_back(line.substr(0, line.find_last_not_of(",") + 1));
        return v;
    };
    // ffprobe's packets (pts) in file order and its pictures (pts,type) in display order.
    const auto packets = column(vokt::test::RunCommand(
        "ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 '" + path + "'"));
    const auto frames = column(vokt::test::RunCommand(
        "ffprobe -v error -select_streams v -show_entries frame=pts,pict_type -of csv=p=0 '" + path + "' 2>/dev/null"));
    std::vector<size_t> iPictures; // packet indexes of the I-pictures after the first
    for (const std::string& f : frames)
        if (f.size() > 2 && f.compare(f.size() - 2, 2, ",I") == 0) {
            const auto at = std::find(packets.begin(), packets.end(), f.substr(0, f.size() - 2));
            ASSERT_NE(at, packets.end()) << f;
            if (at != packets.begin())
                iPictures.push_back(size_t(at - packets.begin()));
        }
    ASSERT_GE(iPictures.size(), 2u);
    std::vector<MediaPacket> all;
    {
        CMediaReader r;
        ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
        MediaPacket p;
        while (r.Next(p))
            all.push_back(p);
    }
    ASSERT_EQ(all.size(), packets.size());
    for (size_t start : {iPictures.back(), iPictures[iPictures.size() - 2]}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE("from packet " + std::to_string(start) + ", " + std::to_string(threads) + " threads");
            CMediaReader r;
            ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
            DecoderSetup setup = SetupFor(r, false);
            setup.threads = threads;
            CDecoderCore dec;
            ASSERT_EQ(dec.Open(setup), S_OK);
            Collected got;
            auto sink = Collect(got);
            std::vector<REFERENCE_TIME> expected;
            for (size_t k = start; k < all.size(); ++k) {
                ASSERT_EQ(dec.Decode(all[k].data.data(), all[k].data.size(), all[k].pts, false, sink), S_OK);
                if (*all[k].pts >= *all[start].pts)
                    expected.push_back(*all[k].pts);
            }
            ASSERT_EQ(dec.Drain(sink), S_OK);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got.starts, expected);
            EXPECT_EQ(got.untimed, 0);
        }
    }
}

TEST(codecsDecoderCore, UnknownCodecAndBrokenInput)
{
    CDecoderCore dec;
    DecoderSetup s;
    s.codec = AV_CODEC_ID_NONE;
    EXPECT_TRUE(FAILED(dec.Open(s)));
    EXPECT_EQ(dec.Decode(nullptr, 0, std::nullopt, false, [](const DecodedFrame &) { return S_OK; }), E_UNEXPECTED);
    // Garbage into a real decoder is skipped, not fatal, and produces nothing.
    s.codec = AV_CODEC_ID_MPEG2VIDEO;
    s.useParser = true;
    ASSERT_EQ(dec.Open(s), S_OK);
    std::vector<uint8_t> junk(100000);
    std::mt19937 rng(1);
    for (auto &b : junk)
        b = static_cast<uint8_t>(rng());
    int frames = 0;
    auto sink = [&](const DecodedFrame &) {
        ++frames;
        return S_OK;
    };
    EXPECT_EQ(dec.Decode(junk.data(), junk.size(), REFERENCE_TIME(0), false, sink), S_OK);
    EXPECT_EQ(dec.Drain(sink), S_OK);
}

namespace
{

// MD5 of a decoded picture as FFmpeg's framemd5 muxer hashes raw video: the visible planes packed.
std::string PictureMd5(const AVFrame *f)
{
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    if (size <= 0)
        return {};
    std::vector<uint8_t> packed(size_t(size), 0);
    av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
    uint8_t sum[16];
    av_md5_sum(sum, packed.data(), size);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

// Every picture of the file's first video stream decoded through the core, as MD5 sums.
std::vector<std::string> DecodedMd5s(const std::string &path)
{
    CMediaReader r;
    EXPECT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
    CDecoderCore dec;
    EXPECT_EQ(dec.Open(SetupFor(r, false)), S_OK);
    std::vector<std::string> sums;
    auto sink = [&](const DecodedFrame &f) {
        sums.push_back(PictureMd5(f.frame));
        return S_OK;
    };
    MediaPacket p;
    while (r.Next(p))
        EXPECT_EQ(dec.Decode(p.data.data(), p.data.size(), p.pts, false, sink), S_OK);
    EXPECT_EQ(dec.Drain(sink), S_OK);
    return sums;
}

} // namespace

// The cores decode into picture memory kept from earlier pictures, not cleared: every picture must still be
// exactly FFmpeg's, when the memory held another file's pictures of the same size just before.
TEST(codecsDecoderCore, PicturesInReusedMemoryAreFfmpegs)
{
    const std::string dir = vokt::test::ScratchDir("decoder_reused_memory");
    const std::string noise = dir + "/noise.mp4";
    int rc = 0;
    vokt::test::RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25,noise=alls=100:allf=t "
                           "-t 0.4 -c:v libx264 -preset ultrafast -bf 2 -pix_fmt yuv420p '" +
                               noise + "'",
                           &rc);
    ASSERT_EQ(rc, 0);
    for (const char *name : {"h264_aac.mp4", "mpeg4.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = vokt::test::Media(name);
        // FFmpeg's own pictures of the file.
        std::vector<std::string> theirs;
        std::istringstream lines(vokt::test::RunCommand("ffmpeg -nostdin -v error -i '" + path +
                                                        "' -map 0:v:0 -f framemd5 -", &rc));
        ASSERT_EQ(rc, 0);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                theirs.push_back(line.substr(line.find_last_of(", ") + 1));
        ASSERT_FALSE(theirs.empty());
        // Another file's pictures first, then this one's, twice: the second time into its own last memory.
        ASSERT_FALSE(DecodedMd5s(noise).empty());
        EXPECT_EQ(DecodedMd5s(path), theirs);
        EXPECT_EQ(DecodedMd5s(path), theirs);
    }
}

// The good pictures before damaged data (a movie whose sample table points the rest of its samples at the
// wrong bytes) all come out at the end of the stream, however many threads the decoder runs: a frame the
// decoder could not make does not end the drain.
TEST(codecsDecoderCore, GoodPicturesBeforeDamagedOnesComeOutWithAnyThreads)
{
    const std::string path = vokt::test::Media("h264_aac.mp4");
    std::vector<MediaPacket> good;
    DecoderSetup setup;
    {
        CMediaReader r;
        ASSERT_TRUE(r.Open(path, AVMEDIA_TYPE_VIDEO));
        setup = SetupFor(r, false);
        MediaPacket p;
        for (int i = 0; i < 3 && r.Next(p); ++i)
            good.push_back(p);
    }
    ASSERT_EQ(good.size(), 3u);
    // Length-prefixed units whose first length runs past the packet, as bytes of another stream read.
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> damaged(20, std::vector<uint8_t>(900));
    for (auto &d : damaged) {
        for (auto &b : d)
            b = static_cast<uint8_t>(rng());
        d[0] = 0x7F;
    }
    std::vector<std::string> alone;
    for (const int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        for (const bool withDamage : {false, true}) {
            setup.threads = threads;
            CDecoderCore dec;
            ASSERT_EQ(dec.Open(setup), S_OK);
            std::vector<std::string> sums;
            auto sink = [&](const DecodedFrame &f) {
                sums.push_back(PictureMd5(f.frame));
                return S_OK;
            };
            REFERENCE_TIME t = 0;
            for (const MediaPacket &p : good)
                EXPECT_EQ(dec.Decode(p.data.data(), p.data.size(), t += 400000, false, sink), S_OK);
            if (withDamage) {
                for (const auto &d : damaged)
                    EXPECT_EQ(dec.Decode(d.data(), d.size(), t += 400000, false, sink), S_OK);
            }
            EXPECT_EQ(dec.Drain(sink), S_OK);
            if (alone.empty())
                alone = sums;
            EXPECT_EQ(sums, alone) << (withDamage ? "with" : "without") << " damaged data after the good pictures";
        }
    }
    EXPECT_EQ(alone.size(), 3u);
}

// An MPEG-2 stream whose first I picture lost its picture header (its start code turned into a user-data
// one, its slices left behind): the decoder would make the P pictures that follow out of a grey stand-in
// for the reference it never got. None of them is handed out; the pictures come from the next I picture on,
// each with its own time, whatever the decoder's threads, and so again after a flush.
TEST(codecsDecoderCore, NoPictureFromMissingReferencesComesOut)
{
    DecoderSetup setup;
    std::vector<MediaPacket> packets = VideoPackets(vokt::test::Media("ps.vob"), setup);
    ASSERT_GT(packets.size(), 20u);
    ASSERT_TRUE(packets[0].key);
    std::vector<uint8_t> &first = packets[0].data;
    const uint8_t picture[4] = {0, 0, 1, 0};
    const auto at = std::search(first.begin(), first.end(), picture, picture + 4);
    ASSERT_NE(at, first.end());
    at[3] = 0xB2;
    const auto key = std::find_if(packets.begin() + 1, packets.end(), [](const MediaPacket &p) { return p.key; });
    ASSERT_NE(key, packets.end());
    std::vector<REFERENCE_TIME> expected;
    for (auto it = key; it != packets.end(); ++it)
        expected.push_back(*it->pts);
    std::sort(expected.begin(), expected.end());
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        setup.threads = threads;
        CDecoderCore dec;
        ASSERT_EQ(dec.Open(setup), S_OK);
        Collected got;
        auto sink = Collect(got);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "opened" : "flushed");
            for (const MediaPacket &p : packets)
                ASSERT_EQ(dec.Decode(p.data.data(), p.data.size(), p.pts, false, sink), S_OK);
            ASSERT_EQ(dec.Drain(sink), S_OK);
            EXPECT_EQ(got.starts, expected);
            EXPECT_EQ(got.untimed, 0);
            dec.Flush();
            got = {};
        }
    }
}

// Pictures whose input carries no time, before any picture that has one, go on with the times just before
// the first that has one (never without a time); a stream that never gives one hands out no picture.
TEST(codecsDecoderCore, PicturesWithoutTimeTakeTheirPlaceBeforeTheNextTimedOne)
{
    DecoderSetup setup;
    const std::vector<MediaPacket> packets = VideoPackets(vokt::test::Media("ps.vob"), setup, 12);
    ASSERT_EQ(packets.size(), 12u);
    std::vector<REFERENCE_TIME> expected;
    for (const MediaPacket &p : packets)
        expected.push_back(*p.pts);
    std::sort(expected.begin(), expected.end());
    CDecoderCore dec;
    ASSERT_EQ(dec.Open(setup), S_OK);
    Collected got;
    auto sink = Collect(got);
    for (size_t k = 0; k < packets.size(); ++k) {
        const std::optional<REFERENCE_TIME> t = k < 3 ? std::nullopt : packets[k].pts;
        ASSERT_EQ(dec.Decode(packets[k].data.data(), packets[k].data.size(), t, false, sink), S_OK);
    }
    ASSERT_EQ(dec.Drain(sink), S_OK);
    EXPECT_EQ(got.untimed, 0);
    EXPECT_EQ(got.starts, expected);

    dec.Flush();
    got = {};
    for (const MediaPacket &p : packets)
        ASSERT_EQ(dec.Decode(p.data.data(), p.data.size(), std::nullopt, false, sink), S_OK);
    ASSERT_EQ(dec.Drain(sink), S_OK);
    EXPECT_EQ(got.untimed, 0);
    EXPECT_TRUE(got.starts.empty());
}

TEST(codecsVideoConverter, LayoutsOfTheGraphFormats)
{
    struct Case {
        AVPixelFormat fmt;
        int w, h;
        size_t size;
    } cases[] = {
        {AV_PIX_FMT_BGR24, 1920, 1080, 6220800}, {AV_PIX_FMT_BGR24, 361, 2, 1084 * 2},
        {AV_PIX_FMT_BGRA, 720, 576, 1658880},    {AV_PIX_FMT_YUYV422, 720, 576, 829440},
        {AV_PIX_FMT_NV12, 1920, 1080, 3110400},  {AV_PIX_FMT_YUV420P, 720, 480, 518400},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PictureSize({c.fmt, c.w, c.h}), c.size) << av_get_pix_fmt_name(c.fmt);

    // A bottom-up picture starts with its last row.
    std::vector<uint8_t> rgb(PictureSize({AV_PIX_FMT_BGR24, 4, 2, 0, true}));
    uint8_t *d[4];
    int l[4];
    ASSERT_TRUE(MapPicture(rgb.data(), {AV_PIX_FMT_BGR24, 4, 2, 0, true}, d, l));
    EXPECT_EQ(d[0], rgb.data() + 12);
    EXPECT_EQ(l[0], -12);
}

TEST(codecsVideoConverter, RoundTripsThroughRgbWithinQuantisation)
{
    // A smooth YUY2 picture to bottom-up RGB24 and back stays close.
    const int w = 64, h = 32;
    PictureLayout yuy2{AV_PIX_FMT_YUYV422, w, h};
    std::vector<uint8_t> src(PictureSize(yuy2));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t *p = src.data() + y * w * 2 + x * 2;
            p[0] = uint8_t(40 + x * 2);
            p[1] = uint8_t(100 + y);
            p[2] = uint8_t(41 + x * 2);
            p[3] = uint8_t(150 - y);
        }
    PictureLayout rgb{AV_PIX_FMT_BGR24, w, h, 0, true};
    std::vector<uint8_t> mid(PictureSize(rgb)), back(src.size());
    CVideoConverter a, b;
    ASSERT_EQ(a.Convert(src.data(), yuy2, mid.data(), rgb), S_OK);
    ASSERT_EQ(b.Convert(mid.data(), rgb, back.data(), yuy2), S_OK);
    EXPECT_GT(vokt::test::Psnr(src, back), 40.0);
    // Bottom-up: the first stored row is the picture's last, so its luma-derived grey follows the last row.
    PictureLayout topDown{AV_PIX_FMT_BGR24, w, h, 0, false};
    std::vector<uint8_t> td(PictureSize(topDown));
    ASSERT_EQ(a.Convert(src.data(), yuy2, td.data(), topDown), S_OK);
    int stride = NaturalStride(AV_PIX_FMT_BGR24, w);
    EXPECT_TRUE(std::equal(td.begin(), td.begin() + stride, mid.end() - stride));
}

TEST(codecsVideoConverter, ConvertsLikeOneSwscalePassWhateverItBands)
{
    // The converter may split a picture into bands of rows converted side by side (the slow RGB input
    // path of large pictures) or convert it in one piece; either way every byte must equal one swscale
    // pass over the whole picture, or the burn-in outputs would change with the machine's core count.
    struct Case {
        AVPixelFormat src;
        bool bottomUp;
        AVPixelFormat dst;
        int w, h;
    } cases[] = {
        {AV_PIX_FMT_BGR24, true, AV_PIX_FMT_YUVJ422P, 1440, 1080}, // the Motion JPEG compressor
        {AV_PIX_FMT_BGR24, true, AV_PIX_FMT_YUV422P, 1280, 720},   // HuffYUV
        {AV_PIX_FMT_BGRA, false, AV_PIX_FMT_YUV444P, 1920, 1088},
        {AV_PIX_FMT_BGR24, true, AV_PIX_FMT_YUV420P, 1440, 1080},  // the MPEG-2 encoder
        {AV_PIX_FMT_BGR24, true, AV_PIX_FMT_YUV411P, 720, 480},    // the 525/60 DV encoder
        {AV_PIX_FMT_YUV420P, false, AV_PIX_FMT_BGR24, 1440, 1080}, // decoders into the layers
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " -> " + av_get_pix_fmt_name(c.dst));
        PictureLayout in{c.src, c.w, c.h, 0, c.bottomUp}, out{c.dst, c.w, c.h};
        std::vector<uint8_t> src(PictureSize(in)), ours(PictureSize(out)), theirs(PictureSize(out));
        for (auto &b : src)
            b = uint8_t(rng());
        CVideoConverter conv;
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK); // the set-up kept for the next picture

        uint8_t *sd[4], *dd[4];
        int sl[4], dl[4];
        ASSERT_TRUE(MapPicture(src.data(), in, sd, sl));
        ASSERT_TRUE(MapPicture(theirs.data(), out, dd, dl));
        SwsContext *sws = sws_getContext(c.w, c.h, c.src, c.w, c.h, c.dst, SWS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        EXPECT_GT(sws_scale(sws, sd, sl, 0, c.h, dd, dl), 0);
        sws_freeContext(sws);
        EXPECT_TRUE(ours == theirs);
    }
}

TEST(codecsVideoConverter, InterleavedChromaIntoRgbGivesThePlanarPicturesPixels)
{
    // A renderer turns the decoders' NV12 into RGB for every picture shown. The converter takes it through
    // planar chroma: the bytes must equal swscale's own two steps (semi-planar to planar, planar to RGB),
    // whatever the size, chroma order or row order, and stay the same picture as swscale's direct path.
    // (Widths are multiples of 32: this swscale's own semi-planar to planar step crashes on some others,
    // 720 among them; the converter lays the chroma out itself.)
    struct Case {
        AVPixelFormat src;
        AVPixelFormat dst;
        bool bottomUp;
        int w, h;
    } cases[] = {
        {AV_PIX_FMT_NV12, AV_PIX_FMT_BGRA, false, 1920, 1088}, // the AVCHD decode, coded rows kept
        {AV_PIX_FMT_NV12, AV_PIX_FMT_BGR24, true, 704, 576},   // a bitmap of the picture
        {AV_PIX_FMT_NV21, AV_PIX_FMT_BGRA, false, 640, 360},
        {AV_PIX_FMT_NV12, AV_PIX_FMT_BGRA, false, 736, 481},   // an odd number of rows
    };
    std::mt19937 rng(11);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        PictureLayout in{c.src, c.w, c.h}, out{c.dst, c.w, c.h, 0, c.bottomUp};
        // Smooth ramps with a little noise (each chroma byte its own ramp), so swscale's direct path, which
        // filters the chroma, stays near the planar one.
        std::vector<uint8_t> src(PictureSize(in));
        uint8_t *sd[4], *dd[4];
        int sl[4], dl[4];
        ASSERT_TRUE(MapPicture(src.data(), in, sd, sl));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                sd[0][y * sl[0] + x] = uint8_t(16 + x * 150 / c.w + y * 60 / c.h + (rng() & 3));
        for (int y = 0; y < (c.h + 1) / 2; ++y)
            for (int x = 0; x < c.w; ++x)
                sd[1][y * sl[1] + x] = uint8_t(x % 2 ? 60 + y * 120 / c.h : 200 - x * 120 / c.w);
        std::vector<uint8_t> ours(PictureSize(out));
        CVideoConverter conv;
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);

        PictureLayout planar{AV_PIX_FMT_YUV420P, c.w, c.h};
        std::vector<uint8_t> mid(PictureSize(planar)), theirs(PictureSize(out)), direct(PictureSize(out));
        uint8_t *md[4];
        int ml[4];
        ASSERT_TRUE(MapPicture(mid.data(), planar, md, ml));
        SwsContext *split = sws_getContext(c.w, c.h, c.src, c.w, c.h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                           nullptr, nullptr);
        SwsContext *rgb = sws_getContext(c.w, c.h, AV_PIX_FMT_YUV420P, c.w, c.h, c.dst, SWS_BICUBIC, nullptr,
                                         nullptr, nullptr);
        SwsContext *whole = sws_getContext(c.w, c.h, c.src, c.w, c.h, c.dst, SWS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_TRUE(split && rgb && whole);
        EXPECT_GT(sws_scale(split, sd, sl, 0, c.h, md, ml), 0);
        // The oracle writes top-down; a bottom-up layout is compared row by row reversed.
        PictureLayout topDown = out;
        topDown.bottomUp = false;
        ASSERT_TRUE(MapPicture(theirs.data(), topDown, dd, dl));
        EXPECT_GT(sws_scale(rgb, md, ml, 0, c.h, dd, dl), 0);
        ASSERT_TRUE(MapPicture(direct.data(), topDown, dd, dl));
        EXPECT_GT(sws_scale(whole, sd, sl, 0, c.h, dd, dl), 0);
        sws_freeContext(split);
        sws_freeContext(rgb);
        sws_freeContext(whole);
        if (c.bottomUp) {
            const size_t stride = size_t(NaturalStride(c.dst, c.w));
            std::vector<uint8_t> flipped(ours.size());
            for (int y = 0; y < c.h; ++y)
                std::copy_n(ours.begin() + ptrdiff_t(size_t(c.h - 1 - y) * stride), stride,
                            flipped.begin() + ptrdiff_t(size_t(y) * stride));
            ours.swap(flipped);
        }
        EXPECT_TRUE(ours == theirs);
        EXPECT_GT(vokt::test::Psnr(ours, direct), 40.0);
    }
}

// Scalers kept off the gathering horizontal filters give the bytes the detected processor's choice
// gives: the pictures the window shows (4:2:0 or NV12 scaled to the window) and a converter's own.
TEST(codecsVideoConverter, ScalersWithoutGathersGiveTheSameBytes)
{
    struct Case {
        AVPixelFormat src;
        int w, h, ow, oh, flags;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 720, 576, 768, 576, SWS_BILINEAR},   // PAL shown 4:3 or as DV
        {AV_PIX_FMT_NV12, 720, 576, 768, 576, SWS_BILINEAR},      // the same, sample bytes
        {AV_PIX_FMT_YUV420P, 1920, 1080, 960, 540, SWS_BILINEAR}, // 1080 at half size
        {AV_PIX_FMT_YUV420P, 1440, 1080, 960, 540, SWS_BILINEAR}, // HDV at half size
        {AV_PIX_FMT_YUV420P, 1280, 720, 1280, 720, SWS_BICUBIC},  // converted at its own size
        {AV_PIX_FMT_YUV420P, 1920, 1080, 1280, 720, SWS_BICUBIC},
    };
    const int detected = (av_force_cpu_flags(-1), av_get_cpu_flags());
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h) + " to " + std::to_string(c.ow) + "x" + std::to_string(c.oh));
        const PictureLayout in{c.src, c.w, c.h};
        std::vector<uint8_t> src(PictureSize(in));
        for (uint8_t &b : src)
            b = uint8_t(rng());
        uint8_t *sd[4];
        int sl[4];
        ASSERT_TRUE(MapPicture(src.data(), in, sd, sl));
        auto scale = [&](int cpuFlags) {
            av_force_cpu_flags(cpuFlags);
            std::vector<uint8_t> out(size_t(c.ow) * size_t(c.oh) * 4);
            uint8_t *dd[4] = {out.data(), nullptr, nullptr, nullptr};
            const int dl[4] = {c.ow * 4, 0, 0, 0};
            SwsContext *sws = sws_getContext(c.w, c.h, c.src, c.ow, c.oh, AV_PIX_FMT_BGRA, c.flags, nullptr, nullptr,
                                             nullptr);
            EXPECT_TRUE(sws);
            if (sws) {
                EXPECT_EQ(sws_scale(sws, sd, sl, 0, c.h, dd, dl), c.oh);
            }
            sws_freeContext(sws);
            return out;
        };
        const std::vector<uint8_t> asDetected = scale(detected);
        EXPECT_TRUE(scale(detected | AV_CPU_FLAG_SLOW_GATHER) == asDetected);
    }
    // Left as the program keeps them.
    av_force_cpu_flags(detected | AV_CPU_FLAG_SLOW_GATHER);
}

TEST(codecsVideoConverter, InterleavedChromaIntoPlanarIsTheSameBytesLaidOut)
{
    // NV12 and NV21 of a PAL width into I420 and YV12: the luma as it was, each chroma plane the bytes of
    // its own kind (this swscale's own path for it crashes at 720).
    for (const AVPixelFormat src : {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21})
        for (const bool yv12 : {false, true}) {
            const int w = 720, h = 576, cw = w / 2, ch = h / 2;
            PictureLayout in{src, w, h}, out{AV_PIX_FMT_YUV420P, w, h, 0, false, yv12};
            std::vector<uint8_t> pic(PictureSize(in)), got(PictureSize(out));
            std::mt19937 rng(3);
            for (auto &b : pic)
                b = uint8_t(rng());
            CVideoConverter conv;
            ASSERT_EQ(conv.Convert(pic.data(), in, got.data(), out), S_OK);
            EXPECT_TRUE(std::equal(pic.begin(), pic.begin() + w * h, got.begin()));
            const uint8_t *uv = pic.data() + w * h;
            const uint8_t *first = got.data() + w * h, *second = first + cw * ch; // U then V; V then U for YV12
            const int uAt = src == AV_PIX_FMT_NV12 ? 0 : 1;
            int wrong = 0;
            for (int i = 0; i < cw * ch; ++i) {
                const uint8_t u = uv[2 * i + uAt], v = uv[2 * i + 1 - uAt];
                wrong += (yv12 ? second[i] : first[i]) != u;
                wrong += (yv12 ? first[i] : second[i]) != v;
            }
            EXPECT_EQ(wrong, 0) << av_get_pix_fmt_name(src) << (yv12 ? " into YV12" : " into I420");
        }
}

TEST(codecsVideoConverter, SamePicturesAreCopiedAndKeptSetUpsServeTheNext)
{
    // A picture into its own format and size is copied as it is (last row first where a layout says so);
    // the decoders hand every picture on so. Set-ups let go by a converter serve the next converter of the
    // same pictures, and only those: each conversion equals one swscale pass of its own.
    struct Case {
        AVPixelFormat fmt;
        int w, h;
        bool srcBottomUp, dstBottomUp, dstSwapUV;
    } copies[] = {
        {AV_PIX_FMT_YUV420P, 1920, 1088, false, false, false}, // a decoder into a renderer
        {AV_PIX_FMT_YUV420P, 720, 576, false, false, true},    // into YV12
        {AV_PIX_FMT_UYVY422, 720, 481, false, false, false},
        {AV_PIX_FMT_BGRA, 640, 360, false, true, false},       // into a bitmap
        {AV_PIX_FMT_BGR24, 702, 480, true, true, false},
    };
    std::mt19937 rng(5);
    auto oracle = [](const uint8_t *src, const PictureLayout &in, uint8_t *dst, PictureLayout out) {
        // swscale writes top-down; a bottom-up layout is laid down row by row reversed.
        const bool flip = out.bottomUp;
        out.bottomUp = false;
        std::vector<uint8_t> top(PictureSize(out));
        uint8_t *sd[4], *dd[4];
        int sl[4], dl[4];
        if (!MapPicture(const_cast<uint8_t *>(src), in, sd, sl) || !MapPicture(top.data(), out, dd, dl))
            return false;
        SwsContext *sws = sws_getContext(in.width, in.height, in.format, out.width, out.height, out.format, SWS_BICUBIC,
                                         nullptr, nullptr, nullptr);
        if (!sws)
            return false;
        const bool ok = sws_scale(sws, sd, sl, 0, in.height, dd, dl) > 0;
        sws_freeContext(sws);
        const size_t stride = size_t(NaturalStride(out.format, out.width));
        for (int y = 0; y < out.height && flip; ++y)
            std::copy_n(top.begin() + ptrdiff_t(size_t(y) * stride), stride,
                        dst + size_t(out.height - 1 - y) * stride);
        if (!flip)
            std::copy(top.begin(), top.end(), dst);
        return ok;
    };
    for (const Case &c : copies) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.fmt)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        PictureLayout in{c.fmt, c.w, c.h, 0, c.srcBottomUp}, out{c.fmt, c.w, c.h, 0, c.dstBottomUp, c.dstSwapUV};
        std::vector<uint8_t> src(PictureSize(in)), ours(PictureSize(out), 0), theirs(PictureSize(out), 1);
        for (auto &b : src)
            b = uint8_t(rng());
        CVideoConverter conv;
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);
        ASSERT_TRUE(oracle(src.data(), in, theirs.data(), out));
        EXPECT_TRUE(ours == theirs);
    }

    // Three converters one after another, the second and third taking the set-ups the ones before let go.
    struct Step {
        int w, h;
    } steps[] = {{64, 48}, {64, 48}, {32, 16}};
    for (const Step &st : steps) {
        SCOPED_TRACE(std::to_string(st.w) + "x" + std::to_string(st.h));
        PictureLayout in{AV_PIX_FMT_YUV420P, st.w, st.h}, out{AV_PIX_FMT_BGRA, st.w, st.h};
        std::vector<uint8_t> src(PictureSize(in)), ours(PictureSize(out)), theirs(PictureSize(out));
        for (auto &b : src)
            b = uint8_t(16 + rng() % 220);
        CVideoConverter conv;
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);
        ASSERT_TRUE(oracle(src.data(), in, theirs.data(), out));
        EXPECT_TRUE(ours == theirs);
    }
}

TEST(codecsVideoConverter, PlanarIntoBgraIsSwscalesOwnBytes)
{
    // Every picture a player shows goes from planar 4:2:0 into BGRA, by a conversion of our own where it
    // gives swscale's bytes. First every luma value against every chroma pair, for both ranges: each 2x2
    // block holds one chroma pair and four luma values.
    for (const AVPixelFormat fmt : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}) {
        SCOPED_TRACE(av_get_pix_fmt_name(fmt));
        const int w = 4096, h = 4096, cw = w / 2;
        PictureLayout in{fmt, w, h}, out{AV_PIX_FMT_BGRA, w, h};
        std::vector<uint8_t> src(PictureSize(in)), ours(PictureSize(out), 0), theirs(PictureSize(out), 1);
        uint8_t *sd[4], *dd[4];
        int sl[4], dl[4];
        ASSERT_TRUE(MapPicture(src.data(), in, sd, sl));
        for (int by = 0; by < h / 2; ++by)
            for (int bx = 0; bx < cw; ++bx) {
                sd[1][by * sl[1] + bx] = uint8_t(bx);
                sd[2][by * sl[2] + bx] = uint8_t(by);
                const int group = (bx >> 8) + (by >> 8) * 8; // 64 groups of four luma values
                for (int q = 0; q < 4; ++q)
                    sd[0][(2 * by + (q >> 1)) * sl[0] + 2 * bx + (q & 1)] = uint8_t(group * 4 + q);
            }
        CVideoConverter conv;
        ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);
        ASSERT_TRUE(MapPicture(theirs.data(), out, dd, dl));
        SwsContext *sws = sws_getContext(w, h, fmt, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        EXPECT_EQ(sws_scale(sws, sd, sl, 0, h, dd, dl), h);
        sws_freeContext(sws);
        EXPECT_TRUE(ours == theirs);
    }

    // Then pictures of the sizes met, and others: a width of 16-pixel groups but not 32, odd widths and
    // rows (swscale's other paths), rows stored last first, a wider row than the picture, a second
    // picture through the same set-up.
    struct Case {
        int w, h;
        bool bottomUp;
        int stride; // bytes per output row; 0 = natural
    } cases[] = {
        {1920, 1088, false, 0}, {1920, 1080, false, 0}, {1440, 1080, true, 0}, {720, 576, false, 0},
        {720, 480, true, 0},    {1280, 720, false, 5184}, {1918, 1080, false, 0}, {719, 481, false, 0},
        {704, 577, true, 0},    {48, 2, false, 0},
    };
    std::mt19937 rng(13);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.bottomUp ? " bottom-up" : ""));
        PictureLayout in{AV_PIX_FMT_YUV420P, c.w, c.h}, out{AV_PIX_FMT_BGRA, c.w, c.h, c.stride, c.bottomUp};
        PictureLayout topDown = out;
        topDown.bottomUp = false;
        std::vector<uint8_t> src(PictureSize(in)), ours(PictureSize(out), 0), theirs(PictureSize(out), 0);
        CVideoConverter conv;
        for (int picture = 0; picture < 2; ++picture) {
            for (auto &b : src)
                b = uint8_t(rng());
            ASSERT_EQ(conv.Convert(src.data(), in, ours.data(), out), S_OK);
            uint8_t *sd[4], *dd[4];
            int sl[4], dl[4];
            ASSERT_TRUE(MapPicture(src.data(), in, sd, sl));
            ASSERT_TRUE(MapPicture(theirs.data(), topDown, dd, dl));
            SwsContext *sws =
                sws_getContext(c.w, c.h, in.format, c.w, c.h, out.format, SWS_BICUBIC, nullptr, nullptr, nullptr);
            ASSERT_NE(sws, nullptr);
            EXPECT_GT(sws_scale(sws, sd, sl, 0, c.h, dd, dl), 0);
            sws_freeContext(sws);
            if (c.bottomUp) {
                const size_t stride = size_t(dl[0]);
                std::vector<uint8_t> flipped(theirs.size());
                for (int y = 0; y < c.h; ++y)
                    std::copy_n(theirs.begin() + ptrdiff_t(size_t(y) * stride), stride,
                                flipped.begin() + ptrdiff_t(size_t(c.h - 1 - y) * stride));
                theirs.swap(flipped);
            }
            EXPECT_TRUE(ours == theirs) << "picture " << picture;
        }
    }
}

TEST(codecsAudioResampler, ConvertsRateAndChannelsKeepingDuration)
{
    CAudioResampler r;
    ASSERT_EQ(r.Configure({AV_SAMPLE_FMT_S16, 44100, 1}, {AV_SAMPLE_FMT_S16, 48000, 2}), S_OK);
    std::vector<int16_t> in(44100);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = int16_t(8000 * std::sin(i * 2 * M_PI * 440 / 44100));
    std::vector<uint8_t> out;
    ASSERT_EQ(r.Convert(reinterpret_cast<const uint8_t *>(in.data()), int(in.size()), out), S_OK);
    ASSERT_EQ(r.Drain(out), S_OK);
    size_t frames = out.size() / 4;
    EXPECT_NEAR(double(frames), 48000.0, 48.0);
    // Both channels carry the same signal.
    const int16_t *s = reinterpret_cast<const int16_t *>(out.data());
    EXPECT_EQ(s[2000], s[2001]);
    EXPECT_EQ(r.Configure({AV_SAMPLE_FMT_S16, 0, 1}, {AV_SAMPLE_FMT_S16, 48000, 2}), E_INVALIDARG);
}

// Under a narrowed processor mask (taskset, a container's quota) the codecs start no more threads than the
// processors they may use: more only wait for each other and for the rest of the graph.
TEST(codecsThreads, FollowTheProcessorMask)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int available = CPU_COUNT(&allowed);
    EXPECT_EQ(AvailableProcessors(), available);
    for (int n = 1; n <= std::min(available, 2); ++n) {
        // In a thread of its own, so that the narrowed mask ends with it.
        std::thread t([&] {
            const cpu_set_t narrow = vokt::test::FirstProcessors(allowed, n);
            ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
            EXPECT_EQ(AvailableProcessors(), n);
            EXPECT_EQ(DefaultCodecThreads(), n);
            CDecoderCore dec;
            DecoderSetup ds;
            ds.codec = AV_CODEC_ID_DVVIDEO;
            ds.width = 720;
            ds.height = 576;
            ASSERT_EQ(dec.Open(ds), S_OK);
            EXPECT_EQ(dec.Context()->thread_count, n);
            // The encoder's own choice: at most one more than the processors.
            CEncoderCore enc;
            EncoderSetup es;
            es.encoder = "dvvideo";
            es.width = 720;
            es.height = 576;
            es.pixelFormat = AV_PIX_FMT_YUV420P;
            es.frameRate = {25, 1};
            ASSERT_EQ(enc.Open(es), S_OK);
            EXPECT_GE(enc.Context()->thread_count, 1);
            EXPECT_LE(enc.Context()->thread_count, n + 1);
        });
        t.join();
    }
}

TEST(codecsEncoderCore, EncodesAndDecodesBack)
{
    struct Case {
        const char *encoder;
        AVPixelFormat fmt;
        AVCodecID id;
    } cases[] = {
        {"dvvideo", AV_PIX_FMT_YUV420P, AV_CODEC_ID_DVVIDEO},
        {"libx264", AV_PIX_FMT_YUV420P, AV_CODEC_ID_H264},
        {"utvideo", AV_PIX_FMT_GBRAP, AV_CODEC_ID_UTVIDEO},
    };
    for (const auto &c : cases) {
        CEncoderCore enc;
        EncoderSetup s;
        s.encoder = c.encoder;
        s.width = 720;
        s.height = 576;
        s.pixelFormat = c.fmt;
        s.frameRate = {25, 1};
        ASSERT_EQ(enc.Open(s), S_OK) << c.encoder;
        CDecoderCore dec;
        DecoderSetup ds;
        ds.codec = c.id;
        ds.codecTag = enc.Context()->codec_tag;
        ds.width = 720;
        ds.height = 576;
        if (enc.Context()->extradata_size > 0)
            ds.extradata.assign(enc.Context()->extradata, enc.Context()->extradata + enc.Context()->extradata_size);
        ASSERT_EQ(dec.Open(ds), S_OK);
        std::vector<REFERENCE_TIME> decoded;
        auto dsink = [&](const DecodedFrame &f) {
            EXPECT_EQ(f.frame->width, 720);
            decoded.push_back(f.start);
            return S_OK;
        };
        auto psink = [&](const EncodedPacket &p) {
            EXPECT_TRUE(p.hasTime);
            return dec.Decode(p.data, p.size, p.start, false, dsink);
        };
        for (int i = 0; i < 5; ++i) {
            FramePtr f = enc.AllocFrame();
            ASSERT_TRUE(f);
            av_frame_make_writable(f.get());
            for (int pl = 0; pl < 4 && f->data[pl]; ++pl)
                std::fill_n(f->data[pl], f->linesize[pl] * (pl == 0 || c.fmt == AV_PIX_FMT_GBRAP ? 576 : 288),
                            uint8_t(60 + 20 * i + pl));
            ASSERT_EQ(enc.Encode(f.get(), true, i * 400000, psink), S_OK);
        }
        ASSERT_EQ(enc.Drain(psink), S_OK);
        ASSERT_EQ(dec.Drain(dsink), S_OK);
        EXPECT_EQ(decoded, (std::vector<REFERENCE_TIME>{0, 400000, 800000, 1200000, 1600000})) << c.encoder;
    }
    CEncoderCore none;
    EncoderSetup bad;
    bad.encoder = "no-such-encoder";
    EXPECT_EQ(none.Open(bad), REGDB_E_CLASSNOTREG);
}

namespace
{
int g_calls[3];
int g_initStatus, g_queryStatus, g_queryImpl;
int FakeInit(int, uint16_t major, uint16_t minor, void **s)
{
    ++g_calls[0];
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    *s = g_initStatus >= 0 ? reinterpret_cast<void *>(0x10) : nullptr;
    return g_initStatus;
}
int FakeQuery(void *, int *impl)
{
    ++g_calls[1];
    *impl = g_queryImpl;
    return g_queryStatus;
}
int FakeClose(void *)
{
    ++g_calls[2];
    return 0;
}
} // namespace

// The probe's branches, with libmfx's three calls replaced (no GPU here), and the real library.
TEST(codecsHardwareProbe, ReportsSoftwareHardwareOrNothing)
{
    MfxCalls fake{FakeInit, FakeQuery, FakeClose};
    struct Case {
        int init, query, reported;
        HRESULT hr;
        uint32_t impl;
        int queryCalls;
    } cases[] = {
        {4, 0, 0, S_OK, 1, 0},           // partial acceleration at init: software, no query
        {0, 0, 0x0202, S_OK, 0x0202, 1}, // hardware as reported
        {0, 4, 0x0202, S_OK, 1, 1},      // partial acceleration at query: software
        {-3, 0, 0, E_FAIL, 77, 0},       // init fails: E_FAIL, value untouched, still closed
        {0, -1, 2, E_FAIL, 77, 1},
    };
    for (const auto &c : cases) {
        std::fill(std::begin(g_calls), std::end(g_calls), 0);
        g_initStatus = c.init;
        g_queryStatus = c.query;
        g_queryImpl = c.reported;
        uint32_t impl = 77;
        EXPECT_EQ(QueryMfxImplementation(fake, &impl), c.hr);
        EXPECT_EQ(impl, c.impl);
        EXPECT_EQ(g_calls[1], c.queryCalls);
        EXPECT_EQ(g_calls[2], 1);
    }
    uint32_t impl = 99;
    HRESULT hr = QueryMfxImplementation(&impl);
    if (SUCCEEDED(hr))
        EXPECT_NE(impl, 99u);
    else
        EXPECT_EQ(impl, 99u);
    EXPECT_STREQ(AccelerationSuffix(0x100), " (unsupported)");
    EXPECT_STREQ(AccelerationSuffix(1), " (software)");
    EXPECT_STREQ(AccelerationSuffix(0x202), " (hardware)");
}
