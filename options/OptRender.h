#pragma once
// The "Rendering" page: the video renderer of the player graph and a forced display aspect ratio.
#include "options/PropertyPage.h"

class COptRender : public CPropertyPage
{
    Q_OBJECT
public:
    COptRender();

    bool OnInitDialog() override;
    void OnOK() override;
    void OnForceAspectClicked();

    // Written by the caller before the sheet opens and read back after OK.
    int m_renderer = 5; // 1 VMR7 windowless, 2 VMR9 windowless, 3 VMR7 windowed, 4 VMR9 windowed, 5 EVR
    uint8_t m_vmr7 = 0, m_vmr9 = 0, m_evr = 0; // which renderers exist
    uint8_t m_forceAspect = 0;
    int m_aspect = 2; // 2 16:9, 1 4:3

protected:
    void BuildControls() override;
};
