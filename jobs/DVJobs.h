#pragma once
// The DV family's jobs set up from the settings: type conversions, audio, metadata change, split,
// burn-in (DV AVI and DV in MOV/MP4) and the file model's metadata export.
#include <QString>
#include <array>
#include <functional>

#include "dv/DVAudioGraph.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVMetaModifier.h"
#include "dv/DVSplitter.h"
#include "jobs/JobSetup.h"
#include "options/AppSettings.h"
#include "platform/NewOutputFile.h"

class CDVFile;

// AVI type 1 <-> 2; opens `model` on the input when it is closed and sizes the output's metadata room from
// its chunks (the model stays open so the completion can copy them).
JobSetup<CDVConvertGraph> SetUpDVConvert(CDVFile& model, const QString& input, const QString& output, int32_t target,
                                         JobNotify notify);
// Raw DV into AVI type 1 or 2.
JobSetup<CDVRawToAviGraph> SetUpDVRawToAvi(const QString& input, const QString& output, int32_t target,
                                           JobNotify notify);
// AVI type 1 or 2 into raw DV; the graph writes into `file`, created beside the output's final name, which
// must live as long as the job.
struct DVAviToRawSetup : JobSetup<CDVAviToRawGraph> {
    CNewOutputFile file;
};
DVAviToRawSetup SetUpDVAviToRaw(const QString& input, const QString& output, int32_t sourceType, JobNotify notify);
// The sound into a WAV file (NoAudio when the input has none).
JobSetup<CDVAudioGraph> SetUpDVAudio(const QString& input, const QString& output, bool rawDV, JobNotify notify);

// Whether the Modify Metadata settings change anything.
bool HasModifyItems(const AppSettings& s);
// The date and time at the end of a file name ("yy-mm-dd hh.mm.ss" or "yy-mm-dd"); false when there is none.
bool DateTimeFromFileName(const QString& name, std::array<int32_t, 6>& values);
// The date and time the metadata change writes: the settings' values, or from the input's file name in that
// mode (false when the name ends in none).
bool ModifyDateTime(const AppSettings& s, const QString& input, std::array<int32_t, 6>& values);
// The metadata change into `output`, or into the input itself when `output` is empty; opened, its length in
// frames (FileNameDate when the date comes from a name without one; Open with `code` and `text`).
JobSetup<CDVMetaModifier> SetUpDVModify(const AppSettings& s, const QString& input, const QString& output,
                                        JobNotify notify);

// The split by scene into files named from `outputBase` (the output path without extension), their reel names
// from `reelName` (empty: none); started on its source graph, its length in frames. Build failures carry
// `noSplitFiles`.
JobSetup<CDVSplitter> SetUpDVSplit(const AppSettings& s, const QString& input, const QString& outputBase,
                                   const QString& reelName, JobNotify notify,
                                   std::function<void(const QString&)> progressText = {});

// The items a burn-in draws: the time stamp's two, or the settings' choice.
uint32_t BurnInItemMask(const AppSettings& s, bool timeStamp);
// The drawing settings into a DV burn-in job (also for a still frame); the logo loader's result (0: loaded).
DWORD ConfigureDVBurnIn(CDVBurnInGraph& job, const AppSettings& s, uint32_t mask, bool movie);
// The burn-in of a DV AVI file (movie false) or of DV in a MOV/MP4 file into `output`, or into the input when
// `output` is empty (then `model` must be open on it for writing); built with the input's file model.
JobSetup<CDVBurnInGraph> SetUpDVBurnIn(const AppSettings& s, CDVFile& model, const QString& input,
                                       const QString& output, uint32_t mask, bool movie, JobNotify notify);

// The file model's own export of a DV AVI or raw DV file: the model configured from the settings and indexed
// (opened on the input when closed); `length` is its frame count.
struct DVExportSetup {
    int64_t length = 0;
};
DVExportSetup SetUpDVExport(CDVFile& model, const AppSettings& s, const QString& input);
// Starts it into `output` (subtitles, or the metadata rows the settings choose); false with the system's error set.
bool StartDVExport(CDVFile& model, const AppSettings& s, const QString& output, bool subtitles, JobNotify notify);
