#pragma once
// The values the burn-in and overlay jobs of every family take from the settings, in one place.
#include <cstdint>

#include "options/AppSettings.h"

class CBurnInJobOptions;
class CBurnInItemOptions;

// The video bit rates of the MPG outputs from their settings (units of 100,000 bit/s), clamped.
constexpr uint32_t MpgBitRate(int setting)
{
    const int64_t r = int64_t(setting) * 100000;
    return uint32_t(r < 1000000 ? 1000000 : r > 40000000 ? 40000000 : r);
}
constexpr uint32_t MpgDvdBitRate(int setting)
{
    const int64_t r = int64_t(setting) * 100000;
    return uint32_t(r < 1000000 ? 1000000 : r > 9350000 ? 9350000 : r);
}

// The include-audio and audio-as-PCM flags of an output type (0 AVI, 1 WMV, 2 MPG, 3 MPG for DVD).
struct BurnInAudio {
    bool include = false, pcm = false;
};
BurnInAudio BurnInAudioFlags(const AppSettings& s, int outputType);
// Whether the output type resizes, and to what; MPG for DVD has no resize of its own and never does.
bool BurnInResize(const AppSettings& s, int outputType, int& width, int& height);

// The drawing options every family's burn-in and overlay jobs take through the same setters: scene
// display, levels, custom text, font, time shift and the custom date and time formats.
void SetBurnDrawingOptions(CBurnInJobOptions& job, const AppSettings& s);
// Those and the item fields of the HDV and program-stream jobs; `mask`: the items drawn. The date source
// and a family's own fields are the caller's.
void SetBurnItemOptions(CBurnInItemOptions& job, const AppSettings& s, uint32_t mask);

// The output settings of the HDV, AVCHD and program-stream burn-in jobs.
template <class Job> void SetBurnOutputOptions(Job& job, const AppSettings& s)
{
    job.SetWmvResize(s.BurnWmvResizeW, s.BurnWmvResizeH, s.BurnWmvResize != 0);
    job.SetAviResize(s.BurnAviResizeW, s.BurnAviResizeH, s.BurnAviResize != 0);
    job.m_wmvDeinterlace = s.BurnWmvDeint != 0;
    job.m_wmvQuality = uint32_t(s.BurnWmvQual);
    job.m_mpgBitRate = MpgBitRate(s.BurnMpgRate);
    job.SetMpgResize(s.BurnMpgResizeW, s.BurnMpgResizeH, s.BurnMpgResize != 0);
    job.m_dvdBitRate = MpgDvdBitRate(s.BurnMpgDvdRate);
}
