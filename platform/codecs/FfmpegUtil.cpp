/*
 * Applies FFmpeg's process-wide settings once each, turns its error codes into text or results,
 * and counts the processors from which codec thread numbers are taken.
 */
#include "platform/codecs/FfmpegUtil.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace vokt::codecs
{

std::string AvErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

HRESULT HResultFromAvError(int err)
{
    if (err >= 0)
        return S_OK;
    if (err == AVERROR(ENOMEM))
        return E_OUTOFMEMORY;
    return E_FAIL;
}

void QuietFfmpegLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Higher levels print more, so a level already quieter than errors is kept.
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
}

void PreferScalersWithoutGathers()
{
    static std::once_flag once;
    // Forcing replaces the whole flag set, so the current flags are read and kept.
    std::call_once(once, [] { av_force_cpu_flags(av_get_cpu_flags() | AV_CPU_FLAG_SLOW_GATHER); });
}

int DefaultCodecThreads()
{
    // The processors we may run on, not the machine's: threads beyond them only wait for each other.
    return std::clamp(AvailableProcessors(), 1, 16);
}

int AvailableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // Reached when the affinity cannot be read; hardware_concurrency may answer 0, hence the floor
    // of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace vokt::codecs
