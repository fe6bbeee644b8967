// Tools > Extract Audio: the output format follows the family and the kind of its audio (WAV, or the
// AC-3 or AAC stream copied as it is), and the family's audio job writes it under a temporary name that
// becomes the chosen one only when the job completes.
#include <new>

#include "app/MessageBoxes.h"
#include "app/BurnInSetup.h"
#include "app/DVJobRows.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "dv/DVAudioGraph.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "avchd/AVCAudioJobs.h"
#include "foundation/StreamProbes.h"
#include "hdv/M2TAudioGraph.h"
#include "jobs/AudioJobs.h"
#include "jobs/DVJobs.h"
#include "mp4/MP4AudioExtractor.h"
#include "mp4/MP4AudioGraph.h"
#include "mp4/MP4RawReader.h"
#include "platform/MessageBoxService.h"
#include "ps/PSAudioGraph.h"

namespace {

// Extracts the sound of the open clip into a file of its own. The handler derives the extension
// from the clip's family and, for three families, from a probe of its audio; it then asks for the
// output, pauses playback and sets up the matching job. Each job is moved into a row in its slot
// before it starts, and the handler keeps a raw pointer just to start it. Graph jobs end through a
// completion event that their row must fetch, while stream copiers end through a worker message
// whose wParam is zero on success. A job that fails to start has its timer, slot and progress
// window taken down again.
const QString kAudioFailure = QStringLiteral("Failed while extracting audio");

// An HDV or MP4 audio graph as a row: a WAV with no sample in it is removed and reported.
template <class Graph> class CAudioGraphRow : public CMainJob {
public:
    CAudioGraphRow(CVOKTDlg& owner, std::unique_ptr<Graph> job, QString output)
        : m_owner(&owner), m_job(std::move(job)), m_output(std::move(output))
    {
    }
    HRESULT GetProgress(int64_t* value) override
    {
        LONGLONG p = 0;
        // The position goes into a local first, so the caller's value stays as it was when the
        // query fails or the job is already gone.
        const HRESULT hr = m_job ? m_job->GetCurrentPosition(&p) : E_FAIL;
        if (SUCCEEDED(hr)) *value = p;
        return hr;
    }
    bool LimitPercent() const override { return true; }
    CancelReport Cancel() override
    {
        // Stops the graph but keeps the object; it is released in OnDone or with the row.
        if (m_job) m_job->Stop();
        return {};
    }
    bool IsGraphJob() const override { return true; }
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        // A notification with no completion event behind it gives an empty Completion and leaves
        // the job in place, so a later notification can still finish it.
        if (!m_job || !m_job->GetCompletionEvent(&code, &param)) return {};
        // The graph is stopped before the byte count is read, and the result is kept because a
        // failed stop also counts as a failed extraction.
        const HRESULT stop = m_job->Stop();
        uint64_t bytes = 0;
        // The graph classes report their byte count in three different ways, and if constexpr
        // compiles only the call that the given Graph has. The program stream graph's count is
        // signed, so a negative one is raised to 0 before the cast and falls under the "no audio
        // found" case below.
        if constexpr (std::is_same_v<Graph, CM2TAudioGraph> || std::is_same_v<Graph, CAVCAudioGraph>)
            bytes = m_job->AudioBytes();
        else if constexpr (std::is_same_v<Graph, CPSAudioGraph>)
            bytes = uint64_t(std::max(m_job->GetAudioBytesWritten(), 0));
        else
            m_job->GetAudioBytesWritten(&bytes);
        // Must come after the byte count, which is read from the job, and before the empty file is
        // removed further down, so that the graph no longer exists when its output is deleted.
        m_job.reset(); // the WAV file is named only when complete
        CVOKTDlg* owner = m_owner;
        if (code == EC_ERRORABORT || FAILED(stop) || code != EC_COMPLETE) {
            // The most specific cause wins: an error abort carries its HRESULT in the event
            // parameter, then comes the failed stop. Any other ending, such as a user abort with a
            // clean stop, has no code of its own and becomes E_FAIL.
            const HRESULT hr = code == EC_ERRORABORT ? HRESULT(param) : FAILED(stop) ? stop : E_FAIL;
            return EndedCompletion(true, [owner, hr] { ShowHResultBox(hr, owner, QStringLiteral("Error!"), kAudioFailure); });
        }
        if (bytes == 0) {
            // The new, empty WAV file is ours to remove.
            TruncateAndDeleteFile(m_output);
            // The lambda holds the dialog pointer alone, not the row, so it does not depend on the
            // row's lifetime.
            return EndedCompletion(true, [owner] {
                CMessageBoxService::Show(owner, QStringLiteral("Audio extraction failed - no audio found."), QString(),
                                         MB_OK | MB_ICONERROR);
            });
        }
        return EndedCompletion(true, [owner] { InfoBox(owner, QStringLiteral("Audio extraction complete.")); });
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<Graph> m_job;
    // Kept for the empty-WAV case, where the path is needed after the job has been released.
    QString m_output;
};

// A stream copier (MP4 AC-3/AAC, AVCHD AC-3) as a row.
template <class Extractor> class CAudioCopyRow : public CMainJob {
public:
    CAudioCopyRow(CVOKTDlg& owner, std::unique_ptr<Extractor> x) : m_owner(&owner), m_x(std::move(x)) {}
    bool IsRunning() const override { return m_x && m_x->IsRunning(); }
    HRESULT GetProgress(int64_t* value) override
    {
        if (!m_x) return E_FAIL;
        *value = m_x->Progress();
        // Progress has to be in the same unit as m_jobTotal: a raw value of 25600 becomes 100
        // here. The MP4 copier's figure is passed on undivided.
        if constexpr (std::is_same_v<Extractor, CAVCAudioExtractor>) *value /= 256; // packets, as the length
        return S_OK;
    }
    bool LimitPercent() const override { return true; }
    bool IsGraphJob() const override { return false; }
    Completion OnDone(WPARAM wParam, LPARAM) override
    {
        // Taken before the reset, as the failure box still needs both values once the copier is
        // destroyed.
        const int32_t stage = m_x->Stage();
        const uint32_t error = m_x->LastError();
        m_x.reset();
        QWidget* owner = m_owner;
        if (wParam == 0) return EndedCompletion(false, [owner] { InfoBox(owner, QStringLiteral("Audio extraction complete.")); });
        return EndedCompletion(false, [=] {
            ShowWorkerFailure(owner, QStringLiteral("Failure while extracting audio"), stage, error, S_OK);
        });
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<Extractor> m_x;
};

} // namespace

void CVOKTDlg::OnExtractAudio()
{
    const GraphKind kind = m_graphKind;
    // DV in MOV has no audio job: nothing is asked and no file is touched.
    if (kind == GraphKindNone || kind == GraphKindDVInMp4) return;
    // DV and HDV clips are not probed: they keep this extension and an audioKind of 0, which their
    // branches never read.
    QString ext = QStringLiteral(".wav");
    int32_t audioKind = 0;
    if (kind == GraphKindAvchd || kind == GraphKindMpeg2PS || kind == GraphKindMp4) {
        // Each family has its own probe, but all return the same AudioProbe, so one check covers
        // them. It runs before the file dialog because the extension, and with it the choice of
        // dialog, depends on the kind found.
        const AudioProbe probe = kind == GraphKindAvchd    ? ProbeTsAudio(m_openPath)
                                 : kind == GraphKindMpeg2PS ? ProbePsAudio(m_openPath)
                                                            : ProbeMp4Audio(m_openPath);
        if (probe.result != AudioProbe::Ok) {
            CMessageBoxService::Show(this, QStringLiteral("Failed to get audio type"), QStringLiteral("Error!"),
                                     MB_OK | MB_ICONERROR);
            return;
        }
        audioKind = probe.kind;
        // The letter tells the lookup which family audioKind belongs to: A for AVCHD, P for
        // program streams, M for MP4. An empty extension is the lookup's way of refusing a kind,
        // and the command then ends without a message.
        ext = AudioOutputExtension(kind == GraphKindAvchd ? 'A' : kind == GraphKindMpeg2PS ? 'P' : 'M', audioKind);
        if (ext.isEmpty()) return; // no sound this tool can extract
    }
    QString path = m_openPath;
    StripExtension(path);
    path += ext;
    QString name = GetFileNamePart(path);
    // The extension alone selects the dialog, and whatever is neither .ac3 nor .aac goes to the
    // WAV one.
    const bool chosen = ext == QLatin1String(".ac3")   ? ChooseAc3Output(this, path, name)
                        : ext == QLatin1String(".aac") ? ChooseAacOutput(this, path, name)
                                                       : ChooseWavOutput(this, path, name);
    // Backing out of either question ends here, before playback is paused or a job is set up.
    if (!chosen || !ConfirmOverwrite(path)) return;
    m_conversionOutputPath = path;
    Pause();
    const QString caption = QStringLiteral("Extracting");
    auto fail = [this](const QString& text, HRESULT hr, const QString& boxCaption) {
        ShowHResultError(text, hr, boxCaption);
    };
    // A graph that could not be set up: its box (none for one that could not be created).
    auto setupFailed = [this, &fail](const SetupFailure& f) {
        // Failures at steps other than Build and NoLength pass through silently.
        if (f.step == SetupStep::Build) fail(f.text, f.hr, QStringLiteral("Error Building Filter Graph"));
        else if (f.step == SetupStep::NoLength)
            CMessageBoxService::Show(this, QStringLiteral("Failed to get duration of file"), QStringLiteral("Error!"),
                                     MB_OK | MB_ICONERROR);
    };
    // A stream copier that could not be set up: its box.
    auto copyFailed = [this](const SetupFailure& f) {
        // The last branch takes every step other than Create and Open as a failure to create the
        // output, and reports the last error. It therefore has to run straight after the setup,
        // before another call can replace that error.
        if (f.step == SetupStep::Create)
            CMessageBoxService::Show(this, QStringLiteral("Failed to create audio extracter (memory)"),
                                     QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        else if (f.step == SetupStep::Open)
            ShowWorkerFailure(this, QStringLiteral("Failed to open the input file:\r\n\r\n%1").arg(m_openPath),
                              f.stage, f.code, S_OK);
        else
            ShowLastErrorBox(this, QStringLiteral("Unable to create audio extraction file"));
    };

    if (kind == GraphKindDVAvi || kind == GraphKindRawDV) {
        // Both DV families share one graph; the flag, taken from the file type and not from kind,
        // tells the setup whether the source is raw DV.
        JobSetup<CDVAudioGraph> setup =
            SetUpDVAudio(m_openPath, path, m_fileType == DVFT_RAW_DV, {this, WM_GRAPHJOB_DONE});
        // Handled here and not by setupFailed, because a DV source can also turn out to have no
        // audio stream, and that gets its own message.
        if (!setup.Ready()) {
            const SetupFailure& f = setup.failure;
            if (f.step == SetupStep::NoAudio)
                CMessageBoxService::Show(this, QStringLiteral("The source file does not have an audio stream"),
                                         QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
            else if (f.step == SetupStep::Build)
                fail(f.text, f.hr, QStringLiteral("Error Building Filter Graph"));
            else if (f.step == SetupStep::NoLength)
                CMessageBoxService::Show(this, QStringLiteral("Failed to get duration of file"),
                                         QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
            return;
        }
        m_jobTotal = setup.length;
        // Fetched before the move below, which leaves setup.job empty.
        CDVAudioGraph* started = setup.job.get();
        SetJob(JobSlot::DVAudio, MakeDVAudioRow(*this, std::move(setup.job)));
        OpenProgressWindow(caption, QStringLiteral("Extracting audio from AVI file ...\n%1").arg(name));
        StartJobPollTimer();
        // The graph runs only once its row and timer are in place, so a completion that arrives at
        // once finds a row to handle it.
        const HRESULT run = started->Run();
        if (FAILED(run)) {
            KillJobPollTimer();
            SetJob(JobSlot::DVAudio, nullptr);
            DestroyProgressWindow();
            fail(QStringLiteral("Failed to run graph"), run, QStringLiteral("Error!"));
        }
        return;
    }

    if (kind == GraphKindHdv1080 || kind == GraphKindHdv720) {
        // The two HDV families differ only in this flag, which is true for 720.
        auto setup = SetUpM2TAudio(m_openPath, path, kind == GraphKindHdv720, {this, WM_GRAPHJOB_DONE});
        if (!setup.Ready()) return setupFailed(setup.failure);
        m_jobTotal = setup.length;
        CM2TAudioGraph* started = setup.job.get();
        SetJob(JobSlot::M2TAudio,
               std::make_unique<CAudioGraphRow<CM2TAudioGraph>>(*this, std::move(setup.job), path));
        OpenProgressWindow(caption, QStringLiteral("Extracting audio from M2T file ...\n%1").arg(name));
        StartJobPollTimer();
        const HRESULT run = started->Run();
        if (FAILED(run)) {
            KillJobPollTimer();
            SetJob(JobSlot::M2TAudio, nullptr);
            DestroyProgressWindow();
            fail(QStringLiteral("Failed to run graph"), run, QStringLiteral("Error!"));
        }
        return;
    }

    // A graph job that writes a WAV file (or the program stream's AC-3) under its row.
    auto runGraph = [&](auto setup, JobSlot slot, const QString& text) {
        using Graph = typename decltype(setup.job)::element_type;
        if (!setup.Ready()) return setupFailed(setup.failure);
        m_jobTotal = setup.length;
        Graph* started = setup.job.get();
        SetJob(slot, std::make_unique<CAudioGraphRow<Graph>>(*this, std::move(setup.job), path));
        OpenProgressWindow(caption, text);
        StartJobPollTimer();
        const HRESULT run = started->Run();
        if (FAILED(run)) {
            KillJobPollTimer();
            SetJob(slot, nullptr);
            DestroyProgressWindow();
            fail(QStringLiteral("Failed to run graph"), run, QStringLiteral("Error!"));
        }
    };
    if (kind == GraphKindMpeg2PS) {
        return runGraph(SetUpPSAudio(m_openPath, path, {this, WM_GRAPHJOB_DONE}), JobSlot::PSAudio,
                        QStringLiteral("Extracting audio from PS file ...\n%1").arg(name));
    }
    // AVCHD splits by audio kind: LPCM goes through a graph into a WAV, and the other kinds that
    // got an extension above fall to the copier below.
    if (kind == GraphKindAvchd && audioKind == kAudioKindLpcm) {
        return runGraph(SetUpAVCAudio(m_openPath, path, {this, WM_GRAPHJOB_DONE}), JobSlot::AVCAudio,
                        QStringLiteral("Extracting audio from M2TS file ...\n%1").arg(name));
    }
    if (kind == GraphKindAvchd) {
        auto setup = SetUpAVCAudioCopy(m_openPath, path);
        if (!setup.Ready()) return copyFailed(setup.failure);
        // A length of 0 becomes 1, so the total that progress is measured against is never zero.
        m_jobTotal = std::max<int64_t>(setup.length, 1);
        CAVCAudioExtractor* started = setup.job.get();
        SetJob(JobSlot::AVCAudioExtractor,
               std::make_unique<CAudioCopyRow<CAVCAudioExtractor>>(*this, std::move(setup.job)));
        OpenProgressWindow(caption, QStringLiteral("Extracting audio from M2TS file ...\n%1").arg(name));
        StartJobPollTimer();
        if (!started->Start(this, WM_WORKERJOB_DONE)) {
            // The copier belongs to the row, so its error is saved before SetJob clears the slot.
            // It is restored as the last error just ahead of the box, because the teardown in
            // between could overwrite it.
            const uint32_t error = started->LastError();
            KillJobPollTimer();
            SetJob(JobSlot::AVCAudioExtractor, nullptr);
            DestroyProgressWindow();
            SetLastErrorFromErrno(int(error));
            ShowLastErrorBox(this, QStringLiteral("Failed to run export"));
        }
        return;
    }

    // MP4/MOV: PCM through the audio graph, AC-3 and AAC copied as they are.
    const QString text = QStringLiteral("Extracting audio from MP4/MOV file ...\n%1").arg(name);
    // Both byte orders of PCM use the same graph, and the setup call is not told which one was
    // found.
    if (audioKind == MP4_AUDIO_PCM_LE || audioKind == MP4_AUDIO_PCM_BE) {
        auto setup = SetUpMP4Audio(m_openPath, path, {this, WM_GRAPHJOB_DONE});
        if (!setup.Ready()) return setupFailed(setup.failure);
        m_jobTotal = setup.length;
        CMP4AudioGraph* started = setup.job.get();
        SetJob(JobSlot::MP4Audio,
               std::make_unique<CAudioGraphRow<CMP4AudioGraph>>(*this, std::move(setup.job), path));
        OpenProgressWindow(caption, text);
        StartJobPollTimer();
        const HRESULT run = started->Run();
        if (FAILED(run)) {
            KillJobPollTimer();
            SetJob(JobSlot::MP4Audio, nullptr);
            DestroyProgressWindow();
            fail(QStringLiteral("Failed to run graph"), run, QStringLiteral("Error!"));
        }
        return;
    }
    // Reached when no branch above has returned, which for MP4 means a kind that is not PCM but
    // was given an extension. The copier is started as a worker, so a failure shows as a false
    // Start and not as an HRESULT.
    auto setup = SetUpMP4AudioCopy(m_openPath, path);
    if (!setup.Ready()) return copyFailed(setup.failure);
    m_jobTotal = std::max<int64_t>(setup.length, 1);
    CMP4AudioExtractor* started = setup.job.get();
    SetJob(JobSlot::MP4AudioExtractor,
           std::make_unique<CAudioCopyRow<CMP4AudioExtractor>>(*this, std::move(setup.job)));
    OpenProgressWindow(caption, text);
    StartJobPollTimer();
    if (!started->Start(this, WM_WORKERJOB_DONE)) {
        const uint32_t error = started->LastError();
        KillJobPollTimer();
        SetJob(JobSlot::MP4AudioExtractor, nullptr);
        DestroyProgressWindow();
        SetLastErrorFromErrno(int(error));
        ShowLastErrorBox(this, QStringLiteral("Failed to run export"));
    }
}
