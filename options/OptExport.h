#pragma once
// The "Export Metadata" page (which frames give a row, and a header) and the "Export Subtitles" page (the
// text of each subtitle).
#include "options/PropertyPage.h"

class COptExport : public CPropertyPage
{
    Q_OBJECT
public:
    COptExport();

    bool OnInitDialog() override;
    void OnOK() override;

    int m_mode = 0; // 0 for all frames, 1 at any change or discontinuity, 2 at each scene change
    uint8_t m_header = 0;

protected:
    void BuildControls() override;
};

class COptSubtitle : public CPropertyPage
{
    Q_OBJECT
public:
    COptSubtitle();

    bool OnInitDialog() override;
    void OnOK() override;

    int m_layout = 0;
    // The DVFileType of the file whose subtitles are exported; 0 when the sheet is not about one file.
    int m_fileType = 0;

protected:
    void BuildControls() override;
};
