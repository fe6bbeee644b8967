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
    auto failed = [this](const SetupFailure& f) { ShowBurnInSetupFailure(*this, f); };
    BurnJobTexts texts;
    texts.failure = kAvcFailure;
    texts.incompatible = IncompatibleDecoderText(QStringLiteral("AVC Video"), s.AvcV);
    texts.overlay = overlay;
    texts.stall = CMainJob::Stall::AvcHelp;
    // The known decoder and compressor conflict, by its run's result.
    auto conflictBox = [this, decoder = s.AvcV, compressor = s.BurnCompName, type = s.BurnFType](auto isConflict) {
        return [this, decoder, compressor, type, isConflict](HRESULT hr, auto& j) -> std::function<void()> {
            if (!isConflict(hr, type, decoder.clsid, j)) return nullptr;
            return [this, name = decoder.name, compressor] {
                CMessageBoxService::Show(this, DecoderCompressorConflictText(name, compressor),
                                         QStringLiteral("Decoder and Compressor conflict"), MB_OK | MB_ICONERROR);
            };
        };
    };
    // The set-ups run on a thread of their own, with the settings as they are now.
    const JobNotify notify{this, WM_GRAPHJOB_DONE};
    if (overlay) {
        auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
            return SetUpAVCOverlay(s, input, output, mask, notify);
        };
        auto event = [](CAVCAlphaGraph& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
        StartBurnJob<CAVCAlphaGraph>(*this, JobSlot::AVCAlpha, setUp, s.BurnFType, *r, std::move(texts), event, failed,
                                     {}, conflictBox([](HRESULT, int, const GUID&, CAVCAlphaGraph&) { return false; }));
        return true;
    }

    if (!CheckAvcDecoder() || !CheckLogoImage()) return false;
    auto setUp = [s, input = m_openPath, output = r->output, mask = r->mask, notify] {
        return SetUpAVCBurnIn(s, input, output, mask, notify);
    };
    auto event = [](CAVCBurnInGraph& j, long* code, LONG_PTR* param) { return j.GetGraphEvent(code, param); };
    StartBurnJob<CAVCBurnInGraph>(
        *this, JobSlot::AVCBurnIn, setUp, s.BurnFType, *r, std::move(texts), event, failed,
        [this](CAVCBurnInGraph& job, BurnJobTexts&) { return CheckBurnInResize(*this, job.FrameDuration()); },
        conflictBox([](HRESULT hr, int type, const GUID& decoder, CAVCBurnInGraph& j) {
            return IsDecoderCompressorConflict(hr, type, decoder, j.CompressorClass());
        }));
    return true;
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
