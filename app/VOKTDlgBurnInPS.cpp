// The MPEG-2 PS family's burn-in: the burn-in job (through the MPEG-2 decoder into AVI, WMV, MPG or MPG for
// DVD) or, for a transparent background into AVI, the overlay job that decodes no video; each configured
// from the settings, built, checked and started, and ended by its row in the job table. The same drawing
// settings burn the frame on screen into a still image.
#include <new>

#include "app/BurnInJobRow.h"
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "ps/PSAlphaGraph.h"
#include "ps/PSBurnInGraph.h"
#include "ps/PSPacks.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"
#include "jobs/BurnInJobs.h"

namespace {

const QString kPsFailure = QStringLiteral("Failed while burning-in PS file");

} // namespace

bool CVOKTDlg::StartBurnInPS(const BurnInRequest* r)
{
    if (!r) return true;
    const AppSettings& s = m_Settings;
    const bool overlay = s.BurnTBG && s.BurnFType == 0;
    auto failed = [this](const SetupFailure& f) { ShowBurnInSetupFailure(*this, f, QStringLiteral("MPEG-2 PS video files")); };
    BurnJobTexts texts;
    texts.failure = kPsFailure;
    texts.overlay = overlay;
    // The set-ups run on a thread of their own, with the settings as they are now.
    const JobNotify notify{this, WM_GRAPHJOB_DONE};

    if (overlay) {
        auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
            return SetUpPSOverlay(s, input, output, mask, notify);
        };
        auto event = [](CPSAlphaGraph& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
        StartBurnJob<CPSAlphaGraph>(*this, JobSlot::PSAlpha, setUp, s.BurnFType, *r, std::move(texts), event, failed);
        return true;
    }

    if (!CheckMpeg2Decoder() || !CheckLogoImage()) return false;
    auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
        return SetUpPSBurnIn(s, input, output, mask, notify);
    };
    texts.incompatible = IncompatibleDecoderText(QStringLiteral("MPEG-2"), s.Mpeg2);
    texts.stall = CMainJob::Stall::Mpeg2Help;
    auto event = [](CPSBurnInGraph& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
    StartBurnJob<CPSBurnInGraph>(*this, JobSlot::PSBurnIn, setUp, s.BurnFType, *r, std::move(texts), event, failed,
                                 [this](CPSBurnInGraph& job, BurnJobTexts&) { return CheckBurnInResize(*this, job.FrameDuration()); });
    return true;
}

bool CVOKTDlg::BurnInStillFramePS(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (!m_pPSGraph || !m_pPSGraph->Overlay() || (bitCount != 24 && bitCount != 32) || width <= 0 || height <= 0)
        return false;
    std::vector<uint8_t> header, record;
    ps::RecordDate date;
    bool dated = false;
    m_pPSGraph->CopyStillMeta(&header, &record, &date, &dated);
    ps::MetaHeader h;
    if (!ps::ReadMetaHeader(header, h)) return false; // no frame shown yet
    auto job = NewBurnJobWithLogo<CPSBurnInGraph>(*this);
    if (!job) return false;
    const AppSettings& s = m_Settings;
    SetFamilyDrawing(*job, s, timeStamp ? 0x30u : uint32_t(s.BurnItem));
    // The date of the frame on screen is the player's: the source it settled on, not the setting.
    job->m_dateSource = m_pPSGraph->MetaSourceKind();
    const size_t stride = (size_t(width) * size_t(bitCount / 8) + 3) & ~size_t(3);
    return job->RenderPreview(bits, stride * size_t(height), record.empty() ? nullptr : record.data(), record.size(),
                              m_openPath, width, height, bitCount, ps::ThmValues{}, h.relativePts,
                              h.pictureType) == S_OK;
}
