#pragma once
// What every job set-up hands back: the job created, given its settings and built (or opened), ready to
// run; or the step that failed with what the caller needs to report it. The main window turns a failure
// into its box, the batch run into its log line; neither sets a job up itself.
#include <QString>
#include <cstdint>
#include <memory>

#include "platform/Types.h"
#include "platform/WindowMessages.h"

// Where a set-up stopped.
enum class SetupStep : int32_t {
    Ready,        // the job is built and waits to be run or started
    Create,       // the job object could not be allocated ("Failed to create filter graph (memory)")
    Logo,         // the logo image could not be loaded: `code` is the loader's result
    FileNameDate, // the DV metadata change takes its date from a file name that ends in none
    Open,         // Open failed: a worker's `stage`, `code` (its errno) and `hr` (its result, else S_OK); `text`
                  // the job's error text if it has one
    Build,        // Build failed: `hr` and `text` (the job's error text)
    NoAudio,      // the DV input has no audio stream (a failed Build)
    NoMetadata,   // a program-stream or MP4/MOV burn-in found no source of metadata
    NoLength,     // the job has no length ("Failed to get duration of file"); `hr` the query's result or E_FAIL
    Output,       // the output file could not be created: the system's last error is set and in `code`
};

struct SetupFailure {
    SetupStep step = SetupStep::Ready;
    HRESULT hr = S_OK;
    QString text;
    int32_t stage = 0;
    uint32_t code = 0;
    int32_t missingDecoder = 0; // MP4/MOV Build: 1 AVC, 2 MPEG-4, 3 MPEG-2, 4 AAC, 5 AC-3 (0 none)
    bool noSplitFiles = false;  // the DV split found no frame to split
};

// Where a graph job posts its end: the owner window and its message.
struct JobNotify {
    HWND window = nullptr;
    UINT message = 0;
};

template <class Job> struct JobSetup {
    std::unique_ptr<Job> job; // null unless ready
    int64_t length = 0;       // the job's length in its own progress units (not clamped)
    SetupFailure failure;
    bool Ready() const { return job && failure.step == SetupStep::Ready; }
};

// A failed set-up: the job (and with it any unfinished output) goes.
template <class Job> JobSetup<Job> SetupFailed(SetupStep step, HRESULT hr = E_FAIL, QString text = {})
{
    JobSetup<Job> r;
    r.failure.step = step;
    r.failure.hr = hr;
    r.failure.text = std::move(text);
    return r;
}
