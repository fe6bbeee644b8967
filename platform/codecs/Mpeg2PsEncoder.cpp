/*
 * Takes pictures and sound in on two pins, encodes each with its own encoder and sends the
 * multiplexed result out of a third as a run of byte blocks. A picture passes through two workers,
 * conversion then encoding, while sound is resampled, cut into frames and encoded on the calling
 * thread. Both paths meet in WritePacket, where m_muxLock serialises the muxer; its output returns
 * through WriteCallback to DeliverBytes and the output pin. Pause opens the whole chain when
 * leaving the stopped state and Stop closes it, so the settings, which change only while stopped,
 * are read once per run.
 */
#include "platform/codecs/Mpeg2PsEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecRegistry.h"
#include "platform/codecs/FormatLibrary.h"
#include "platform/codecs/TimeBase.h"

namespace vokt::codecs
{

namespace
{

// Used both as the muxer's packet size and as the smallest output buffer DecideBufferSize accepts.
constexpr int kPackSize = 2048;
constexpr int kIoBufferSize = 64 * 1024;
// Bits per second. SetValue and GetParameterRange use the DVD limit in place of kMaxBitRate while
// the DVD constraint is on.
constexpr uint32_t kMinBitRate = 1000000, kMaxBitRate = 40000000, kMaxDvdBitRate = 9800000;

// DVD pictures: 625/50 or 525/60 at the DVD frame rates.
bool IsPalRate(REFERENCE_TIME frameTime)
{
    // Frame times are in 100 ns units, so 400000 is 25 frames per second and the range spans about
    // 24.4 to 25.6. Anything outside it, zero included, counts as 525/60.
    return frameTime >= 390000 && frameTime <= 410000;
}

// MPEG-2 codes only eight frame rates; a frame time a little off one of them (333666 for 29.97) takes
// the nearest, anything else is passed on as it is.
AVRational Mpeg2FrameRate(REFERENCE_TIME frameTime)
{
    // No usable frame time: 25 frames per second is assumed, which also keeps the division below
    // away from zero.
    if (frameTime <= 0)
        return AVRational{25, 1};
    static const AVRational kRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                        {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
    // For 333666 this gives about 29.97009, some two millionths away from 30000/1001, so that
    // entry matches. The closest entries, such as 24000/1001 and 24, lie a thousandth apart, so
    // the 0.0002 tolerance cannot match two of them.
    const double fps = 1e7 / double(frameTime);
    for (const AVRational& r : kRates)
        if (std::abs(fps / av_q2d(r) - 1.0) < 0.0002)
            return r;
    // The second argument bounds the numerator and denominator of the approximation to 60060.
    return av_d2q(fps, 1001 * 60);
}

} // namespace

// ---- Pins ------------------------------------------------------------------------------------------

CPsInputPin::CPsInputPin(CMpeg2PsEncoder *filter, CCritSec *lock, HRESULT *phr, const QString &name, bool video)
    : CBaseInputPin("PS input", filter, lock, phr, name), m_enc(filter), m_video(video)
{
}

HRESULT CPsInputPin::CheckMediaType(const CMediaType *pmt)
{
    if (m_video) {
        PictureLayout l;
        if (pmt->majortype != MEDIATYPE_Video || !PictureLayoutFromMediaType(*pmt, &l))
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (pmt->formattype != FORMAT_VideoInfo && pmt->formattype != FORMAT_VideoInfo2)
            return VFW_E_TYPE_NOT_ACCEPTED;
        // The encoder is opened with 4:2:0 pictures, where one chroma sample covers two columns
        // and two rows, so odd sizes such as 720x575 are refused.
        return (l.width & 1) || (l.height & 1) ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
    }
    AudioFormat f;
    return AudioFormatFromMediaType(*pmt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPsInputPin::Receive(IMediaSample *pSample)
{
    // Stays held through the encoding call below, so Stop cannot close the encoders under a sample
    // in progress.
    std::lock_guard receiving(m_receiveLock);
    // The base class decides first whether the pin takes samples at all; any answer other than
    // S_OK goes back to the caller unchanged and nothing is encoded.
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    hr = m_video ? m_enc->ReceiveVideo(pSample) : m_enc->ReceiveAudio(pSample);
    // S_FALSE is not a failure, so it goes back upstream without an abort event.
    if (FAILED(hr)) {
        m_bRunTimeError = true;
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

HRESULT CPsInputPin::EndOfStream()
{
    // The same lock as in Receive: draining the encoder cannot overlap a sample still arriving on
    // this pin.
    std::lock_guard receiving(m_receiveLock);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_enc->EndOfStreamOn(this);
}

HRESULT CPsInputPin::BeginFlush()
{
    // The receive lock is not taken here, so a flush can begin while Receive is still holding it.
    CBaseInputPin::BeginFlush();
    const HRESULT hr = m_enc->m_output->IsConnected() ? m_enc->m_output->DeliverBeginFlush() : S_OK;
    // Pictures from before the flush are not encoded.
    if (m_video) {
        // The converter comes first because its jobs post to the encoding worker.
        m_enc->m_convertWorker.Discard();
        m_enc->m_videoWorker.Discard();
    }
    return hr;
}

HRESULT CPsInputPin::EndFlush()
{
    CBaseInputPin::EndFlush();
    return m_enc->m_output->IsConnected() ? m_enc->m_output->DeliverEndFlush() : S_OK;
}

CPsOutputPin::CPsOutputPin(CMpeg2PsEncoder *filter, CCritSec *lock, HRESULT *phr)
    : CBaseOutputPin("PS output", filter, lock, phr, "Output")
{
}

HRESULT CPsOutputPin::CheckMediaType(const CMediaType *pmt)
{
    return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK
                                                                                            : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CPsOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    // Just one type is offered, at position 0; higher positions end the enumeration.
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    *pMediaType = CMediaType(MEDIATYPE_Stream);
    pMediaType->subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    pMediaType->formattype = FORMAT_None;
    // Sample lengths differ because DeliverBytes sends whatever each muxer write contains.
    pMediaType->SetVariableSize();
    return S_OK;
}

HRESULT CPsOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp)
{
    // The downstream wishes are raised to our minimums but not lowered. DirectShow allocators
    // refuse an alignment of zero, hence the 1.
    ALLOCATOR_PROPERTIES want = *pProp, actual;
    want.cBuffers = std::max<long>(want.cBuffers, 8);
    want.cbBuffer = std::max<long>(want.cbBuffer, kIoBufferSize);
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    // The allocator may grant less than was asked. Smaller buffers still work, since DeliverBytes
    // splits its data, but one that cannot hold a pack is refused.
    return actual.cbBuffer >= kPackSize ? S_OK : E_FAIL;
}

// ---- Filter ----------------------------------------------------------------------------------------

CMpeg2PsEncoder::CMpeg2PsEncoder() : CBaseFilter("MPEG-2 Encoder", nullptr, &m_csFilter, CLSID_Mpeg2Encoder)
{
    HRESULT hr = S_OK;
    m_video = std::make_unique<CPsInputPin>(this, &m_csFilter, &hr, "Video Input", true);
    m_audio = std::make_unique<CPsInputPin>(this, &m_csFilter, &hr, "Audio Input", false);
    m_output = std::make_unique<CPsOutputPin>(this, &m_csFilter, &hr);
}

CMpeg2PsEncoder::~CMpeg2PsEncoder()
{
    // Must run before the members are destroyed: jobs on the workers use the encoders, the muxer
    // and the output pin.
    StopStreaming();
}

// The indexes must agree with GetPinCount, which returns 3. The filter keeps ownership of the
// pins.
CBasePin *CMpeg2PsEncoder::GetPin(int n)
{
    switch (n) {
    case 0:
        return m_video.get();
    case 1:
        return m_audio.get();
    case 2:
        return m_output.get();
    default:
        return nullptr;
    }
}

HRESULT CMpeg2PsEncoder::Pause()
{
    CAutoLock lock(&m_csFilter);
    // Only the step out of the stopped state opens the chain; pausing a running filter must not
    // reset the encoders in mid-stream. With no output connected nothing is opened, and
    // ReceiveVideo then answers E_UNEXPECTED.
    if (m_State == State_Stopped && m_output->IsConnected()) {
        HRESULT hr = StartStreaming();
        if (FAILED(hr)) {
            // StartStreaming returns from the middle on failure and leaves its earlier parts open,
            // so they are closed here.
            StopStreaming();
            return hr;
        }
    }
    return CBaseFilter::Pause();
}

HRESULT CMpeg2PsEncoder::Stop()
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Stop();
    // A streaming thread still inside the encoders finishes its sample before they are closed; the
    // stopped pins refuse the next one.
    std::scoped_lock receiving(m_video->m_receiveLock, m_audio->m_receiveLock);
    StopStreaming();
    return hr;
}

// Opens things in order of dependence: the video encoder, then the resampler and audio encoder if
// audio is connected, then the muxer, whose streams copy their parameters from the open encoders.
// Video is required, audio is optional.
HRESULT CMpeg2PsEncoder::StartStreaming()
{
    StopStreaming();
    if (!m_video->IsConnected())
        return VFW_E_NOT_CONNECTED;
    const CMediaType &vt = m_video->CurrentMediaType();
    VideoDesc d;
    if (!VideoDescFromMediaType(vt, &d) || !PictureLayoutFromMediaType(vt, &m_inLayout))
        return E_UNEXPECTED;

    EncoderSetup v;
    v.encoder = "mpeg2video";
    v.pixelFormat = AV_PIX_FMT_YUV420P;
    // In DVD mode this alone picks the picture format: 400000 gives 576 lines at 25 frames per
    // second, while 417083 (23.976) lies outside the range and gives 480 lines at 29.97.
    const bool pal = IsPalRate(d.avgTimePerFrame);
    if (m_dvd) {
        // The DVD picture: 720 wide, 576 or 480 lines, 25 or 29.97 frames per second.
        v.width = 720;
        v.height = pal ? 576 : 480;
        v.frameRate = pal ? AVRational{25, 1} : AVRational{30000, 1001};
        // Both lengths come to about 0.6 seconds: 15 pictures at 25 per second, 18 at 29.97.
        v.gopSize = pal ? 15 : 18;
        v.bufferSize = 1835008;
    } else {
        v.width = d.width;
        v.height = d.height;
        v.frameRate = Mpeg2FrameRate(d.avgTimePerFrame);
        v.gopSize = 15;
        // Half the maximum rate with a ceiling: 9000000 gives 4500000, while 40000000 would give
        // 20000000 and is held to 9781248.
        v.bufferSize = int(std::min<uint64_t>(uint64_t(m_maxBitRate) / 2, 9781248));
    }
    v.maxBFrames = 2;
    // SetValue checks the two rates separately, so the mean may have been set above the maximum;
    // the lower one wins.
    v.bitRate = std::min(m_meanBitRate, m_maxBitRate);
    v.maxRate = m_maxBitRate;
    // Only 1 turns interlaced coding on; 0 and 2, which SetValue also accepts, both leave it off.
    v.interlaced = m_scanType == 1;
    // 0x00100009 unpacks to 16:9. SetValue refuses a value with just one half zero, so the
    // denominator here is not zero.
    if (m_pixelAspect)
        v.sampleAspect = AVRational{int(m_pixelAspect >> 16), int(m_pixelAspect & 0xFFFF)};
    HRESULT hr = m_venc.Open(v);
    if (FAILED(hr))
        return hr;
    m_vframe = m_venc.AllocFrame();
    if (!m_vframe)
        return E_OUTOFMEMORY;

    // Without audio m_aenc stays closed, and that is what the later code tests to skip the audio
    // path.
    if (m_audio->IsConnected()) {
        AudioFormat in;
        if (!AudioFormatFromMediaType(m_audio->CurrentMediaType(), &in))
            return E_UNEXPECTED;
        EncoderSetup a;
        // DVD audio is AC-3 at 48 kHz; otherwise MPEG-1 layer 2 at the stream's rate where the standard has it.
        a.encoder = m_dvd ? "ac3" : "mp2";
        // Outside DVD mode 32000 and 44100 are kept and any other rate, such as 22050 or 96000,
        // becomes 48000. DVD mode always gives 48000.
        a.sampleRate = m_dvd || (in.sampleRate != 32000 && in.sampleRate != 44100) ? 48000 : in.sampleRate;
        a.channels = 2;
        a.sampleFormat = m_dvd ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        a.bitRate = m_audioBitRate;
        hr = m_aenc.Open(a);
        if (FAILED(hr))
            return hr;
        // The resampler delivers interleaved samples even for AC-3, whose encoder wants one plane
        // per channel: m_pcm is a single byte queue, and EncodeAudioFrames separates the channels
        // when it cuts a frame.
        AudioFormat packed{m_dvd ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16, a.sampleRate, 2};
        hr = m_resample.Configure(in, packed);
        if (FAILED(hr))
            return hr;
    }

    // The program-stream muxer writes through our I/O into the output pin.
    if (!Avformat())
        return E_FAIL;
    if (Avformat()->alloc_output_context2(&m_fmt, nullptr, m_dvd ? "dvd" : "vob", nullptr) < 0 || !m_fmt)
        return E_OUTOFMEMORY;
    // The packet size and the mux rate are read when the header is written, so they have to be set
    // before the first WritePacket.
    m_fmt->packet_size = kPackSize;
    if (m_dvd)
        av_opt_set_int(m_fmt->priv_data, "muxrate", 10080000, 0);
    auto *buffer = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    // There is no seek callback, so the muxer can only write forwards; the byte positions used as
    // sample times depend on that.
    m_io =
        Avformat()->io_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &CMpeg2PsEncoder::WriteCallback, nullptr);
    if (!m_io) {
        // Until the I/O context exists nothing else owns the buffer; afterwards StopStreaming
        // frees it through m_io.
        av_free(buffer);
        return E_OUTOFMEMORY;
    }
    m_fmt->pb = m_io;
    AVStream *vs = Avformat()->new_stream(m_fmt, nullptr);
    avcodec_parameters_from_context(vs->codecpar, m_venc.Context());
    // This is only a request: the muxer may choose another time base when it writes the header,
    // which is why WritePacket rescales to the stream's own value.
    vs->time_base = m_venc.Context()->time_base;
    m_videoStream = vs->index;
    if (m_aenc.IsOpen()) {
        AVStream *as = Avformat()->new_stream(m_fmt, nullptr);
        avcodec_parameters_from_context(as->codecpar, m_aenc.Context());
        as->time_base = m_aenc.Context()->time_base;
        m_audioStream = as->index;
    }
    // The first WritePacket writes the header, so no bytes go downstream from within Pause.
    m_headerWritten = false;
    m_videoEnded = m_audioEnded = m_finished = false;
    // Output positions, and with them the sample times, start from zero again on each run.
    m_written = 0;
    m_pcm.clear();
    m_audioSamples = 0;
    m_audioTimeSet = false;
    return S_OK;
}

// Also called on a filter that was never started, by StartStreaming and the destructor. The caller
// must not hold m_muxLock: a worker being stopped may need it to finish its packet.
void CMpeg2PsEncoder::StopStreaming()
{
    // The workers first (the converter posts to the encoder's): their packets take the mux lock.
    m_convertWorker.Stop();
    m_videoWorker.Stop();
    m_pictures.Clear();
    std::lock_guard lk(m_muxLock);
    m_venc.Close();
    m_aenc.Close();
    m_vframe.reset();
    m_resample.Close();
    if (m_fmt) {
        // Freeing the format context does not free an I/O context supplied by the caller, so m_io
        // is released separately below.
        Avformat()->free_context(m_fmt);
        m_fmt = nullptr;
    }
    if (m_io) {
        // The buffer is taken from m_io rather than remembered from the allocation, because
        // libavformat may have replaced it in the meantime.
        av_freep(&m_io->buffer);
        Avformat()->io_context_free(&m_io);
    }
    m_videoStream = m_audioStream = -1;
}

int CMpeg2PsEncoder::WriteCallback(void *opaque, uint8_t *buf, int size)
{
    return static_cast<CMpeg2PsEncoder *>(opaque)->DeliverBytes(buf, size);
}

// Cuts one muxer write into as many samples as it needs. With 32768-byte buffers, a first write of
// 65536 bytes becomes two samples timed 0 to 32768 and 32768 to 65536.
int CMpeg2PsEncoder::DeliverBytes(const uint8_t *buf, int size)
{
    // Called by the muxer under m_muxLock. Sample times are byte positions, for the file writer.
    for (int done = 0; done < size;) {
        ComPtr<IMediaSample> s;
        if (FAILED(m_output->GetDeliveryBuffer(&s, nullptr, nullptr, 0)))
            return AVERROR(EIO);
        BYTE *p = nullptr;
        s->GetPointer(&p);
        int n = std::min(size - done, int(s->GetSize()));
        std::memcpy(p, buf + done, size_t(n));
        s->SetActualDataLength(n);
        REFERENCE_TIME a = m_written, b = m_written + n;
        s->SetTime(&a, &b);
        s->SetSyncPoint(TRUE);
        // Any answer but S_OK, S_FALSE included, ends the write with EIO, which WritePacket
        // recognises. m_written moves on only after a successful delivery.
        if (m_output->Deliver(s.Get()) != S_OK)
            return AVERROR(EIO);
        m_written += n;
        done += n;
    }
    return size;
}

HRESULT CMpeg2PsEncoder::WritePacket(const EncodedPacket &p, int stream)
{
    // The video worker and the audio thread both arrive here; the lock keeps the header, the
    // packets and the deliveries they cause in one sequence.
    std::lock_guard lk(m_muxLock);
    // Once the trailer is written, or with no muxer open, packets are dropped and reported as
    // success.
    if (!m_fmt || m_finished)
        return S_OK;
    if (!m_headerWritten) {
        if (Avformat()->write_header(m_fmt, nullptr) < 0)
            return E_FAIL;
        m_headerWritten = true;
    }
    // The time stamps and stream index are rewritten below, so this works on a packet of its own
    // and leaves the encoder's untouched.
    AVPacket *pkt = av_packet_clone(p.packet);
    if (!pkt)
        return E_OUTOFMEMORY;
    const CEncoderCore &enc = stream == m_videoStream ? m_venc : m_aenc;
    enc.RescaleToStream(pkt, m_fmt->streams[stream]->time_base);
    pkt->stream_index = stream;
    // The muxer takes over the packet's data even on failure and may hold it until the other
    // stream catches up, so one call can write nothing or several packets. The free below releases
    // only the emptied packet structure.
    int err = Avformat()->interleaved_write_frame(m_fmt, pkt);
    av_packet_free(&pkt);
    // EIO comes from a delivery that downstream did not accept, which is reported as S_FALSE and
    // not as an encoding failure.
    return err < 0 ? (err == AVERROR(EIO) ? S_FALSE : E_FAIL) : S_OK;
}

HRESULT CMpeg2PsEncoder::ReceiveVideo(IMediaSample *s)
{
    if (!m_venc.IsOpen())
        return E_UNEXPECTED;
    BYTE *src = nullptr;
    s->GetPointer(&src);
    // A sample too short for a whole picture is skipped and the stream goes on.
    if (s->GetActualDataLength() < long(PictureSize(m_inLayout)))
        return S_OK;
    // The worker converts and encodes the picture while this thread goes back for the next one; the
    // sample stays held until then. Each picture gets a buffer of its own: the encoder holds pictures
    // for its B-frames.
    ComPtr<IMediaSample> held(s);
    const PictureLayout layout = m_inLayout;
    REFERENCE_TIME a = 0, b = 0;
    bool timed = SUCCEEDED(s->GetTime(&a, &b));
    // Two stages: conversion, then encoding, each on a worker of its own.
    return m_convertWorker.Post([this, held, layout, timed, a] {
        HRESULT hr = S_OK;
        std::shared_ptr<AVFrame> frame = m_pictures.ForEncoder(m_venc, m_vconvert, held.Get(), layout, true, &hr);
        if (!frame)
            return hr;
        // This job keeps the converted frame alive but not the sample, so the source buffer need
        // not wait for the encoder.
        return m_videoWorker.Post([this, frame, timed, a] {
            return m_venc.Encode(frame.get(), timed, a,
                                 [this](const EncodedPacket &p) { return WritePacket(p, m_videoStream); });
        });
    });
}

HRESULT CMpeg2PsEncoder::EncodeAudioFrames(bool flush)
{
    // 1152 samples is the MPEG-1 layer 2 frame, used when the encoder states no size of its own.
    const int frameSize = m_aenc.FrameSize() > 0 ? m_aenc.FrameSize() : 1152;
    const AVCodecContext *c = m_aenc.Context();
    const int channels = c->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(c->sample_fmt);
    const size_t bps = size_t(av_get_bytes_per_sample(c->sample_fmt));
    // For stereo 16-bit layer 2 this is 1152 * 2 * 2 = 4608 bytes.
    const size_t frameBytes = size_t(frameSize) * size_t(channels) * bps;
    // Zero bytes are silence in both sample formats used here. An empty queue is left alone, so no
    // extra silent frame is made.
    if (flush && !m_pcm.empty() && m_pcm.size() < frameBytes)
        m_pcm.resize(frameBytes, 0); // pad the last frame
    size_t pos = 0;
    // pos never passes the end of the queue, so the unsigned subtraction cannot wrap.
    while (m_pcm.size() - pos >= frameBytes) {
        FramePtr f = m_aenc.AllocFrame(frameSize);
        if (!f)
            return E_OUTOFMEMORY;
        const uint8_t *in = m_pcm.data() + pos;
        // Separates interleaved samples into planes: for stereo float, sample 3 of channel 1 is
        // read from byte (3 * 2 + 1) * 4 = 28.
        if (planar) {
            for (int i = 0; i < frameSize; ++i)
                for (int ch = 0; ch < channels; ++ch)
                    std::memcpy(f->data[ch] + size_t(i) * bps, in + (size_t(i) * size_t(channels) + size_t(ch)) * bps,
                                bps);
        } else {
            std::memcpy(f->data[0], in, frameBytes);
        }
        // Times come from the count of samples encoded, not from the incoming samples, so rounding
        // does not build up. At 48 kHz with 1152-sample frames, the third frame starts 2304
        // samples in, 480000 units after m_audioStart.
        REFERENCE_TIME t = m_audioStart;
        REFERENCE_TIME off = 0;
        ToReferenceTime(m_audioSamples, AVRational{1, c->sample_rate}, &off);
        t += off;
        m_audioSamples += frameSize;
        HRESULT hr =
            m_aenc.Encode(f.get(), true, t, [this](const EncodedPacket &p) { return WritePacket(p, m_audioStream); });
        if (FAILED(hr))
            return hr;
        pos += frameBytes;
    }
    // Whatever is less than a frame stays queued for the next call.
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + ptrdiff_t(pos));
    return S_OK;
}

HRESULT CMpeg2PsEncoder::ReceiveAudio(IMediaSample *s)
{
    // Unlike video, audio without an open encoder is accepted and ignored.
    if (!m_aenc.IsOpen())
        return S_OK;
    REFERENCE_TIME a = 0, b = 0;
    // Only the first sample's time is used, with a negative one raised to zero; EncodeAudioFrames
    // counts on from there.
    if (!m_audioTimeSet) {
        m_audioStart = SUCCEEDED(s->GetTime(&a, &b)) ? std::max<REFERENCE_TIME>(0, a) : 0;
        m_audioTimeSet = true;
    }
    BYTE *p = nullptr;
    s->GetPointer(&p);
    const AudioFormat &in = m_resample.Input();
    // The integer division leaves an incomplete sample frame at the end of the buffer out of the
    // count.
    HRESULT hr = m_resample.Convert(p, int(s->GetActualDataLength() / in.BytesPerFrame()), m_pcm);
    if (FAILED(hr))
        return hr;
    return EncodeAudioFrames(false);
}

// Empties one pin's path into the muxer. The stream is completed by whichever pin ends last; the
// earlier one just sets its flag and returns S_OK.
HRESULT CMpeg2PsEncoder::EndOfStreamOn(CPsInputPin *pin)
{
    if (pin->IsVideo()) {
        // The pictures still with the worker go first; one that failed there fails the stream, as a
        // failed Receive would have.
        HRESULT hr = m_convertWorker.Finish();
        if (SUCCEEDED(hr))
            hr = m_videoWorker.Finish();
        if (FAILED(hr)) {
            m_convertWorker.Discard();
            m_videoWorker.Discard();
            NotifyEvent(EC_ERRORABORT, hr, 0);
            return hr;
        }
        // Releases the pictures the encoder still holds for B-frames. Both workers have finished
        // by now, so no job is using the encoder.
        if (m_venc.IsOpen())
            m_venc.Drain([this](const EncodedPacket &p) { return WritePacket(p, m_videoStream); });
    } else if (m_aenc.IsOpen()) {
        // The order matters: the resampler's remaining samples join the queue, the queue is padded
        // and encoded, and only then is the encoder emptied.
        m_resample.Drain(m_pcm);
        EncodeAudioFrames(true);
        m_aenc.Drain([this](const EncodedPacket &p) { return WritePacket(p, m_audioStream); });
    }
    bool done = false;
    {
        std::lock_guard lk(m_muxLock);
        (pin->IsVideo() ? m_videoEnded : m_audioEnded) = true;
        // An unconnected audio pin will never report its end, so it counts as ended.
        bool audioDone = m_audioEnded || !m_audio->IsConnected();
        if (m_videoEnded && audioDone && !m_finished && m_fmt) {
            // If no packet was ever written the header is still due, and libavformat allows a
            // trailer only after a successful header.
            if (!m_headerWritten && Avformat()->write_header(m_fmt, nullptr) >= 0)
                m_headerWritten = true;
            if (m_headerWritten)
                Avformat()->write_trailer(m_fmt);
            // Pushes the bytes left in the I/O buffer through DeliverBytes, so they go out before
            // the end of the stream does.
            Avformat()->io_flush(m_io);
            m_finished = true;
            done = true;
        }
    }
    // Sent after m_muxLock is released, so downstream does its end-of-stream work without holding
    // up the muxer lock.
    return done ? m_output->DeliverEndOfStream() : S_OK;
}

// ---- Codec properties ------------------------------------------------------------------------------

HRESULT CMpeg2PsEncoder::IsSupported(const GUID *api)
{
    if (!api)
        return E_POINTER;
    for (const GUID &g : {CODECAPI_AVEncCommonFormatConstraint, CODECAPI_AVEncVideoPixelAspectRatio,
                          CODECAPI_AVEncVideoForceSourceScanType, CODECAPI_AVEncCommonMaxBitRate,
                          CODECAPI_AVEncCommonMeanBitRate, CODECAPI_AudioBitRate, CODECAPI_AudioFlag})
        if (*api == g)
            return S_OK;
    return E_NOTIMPL;
}

HRESULT CMpeg2PsEncoder::GetParameterRange(const GUID *api, VARIANT *min, VARIANT *max, VARIANT *step)
{
    if (!api || !min || !max || !step)
        return E_POINTER;
    if (*api != CODECAPI_AVEncCommonMeanBitRate && *api != CODECAPI_AVEncCommonMaxBitRate)
        return E_NOTIMPL;
    CAutoLock lock(&m_csFilter);
    min->vt = max->vt = step->vt = VT_UI4;
    min->ulVal = kMinBitRate;
    // The upper limit follows the DVD constraint, so a range read earlier no longer holds once
    // that property changes.
    max->ulVal = m_dvd ? kMaxDvdBitRate : kMaxBitRate;
    step->ulVal = 1;
    return S_OK;
}

HRESULT CMpeg2PsEncoder::GetValue(const GUID *api, VARIANT *value)
{
    if (!api || !value)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    value->vt = VT_UI4;
    if (*api == CODECAPI_AVEncCommonMeanBitRate)
        value->ulVal = m_meanBitRate;
    else if (*api == CODECAPI_AVEncCommonMaxBitRate)
        value->ulVal = m_maxBitRate;
    else if (*api == CODECAPI_AVEncVideoPixelAspectRatio)
        value->ulVal = m_pixelAspect;
    else if (*api == CODECAPI_AVEncVideoForceSourceScanType)
        value->ulVal = m_scanType;
    else if (*api == CODECAPI_AudioBitRate)
        value->ulVal = m_audioBitRate;
    else if (*api == CODECAPI_AVEncCommonFormatConstraint) {
        // The constraint is the one property returned as a string: the DVD GUID when set,
        // otherwise an empty string.
        value->vt = VT_BSTR;
        value->bstrVal = m_dvd ? CODECAPI_GUID_AVEncCommonFormatDVD_V.ToString() : QString();
    } else
        return E_NOTIMPL;
    return S_OK;
}

HRESULT CMpeg2PsEncoder::SetValue(const GUID *api, VARIANT *value)
{
    if (!api || !value)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    // StartStreaming reads the settings once, so a change during a run is refused.
    if (!IsStopped())
        return VFW_E_WRONG_STATE;
    // Checks the variant's type before reading its number, takes both bounds as inclusive and
    // leaves the setting untouched on refusal.
    auto ui4 = [&](uint32_t lo, uint32_t hi, uint32_t *out) {
        if (value->vt != VT_UI4 || value->ulVal < lo || value->ulVal > hi)
            return E_INVALIDARG;
        *out = value->ulVal;
        return S_OK;
    };
    if (*api == CODECAPI_AVEncCommonFormatConstraint) {
        if (value->vt != VT_BSTR)
            return E_INVALIDARG;
        auto g = GUID::Parse(value->bstrVal);
        if (!g)
            return E_INVALIDARG;
        // Any other well-formed GUID turns DVD mode off.
        m_dvd = *g == CODECAPI_GUID_AVEncCommonFormatDVD_V;
        if (m_dvd) {
            // Rates set earlier are brought under the DVD limit: 15000000 becomes 9800000, and it
            // stays there if DVD mode is later turned off.
            m_maxBitRate = std::min(m_maxBitRate, kMaxDvdBitRate);
            m_meanBitRate = std::min(m_meanBitRate, kMaxDvdBitRate);
        }
        return S_OK;
    }
    if (*api == CODECAPI_AVEncVideoPixelAspectRatio) {
        if (value->vt != VT_UI4)
            return E_INVALIDARG;
        uint32_t x = value->ulVal >> 16, y = value->ulVal & 0xFFFF;
        // Both halves zero means square pixels; 0x00100000, with x = 16 and y = 0, is refused.
        if ((x == 0) != (y == 0))
            return E_INVALIDARG;
        m_pixelAspect = value->ulVal;
        return S_OK;
    }
    if (*api == CODECAPI_AVEncVideoForceSourceScanType)
        return ui4(0, 2, &m_scanType);
    const uint32_t top = m_dvd ? kMaxDvdBitRate : kMaxBitRate;
    if (*api == CODECAPI_AVEncCommonMaxBitRate)
        return ui4(kMinBitRate, top, &m_maxBitRate);
    if (*api == CODECAPI_AVEncCommonMeanBitRate)
        return ui4(kMinBitRate, top, &m_meanBitRate);
    if (*api == CODECAPI_AudioBitRate)
        return ui4(32000, 448000, &m_audioBitRate);
    // Only the type is checked; the value is not stored, and GetValue answers E_NOTIMPL for this
    // property.
    if (*api == CODECAPI_AudioFlag)
        return value->vt == VT_BOOL ? S_OK : E_INVALIDARG;
    return E_NOTIMPL;
}

HRESULT CreateMpeg2PsEncoder(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CMpeg2PsEncoder());
    return S_OK;
}

} // namespace vokt::codecs
