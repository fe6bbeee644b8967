// The YUY2/NV12-to-RGB converter on arbitrary pictures: input types of any format, subtype, size and
// interlacing (also truncated format blocks), the output types made from them (sometimes altered),
// source rows other than the type's, and samples and output buffers of any length. The conversion
// must refuse what does not fit and never read or write past either buffer.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/YUY2toRGB.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

namespace {

struct Bytes {
    std::span<const uint8_t> d;
    size_t at = 0;
    uint32_t Take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | (at < d.size() ? d[at++] : 0);
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes b{{data, size}};
    const uint32_t flags = b.Take(1);
    const bool nv12 = flags & 1;
    const bool videoInfo2 = flags & 2;
    const bool interlaced = flags & 4;
    const bool rgb32 = flags & 8;
    const bool alterOutput = flags & 16;
    static const CLSID kDecoders[] = {GUID_NULL, CLSID_CMPEG2VidDecoderDS, CLSID_OwnMpeg2Decoder, CLSID_OwnAvcDecoder};
    const CLSID decoder = kDecoders[(flags >> 5) & 3];
    const LONG width = LONG(int16_t(b.Take(2)));
    const LONG height = LONG(int32_t(b.Take(4)) >> (b.Take(1) & 31));
    const int frameRows = int(b.Take(2) & 0x3FFF);
    const size_t inLength = b.Take(3) & 0x3FFFFF;   // up to 4 MiB
    const size_t outLength = b.Take(3) & 0x7FFFFF;  // up to 8 MiB
    const uint32_t cut = b.Take(1);

    CMediaType in(MEDIATYPE_Video);
    in.subtype = nv12 ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_YUY2;
    if (videoInfo2) {
        VIDEOINFOHEADER2 v;
        v.dwInterlaceFlags = interlaced ? AMINTERLACE_IsInterlaced : 0;
        v.bmiHeader.biWidth = width;
        v.bmiHeader.biHeight = height;
        SetVideoInfo2Format(in, v);
    } else {
        VIDEOINFOHEADER v;
        v.bmiHeader.biWidth = width;
        v.bmiHeader.biHeight = height;
        SetVideoInfoFormat(in, v);
    }
    if (cut & 1) in.ReallocFormatBuffer(in.cbFormat > cut ? in.cbFormat - cut : 0);

    auto csc = ComPtr<CYUY2toRGB>(new CYUY2toRGB());
    csc->m_bNV12Input = nv12;
    csc->SetUpstreamDecoder(decoder);
    if (csc->CheckInputType(&in) != S_OK) return 0;
    const bool fromDecoder = decoder != GUID_NULL;
    CMediaType out;
    if (CYUY2toRGB::OutputType(in, rgb32 ? 1 : 0, fromDecoder, &out) != S_OK) return 0;
    if (csc->CheckTransform(&in, &out) != S_OK) __builtin_trap();
    if (alterOutput) {
        VIDEOINFOHEADER v;
        if (ReadVideoInfoHeader({out.pbFormat, out.cbFormat}, v)) {
            v.bmiHeader.biHeight = LONG(int32_t(b.Take(4)));
            v.bmiHeader.biBitCount = WORD(b.Take(1));
            WriteVideoInfoHeader(v, out.pbFormat);
        }
    }
    CYUY2toRGB::Frame f;
    const int ownRows = int(std::min<int64_t>(height < 0 ? -int64_t(height) : int64_t(height), 16384));
    if (!CYUY2toRGB::FrameFor(in, out, nv12, interlaced, frameRows ? frameRows : ownRows, &f))
        return 0;
    // Exactly the lengths asked, so the sanitizer sees any byte past them.
    std::vector<uint8_t> src(inLength), dst(outLength);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 131 + (b.at < size ? data[b.at] : 0));
    const bool done = CYUY2toRGB::ConvertFrame(f, src, dst);
    if (done && (src.size() < CYUY2toRGB::SourceBytes(f) || dst.size() < CYUY2toRGB::DestinationBytes(f)))
        __builtin_trap();
    return 0;
}
