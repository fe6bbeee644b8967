/*
 * Describes DV video from two sources: the DV file model for AVI and raw DV, and the movie reader
 * for DV inside MOV or MP4. Both ReadRows methods share one label list, the DvRow indexes and the
 * text helpers. Each settles on a system code early, because the duration format, system text and
 * picture size follow from it. When the source can't be opened or isn't DV, the labels come back
 * with empty values.
 */
#include "app/properties/FilePropDV.h"

#include <memory>

#include "dv/Bytes.h"
#include "dv/DVFile.h"
#include "foundation/Timecode.h"
#include "mp4/MP4RawReader.h"

namespace props {

QString DvSystemText(int system)
{
    switch (system) {
    case kDvSystemPal: return QStringLiteral("625 (PAL)");
    case kDvSystemNtsc: return QStringLiteral("525 (NTSC, non-drop frame)");
    case kDvSystemNtscDrop: return QStringLiteral("525 (NTSC, drop frame)");
    default: return {};
    }
}

QString DvDurationText(int system, int64_t frames)
{
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(system, frames, h, m, s, f);
    QString text = QString::asprintf("%02d:%02d:%02d:%02d", h, m, s, f);
    // With two-digit hours, index 8 is the last colon, so 00:01:00:02 becomes 00:01:00;02.
    if (system == kDvSystemNtscDrop) text[8] = ';';
    return text;
}

QString DvAudioText(int rate100Hz, int quantBits, int locked)
{
    if (rate100Hz <= -1) return {};
    // The rate counts hundreds of hertz, so the last digit is the decimal: 441 gives 44.1 KHz,
    // while 480 gives 48 KHz without a fraction.
    QString text = rate100Hz % 10 != 0 ? QString::asprintf("%d.%d KHz", rate100Hz / 10, rate100Hz % 10)
                                       : QString::asprintf("%d KHz", rate100Hz / 10);
    if (quantBits >= 0) text += QString::asprintf(", %d bit", quantBits);
    text += locked != 0 ? QStringLiteral(", locked") : QStringLiteral(", unlocked");
    return text;
}

QString FourCCText(uint32_t code)
{
    // The lowest byte is the first character: 0x64737664 yields the bytes 64 76 73 64, which read
    // dvsd.
    const uint8_t bytes[4] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
    return ByteText(bytes);
}

} // namespace props

using namespace props;

namespace {

// Row indexes into the list DvLabels builds. The skipped numbers 5, 10, 12 and 14 are its blank
// spacer rows, so a label added or removed there must be matched here.
enum DvRow {
    RowType,
    RowSubtype,
    RowSize,
    RowDuration,
    RowFrames,
    RowSystem = 6,
    RowFrameRate,
    RowVideoSize,
    RowAspect,
    RowAudio = 11,
    RowZone = 13,
    RowPremTimecode = 15,
    RowPremReel,
};

PropRows DvLabels(bool premiere)
{
    PropRows rows = LabelRows({"Type:", "Subtype:", "Size:", "Duration:", "Number of frames:", "", "System:",
                               "Frame rate:", "Video size:", "Display aspect ratio:", "", "Audio sampling:", "",
                               "Time zone:", ""});
    // Rows 15 and 16 exist only for this case. Writing them without it would index past the end of
    // the list, so the caller uses one flag both here and when it fills them.
    if (premiere) {
        rows.push_back({QStringLiteral("Prem Start timecode:"), {}});
        rows.push_back({QStringLiteral("Prem Reel:"), {}});
    }
    return rows;
}

QString AspectText(int wide)
{
    if (wide == 0) return QStringLiteral("4 x 3");
    if (wide == 1) return QStringLiteral("16 x 9");
    return {};
}

QString VideoSizeText(int system) { return system == kDvSystemPal ? QStringLiteral("720 x 576") : QStringLiteral("720 x 480"); }

} // namespace

PropRows CFilePropAvi::ReadRows()
{
    CDVFile* file = m_pDVFile;
    // The null test comes first, so a page without a model still gets its labels, just without the
    // two Premiere rows.
    const bool aviType = file && (file->m_fileType == DVFT_AVI_TYPE1 || file->m_fileType == DVFT_AVI_TYPE2);
    PropRows rows = DvLabels(aviType);
    if (!file || file->m_file == kNoFile) return rows;
    // The index is built ahead of the frame counts and the per-frame queries below; keep that
    // order.
    file->BuildFrameIndex();

    rows[RowType].value = CDVFile::GetFileTypeName(file->m_fileType);
    rows[RowSubtype].value = FourCCText(file->m_streamCode);
    rows[RowSize].value = SizeText(uint64_t(std::max<int64_t>(file->m_fileSize, 0)));

    int system = kDvSystemNtscDrop;
    // The frame size tells the systems apart: 120000 bytes give 10 and a last digit of 0, so 525
    // lines, while 144000 give 12 and a last digit of 2, so 625 lines. The double-rate sizes
    // 240000 and 288000 give 20 and 24 and sort the same way.
    if ((file->m_frameSize / 12000) % 10 != 0) {
        system = kDvSystemPal;
    } else {
        // Only the timecode of frame 0 can tell drop from non-drop here. It is asked for up to ten
        // times, and if no attempt succeeds the system stays at drop frame.
        for (int attempt = 0; attempt < 10; ++attempt) {
            int32_t h, m, s, f, drop = 0;
            if (file->GetFrameTimecode(0, h, m, s, f, drop)) {
                system = drop ? kDvSystemNtscDrop : kDvSystemNtsc;
                break;
            }
        }
    }
    rows[RowDuration].value = DvDurationText(system, file->m_frameCount);
    QString frames;
    FormatGroupedUInt64(frames, uint64_t(std::max<int64_t>(file->m_frameCount, 0)));
    // The count includes frames that aren't present: with 500 frames of which 497 are present, the
    // row reads 500 (inc 3 dropped).
    const int64_t dropped = file->m_frameCount - file->m_presentFrames;
    if (dropped > 0) {
        QString count;
        FormatGroupedUInt64(count, uint64_t(dropped));
        frames += QStringLiteral(" (inc ") + count + QStringLiteral(" dropped)");
    }
    rows[RowFrames].value = frames;

    rows[RowSystem].value = DvSystemText(system);
    if (aviType) {
        // The first stream header's dwScale and dwRate; a damaged header with either 0 has no rate.
        const uint32_t scale = dv::Le32(file->m_header.data() + 0x80);
        const uint32_t rate = dv::Le32(file->m_header.data() + 0x84);
        rows[RowFrameRate].value = FrameRateText(rate, scale);
    } else {
        // Raw DV takes its rate from the system alone, and both 525-line variants share 29.97.
        rows[RowFrameRate].value = system == kDvSystemPal ? FrameRateText(25, 1) : FrameRateText(2997, 100);
    }
    rows[RowVideoSize].value = VideoSizeText(system);

    // The first of ten frames that yields format data supplies both the aspect and the audio row.
    // The values restart at -1 on each pass, so nothing carries over from a failed frame.
    for (int64_t frame = 0; frame < 10; ++frame) {
        int32_t wide = -1, rate = -1, quant = -1, locked = -1;
        if (file->GetFormatInfo(frame, wide, rate, quant, locked)) {
            rows[RowAspect].value = AspectText(wide);
            rows[RowAudio].value = DvAudioText(rate, quant, locked);
            break;
        }
    }

    for (int attempt = 0; attempt < 10; ++attempt) {
        int32_t y, mo, d, h, mi, s;
        uint8_t zone = 0xFF;
        if (file->GetRecordingDateTime(y, mo, d, h, mi, s, zone)) {
            int minutes = 0;
            // A zone code that doesn't convert leaves the row empty, but the loop still ends,
            // because the recording date was found.
            if (DvZoneMinutes(zone, minutes)) rows[RowZone].value = ZoneText(minutes, false, true);
            break;
        }
    }

    if (aviType) {
        rows[RowPremTimecode].value = file->GetTdatTimecode();
        rows[RowPremReel].value = file->GetReelName();
    }
    return rows;
}

PropRows CFilePropDV25MP4::ReadRows()
{
    PropRows rows = DvLabels(false);
    if (!m_hFile) return rows;
    std::unique_ptr<CMP4RawReader> reader;
    try {
        reader = std::make_unique<CMP4RawReader>();
    } catch (const std::bad_alloc&) {
        return rows;
    }
    if (FAILED(reader->Open(m_hFile))) return rows;
    // The sample description's own code (the reader names every DV code 'dvsd' for the decoders).
    CMP4Track* video = reader->GetVideoTrack();
    // Each step hands a null on to the next, so a missing track, table or entry ends as code 0.
    // That matches none of the four DV codes below, and the page stays empty.
    Atom* stbl = video ? video->GetSampleTableBox() : nullptr;
    Atom* stsd = stbl ? stbl->FindChild(mp4::BoxType("stsd")) : nullptr;
    Atom* entry = stsd ? stsd->GetChild(0) : nullptr;
    const uint32_t fourcc = entry ? entry->GetType() : 0; // big-endian, as the box stores it
    if (fourcc != mp4::BoxType("dvc ") && fourcc != mp4::BoxType("dvsd") && fourcc != mp4::BoxType("dvcp") &&
        fourcc != mp4::BoxType("dvpp"))
        return rows;
    QString codec, profile;
    int64_t durationMs = 0, samples = 0;
    int32_t width = 0, height = 0, ax = 0, ay = 0, rotation = 0, factor = 1, scan = 0;
    uint32_t scale = 0, tick = 0;
    if (FAILED(reader->GetVideoFormatInfo(&codec, &profile, &durationMs, &samples, &width, &height, &ax, &ay,
                                          &rotation, &scale, &tick, &factor, &scan)))
        return rows;
    // Copied by value because the reader that holds it is destroyed on the next line.
    const DvFrameProperties dv = reader->dv;
    reader.reset();

    // Only exact rates of 25 and 30 select PAL and non-drop NTSC. Anything else, such as 30000
    // over 1001, counts as drop frame.
    const int system = scale == 25 && tick == 1 ? kDvSystemPal : scale == 30 && tick == 1 ? kDvSystemNtsc
                                                                                         : kDvSystemNtscDrop;
    // This code has its first character in the highest byte, the reverse of what FourCCText
    // expects, so the bytes are taken from the top down.
    const uint8_t code[4] = {uint8_t(fourcc >> 24), uint8_t(fourcc >> 16), uint8_t(fourcc >> 8), uint8_t(fourcc)};
    rows[RowType].value = QStringLiteral("MOV");
    rows[RowSubtype].value = ByteText(code);
    const int64_t size = CPropFile(m_hFile).Size();
    if (size >= 0) rows[RowSize].value = SizeText(uint64_t(size));
    rows[RowDuration].value = DvDurationText(system, samples);
    FormatGroupedUInt64(rows[RowFrames].value, uint64_t(std::max<int64_t>(samples, 0)));
    rows[RowSystem].value = DvSystemText(system);
    // A factor of 2 or 3 lengthens the tick, so 50 over 1 with factor 2 shows as 25 frames per
    // second. Any other factor counts as 1.
    const uint64_t repeat = factor == 2 || factor == 3 ? uint64_t(factor) : 1;
    rows[RowFrameRate].value = FrameRateText(scale, uint64_t(tick) * repeat);
    rows[RowVideoSize].value = VideoSizeText(system);
    rows[RowAspect].value = AspectText(dv.wide);
    rows[RowAudio].value = DvAudioText(dv.sampleRate, dv.quantization, dv.locked);
    // Offsets are minutes, and one beyond a full day either way means there is no zone to show.
    if (dv.zoneOffset <= 1440 && dv.zoneOffset >= -1440) rows[RowZone].value = ZoneText(dv.zoneOffset, false, true);
    return rows;
}
