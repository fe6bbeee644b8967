/*
 * Stores what an owner chooses for a burn-in job and normalises sizes, levels and flags as they
 * arrive. The setters do not depend on each other, and PutResizes later copies the three resize
 * boxes into the output stage's settings. A logo is loaded when it is set, so its failure is known
 * before the job builds.
 */
#include "foundation/BurnInJobOptions.h"

#include <algorithm>

#include "foundation/BurnInOutput.h"
#include "foundation/LastError.h"

void BurnInResizeBox::Set(int32_t w, int32_t h, bool enable)
{
    // A refused size clears only the flag; the earlier width and height stay.
    if (w < 16 || h < 16) {
        on = false;
        return;
    }
    on = enable;
    // The division drops the remainder: 1366 becomes 1364.
    width = w / 4 * 4;
    height = h / 4 * 4;
}

void CBurnInJobOptions::SetWmvResize(int32_t w, int32_t h, bool on)
{
    m_wmv.Set(w, h, on);
    if (w >= 16 && h >= 16) m_wmvResizeFlag = true;
}

void CBurnInJobOptions::SetSceneDisplay(uint32_t on, uint32_t count, uint32_t inFrames)
{
    m_sceneOn = std::min<uint32_t>(on, 1);
    m_sceneCount = std::min<uint32_t>(count, 999);
    m_countInFrames = std::min<uint32_t>(inFrames, 1);
}

void CBurnInJobOptions::SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
{
    // The 64-bit product cannot wrap for a huge percentage. 80 percent gives 188, and above 100
    // the level stays at 235.
    m_textLevel = uint32_t(std::min<uint64_t>(uint64_t(text) * 235 / 100, 235));
    m_outlineLevel = uint32_t(std::min<uint64_t>(uint64_t(outline) * 235 / 100, 235));
    m_transparency = transparency;
    m_background = background;
}

void CBurnInJobOptions::SetCustomText(bool on, const QString& text, uint32_t packedPosition)
{
    m_customTextOn = on;
    m_customText = text;
    m_customTextPosition = packedPosition;
}

void CBurnInJobOptions::SetFont(const QString& face, int32_t size, uint32_t style)
{
    m_fontFace = face;
    m_fontSize = size;
    m_fontStyle = style;
}

void CBurnInJobOptions::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                     int32_t minutes, int32_t seconds)
{
    m_timeShiftOn = on;
    const int32_t s[6] = {years, months, days, hours, minutes, seconds};
    std::copy(s, s + 6, m_shift);
}

void CBurnInJobOptions::SetDateFormat(const QString& templ)
{
    m_customDate = templ;
    m_customDateOn = true;
}

void CBurnInJobOptions::SetTimeFormat(const QString& templ)
{
    m_customTime = templ;
    m_customTimeOn = true;
}

DWORD CBurnInJobOptions::SetLogoImage(const QString& path, bool on, uint32_t packedPosition, int32_t height,
                                      int32_t transparency)
{
    // The old logo goes first, so an empty path, a cleared flag or a failed load leaves none.
    m_logo.reset();
    if (path.isEmpty() || !on) return 0;
    m_logo = LoadOverlayImage(path);
    if (!m_logo) {
        const DWORD e = GetLastError();
        // A load that failed without setting an error must not return 0, which means success.
        return e ? e : DWORD(ERROR_INVALID_FUNCTION);
    }
    m_logoPosition = packedPosition;
    m_logoHeight = height;
    m_logoTransparency = transparency;
    return 0;
}

void CBurnInJobOptions::PutResizes(BurnInOutputSettings& s) const
{
    s.wmvResize = m_wmv.on;
    s.wmvWidth = m_wmv.width;
    s.wmvHeight = m_wmv.height;
    s.wmvResizeFlag = m_wmvResizeFlag;
    s.aviResize = m_avi.on;
    s.aviWidth = m_avi.width;
    s.aviHeight = m_avi.height;
    s.mpgResize = m_mpg.on;
    s.mpgWidth = m_mpg.width;
    s.mpgHeight = m_mpg.height;
}
