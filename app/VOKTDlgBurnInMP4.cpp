// The MP4/MOV family's burn-in: the burn-in job (through the decoder of the file's video into AVI, WMV, MPG
// or MPG for DVD) or, for a transparent background into AVI, the overlay job that decodes no video; each
// configured from the settings, built, checked and started, and ended by its row in the job table.
#include <algorithm>
#include <array>
#include <new>

#include "app/BurnInJobRow.h"
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "mp4/MP4AlphaGraph.h"
#include "mp4/MP4BurnInGraph.h"
#include "mp4/MP4MetaSample.h"
#include "mp4/MP4PlayerGraph.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kMp4Failure = QStringLiteral("Failed while burning-in MOV/MP4 file");

// The item positions of the settings as the MP4 drawing takes them (one X and Y byte per item).
MP4ItemPositionTable Mp4Positions(const AppSettings& s)
{
    MP4ItemPositionTable t{};
    std::copy_n(s.BurnUPV.begin(), t.size(), t.begin());
    return t;
}

// The drawing values both MP4 jobs take the same way.
template <class Job> void SetMp4Drawing(Job& job, const AppSettings& s, uint32_t mask, const MP4ItemPositionTable& t)
{
    SetBurnDrawingOptions(job, s);
    job.itemPositions = &t;
    job.layout = s.BurnPT;
    job.area43 = s.BurnTSNS != 0;
    job.itemMask = mask;
    job.progressAsFrameNumber = s.FPFrame != 0;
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

} // namespace

// The decoder check a build names as missing (1 AVC, 2 MPEG-4, 3 MPEG-2, 4 AAC, 5 AC-3) shows its box.
bool CVOKTDlg::ReportMissingMp4Decoder(int32_t missing)
{
    switch (missing) {
    case 1: CheckAvcDecoder(); return true;
    case 2: CheckMpeg4Decoder(); return true;
    case 3: CheckMpeg2Decoder(); return true;
    case 4: CheckAacDecoder(); return true;
    case 5: CheckAc3Decoder(); return true;
    default: return false;
    }
}

bool CVOKTDlg::StartBurnInMP4(const BurnInRequest* r)
{
    if (!r) return true;
    const AppSettings& s = m_Settings;
    const bool overlay = s.BurnTBG && s.BurnFType == 0;
    const BurnInAudio audio = BurnInAudioFlags(s, s.BurnFType);
    const QString caption = QStringLiteral("Error!");
    const MP4ItemPositionTable positions = Mp4Positions(s);
    // A failed build: the missing decoder's box, or the job's own text.
    auto buildFailed = [&](HRESULT hr, int32_t missing, const QString& text) {
        if (hr == E_FAIL && ReportMissingMp4Decoder(missing)) return false;
        ShowHResultError(text, hr, QStringLiteral("Error Building Filter Graph"));
        return false;
    };
    auto noMetadata = [&] {
        ShowMetadataNotFound(this, QStringLiteral("MP4 and MOV video files"));
        return false;
    };
    auto startJob = [&](auto job, JobSlot slot, int64_t total, BurnJobTexts texts) {
        using Job = typename decltype(job)::element_type;
        auto read = [](Job& j) {
            BurnJobFacts f;
            f.skipped = uint64_t(std::max<int64_t>(j.GetSkippedFrameCount(), 0));
            if constexpr (std::is_same_v<Job, CMP4BurnInGraph>) {
                f.aspectX = int32_t(j.DisplayAspectX());
                f.aspectY = int32_t(j.DisplayAspectY());
                f.twoFields = j.Interlaced() != 0;
            } else {
                f.aspectX = int32_t(j.AspectX());
                f.aspectY = int32_t(j.AspectY());
            }
            return f;
        };
        auto event = [](Job& j, long* code, LONG_PTR* param) {
            if constexpr (std::is_same_v<Job, CMP4BurnInGraph>) return j.GetGraphEvent(code, param);
            else return j.GetCompletionEvent(code, param);
        };
        return StartBurnJob<Job>(*this, slot, std::move(job), total, s.BurnFType, *r, std::move(texts), event, read);
    };
    auto memoryFailure = [&] {
        CMessageBoxService::Show(this, QStringLiteral("Failed to create filter graph (memory)"), caption,
                                 MB_OK | MB_ICONERROR);
        return false;
    };
    BurnJobTexts texts;
    texts.failure = kMp4Failure;
    texts.overlay = overlay;

    if (overlay) {
        auto job = std::unique_ptr<CMP4AlphaGraph>(new (std::nothrow) CMP4AlphaGraph);
        if (!job) return memoryFailure();
        job->SetResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
        SetMp4Drawing(*job, s, r->mask, positions);
        job->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
        int32_t missing = 0;
        const HRESULT hr = job->Build(s.AacA.clsid, s.AacA.name, m_openPath, r->output, s.Ac3A.clsid, s.Ac3A.name,
                                      s.BurnCompName, s.BurnIA != 0, s.BurnUAD != 0, s.BurnCR != 0, &missing);
        if (FAILED(hr)) {
            const QString text = job->GetErrorText();
            job.reset();
            return buildFailed(hr, missing, text);
        }
        if (job->dateSourceKind == 1) {
            job.reset();
            return noMetadata();
        }
        const int64_t total = job->Duration();
        if (total <= 0) {
            job.reset();
            ShowHResultError(QStringLiteral("Failed to get duration of file"), E_FAIL, caption);
            return false;
        }
        return startJob(std::move(job), JobSlot::MP4Alpha, total, texts);
    }

    if (!CheckLogoImage()) return false;
    auto job = NewBurnJobWithLogo<CMP4BurnInGraph>(*this);
    if (!job) return false;
    job->SetWmvResize(s.BurnWmvResizeW, s.BurnWmvResizeH, s.BurnWmvResize != 0);
    job->SetAviResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    job->wmvDeinterlace = s.BurnWmvDeint != 0;
    job->wmvQuality = uint32_t(s.BurnWmvQual);
    job->mpgBitRate = MpgBitRate(s.BurnMpgRate);
    job->SetMpgResize(s.BurnMpgResizeW, s.BurnMpgResizeH, s.BurnMpgResize != 0);
    job->dvdBitRate = MpgDvdBitRate(s.BurnMpgDvdRate);
    SetMp4Drawing(*job, s, r->mask, positions);
    job->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
    const MP4BurnDecoders decoders{s.AvcV, s.Mpeg4V, s.Mpeg2, s.AacA, s.Ac3A};
    int32_t missing = 0;
    const HRESULT hr = job->Build(m_openPath, r->output, decoders, s.BurnCompName, s.BurnFType, audio.include,
                                  audio.pcm, &missing);
    if (FAILED(hr)) {
        const QString text = job->GetErrorText();
        job.reset();
        return buildFailed(hr, missing, text);
    }
    if (job->metaSource == 1) {
        job.reset();
        return noMetadata();
    }
    const int64_t total = job->Duration();
    if (total <= 0) {
        job.reset();
        ShowHResultError(QStringLiteral("Failed to get duration of file"), E_FAIL, caption);
        return false;
    }
    int width = 0, height = 0;
    if (BurnInResize(s, s.BurnFType, width, height) && !CheckResizeDimensions(width, height, job->FrameDuration()))
        return false;
    switch (job->VideoKind()) {
    case 1:
        texts.incompatible = IncompatibleDecoderText(QStringLiteral("AVC Video"), s.AvcV);
        texts.stall = CMainJob::Stall::AvcHelp;
        break;
    case 2:
        texts.incompatible = IncompatibleDecoderText(QStringLiteral("MPEG-4 Video"), s.Mpeg4V);
        texts.stall = CMainJob::Stall::Mpeg4Help;
        break;
    default:
        texts.incompatible = IncompatibleDecoderText(QStringLiteral("MPEG-2 Video"), s.Mpeg2);
        texts.stall = CMainJob::Stall::Mpeg2Help;
        break;
    }
    return startJob(std::move(job), JobSlot::MP4BurnIn, total, texts);
}

bool CVOKTDlg::BurnInStillFrameMP4(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (!m_pMP4Graph || (bitCount != 24 && bitCount != 32)) return false;
    MP4MetaSample record;
    MP4DateTime date;
    MP4ExifValues exif;
    if (!m_pMP4Graph->GetFrameMetadata(&record, &date, &exif)) return false;
    std::array<uint8_t, kMP4MetaSampleSize> sample{};
    EncodeMP4MetaSample(record, sample.data());
    auto job = NewBurnJobWithLogo<CMP4BurnInGraph>(*this);
    if (!job) return false;
    const AppSettings& s = m_Settings;
    const MP4ItemPositionTable positions = Mp4Positions(s);
    SetMp4Drawing(*job, s, timeStamp ? 0x30u : uint32_t(s.BurnItem), positions);
    // The date of the frame on screen is the player's: the source it settled on, not the setting.
    job->metaSource = m_pMP4Graph->MetaSourceKind();
    const size_t stride = (size_t(width) * size_t(bitCount / 8) + 3) & ~size_t(3);
    return job->CreateLayerFilter(bits, stride * size_t(height), m_openPath, m_pMP4Graph->FrameDuration(), 0, width,
                                  height, bitCount, sample.data(), exif, date) == S_OK;
}
