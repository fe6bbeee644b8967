// The AVCHD family's burn-in: the burn-in job (through the user's H.264 decoder into AVI, WMV, MPG or MPG
// for DVD) or, for a transparent background into AVI, the overlay job that decodes no video; each
// configured from the settings, built, checked and started, and ended by its row in the job table.
#include <new>

#include "app/BurnInJobRow.h"
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCAlphaGraph.h"
#include "avchd/AVCBurnInGraph.h"
#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "jobs/BurnInJobs.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kAvcFailure = QStringLiteral("Failed while burning-in MTS/M2TS file");

// The decoder and compressor pair known not to run together while a file is open in the player.
constexpr GUID kConflictingAvcDecoder = MakeGuid(0xC1659742, 0xBE12, 0x11E1, 0x9B, 0x94, 0x1D, 0xDE, 0x61, 0x88, 0x70, 0x9B);
constexpr GUID kConflictingCompressor =
    MakeGuid(0x1C4F9736, 0xED6B, 0x4303, 0x80, 0x14, 0xFC, 0xBE, 0xBF, 0xF0, 0xA0, 0xAA);

} // namespace

QString DecoderCompressorConflictText(const QString& decoder, const QString& compressor)
{
    return QStringLiteral("There is a known issue when trying to burn-in with the video decoder\n\n\t%1\n\nand the AVI "
                          "compressor\n\n\t%2\n\nwhile a file is open in the player. The easiest way to avoid this "
                          "issue is to close any video file that is opened/playing, and then use File>Batch "
                          "Processing to perform the burn-in. Alternatively, you could simply select a different "
                          "video decoder or AVI compressor.")
        .arg(decoder, compressor);
}

bool IsDecoderCompressorConflict(HRESULT run, int outputType, const GUID& decoder, const GUID& compressor)
{
    return run == E_FAIL && outputType == 0 && decoder == kConflictingAvcDecoder && compressor == kConflictingCompressor;
}

bool CVOKTDlg::StartBurnInAVC(const BurnInRequest* r)
{
    if (!r) return true;
    const AppSettings& s = m_Settings;
    const bool overlay = s.BurnTBG && s.BurnFType == 0;
    // Starts a built job under its row; false (nothing left) when it does not run.
    auto startJob = [&](auto job, JobSlot slot, int64_t total, auto isConflict) {
        using Job = typename decltype(job)::element_type;
        BurnJobTexts texts;
        texts.failure = kAvcFailure;
        texts.incompatible = IncompatibleDecoderText(QStringLiteral("AVC Video"), s.AvcV);
        texts.overlay = std::is_same_v<Job, CAVCAlphaGraph>;
        texts.stall = CMainJob::Stall::AvcHelp;
        auto event = [](Job& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
        auto conflictBox = [this, isConflict](HRESULT hr, Job& j) -> std::function<void()> {
            if (!isConflict(hr, j)) return nullptr;
            const AppSettings& settings = m_Settings;
            return [this, decoder = settings.AvcV.name, compressor = settings.BurnCompName] {
                CMessageBoxService::Show(this, DecoderCompressorConflictText(decoder, compressor),
                                         QStringLiteral("Decoder and Compressor conflict"), MB_OK | MB_ICONERROR);
            };
        };
        return StartBurnJob<Job>(*this, slot, std::move(job), total, s.BurnFType, *r, std::move(texts), event,
                                 conflictBox);
    };
    if (overlay) {
        auto setup = SetUpAVCOverlay(s, m_openPath, r->output, r->mask, {this, WM_GRAPHJOB_DONE});
        if (!setup.Ready()) return ShowBurnInSetupFailure(*this, setup.failure);
        return startJob(std::move(setup.job), JobSlot::AVCAlpha, setup.length,
                        [](HRESULT, CAVCAlphaGraph&) { return false; });
    }

    if (!CheckAvcDecoder() || !CheckLogoImage()) return false;
    auto setup = SetUpAVCBurnIn(s, m_openPath, r->output, r->mask, {this, WM_GRAPHJOB_DONE});
    if (!setup.Ready()) return ShowBurnInSetupFailure(*this, setup.failure);
    int width = 0, height = 0;
    if (BurnInResize(s, s.BurnFType, width, height) &&
        !CheckResizeDimensions(width, height, setup.job->FrameDuration()))
        return false;
    const GUID decoder = s.AvcV.clsid;
    const int type = s.BurnFType;
    return startJob(std::move(setup.job), JobSlot::AVCBurnIn, setup.length,
                    [decoder, type](HRESULT hr, CAVCBurnInGraph& j) {
                        return IsDecoderCompressorConflict(hr, type, decoder, j.CompressorClass());
                    });
}

bool CVOKTDlg::BurnInStillFrameAVC(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (!m_pAVCGraph || (bitCount != 24 && bitCount != 32)) return false;
    uint64_t pts = 0;
    uint32_t flags = 0;
    MdpmTagTable table;
    AVCSystemTime time;
    if (!m_pAVCGraph->CopyCurrentMeta(&pts, &flags, &table, &time)) return false;
    auto job = NewBurnJobWithLogo<CAVCBurnInGraph>(*this);
    if (!job) return false;
    const AppSettings& s = m_Settings;
    SetFamilyDrawing(*job, s, timeStamp ? 0x30u : uint32_t(s.BurnItem));
    // The date of the frame on screen is the player's: the source it settled on, not the setting.
    job->m_date.kind = m_pAVCGraph->MetaSourceKind();
    int64_t numerator = 30000, denominator = 1001;
    if (const AVCDemultiplexor* demux = m_pAVCGraph->Demux()) {
        const SpsTiming& t = demux->Index().timing;
        if (t.timeScale > 0 && t.tickCount > 0) numerator = t.timeScale, denominator = t.tickCount;
    }
    AVCRecDate date;
    date.year = time.wYear;
    date.month = time.wMonth;
    date.day = time.wDay;
    date.hour = time.wHour;
    date.minute = time.wMinute;
    date.second = time.wSecond;
    // File progress is the picture's time from the clip's start, as the job draws it.
    const uint64_t fromStart = (pts - m_pAVCGraph->ClipStartPts()) & ((uint64_t{1} << 33) - 1);
    return job->RenderPreview(m_openPath, numerator, denominator, m_pAVCGraph->Height(), width, height, bitCount, bits,
                              table, fromStart, uint8_t(flags), date) == S_OK;
}
