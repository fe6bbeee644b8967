#pragma once
// Burn-in and transparent overlay of the HDV, AVCHD, program-stream and MP4/MOV families (DV's is in
// DVJobs.h): the job chosen by the output type, given the drawing and output settings, built and measured.
// `mask` is BurnInItemMask's; the output type is the settings' BurnFType.
#include <QString>
#include <algorithm>
#include <type_traits>

#include "avchd/AVCAlphaGraph.h"
#include "avchd/AVCBurnInGraph.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TBurnInGraph.h"
#include "jobs/BurnInSettings.h"
#include "jobs/JobSetup.h"
#include "mp4/MP4AlphaGraph.h"
#include "mp4/MP4BurnInGraph.h"
#include "mp4/MP4BurnItems.h"
#include "options/AppSettings.h"
#include "ps/PSAlphaGraph.h"
#include "ps/PSBurnInGraph.h"

// A transparent background into AVI takes the family's overlay job instead of its burn-in job.
bool BurnInUsesOverlay(const AppSettings& s);
// The output's ending by output type: "-burn.avi", "-burn.mpg" or "-burn.wmv".
QString BurnInSuffix(int outputType);

// The drawing settings of each family's burn-in job (also for a still frame); the date source is the
// settings' (a still frame's caller replaces it). The MP4 table must live until Build or the still is drawn.
void SetFamilyDrawing(CM2TBurnInGraph& job, const AppSettings& s, uint32_t mask);
void SetFamilyDrawing(CAVCBurnInGraph& job, const AppSettings& s, uint32_t mask);
void SetFamilyDrawing(CPSBurnInGraph& job, const AppSettings& s, uint32_t mask);
void SetFamilyDrawing(CMP4BurnInGraph& job, const AppSettings& s, uint32_t mask, const MP4ItemPositionTable& positions);
// The item positions of the settings as the MP4 drawing takes them (one X and Y byte per item).
MP4ItemPositionTable Mp4Positions(const AppSettings& s);

// HDV: Logo with the loader's result; `length` in blocks.
JobSetup<CM2TBurnInGraph> SetUpM2TBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, bool is720, JobNotify notify);
JobSetup<CM2TAlphaGraph> SetUpM2TOverlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, bool is720, JobNotify notify);
// AVCHD.
JobSetup<CAVCBurnInGraph> SetUpAVCBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify);
JobSetup<CAVCAlphaGraph> SetUpAVCOverlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify);
// Program stream: NoMetadata when no source of dates is found.
JobSetup<CPSBurnInGraph> SetUpPSBurnIn(const AppSettings& s, const QString& input, const QString& output,
                                       uint32_t mask, JobNotify notify);
JobSetup<CPSAlphaGraph> SetUpPSOverlay(const AppSettings& s, const QString& input, const QString& output,
                                       uint32_t mask, JobNotify notify);
// MP4/MOV: a failed Build names the missing decoder in `missingDecoder`; NoMetadata as for PS.
JobSetup<CMP4BurnInGraph> SetUpMP4BurnIn(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify);
JobSetup<CMP4AlphaGraph> SetUpMP4Overlay(const AppSettings& s, const QString& input, const QString& output,
                                         uint32_t mask, JobNotify notify);

// What a finished burn-in or overlay job tells once its graph has stopped: the frames its drawing filter
// dropped, the input's pictures the output lacks (a job that counts them), whether it found the decoder
// unusable, and the picture's display shape for the AVI's 'vprp'.
struct BurnJobFacts {
    uint64_t skipped = 0;
    uint64_t lost = 0; // the skipped ones among them
    bool incompatible = false;
    int32_t aspectX = 0, aspectY = 0;
    bool twoFields = false; // overlays never mark their output as two fields
};
// The families name these in their own words: the HDV burn-in gives its scan as a type (1: two fields), the
// others as a flag; AVCHD's shape is the picture's, MP4's overlay's its own. A signed skip count below zero
// counts as none.
template <class Job>
BurnJobFacts ReadBurnJobFacts(Job& job)
{
    BurnJobFacts f;
    const auto skipped = job.GetSkippedFrameCount();
    if constexpr (std::is_signed_v<decltype(skipped)>)
        f.skipped = uint64_t(std::max<decltype(skipped)>(skipped, 0));
    else
        f.skipped = skipped;
    if constexpr (requires { job.GetLostPictureCount(); })
        f.lost = uint64_t(std::max<int64_t>(job.GetLostPictureCount(), 0));
    if constexpr (requires { job.IncompatibleDecoder(); }) f.incompatible = job.IncompatibleDecoder();
    if constexpr (requires { job.PictureAspectX(); }) {
        f.aspectX = int32_t(job.PictureAspectX());
        f.aspectY = int32_t(job.PictureAspectY());
    } else if constexpr (requires { job.DisplayAspectX(); }) {
        f.aspectX = int32_t(job.DisplayAspectX());
        f.aspectY = int32_t(job.DisplayAspectY());
    } else {
        f.aspectX = int32_t(job.AspectX());
        f.aspectY = int32_t(job.AspectY());
    }
    if constexpr (requires { job.ScanType(); })
        f.twoFields = job.ScanType() == 1;
    else if constexpr (requires { job.Interlaced(); })
        f.twoFields = job.Interlaced() != 0;
    return f;
}

// The completed AVI output's 'vprp' placeholder gets the picture's display shape.
void WriteBurnInVprp(const QString& output, int32_t aspectX, int32_t aspectY, bool twoFields);
inline void WriteBurnInVprp(const QString& output, const BurnJobFacts& facts)
{
    WriteBurnInVprp(output, facts.aspectX, facts.aspectY, facts.twoFields);
}
