#pragma once
// The platform's "Color Space Converter": uncompressed video from one pixel format to another at the same
// size (swscale), one output sample per input sample with its times and flags.
#include "platform/codecs/CodecFilter.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/VideoConverter.h"

namespace vokt::codecs
{

class CColorSpaceConverter : public CCodecFilter
{
public:
    CColorSpaceConverter();

    HRESULT CheckInputType(const CMediaType *mt) override;
    HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) override;
    HRESULT GetOutputType(int position, CMediaType *mt) override;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) override;
    HRESULT OnInputTypeSet(const CMediaType *mt) override;
    HRESULT OnOutputTypeSet(const CMediaType *mt) override;
    HRESULT ProcessSample(IMediaSample *in) override;

private:
    PictureLayout m_in, m_out;
    CVideoConverter m_convert; // streaming thread
};

HRESULT CreateColorSpaceConverter(ComPtr<IBaseFilter> *out);

// Copies times, flags and media times from one sample to another.
void CopySampleProperties(IMediaSample *from, IMediaSample *to);

} // namespace vokt::codecs
