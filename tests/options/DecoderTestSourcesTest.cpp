// The decoder test sources: each kind's one media type, byte for byte; the pin offers nothing else and
// accepts nothing else; FFmpeg reads the headers it carries as the camera formats they stand for.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include "options/DecoderTestSources.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

namespace
{

// Reads hex bytes with strtol, which skips the blanks between them, so "B3 5A" gives {0xB3, 0x5A}.
// Each number is cut to its low eight bits, so the text has to be written as separate two-digit
// bytes.
std::vector<uint8_t> Hex(const char *text)
{
    std::vector<uint8_t> out;
    const char *p = text;
    char *end = nullptr;
    for (;;) {
        const long v = std::strtol(p, &end, 16);
        // strtol leaves end at p when it converts nothing, at the terminator or at a character
        // that is not hex. This is the loop's only way out.
        if (end == p)
            break;
        out.push_back(uint8_t(v));
        p = end;
    }
    return out;
}

// Stores v low byte first, whatever the host's byte order: 1440 (0x5A0) becomes A0 05 00 00. It
// overwrites in place and does not grow the vector, so b must already reach at + 4.
void Le32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void Le16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Overwrites from offset at and does not resize. The block must have been assigned its full length
// first.
void Put(std::vector<uint8_t> &b, size_t at, const std::vector<uint8_t> &bytes)
{
    std::copy(bytes.begin(), bytes.end(), b.begin() + long(at));
}

// The headers as the format blocks carry them, transcribed from the camera formats' descriptions.
const char *const kMpeg2Sequence =
    "00 00 01 B3 5A 04 38 33 3D 09 2E 02 10 20 20 26 20 26 2C 2C 2C 2C 2C 2C 34 30 34 36 36 36 34 34 "
    "34 34 36 36 36 3A 3A 3A 44 44 44 3A 3A 3A 36 36 3A 3A 40 40 44 44 4A 4C 4A 46 46 44 46 4C 4C 50 "
    "50 50 60 60 5C 5C 70 70 74 8A 8A A7 10 11 11 12 12 12 13 13 13 13 14 14 14 14 14 15 15 15 15 15 "
    "15 16 16 16 16 16 16 16 17 17 17 17 17 17 17 17 18 18 18 19 18 18 18 19 1A 1A 1A 1A 19 1B 1B 1B "
    "1B 1B 1C 1C 1C 1C 1E 1E 1E 1F 1F 21 00 00 01 B5 14 62 00 01 00 00";
const char *const kAvcParameterSets =
    "00 00 00 01 27 64 00 28 AD 88 11 21 48 30 41 46 85 31 90 89 10 22 4C 9C 99 22 48 82 48 D2 74 91 "
    "C4 14 C4 6D 1D 08 23 31 D8 E1 24 B9 CA 31 26 98 A1 03 79 0C 53 98 71 83 B0 90 90 98 68 58 90 94 "
    "41 24 D7 5E BE BF 18 2F E4 45 F1 48 5F 22 2B 43 10 4E 30 E2 C2 47 38 ED 30 1E 01 13 F7 80 88 00 "
    "00 7D 20 00 1D 4C 07 43 00 07 A1 20 00 08 95 45 77 97 1A 18 00 3D 09 00 00 44 AA 2B BC B8 7C 22 "
    "11 45 80 00 00 00 01 28 EA 43 CB";
const char *const kMpeg4Headers =
    "00 00 01 B0 F3 00 00 01 B5 0B 00 00 01 01 00 00 01 20 00 C4 88 BA 98 60 FA 65 00 8B 42 8C 1F";

// The format block of each kind, built field by field from its documented offsets.
std::vector<uint8_t> ExpectedBlock(DecoderKind kind)
{
    // The video blocks start as zeros and only the fields that are set get written. The comparison
    // covers the whole block, so it also proves that the remaining fields are zero.
    std::vector<uint8_t> b;
    switch (kind) {
    case DecoderKind::Mpeg2:
        // The 150 header bytes start at 132 and end at 282, so the last four bytes of the 286 stay
        // zero.
        b.assign(286, 0);
        // The source and target rectangles are 16 bytes each and lie back to back. Left and top
        // stay zero; right is at +8 and bottom at +12.
        for (size_t rect : {0u, 16u}) {
            Le32(b, rect + 8, 1440);
            Le32(b, rect + 12, 1080);
        }
        Le32(b, 56, 16);
        Le32(b, 60, 9);
        Le32(b, 72, 40);
        Le32(b, 76, 1440);
        Le32(b, 80, 1080);
        // The byte length of the sequence headers put at 132. It has to change together with
        // kMpeg2Sequence.
        Le32(b, 116, 150);
        Le32(b, 120, 4);
        Le32(b, 124, 6);
        Put(b, 132, Hex(kMpeg2Sequence));
        break;
    case DecoderKind::Avc:
        // 132 bytes of fields and 139 of parameter sets: here the headers run right to the end of
        // the block.
        b.assign(271, 0);
        for (size_t rect : {0u, 16u}) {
            Le32(b, rect + 8, 1920);
            Le32(b, rect + 12, 1080);
        }
        Le32(b, 72, 40);
        Le32(b, 76, 1920);
        Le32(b, 80, 1080);
        Le32(b, 116, 139);
        Put(b, 132, Hex(kAvcParameterSets));
        break;
    case DecoderKind::Mpeg4:
        b.assign(119, 0);
        // Frame duration in units of 100 ns: 10,000,000 x 1001 / 30000 = 333666.67, cut to a whole
        // number. The field is eight bytes wide and its upper half stays zero.
        Le32(b, 40, 333666);
        Le32(b, 48, 40);
        Le32(b, 52, 1280);
        Le32(b, 56, 720);
        Le16(b, 60, 1);
        Le16(b, 62, 24);
        // Stored low byte first, this puts the characters MP4V in the block.
        Le32(b, 64, 0x5634504D);
        // The size of one uncompressed picture at the 24 bits per pixel set above: 1280 x 720 x 3
        // = 2764800.
        Le32(b, 68, 2764800);
        // 88 + 31 header bytes = 119, the whole block.
        Put(b, 88, Hex(kMpeg4Headers));
        break;
    case DecoderKind::Ac3:
        b = Hex("00 20 06 00 80 BB 00 00 80 BB 00 00 00 06 00 00 00 00");
        break;
    case DecoderKind::Aac:
        b = Hex("FF 00 02 00 80 BB 00 00 00 00 00 00 01 00 10 00 02 00 11 90");
        break;
    }
    return b;
}

// One row per kind, walked by the first two tests. The length repeats the size of ExpectedBlock's
// result, so a change to a block has to be made in both places.
struct KindCase {
    DecoderKind kind;
    const char *name;
    GUID major, subtype, format;
    size_t length;
    CLSID decoder; // a catalogue decoder of the kind
};

const KindCase kKinds[] = {
    {DecoderKind::Mpeg2, "MPEG-2", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 286,
     CLSID_CMPEG2VidDecoderDS},
    {DecoderKind::Avc, "AVC", MEDIATYPE_Video, FourCCGuid(MakeFourCC('H', '2', '6', '4')), FORMAT_MPEG2Video, 271,
     CLSID_FfmpegH264Decoder},
    {DecoderKind::Mpeg4, "MPEG-4", MEDIATYPE_Video, FourCCGuid(0x5634504D), FORMAT_VideoInfo, 119,
     CLSID_FfmpegMpeg4Decoder},
    {DecoderKind::Ac3, "AC-3", MEDIATYPE_Audio,
     MakeGuid(0xE06D802C, 0xDB46, 0x11CF, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA), FORMAT_WaveFormatEx, 18,
     CLSID_FfmpegAc3Decoder},
    {DecoderKind::Aac, "AAC", MEDIATYPE_Audio, FourCCGuid(0x000000FF), FORMAT_WaveFormatEx, 20, CLSID_FfmpegAacDecoder},
};

// Returns the first pin of the wanted direction in the filter's own order, or null if it has none
// or gives no enumerator.
ComPtr<IPin> FirstPin(IBaseFilter *f, PIN_DIRECTION want)
{
    ComPtr<IEnumPins> e;
    f->EnumPins(&e);
    ComPtr<IPin> p;
    ULONG got = 0;
    while (e && e->Next(1, &p, &got) == S_OK) {
        PIN_DIRECTION d;
        p->QueryDirection(&d);
        if (d == want)
            return p;
    }
    return nullptr;
}

// FFmpeg's trace of every header field it reads: the first value of each syntax element.
std::mutex g_traceLock;
// Filled by TraceLog and read by TraceHeaders, both under g_traceLock, because FFmpeg may log from
// more than one thread.
std::string g_trace;
// Ignores the level, so everything FFmpeg logs while this is installed is collected, and
// TraceHeaders has to pick out the field lines. Text is appended as it comes, without adding a
// line break, so a line logged in pieces joins up again. A single message over 1023 characters is
// cut.
void TraceLog(void *, int, const char *format, va_list args)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lk(g_traceLock);
    g_trace += line;
}

// Passes the bytes as one packet through FFmpeg's trace_headers filter and parses the log it
// writes into name and value pairs. Callers look fields up with at(), so a field that was not
// traced throws and fails the test.
std::map<std::string, long> TraceHeaders(AVCodecID codec, const std::vector<uint8_t> &bytes)
{
    {
        // Drops the text of an earlier call. The lock is released before the filter runs, because
        // TraceLog takes the same non-recursive mutex on this thread and would deadlock.
        std::lock_guard lk(g_traceLock);
        g_trace.clear();
    }
    // The callback and level are global to the process, so both are put back before the text is
    // parsed.
    av_log_set_callback(TraceLog);
    av_log_set_level(AV_LOG_TRACE);
    AVBSFContext *bsf = nullptr;
    EXPECT_EQ(av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &bsf), 0);
    // The codec must be set before av_bsf_init, which uses it to choose how the headers are
    // parsed.
    bsf->par_in->codec_id = codec;
    EXPECT_EQ(av_bsf_init(bsf), 0);
    AVPacket *packet = av_packet_alloc();
    av_new_packet(packet, int(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    // Sending only hands the packet's data to the filter. The headers are parsed, and logged, when
    // the packet is received below.
    EXPECT_EQ(av_bsf_send_packet(bsf, packet), 0);
    AVPacket *out = av_packet_alloc();
    EXPECT_EQ(av_bsf_receive_packet(bsf, out), 0);
    av_packet_free(&out);
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(av_log_default_callback);

    std::map<std::string, long> fields;
    std::lock_guard lk(g_traceLock);
    size_t start = 0;
    while (start < g_trace.size()) {
        size_t end = g_trace.find('\n', start);
        if (end == std::string::npos)
            end = g_trace.size();
        const std::string line = g_trace.substr(start, end - start);
        start = end + 1;
        // "<bit position> <name> <bits> = <value>"
        const size_t eq = line.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        char name[128] = {};
        // The skipped position is not counted in sscanf's result, so 1 means a number and a name
        // were both found. Other log lines drop out here. For example, "8 horizontal_size_value
        // 010110100000 = 1440" gives the name horizontal_size_value and the value 1440.
        if (std::sscanf(line.c_str(), "%*d %127s", name) != 1)
            continue;
        // emplace does not replace an existing entry, so a name that occurs again keeps its first
        // value.
        fields.emplace(name, std::strtol(line.c_str() + eq + 3, nullptr, 10));
    }
    return fields;
}

} // namespace

TEST(DecoderTestSources, EachKindOffersItsOneTypeByteForByte)
{
    for (const KindCase &c : kKinds) {
        SCOPED_TRACE(c.name);
        ComPtr<CDecoderTestSource> source = CreateDecoderTestSource(c.kind);
        ASSERT_TRUE(source && source->Pin());
        CLSID id;
        ASSERT_EQ(source->GetClassID(&id), S_OK);
        EXPECT_EQ(id.ToString(), "{3EF078A4-EB4B-11DF-91DC-BE14DFD72085}");
        EXPECT_EQ(source->GetPinCount(), 1);
        EXPECT_EQ(source->Pin()->Name(), "Out");

        // No type before it is set; then exactly the documented one.
        CMediaType none;
        // The form without an index succeeds even while no type is set, so the test has to look at
        // the type itself and not at the result.
        EXPECT_EQ(source->Pin()->GetMediaType(&none), S_OK);
        EXPECT_FALSE(none.IsValid());
        ASSERT_TRUE(source->Pin()->SetTestMediaType());
        CMediaType mt;
        ASSERT_EQ(source->Pin()->GetMediaType(0, &mt), S_OK);
        EXPECT_EQ(mt.majortype, c.major);
        EXPECT_EQ(mt.subtype, c.subtype);
        EXPECT_EQ(mt.formattype, c.format);
        EXPECT_TRUE(mt.bFixedSizeSamples);
        EXPECT_FALSE(mt.bTemporalCompression);
        EXPECT_EQ(mt.lSampleSize, 1u);
        // An assertion that stops the test, because the code below indexes the last format byte
        // through cbFormat.
        ASSERT_EQ(mt.cbFormat, c.length);
        EXPECT_EQ(std::vector<uint8_t>(mt.pbFormat, mt.pbFormat + mt.cbFormat), ExpectedBlock(c.kind));
        EXPECT_EQ(source->Pin()->GetMediaType(nullptr), E_POINTER);

        // One type only, and nothing but it is accepted.
        CMediaType more;
        // This is a success code, so a check with SUCCEEDED would not tell it from a type being
        // offered.
        EXPECT_EQ(source->Pin()->GetMediaType(1, &more), VFW_S_NO_MORE_ITEMS);
        EXPECT_EQ(source->Pin()->QueryAccept(&mt), S_OK);
        // Five copies of the accepted type, each changed in one respect: major type, subtype,
        // format type, block length and a single bit of the block.
        std::vector<CMediaType> others(5, mt);
        others[0].majortype = c.major == MEDIATYPE_Video ? MEDIATYPE_Audio : MEDIATYPE_Video;
        others[1].subtype = MEDIASUBTYPE_MPEG2_AUDIO;
        others[2].formattype = FORMAT_VideoInfo2;
        others[3].ReallocFormatBuffer(mt.cbFormat + 1);
        // The last byte is the one a comparison that stops short would miss. For MPEG-2 it lies in
        // the zero bytes after the headers, so those have to match too.
        others[4].pbFormat[mt.cbFormat - 1] ^= 0x01;
        for (size_t i = 0; i < others.size(); ++i)
            EXPECT_NE(source->Pin()->QueryAccept(&others[i]), S_OK) << i;

        // Were it asked for a sample, the stream would end.
        EXPECT_EQ(source->Pin()->FillBuffer(nullptr), S_FALSE);
        EXPECT_EQ(source->Pin()->Notify(nullptr, Quality{}), E_FAIL);
    }
}

TEST(DecoderTestSources, ConnectToTheirDecoderAndEndAtOnceWhenRun)
{
    for (const KindCase &c : kKinds) {
        SCOPED_TRACE(c.name);
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(CreateFilterGraph(&graph), S_OK);
        // Without a reference clock nothing in the graph waits for presentation times.
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        ComPtr<CDecoderTestSource> source = CreateDecoderTestSource(c.kind);
        ASSERT_EQ(graph->AddFilter(source.Get(), "Src"), S_OK);
        // Must come before the connection: until then the pin has no valid type to offer.
        ASSERT_TRUE(source->Pin()->SetTestMediaType());
        ComPtr<IBaseFilter> decoder;
        ASSERT_EQ(CoCreateInstance(c.decoder, decoder), S_OK);
        ASSERT_EQ(graph->AddFilter(decoder.Get(), "Filter"), S_OK);
        ASSERT_EQ(graph->ConnectDirect(source->Pin(), FirstPin(decoder.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
        // The allocator the pin asked for: at least one buffer of 8192 bytes.
        ALLOCATOR_PROPERTIES props;
        ASSERT_TRUE(source->Pin()->PeekAllocator());
        ASSERT_EQ(source->Pin()->PeekAllocator()->GetProperties(&props), S_OK);
        EXPECT_GE(props.cBuffers, 1);
        EXPECT_GE(props.cbBuffer, 8192);

        auto sink = ComPtr<CRecordingSink>(new CRecordingSink());
        ASSERT_EQ(graph->AddFilter(sink.Get(), "Sink"), S_OK);
        ASSERT_EQ(graph->ConnectDirect(FirstPin(decoder.Get(), PINDIR_OUTPUT).Get(),
                                       FirstPin(sink.Get(), PINDIR_INPUT).Get(), nullptr),
                  S_OK);
        // Run may return S_FALSE while the change of state is still under way, so any success code
        // is accepted.
        ASSERT_TRUE(SUCCEEDED(graph.As<IMediaControl>()->Run()));
        // The end of stream travels from the source through the decoder on a streaming thread, so
        // the test has to wait for it.
        EXPECT_TRUE(sink->WaitForEndOfStream(10000));
        // Stopping first ends the streaming, so the count below is final.
        graph.As<IMediaControl>()->Stop();
        EXPECT_EQ(sink->SampleCount(), 0u);
    }
}

TEST(DecoderTestSources, FfmpegReadsTheHeadersAsTheCameraFormats)
{
    // MPEG-2: 1440 x 1080 interlaced 4:2:0 at 25 frames per second, Main profile at High-1440 level.
    const auto mpeg2 = TraceHeaders(AV_CODEC_ID_MPEG2VIDEO, Hex(kMpeg2Sequence));
    EXPECT_EQ(mpeg2.at("horizontal_size_value"), 1440);
    EXPECT_EQ(mpeg2.at("vertical_size_value"), 1080);
    EXPECT_EQ(mpeg2.at("aspect_ratio_information"), 3); // 16:9
    EXPECT_EQ(mpeg2.at("frame_rate_code"), 3);          // 25
    // Counted in units of 400 bits per second: 62500 x 400 = 25 Mbit/s.
    EXPECT_EQ(mpeg2.at("bit_rate_value"), 62500);
    EXPECT_EQ(mpeg2.at("vbv_buffer_size_value"), 448);
    // Profile 4 and level 6 in one byte, the same two numbers ExpectedBlock writes at offsets 120
    // and 124.
    EXPECT_EQ(mpeg2.at("profile_and_level_indication"), 0x46);
    EXPECT_EQ(mpeg2.at("progressive_sequence"), 0);
    EXPECT_EQ(mpeg2.at("chroma_format"), 1);
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        std::vector<uint8_t> stream = Hex(kMpeg2Sequence);
        stream.insert(stream.end(), {0x00, 0x00, 0x01, 0xB7}); // sequence end
        AVPacket *packet = av_packet_alloc();
        av_new_packet(packet, int(stream.size()));
        std::memcpy(packet->data, stream.data(), stream.size());
        // The stream has headers but no picture, so no frame is asked for. Sending already runs
        // the decoder, which fills in the context's profile and level.
        EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
        EXPECT_EQ(ctx->profile, FF_PROFILE_MPEG2_MAIN);
        EXPECT_EQ(ctx->level, 6); // High-1440
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }

    // H.264: High profile at level 4.0, 1920 x 1080 after cropping 1088 field/frame-adaptive lines, 29.97.
    const auto avc = TraceHeaders(AV_CODEC_ID_H264, Hex(kAvcParameterSets));
    EXPECT_EQ(avc.at("profile_idc"), 100);
    EXPECT_EQ(avc.at("level_idc"), 40);
    EXPECT_EQ(avc.at("chroma_format_idc"), 1);
    EXPECT_EQ(avc.at("bit_depth_luma_minus8"), 0);
    EXPECT_EQ(avc.at("seq_scaling_matrix_present_flag"), 1);
    EXPECT_EQ(avc.at("mb_adaptive_frame_field_flag"), 1);
    // Zero means that the height is counted in pairs of field lines, which doubles both the map
    // unit and the vertical crop unit below.
    const long frameMbsOnly = avc.at("frame_mbs_only_flag");
    EXPECT_EQ(frameMbsOnly, 0);
    const long width = (avc.at("pic_width_in_mbs_minus1") + 1) * 16 -
                       2 * (avc.at("frame_crop_left_offset") + avc.at("frame_crop_right_offset"));
    // A map unit is 2 x 16 = 32 lines here and a crop unit 2 x 2 = 4 lines: 34 units give 1088
    // lines, and cropping 2 units takes off 8, leaving 1080.
    const long height = (2 - frameMbsOnly) * (avc.at("pic_height_in_map_units_minus1") + 1) * 16 -
                        2 * (2 - frameMbsOnly) * (avc.at("frame_crop_top_offset") + avc.at("frame_crop_bottom_offset"));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
    EXPECT_EQ(avc.at("aspect_ratio_idc"), 1); // square pixels
    // The time scale counts fields, two to a frame, hence the 2: 60000 / (2 x 1001) = 29.970.
    EXPECT_NEAR(double(avc.at("time_scale")) / (2.0 * double(avc.at("num_units_in_tick"))), 29.97, 0.001);
    EXPECT_EQ(avc.at("nal_hrd_parameters_present_flag"), 1);
    // This field comes from the picture parameter set, so finding it shows that the second unit
    // was read as well.
    EXPECT_EQ(avc.at("pic_parameter_set_id"), 0);

    // MPEG-4 Part 2: 1280 x 720 at 30000/1001, the sequence's profile-and-level 0xF3 (FFmpeg's profile 15,
    // level 3), and a video object layer of the simple object type.
    {
        const std::vector<uint8_t> headers = Hex(kMpeg4Headers);
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_MPEG4);
        ASSERT_TRUE(parser);
        std::vector<uint8_t> padded = headers;
        // FFmpeg may read past the end of its input, so zeroed padding follows the data. The size
        // passed to the parser leaves it out.
        padded.resize(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        uint8_t *out = nullptr;
        int outSize = 0;
        // The parser sees no end of a frame in the headers alone and holds them back. The empty
        // call after it makes it parse what it has and fill in the context. The out pointer is not
        // the caller's to free.
        av_parser_parse2(parser, ctx, &out, &outSize, padded.data(), int(headers.size()), 0, 0, 0);
        av_parser_parse2(parser, ctx, &out, &outSize, nullptr, 0, 0, 0, 0); // the end of the stream
        EXPECT_EQ(ctx->width, 1280);
        EXPECT_EQ(ctx->height, 720);
        EXPECT_EQ(ctx->framerate.num, 30000);
        EXPECT_EQ(ctx->framerate.den, 1001);
        EXPECT_EQ(ctx->profile, FF_PROFILE_MPEG4_ADVANCED_SIMPLE);
        EXPECT_EQ(ctx->level, 3);
        av_parser_close(parser);
        avcodec_free_context(&ctx);
        // video_object_type_indication follows the layer's start code and its random-access bit.
        ASSERT_EQ(headers[17], 0x20);
        // The field's eight bits straddle two bytes: seven from byte 18 and the top one from byte
        // 19. With 0x00 and 0xC4 this is (0 << 1) | 1 = 1; the mask drops the random-access bit.
        EXPECT_EQ(((headers[18] << 1) | (headers[19] >> 7)) & 0xFF, 1);
    }

    // AAC: FFmpeg's decoder, configured with the block's AudioSpecificConfig alone, decodes an LC frame of
    // 48 kHz stereo from the test media as LC, 48 kHz, two channels.
    {
        vokt::test::CMediaReader reader;
        ASSERT_TRUE(reader.Open(vokt::test::Media("h264_aac.mp4"), AVMEDIA_TYPE_AUDIO));
        vokt::test::MediaPacket first;
        ASSERT_TRUE(reader.Next(first));
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        const std::vector<uint8_t> block = ExpectedBlock(DecoderKind::Aac);
        // Must come from FFmpeg's allocator, since avcodec_free_context frees it, and needs the
        // zeroed padding after its two bytes.
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        // The wave format structure takes 18 bytes; the configuration is the two bytes that follow
        // it.
        std::memcpy(ctx->extradata, block.data() + 18, 2);
        ctx->extradata_size = 2;
        // The decoder reads its extradata while opening, so it has to be in place by now. AAC
        // packets in an MP4 file carry no header of their own to supply the same facts later.
        ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        AVPacket *packet = av_packet_alloc();
        av_new_packet(packet, int(first.data.size()));
        std::memcpy(packet->data, first.data.data(), first.data.size());
        EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
        AVFrame *frame = av_frame_alloc();
        EXPECT_EQ(avcodec_receive_frame(ctx, frame), 0);
        EXPECT_EQ(frame->sample_rate, 48000);
        EXPECT_EQ(frame->ch_layout.nb_channels, 2);
        EXPECT_EQ(ctx->profile, FF_PROFILE_AAC_LOW);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
}
