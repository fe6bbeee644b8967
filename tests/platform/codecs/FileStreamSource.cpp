/*
 * Turns one stream of a media file into timed samples for a graph. Opening the source builds a
 * single media type and a packet size limit from the stream's parameters; the pin offers that type
 * and sizes its buffers by that limit, so the file must be opened before the pin is connected.
 * When streaming starts, the pin seeks the reader, announces the new segment and then copies one
 * packet into each sample until the reader has no more. The start position is shared between
 * seeking calls and the streaming thread under the pin's own lock, and a seek while streaming
 * restarts that thread to pick it up.
 */
#include "tests/platform/codecs/FileStreamSource.h"

#include <algorithm>
#include <cstring>

#include "platform/codecs/TimeBase.h"
#include "platform/graph/FormatBlocks.h"

namespace vokt::test
{

namespace
{
const CLSID kFileStreamSourceId = MakeGuid(0x5E1E7D90, 0x1A2B, 0x4C3D, 0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65);
}

// Walks an avcC record and gathers its parameter sets, each still behind its two-byte big-endian
// length, with no start codes added. The size of the length field in front of the stream's NAL
// units comes back through nalLengthSize: a low pair of bits of 3 means 4 bytes.
std::vector<uint8_t> AvcParameterSetsWithLengths(const uint8_t *c, size_t n, int *nalLengthSize)
{
    std::vector<uint8_t> out;
    // On this early return nalLengthSize is left as the caller set it, so the caller has to give
    // it a value first.
    if (n < 7 || c[0] != 1)
        return out;
    *nalLengthSize = (c[4] & 3) + 1;
    size_t pos = 5;
    for (int list = 0; list < 2 && pos < n; ++list) {
        // The first list holds the sequence parameter sets, whose count shares its byte with
        // reserved upper bits and is masked to 5 bits. The second holds the picture parameter
        // sets, whose count takes the whole byte.
        int count = list == 0 ? (c[pos] & 0x1F) : c[pos];
        ++pos;
        for (int i = 0; i < count && pos + 2 <= n; ++i) {
            size_t len = (size_t(c[pos]) << 8) | c[pos + 1];
            // A set that claims more bytes than remain empties the whole result, including sets
            // already gathered.
            if (pos + 2 + len > n)
                return {};
            // The two length bytes are copied along with the set: bytes 00 19 give a length of 25,
            // so 27 bytes are appended and pos moves on by 27.
            out.insert(out.end(), c + pos, c + pos + 2 + len);
            pos += 2 + len;
        }
    }
    return out;
}

CFileStreamPin::CFileStreamPin(CFileStreamSource *filter, HRESULT *phr)
    : CSourceStream("file stream", phr, filter, "Output"),
      CSourceSeeking("file stream", nullptr, phr, &m_seekLock), m_source(filter)
{
    m_dwSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
}

HRESULT CFileStreamPin::GetMediaType(CMediaType *pMediaType)
{
    *pMediaType = m_source->m_mt;
    return S_OK;
}

// Raises the downstream request to at least 16 buffers of m_maxPacket bytes and never lowers it.
// The allocator may grant something else, so the size actually given is checked at the end, since
// FillBuffer fails on a packet that does not fit.
HRESULT CFileStreamPin::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    ALLOCATOR_PROPERTIES want = *prop, actual;
    want.cBuffers = std::max<long>(want.cBuffers, 16);
    want.cbBuffer = std::max<long>(want.cbBuffer, m_source->m_maxPacket);
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer >= m_source->m_maxPacket ? S_OK : E_FAIL;
}

HRESULT CFileStreamPin::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    {
        // Start, stop and rate are copied together so that the segment sent below is consistent,
        // and the lock is released before the seek and the downstream call.
        CAutoLock lock(&m_seekLock);
        start = m_rtStart;
        stop = m_rtStop;
        rate = m_dRateSeeking;
    }
    // Some demuxers round a seek to the nearest frame: start a little earlier; what comes before the
    // target is marked preroll and dropped by the decoders.
    m_source->m_reader.SeekTo(std::max<REFERENCE_TIME>(0, start - 5000000));
    m_source->m_delivered = 0;
    // The first sample after a start or seek does not follow on from the last one delivered, so
    // FillBuffer flags it and then clears this.
    m_discontinuity = true;
    return DeliverNewSegment(start, stop, rate);
}

// S_FALSE is how a source stream reports that its data has ended. Otherwise one packet becomes one
// sample, timed relative to the seek target rather than to the start of the file.
HRESULT CFileStreamPin::FillBuffer(IMediaSample *sample)
{
    MediaPacket p;
    if (!m_source->m_reader.Next(p))
        return S_FALSE;
    REFERENCE_TIME start;
    {
        CAutoLock lock(&m_seekLock);
        start = m_rtStart;
    }
    BYTE *buf = nullptr;
    sample->GetPointer(&buf);
    if (long(p.data.size()) > sample->GetSize())
        return E_FAIL;
    std::copy(p.data.begin(), p.data.end(), buf);
    sample->SetActualDataLength(long(p.data.size()));
    if (p.pts) {
        // With a target of 2 s, a 40 ms packet at 1.96 s gets s = -400000 and ends at 0, so it is
        // preroll; one at 1.98 s ends at 200000 and is shown. The test for s < 0 keeps a packet of
        // zero duration exactly on the target from being marked.
        REFERENCE_TIME s = *p.pts - start;
        sample->SetTime(&s, nullptr);
        // The packet that holds the target is shown; only those that end before it are preroll.
        sample->SetPreroll(s + p.duration <= 0 && s < 0);
    } else {
        sample->SetTime(nullptr, nullptr);
    }
    sample->SetSyncPoint(p.key);
    sample->SetDiscontinuity(m_discontinuity);
    m_discontinuity = false;
    ++m_source->m_delivered;
    return S_OK;
}

HRESULT CFileStreamPin::ChangeStart()
{
    // Restart the worker from the new start: flush downstream while it stops.
    if (ThreadExists()) {
        // The flush has to begin before the stop: a streaming thread blocked in a downstream
        // delivery is let go by it, and the stop waits for that thread. It ends before the restart
        // so that new samples are accepted again. With no thread running, the next start reads the
        // new position by itself.
        DeliverBeginFlush();
        Stop();
        DeliverEndFlush();
        Run();
    }
    return S_OK;
}

CFileStreamSource::CFileStreamSource() : CSource("file stream source", nullptr, kFileStreamSourceId)
{
    HRESULT hr = S_OK;
    m_pin = std::make_unique<CFileStreamPin>(this, &hr);
}

// The reader must be open before the type is built, because the type comes from its stream
// parameters. A codec without a mapping in BuildMediaType makes this fail too.
bool CFileStreamSource::Open(const std::string &path, AVMediaType type)
{
    if (!m_reader.Open(path, type))
        return false;
    if (!BuildMediaType())
        return false;
    const AVStream *st = m_reader.Stream();
    REFERENCE_TIME d = 0;
    // A duration that cannot be converted is taken as 0 and does not fail the open.
    if (!codecs::ToReferenceTime(st->duration, st->time_base, &d))
        d = 0;
    CAutoLock lock(pStateLock());
    m_pin->SetDuration(d);
    return true;
}

bool CFileStreamSource::BuildMediaType()
{
    const AVCodecParameters *p = m_reader.Params();
    const std::vector<uint8_t> extra(p->extradata, p->extradata + p->extradata_size);
    const AVStream *st = m_reader.Stream();
    REFERENCE_TIME frame = 0;
    // The average rate is preferred and the reader's base rate stands in when it is missing. With
    // neither, the frame duration stays 0.
    AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (fr.num > 0)
        frame = codecs::FrameDurationFromRate(fr);
    m_mt = CMediaType();
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
        m_mt.majortype = MEDIATYPE_Video;
        m_mt.SetVariableSize();
        // At least 1 MiB, or two bytes a pixel for larger pictures: 1920 x 1080 gives 4147200,
        // while 720 x 576 would give 829440 and so stays at 1048576.
        m_maxPacket = std::max(1 << 20, p->width * p->height * 2);
        if (p->codec_id == AV_CODEC_ID_DVVIDEO) {
            m_mt.subtype = MEDIASUBTYPE_dvsd;
            VIDEOINFOHEADER v;
            v.AvgTimePerFrame = frame;
            v.bmiHeader.biWidth = p->width;
            v.bmiHeader.biHeight = p->height;
            v.bmiHeader.biCompression = MakeFourCC('d', 'v', 's', 'd');
            v.bmiHeader.biBitCount = 24;
            v.bmiHeader.biSizeImage = p->height == 576 ? 144000 : 120000;
            SetVideoInfoFormat(m_mt, v);
            return true;
        }
        MPEG2VIDEOINFO m;
        m.hdr.rcSource = RECT{0, 0, p->width, p->height};
        m.hdr.rcTarget = m.hdr.rcSource;
        m.hdr.AvgTimePerFrame = frame;
        m.hdr.bmiHeader.biWidth = p->width;
        m.hdr.bmiHeader.biHeight = p->height;
        AVRational dar{0, 1};
        // The picture's aspect is its size times the sample aspect, reduced: 720 x 576 at 16:15 is
        // 11520:8640, or 4:3. Without a sample aspect, dar.num stays 0 and the plain width and
        // height are used below.
        if (p->sample_aspect_ratio.num > 0)
            av_reduce(&dar.num, &dar.den, int64_t(p->width) * p->sample_aspect_ratio.num,
                      int64_t(p->height) * p->sample_aspect_ratio.den, 1 << 20);
        m.hdr.dwPictAspectRatioX = DWORD(dar.num > 0 ? dar.num : p->width);
        m.hdr.dwPictAspectRatioY = DWORD(dar.num > 0 ? dar.den : p->height);
        if (p->codec_id == AV_CODEC_ID_MPEG2VIDEO) {
            m_mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
            m.sequenceHeader = extra;
            SetMpeg2VideoFormat(m_mt, m);
            return true;
        }
        if (p->codec_id == AV_CODEC_ID_H264) {
            // An avcC record begins with version byte 1, whereas Annex B data begins with the
            // zeros of a start code, so the first byte tells the two layouts apart.
            if (!extra.empty() && extra[0] == 1) {
                // MP4: length-prefixed samples, parameter sets in the format block.
                int lengthSize = 4;
                m.sequenceHeader = AvcParameterSetsWithLengths(extra.data(), extra.size(), &lengthSize);
                m.dwFlags = DWORD(lengthSize);
                m_mt.subtype = MEDIASUBTYPE_AVC1;
            } else {
                m.sequenceHeader = extra;
                m_mt.subtype = MEDIASUBTYPE_H264;
            }
            SetMpeg2VideoFormat(m_mt, m);
            return true;
        }
        if (p->codec_id == AV_CODEC_ID_MPEG4) {
            m_mt.subtype = MEDIASUBTYPE_MP4V;
            VIDEOINFOHEADER v;
            v.AvgTimePerFrame = frame;
            v.bmiHeader.biWidth = p->width;
            v.bmiHeader.biHeight = p->height;
            v.bmiHeader.biCompression = MakeFourCC('M', 'P', '4', 'V');
            // The decoder configuration follows directly after the fixed header in the same format
            // block, so the block's length is what tells how much there is.
            std::vector<uint8_t> block(kVideoInfoHeaderSize + extra.size());
            WriteVideoInfoHeader(v, block.data());
            std::copy(extra.begin(), extra.end(), block.begin() + kVideoInfoHeaderSize);
            m_mt.formattype = FORMAT_VideoInfo;
            m_mt.SetFormat(block.data(), ULONG(block.size()));
            return true;
        }
        return false;
    }
    if (p->codec_type != AVMEDIA_TYPE_AUDIO)
        return false;
    m_mt.majortype = MEDIATYPE_Audio;
    m_mt.SetVariableSize();
    WAVEFORMATEX w;
    w.nChannels = WORD(p->ch_layout.nb_channels);
    w.nSamplesPerSec = DWORD(p->sample_rate);
    // Values for compressed audio, where bytes a second come from the bit rate (192000 gives
    // 24000) and the block is one byte. The LPCM case replaces both.
    w.nAvgBytesPerSec = DWORD(p->bit_rate / 8);
    w.nBlockAlign = 1;
    switch (p->codec_id) {
    case AV_CODEC_ID_AC3:
        m_mt.subtype = MEDIASUBTYPE_DOLBY_AC3;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        SetWaveFormat(m_mt, w);
        return true;
    case AV_CODEC_ID_AAC:
        m_mt.subtype = MEDIASUBTYPE_RAW_AAC1;
        w.wFormatTag = WAVE_FORMAT_RAW_AAC1;
        w.wBitsPerSample = 16;
        SetWaveFormat(m_mt, w, extra);
        return true;
    case AV_CODEC_ID_PCM_DVD:
        // DVD LPCM as a program-stream reader hands it on: big-endian samples, the LPCM header removed.
        m_mt.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        w.wFormatTag = WAVE_FORMAT_PCM;
        w.wBitsPerSample = WORD(p->bits_per_coded_sample ? p->bits_per_coded_sample : 16);
        // Stereo at 16 bits makes blocks of 4 bytes, and at 48 kHz 192000 bytes a second.
        w.nBlockAlign = WORD(w.nChannels * w.wBitsPerSample / 8);
        w.nAvgBytesPerSec = w.nBlockAlign * w.nSamplesPerSec;
        SetWaveFormat(m_mt, w);
        return true;
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP1: {
        m_mt.subtype = MEDIASUBTYPE_MPEG1Payload;
        MPEG1WAVEFORMAT m;
        m.wfx = w;
        m.wfx.wFormatTag = WAVE_FORMAT_MPEG;
        // The bytes of MPEG1WAVEFORMAT that follow its WAVEFORMATEX part.
        m.wfx.cbSize = 22;
        m.fwHeadLayer = p->codec_id == AV_CODEC_ID_MP1 ? ACM_MPEG_LAYER1 : ACM_MPEG_LAYER2;
        m.dwHeadBitrate = DWORD(p->bit_rate);
        uint8_t block[kMpeg1WaveFormatSize];
        WriteMpeg1WaveFormat(m, block);
        m_mt.formattype = FORMAT_WaveFormatEx;
        m_mt.SetFormat(block, kMpeg1WaveFormatSize);
        return true;
    }
    default:
        return false;
    }
}

} // namespace vokt::test
