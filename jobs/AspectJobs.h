#pragma once
// The program stream's aspect-ratio repair: a copy signalled as 16:9 (wide) or 4:3.
#include <QString>

#include "jobs/JobSetup.h"
#include "ps/PSAspectFix.h"

// Opened on the input and given its output file, ready for Start(window, message); `length` in packs / 48
// (Open with the worker's stage and errno; Output with errno).
JobSetup<CPSAspectRatioFixer> SetUpPSAspectFix(const QString& input, const QString& output, bool wide);
