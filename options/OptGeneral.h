#pragma once
// The "General" page: how dates, two-digit years, drop-frame timecode, file progress and geotagging data
// are displayed, whether the main window remembers its place, and the JPEG quality of saved stills.
#include "options/PropertyPage.h"

class COptGeneral : public CPropertyPage
{
    Q_OBJECT
public:
    COptGeneral();

    // A date format outside 1 to 3 becomes 1; the threshold is kept as its remainder by 100; a drop-frame
    // notation outside 0 to 1 becomes 0.
    void SetOptions(int dateFormat, int dropNotation, int centuryThreshold, bool fileProgressAsFrame, bool gpsDecimal,
                    bool gpsImperial, bool gpsDisplay, bool rememberPosition, int jpegQuality);

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    int m_dateFormat = 1;
    int m_centThresh = 90;
    int m_dropNotn = 0;
    int m_jpegQual = 70;
    uint8_t m_fpFrame = 0;
    uint8_t m_rmwPos = 0;
    uint8_t m_gpsFormat = 0;
    uint8_t m_gpsImp = 0;
    uint8_t m_dMode = 0;

protected:
    void BuildControls() override;
};
