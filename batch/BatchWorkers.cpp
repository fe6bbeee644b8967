// The job starters of a batch run. Each takes the job the single-file command would start, from the same
// set-up (jobs/), and wraps it for the run control: its progress, its end and the log lines they mean.
#include "batch/BatchWorkers.h"

#include <functional>
#include <type_traits>

#include "batch/BatchDialog.h"
#include "batch/BatchJob.h"
#include "dv/DVFile.h"
#include "foundation/BackgroundStep.h"
#include "foundation/ErrorTexts.h"
#include "foundation/ExportWorker.h"
#include "foundation/GraphJob.h"
#include "foundation/LastError.h"
#include "foundation/StreamProbes.h"
#include "jobs/AspectJobs.h"
#include "jobs/AudioJobs.h"
#include "jobs/BurnInJobs.h"
#include "jobs/DecoderTexts.h"
#include "jobs/DVJobs.h"
#include "jobs/ExportJobs.h"
#include "mp4/MP4RawReader.h"
#include "options/AppSettings.h"

namespace {

// The system's sentence for a Windows error number.
QString ErrorCodeText(uint32_t code)
{
    SetLastError(code);
    return GetLastErrorText();
}

// The same for an errno value.
QString ErrnoText(uint32_t error) { return ErrorCodeText(Win32ErrorFromErrno(int(error))); }

// The text of a result code: a system error carried in it (a full disk, a denied access) says what happened
// in the system's words; other codes go by their names.
QString ResultText(HRESULT hr)
{
    if (FAILED(hr) && (uint32_t(hr) & 0xFFFF0000u) == 0x80070000u) return ErrorCodeText(uint32_t(hr) & 0xFFFFu);
    return GetHResultText(hr);
}

// How a worker job keeps the system's reason for a failure.
enum class ErrorCodes {
    Win32,       // Windows error numbers throughout (the exporter of DV packs, which the DV file model serves)
    Errno,       // errno values throughout (the DV metadata change)
    WritesErrno, // Windows error numbers, but errno for the writes of its output (the family exporters,
                 // copies and repair, whose output the shared worker writes)
};

QString WithHr(const QString& text, HRESULT hr)
{
    return hr == E_FAIL || SUCCEEDED(hr) ? text : text + QStringLiteral(" (0x%1)").arg(uint32_t(hr), 8, 16, QChar('0'));
}

// A worker-thread job (exporters, raw audio copies): progress from its counter, end by its message.
class CWorkerBatchJob : public CBatchJob {
public:
    using Done = std::function<void(bool ok, QStringList& lines)>;
    CWorkerBatchJob(std::unique_ptr<CExportWorker> job, ErrorCodes codes, int64_t scale, QString failureWord, Done done)
        : m_job(std::move(job)), m_codes(codes), m_scale(scale), m_failureWord(std::move(failureWord)),
          m_done(std::move(done))
    {
    }
    bool IsWorker() const override { return true; }
    bool IsRunning() const override { return m_job && m_job->IsRunning(); }
    bool Position(int64_t& position) override
    {
        position = m_job->Progress() / m_scale;
        return true;
    }
    bool InUnits() const override { return false; }
    bool Finish(WPARAM wParam, LPARAM, bool& success, QStringList& lines) override
    {
        success = wParam == 0;
        if (!success) {
            const int32_t stage = m_job->Stage();
            const uint32_t code = m_job->LastError();
            const bool errnoCode =
                m_codes == ErrorCodes::Errno || (m_codes == ErrorCodes::WritesErrno && stage == kStageWrite);
            const QString reason = errnoCode ? ErrnoText(code) : ErrorCodeText(code);
            switch (stage) {
            case kStageOpen: lines << QStringLiteral("ERROR: Failed to open file - ") + reason; break;
            case kStageRead: lines << QStringLiteral("ERROR: Failed to read file - ") + reason; break;
            case kStageWrite: lines << QStringLiteral("ERROR: Failed to write file - ") + reason; break;
            case kStageMemory: lines << QStringLiteral("ERROR: Out of memory"); break;
            case kStageFormat: lines << QStringLiteral("ERROR: Parse error"); break;
            case kStageSilent: break;
            default: lines << QStringLiteral("ERROR: ") + m_failureWord; break;
            }
        }
        if (m_done) m_done(success, lines);
        m_job.reset(); // a failed job's output never took its name
        return true;
    }

    CExportWorker* Job() const { return m_job.get(); }

private:
    std::unique_ptr<CExportWorker> m_job;
    ErrorCodes m_codes;
    int64_t m_scale;
    QString m_failureWord;
    Done m_done;
};

// A job's position from its own query; false while it cannot be read.
template <class Query> bool ReadJobPosition(Query query, int64_t& position)
{
    LONGLONG p = 0;
    if (FAILED(query(&p))) return false;
    position = p;
    return true;
}

// A graph job: progress from the graph's position, end by its completion event.
class CGraphBatchJob : public CBatchJob {
public:
    // Given the terminating event and the result of stopping; says whether the file succeeded and adds
    // the lines. Runs after the job is stopped, before it is freed.
    using Done = std::function<bool(CGraphJob& job, long code, LONG_PTR param, HRESULT stop, QStringList& lines)>;
    // The terminating-event query, for jobs whose filters raise events of their own (burn-ins).
    using Event = std::function<bool(CGraphJob& job, long* code, LONG_PTR* param)>;
    // Finishing touches to a succeeded output once it has its final name.
    using Named = std::function<void()>;
    // The job's own position (a family job answers from its drawing filter, not from the graph's clock).
    using Where = std::function<HRESULT(CGraphJob& job, LONGLONG* position)>;
    // `window` gets the job's end message, and once more when the job is finished.
    CGraphBatchJob(HWND window, std::unique_ptr<CGraphJob> job, Where where, Done done, Event event = {},
                   QString stall = {}, Named named = {})
        : m_window(window), m_job(std::move(job)), m_where(std::move(where)), m_done(std::move(done)),
          m_event(std::move(event)), m_stall(std::move(stall)), m_named(std::move(named))
    {
    }
    ~CGraphBatchJob() override
    {
        m_finish.Wait();
        if (m_job) m_job->Stop();
    }
    bool IsWorker() const override { return false; }
    bool IsRunning() const override { return m_finishing || m_job != nullptr; }
    bool Position(int64_t& position) override
    {
        if (m_finishing) return false;
        return ReadJobPosition([&](LONGLONG* p) { return m_where(*m_job, p); }, position);
    }
    bool InUnits() const override { return false; }
    QString StallText() const override { return m_stall; }
    void Stop() override
    {
        // A finish under way is let end: what it does to the output is done whole or not at all.
        if (m_finishing) m_finish.Wait();
        else if (m_job) m_job->Stop();
    }
    bool TakeEnd(bool& success, QStringList& lines) override
    {
        if (!m_finishing || !m_finish.IsDone()) return false;
        m_finish.Wait();
        m_finishing = false;
        success = m_success;
        lines << m_lines;
        return true;
    }
    bool Finish(WPARAM, LPARAM, bool& success, QStringList& lines) override
    {
        if (m_finishing) return TakeEnd(success, lines);
        long code = 0;
        LONG_PTR param = 0;
        if (m_event ? !m_event(*m_job, &code, &param) : !m_job->GetCompletionEvent(&code, &param)) return false;
        // Stopping the graph joins its threads, and the output's flush waits for the disk: both on a thread of
        // their own, which posts the end message again when the job is finished.
        m_finishing = true;
        m_finish.Start(
            [this, code, param] {
                const HRESULT stop = m_job->Stop();
                m_success = m_done(*m_job, code, param, stop, m_lines);
                m_job.reset(); // a complete output takes its name as the graph goes
                if (m_success && m_named) m_named();
            },
            m_window, WM_BATCH_GRAPHJOB_DONE);
        return false;
    }

private:
    HWND m_window;
    std::unique_ptr<CGraphJob> m_job; // the finishing thread's while m_finishing
    Where m_where;
    Done m_done;
    Event m_event;
    QString m_stall;
    Named m_named;
    bool m_finishing = false;
    bool m_success = false;  // the finish's, read once it is done
    QStringList m_lines;     // the same
    CBackgroundStep m_finish; // last: waited for before the rest goes
};

QString ErrorAbortLine(long code, LONG_PTR param)
{
    if (code == EC_ERRORABORT) return QStringLiteral("ERROR: ") + ResultText(HRESULT(param));
    return QStringLiteral("ERROR: ") + GetGraphEventText(code, param);
}

// The output path: the folder, the input's name, its extension replaced by the suffix; never a taken name.
QString OutputPath(const BatchWorkerContext& c, const QString& suffix)
{
    QString path = CBatchDialog::MakeOutputPath(c.folder, c.input);
    StripExtension(path);
    path += suffix;
    MakeUniqueFileName(path);
    return path;
}

template <class Job>
void Graph(const BatchWorkerContext& c, BatchWorkerResult& r, JobSetup<Job>&& setup, const QString& output,
           CGraphBatchJob::Done done, bool lengthRequired = true, CGraphBatchJob::Event event = {},
           QString stall = {}, CGraphBatchJob::Named named = {})
{
    if (!setup.Ready()) {
        r.lines << SetupFailureText(setup.failure);
        return;
    }
    if (lengthRequired && setup.length <= 0) {
        r.lines << QStringLiteral("ERROR: Failed to get duration of file");
        return;
    }
    r.lines << QStringLiteral("Output file: %1").arg(output);
    Job* raw = setup.job.get();
    // A DV burn-in runs over its frame range (the whole file), which its Start sets.
    HRESULT hr;
    if constexpr (std::is_base_of_v<CDVBurnInGraph, Job>) hr = raw->Start();
    else hr = raw->Run();
    if (FAILED(hr)) {
        raw->Stop();
        r.lines << WithHr(QStringLiteral("ERROR: Run failed - ") + raw->GetErrorText(), hr);
        return;
    }
    r.outputPath = output;
    r.jobLength = setup.length;
    // Asked through the job's own type, as the main window's rows ask it.
    CGraphBatchJob::Where where = [](CGraphJob& job, LONGLONG* p) { return static_cast<Job&>(job).GetCurrentPosition(p); };
    r.job = std::make_unique<CGraphBatchJob>(c.window, std::move(setup.job), std::move(where), std::move(done),
                                             std::move(event), std::move(stall), std::move(named));
}

// Worker jobs start with the window and message; the metadata change was given them by its set-up.
inline bool StartWorkerJob(CExportWorker& job, HWND window) { return job.Start(window, WM_BATCH_WORKERJOB_DONE); }
inline bool StartWorkerJob(CDVMetaModifier& job, HWND) { return job.Start(); }

template <class Job>
void Worker(const BatchWorkerContext& c, BatchWorkerResult& r, JobSetup<Job>&& setup, const QString& output,
            int64_t scale, const QString& failureWord, CWorkerBatchJob::Done done)
{
    if (!setup.Ready()) {
        r.lines << SetupFailureText(setup.failure);
        return;
    }
    if (setup.length <= 0) {
        r.lines << QStringLiteral("ERROR: Failed to get duration of file");
        return;
    }
    r.lines << QStringLiteral("Output file: %1").arg(output);
    if (!StartWorkerJob(*setup.job, c.window)) {
        // A thread that could not start keeps the C library's reason.
        const uint32_t code = setup.job->LastError();
        r.lines << QStringLiteral("ERROR: Failed to run exporter") +
                       (code ? QStringLiteral(" - ") + ErrnoText(code) : QString());
        return;
    }
    r.outputPath = output;
    r.jobLength = setup.length;
    constexpr ErrorCodes codes = std::is_same_v<Job, CDVMetaModifier>      ? ErrorCodes::Errno
                                 : std::is_same_v<Job, CMP4DVMetaExporter> ? ErrorCodes::Win32
                                                                           : ErrorCodes::WritesErrno;
    r.job = std::make_unique<CWorkerBatchJob>(std::move(setup.job), codes, scale, failureWord, std::move(done));
}

// ---- the DV file model's export runs on a thread of the model; the wrapper owns the model.
class CDVExportBatchJob : public CBatchJob {
public:
    CDVExportBatchJob(std::unique_ptr<CDVFile> model, bool subtitles) : m_model(std::move(model)), m_subtitles(subtitles)
    {
    }
    ~CDVExportBatchJob() override
    {
        if (m_model) m_model->StopCsvExport();
    }
    bool IsWorker() const override { return true; }
    bool IsRunning() const override { return m_model && m_model->IsExportRunning(); }
    bool Position(int64_t& position) override
    {
        position = m_model->GetScanPosition();
        return true;
    }
    bool Finish(WPARAM wParam, LPARAM lParam, bool& success, QStringList& lines) override
    {
        // The model's export posts 1 for success, else 0 with its failing step; the system's reason (a Windows
        // error number) it keeps.
        success = wParam == 1;
        const QString reason = ErrorCodeText(m_model->ExportSystemError());
        if (success)
            lines << (m_subtitles ? QStringLiteral("Subtitle export complete")
                                  : QStringLiteral("Metadata export complete"));
        else
            switch (int32_t(lParam)) {
            case DVERR_OPEN: lines << QStringLiteral("ERROR: Failed to open file - ") + reason; break;
            case DVERR_READ:
            case DVERR_SHORT: lines << QStringLiteral("ERROR: Failed to read file - ") + reason; break;
            case DVERR_WRITE: lines << QStringLiteral("ERROR: Failed to write file - ") + reason; break;
            case DVERR_MEMORY: lines << QStringLiteral("ERROR: Out of memory"); break;
            case DVERR_FORMAT: lines << QStringLiteral("ERROR: Failed to parse file"); break;
            case DVERR_CANCELLED: break;
            default:
                lines << (m_subtitles ? QStringLiteral("ERROR: Failed to export subtitles")
                                      : QStringLiteral("ERROR: Failed to export metadata"));
                break;
            }
        m_model->Close();
        return true;
    }

private:
    std::unique_ptr<CDVFile> m_model;
    bool m_subtitles;
};

// ---- per operation

void StartConvert(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const int target = c.op == BATCHOP_TO_DVAVI_TYPE1 ? 1 : 2;
    const QString out = OutputPath(c, QStringLiteral("-conv.avi"));
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    // Only a failed graph fails the conversion. The chunks the finish writes go into the output once it has
    // its final name (the graph gives it that name when it is freed), as the main window finishes it.
    auto done = [](CGraphJob&, long code, LONG_PTR param, HRESULT, QStringList& lines) {
        const bool ok = code != EC_ERRORABORT;
        lines << (ok ? QStringLiteral("Conversion Complete") : ErrorAbortLine(code, param));
        return ok;
    };
    if (c.type == DVFT_RAW_DV) {
        Graph(c, r, SetUpDVRawToAvi(c.input, out, target, notify), out, done, true, {}, {},
              [out] { CDVRawToAviGraph::FinishOutput(EC_COMPLETE, out); });
        return;
    }
    // The input's model stays open until the output has the input's metadata chunks.
    auto model = std::make_shared<CDVFile>();
    Graph(c, r, SetUpDVConvert(*model, c.input, out, target, notify), out, done, true, {}, {}, [out, model] {
        CDVConvertGraph::FinishOutput(EC_COMPLETE, out, *model);
        model->Close();
    });
}

void StartAviToRaw(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const QString out = OutputPath(c, QStringLiteral("-conv.dv"));
    DVAviToRawSetup setup = SetUpDVAviToRaw(c.input, out, c.type, {c.window, WM_BATCH_GRAPHJOB_DONE});
    auto file = std::make_shared<CNewOutputFile>(std::move(setup.file));
    JobSetup<CDVAviToRawGraph> graph;
    graph.job = std::move(setup.job);
    graph.length = setup.length;
    graph.failure = setup.failure;
    Graph(c, r, std::move(graph), out, [file](CGraphJob&, long code, LONG_PTR param, HRESULT, QStringList& lines) {
        const bool ok = CDVAviToRawGraph::FinishOutput(code, *file) == QStringLiteral("Conversion complete.");
        lines << (ok ? QStringLiteral("Conversion Complete")
                     : code == EC_ERRORABORT ? ErrorAbortLine(code, param)
                                             : QStringLiteral("ERROR: Failed to write file - ") + ErrnoText(uint32_t(file->Error())));
        return ok;
    });
}

// The audio graphs end the same way: no bytes written means no audio.
template <class Job>
CGraphBatchJob::Done AudioDone(std::function<uint64_t(Job&)> bytes)
{
    return [bytes](CGraphJob& job, long code, LONG_PTR param, HRESULT, QStringList& lines) {
        if (code == EC_ERRORABORT) {
            lines << ErrorAbortLine(code, param);
            return false;
        }
        if (bytes && bytes(static_cast<Job&>(job)) == 0) {
            lines << QStringLiteral("ERROR: Audio extraction failed - no audio found");
            return false;
        }
        lines << QStringLiteral("Audio Extraction Complete");
        return true;
    };
}

void StartAudio(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    auto copyDone = [](bool ok, QStringList& lines) {
        if (ok) lines << QStringLiteral("Audio Extraction Complete");
    };
    switch (c.type) {
    case DVFT_AVI_TYPE1:
    case DVFT_AVI_TYPE2:
    case DVFT_RAW_DV: {
        const QString out = OutputPath(c, QStringLiteral(".wav"));
        Graph(c, r, SetUpDVAudio(c.input, out, c.type == DVFT_RAW_DV, notify), out,
              [](CGraphJob&, long code, LONG_PTR param, HRESULT stop, QStringList& lines) {
                  const bool ok = CDVAudioGraph::FinishOutput(code, stop);
                  lines << (ok ? QStringLiteral("Audio Extraction Complete")
                               : code == EC_ERRORABORT ? ErrorAbortLine(code, param)
                                                       : QStringLiteral("ERROR: Failed to extract audio"));
                  return ok;
              });
        return;
    }
    case DVFT_HDV2_1080:
    case DVFT_HDV1_720: {
        const QString out = OutputPath(c, QStringLiteral(".wav"));
        Graph(c, r, SetUpM2TAudio(c.input, out, c.type == DVFT_HDV1_720, notify), out,
              AudioDone<CM2TAudioGraph>([](CM2TAudioGraph& j) { return uint64_t(j.AudioBytes()); }), false);
        return;
    }
    case DVFT_AVCHD: {
        const AudioProbe probe = ProbeTsAudio(c.input);
        if (probe.result == AudioProbe::OpenFailed) {
            r.lines << QStringLiteral("ERROR: Failed to open input file - ") + ErrnoText(probe.code);
            return;
        }
        if (probe.result != AudioProbe::Ok || AudioOutputExtension('A', probe.kind).isEmpty()) {
            r.lines << QStringLiteral("ERROR: Failed to get audio type");
            return;
        }
        const QString out = OutputPath(c, AudioOutputExtension('A', probe.kind));
        if (probe.kind == kAudioKindAc3)
            Worker(c, r, SetUpAVCAudioCopy(c.input, out), out, 256, QStringLiteral("Failed to extract audio"),
                   copyDone);
        else
            Graph(c, r, SetUpAVCAudio(c.input, out, notify), out,
                  AudioDone<CAVCAudioGraph>([](CAVCAudioGraph& j) { return uint64_t(j.AudioBytes()); }));
        return;
    }
    case DVFT_MPEG2_PS: {
        const AudioProbe probe = ProbePsAudio(c.input);
        if (probe.result == AudioProbe::OpenFailed) {
            r.lines << QStringLiteral("ERROR: Failed to open input file - ") + ErrnoText(probe.code);
            return;
        }
        if (probe.result != AudioProbe::Ok) {
            r.lines << QStringLiteral("ERROR: Failed to get audio type");
            return;
        }
        const QString ext = probe.kind == kAudioKindAc3 ? QStringLiteral(".ac3") : QStringLiteral(".wav");
        const QString out = OutputPath(c, ext);
        Graph(c, r, SetUpPSAudio(c.input, out, notify), out,
              AudioDone<CPSAudioGraph>([](CPSAudioGraph& j) { return uint64_t(std::max(0, j.GetAudioBytesWritten())); }));
        return;
    }
    case DVFT_MP4_MOV: {
        const AudioProbe probe = ProbeMp4Audio(c.input);
        if (probe.result == AudioProbe::OpenFailed) {
            r.lines << QStringLiteral("ERROR: Failed to open input file - ") + ErrnoText(probe.code);
            return;
        }
        if (probe.result != AudioProbe::Ok) {
            r.lines << QStringLiteral("ERROR: Failed to open reader");
            return;
        }
        // No audio track, or a kind this program does not extract: nothing to do for this file.
        if (probe.kind != MP4_AUDIO_AC3 && probe.kind != MP4_AUDIO_AAC && probe.kind != MP4_AUDIO_PCM_LE &&
            probe.kind != MP4_AUDIO_PCM_BE)
            return;
        const QString out = OutputPath(c, AudioOutputExtension('M', probe.kind));
        if (probe.kind == MP4_AUDIO_AC3 || probe.kind == MP4_AUDIO_AAC)
            Worker(c, r, SetUpMP4AudioCopy(c.input, out), out, 1, QStringLiteral("Failed to extract audio"), copyDone);
        else
            Graph(c, r, SetUpMP4Audio(c.input, out, notify), out, AudioDone<CMP4AudioGraph>([](CMP4AudioGraph& j) {
                      uint64_t bytes = 0;
                      return SUCCEEDED(j.GetAudioBytesWritten(&bytes)) ? bytes : uint64_t(0);
                  }));
        return;
    }
    default: return;
    }
}

// An exporter of a family that writes GPS tracks; after a track, the warning when it wrote no point.
template <class Exporter>
void StartTrackingExport(const BatchWorkerContext& c, BatchWorkerResult& r, JobSetup<Exporter>&& setup,
                         const QString& out, const QString& failure, CWorkerBatchJob::Done done)
{
    if (c.op == BATCHOP_EXPORT_GPS_TRACK && setup.job)
        done = [job = setup.job.get()](bool ok, QStringList& lines) {
            if (!ok) return;
            if (job->PointsWritten() == 0) lines << QStringLiteral("WARNING: No GPS data found");
            lines << QStringLiteral("GPS Track export complete");
        };
    Worker(c, r, std::move(setup), out, 1, failure, std::move(done));
}

void StartExport(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const ExportKind what = c.op == BATCHOP_EXPORT_SUBTITLES ? ExportKind::Subtitles
                            : c.op == BATCHOP_EXPORT_GPS_TRACK ? ExportKind::GpsTrack
                                                               : ExportKind::Metadata;
    // The track goes beside the media file's name with ".gpx" added, as the map window names it.
    QString out;
    if (what == ExportKind::GpsTrack) {
        out = CBatchDialog::MakeOutputPath(c.folder, c.input) + QStringLiteral(".gpx");
        MakeUniqueFileName(out);
    } else {
        out = OutputPath(c, what == ExportKind::Subtitles ? QStringLiteral(".srt") : QStringLiteral(".csv"));
    }
    r.lines << (what == ExportKind::Subtitles ? QStringLiteral("Exporting subtitles ...")
                : what == ExportKind::GpsTrack ? QStringLiteral("Exporting GPS track ...")
                                               : QStringLiteral("Exporting metadata ..."));
    const QString failure = what == ExportKind::Subtitles ? QStringLiteral("Failed to export subtitles")
                                                          : QStringLiteral("Failed to export metadata");
    const int op = c.op;
    auto done = [op](bool ok, QStringList& lines) {
        if (ok) lines << (op == BATCHOP_EXPORT_SUBTITLES ? QStringLiteral("Subtitle export complete")
                                                         : QStringLiteral("Metadata export complete"));
    };
    switch (c.type) {
    case DVFT_AVI_TYPE1:
    case DVFT_AVI_TYPE2:
    case DVFT_RAW_DV: {
        auto model = std::make_unique<CDVFile>();
        const DVExportSetup setup = SetUpDVExport(*model, c.settings, c.input);
        if (setup.length <= 0) {
            r.lines << QStringLiteral("ERROR: Failed to open file - ") + GetLastErrorText();
            return;
        }
        r.lines << QStringLiteral("Output file: %1").arg(out);
        if (!StartDVExport(*model, c.settings, out, what == ExportKind::Subtitles,
                           {c.window, WM_BATCH_WORKERJOB_DONE})) {
            r.lines << QStringLiteral("ERROR: Failed to run exporter - ") + GetLastErrorText();
            return;
        }
        r.outputPath = out;
        r.jobLength = setup.length;
        r.job = std::make_unique<CDVExportBatchJob>(std::move(model), what == ExportKind::Subtitles);
        return;
    }
    case DVFT_HDV2_1080:
    case DVFT_HDV1_720:
        Worker(c, r, SetUpM2TExport(c.settings, c.input, out, what, c.type == DVFT_HDV1_720), out, 1, failure, done);
        return;
    case DVFT_AVCHD:
        StartTrackingExport(c, r, SetUpAVCExport(c.settings, c.input, out, what), out, failure, done);
        return;
    case DVFT_MPEG2_PS:
        StartTrackingExport(c, r, SetUpPSExport(c.settings, c.input, out, what), out, failure, done);
        return;
    case DVFT_MP4_MOV: Worker(c, r, SetUpMP4Export(c.settings, c.input, out, what), out, 1, failure, done); return;
    case DVFT_DV_MOV: Worker(c, r, SetUpMP4DVExport(c.settings, c.input, out, what), out, 1, failure, done); return;
    default: return;
    }
}

QString LogoFailureText(DWORD code, const QString& path)
{
    QString t = QStringLiteral("ERROR: Could not open/read logo image file");
    switch (code) {
    case 1: t += QStringLiteral(" - unknown error returned from image reader"); break;
    case 222: t += QStringLiteral(" - the file type is not a supported png, gif, jpg or tiff file"); break;
    case 267: t += QStringLiteral(" - the pathname supplied is not a file"); break;
    default: t += QStringLiteral(" - ") + ErrorCodeText(code); break;
    }
    return t + QStringLiteral("\n\n") + path;
}

void StartDVBurnIn(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const bool timeStamp = c.op == BATCHOP_BURNIN_TIMESTAMP;
    const bool movie = c.type == DVFT_DV_MOV;
    const QString out = OutputPath(c, movie ? QStringLiteral("-burn.mov") : QStringLiteral("-burn.avi"));
    // The input's model feeds the drawing; it lives as long as the job.
    auto model = std::make_shared<CDVFile>();
    model->Open(c.input, false);
    auto setup = SetUpDVBurnIn(c.settings, *model, c.input, out, BurnInItemMask(c.settings, timeStamp), movie,
                               {c.window, WM_BATCH_GRAPHJOB_DONE});
    if (setup.failure.step == SetupStep::Logo) {
        r.lines << LogoFailureText(setup.failure.code, c.settings.BurnLogoPath);
        return;
    }
    if (setup.Ready()) {
        static const char* const kWords[] = {"None available", "Embedded", "File Header", "MOI", "MPL", "THM",
                                             "Filesystem Date Created", "Filesystem Date Modified"};
        const int kind = movie ? c.settings.MsDVMOV : c.settings.MsDVAVI;
        r.lines << QStringLiteral("Metadata Source: ") +
                       (kind >= 1 && kind <= 8 ? QString::fromLatin1(kWords[kind - 1]) : QStringLiteral("Unknown"));
    }
    Graph(c, r, std::move(setup), out,
          [model, timeStamp](CGraphJob& job, long code, LONG_PTR param, HRESULT stop, QStringList& lines) {
              const bool ok = static_cast<CDVBurnInGraph&>(job).FinishOutput(code, stop);
              model->Close();
              if (code == EC_ERRORABORT || code == EC_BAD_RESOLUTION) {
                  lines << ErrorAbortLine(code, param);
                  return false;
              }
              if (!ok) {
                  lines << WithHr(QStringLiteral("ERROR: Failed while burning-in"), FAILED(stop) ? stop : E_FAIL);
                  return false;
              }
              lines << (timeStamp ? QStringLiteral("Burn-in Time Stamp Complete") : QStringLiteral("Burn-in Complete"));
              return true;
          },
          false);
}

// The metadata-source line, and for the side-file sources the side file's line.
void LogMetadataSource(QStringList& lines, int kind, const QString& sideFile)
{
    static const char* const kWords[] = {"None available", "Embedded", "File Header", "MOI", "MPL", "THM",
                                         "Filesystem Date Created", "Filesystem Date Modified"};
    const QString word = kind >= 1 && kind <= 8 ? QString::fromLatin1(kWords[kind - 1]) : QStringLiteral("Unknown");
    lines << QStringLiteral("Metadata Source: ") + word;
    if (kind >= 4 && kind <= 6) lines << word + QStringLiteral(" File: ") + sideFile;
}

QString DecoderTimeoutText(const QString& kind)
{
    return QStringLiteral("ERROR: Burn-in timed out - This is probably due to the selected 3rd party %1 Decoder "
                          "filter being unable to provide the features necessary for burning-in.\r\n\r\nPlease try "
                          "selecting another \"%1 Video Decoder\" in the Tools>Options menu.")
        .arg(kind);
}

// What a family's burn-in or overlay adds to the common graph steps.
struct FamilyBurnIn {
    QString noMetadata;  // the skip line when the file has no source of dates
    QString stall;       // the time-out line of the burn-in job
    QString incompatible; // the decoder named when the drawing filter finds it unusable
};

// Starts a built burn-in or overlay job of the HDV, AVCHD, PS and MP4 families; `source` gives the job's
// metadata source kind and side file after Build.
template <class Job>
void StartFamilyJob(const BatchWorkerContext& c, BatchWorkerResult& r, JobSetup<Job>&& setup, const QString& out,
                    bool overlay, const FamilyBurnIn& family,
                    const std::function<std::pair<int, QString>(Job&)>& source)
{
    const bool timeStamp = c.op == BATCHOP_BURNIN_TIMESTAMP;
    if (setup.failure.step == SetupStep::Logo) {
        r.lines << LogoFailureText(setup.failure.code, c.settings.BurnLogoPath);
        return;
    }
    if (setup.failure.step == SetupStep::NoMetadata) {
        r.lines << family.noMetadata;
        return;
    }
    if (setup.Ready()) {
        const auto [kind, side] = source(*setup.job);
        LogMetadataSource(r.lines, kind, side);
    }
    const QString incompatible = family.incompatible;
    // Read from the stopped job, used once the output has its name.
    auto facts = std::make_shared<BurnJobFacts>();
    auto done = [timeStamp, incompatible, facts](CGraphJob& graph, long code, LONG_PTR param, HRESULT stop,
                                                 QStringList& lines) {
        auto& job = static_cast<Job&>(graph);
        *facts = ReadBurnJobFacts(job);
        if (code == EC_ERRORABORT || code == EC_BAD_RESOLUTION) {
            lines << (facts->incompatible && code == EC_ERRORABORT ? incompatible : ErrorAbortLine(code, param));
            return false;
        }
        if (FAILED(stop)) {
            lines << WithHr(QStringLiteral("ERROR: Failed while burning-in"), stop);
            return false;
        }
        if constexpr (std::is_same_v<Job, CM2TBurnInGraph>) {
            if (job.HadInputErrors())
                lines << QStringLiteral("WARNING: One or more areas of spurious or corrupt data were encountered in "
                                        "the input file");
        } else if constexpr (std::is_same_v<Job, CM2TAlphaGraph>) {
            if (job.HadInputErrors())
                lines << QStringLiteral("WARNING: One or more timing discontinuities were encountered in the input "
                                        "file");
        }
        if (facts->lost > 0)
            lines << QStringLiteral("WARNING: %1 frames lost due to spurious or corrupt data in the input file")
                         .arg(facts->lost);
        else if (facts->skipped > 0)
            lines << QStringLiteral("WARNING: %1 frames lost due to 3rd party decoder delivering out-of-sequence "
                                    "timestamps")
                         .arg(facts->skipped);
        lines << (timeStamp ? QStringLiteral("Burn-in Time Stamp Complete") : QStringLiteral("Burn-in Complete"));
        return true;
    };
    CGraphBatchJob::Event event;
    if constexpr (requires(Job& j, long* a, LONG_PTR* b) { j.GetGraphEvent(a, b); })
        event = [](CGraphJob& job, long* code, LONG_PTR* param) {
            return static_cast<Job&>(job).GetGraphEvent(code, param);
        };
    // An AVI output's 'vprp' placeholder takes the picture's display shape.
    CGraphBatchJob::Named named;
    if (overlay || c.settings.BurnFType == 0) named = [out, facts] { WriteBurnInVprp(out, *facts); };
    Graph(c, r, std::move(setup), out, std::move(done), true, std::move(event),
          overlay ? QStringLiteral("ERROR: Transparent burn-in timed out.") : family.stall, std::move(named));
}

QString IncompatibleText(const QString& kind, const CodecChoice& decoder)
{
    return QStringLiteral("ERROR: 3rd party %1 Video Decoder filter is not compatible with the burn-in tool:\r\n\r\n"
                          "Name:\t%2\r\nGUID:\t%3")
        .arg(kind, decoder.name, decoder.clsid.ToString());
}

uint32_t BatchBurnMask(const BatchWorkerContext& c)
{
    return BurnInItemMask(c.settings, c.op == BATCHOP_BURNIN_TIMESTAMP);
}

QString BurnOutput(const BatchWorkerContext& c, bool overlay)
{
    return OutputPath(c, overlay ? QStringLiteral("-burn.avi") : BurnInSuffix(c.settings.BurnFType));
}

void StartM2TBurnIn(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const AppSettings& s = c.settings;
    const bool overlay = BurnInUsesOverlay(s);
    const bool is720 = c.type == DVFT_HDV1_720;
    const QString out = BurnOutput(c, overlay);
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    FamilyBurnIn family{QString(), DecoderTimeoutText(QStringLiteral("MPEG-2")),
                        IncompatibleText(QStringLiteral("MPEG-2"), s.Mpeg2)};
    if (overlay)
        StartFamilyJob<CM2TAlphaGraph>(c, r, SetUpM2TOverlay(s, c.input, out, BatchBurnMask(c), is720, notify), out,
                                       true, family, [](CM2TAlphaGraph& j) { return std::pair(int(j.m_dateSource), QString()); });
    else
        StartFamilyJob<CM2TBurnInGraph>(c, r, SetUpM2TBurnIn(s, c.input, out, BatchBurnMask(c), is720, notify), out,
                                        false, family,
                                        [](CM2TBurnInGraph& j) { return std::pair(int(j.m_metaSource), QString()); });
}

void StartAVCBurnIn(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const AppSettings& s = c.settings;
    const bool overlay = BurnInUsesOverlay(s);
    const QString out = BurnOutput(c, overlay);
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    FamilyBurnIn family{QString(), DecoderTimeoutText(QStringLiteral("AVC")),
                        IncompatibleText(QStringLiteral("AVC"), s.AvcV)};
    auto source = [](CAVCJobSettings& j) {
        QString path;
        int32_t kind = 0;
        j.m_date.GetMetaSource(&path, &kind);
        return std::pair(int(kind), path);
    };
    if (overlay)
        StartFamilyJob<CAVCAlphaGraph>(c, r, SetUpAVCOverlay(s, c.input, out, BatchBurnMask(c), notify), out, true,
                                       family, source);
    else
        StartFamilyJob<CAVCBurnInGraph>(c, r, SetUpAVCBurnIn(s, c.input, out, BatchBurnMask(c), notify), out, false,
                                        family, source);
}

void StartPSBurnIn(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const AppSettings& s = c.settings;
    const bool overlay = BurnInUsesOverlay(s);
    const QString out = BurnOutput(c, overlay);
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    FamilyBurnIn family{QStringLiteral("File skipped - metadata not found for this MPEG-2 Program Stream file"),
                        DecoderTimeoutText(QStringLiteral("MPEG-2")),
                        IncompatibleText(QStringLiteral("MPEG-2"), s.Mpeg2)};
    const QString input = c.input;
    auto side = [input](int kind, const ps::PSDateSource& dates) {
        if (kind == 4) return ps::FindSideFile(ps::MoiPathFor(input));
        if (kind == 6) return dates.thmPath;
        return QString();
    };
    if (overlay)
        StartFamilyJob<CPSAlphaGraph>(c, r, SetUpPSOverlay(s, c.input, out, BatchBurnMask(c), notify), out, true,
                                      family, [side](CPSAlphaGraph& j) {
                                          return std::pair(int(j.m_dateSource), side(j.m_dateSource, j.DateSource()));
                                      });
    else
        StartFamilyJob<CPSBurnInGraph>(c, r, SetUpPSBurnIn(s, c.input, out, BatchBurnMask(c), notify), out, false,
                                       family, [side](CPSBurnInGraph& j) {
                                           return std::pair(int(j.m_dateSource), side(j.m_dateSource, j.DateSource()));
                                       });
}

void StartMP4BurnIn(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const AppSettings& s = c.settings;
    const bool overlay = BurnInUsesOverlay(s);
    const QString out = BurnOutput(c, overlay);
    const JobNotify notify{c.window, WM_BATCH_GRAPHJOB_DONE};
    FamilyBurnIn family{QStringLiteral("File skipped - metadata not found for this MOV/MP4 file"), QString(),
                        QString()};
    if (overlay) {
        StartFamilyJob<CMP4AlphaGraph>(c, r, SetUpMP4Overlay(s, c.input, out, BatchBurnMask(c), notify), out, true,
                                       family, [](CMP4AlphaGraph& j) {
                                           return std::pair(int(j.dateSourceKind),
                                                            j.dateSourceKind == 6 ? j.ThmPath() : QString());
                                       });
        return;
    }
    auto setup = SetUpMP4BurnIn(s, c.input, out, BatchBurnMask(c), notify);
    // The decoder named by the texts is the one of the file's video kind.
    const int32_t video = setup.job ? setup.job->VideoKind() : 0;
    const QString kind = video == 1 ? QStringLiteral("AVC") : video == 2 ? QStringLiteral("MPEG-4") : QStringLiteral("MPEG-2");
    family.stall = DecoderTimeoutText(kind);
    // That AAC decoder is known to hold up the burn-in when it decodes the audio kept in an AVI.
    constexpr GUID kDtvDvdAudio = MakeGuid(0xE1F1A0B8, 0xBEEE, 0x490D, 0xBA, 0x7C, 0x06, 0x6C, 0x40, 0xB5, 0xE2, 0xB9);
    if (setup.job && s.BurnFType == 0 && s.BurnIA && s.BurnUAD && setup.job->AudioKind() == 4 &&
        s.AacA.clsid == kDtvDvdAudio)
        family.stall += QStringLiteral(
            "\r\n\r\nAlternatively, the selected AAC audio decoder is the \"Microsoft DTV/DVD Audio Decoder\" which is "
            "unreliable when used in the burn-in and time stamping tools.\r\n\r\nPlease try selecting another \"AAC "
            "Audio Decoder\" in the Tools->Options menu.");
    family.incompatible = IncompatibleText(kind, video == 1 ? s.AvcV : video == 2 ? s.Mpeg4V : s.Mpeg2);
    StartFamilyJob<CMP4BurnInGraph>(c, r, std::move(setup), out, false, family, [](CMP4BurnInGraph& j) {
        return std::pair(int(j.metaSource), j.metaSource == 6 ? j.ThmPath() : QString());
    });
}

void StartModify(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    const QString out = OutputPath(c, QStringLiteral("-mod.avi"));
    auto setup = SetUpDVModify(c.settings, c.input, out, {c.window, WM_BATCH_WORKERJOB_DONE});
    if (setup.failure.step == SetupStep::FileNameDate) {
        r.lines << QStringLiteral("ERROR: Input file name does not end with a recognised date/time format");
        return;
    }
    if (setup.failure.step == SetupStep::Open) {
        QString t = QStringLiteral("ERROR: Build failed - ") + setup.failure.text;
        if (setup.failure.code) t += QStringLiteral(" - ") + ErrnoText(setup.failure.code);
        r.lines << t;
        return;
    }
    CDVMetaModifier* job = setup.job.get();
    Worker(c, r, std::move(setup), out, 1, job ? job->GetErrorText() : QString(), [](bool ok, QStringList& lines) {
        if (ok) lines << QStringLiteral("Metadata modification complete");
    });
}

void StartAspect(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    // clip.mod gives clip-16x9.mod.
    QString out = CBatchDialog::MakeOutputPath(c.folder, c.input);
    const QString ext = GetExtensionPart(out);
    StripExtension(out);
    out += (c.aspect16x9 ? QStringLiteral("-16x9.") : QStringLiteral("-4x3.")) + ext;
    MakeUniqueFileName(out);
    r.lines << QStringLiteral("Fixing aspect ratio to %1 ...").arg(c.aspect16x9 ? QStringLiteral("16x9")
                                                                                 : QStringLiteral("4x3"));
    auto setup = SetUpPSAspectFix(c.input, out, c.aspect16x9);
    if (setup.failure.step == SetupStep::Open) {
        SetupFailure f = setup.failure;
        QString t = QStringLiteral("ERROR: Failed to open file");
        if (f.stage == kStageMemory) t += QStringLiteral(" - out of memory");
        else if (f.stage == kStageFormat) t += QStringLiteral(" - parse error");
        else if (f.stage != kStageGeneral) t += QStringLiteral(" - ") + ErrorCodeText(f.code);
        r.lines << t;
        return;
    }
    Worker(c, r, std::move(setup), out, 48, QStringLiteral("Failed to fix aspect ratio"), [](bool ok, QStringList& lines) {
        if (ok) lines << QStringLiteral("Fix aspect ratio complete");
    });
}

// The split answers its graphs' messages itself and reports when the whole split is done; the files it
// finished stay after an abort.
class CSplitBatchJob : public CBatchJob {
public:
    explicit CSplitBatchJob(std::unique_ptr<CDVSplitter> job) : m_job(std::move(job)) {}
    bool IsWorker() const override { return false; }
    bool IsRunning() const override { return m_job != nullptr; }
    bool Position(int64_t& position) override
    {
        return ReadJobPosition([&](LONGLONG* p) { return m_job->GetCurrentPosition(p); }, position);
    }
    bool InUnits() const override { return false; }
    bool KeepsOutputOnAbort() const override { return true; }
    bool Finish(WPARAM, LPARAM lParam, bool& success, QStringList& lines) override
    {
        bool done = false;
        const HRESULT hr = m_job->OnGraphEvent(lParam, &done);
        if (FAILED(hr)) {
            lines << QStringLiteral("ERROR: ") + m_job->ErrorText() + QStringLiteral(" - ") + ResultText(hr);
            success = false;
            m_job.reset();
            return true;
        }
        if (!done) return false;
        m_job.reset();
        success = true;
        lines << QStringLiteral("Split Complete");
        return true;
    }

private:
    std::unique_ptr<CDVSplitter> m_job;
};

void StartSplit(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    QString stem = CBatchDialog::MakeOutputPath(c.folder, c.input);
    StripExtension(stem);
    // Without a reel name of its own the file's name (at most 8 characters) names the reels.
    QString reel = c.reelName;
    if (reel.isEmpty()) reel = GetFileNamePart(c.input).left(8);
    auto setup = SetUpDVSplit(c.settings, c.input, stem, reel, {c.window, WM_BATCH_GRAPHJOB_DONE});
    if (!setup.Ready()) {
        const SetupFailure& f = setup.failure;
        if (f.step == SetupStep::Build)
            r.lines << WithHr(QStringLiteral("ERROR: Build failed") +
                                  (f.noSplitFiles ? QStringLiteral(", no split files created - ") : QStringLiteral(" - ")) +
                                  f.text,
                              f.hr);
        else
            r.lines << SetupFailureText(f);
        return;
    }
    r.lines << QStringLiteral("Output stem: %1").arg(stem);
    const HRESULT hr = setup.job->RunSourceGraph();
    if (FAILED(hr)) {
        r.lines << WithHr(QStringLiteral("ERROR: Run failed - ") + setup.job->ErrorText(), hr);
        return;
    }
    r.outputPath = stem;
    r.jobLength = setup.length;
    r.job = std::make_unique<CSplitBatchJob>(std::move(setup.job));
}

} // namespace

// The text of a failed set-up, as the log shows it.
QString SetupFailureText(const SetupFailure& f)
{
    switch (f.step) {
    case SetupStep::Create: return QStringLiteral("ERROR: Failed to create filter graph (memory)");
    case SetupStep::Build: {
        // A build stopped for a decoder the settings do not name gives no text of its own: the line names the
        // decoder as the main window's box does.
        const MissingDecoderText* missing = FindMissingDecoderText(f.missingDecoder);
        return WithHr(QStringLiteral("ERROR: Build failed - ") + (missing ? missing->caption : f.text), f.hr);
    }
    case SetupStep::NoAudio: return QStringLiteral("File skipped - file does not have an audio stream");
    case SetupStep::NoLength: return QStringLiteral("ERROR: Failed to get duration of file");
    case SetupStep::Output:
        return QStringLiteral("ERROR: Failed to open output file - ") + ErrorCodeText(f.code);
    case SetupStep::Open: {
        QString t = QStringLiteral("ERROR: Failed to open file");
        if (f.stage == kStageMemory) return t + QStringLiteral(" - out of memory");
        if (f.stage == kStageFormat) return t + QStringLiteral(" - parse error");
        if (f.stage == kStageGeneral) return t;
        if (FAILED(f.hr) && f.hr != E_FAIL) return t + QStringLiteral(" - ") + ResultText(f.hr);
        return t + QStringLiteral(" - ") + ErrorCodeText(f.code);
    }
    default: return QStringLiteral("ERROR: ") + (f.text.isEmpty() ? QStringLiteral("Set-up failed") : f.text);
    }
}

bool HasBatchWorker(int op, DVFileType type)
{
    switch (op) {
    case BATCHOP_TO_DVAVI_TYPE1:
    case BATCHOP_TO_DVAVI_TYPE2: return type == DVFT_AVI_TYPE1 || type == DVFT_AVI_TYPE2 || type == DVFT_RAW_DV;
    case BATCHOP_TO_RAW_DV: return type == DVFT_AVI_TYPE1 || type == DVFT_AVI_TYPE2;
    case BATCHOP_EXTRACT_AUDIO: return type >= DVFT_AVI_TYPE1 && type <= DVFT_MP4_MOV;
    case BATCHOP_EXPORT_METADATA:
    case BATCHOP_EXPORT_SUBTITLES: return type >= DVFT_AVI_TYPE1 && type <= DVFT_DV_MOV;
    case BATCHOP_EXPORT_GPS_TRACK: return type == DVFT_AVCHD || type == DVFT_MPEG2_PS;
    case BATCHOP_BURNIN_TIMESTAMP:
    case BATCHOP_BURNIN_METADATA: return type >= DVFT_AVI_TYPE1 && type <= DVFT_DV_MOV && type != DVFT_RAW_DV;
    case BATCHOP_MODIFY_DV_METADATA: return type == DVFT_AVI_TYPE1 || type == DVFT_AVI_TYPE2;
    case BATCHOP_FIX_ASPECT_RATIO: return type == DVFT_MPEG2_PS;
    case BATCHOP_SPLIT_DVAVI: return type == DVFT_AVI_TYPE1 || type == DVFT_AVI_TYPE2;
    default: return false;
    }
}

bool StartsInBackground(int op, DVFileType type)
{
    // A burn-in or overlay builds its graph and opens its codecs before it runs: a DV one reads the input's
    // index, and those of the other families into WMV or MPG pause the graph to learn the decoded format.
    return (op == BATCHOP_BURNIN_TIMESTAMP || op == BATCHOP_BURNIN_METADATA) && HasBatchWorker(op, type);
}

void StartBatchWorker(const BatchWorkerContext& c, BatchWorkerResult& r)
{
    switch (c.op) {
    case BATCHOP_TO_DVAVI_TYPE1:
    case BATCHOP_TO_DVAVI_TYPE2: StartConvert(c, r); return;
    case BATCHOP_TO_RAW_DV: StartAviToRaw(c, r); return;
    case BATCHOP_BURNIN_TIMESTAMP:
    case BATCHOP_BURNIN_METADATA:
        switch (c.type) {
        case DVFT_HDV2_1080:
        case DVFT_HDV1_720: StartM2TBurnIn(c, r); return;
        case DVFT_AVCHD: StartAVCBurnIn(c, r); return;
        case DVFT_MPEG2_PS: StartPSBurnIn(c, r); return;
        case DVFT_MP4_MOV: StartMP4BurnIn(c, r); return;
        default: StartDVBurnIn(c, r); return;
        }
    case BATCHOP_MODIFY_DV_METADATA: StartModify(c, r); return;
    case BATCHOP_FIX_ASPECT_RATIO: StartAspect(c, r); return;
    case BATCHOP_SPLIT_DVAVI: StartSplit(c, r); return;
    case BATCHOP_EXTRACT_AUDIO: StartAudio(c, r); return;
    case BATCHOP_EXPORT_METADATA:
    case BATCHOP_EXPORT_SUBTITLES:
    case BATCHOP_EXPORT_GPS_TRACK: StartExport(c, r); return;
    default: return;
    }
}
