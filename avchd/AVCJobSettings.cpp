/*
 * Takes the job's settings from its owner, brings the numeric ones into range as they are stored,
 * and keeps them in the fields that ApplyTextSettings later reads. A setter therefore has to run
 * before that call to have an effect.
 */
#include "avchd/AVCJobSettings.h"

void SetJobResize(int32_t w, int32_t h, bool on, bool* flag, int32_t* storedWidth, int32_t* storedHeight)
{
    // Either size below 16 turns the flag off, even when the caller asked for it on. Otherwise
    // 1918 x 1079 is stored as 1916 x 1076.
    if (w < 16 || h < 16) {
        *flag = false;
        return;
    }
    *flag = on;
    *storedWidth = w / 4 * 4;
    *storedHeight = h / 4 * 4;
}

CAVCJobSettings::CAVCJobSettings()
{
    m_runFailText = QStringLiteral("Could not run filter graph");
    m_stopFailText = QStringLiteral("Could not stop graph");
    m_errorTextLimit = 4096;
}

void CAVCJobSettings::SetAviResize(int32_t w, int32_t h, bool on)
{
    SetJobResize(w, h, on, &m_aviResize, &m_aviWidth, &m_aviHeight);
}

void CAVCJobSettings::SetSceneDisplay(uint32_t startOnly, uint32_t duration, uint32_t inFrames)
{
    m_sceneStartOnly = std::min<uint32_t>(startOnly, 1);
    m_sceneDuration = std::min<uint32_t>(duration, 999);
    m_sceneInFrames = std::min<uint32_t>(inFrames, 1);
}

void CAVCJobSettings::SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
{
    // The product is taken in 64 bits so that a huge percentage cannot wrap below the cap: 80
    // gives 188, and 100 or more gives 235.
    m_textLevel = uint32_t(std::min<uint64_t>(uint64_t(text) * 235 / 100, 235));
    m_outlineLevel = uint32_t(std::min<uint64_t>(uint64_t(outline) * 235 / 100, 235));
    m_transparency = transparency;
    m_background = background;
}

void CAVCJobSettings::SetCustomText(bool on, uint32_t packedPosition, const QString& text)
{
    m_customTextOn = on;
    m_customTextPosition = packedPosition;
    m_customText = text;
}

void CAVCJobSettings::SetFont(const QString& face, int32_t height, uint32_t style)
{
    m_fontFace = face;
    m_fontHeight = height;
    m_fontStyle = style;
}

void CAVCJobSettings::SetDateFormat(const QString& format)
{
    // Giving a format also switches it on, even an empty one.
    m_customDate = format;
    m_customDateOn = true;
}

void CAVCJobSettings::SetTimeFormat(const QString& format)
{
    m_customTime = format;
    m_customTimeOn = true;
}
