#pragma once
// The "Scenes" page: which kinds of change in the DV metadata start a new scene (the scene-break mask).
#include "options/PropertyPage.h"

class COptSceneDetect : public CPropertyPage
{
    Q_OBJECT
public:
    COptSceneDetect();

    bool OnInitDialog() override;
    void OnOK() override;

    // The mask, written by the caller before the sheet opens and read back after OK.
    int m_mask = 0;

protected:
    void BuildControls() override;
};
