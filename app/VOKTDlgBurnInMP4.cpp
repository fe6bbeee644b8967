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
#include "jobs/BurnInJobs.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kMp4Failure = QStringLiteral("Failed while burning-in MOV/MP4 file");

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
    // A failed set-up: the missing decoder's box, or the failure's own.
    auto failed = [this](const SetupFailure& f) {
        if (f.step == SetupStep::Build && f.hr == E_FAIL && ReportMissingMp4Decoder(f.missingDecoder)) return;
        ShowBurnInSetupFailure(*this, f, QStringLiteral("MP4 and MOV video files"));
    };
    BurnJobTexts texts;
    texts.failure = kMp4Failure;
    texts.overlay = overlay;
    // The set-ups run on a thread of their own, with the settings as they are now.
    const JobNotify notify{this, WM_GRAPHJOB_DONE};

    if (overlay) {
        auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
            return SetUpMP4Overlay(s, input, output, mask, notify);
        };
        auto event = [](CMP4AlphaGraph& j, long* code, LONG_PTR* param) { return j.GetCompletionEvent(code, param); };
        StartBurnJob<CMP4AlphaGraph>(*this, JobSlot::MP4Alpha, setUp, s.BurnFType, *r, std::move(texts), event, failed);
        return true;
    }

    if (!CheckLogoImage()) return false;
    auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
        return SetUpMP4BurnIn(s, input, output, mask, notify);
    };
    auto event = [](CMP4BurnInGraph& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
    // The texts name the decoder of the file's video kind, which the built job knows.
    auto check = [this](CMP4BurnInGraph& job, BurnJobTexts& t) {
        if (!CheckBurnInResize(*this, job.FrameDuration())) return false;
        const AppSettings& now = m_Settings;
        switch (job.VideoKind()) {
        case 1:
            t.incompatible = IncompatibleDecoderText(QStringLiteral("AVC Video"), now.AvcV);
            t.stall = CMainJob::Stall::AvcHelp;
            break;
        case 2:
            t.incompatible = IncompatibleDecoderText(QStringLiteral("MPEG-4 Video"), now.Mpeg4V);
            t.stall = CMainJob::Stall::Mpeg4Help;
            break;
        default:
            t.incompatible = IncompatibleDecoderText(QStringLiteral("MPEG-2 Video"), now.Mpeg2);
            t.stall = CMainJob::Stall::Mpeg2Help;
            break;
        }
        return true;
    };
    StartBurnJob<CMP4BurnInGraph>(*this, JobSlot::MP4BurnIn, setUp, s.BurnFType, *r, std::move(texts), event, failed,
                                  check);
    return true;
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
    SetFamilyDrawing(*job, s, timeStamp ? 0x30u : uint32_t(s.BurnItem), positions);
    // The date of the frame on screen is the player's: the source it settled on, not the setting; none when
    // that source had no date (the panel shows none either).
    job->metaSource = m_pMP4Graph->DateFound() ? m_pMP4Graph->MetaSourceKind() : 1;
    const size_t stride = (size_t(width) * size_t(bitCount / 8) + 3) & ~size_t(3);
    return job->CreateLayerFilter(bits, stride * size_t(height), m_openPath, m_pMP4Graph->FrameDuration(), 0, width,
                                  height, bitCount, sample.data(), exif, date) == S_OK;
}
