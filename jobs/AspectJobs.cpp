/*
 * Makes an aspect-ratio job ready to start: creates it, opens the input, names the output and
 * chooses the shape, stopping at the first step that fails.
 */
#include "jobs/AspectJobs.h"

#include <new>

#include "jobs/SetupHelpers.h"

JobSetup<CPSAspectRatioFixer> SetUpPSAspectFix(const QString& input, const QString& output, bool wide)
{
    auto x = std::unique_ptr<CPSAspectRatioFixer>(new (std::nothrow) CPSAspectRatioFixer);
    if (!x) return SetupFailed<CPSAspectRatioFixer>(SetupStep::Create);
    if (!x->Open(input)) return OpenFailed(*x);
    JobSetup<CPSAspectRatioFixer> failure;
    if (!GiveOutput(*x, output, failure)) return failure;
    x->m_wide = wide;
    // Progress counts packs in steps of 48.
    const int64_t length = x->TotalPacks() / 48;
    // The length was read beforehand because the move empties x.
    return ReadyWith(std::move(x), length);
}
