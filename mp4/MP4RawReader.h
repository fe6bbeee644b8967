#pragma once
// Opens an MP4 or MOV file outside the media framework, parses its movie once and answers what the rest of
// the program asks about it: video and audio kinds, duration, camera name, GPS fixes, stream properties and
// where each sample lies. Used by one thread at a time.
#include <QString>
#include <cstdint>
#include <memory>

#include "foundation/FileAccess.h"
#include "mp4/Atom.h"
#include "mp4/Movie.h"

// Audio kinds of GetAudioKind, shared by every family's audio tools.
enum MP4AudioKind : int32_t {
    MP4_AUDIO_NONE = 0,
    MP4_AUDIO_OTHER = 1,
    MP4_AUDIO_AC3 = 3,
    MP4_AUDIO_AAC = 4,
    MP4_AUDIO_PCM_LE = 5, // 16-bit PCM stored little-endian ('sowt')
    MP4_AUDIO_PCM_BE = 6, // 16-bit PCM stored big-endian ('twos')
};

class CMP4RawReader : public AtomReader
{
public:
    CMP4RawReader();
    ~CMP4RawReader() override;
    CMP4RawReader(const CMP4RawReader &) = delete;
    CMP4RawReader &operator=(const CMP4RawReader &) = delete;

    // Opens the file read-only and parses it; the reader owns the handle.
    HRESULT OpenFile(const QString &path);
    // Parses an open file; the caller keeps ownership of the handle.
    HRESULT Open(FileHandle handle);
    // For a job that reads only small samples spread over the movie: the system reads no more than asked.
    void AdviseRandomReads();

    HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) override;
    int64_t GetLength() override;
    bool IsLoaded() override { return false; }
    const uint8_t *LoadData() override { return nullptr; }
    void ReleaseData() override {}

    CMP4Movie *GetMovie() const { return m_movie.get(); }
    CMP4Track *GetVideoTrack() const { return m_videoTrack; }
    CMP4Track *GetAudioTrack() const { return m_audioTrack; }
    CMP4Track *GetTextTrack() const { return m_textTrack; }
    uint64_t GetCreationTime() const { return m_creationTime; }

    bool IsH264() const;
    bool IsMpeg4() const;
    bool IsMpeg2() const;
    bool IsDV() const;
    int32_t GetAudioKind() const;
    HRESULT GetDuration(int64_t *duration) const;
    QString GetCameraName() const;
    HRESULT GetGpsFix(int32_t sampleIndex, NmeaFix *fix) const;
    HRESULT GetAacConfig(int32_t *objectType, int32_t *frequencyIndex, int32_t *channelConfiguration) const;
    int32_t GetVideoSampleSize(int32_t index) const;

    // Stream information of the video track.
    HRESULT GetVideoFormatInfo(QString *codecName, QString *profile, int64_t *durationMs, int64_t *frameCount,
                               int32_t *width, int32_t *height, int32_t *aspectX, int32_t *aspectY, int32_t *rotation,
                               uint32_t *frameRateNum, uint32_t *frameRateDen, int32_t *frameRateMode,
                               int32_t *scanType);
    // Stream information of the audio track.
    HRESULT GetFileInfo(int32_t *channels, int32_t *audioKind, QString *profile, int32_t *sampleRate,
                        int32_t *bitsPerSample, int32_t *bitRateKbps, QString *channelLayout) const;

    // Stream information fields, filled by GetVideoFormatInfo.
    QString profileText;
    uint32_t frameRateDen = 1;
    uint32_t frameRateNum = 0;
    int32_t frameRateMode = 0; // 1 set by a parser; 2 frame doubling, 3 frame tripling
    int32_t scanType = 2;      // 2 unknown, 1 interlaced, 0 progressive
    int32_t levelIdc = 0;
    int32_t height = 0;
    int32_t width = 0;
    int32_t profileIdc = 0;
    int32_t aspectY = 0;
    int32_t aspectX = 0;
    DvFrameProperties dv;

private:
    void CloseOwnedHandle();
    HRESULT ReadFirstKeyFrame(std::vector<uint8_t> *bytes, int32_t *length, bool mpeg2);
    void ParseH264(const uint8_t *data, int32_t length);
    void ParseMpeg4Part2(const uint8_t *data, int32_t length);
    void ParseMpeg2(const uint8_t *data, int32_t length);
    HRESULT ParseDv();
    void FrameRateFromTiming(bool dropEnds);

    bool m_ownsHandle = false;
    FileHandle m_handle = nullptr;
    std::shared_ptr<Atom> m_root;
    std::shared_ptr<CMP4Movie> m_movie;
    CMP4Track *m_videoTrack = nullptr;
    CMP4Track *m_audioTrack = nullptr;
    CMP4Track *m_textTrack = nullptr;
    uint64_t m_creationTime = 0;
};
