#pragma once
// The "Metadata Sources" page: where the recording date and time of each file type come from, and an
// adjustment added to every recording date and time.
#include "options/PropertyPage.h"

class COptMetaSource : public CPropertyPage
{
    Q_OBJECT
public:
    COptMetaSource();

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    // MetaSourceKind codes, written by the caller before the sheet opens.
    int m_dvAvi = 2, m_dvMov = 2, m_hdv = 2, m_mts = 9, m_m2ps = 9, m_mp4 = 9;
    uint8_t m_adjust = 0;
    int m_years = 0, m_months = 0, m_days = 0, m_hours = 0, m_minutes = 0, m_seconds = 0;

protected:
    void BuildControls() override;

private:
    void EnableAdjustment(bool on);
};
