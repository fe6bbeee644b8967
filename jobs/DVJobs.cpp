/*
 * Sets up the DV jobs. The usual path is to create the job without throwing, hand it the notify
 * target and options, build or open it, and then measure it, where a length of zero or less is a
 * failure of its own. Each failure names the step that stopped the setup, so the caller can tell
 * the causes apart. The export differs: it runs on the caller's CDVFile, which SetUpDVExport
 * configures and indexes before StartDVExport is called.
 */
#include "jobs/DVJobs.h"

#include <algorithm>
#include <new>

#include "dv/DVFile.h"
#include "mp4/MP4DVBurnInGraph.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "foundation/Timecode.h"
#include "jobs/SetupHelpers.h"

JobSetup<CDVConvertGraph> SetUpDVConvert(CDVFile& model, const QString& input, const QString& output, int32_t target,
                                         JobNotify notify)
{
    // A model the caller already has open is used as it is.
    if (model.m_file == kNoFile) model.Open(input, false);
    uint32_t chunks = 0;
    // When the chunks cannot be collected the room is 0 and the conversion still goes ahead.
    const int32_t room = model.CollectMetadataChunks(chunks) ? int32_t(chunks) : 0;
    auto job = std::unique_ptr<CDVConvertGraph>(new (std::nothrow) CDVConvertGraph);
    if (!job) return SetupFailed<CDVConvertGraph>(SetupStep::Create);
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr = job->Build(input, output, target, room);
    if (FAILED(hr)) return BuildFailed(job, hr);
    const int64_t length = job->Duration();
    if (length <= 0) return SetupFailed<CDVConvertGraph>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

JobSetup<CDVRawToAviGraph> SetUpDVRawToAvi(const QString& input, const QString& output, int32_t target,
                                           JobNotify notify)
{
    auto job = std::unique_ptr<CDVRawToAviGraph>(new (std::nothrow) CDVRawToAviGraph);
    if (!job) return SetupFailed<CDVRawToAviGraph>(SetupStep::Create);
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr = job->Build(input, output, target);
    if (FAILED(hr)) return BuildFailed(job, hr);
    const int64_t length = job->GetDuration();
    if (length <= 0) return SetupFailed<CDVRawToAviGraph>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

DVAviToRawSetup SetUpDVAviToRaw(const QString& input, const QString& output, int32_t sourceType, JobNotify notify)
{
    DVAviToRawSetup r;
    // The shared way out for failures: it records the step and its details and discards the new
    // output file. Since r is captured by reference, a plain return would copy it, hence the
    // explicit move; r must not be used after this call.
    auto fail = [&r](SetupStep step, HRESULT hr, QString text) {
        r.job.reset();
        r.failure.step = step;
        r.failure.hr = hr;
        r.failure.text = std::move(text);
        r.file.Discard();
        return std::move(r);
    };
    QString error;
    // The output exists before the graph does, because Build takes an open handle instead of a
    // path. From here on every failure has to go through fail, so that the file is discarded.
    const FileHandle out = CDVAviToRawGraph::CreateOutput(input, output, r.file, &error);
    if (!out) {
        // The system error is taken before fail runs, as the calls made there may overwrite it.
        r.failure.code = GetLastError();
        return fail(SetupStep::Output, E_FAIL, error);
    }
    auto job = std::unique_ptr<CDVAviToRawGraph>(new (std::nothrow) CDVAviToRawGraph);
    if (!job) return fail(SetupStep::Create, E_FAIL, {});
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr = job->Build(input, out, sourceType);
    if (FAILED(hr)) return fail(SetupStep::Build, hr, job->GetErrorText());
    const int64_t length = job->Duration();
    if (length <= 0) return fail(SetupStep::NoLength, E_FAIL, {});
    // The job moves into the result only when it is built and measured, next to the file it writes
    // to.
    r.job = std::move(job);
    r.length = length;
    return r;
}

JobSetup<CDVAudioGraph> SetUpDVAudio(const QString& input, const QString& output, bool rawDV, JobNotify notify)
{
    auto job = std::unique_ptr<CDVAudioGraph>(new (std::nothrow) CDVAudioGraph);
    if (!job) return SetupFailed<CDVAudioGraph>(SetupStep::Create);
    job->SetNotifyWindow(notify.window, notify.message);
    // Build takes the output first here and in SetUpDVBurnIn, but the input first in the
    // conversions. Both are QStrings, so the compiler does not notice a swap.
    const HRESULT hr = job->Build(output, input, rawDV);
    if (FAILED(hr)) {
        // Asked only after a failed build, this tells an input without sound from other graph
        // failures; the build's result goes along.
        if (job->NoAudio()) return SetupFailed<CDVAudioGraph>(SetupStep::NoAudio, hr);
        return BuildFailed(job, hr);
    }
    const int64_t length = job->Duration();
    if (length <= 0) return SetupFailed<CDVAudioGraph>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

bool HasModifyItems(const AppSettings& s)
{
    return s.MdTc || s.MdDt || s.MdUb || s.MdWide || s.MdNtsc;
}

bool DateTimeFromFileName(const QString& name, std::array<int32_t, 6>& values)
{
    QString stem = name;
    StripExtension(stem);
    uint32_t v[6] = {};
    bool found = false;
    // The long form is tried first, because the last 8 characters of such a name are its time.
    // "Tape 24-05-17 13.45.10.avi" loses its extension, and its last 17 characters give 24, 5, 17,
    // 13, 45 and 10.
    if (stem.size() >= 17 && ParseDateTimeText(stem.right(17), v[0], v[1], v[2], v[3], v[4], v[5]) == 6) {
        found = true;
    } else if (stem.size() >= 8 && ParseDateText(stem.right(8), v[0], v[1], v[2]) == 3) {
        // The failed attempt at the long form may have left numbers behind; a name with a date
        // alone means midnight.
        v[3] = v[4] = v[5] = 0;
        found = true;
    }
    // A month or day of 0 is no date.
    if (!found || v[0] > 99 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return false;
    // The caller's array is written only after the range check, so a false return leaves it as it
    // was. The year stays in two digits.
    for (int i = 0; i < 6; ++i) values[size_t(i)] = int32_t(v[i]);
    return true;
}

bool ModifyDateTime(const AppSettings& s, const QString& input, std::array<int32_t, 6>& values)
{
    // Zeros stand in when the date change is off, and then the file name is not looked at, so it
    // cannot fail the setup.
    values = {};
    if (!s.MdDt) return true;
    if (s.MdDtMode == CDVMetaModifier::kFromFileName) return DateTimeFromFileName(GetFileNamePart(input), values);
    values = {s.MdDtYe, s.MdDtMo, s.MdDtDa, s.MdDtHo, s.MdDtMi, s.MdDtSe};
    return true;
}

JobSetup<CDVMetaModifier> SetUpDVModify(const AppSettings& s, const QString& input, const QString& output,
                                        JobNotify notify)
{
    std::array<int32_t, 6> dt{};
    // The date is settled before the job exists, so a name without one ends the setup before the
    // input is opened.
    if (!ModifyDateTime(s, input, dt)) return SetupFailed<CDVMetaModifier>(SetupStep::FileNameDate);
    auto job = std::unique_ptr<CDVMetaModifier>(new (std::nothrow) CDVMetaModifier);
    if (!job) return SetupFailed<CDVMetaModifier>(SetupStep::Create);
    job->SetTimecode(s.MdTc, s.MdTcMode, s.MdTcH, s.MdTcM, s.MdTcS, s.MdTcF);
    job->SetDateTime(s.MdDt, s.MdDtMode, dt[0], dt[1], dt[2], dt[3], dt[4], dt[5]);
    job->SetUserBits(s.MdUb, s.MdUb1, s.MdUb2, s.MdUb3, s.MdUb4);
    job->SetWidescreen(s.MdWide, s.MdWideSel);
    job->SetNtscTimecode(s.MdNtsc, s.MdNtscDf != 0);
    job->SetNotifyWindow(notify.window, notify.message);
    job->SetInputPath(input);
    // With no output path the input itself is rewritten. The choice has to be made before Open.
    if (output.isEmpty()) job->SetInPlace();
    else job->SetOutputPath(output);
    if (!job->Open()) {
        // Text, stage and code are copied out now, because the job is destroyed when this function
        // returns.
        auto r = SetupFailed<CDVMetaModifier>(SetupStep::Open, E_FAIL, job->GetErrorText());
        r.failure.stage = job->Stage();
        r.failure.code = job->LastError();
        return r;
    }
    const int64_t length = job->FrameCount();
    if (length <= 0) return SetupFailed<CDVMetaModifier>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

JobSetup<CDVSplitter> SetUpDVSplit(const AppSettings& s, const QString& input, const QString& outputBase,
                                   const QString& reelName, JobNotify notify,
                                   std::function<void(const QString&)> progressText)
{
    auto job = std::unique_ptr<CDVSplitter>(new (std::nothrow) CDVSplitter);
    if (!job) return SetupFailed<CDVSplitter>(SetupStep::Create);
    // One threshold serves both triggers: SplitTc for timecode, SplitTod for date and time, and 0
    // for any other trigger. With SplitOnDateTime and a SplitTod of 5 the job gets 5, whatever
    // SplitTc holds.
    const int32_t threshold = s.SplitTrig == SplitOnTimecode ? s.SplitTc : s.SplitTrig == SplitOnDateTime ? s.SplitTod : 0;
    job->SetOptions(s.SplitSeq, s.SplitTrig, threshold, s.SplitDelay, s.CentThresh);
    job->SetNotifyWindow(notify.window, notify.message);
    // An empty function is not passed on, as calling one would throw std::bad_function_call.
    if (progressText) job->SetProgressText(std::move(progressText));
    // Despite the setter's name this is the reel name; the base of the output files goes to Start.
    job->SetOutputPath(reelName);
    const HRESULT hr = job->Start(outputBase, input);
    if (FAILED(hr)) {
        auto r = SetupFailed<CDVSplitter>(SetupStep::Build, hr, job->ErrorText());
        r.failure.noSplitFiles = job->NoSplitFiles();
        return r;
    }
    // Read straight after Start, this value serves as the job's length, not as progress.
    const int64_t length = job->GetFramesDone();
    if (length <= 0) return SetupFailed<CDVSplitter>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

uint32_t BurnInItemMask(const AppSettings& s, bool timeStamp)
{
    // 0x30 sets bits 4 and 5, the two items of the time stamp; the settings' own choice is then
    // ignored.
    return timeStamp ? 0x30u : uint32_t(s.BurnItem);
}

DWORD ConfigureDVBurnIn(CDVBurnInGraph& job, const AppSettings& s, uint32_t mask, bool movie)
{
    // The logo goes first because it is the one step here that reports failure. On a result other
    // than 0 nothing else has been set, so the job must not be built.
    const DWORD logo = job.SetLogoImage(uint32_t(s.BurnLogoPos), s.BurnLogoPath, s.BurnLogoOn != 0, s.BurnLogoH,
                                        s.BurnLogoTR);
    if (logo != 0) return logo;
    job.SetSceneDisplay(s.BurnMode, s.BurnD, s.BurnDU);
    // The argument order differs from CBurnInJobOptions: BurnTR comes before BurnOB here, and the
    // custom text's position comes first below. Calls cannot be copied from SetBurnDrawingOptions
    // unchanged.
    job.SetTextLevels(s.BurnTB, s.BurnTR, s.BurnOB, s.BurnOM == 1);
    std::array<uint8_t, 32> positions{};
    // Copies the first 32 bytes, so BurnUPV must hold at least that many.
    std::copy_n(s.BurnUPV.begin(), positions.size(), positions.begin());
    job.SetFieldLayout(positions, s.BurnPT, s.BurnTSNS != 0);
    // The mask is cut to 16 bits: 0x30 passes unchanged, but an item above bit 15 would be lost.
    job.SetFieldMask(uint16_t(mask), s.FPFrame != 0);
    job.SetCustomText(uint32_t(s.BurnCustTPos), s.BurnCustTT, s.BurnCustTOn != 0);
    job.SetFont(s.BurnUFN, s.BurnUFH, uint32_t(s.BurnUFP));
    job.m_dateOrder = s.DateFormat;
    job.m_centuryThreshold = s.CentThresh;
    job.m_metaSourceKind = movie ? s.MsDVMOV : s.MsDVAVI;
    job.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    job.SetLocale(LCID(s.Lcid));
    if (s.BurnCustI & 1) job.SetDateFormat(s.BurnCustRD);
    if (s.BurnCustI & 2) job.SetTimeFormat(s.BurnCustRT);
    job.m_dropNotation = s.DropNotn;
    return 0;
}

JobSetup<CDVBurnInGraph> SetUpDVBurnIn(const AppSettings& s, CDVFile& model, const QString& input,
                                       const QString& output, uint32_t mask, bool movie, JobNotify notify)
{
    // Both kinds are held as the base class, so the steps below are shared. Deleting the MOV/MP4
    // kind through this pointer requires a virtual destructor in CDVBurnInGraph.
    auto job = std::unique_ptr<CDVBurnInGraph>(movie ? new (std::nothrow) CMP4DVBurnInGraph
                                                     : new (std::nothrow) CDVBurnInGraph);
    if (!job) return SetupFailed<CDVBurnInGraph>(SetupStep::Create);
    if (const DWORD logo = ConfigureDVBurnIn(*job, s, mask, movie)) {
        auto r = SetupFailed<CDVBurnInGraph>(SetupStep::Logo);
        r.failure.code = logo;
        return r;
    }
    job->SetNotifyWindow(notify.window, notify.message);
    // The job gets a plain pointer to the model, which the caller keeps and must not destroy while
    // the job uses it.
    const HRESULT hr = job->Build(output, input, &model);
    if (FAILED(hr)) return BuildFailed(job, hr);
    const int64_t length = job->Duration();
    if (length <= 0) return SetupFailed<CDVBurnInGraph>(SetupStep::NoLength);
    return ReadyWith(std::move(job), length);
}

DVExportSetup SetUpDVExport(CDVFile& model, const AppSettings& s, const QString& input)
{
    if (model.m_file == kNoFile) model.Open(input, false);
    model.m_dateFormat = s.DateFormat;
    model.m_centuryPivot = s.CentThresh;
    model.m_dropNotation = s.DropNotn;
    model.m_progressAsFrame = s.FPFrame != 0;
    model.m_dateSource = s.MsDVAVI;
    model.m_timeShiftOn = s.MsTAdj != 0;
    model.m_timeShift = {s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe};
    model.m_sceneMask = uint32_t(s.SceneDetect);
    model.m_subtitleLayout = s.ExpSubOp;
    // An index the model already has is kept. The frame count is read after this step, so that it
    // belongs to an indexed file.
    if (model.m_index.empty()) model.BuildFrameIndex();
    return {model.m_frameCount};
}

bool StartDVExport(CDVFile& model, const AppSettings& s, const QString& output, bool subtitles, JobNotify notify)
{
    // Subtitles override the row kind chosen in the settings.
    return model.StartCsvExport(output, s.ExpH != 0, subtitles ? DVEXPORT_SUBTITLES : s.ExpOp, notify.window,
                                notify.message);
}
