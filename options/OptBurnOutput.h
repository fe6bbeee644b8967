#pragma once
// The "Burn-in::Output" page: the file type the burn-in jobs write for input that is not DV (AVI, WMV, MPG or
// MPG for DVD) and the settings of each: WMV quality, deinterlacing, size and audio; the AVI compressor,
// size, audio, transparent background and cropping; the MPG bit rate, size and audio; the DVD bit rate and
// audio. Only the chosen type's group of controls shows.
#include <vector>

#include "options/PropertyPage.h"

class COptBurnOutput : public CPropertyPage
{
    Q_OBJECT
public:
    enum OutputType { AVI = 0, WMV = 1, MPG = 2, MPG_DVD = 3 };

    COptBurnOutput();

    void SetCompressorName(const QString &name);
    // Resizing off when the platform cannot resize; then the flag, width and height.
    void GetAviResize(uint8_t &flag, int &width, int &height);
    void GetMpgResize(uint8_t &flag, int &width, int &height);

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    void OnSelectCompressor();
    // The minutes of a single-layer DVD at a bit rate (units of 100 kbit/s).
    static int DvdMinutes(int rate);
    // The MPEG-2 encoder's creation result: a missing encoder answers REGDB_E_CLASSNOTREG or 0xC004F011.
    static HRESULT TestMpeg2Encoder();
    static bool IsEncoderMissing(HRESULT hr);

    uint8_t m_resizingAvailable = 0;
    int m_outputType = WMV;
    int m_wmvQuality = 24;
    uint8_t m_wmvDeinterlace = 0, m_wmvResize = 0;
    int m_wmvWidth = 720, m_wmvHeight = 480;
    uint8_t m_aviResize = 0;
    int m_aviWidth = 720, m_aviHeight = 480;
    uint8_t m_wmvPcm = 0, m_wmvAudio = 0, m_transparent = 0, m_crop = 0, m_aviAudio = 0, m_aviPcm = 0;
    QString m_compressorName, m_compressorChosen;
    int m_mpgRate = 93;
    uint8_t m_mpgResize = 0;
    int m_mpgWidth = 720, m_mpgHeight = 480;
    uint8_t m_mpgAudio = 0;
    int m_dvdRate = 93;
    uint8_t m_dvdAudio = 0;

protected:
    void BuildControls() override;

private:
    void SelectOutputType(int type);
    void OnTypeClicked(int type);
    void ShowGroup(int group, bool on);
    void OnResizeClicked(bool avi);
    void UpdateSliderLabels();
    void StackGroups();

    // The controls of each settings group (its group box first), in tab order: WMV, AVI, MPG, DVD.
    std::vector<QWidget *> m_groups[4];
};
