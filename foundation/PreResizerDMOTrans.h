#pragma once
// "Pre-resizer": sits before the platform's video resizer, accepts uncompressed bottom-up video of one
// subtype, gives the connection a clean frame duration (snapped to the exact value of the common rates)
// and removes type changes carried on samples, which the resizer does not handle. The decoded picture a
// sample carries goes on to a resizer that scales it (its rows are not made here), else the rows are.
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_PreResizerDMOTrans =
    MakeGuid(0xE6BAB83C, 0xEF5B, 0x11E0, 0xBE, 0x76, 0x02, 0x84, 0x48, 0x24, 0x01, 0x9B);

class CPreResizerDMOTrans : public CTransInPlaceFilter, public vokt::codecs::IPendingRowsInput {
public:
    explicit CPreResizerDMOTrans(HRESULT* phr = nullptr);

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    // Streaming thread.
    HRESULT Transform(IMediaSample* pSample) override;
    // Rows the resizer reads are made here, or by the resizer from the decoded picture.
    bool TakesPendingRows() override { return true; }

    // User-interface thread, before connecting. Default MEDIASUBTYPE_RGB24.
    void SetSubtype(REFGUID subtype) { m_subtype = subtype; }
    // The frame duration of denominator / numerator frames per second, in 100 ns rounded to the nearest
    // unit and snapped to the exact value of 29.97, 25, 59.94, 50, 30 and 23.976 frames per second.
    void SetFrameRate(LONG denominator, LONG numerator);
    REFERENCE_TIME ForcedFrameDuration() const { return m_rtFrameDuration; }

    // The type with the forced frame duration written in (when one is set).
    CMediaType WithForcedDuration(const CMediaType& mt) const;

private:
    GUID m_subtype;
    REFERENCE_TIME m_rtFrameDuration = 0; // 0: none
};
