/*
 * Prepares a metadata exporter for each family and can also read just a recording's start date
 * through the same classes. A setup function copies the settings into the exporter, opens the
 * input, attaches the output and returns the exporter with a length in the unit its progress
 * counts. ReadExportStartDate stops after opening: it attaches no output and asks for the first
 * date, using the same date source and time shift as the export.
 */
#include "jobs/ExportJobs.h"

#include <QFileInfo>
#include <new>

#include "dv/DVFile.h"
#include "jobs/SetupHelpers.h"

// The length is the file size in whole packs: 1,048,576 bytes make 512, and an incomplete last
// pack is not counted.
JobSetup<CPSMetaExporter> SetUpPSExport(const AppSettings& s, const QString& input, const QString& output,
                                        ExportKind what)
{
    auto x = std::unique_ptr<CPSMetaExporter>(new (std::nothrow) CPSMetaExporter);
    if (!x) return SetupFailed<CPSMetaExporter>(SetupStep::Create);
    // Subtitles and GPS track are fixed formats that the caller asks for; any other kind leaves
    // the choice to ExpOp.
    x->exportKind = what == ExportKind::Subtitles ? kPSExportSubtitles : what == ExportKind::GpsTrack ? kPSExportGpx : s.ExpOp;
    x->headerRow = s.ExpH != 0;
    x->subtitleStyle = s.ExpSubOp;
    x->sceneMask = uint32_t(s.SceneDetect);
    x->dateFormat = s.DateFormat;
    x->gpsDecimal = s.GPSFormat != 0;
    x->gpsImperial = s.GPSImp != 0;
    x->dropNotation = s.DropNotn;
    x->frameNumbers = s.FPFrame != 0;
    x->dateSource = s.MsM2PS;
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    // The input is opened before the output is attached, so an input that cannot be opened ends
    // the setup without touching the output path.
    if (!x->Open(input)) return OpenFailed(*x);
    JobSetup<CPSMetaExporter> failure;
    if (!GiveOutput(*x, output, failure)) return failure;
    // Progress counts 2048-byte packs.
    return ReadyWith(std::move(x), QFileInfo(input).size() / 2048);
}

JobSetup<CMP4DVMetaExporter> SetUpMP4DVExport(const AppSettings& s, const QString& input, const QString& output,
                                              ExportKind what)
{
    auto x = std::unique_ptr<CMP4DVMetaExporter>(new (std::nothrow) CMP4DVMetaExporter);
    if (!x) return SetupFailed<CMP4DVMetaExporter>(SetupStep::Create);
    x->headerRow = s.ExpH != 0;
    // Only subtitles are a case of their own here; every other kind takes ExpOp.
    x->rowMode = what == ExportKind::Subtitles ? DVEXPORT_SUBTITLES : s.ExpOp;
    x->subtitleLayout = s.ExpSubOp;
    x->dateFormat = s.DateFormat;
    x->dropNotation = s.DropNotn;
    x->frameNumbers = s.FPFrame != 0;
    x->centuryPivot = s.CentThresh;
    x->sceneMask = uint32_t(s.SceneDetect);
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    // This exporter takes both paths in one call, so there is no GiveOutput step and the options
    // must all be in place by now.
    if (!x->Open(input, output)) return OpenFailed(*x);
    // The length is read into a local first. In a call that also moves x, the order in which
    // arguments are evaluated is not fixed, and x could already be empty.
    const int64_t length = x->FrameCount();
    return ReadyWith(std::move(x), length);
}

JobSetup<CMP4MetaExporter> SetUpMP4Export(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what)
{
    auto x = std::unique_ptr<CMP4MetaExporter>(new (std::nothrow) CMP4MetaExporter);
    if (!x) return SetupFailed<CMP4MetaExporter>(SetupStep::Create);
    x->exportMode = what == ExportKind::Subtitles ? kMP4ExportSrt : what == ExportKind::GpsTrack ? kMP4ExportGpx : s.ExpOp;
    x->headerRow = s.ExpH != 0;
    x->subtitleLayout = s.ExpSubOp;
    x->dateFormat = s.DateFormat;
    x->decimalDegrees = s.GPSFormat != 0;
    x->imperial = s.GPSImp != 0;
    x->dropNotation = s.DropNotn;
    x->frameCountDisplay = s.FPFrame != 0;
    x->sceneTriggerMask = uint32_t(s.SceneDetect);
    x->dateSourceKind = s.MsMP4;
    if (!x->Open(input)) {
        auto r = OpenFailed(*x);
        // This exporter has a result code of its own, fetched while x still exists.
        r.failure.hr = x->Result();
        return r;
    }
    JobSetup<CMP4MetaExporter> failure;
    if (!GiveOutput(*x, output, failure)) return failure;
    // The shift follows Open here and in the MP4 case of ReadExportStartDate, while the
    // program-stream and HDV exporters get it before. Keep each class's order the same in both
    // places, so that the start date agrees with the exported rows.
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    const int64_t length = x->FrameCount();
    return ReadyWith(std::move(x), length);
}

JobSetup<CAVCMetaExporter> SetUpAVCExport(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what)
{
    auto x = std::unique_ptr<CAVCMetaExporter>(new (std::nothrow) CAVCMetaExporter);
    if (!x) return SetupFailed<CAVCMetaExporter>(SetupStep::Create);
    // The same choice as for program streams, with this family's own constants.
    x->format = what == ExportKind::Subtitles ? kAVCExportSrt : what == ExportKind::GpsTrack ? kAVCExportGpx : s.ExpOp;
    x->headerFlag = s.ExpH != 0;
    x->subtitleLayout = s.ExpSubOp;
    x->dateSource = s.MsMTS;
    x->dateFormat = s.DateFormat;
    x->gpsDecimal = s.GPSFormat != 0;
    x->imperialUnits = s.GPSImp != 0;
    x->dropFrameNotation = s.DropNotn;
    x->frameNumbers = s.FPFrame != 0;
    x->sceneMask = uint32_t(s.SceneDetect);
    if (!x->Open(input)) return OpenFailed(*x);
    JobSetup<CAVCMetaExporter> failure;
    if (!GiveOutput(*x, output, failure)) return failure;
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    // Progress counts transport packets.
    const int64_t length = int64_t(x->TotalPackets());
    return ReadyWith(std::move(x), length);
}

// The length is the file size in whole 188-byte packets: 1,880,100 bytes make 10,000, and the 100
// bytes left over are not counted.
JobSetup<CM2TExporterBase> SetUpM2TExport(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what, bool is720)
{
    std::unique_ptr<CM2TExporterBase> x;
    // Only the class depends on the picture format. The settings below go through the base, so a
    // field added there serves both.
    if (is720) x.reset(new (std::nothrow) CM2T720MetaExporter);
    else x.reset(new (std::nothrow) CM2TMetaExporter);
    if (!x) return SetupFailed<CM2TExporterBase>(SetupStep::Create);
    x->m_format = what == ExportKind::Subtitles ? kM2TExportSubtitles : s.ExpOp;
    x->m_subtitleLayout = s.ExpSubOp;
    x->m_header = s.ExpH != 0;
    x->m_sceneMask = uint32_t(s.SceneDetect);
    x->m_gpsDecimal = s.GPSFormat != 0;
    x->m_dateFormat = s.DateFormat;
    x->m_centuryThreshold = s.CentThresh;
    x->m_dropNotation = s.DropNotn;
    x->m_progressAsFrameNumber = s.FPFrame != 0;
    x->m_dateSource = s.MsHDV;
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    x->Open(input);
    JobSetup<CM2TExporterBase> failure;
    if (!GiveOutput(*x, output, failure)) return failure;
    // Progress counts transport packets.
    return ReadyWith(std::move(x), QFileInfo(input).size() / 188);
}

namespace {

// The 64-bit parameters take the number types of all the date structures. 30 February gives an
// invalid QDateTime, which ReadExportStartDate later turns into "none found"; with a valid date
// but an impossible time, Qt uses midnight instead.
QDateTime LocalDateTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t se)
{
    return QDateTime(QDate(int(y), int(mo), int(d)), QTime(int(h), int(mi), int(se)));
}

// OpenFailed returns a job setup, which is not this function's type, so only its failure part is
// carried over.
template <class Exporter> ExportStartDate OpenFailure(const Exporter& x)
{
    ExportStartDate r;
    r.failure = OpenFailed(x).failure;
    return r;
}

} // namespace

ExportStartDate ReadExportStartDate(const AppSettings& s, const QString& input, DVFileType type)
{
    ExportStartDate r;
    switch (type) {
    case DVFT_HDV2_1080:
    case DVFT_HDV1_720: {
        std::unique_ptr<CM2TExporterBase> x;
        // Unlike the setup functions, this throws std::bad_alloc when memory runs out instead of
        // reporting the Create step.
        if (type == DVFT_HDV1_720) x = std::make_unique<CM2T720MetaExporter>();
        else x = std::make_unique<CM2TMetaExporter>();
        x->m_dateSource = s.MsHDV;
        x->m_centuryThreshold = s.CentThresh;
        x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        x->Open(input);
        hdv::FrameDateTime d;
        // No date is not yet an error. The stage decides: kStageNone means the input simply has
        // none, anything else is returned as a failure.
        if (x->ReadStartDateTime(d)) {
            r.found = true;
            r.when = LocalDateTime(d.value.date.year, d.value.date.month, d.value.date.day, d.value.clock.hour,
                                   d.value.clock.minute, d.value.clock.second);
        } else if (x->Stage() != kStageNone) {
            return OpenFailure(*x);
        }
        break;
    }
    case DVFT_AVCHD: {
        CAVCMetaExporter x;
        x.dateSource = s.MsMTS;
        if (!x.Open(input)) return OpenFailure(x);
        x.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        CivilTime c;
        // The assignment inside the condition is intended: it stores whether a date was found and
        // fills in the time only then.
        if ((r.found = x.StartDateTime(c))) r.when = LocalDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        break;
    }
    case DVFT_MPEG2_PS: {
        CPSMetaExporter x;
        x.dateSource = s.MsM2PS;
        x.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        // The shift is already set at this point, as in SetUpPSExport.
        if (!x.Open(input)) return OpenFailure(x);
        ps::RecordDate d;
        if ((r.found = x.StartDateTime(d))) r.when = LocalDateTime(d.year, d.month, d.day, d.hour, d.minute, d.second);
        break;
    }
    case DVFT_MP4_MOV: {
        CMP4MetaExporter x;
        x.dateSourceKind = s.MsMP4;
        if (!x.Open(input)) {
            // The failure is built first and then given the exporter's result code, as in
            // SetUpMP4Export.
            ExportStartDate f = OpenFailure(x);
            f.failure.hr = x.Result();
            return f;
        }
        x.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        CivilTime c;
        if ((r.found = x.StartDateTime(c))) r.when = LocalDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        break;
    }
    // Other file types are not opened and come back with neither a date nor a failure set here.
    default: break;
    }
    // A date the calendar refuses counts as none.
    if (r.found && !r.when.isValid()) r.found = false;
    return r;
}
