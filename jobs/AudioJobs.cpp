/*
 * Finds out what sound a file holds and prepares the job that extracts it. The probes return a
 * kind, AudioOutputExtension turns that kind into a file extension or refuses it, and a setup
 * function then creates the job. Graph jobs are built on both files at once and measured by their
 * duration; the two copying jobs are opened, given their output and measured in packets or
 * samples. Each setup stops at the first failing step and returns that step instead of a job.
 */
#include "jobs/AudioJobs.h"

#include <new>

#include "foundation/FileAccess.h"
#include "foundation/StreamProbes.h"
#include "jobs/SetupHelpers.h"
#include "mp4/MP4RawReader.h"

namespace {

// The result starts as ProbeFailed, so a probe that refuses the file needs no further marking and
// leaves code at 0. Only a failed open carries an errno.
AudioProbe ProbeStream(const QString& input, bool (*probe)(FileHandle, int&))
{
    AudioProbe r;
    UniqueFileHandle file(OpenFileForRead(input));
    if (!file) {
        r.result = AudioProbe::OpenFailed;
        r.code = uint32_t(errno);
        return r;
    }
    int kind = 0;
    if (!probe(file.get(), kind)) return r;
    r.result = AudioProbe::Ok;
    r.kind = kind;
    return r;
}

// A graph job built on (input, output) whose length is its progress total.
template <class Job, class BuildFn>
JobSetup<Job> SetUpAudioGraph(JobNotify notify, BuildFn build)
{
    auto job = std::unique_ptr<Job>(new (std::nothrow) Job);
    if (!job) return SetupFailed<Job>(SetupStep::Create);
    job->SetNotifyWindow(notify.window, notify.message);
    const HRESULT hr = build(*job);
    if (FAILED(hr)) return BuildFailed(job, hr);
    LONGLONG duration = 0;
    const HRESULT got = job->GetDuration(&duration);
    if (FAILED(got)) return SetupFailed<Job>(SetupStep::NoLength, got);
    // A query can succeed and still give zero or less, which is no use as a progress total. This
    // failure carries no HRESULT, unlike the one above.
    if (duration <= 0) return SetupFailed<Job>(SetupStep::NoLength);
    return ReadyWith(std::move(job), duration);
}

} // namespace

AudioProbe ProbeTsAudio(const QString& input) { return ProbeStream(input, ProbeTsAudioKind); }

AudioProbe ProbePsAudio(const QString& input) { return ProbeStream(input, ProbePsAudioKind); }

AudioProbe ProbeMp4Audio(const QString& input)
{
    AudioProbe r;
    {
        // This open only serves to report an errno, which the reader's HRESULT would not give. The
        // inner block closes the handle again before the reader opens the file itself.
        UniqueFileHandle file(OpenFileForRead(input));
        if (!file) {
            r.result = AudioProbe::OpenFailed;
            r.code = uint32_t(errno);
            return r;
        }
    }
    CMP4RawReader reader;
    if (FAILED(reader.OpenFile(input))) return r;
    r.result = AudioProbe::Ok;
    r.kind = reader.GetAudioKind();
    return r;
}

// The family must be the one whose probe gave the kind, since 'M' compares with a different set of
// constants. The same kind can also differ by family: kAudioKindMpeg gives ".wav" for 'P' but an
// empty string for 'A'.
QString AudioOutputExtension(char family, int32_t kind)
{
    switch (family) {
    case 'A':
        if (kind == kAudioKindAc3) return QStringLiteral(".ac3");
        return kind == kAudioKindLpcm ? QStringLiteral(".wav") : QString();
    case 'P':
        if (kind == kAudioKindAc3) return QStringLiteral(".ac3");
        return kind == kAudioKindLpcm || kind == kAudioKindMpeg ? QStringLiteral(".wav") : QString();
    case 'M':
        switch (kind) {
        case MP4_AUDIO_AC3: return QStringLiteral(".ac3");
        case MP4_AUDIO_AAC: return QStringLiteral(".aac");
        case MP4_AUDIO_PCM_LE:
        case MP4_AUDIO_PCM_BE: return QStringLiteral(".wav");
        default: return {};
        }
    default: return {};
    }
}

JobSetup<CM2TAudioGraph> SetUpM2TAudio(const QString& input, const QString& output, bool is720, JobNotify notify)
{
    // This Build takes the output first and the input last, the reverse of the other graphs. Both
    // are strings, so the compiler would not notice a swap.
    return SetUpAudioGraph<CM2TAudioGraph>(notify, [&](CM2TAudioGraph& j) { return j.Build(output, is720, input); });
}

JobSetup<CAVCAudioGraph> SetUpAVCAudio(const QString& input, const QString& output, JobNotify notify)
{
    return SetUpAudioGraph<CAVCAudioGraph>(notify, [&](CAVCAudioGraph& j) { return j.Build(input, output); });
}

JobSetup<CPSAudioGraph> SetUpPSAudio(const QString& input, const QString& output, JobNotify notify)
{
    return SetUpAudioGraph<CPSAudioGraph>(notify, [&](CPSAudioGraph& j) { return j.Build(input, output); });
}

JobSetup<CMP4AudioGraph> SetUpMP4Audio(const QString& input, const QString& output, JobNotify notify)
{
    return SetUpAudioGraph<CMP4AudioGraph>(notify, [&](CMP4AudioGraph& j) { return j.Build(input, output); });
}

JobSetup<CAVCAudioExtractor> SetUpAVCAudioCopy(const QString& input, const QString& output)
{
    auto job = std::unique_ptr<CAVCAudioExtractor>(new (std::nothrow) CAVCAudioExtractor);
    if (!job) return SetupFailed<CAVCAudioExtractor>(SetupStep::Create);
    if (!job->Open(input)) return OpenFailed(*job);
    JobSetup<CAVCAudioExtractor> failure;
    if (!GiveOutput(*job, output, failure)) return failure;
    // Whole steps only: 1000 packets give 3, and fewer than 256 give 0.
    const int64_t length = int64_t(job->PacketTotal() / 256);
    return ReadyWith(std::move(job), length);
}

JobSetup<CMP4AudioExtractor> SetUpMP4AudioCopy(const QString& input, const QString& output)
{
    auto job = std::unique_ptr<CMP4AudioExtractor>(new (std::nothrow) CMP4AudioExtractor);
    if (!job) return SetupFailed<CMP4AudioExtractor>(SetupStep::Create);
    if (!job->Open(input)) return OpenFailed(*job);
    JobSetup<CMP4AudioExtractor> failure;
    if (!GiveOutput(*job, output, failure)) return failure;
    // Read in its own statement, because within the call below the job might already have been
    // moved away.
    const int64_t length = job->SampleCount();
    return ReadyWith(std::move(job), length);
}
