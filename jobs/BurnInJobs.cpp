/*
 * Turns the application settings into burn-in and overlay jobs for HDV, AVCHD, program streams and
 * MP4/MOV. Each setup creates the graph, copies output and drawing values into it, names the
 * window to notify, builds it on the two files and then asks for its length. Values have to be set
 * before Build, and what Build finds out, such as the metadata source, is checked after it.
 * Burn-in jobs also load a logo and choose their audio by output type; overlays do neither. Any
 * failing step ends the setup with a result that names the step.
 */
#include "jobs/BurnInJobs.h"

#include <algorithm>
#include <new>

#include "dv/DVFile.h"
#include "foundation/BurnInJobOptions.h"
#include "jobs/SetupHelpers.h"
#include "mp4/MP4BurnItems.h"

namespace {

// A burn-in job with the logo of the settings loaded (Logo with the loader's result otherwise).
template <class Job> JobSetup<Job> NewJobWithLogo(const AppSettings& s)
{
    JobSetup<Job> r;
    r.job.reset(new (std::nothrow) Job);
    if (!r.job) return SetupFailed<Job>(SetupStep::Create);
    // The loader is called even when the logo is switched off; the flag goes along with the path,
    // and 0 means there is nothing to report.
    const DWORD logo =
        r.job->SetLogoImage(s.BurnLogoPath, s.BurnLogoOn != 0, uint32_t(s.BurnLogoPos), s.BurnLogoH, s.BurnLogoTR);
    if (logo != 0) {
        r = SetupFailed<Job>(SetupStep::Logo);
        // Set after the assignment above, which replaces the whole result and would overwrite the
        // code.
        r.failure.code = logo;
    }
    return r;
}

// The length of a built job from its duration query (NoLength with the query's failure, or E_FAIL).
template <class Job> JobSetup<Job> ReadyByDuration(std::unique_ptr<Job> job)
{
    LONGLONG duration = 0;
    const HRESULT hr = job->GetDuration(&duration);
    // A query that succeeds with a duration of 0 has no error of its own, so E_FAIL stands in and
    // the failure still carries a failing code.
    if (FAILED(hr) || duration <= 0) return SetupFailed<Job>(SetupStep::NoLength, FAILED(hr) ? hr : E_FAIL);
    return ReadyWith(std::move(job), duration);
}

// The metadata source is left to the caller, because the burn-in graph keeps it in m_metaSource
// and the overlay graph in m_dateSource.
template <class Job> void SetHdvDrawing(Job& job, const AppSettings& s, uint32_t mask)
{
    SetBurnItemOptions(job, s, mask);
    job.m_centuryThreshold = s.CentThresh;
}

// No template is needed here, since both AVCHD graphs can be passed as CAVCJobSettings.
void SetAvcDrawing(CAVCJobSettings& job, const AppSettings& s, uint32_t mask)
{
    job.SetSceneDisplay(uint32_t(s.BurnMode), uint32_t(s.BurnD), uint32_t(s.BurnDU));
    job.SetTextLevels(uint32_t(s.BurnTB), uint32_t(s.BurnOB), s.BurnTR, s.BurnOM == 1);
    // This hands over the address of the values inside the settings, not a copy. The settings must
    // therefore stay alive, with this array in place, for as long as the job reads through it.
    job.m_positions = s.BurnUPV.data();
    job.m_layoutMode = s.BurnPT;
    job.m_area43 = s.BurnTSNS != 0;
    job.m_itemMask = mask;
    job.m_progressAsFrameNumber = s.FPFrame != 0;
    job.SetCustomText(s.BurnCustTOn != 0, uint32_t(s.BurnCustTPos), s.BurnCustTT);
    job.SetFont(s.BurnUFN, s.BurnUFH, uint32_t(s.BurnUFP));
    job.m_dateFormat = s.DateFormat;
    job.m_date.kind = s.MsMTS;
    job.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    job.m_localeOn = true;
    job.m_lcid = LCID(s.Lcid);
    // BurnCustI is a bit mask: 1 replaces the date format, 2 the time format, 3 both. With 0
    // neither setter is called and the job keeps the formats it has.
    if (s.BurnCustI & 1) job.SetDateFormat(s.BurnCustRD);
    if (s.BurnCustI & 2) job.SetTimeFormat(s.BurnCustRT);
    job.m_dropNotation = s.DropNotn;
    job.m_gpsDecimal = s.GPSFormat != 0;
    job.m_gpsImperial = s.GPSImp != 0;
}

// The date source stored here is looked at again after Build, where the value 1 makes the setup
// fail with NoMetadata.
template <class Job> void SetPsDrawing(Job& job, const AppSettings& s, uint32_t mask)
{
    SetBurnItemOptions(job, s, mask);
    job.m_decimalGps = s.GPSFormat != 0;
    job.m_imperial = s.GPSImp != 0;
    job.m_dateSource = s.MsM2PS;
}

// The MP4 drawing values; `positions` must live until Build has read it.
template <class Job>
void SetMp4Drawing(Job& job, const AppSettings& s, uint32_t mask, const MP4ItemPositionTable& positions)
{
    SetBurnDrawingOptions(job, s);
    // Only the address is kept. In the setups the table is a local variable, so Mp4Built clears
    // this pointer before the job leaves them.
    job.itemPositions = &positions;
    job.layout = s.BurnPT;
    job.area43 = s.BurnTSNS != 0;
    job.itemMask = mask;
    job.progressAsFrameNumber = s.FPFrame != 0;
    // The two MP4 graphs name this field differently. The branch has to be chosen at compile time,
    // as an ordinary if would not compile for a class that lacks the other name.
    if constexpr (std::is_same_v<Job, CMP4AlphaGraph>)
        job.dateSourceKind = s.MsMP4;
    else
        job.metaSource = s.MsMP4;
    job.dateOrder = s.DateFormat;
    job.localeOn = true;
    job.locale = LCID(s.Lcid);
    job.dropNotation = s.DropNotn;
    job.gpsDecimal = s.GPSFormat != 0;
    job.gpsImperial = s.GPSImp != 0;
}

// After an MP4 Build (the table has been read) the length, or no source of metadata.
template <class Job> JobSetup<Job> Mp4Built(std::unique_ptr<Job> job, int32_t dateSource)
{
    // The job outlives the setup function that owns the table, so the pointer would otherwise
    // dangle once that function returns.
    job->itemPositions = nullptr;
    // The caller passes the source as a plain number because its field has a different name in
    // each graph. It is tested before the length, so a file lacking both is reported as
    // NoMetadata.
    if (dateSource == 1) return SetupFailed<Job>(SetupStep::NoMetadata);
    const int64_t length = job->Duration();
    if (length <= 0) return SetupFailed<Job>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

// Adds the decoder number that Build reported to the ordinary build failure. The setups start it
// at 0, which remains when Build names none.
template <class Job> JobSetup<Job> Mp4BuildFailed(std::unique_ptr<Job>& job, HRESULT hr, int32_t missing)
{
    auto r = BuildFailed(job, hr);
    r.failure.missingDecoder = missing;
    return r;
}

} // namespace

MP4ItemPositionTable Mp4Positions(const AppSettings& s)
{
    MP4ItemPositionTable t{};
    // Copies as many values as the table holds, so BurnUPV must have at least that many; any
    // beyond are ignored.
    std::copy_n(s.BurnUPV.begin(), t.size(), t.begin());
    return t;
}

// The SetFamilyDrawing overloads give a graph created elsewhere the same drawing values as the
// setups below. For HDV that includes the metadata source, which SetHdvDrawing leaves out.
void SetFamilyDrawing(CM2TBurnInGraph& job, const AppSettings& s, uint32_t mask)
{
    SetHdvDrawing(job, s, mask);
    job.m_metaSource = s.MsHDV;
}

void SetFamilyDrawing(CAVCBurnInGraph& job, const AppSettings& s, uint32_t mask) { SetAvcDrawing(job, s, mask); }

void SetFamilyDrawing(CPSBurnInGraph& job, const AppSettings& s, uint32_t mask) { SetPsDrawing(job, s, mask); }

// The job keeps a pointer to the caller's table and nothing here clears it, so the table must live
// until Build has read it.
void SetFamilyDrawing(CMP4BurnInGraph& job, const AppSettings& s, uint32_t mask, const MP4ItemPositionTable& positions)
{
    SetMp4Drawing(job, s, mask, positions);
}

// The switch counts only for output type 0, the AVI one; with any other type the result is false
// whatever BurnTBG says.
bool BurnInUsesOverlay(const AppSettings& s)
{
    return s.BurnTBG && s.BurnFType == 0;
}

// Type 1 has no case of its own and gets the WMV suffix through the default, as does any unknown
// number.
QString BurnInSuffix(int outputType)
{
    switch (outputType) {
    case 0: return QStringLiteral("-burn.avi");
    case 2:
    case 3: return QStringLiteral("-burn.mpg");
    default: return QStringLiteral("-burn.wmv");
    }
}

JobSetup<CM2TBurnInGraph> SetUpM2TBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, bool is720, JobNotify notify)
{
    JobSetup<CM2TBurnInGraph> r = NewJobWithLogo<CM2TBurnInGraph>(s);
    // An empty job pointer means that creation or the logo failed, and r already describes which.
    if (!r.job) return r;
    // A reference, not a second owner: the job stays in r, which is returned as it is once the
    // length is filled in.
    auto& job = r.job;
    SetBurnOutputOptions(*job, s);
    SetHdvDrawing(*job, s, mask);
    job->m_metaSource = s.MsHDV;
    job->SetNotifyWindow(notify.window, notify.message);
    const BurnInAudio audio = BurnInAudioFlags(s, s.BurnFType);
    const HRESULT hr = job->Build(s.Mpeg2.name, s.BurnCompName, input, output, s.Mpeg2.clsid, s.BurnFType, is720,
                                  audio.include);
    if (FAILED(hr)) return BuildFailed(job, hr);
    // Progress of this job is measured in blocks, so the total comes from BlockCount and not from
    // a duration query as in the other burn-in setups for AVCHD and program streams.
    const int64_t length = job->BlockCount();
    if (length <= 0) return SetupFailed<CM2TBurnInGraph>(SetupStep::NoLength);
    r.length = length;
    return r;
}

JobSetup<CM2TAlphaGraph> SetUpM2TOverlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, bool is720, JobNotify notify)
{
    auto job = std::unique_ptr<CM2TAlphaGraph>(new (std::nothrow) CM2TAlphaGraph);
    if (!job) return SetupFailed<CM2TAlphaGraph>(SetupStep::Create);
    job->SetResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    SetHdvDrawing(*job, s, mask);
    job->m_dateSource = s.MsHDV;
    job->SetNotifyWindow(notify.window, notify.message);
    // The output comes before the input here, unlike in the burn-in Build above. Both are strings,
    // so a swap would compile.
    const HRESULT hr = job->Build(s.BurnCompName, output, input, is720, s.BurnIA != 0, s.BurnCR != 0);
    if (FAILED(hr)) return BuildFailed(job, hr);
    return ReadyByDuration(std::move(job));
}

JobSetup<CAVCBurnInGraph> SetUpAVCBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify)
{
    JobSetup<CAVCBurnInGraph> r = NewJobWithLogo<CAVCBurnInGraph>(s);
    if (!r.job) return r;
    auto& job = r.job;
    SetBurnOutputOptions(*job, s);
    SetAvcDrawing(*job, s, mask);
    job->SetNotifyWindow(notify.window, notify.message);
    const BurnInAudio audio = BurnInAudioFlags(s, s.BurnFType);
    const HRESULT hr =
        job->Build(input, s.AvcV, output, s.Ac3A, s.BurnCompName, s.BurnFType, audio.include, audio.pcm);
    if (FAILED(hr)) return BuildFailed(job, hr);
    // Moving through the reference empties r.job; the caller gets the new result made by
    // ReadyByDuration, and r is dropped.
    return ReadyByDuration(std::move(job));
}

JobSetup<CAVCAlphaGraph> SetUpAVCOverlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify)
{
    auto job = std::unique_ptr<CAVCAlphaGraph>(new (std::nothrow) CAVCAlphaGraph);
    if (!job) return SetupFailed<CAVCAlphaGraph>(SetupStep::Create);
    job->SetResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    SetAvcDrawing(*job, s, mask);
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr =
        job->Build(input, output, s.BurnCompName, s.BurnIA != 0, s.BurnUAD != 0, s.BurnCR != 0, s.Ac3A);
    if (FAILED(hr)) return BuildFailed(job, hr);
    return ReadyByDuration(std::move(job));
}

JobSetup<CPSBurnInGraph> SetUpPSBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                       uint32_t mask, JobNotify notify)
{
    JobSetup<CPSBurnInGraph> r = NewJobWithLogo<CPSBurnInGraph>(s);
    if (!r.job) return r;
    auto& job = r.job;
    SetBurnOutputOptions(*job, s);
    SetPsDrawing(*job, s, mask);
    job->SetNotifyWindow(notify.window, notify.message);
    const BurnInAudio audio = BurnInAudioFlags(s, s.BurnFType);
    const HRESULT hr = job->Build(s.Mpeg2.name, s.Ac3A.clsid, input, output, s.Mpeg2.clsid, s.Ac3A.name,
                                  s.BurnCompName, s.BurnFType, audio.include, audio.pcm);
    if (FAILED(hr)) return BuildFailed(job, hr);
    // Reads the field of the job and not the setting, so a value changed during Build counts. The
    // test precedes the length query, so missing metadata is the failure reported first.
    if (job->m_dateSource == 1) return SetupFailed<CPSBurnInGraph>(SetupStep::NoMetadata);
    return ReadyByDuration(std::move(job));
}

JobSetup<CPSAlphaGraph> SetUpPSOverlay(const AppSettings& s, const QString& input, const QString& output,
                                       uint32_t mask, JobNotify notify)
{
    auto job = std::unique_ptr<CPSAlphaGraph>(new (std::nothrow) CPSAlphaGraph);
    if (!job) return SetupFailed<CPSAlphaGraph>(SetupStep::Create);
    job->SetResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    SetPsDrawing(*job, s, mask);
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr = job->Build(s.Ac3A.clsid, s.Ac3A.name, input, output, s.BurnCompName, s.BurnIA != 0,
                                  s.BurnUAD != 0, s.BurnCR != 0);
    if (FAILED(hr)) return BuildFailed(job, hr);
    if (job->m_dateSource == 1) return SetupFailed<CPSAlphaGraph>(SetupStep::NoMetadata);
    return ReadyByDuration(std::move(job));
}

JobSetup<CMP4BurnInGraph> SetUpMP4BurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify)
{
    JobSetup<CMP4BurnInGraph> r = NewJobWithLogo<CMP4BurnInGraph>(s);
    if (!r.job) return r;
    auto& job = r.job;
    // The output options are set one by one because this graph has its own names for them; the
    // other burn-in setups use SetBurnOutputOptions.
    job->SetWmvResize(s.BurnWmvResizeW, s.BurnWmvResizeH, s.BurnWmvResize != 0);
    job->SetAviResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    job->wmvDeinterlace = s.BurnWmvDeint != 0;
    job->wmvQuality = uint32_t(s.BurnWmvQual);
    job->mpgBitRate = MpgBitRate(s.BurnMpgRate);
    job->SetMpgResize(s.BurnMpgResizeW, s.BurnMpgResizeH, s.BurnMpgResize != 0);
    job->dvdBitRate = MpgDvdBitRate(s.BurnMpgDvdRate);
    // Must stay in this scope until Mp4Built has run, because the job points at it during Build.
    const MP4ItemPositionTable positions = Mp4Positions(s);
    SetMp4Drawing(*job, s, mask, positions);
    job->SetNotifyWindow(notify.window, notify.message);
    const MP4BurnDecoders decoders{s.AvcV, s.Mpeg4V, s.Mpeg2, s.AacA, s.Ac3A};
    const BurnInAudio audio = BurnInAudioFlags(s, s.BurnFType);
    int32_t missing = 0;
    const HRESULT hr =
        job->Build(input, output, decoders, s.BurnCompName, s.BurnFType, audio.include, audio.pcm, &missing);
    if (FAILED(hr)) return Mp4BuildFailed(job, hr, missing);
    // Read before the move. As an argument of the same call it could be evaluated after the job
    // had been moved out, through an empty pointer.
    const int32_t source = job->metaSource;
    return Mp4Built(std::move(job), source);
}

JobSetup<CMP4AlphaGraph> SetUpMP4Overlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify)
{
    auto job = std::unique_ptr<CMP4AlphaGraph>(new (std::nothrow) CMP4AlphaGraph);
    if (!job) return SetupFailed<CMP4AlphaGraph>(SetupStep::Create);
    job->SetResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    const MP4ItemPositionTable positions = Mp4Positions(s);
    SetMp4Drawing(*job, s, mask, positions);
    job->SetNotifyWindow(notify.window, notify.message);
    int32_t missing = 0;
    const HRESULT hr = job->Build(s.AacA.clsid, s.AacA.name, input, output, s.Ac3A.clsid, s.Ac3A.name,
                                  s.BurnCompName, s.BurnIA != 0, s.BurnUAD != 0, s.BurnCR != 0, &missing);
    if (FAILED(hr)) return Mp4BuildFailed(job, hr, missing);
    // Copied out first for the same reason as in the burn-in setup.
    const int32_t source = job->dateSourceKind;
    return Mp4Built(std::move(job), source);
}

// Overlays never mark their output as two fields: ReadBurnJobFacts reads a scan wherever a job offers one.
template <class Job>
constexpr bool kReadsScan = requires(Job& j) { j.Interlaced(); } || requires(Job& j) { j.ScanType(); };
// Stops compilation as soon as an overlay graph gains a callable Interlaced() or ScanType();
// either one alone makes kReadsScan true.
static_assert(!kReadsScan<CM2TAlphaGraph> && !kReadsScan<CAVCAlphaGraph> && !kReadsScan<CPSAlphaGraph> &&
              !kReadsScan<CMP4AlphaGraph>);

// Reopens an AVI to add its aspect ratio and field layout. If the file cannot be opened it is left
// as it is, and the caller is not told, since nothing is returned.
void WriteBurnInVprp(const QString& output, int32_t aspectX, int32_t aspectY, bool twoFields)
{
    CDVFile file;
    if (file.OpenAviForWrite(output) == kNoFile) return;
    file.WriteVprpChunk(aspectX, aspectY, twoFields);
    file.Close();
}
