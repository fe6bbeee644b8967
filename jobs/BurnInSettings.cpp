/*
 * Translates the settings into the calls and fields that burn-in and overlay jobs take.
 * SetBurnItemOptions runs SetBurnDrawingOptions itself, so a job with item fields needs just that
 * one call. The other two functions look up the sound flags and the picture size by output type.
 */
#include "jobs/BurnInSettings.h"

#include "foundation/BurnInJobOptions.h"

BurnInAudio BurnInAudioFlags(const AppSettings& s, int outputType)
{
    switch (outputType) {
    case 0: return {s.BurnIA != 0, s.BurnUAD != 0};
    case 1: return {s.BurnWmvIA != 0, s.BurnWmvUAD != 0};
    case 2: return {s.BurnMpgIA != 0, true};
    // Any number but 0, 1 and 2 is treated as MPG for DVD.
    default: return {s.BurnMpgDvdIA != 0, true};
    }
}

void SetBurnDrawingOptions(CBurnInJobOptions& job, const AppSettings& s)
{
    job.SetSceneDisplay(uint32_t(s.BurnMode), uint32_t(s.BurnD), uint32_t(s.BurnDU));
    job.SetTextLevels(uint32_t(s.BurnTB), uint32_t(s.BurnOB), s.BurnTR, s.BurnOM == 1);
    job.SetCustomText(s.BurnCustTOn != 0, s.BurnCustTT, uint32_t(s.BurnCustTPos));
    job.SetFont(s.BurnUFN, s.BurnUFH, uint32_t(s.BurnUFP));
    job.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    // Bits 1 and 2 switch the two formats separately: 3 sets both, and with a bit clear the job
    // keeps its own format.
    if (s.BurnCustI & 1) job.SetDateFormat(s.BurnCustRD);
    if (s.BurnCustI & 2) job.SetTimeFormat(s.BurnCustRT);
}

void SetBurnItemOptions(CBurnInItemOptions& job, const AppSettings& s, uint32_t mask)
{
    SetBurnDrawingOptions(job, s);
    job.m_positions = s.BurnUPV.data();
    job.m_layoutMode = s.BurnPT;
    job.m_area43 = s.BurnTSNS != 0;
    job.m_itemMask = mask;
    job.m_progressAsFrameNumber = s.FPFrame != 0;
    job.m_dateFormat = s.DateFormat;
    job.m_localeOn = true;
    job.m_lcid = LCID(s.Lcid);
    job.m_dropNotation = s.DropNotn;
}

// The size is filled in even when the resize is off, so go by the return value.
bool BurnInResize(const AppSettings& s, int outputType, int& width, int& height)
{
    switch (outputType) {
    case 0:
        width = s.BurnAviResizeW;
        height = s.BurnAviResizeH;
        return s.BurnAviResize != 0;
    case 1:
        width = s.BurnWmvResizeW;
        height = s.BurnWmvResizeH;
        return s.BurnWmvResize != 0;
    case 2:
        width = s.BurnMpgResizeW;
        height = s.BurnMpgResizeH;
        return s.BurnMpgResize != 0;
    default: return false; // the DVD size is fixed; the WMV resize is not this output's
    }
}
