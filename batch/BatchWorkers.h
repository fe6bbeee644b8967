#pragma once
// The job starters of a batch run: for an operation and file type, the job that processes one file,
// started exactly as the single-file command starts it (the set-ups are shared with the main window).
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "dv/DVFile.h"
#include "platform/WindowMessages.h"

class CBatchJob;
struct AppSettings;
struct SetupFailure;

struct BatchWorkerContext {
    HWND window;             // receives the job's end message
    int op;
    DVFileType type;
    QString input;
    QString folder;          // the output folder
    QString reelName;
    const AppSettings& settings;
    bool aspect16x9;
    int64_t units;           // the file's work units
};

struct BatchWorkerResult {
    QStringList lines;       // logged in order, whether or not a job started
    std::unique_ptr<CBatchJob> job; // set when a job runs
    QString outputPath;
    int64_t jobLength = 0;
};

// True when this build has a starter for the operation and file type.
bool HasBatchWorker(int op, DVFileType type);
void StartBatchWorker(const BatchWorkerContext& context, BatchWorkerResult& result);
// True when the starter is slow enough to run on a thread of its own (it then only posts to the window).
bool StartsInBackground(int op, DVFileType type);
// The log line of a job set-up that failed.
QString SetupFailureText(const SetupFailure& failure);
