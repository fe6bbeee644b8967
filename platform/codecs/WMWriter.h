#pragma once
// Stand-in for the Windows Media writer runtime the program's own ASF multiplexer drives: a profile of
// streams, a writer with inputs, WriteSample / WriteStreamSample, begin and end of writing, and sinks that
// receive the ASF header and the data units. Video is encoded with FFmpeg's wmv2 encoder (published under
// the VC-1 subtype the program looks for), audio with wmav2, and libavformat's ASF muxer makes the units.
// An audio stream of another wave format (PCM, MPEG audio, AC-3 ...) is carried as it comes: its samples
// go in through WriteStreamSample. Sinks that are not real-time get the header again, with its final
// values (sizes, duration), after the last data unit.
#include <QString>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/graph/MediaSample.h"
#include "platform/graph/MediaType.h"

using WM_MEDIA_TYPE = AM_MEDIA_TYPE;
using QWORD = uint64_t;

constexpr DWORD WMT_VER_9_0 = 0x00090000;
inline constexpr GUID WMMEDIATYPE_Video = MEDIATYPE_Video;
inline constexpr GUID WMMEDIATYPE_Audio = MEDIATYPE_Audio;
inline constexpr GUID WMMEDIASUBTYPE_WVC1 = FourCCGuid(MakeFourCC('W', 'V', 'C', '1'));
inline constexpr GUID WMMEDIASUBTYPE_WMAudioV8 = FourCCGuid(0x0161);

// Result codes of the runtime the program meets.
constexpr HRESULT NS_E_VIDEO_CODEC_NOT_INSTALLED = MakeHResult(0xC00D0BC4);
constexpr HRESULT NS_E_INVALID_INPUT_FORMAT = MakeHResult(0xC00D0BB8);
constexpr HRESULT NS_E_INVALID_STREAM = MakeHResult(0xC00D0033);
constexpr HRESULT NS_E_INVALID_OUTPUT_FORMAT = MakeHResult(0xC00D003C);
constexpr HRESULT NS_E_FILE_OPEN_FAILED = MakeHResult(0xC00D001C);
constexpr HRESULT NS_E_INVALID_REQUEST = MakeHResult(0xC00D002B);

enum WMT_ATTR_DATATYPE {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6
};

// Sample flags of WriteSample.
constexpr DWORD WM_SF_CLEANPOINT = 0x1;
constexpr DWORD WM_SF_DISCONTINUITY = 0x2;

struct INSSBuffer : public virtual IUnknown {
    virtual HRESULT GetLength(DWORD *length) = 0;
    virtual HRESULT SetLength(DWORD length) = 0;
    virtual HRESULT GetMaxLength(DWORD *length) = 0;
    virtual HRESULT GetBuffer(BYTE **buffer) = 0;
    virtual HRESULT GetBufferAndLength(BYTE **buffer, DWORD *length) = 0;
};

// Receives what the writer produces: the ASF header first, then data units, then the end.
struct IWMWriterSink : public virtual IUnknown {
    virtual HRESULT OnHeader(INSSBuffer *header) = 0;
    virtual HRESULT IsRealTime(BOOL *realTime) = 0;
    virtual HRESULT AllocateDataUnit(DWORD size, ComPtr<INSSBuffer> *unit) = 0;
    virtual HRESULT OnDataUnit(INSSBuffer *unit) = 0;
    virtual HRESULT OnEndWriting() = 0;
};

struct IWMMediaProps : public virtual IUnknown {
    virtual HRESULT GetType(GUID *type) = 0;
    virtual HRESULT GetMediaType(WM_MEDIA_TYPE *type) = 0;
    virtual HRESULT SetMediaType(const WM_MEDIA_TYPE *type) = 0;
};

struct IWMVideoMediaProps : public IWMMediaProps {
    virtual HRESULT GetMaxKeyFrameSpacing(LONGLONG *spacing) = 0;
    virtual HRESULT SetMaxKeyFrameSpacing(LONGLONG spacing) = 0;
    virtual HRESULT GetQuality(DWORD *quality) = 0;
    virtual HRESULT SetQuality(DWORD quality) = 0;
};

struct IWMPropertyVault : public virtual IUnknown {
    virtual HRESULT SetProperty(const QString &name, WMT_ATTR_DATATYPE type, const BYTE *value, DWORD size) = 0;
    virtual HRESULT GetProperty(const QString &name, WMT_ATTR_DATATYPE *type, BYTE *value, DWORD *size) = 0;
};

struct IWMStreamConfig : public virtual IUnknown {
    virtual HRESULT GetStreamType(GUID *type) = 0;
    virtual HRESULT GetStreamNumber(WORD *number) = 0;
    virtual HRESULT SetStreamNumber(WORD number) = 0;
    virtual HRESULT GetStreamName(QString *name) = 0;
    virtual HRESULT SetStreamName(const QString &name) = 0;
    virtual HRESULT GetConnectionName(QString *name) = 0;
    virtual HRESULT SetConnectionName(const QString &name) = 0;
    virtual HRESULT GetBitrate(DWORD *bitrate) = 0;
    virtual HRESULT SetBitrate(DWORD bitrate) = 0;
    virtual HRESULT GetBufferWindow(DWORD *ms) = 0;
    virtual HRESULT SetBufferWindow(DWORD ms) = 0;
};

// Data-unit extensions a stream carries (pixel aspect ratio, content type ...).
struct IWMStreamConfig2 : public IWMStreamConfig {
    virtual HRESULT AddDataUnitExtension(const GUID &system, WORD size, const BYTE *info, DWORD infoSize) = 0;
    virtual HRESULT GetDataUnitExtensionCount(WORD *count) = 0;
};

struct IWMProfile : public virtual IUnknown {
    virtual HRESULT GetStreamCount(DWORD *count) = 0;
    virtual HRESULT GetStream(DWORD index, ComPtr<IWMStreamConfig> *config) = 0;
    virtual HRESULT GetStreamByNumber(WORD number, ComPtr<IWMStreamConfig> *config) = 0;
    virtual HRESULT RemoveStream(IWMStreamConfig *config) = 0;
    virtual HRESULT RemoveStreamByNumber(WORD number) = 0;
    // A new stream of the type with the next free number (not yet in the profile).
    virtual HRESULT CreateNewStream(REFGUID type, ComPtr<IWMStreamConfig> *config) = 0;
    virtual HRESULT AddStream(IWMStreamConfig *config) = 0;
    virtual HRESULT ReconfigStream(IWMStreamConfig *config) = 0;
};

struct IWMCodecInfo : public virtual IUnknown {
    virtual HRESULT GetCodecInfoCount(REFGUID majorType, DWORD *count) = 0;
    virtual HRESULT GetCodecFormatCount(REFGUID majorType, DWORD codec, DWORD *count) = 0;
    virtual HRESULT GetCodecFormat(REFGUID majorType, DWORD codec, DWORD format, ComPtr<IWMStreamConfig> *config) = 0;
};

struct IWMProfileManager : public virtual IUnknown {
    virtual HRESULT CreateEmptyProfile(DWORD version, ComPtr<IWMProfile> *profile) = 0;
    // A profile from its text; E_INVALIDARG for text that describes no stream.
    virtual HRESULT LoadProfileByData(const QString &text, ComPtr<IWMProfile> *profile) = 0;
};

struct IWMInputMediaProps : public IWMMediaProps {
    virtual HRESULT GetConnectionName(QString *name) = 0;
};

struct IWMHeaderInfo : public virtual IUnknown {
    virtual HRESULT SetAttribute(WORD stream, const QString &name, WMT_ATTR_DATATYPE type, const BYTE *value,
                                 WORD length) = 0;
};

struct IWMWriter : public virtual IUnknown {
    virtual HRESULT SetProfile(IWMProfile *profile) = 0;
    virtual HRESULT SetOutputFilename(const QString &path) = 0;
    virtual HRESULT GetInputCount(DWORD *count) = 0;
    virtual HRESULT GetInputProps(DWORD input, ComPtr<IWMInputMediaProps> *props) = 0;
    virtual HRESULT SetInputProps(DWORD input, IWMInputMediaProps *props) = 0;
    virtual HRESULT GetInputFormatCount(DWORD input, DWORD *count) = 0;
    virtual HRESULT GetInputFormat(DWORD input, DWORD format, ComPtr<IWMInputMediaProps> *props) = 0;
    virtual HRESULT BeginWriting() = 0;
    virtual HRESULT EndWriting() = 0;
    virtual HRESULT AllocateSample(DWORD size, ComPtr<INSSBuffer> *sample) = 0;
    // Any thread: one uncompressed sample of an input, at a time in 100 ns.
    virtual HRESULT WriteSample(DWORD input, QWORD time, DWORD flags, INSSBuffer *sample) = 0;
    virtual HRESULT Flush() = 0;
};

struct IWMWriterAdvanced : public virtual IUnknown {
    virtual HRESULT GetSinkCount(DWORD *count) = 0;
    virtual HRESULT AddSink(IWMWriterSink *sink) = 0;
    virtual HRESULT RemoveSink(IWMWriterSink *sink) = 0;
    // An already compressed sample of a stream.
    virtual HRESULT WriteStreamSample(WORD stream, QWORD time, DWORD sendTime, QWORD duration, DWORD flags,
                                      INSSBuffer *sample) = 0;
    virtual HRESULT SetSyncTolerance(DWORD ms) = 0;
    // Input settings: "InterlacedCoding" (bool), "DeinterlaceMode" (dword).
    virtual HRESULT SetInputSetting(DWORD input, const QString &name, WMT_ATTR_DATATYPE type, const BYTE *value,
                                    WORD length) = 0;
};

// Writes the ASF file beside its final name and gives it that name when writing ends with every write
// done; until then (and for ever, after a failure or Cancel) the final name keeps what it had.
struct IWMWriterFileSink : public IWMWriterSink {
    // The file that the header and data units are written to (created or replaced).
    virtual HRESULT Open(const QString &path) = 0;
    // Whether the file gets a seeking index (the muxer here always writes one; the choice is kept).
    virtual HRESULT SetAutoIndexing(BOOL doIndexing) = 0;
    virtual HRESULT GetAutoIndexing(BOOL *doIndexing) = 0;
    // Drops the file being written: the end of writing then gives it no name.
    virtual void Cancel() = 0;
};

HRESULT WMCreateProfileManager(ComPtr<IWMProfileManager> *manager);
HRESULT WMCreateWriter(IUnknown *reserved, ComPtr<IWMWriter> *writer);
HRESULT WMCreateWriterFileSink(ComPtr<IWMWriterFileSink> *sink);
// Not available on this platform: E_NOTIMPL.
HRESULT WMCreateWriterNetworkSink(ComPtr<IWMWriterSink> *sink);
// A buffer of the size (for sinks and samples).
ComPtr<INSSBuffer> CreateNSSBuffer(DWORD size);
// What the media sample a buffer was filled from carried (the picture an RGB sample was made from), for
// the video encoder; buffers of CreateNSSBuffer only.
void SetBufferAttachment(INSSBuffer *buffer, SampleAttachmentPtr attachment);
SampleAttachmentPtr GetBufferAttachment(INSSBuffer *buffer);
