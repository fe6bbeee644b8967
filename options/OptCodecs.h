#pragma once
// The "Video Decoders" and "Audio Decoders" pages: the DV decoder's resolution and the decoder chosen for
// each compressed format. The Select buttons open the decoder selection dialogs; a page keeps the value it
// was given (committed) apart from the one chosen in it (edited) until the sheet closes with OK.
#include "foundation/CodecChoice.h"
#include "options/PropertyPage.h"

class COptCodecs : public CPropertyPage
{
    Q_OBJECT
public:
    COptCodecs();

    // A resolution other than 1 becomes 0 (full).
    void SetDecoders(int dvResolution, const CodecChoice &mpeg2, const CodecChoice &avc, const CodecChoice &mpeg4);
    void GetDecoders(int &dvResolution, CodecChoice &mpeg2, CodecChoice &avc, CodecChoice &mpeg4) const;

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    void OnSelectMpeg2Decoder();
    void OnSelectAvcDecoder();
    void OnSelectMpeg4Decoder();

    // The name a built-in QuickSync entry shows, with the suffix of the probe's code (its low byte).
    static QString SuffixedName(const QString &name, DWORD implementation);

    int m_dvResolution = 0;
    CodecChoice m_mpeg2, m_mpeg2Edit;
    CodecChoice m_avc, m_avcEdit;
    CodecChoice m_mpeg4, m_mpeg4Edit;

protected:
    void BuildControls() override;
};

class COptCodecsAudio : public CPropertyPage
{
    Q_OBJECT
public:
    COptCodecsAudio();

    void SetDecoders(const CodecChoice &ac3, const CodecChoice &aac);
    void GetDecoders(CodecChoice &ac3, CodecChoice &aac) const;

    bool OnInitDialog() override;
    void OnOK() override;

    void OnSelectAc3Decoder();
    void OnSelectAacDecoder();

    CodecChoice m_ac3, m_ac3Edit;
    CodecChoice m_aac, m_aacEdit;

protected:
    void BuildControls() override;
};
