#pragma once
// The "Burn-in::Appearance" page: the burned-in text's font, height and style, the locale of the recording
// date and time with custom templates and live previews, the custom text with its preview, and the logo
// image with its transparency and height.
#include <QFont>

#include "foundation/TimeFormatter.h"
#include "options/PropertyPage.h"

class CNumSpinCtrl;

class COptBurnAppearance : public CPropertyPage
{
    Q_OBJECT
public:
    COptBurnAppearance();

    // The style bits are kept to bits 0 (bold) and 1 (italic); the height (tenths of a percent) as given.
    void SetFont(int style, const QString &faceName, int height);
    void GetFont(QString &faceName, int &height, int &style) const;
    void SetCustomText(const QString &text) { m_customText = text; }
    // The transparency (unsigned) capped at 99.
    void SetLogo(const QString &path, int transparency, int height);
    void GetLogo(QString &path, int &transparency, int &height) const;

    void EnableAdvancedControls();
    void DisableAllControls();

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    void OnBrowse();

    // The path chosen in this page: it becomes the logo path on OK.
    QString m_workingLogoPath;
    uint8_t m_advanced = 0;
    uint8_t m_timeStamp = 0;
    QString m_faceName;
    int m_textHeight = 50;
    int m_style = 0;
    int m_lcid = 0;
    uint8_t m_customDate = 0;
    uint8_t m_customTime = 0;
    QString m_previewFile = QStringLiteral("C:\\Example\\pathname\\myfile.avi");
    QString m_dateTemplate, m_timeTemplate, m_customText;
    int m_logoTransparency = 0;
    QString m_logoPath;
    int m_logoHeight = 100;

    // The text of a failed logo load, by the loader's last error.
    static QString LogoErrorText(DWORD error, const QString &path);

protected:
    void BuildControls() override;

private:
    void BuildPreviewFont();
    void SetReadingDirection();
    void UpdateDatePreview();
    void UpdateTimePreview();
    void UpdateCustomTextPreview();
    void OnLocaleChosen();
    void OnFontChosen();
    void OnCustomDateClicked();
    void OnCustomTimeClicked();

    CTimeFormatter m_formatter;
    FileNameParts m_parts;
    QFont m_previewFont;
    CNumSpinCtrl *m_heightSpin = nullptr;
    CNumSpinCtrl *m_logoHeightSpin = nullptr;
};
