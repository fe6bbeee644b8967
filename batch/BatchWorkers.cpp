#include "batch/BatchWorkers.h"

#include "batch/BatchJob.h"

bool HasBatchWorker(int, DVFileType) { return false; }

void StartBatchWorker(const BatchWorkerContext&, BatchWorkerResult&) {}
