#pragma once
// The DV jobs as rows of the main window's job table: how each is polled, cancelled and finished. The
// tool commands make them; a job must be built (or opened) before it becomes a row.
#include <QString>
#include <functional>
#include <memory>

#include "app/MainJob.h"
#include "jobs/JobSetup.h"
#include "platform/NewOutputFile.h"

class CVOKTDlg;
class CDVAudioGraph;
class CDVAviToRawGraph;
class CDVBurnInGraph;
class CDVConvertGraph;
class CDVMetaModifier;
class CDVRawToAviGraph;
class CDVSplitter;

// Each owns its job; `output` is the job's output path (the message texts name none).
std::unique_ptr<CMainJob> MakeDVConvertRow(CVOKTDlg& owner, std::unique_ptr<CDVConvertGraph> job, const QString& output);
std::unique_ptr<CMainJob> MakeDVRawToAviRow(CVOKTDlg& owner, std::unique_ptr<CDVRawToAviGraph> job,
                                            const QString& output);
// The row also owns the new raw file the graph writes into.
std::unique_ptr<CMainJob> MakeDVAviToRawRow(CVOKTDlg& owner, std::unique_ptr<CDVAviToRawGraph> job,
                                            CNewOutputFile&& file);
std::unique_ptr<CMainJob> MakeDVAudioRow(CVOKTDlg& owner, std::unique_ptr<CDVAudioGraph> job);
// inPlace: the "Direct File Processing" burn-in, after which the open file is loaded again. movie: DV in a
// MOV/MP4 file (its own failure text).
std::unique_ptr<CMainJob> MakeDVBurnInRow(CVOKTDlg& owner, std::unique_ptr<CDVBurnInGraph> job, bool inPlace,
                                          bool movie = false);
// The same, for a job that `setUp` sets up (on a thread of its own, where the row then starts it): until it
// has, the row has no progress; a set-up that failed ends the row, and `failed` reports it.
using DVBurnInStart = std::function<JobSetup<CDVBurnInGraph>()>;
using DVBurnInFailed = std::function<void(const SetupFailure&)>;
std::unique_ptr<CMainJob> MakeDVBurnInRow(CVOKTDlg& owner, DVBurnInStart setUp, DVBurnInFailed failed, bool inPlace,
                                          bool movie);
std::unique_ptr<CMainJob> MakeDVSplitRow(CVOKTDlg& owner, std::unique_ptr<CDVSplitter> job);
// The modifier's in-place flag decides the row (a copy, or the input itself).
std::unique_ptr<CMainJob> MakeDVModifyRow(CVOKTDlg& owner, std::unique_ptr<CDVMetaModifier> job);
