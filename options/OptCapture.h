#pragma once
// The "Capture" page: when a DV capture stops, the AVI type of the capture files, splitting, following the
// camera's own recording and stamping with the computer's current date and time.
#include "options/PropertyPage.h"

class COptCapture : public CPropertyPage
{
    Q_OBJECT
public:
    COptCapture();

    // A stop rule outside 1 to 2 becomes 0; an AVI type other than 1 or 2 becomes 2.
    void SetOptions(int stopRule, int aviType, int hours, int minutes, int seconds, int noFramesSeconds,
                    bool useSplitter, bool slaveToCamera, bool currentDateTime);
    void GetOptions(int &stopRule, int &hours, int &minutes, int &seconds, int &noFramesSeconds, int &aviType,
                    bool &useSplitter, bool &slaveToCamera, bool &currentDateTime) const;

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    int m_stopRule = 0;
    int m_hours = 1, m_minutes = 0, m_seconds = 0;
    int m_noFrames = 10;
    int m_aviType = 2;
    uint8_t m_useSplitter = 1, m_slaveToCamera = 0, m_currentDateTime = 0;

protected:
    void BuildControls() override;

private:
    void EnableForRule(int rule);
};
