#pragma once
// The "Modify Metadata" page: the changes the DV metadata modifier writes into every frame (timecode,
// recording date and time, user bits, NTSC drop-frame notation, widescreen flag), each applied only when
// ticked. The values live for the running program only.
#include "options/PropertyPage.h"

class COptMetaEdit : public CPropertyPage
{
    Q_OBJECT
public:
    COptMetaEdit();

    void SetTimecodeEdit(int on, int mode, int hours, int minutes, int seconds, int frames);
    void GetTimecodeEdit(int &on, int &mode, int &hours, int &minutes, int &seconds, int &frames) const;
    void SetDateTimeEdit(int on, int mode, int years, int months, int days, int hours, int minutes, int seconds);
    void GetDateTimeEdit(int &on, int &mode, int &years, int &months, int &days, int &hours, int &minutes,
                         int &seconds) const;
    void GetUserBitsEdit(int &on, int &b1, int &b2, int &b3, int &b4) const;

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    uint8_t m_tcOn = 0;
    int m_tcMode = 2; // 1 "Start from", 2 "Adjust by"
    int m_tcHours = 0, m_tcMinutes = 0, m_tcSeconds = 0, m_tcFrames = 0;
    uint8_t m_dtOn = 0;
    int m_dtMode = 2; // 1 "Start from", 2 "Adjust by", 3 from the file name
    int m_years = 0, m_months = 0, m_days = 0, m_hours = 0, m_minutes = 0, m_seconds = 0;
    uint8_t m_ubOn = 0;
    int m_ub[4] = {0, 0, 0, 0};
    uint8_t m_wideOn = 0;
    int m_wide = 0; // 0 "16:9", 1 "4:3"
    uint8_t m_ntscOn = 0;
    uint8_t m_ntscDropFrame = 1;

    // One or two hexadecimal digits (blanks around them ignored; an empty text is "0"); -1 for anything else.
    static int ParseUserBits(const QString &text, bool emptyIsZero = true);

protected:
    void BuildControls() override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void EnableTimecode(bool on);
    void EnableDateTime();
    void OnUserBitsLeft(int index);
};
