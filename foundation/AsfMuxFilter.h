#pragma once
// "WMWriter": the program's WMV writer. One input pin per stream (in/01, in/02 ...) feeds the Windows
// Media writer: RGB24 video is encoded at a chosen quality, audio is carried as it arrives. The ASF bytes
// go to the sinks given (a file, a byte stream, any sink) or out of the filter's output pin. Inputs more
// than half a second ahead of the others wait for them.
#include <QString>
#include <array>
#include <vector>

#include "foundation/AsfMuxSinks.h"
#include "platform/Event.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/WMWriter.h"
#include "platform/graph/BasePin.h"

inline constexpr CLSID CLSID_AsfMuxFilter =
    MakeGuid(0xE2791886, 0x87BA, 0x11DF, 0x8D, 0x62, 0x29, 0x92, 0xDF, 0xD7, 0x20, 0x85);
inline constexpr IID IID_IAsfMuxFilter =
    MakeGuid(0xBF4C33F4, 0x87B3, 0x11DF, 0xBB, 0x7A, 0x8C, 0x89, 0xDF, 0xD7, 0x20, 0x85);

// How the burn-in jobs configure the writer. Setters are read when an input is configured, when writing
// begins and while samples are written; call them before connecting.
struct IAsfMuxFilter : public virtual IUnknown {
    // The stream format for audio inputs instead of their own (a wave format's tag taken from the subtype).
    virtual void SetAudioFormat(const AM_MEDIA_TYPE* pmt) = 0;
    virtual void SetAspectRatio(BYTE x, BYTE y) = 0;
    // 0..28 (higher levels are 28), mapped to the writer's quality 1..100.
    virtual void SetQuality(UINT level) = 0;
    virtual void SetInterlacing(BYTE interlaced, BYTE topFieldFirst) = 0;
    virtual void SetDeinterlacing(BYTE deinterlace) = 0;
    // Encodes at this size instead of the source's (0 = the source's).
    virtual void SetOutputSize(LONG width, LONG height, BYTE keepAspect) = 0;
    virtual void SetVideoNoWait(BYTE noWait) = 0;
    // The end of any stream ends them all.
    virtual void SetEndOnFirstStream(BOOL endOnFirst) = 0;
    // The output pin (writing into a connected file writer) instead of sinks; the two exclude each other.
    virtual HRESULT EnableOutputPin(BOOL enable, const QString& fileName) = 0;
    virtual HRESULT AddSink(IUnknown* sink) = 0;
    // A file sink on the file (written beside it, named when complete); the sink back when asked.
    virtual HRESULT AddFileSink(const QString& fileName, BOOL autoIndex, ComPtr<IWMWriterSink>* sink) = 0;
    // Serving the stream on a network port: not offered (E_NOTIMPL).
    virtual HRESULT AddNetworkSink(WORD port, WORD* portInUse, ComPtr<IWMWriterSink>* sink) = 0;
    virtual HRESULT AddStreamSink(IStream* stream, ComPtr<IWMWriterSink>* sink) = 0;
    // A writer profile from a profile text file (UTF-16).
    virtual HRESULT LoadProfile(const QString& path) = 0;
    // The start of the latest sample written (of a video input when there is one).
    virtual HRESULT GetLastSampleTime(REFERENCE_TIME* time) = 0;
    // Inputs ahead of the others wait (on by default).
    virtual void SetInterleaving(BOOL interleave) = 0;
    virtual void ResetEndOfStream() = 0;
};

class CAsfMuxInputPin;

// The filter part that owns the writer; its input pins call the six operations.
class VAsfMuxFilter : public CBaseFilter {
public:
    explicit VAsfMuxFilter(HRESULT* phr);
    ~VAsfMuxFilter() override;

    virtual HRESULT GetInternalConnections(WORD input, ComPtr<IPin>* apPin, ULONG* nPin) = 0;
    virtual HRESULT ConfigureInput(WORD input, const CMediaType* pmt) = 0;
    virtual HRESULT StartInput(WORD input) = 0;
    virtual HRESULT StopInput(WORD input) = 0;
    virtual HRESULT EndInput(WORD input) = 0;
    virtual HRESULT WriteInputSample(WORD input, IMediaSample* sample) = 0;

    CCritSec* FilterLock() { return &m_Lock; }

protected:
    CCritSec m_Lock;
    ComPtr<IWMProfileManager> m_pProfileManager;
    ComPtr<IWMProfile> m_pProfile;
    ComPtr<IWMWriter> m_pWriter;
    ComPtr<IWMWriterAdvanced> m_pWriterAdvanced;
};

class CAsfMuxInputPin : public CBaseInputPin {
public:
    CAsfMuxInputPin(VAsfMuxFilter* filter, WORD input, HRESULT* phr);

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT QueryInternalConnections(ComPtr<IPin>* apPin, ULONG* nPin) override;
    // Streaming thread.
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT GetAllocator(ComPtr<IMemAllocator>* ppAllocator) override;
    // Streaming thread: may wait for the other inputs.
    HRESULT Receive(IMediaSample* pSample) override;
    // The base's checks, for the filter's sample writing.
    HRESULT BaseReceive(IMediaSample* pSample) { return CBaseInputPin::Receive(pSample); }

    WORD Number() const { return m_nInput; }

private:
    friend class CAsfMuxFilter;
    VAsfMuxFilter* m_pMux;
    WORD m_nInput;
    bool m_bAudio = false;
    bool m_bEndOfStream = false;        // guarded by the filter lock
    REFERENCE_TIME m_rtLastStart = 0;   // written on this input's streaming thread, read by the others
    REFERENCE_TIME m_rtLastStop = -1;
    REFERENCE_TIME m_rtFrameDuration = 0;
    DWORD m_nBytesPerSec = 0;
    CEvent m_evWake{false, false};
    bool m_bWaiting = false;            // guarded by the filter lock
    QString m_connectionName;           // ties the pin to a writer input
    DWORD m_nWriterInput = 0;
    bool m_bRaw = false;                // written with WriteStreamSample
};

class CAsfMuxFilter : public VAsfMuxFilter,
                      public IAsfMuxFilter,
                      public IAMFilterMiscFlags,
                      public IFileSinkFilter2,
                      public vokt::codecs::IPendingRowsInput {
public:
    static constexpr int kMaxInputs = 63;

    ~CAsfMuxFilter() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // The writer's encoder takes rows never made from the picture's source.
    bool TakesPendingRows() override { return true; }

    HRESULT GetInternalConnections(WORD input, ComPtr<IPin>* apPin, ULONG* nPin) override;
    HRESULT ConfigureInput(WORD input, const CMediaType* pmt) override;
    HRESULT StartInput(WORD input) override;
    HRESULT StopInput(WORD input) override;
    HRESULT EndInput(WORD input) override;
    HRESULT WriteInputSample(WORD input, IMediaSample* sample) override;

    // IAsfMuxFilter
    void SetAudioFormat(const AM_MEDIA_TYPE* pmt) override;
    void SetAspectRatio(BYTE x, BYTE y) override;
    void SetQuality(UINT level) override;
    void SetInterlacing(BYTE interlaced, BYTE topFieldFirst) override;
    void SetDeinterlacing(BYTE deinterlace) override;
    void SetOutputSize(LONG width, LONG height, BYTE keepAspect) override;
    void SetVideoNoWait(BYTE noWait) override;
    void SetEndOnFirstStream(BOOL endOnFirst) override;
    HRESULT EnableOutputPin(BOOL enable, const QString& fileName) override;
    HRESULT AddSink(IUnknown* sink) override;
    HRESULT AddFileSink(const QString& fileName, BOOL autoIndex, ComPtr<IWMWriterSink>* sink) override;
    HRESULT AddNetworkSink(WORD port, WORD* portInUse, ComPtr<IWMWriterSink>* sink) override;
    HRESULT AddStreamSink(IStream* stream, ComPtr<IWMWriterSink>* sink) override;
    HRESULT LoadProfile(const QString& path) override;
    HRESULT GetLastSampleTime(REFERENCE_TIME* time) override;
    void SetInterleaving(BOOL interleave) override;
    void ResetEndOfStream() override;

    // IAMFilterMiscFlags: a renderer while there is no output pin.
    ULONG GetMiscFlags() override;

    // IFileSinkFilter2: the output pin with the file name; only overwrite mode.
    HRESULT SetFileName(const QString& fileName, const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetCurFile(QString* pFileName, AM_MEDIA_TYPE* pmt) override;
    HRESULT SetMode(DWORD dwFlags) override;
    HRESULT GetMode(DWORD* pdwFlags) override;

    // Values as configured (tests).
    DWORD Quality() const { return m_dwQuality; }
    std::pair<BYTE, BYTE> PixelAspect() const { return {m_aspectX, m_aspectY}; }
    CAsfMuxOutputPin* OutputPin() const { return m_pOutput; }
    IWMWriter* Writer() const { return m_pWriter.Get(); }
    // The format of the profile's stream of this number.
    HRESULT StreamFormat(WORD number, CMediaType* mt);

private:
    friend HRESULT CreateAsfMuxFilter(ComPtr<IBaseFilter>* filter);
    explicit CAsfMuxFilter(HRESULT* phr);

    HRESULT ConfigureVideo(CAsfMuxInputPin* pin, WORD* number, const CMediaType& mt);
    HRESULT ConfigureAudio(CAsfMuxInputPin* pin, WORD number, const CMediaType& mt, bool* created);
    HRESULT VideoStream(const CMediaType& input, WORD* number);
    // Under m_Lock: every connected input has ended.
    bool AllInputsEnded() const;

    bool m_bWriting = false;          // guarded by m_Lock
    CAsfMuxOutputPin* m_pOutput = nullptr; // owned; guarded by m_Lock
    WORD m_nInputs = 1;               // one more than the inputs made; guarded by m_Lock
    std::array<CAsfMuxInputPin*, kMaxInputs + 1> m_pInputs{}; // owned, 1..63; guarded by m_Lock
    BOOL m_bEndOnFirstStream = FALSE; // guarded by m_Lock
    CMediaType m_mtAudio;
    BYTE m_aspectX = 1, m_aspectY = 1;
    DWORD m_dwQuality = 80;
    BYTE m_bInterlaced = 0, m_bDeinterlace = 0, m_bTopFieldFirst = 1;
    LONG m_outWidth = 0, m_outHeight = 0;
    BYTE m_bKeepAspect = 1;
    QString m_fileName;
    bool m_bProfileFromFile = false;
    std::atomic<REFERENCE_TIME> m_rtLastSample{0};
    BOOL m_bInterleave = TRUE;        // guarded by m_Lock
    bool m_bHasVideo = false;
    BYTE m_bVideoNeverWaits = 0;
    // The file sinks this filter made: a run stopped before every input ended gives their files up.
    std::vector<ComPtr<IWMWriterFileSink>> m_fileSinks; // guarded by m_Lock
};

// E_POINTER without an out-pointer; a construction failure is returned; else the filter with one reference.
HRESULT CreateAsfMuxFilter(ComPtr<IBaseFilter>* filter);
