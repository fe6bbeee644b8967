#pragma once
// The "Splitter" page: what starts a new output file when a DV recording is split or captured, how the
// files are named, and the pre-roll delay.
#include "options/PropertyPage.h"

class COptSplit : public CPropertyPage
{
    Q_OBJECT
public:
    COptSplit();

    // Naming and trigger outside 1 to 4 become 1; each threshold (unsigned) 0 becomes 1 and above 999
    // becomes 999; the pre-roll (unsigned) above 10 becomes 10.
    void SetOptions(int naming, int trigger, int frames, int seconds, int preroll);
    void GetOptions(int &naming, int &trigger, int &frames, int &seconds, int &preroll) const;

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    int m_naming = 1;
    int m_trigger = 1;
    int m_frames = 0;
    int m_seconds = 0;
    int m_preroll = 0;

protected:
    void BuildControls() override;

private:
    void OnTrigger(int trigger);
};
