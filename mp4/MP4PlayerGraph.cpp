// Building the MP4/MOV player graph, its settings and the recording date of the open file.
#include "mp4/MP4PlayerGraph.h"

#include <QFileInfo>
#include <QWidget>
#include <algorithm>
#include <new>

#include "foundation/CodecUtils.h"
#include "foundation/MetaStore.h"
#include "foundation/ShownRecords.h"
#include "foundation/PinHelpers.h"
#include "foundation/ThmExif.h"
#include "foundation/Timecode.h"
#include "mp4/MP4MetaExporter.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/FileTimeEpoch.h"

namespace
{

// Compared with the chosen decoder in Build when the demultiplexer's pin and the decoder share no
// type; a match selects a message written for this one decoder instead of the general text with
// name and GUID.
constexpr CLSID kMpeg4sDmo = MakeGuid(0x2A11BAE2, 0xFE6E, 0x4249, 0x86, 0x4B, 0x9E, 0x9E, 0xD6, 0xE8, 0xDB, 0xC2);
// Added to the texts for a video or audio decoder that cannot be loaded. It opens with its own
// line break, so the text before it needs to end only its own line.
const QString kRegistrationText = QStringLiteral(
    "\r\nThe decoder's registration with Windows seems to be damaged. If this problem persists, please try "
    "uninstalling and then reinstalling the decoder. If that does not work then you may have to reinstall Windows to "
    "fix its registration mechanism.");

// The coding's short name in the decoder texts, and its long name.
QString KindName(int32_t videoKind)
{
    // The codes are those Build stores in m_videoKind: 1, 2 or 3. Code 2 has no test of its own,
    // so any value other than 1 and 3 also reads as MPEG-4.
    return videoKind == 1 ? QStringLiteral("AVC") : videoKind == 3 ? QStringLiteral("MPEG-2") : QStringLiteral("MPEG-4");
}
QString KindLongName(int32_t videoKind)
{
    return videoKind == 1   ? QStringLiteral("AVC/H.264")
           : videoKind == 3 ? QStringLiteral("MPEG-2")
                            : QStringLiteral("MPEG-4 Part 2");
}

// Picture width and average time per frame of a video type (FORMAT_MPEG2Video starts with a VideoInfo2).
bool VideoTypeTiming(const CMediaType &mt, LONG *width, REFERENCE_TIME *avg)
{
    // The format type is tested before the block is read, because the two headers place the bitmap
    // header at different offsets. Both outputs are written only after a successful read, so a
    // false return leaves the caller's values as they were.
    std::span<const uint8_t> b(mt.pbFormat, mt.cbFormat);
    if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) {
        VIDEOINFOHEADER2 v;
        if (!ReadVideoInfoHeader2(b, v))
            return false;
        *width = v.bmiHeader.biWidth;
        *avg = v.AvgTimePerFrame;
        return true;
    }
    if (mt.formattype == FORMAT_VideoInfo) {
        VIDEOINFOHEADER v;
        if (!ReadVideoInfoHeader(b, v))
            return false;
        *width = v.bmiHeader.biWidth;
        *avg = v.AvgTimePerFrame;
        return true;
    }
    // Any other format type gives no timing; Build turns this into an "unsupported video format"
    // failure for the pin it asked.
    return false;
}

} // namespace

CMP4PlayerGraph::CMP4PlayerGraph() = default;

CMP4PlayerGraph::~CMP4PlayerGraph()
{
    // Playback ends before any reference is dropped, so nothing is still streaming through the
    // filters while they go. The renderers and control interfaces are then released ahead of the
    // graph they belong to, and m_overlay is cleared before m_overlayFilter, the counted reference
    // to the same object.
    StopForGood();
    m_pDisplay = nullptr;
    m_pWc9 = nullptr;
    m_pWc7 = nullptr;
    m_pMetaDisplay = nullptr;
    m_pMetaWc9 = nullptr;
    m_pMetaWc7 = nullptr;
    m_videoRenderer = nullptr;
    m_metaRenderer = nullptr;
    m_mediaControl = nullptr;
    m_mediaEvent = nullptr;
    m_mediaSeeking = nullptr;
    m_graph = nullptr;
    m_overlay = nullptr;
    m_overlayFilter = nullptr;
    m_rendererPin = nullptr;
    m_decoderOutput = nullptr;
    m_videoDecoder = nullptr;
    m_demux = nullptr;
}

// ---- settings ------------------------------------------------------------------------------------

void CMP4PlayerGraph::SetDisplayOptions(int32_t dateFormat, int32_t dropNotation, bool frameCount)
{
    // The values are kept in m_display even when an overlay exists. Options set before Build has
    // made the overlay thus are not lost: PassOverlaySettings hands them over once it is there.
    m_display.dateFormat = dateFormat;
    m_display.dropNotation = dropNotation;
    m_display.frameCount = frameCount;
    if (m_overlay) {
        m_overlay->SetDateFormat(dateFormat);
        m_overlay->SetDropNotation(dropNotation);
        m_overlay->SetFrameCountDisplay(frameCount);
    }
}

void CMP4PlayerGraph::SetMetaSource(int32_t kind)
{
    // Without a video renderer only the kind is noted, and Build resolves the date itself after
    // connecting the demultiplexer. Later calls resolve at once and pass the result on.
    m_dateSource = kind;
    if (!HasVideoRenderer())
        return;
    ResolveMetaDate();
    if (m_overlay) {
        // m_dateSource is passed rather than the argument, because ResolveMetaDate may have
        // replaced it: a call with kind 9 for a movie without a usable .THM date arrives here as
        // 3.
        m_overlay->SetDateSource(m_dateSource, m_dateFound, m_recordingDate);
        // Kind 6 passes the camera values even when no date was found, since ReadThmDate stores
        // them before it checks the date fields. The found flag given just above tells the overlay
        // which case it is.
        if (m_dateSource == 6)
            m_overlay->SetExifValues(m_exif);
    }
}

void CMP4PlayerGraph::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                   int32_t minutes, int32_t seconds)
{
    // The array order, years down to seconds, must match the order in which PassOverlaySettings
    // unpacks m_display.shift; both this call and that one feed the same overlay method.
    m_display.shiftOn = on;
    const int32_t values[6] = {years, months, days, hours, minutes, seconds};
    std::copy(values, values + 6, m_display.shift);
    if (HasVideoRenderer() && m_overlay)
        m_overlay->SetTimeShift(on, years, months, days, hours, minutes, seconds);
}

void CMP4PlayerGraph::SetGPSUnits(bool decimalDegrees, bool imperial)
{
    m_display.decimalDegrees = decimalDegrees;
    m_display.imperial = imperial;
    if (m_overlay)
        m_overlay->SetGpsUnits(decimalDegrees, imperial);
}

void CMP4PlayerGraph::SetPanelLayout(int32_t layout)
{
    m_display.layout = layout;
    if (m_overlay) {
        m_overlay->SetPanelLayout(layout);
        m_overlay->UpdateLayout();
    }
}

// Hands a new overlay everything the setters have collected so far. It uses m_overlay without a
// test, so it may run only after Build has stored the pointer, worked out m_frameDuration and
// m_frameRateCode, and resolved the recording date. A new display setting must be added here as
// well as in its setter, or a value chosen before the build never reaches the panel.
void CMP4PlayerGraph::PassOverlaySettings()
{
    CMP4VideoMetaTrans *o = m_overlay;
    o->SetFrameRate(m_frameRateCode, m_frameDuration);
    o->UpdateLayout();
    o->SetDateFormat(m_display.dateFormat);
    o->SetDropNotation(m_display.dropNotation);
    o->SetFrameCountDisplay(m_display.frameCount);
    o->SetGpsUnits(m_display.decimalDegrees, m_display.imperial);
    o->SetPanelLayout(m_display.layout);
    o->UpdateLayout();
    o->SetDateSource(m_dateSource, m_dateFound, m_recordingDate);
    if (m_dateSource == 6)
        o->SetExifValues(m_exif);
    o->SetTimeShift(m_display.shiftOn, m_display.shift[0], m_display.shift[1], m_display.shift[2], m_display.shift[3],
                    m_display.shift[4], m_display.shift[5]);
}

// ---- recording date ------------------------------------------------------------------------------

void CMP4PlayerGraph::ResolveMetaDate()
{
    // The search starts as found and each branch withdraws that on failure. m_recordingDate is not
    // cleared then and may still hold the date of an earlier source, so it means something only
    // while m_dateFound is true.
    m_dateFound = true;
    // Shared by kinds 3 and 9. A creation time of 0 counts as no date, and so does a missing
    // demultiplexer.
    auto header = [&] {
        const uint64_t t = m_demux ? m_demux->GetCreationTime() : 0;
        if (t == 0)
            m_dateFound = false;
        else
            m_recordingDate = t;
    };
    switch (m_dateSource) {
    case 3:
        header();
        break;
    case 6:
        if (!ReadThmDate())
            m_dateFound = false;
        break;
    // Both kinds read the movie file's own times: 7 takes the creation time, 8 the last
    // modification.
    case 7:
    case 8:
        if (!ReadFileDate(m_dateSource == 7))
            m_dateFound = false;
        break;
    case 9:
        // Kind 9 is a choice between two sources. While there is no demultiplexer it cannot be
        // made, so the kind stays 9 and a later call can still decide.
        if (!m_demux) {
            m_dateFound = false;
            break;
        }
        // The .THM date wins over the movie header. The outcome replaces the 9 in m_dateSource, so
        // code after this sees 6 or 3, and a fresh choice needs SetMetaSource(9) again. If the
        // header has no date either, the source stays 3 with m_dateFound false.
        if (ReadThmDate()) {
            m_dateSource = 6;
        } else {
            m_dateSource = 3;
            header();
        }
        break;
    default:
        m_dateFound = false;
        break;
    }
}

// Fills m_exif and m_recordingDate from the side file that MP4FindThm names for the movie. True
// means a complete, valid date. False can still leave new camera values in m_exif, because they
// are copied before the date is checked.
bool CMP4PlayerGraph::ReadThmDate()
{
    if (m_path.isEmpty())
        return false;
    m_sidePath = MP4FindThm(m_path);
    ExifInfo info;
    ThmExifValues v;
    const int result = ReadThmExif(info, m_sidePath, v);
    // The parsed block is cleared on success and failure alike, before the result is looked at;
    // from here on only the values in v are used.
    ClearExifInfo(info);
    if (result != 1)
        return false;
    m_exif.exposureTime = v.exposureTime;
    m_exif.fNumber = v.fNumber;
    m_exif.exposureMode = v.exposureMode;
    m_exif.exposureProgram = v.exposureProgram;
    m_exif.gainControl = v.gainControl;
    m_exif.subjectDistance = v.subjectDistance;
    m_exif.whiteBalance = v.whiteBalance;
    m_exif.lightSource = v.lightSource;
    // The civil fields must make a date, as a calendar conversion would insist.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays; in another order a month of 0 would read in
    // front of the table. The years are the span a SYSTEMTIME allows, and 1601 is also where
    // FILETIME starts, so the converted value cannot be negative. February is allowed 29 days here
    // and settled by the leap-year test below.
    if (v.year < 1601 || v.year > 30827 || v.month < 1 || v.month > 12 || v.day < 1 || v.day > kDays[v.month - 1] ||
        v.hour < 0 || v.hour > 23 || v.minute < 0 || v.minute > 59 || v.second < 0 || v.second > 59)
        return false;
    // Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not. 29 February 2023
    // therefore passes the table above and is refused here.
    const bool leap = (v.year % 4 == 0 && v.year % 100 != 0) || v.year % 400 == 0;
    if (v.month == 2 && v.day == 29 && !leap)
        return false;
    CivilTime c;
    c.year = v.year;
    c.month = v.month;
    c.day = v.day;
    c.hour = v.hour;
    c.minute = v.minute;
    c.second = v.second;
    // Seconds become FILETIME units of 100 ns, 10,000,000 to the second, and the constant moves
    // the origin from 1970 to 1601. Ten seconds past the start of 1970 gives 100,000,000 plus the
    // constant. No time zone is applied, so the date stays in the camera's local time, as kind 6
    // expects.
    m_recordingDate = uint64_t(NormaliseCivilTime(c) * 10000000 + kFileTimeUnixEpoch);
    return true;
}

bool CMP4PlayerGraph::ReadFileDate(bool created)
{
    const QFileInfo info(m_path);
    if (m_path.isEmpty() || !info.exists())
        return false;
    // The creation time is invalid where the file system does not record one. That is reported as
    // no date; the modification time is not put in its place.
    const QDateTime t = created ? info.birthTime() : info.lastModified();
    if (!t.isValid())
        return false;
    // Milliseconds times 10,000 give 100 ns units: one second is 1000 ms and becomes 10,000,000.
    // The count from the epoch is in UTC, which kinds 7 and 8 require; the conversion to local
    // time happens when a frame's date is shown.
    m_recordingDate = uint64_t(t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch);
    return true;
}

// ---- renderers -----------------------------------------------------------------------------------

// The decoder to a video renderer, at the build and after a renderer swap. Here MP4 differs from the other
// families: our decoders hand 4:2:0 pictures over planar as they decode them when asked, and the renderer
// turns that into its RGB picture by swscale's quick path, several times faster than from the semi-planar
// type they offer first. Any other decoder connects in a type the two agree on.
HRESULT CMP4PlayerGraph::ConnectVideoRenderer(IPin *decoderOut)
{
    // Only the first type the decoder offers is examined. Each step of the condition runs only if
    // the one before it succeeded, and any failure simply leads to the ordinary connection at the
    // end.
    ComPtr<IEnumMediaTypes> e;
    AM_MEDIA_TYPE *first = nullptr;
    ULONG got = 0;
    if (SUCCEEDED(decoderOut->EnumMediaTypes(&e)) && e && SUCCEEDED(e->Reset()) &&
        e->Next(1, &first, &got) == S_OK && got == 1 && first) {
        // The type returned by Next belongs to the caller. It is copied and freed at once, so no
        // later return can leak it.
        const CMediaType offered(*first);
        DeleteMediaType(first);
        vokt::codecs::VideoDesc desc;
        // NV12 is the semi-planar type. The planar I420 type is built from the same picture
        // description and keeps the kind of header that was offered, so only the arrangement of
        // the samples changes.
        if (offered.majortype == MEDIATYPE_Video && offered.subtype == MEDIASUBTYPE_NV12 &&
            vokt::codecs::VideoDescFromMediaType(offered, &desc)) {
            const CMediaType planar =
                vokt::codecs::MakeVideoType(MEDIASUBTYPE_I420, desc, offered.formattype == FORMAT_VideoInfo2);
            // A refusal of the planar type is not an error; control falls through to the
            // connection without a fixed type, whose result is the one Build reports.
            if (SUCCEEDED(ConnectPinToFilterDirect(m_graph.Get(), decoderOut, m_videoRenderer.Get(), &planar)))
                return S_OK;
        }
    }
    return ConnectPinToFilterDirect(m_graph.Get(), decoderOut, m_videoRenderer.Get(), nullptr);
}

// ---- the build -----------------------------------------------------------------------------------

HRESULT CMP4PlayerGraph::CreateVideoDecoder(const CLSID &clsid, ComPtr<IBaseFilter> *decoder)
{
    // The program's own decoders come from CreateOwnCodecFilter and not from COM registration.
    // m_ownDecoder is set before the attempt, so Build can pick the right failure text even when
    // nothing was created.
    if (clsid == CLSID_OwnAvcDecoder || clsid == CLSID_OwnMpeg2Decoder) {
        m_ownDecoder = true;
        const HRESULT hr = CreateOwnCodecFilter(clsid, *decoder);
        if (SUCCEEDED(hr) && *decoder) {
            vokt::codecs::UseFewDecoderThreads(decoder->Get());
            vokt::codecs::CueDecoderAtOnce(decoder->Get());
        }
        return hr;
    }
    m_ownDecoder = false;
    HRESULT hr = CoCreateInstance(clsid, *decoder);
    if (hr == REGDB_E_CLASSNOTREG)
        hr = CoCreateInstance(clsid, *decoder);
    // A DirectX Media Object does not offer IBaseFilter, so asking for that interface yields
    // E_NOINTERFACE although the class exists.
    if (hr == E_NOINTERFACE) {
        // A media object: hosted by the wrapper filter.
        ComPtr<IBaseFilter> wrapper;
        hr = CoCreateInstance(CLSID_DMOWrapperFilter, wrapper);
        if (SUCCEEDED(hr)) {
            // The wrapper must be told which object to host before it can be used as a filter. The
            // output is assigned only after Init succeeds; otherwise the caller gets the failure
            // code and no half-prepared wrapper.
            auto init = wrapper.As<IDMOWrapperFilter>();
            hr = init ? init->Init(clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
            if (SUCCEEDED(hr))
                *decoder = wrapper;
        }
    }
    // Success without an object is turned into a failure, so both the calls below and Build may
    // use the pointer without testing it.
    if (SUCCEEDED(hr) && !*decoder)
        hr = E_FAIL;
    // The same decoder settings are applied here as to the program's own decoders, and before
    // Build adds the filter to the graph and connects its pins.
    if (SUCCEEDED(hr)) {
        vokt::codecs::UseFewDecoderThreads(decoder->Get());
        vokt::codecs::CueDecoderAtOnce(decoder->Get());
    }
    return hr;
}

// Builds from the source end: graph, video renderer, file reader, demultiplexer, video decoder,
// audio branch, then the metadata filter with its panel renderer, and last the clock. Most
// failures go through Fail with a text. A decoder that has not been chosen returns a bare E_FAIL
// and sets *missing instead, so the caller must look at both; missing itself may be null.
HRESULT CMP4PlayerGraph::Build(const QString &path, int32_t rendererKind, const MP4DecoderChoice &mpeg2,
                               const MP4DecoderChoice &avc, const MP4DecoderChoice &mpeg4,
                               const MP4DecoderChoice &aac, const MP4DecoderChoice &ac3, int32_t panelHeight,
                               int32_t *missing)
{
    m_path = path;
    if (missing)
        *missing = MissingDecoderNone;
    HRESULT hr = CreateGraph(&m_graph, &m_mediaControl, &m_mediaEvent, &m_mediaSeeking);
    if (FAILED(hr))
        return hr;

    m_rendererKind = rendererKind;
    hr = AddVideoRenderer(QStringLiteral("Could not add renderer"), QStringLiteral("Could not initialise video renderer"));
    if (FAILED(hr))
        return hr;

    ComPtr<IBaseFilter> source;
    hr = CoCreateInstance(CLSID_AsyncReader, source);
    // A success code with no object must not be handed on as the result, hence E_FAIL in that
    // case. The same pattern recurs for the filters created further down.
    if (FAILED(hr) || !source)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the file reader"));
    hr = m_graph->AddFilter(source.Get(), path);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add the file reader"));
    auto load = source.As<IFileSourceFilter>();
    hr = load ? load->Load(path, nullptr) : E_NOINTERFACE;
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add source filter"));

    HRESULT dhr = S_OK;
    auto *demux = new (std::nothrow) Mpeg4Demultiplexor(&dhr);
    if (!demux)
        return Fail(E_FAIL, QStringLiteral("Could not create the MP4 Demux"));
    ComPtr<IBaseFilter> demuxFilter(demux);
    hr = m_graph->AddFilter(demuxFilter.Get(), QStringLiteral("MP4 Demux"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add MP4 Demux"));
    // Stored only once the graph has accepted the filter. The graph then holds a reference of its
    // own, which keeps the demultiplexer alive after the local demuxFilter goes out of scope at
    // the end of Build.
    m_demux = demux;
    hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), demuxFilter.Get());
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect from file reader"));

    // Has to follow the demultiplexer's connection, as the header date and the choice of kind 9
    // depend on it, and has to precede PassOverlaySettings, which forwards the result.
    ResolveMetaDate();

    ComPtr<IPin> videoPin, audioPin;
    GUID videoSubtype = GUID_NULL, audioSubtype = GUID_NULL;
    hr = FindVideoAudioOutputPins(demuxFilter.Get(), &videoPin, &audioPin, &videoSubtype, &audioSubtype);
    const bool noVideo = !videoPin || videoSubtype == GUID_NULL;
    // E_FAIL is let through when the demultiplexer knows of video it cannot deliver, so that the
    // next test can report an unsupported type rather than a failure to find outputs.
    if (FAILED(hr) && !(hr == E_FAIL && m_demux->HasUnusableVideo()))
        return Fail(hr, QStringLiteral("Failed to get source outputs"));
    // A movie whose video the decoders here do not take (DV, delivered interleaved, or a coding the
    // demultiplexer has no pin for) has a video track all the same.
    if (noVideo && (m_demux->VideoTrack() || m_demux->HasUnusableVideo()))
        return Fail(E_FAIL, QStringLiteral("Unsupported video type. Must be H.264 or MPEG-4"));
    if (noVideo)
        return Fail(E_FAIL, QStringLiteral("No video track"));

    // The subtype of the demultiplexer's pin decides both the decoder the user's choice is taken
    // from and the code used in messages. DIVX and XVID are treated as MPEG-4 Part 2.
    const MP4DecoderChoice *choice = nullptr;
    if (videoSubtype == MEDIASUBTYPE_AVC1 || videoSubtype == MEDIASUBTYPE_H264) {
        m_videoKind = 1;
        choice = &avc;
    } else if (videoSubtype == MEDIASUBTYPE_MP4V || videoSubtype == MEDIASUBTYPE_DIVX ||
               videoSubtype == MEDIASUBTYPE_XVID) {
        m_videoKind = 2;
        choice = &mpeg4;
    } else if (videoSubtype == MEDIASUBTYPE_MPEG2_VIDEO) {
        m_videoKind = 3;
        choice = &mpeg2;
    } else {
        return Fail(E_FAIL, QStringLiteral("Unsupported video type. Must be H.264 or MPEG-4"));
    }
    // Tested before choice->clsid is dereferenced just below. No text goes with this failure;
    // *missing names the decoder to be chosen.
    if (!choice->IsSet()) {
        if (missing)
            *missing = m_videoKind == 1 ? MissingDecoderAvc : m_videoKind == 2 ? MissingDecoderMpeg4 : MissingDecoderMpeg2;
        return E_FAIL;
    }
    const CLSID clsid = *choice->clsid;
    const QString name = choice->name;
    const QString guid = clsid.ToString();
    const QString kind = KindName(m_videoKind);

    // Only a warning, shown for AVC with this decoder; the build carries on after it.
    if (m_videoKind == 1 && clsid == CLSID_CMPEG2VidDecoderDS)
        CMessageBoxService::Show(
            nullptr,
            QStringLiteral("There is a known problem with the Microsoft video decoder when playing MOV and MP4 files "
                           "that contain video in AVC/H.264 format. It may cause erratic seeking and "
                           "frame-stepping.\r\n\r\nIf you encounter any unusual behaviour, we recommend that you "
                           "select an alternative AVC/H.264 video decoder in Tools>Options>Video\u00A0Decoders>AVC/"
                           "H.264\u00A0Video Decoder"),
            QStringLiteral("Microsoft decoder warning"), MB_OK | MB_ICONEXCLAMATION);

    m_demux->LateFrameMode = 1;
    // One picture read ahead: its record closes the previous picture's, so the panel has the record of a
    // picture by the time the decoder shows it, even when the decoder shows it after its own packet.
    m_demux->VideoDelayDepth = 1;
    m_firstFrameTime = m_demux->GetFirstPresentationTime();

    hr = CreateVideoDecoder(clsid, &m_videoDecoder);
    if (FAILED(hr)) {
        if (m_ownDecoder)
            return Fail(hr, QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
        return Fail(hr, QStringLiteral("Could not load the third-party %1 video decoder filter:\r\n\r\nName: %2\r\nGUID: "
                                       "%3\r\n")
                                .arg(kind, name, guid) +
                            kRegistrationText);
    }
    hr = m_graph->AddFilter(m_videoDecoder.Get(), QStringLiteral("Video Decoder"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add third-party %1 video decoder").arg(kind));
    hr = ConnectPinToFilterDirect(m_graph.Get(), videoPin.Get(), m_videoDecoder.Get(), nullptr);
    if (hr == VFW_E_NO_ACCEPTABLE_TYPES) {
        if (clsid == kMpeg4sDmo)
            return Fail(
                E_FAIL,
                QStringLiteral(
                    "The Microsoft MPEG-4 Part 2 video decoder \"Mpeg4s Decoder DMO\" which is currently selected is "
                    "not able to decode the video stream in this particular file. It has some limitations such as "
                    "being unable to play video resolutions greater than 1280x720. We recommend that you "
                    "install/select an alternative third-party MPEG-4 Part 2 video decoder which is able to decode "
                    "a greater range of files.\r\n\r\nPlease see the Decoders help topic for suggestions of "
                    "alternative third-party MPEG-4 Part 2 video decoders."));
        const QString longName = KindLongName(m_videoKind);
        // The three-argument arg fills the text in one pass: %1 occurs three times and receives
        // the long name each time, and a percent sign with a digit inside a decoder's name is not
        // mistaken for a marker.
        return Fail(E_FAIL,
                    QStringLiteral("The third-party %1 video decoder which is currently selected is not able to decode "
                                   "the video stream in this particular file:\r\n\r\nName: %2\r\nGUID: %3\r\n\r\nThis "
                                   "decoder may have some limitations such as being unable to play high resolution "
                                   "video. We recommend that you install/select an alternative third-party %1 video "
                                   "decoder which is able to decode a greater range of files.\r\n\r\nPlease see the "
                                   "Decoders help topic for suggestions of alternative third-party %1 video decoders.")
                        .arg(longName, name, guid));
    }
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect MP4 Demux to video decoder"));
    hr = FindUnconnectedPin(m_videoDecoder.Get(), PINDIR_OUTPUT, &m_decoderOutput);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not find an output pin for third-party %1 video decoder "
                                       "filter:\r\n\r\nName:\t%2\r\nGUID:\t%3")
                            .arg(kind, name, guid));
    // The decoder's output pin is kept in a member, so the renderer can be connected again from
    // the same pin after a swap.
    hr = ConnectVideoRenderer(m_decoderOutput.Get());
    if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES) {
        return Fail(E_FAIL, RendererMismatchText(IsVmr7Renderer(rendererKind)));
    }
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect to video renderer."));
    // The build does not depend on this pin: if it cannot be had, the member is null and the work
    // continues.
    if (FAILED(m_decoderOutput->ConnectedTo(&m_rendererPin)))
        m_rendererPin = nullptr;
    {
        // Both connections are checked again although each was reported as made, because a decoder
        // can give up its input while its output is being connected. An error on the input side
        // takes precedence, and "not connected" is reported as plain E_FAIL.
        ComPtr<IPin> a, b;
        HRESULT h1 = videoPin->ConnectedTo(&a), h2 = m_decoderOutput->ConnectedTo(&b);
        HRESULT bad = FAILED(h1) ? h1 : h2;
        if (FAILED(bad))
            return Fail(bad == VFW_E_NOT_CONNECTED ? E_FAIL : bad,
                        QStringLiteral("Third-party %1 video decoder filter is not compatible with VOKT Pro "
                                       "player:\r\n\r\nName:\t%2\r\nGUID:\t%3")
                            .arg(kind, name, guid));
    }
    if (IsWindowedRenderer(rendererKind) && FAILED(hr = ConfigureWindowed(m_videoRenderer.Get(), true)))
        return hr;

    LONG width = 0;
    REFERENCE_TIME avg = 0;
    {
        // The decoder's output type is asked first, since it describes the picture that reaches
        // the renderer; its width sets the panel width below.
        CMediaType mt;
        m_decoderOutput->ConnectionMediaType(&mt);
        if (!VideoTypeTiming(mt, &width, &avg))
            return Fail(VFW_E_UNSUPPORTED_VIDEO, QStringLiteral("Unsupported video format from video decoder"));
    }
    // Some decoders leave the frame time at 0. The demultiplexer's type then supplies it, while
    // its width is ignored and the decoder's is kept. If that has no time either, the build fails,
    // because frame steps and the rate code need a positive duration.
    if (avg <= 0) {
        CMediaType mt;
        videoPin->ConnectionMediaType(&mt);
        LONG ignored = 0;
        if (!VideoTypeTiming(mt, &ignored, &avg))
            return Fail(VFW_E_UNSUPPORTED_VIDEO, QStringLiteral("Unsupported video format from demux"));
        if (avg <= 0)
            return Fail(E_FAIL, QStringLiteral("Failed to get time per frame"));
    }
    // Durations are in units of 100 ns. At 25 frames per second the value is 400000, half a frame
    // is 200000 and the rate code is 2.
    m_frameDuration = avg;
    m_panelWidth = PanelWidthFor(width, rendererKind);
    m_halfFrame = m_frameDuration / 2;
    m_frameRateCode = FrameRateCodeFor(m_frameDuration);

    ComPtr<IBaseFilter> audioRenderer;
    // Sound is optional. Without an audio pin audioRenderer stays null and the clock step further
    // down is passed over.
    if (audioPin) {
        const MP4DecoderChoice *audioChoice = nullptr;
        if (audioSubtype == MEDIASUBTYPE_RAW_AAC1 || audioSubtype == MEDIASUBTYPE_MPEG_ADTS_AAC) {
            audioChoice = &aac;
            if (!aac.IsSet()) {
                if (missing)
                    *missing = MissingDecoderAac;
                return E_FAIL;
            }
        } else if (audioSubtype == MEDIASUBTYPE_DOLBY_AC3) {
            audioChoice = &ac3;
            if (!ac3.IsSet()) {
                if (missing)
                    *missing = MissingDecoderAc3;
                return E_FAIL;
            }
        } else if (audioSubtype != MEDIASUBTYPE_PCM) {
            // PCM is the remaining accepted type and leaves audioChoice null, which sends the pin
            // straight to the sound renderer in the else branch. Any other type stops the build
            // rather than playing silently.
            return Fail(E_FAIL, QStringLiteral("Unrecognised audio type"));
        }
        if (audioChoice) {
            const QString aname = audioChoice->name, aguid = audioChoice->clsid->ToString();
            ComPtr<IBaseFilter> decoder;
            hr = CoCreateInstance(*audioChoice->clsid, decoder);
            if (FAILED(hr) || !decoder)
                return Fail(FAILED(hr) ? hr : E_FAIL,
                            QStringLiteral("Could not load the third-party audio decoder::\r\n\r\nName:\t%1\r\nGUID:\t%2\r\n")
                                    .arg(aname, aguid) +
                                kRegistrationText);
            hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("Audio Decoder"));
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not add Audio decoder"));
            hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), decoder.Get(), nullptr);
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
            ComPtr<IPin> decoderOut;
            // The output pin is looked up after the input has been connected, since a decoder can
            // settle its output format only once it knows what it is fed.
            hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not get audio decoder output pin"));
            hr = CoCreateInstance(CLSID_DSoundRender, audioRenderer);
            if (FAILED(hr) || !audioRenderer)
                return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
            hr = m_graph->AddFilter(audioRenderer.Get(), QString());
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not add Audio renderer"));
            hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut.Get(), audioRenderer.Get(), nullptr);
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not render audio output"));
            // The same second look as for the video decoder: the input may have been dropped while
            // the output was connected.
            ComPtr<IPin> a, b;
            HRESULT h1 = audioPin->ConnectedTo(&a), h2 = decoderOut->ConnectedTo(&b);
            HRESULT bad = FAILED(h1) ? h1 : h2;
            if (FAILED(bad))
                return Fail(bad == VFW_E_NOT_CONNECTED ? E_FAIL : bad,
                            QStringLiteral("Third-party audio decoder filter is not compatible with VOKT Pro "
                                           "player:\r\n\r\nName:\t%1\r\nGUID:\t%2")
                                .arg(aname, aguid));
        } else {
            hr = CoCreateInstance(CLSID_DSoundRender, audioRenderer);
            if (FAILED(hr) || !audioRenderer)
                return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Audio renderer"));
            hr = m_graph->AddFilter(audioRenderer.Get(), QString());
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not add Audio renderer"));
            hr = ConnectPinToFilterDirect(m_graph.Get(), audioPin.Get(), audioRenderer.Get(), nullptr);
            if (FAILED(hr))
                return Fail(hr, QStringLiteral("Could not render audio output"));
        }
    }

    ComPtr<IPin> metaPin;
    // The demultiplexer's metadata pin is recognised by its major type, Stream. It is not
    // optional: without it there is no panel and the build fails.
    hr = FindOutputPinByMajorType(demuxFilter.Get(), MEDIATYPE_Stream, &metaPin);
    if (FAILED(hr) || !metaPin)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not get meta output"));
    auto *overlay = new (std::nothrow) CMP4VideoMetaTrans();
    if (!overlay)
        return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
    // The member takes its reference before the filter is added, so a failure in AddFilter cannot
    // leave the object without an owner.
    m_overlayFilter = ComPtr<IBaseFilter>(overlay);
    m_overlay = overlay;
    // Size and settings are in place before the filter joins the graph and its pins are connected.
    // The width was computed from the decoder's output, so this part must stay below the video
    // branch.
    overlay->SetPanelSize(m_panelWidth, panelHeight);
    PassOverlaySettings();
    hr = m_graph->AddFilter(m_overlayFilter.Get(), QStringLiteral("MP4 Metadata"));
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add Meta filter"));
    hr = ConnectPinToFilterDirect(m_graph.Get(), metaPin.Get(), m_overlayFilter.Get(), nullptr);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not connect to Meta filter"));

    hr = AddPanelRenderer(m_overlayFilter.Get(), QStringLiteral("Could not add Meta renderer"),
                          QStringLiteral("Could not connect Meta filter to VMR"));
    if (FAILED(hr))
        return hr;

    // The sound renderer becomes the graph's clock, so the picture is timed by the audio device
    // and the two do not drift apart. A renderer that offers no clock fails the build.
    if (audioRenderer) {
        auto clock = audioRenderer.As<IReferenceClock>();
        auto filter = m_graph.As<IMediaFilter>();
        if (!clock || !filter || FAILED(filter->SetSyncSource(clock.Get())))
            return Fail(E_FAIL, QStringLiteral("Could not set the reference clock"));
    }
    m_duration = m_demux->GetVideoDuration();

    if (FAILED(hr = SetAspectModes()))
        return hr;
    // The result of this call is the result of the build, so a graph whose events cannot reach the
    // window counts as failed.
    return SendEventsToWindow(m_mediaEvent.Get());
}

// The result lies between 640 and 800: 1920 gives 800, 768 stays 768 and 352 is raised to 640. A
// width of exactly 720 gives 640 on a VMR-7 renderer and 720 on the others.
int32_t CMP4PlayerGraph::PanelWidthFor(int32_t w, int32_t rendererKind)
{
    if (w >= 800)
        return 800;
    if (w > 720)
        return w;
    if (w == 720)
        return IsVmr7Renderer(rendererKind) ? 640 : 720;
    return 640;
}

int32_t CMP4PlayerGraph::FrameRateCodeFor(int64_t d)
{
    if (d < 0 || d >= (int64_t(1) << 32))
        return 4;
    struct Range {
        int64_t from, to;
        int32_t code;
    };
    // Each range allows for rounding around a nominal duration and includes both ends. 417083
    // (23.976 frames per second) and 416667 (24) share code 1, 333333 (30) gives 3 and 333667
    // (29.97) gives 4. The ranges do not overlap, so their order does not affect the result.
    static const Range kRanges[] = {{417082, 417085, 1}, {416665, 416668, 1}, {399998, 400002, 2},
                                    {333331, 333335, 3}, {333665, 333668, 4}, {208332, 208335, 5},
                                    {199998, 200002, 6}, {166665, 166668, 7}, {166831, 166835, 8}};
    for (const Range &r : kRanges)
        if (d >= r.from && d <= r.to)
            return r.code;
    // A duration outside the table gets the code of 29.97: 15 frames per second, 666667, returns
    // 4.
    return 4;
}

bool CMP4PlayerGraph::GetFrameMetadata(MP4MetaSample *record, MP4DateTime *date, MP4ExifValues *exif)
{
    if (!m_overlay)
        return false;
    // The picture taken last, else the first frame after the last seek.
    const REFERENCE_TIME half = m_frameDuration > 0 ? m_frameDuration / 2 : kStillRecordTolerance;
    // Half a frame is passed as the tolerance, 200000 either way at 25 frames per second, so a
    // neighbouring frame's record does not match. GetRecordAt is called only when a still position
    // is known, and the kept record is the fallback for both a missing position and a failed
    // lookup.
    if (!m_stillKnown || !m_overlay->GetRecordAt(m_stillPosition, half, kStillRecordWait, record, date))
        m_overlay->GetKeptRecord(record, date);
    // The camera values are copied whatever the date source is, so they are those of the last .THM
    // file read. The caller may pass null to leave them out.
    if (exif)
        *exif = m_exif;
    return true;
}
