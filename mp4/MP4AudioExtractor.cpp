#include "mp4/MP4AudioExtractor.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "foundation/FileAccess.h"
#include "mp4/MP4RawReader.h"
#include "mp4/SampleTables.h"

namespace
{
constexpr size_t kAdts = 7;
}

bool MakeAdtsHeader(int32_t objectType, int32_t frequencyIndex, int32_t channels, int32_t payload,
                    std::array<uint8_t, 7> *header)
{
    // SBR and PS streams carry their AAC-LC core at the core rate: that is what ADTS can describe.
    if (objectType == 5 || objectType == 29)
        objectType = 2;
    const int64_t length = int64_t(payload) + int64_t(kAdts);
    if (objectType < 1 || objectType > 4 || frequencyIndex < 0 || frequencyIndex > 12 || channels < 0 ||
        channels > 7 || payload < 0 || length > 0x1FFF)
        return false;
    std::array<uint8_t, 7> &h = *header;
    h[0] = 0xFF;
    h[1] = 0xF1;
    h[2] = uint8_t((((objectType - 1) & 3) << 6) | ((frequencyIndex & 0x0F) << 2) | ((channels >> 2) & 1));
    h[3] = uint8_t(((channels & 3) << 6) | ((length >> 11) & 3));
    h[4] = uint8_t((length >> 3) & 0xFF);
    h[5] = uint8_t(((length & 7) << 5) | 0x1F);
    h[6] = 0xFC;
    return true;
}

CMP4AudioExtractor::CMP4AudioExtractor() = default;

CMP4AudioExtractor::~CMP4AudioExtractor()
{
    Halt();
}

bool CMP4AudioExtractor::Open(const QString &path)
{
    m_inputPath = path;
    m_reader = std::make_unique<CMP4RawReader>();
    if (const HRESULT hr = m_reader->OpenFile(path); FAILED(hr)) {
        m_reader.reset();
        // A system error keeps its number for the box; anything else is a file that is no movie.
        const uint32_t code = uint32_t(hr);
        if ((code & 0xFFFF0000u) == 0x80070000u)
            return Fail(kStageOpen, code & 0xFFFFu);
        return Fail(kStageFormat);
    }
    CMP4Track *audio = m_reader->GetAudioTrack();
    CMP4SampleTable *table = audio ? audio->GetSampleTable() : nullptr;
    const int32_t largest = audio ? audio->GetBufferSampleSize() : 0;
    m_sampleCount = table ? table->GetSampleCount() : 0;
    m_firstSample = 0;
    if (audio && m_sampleCount > 0) {
        // The movie's sound is what the track's edit shows: a cut clip keeps the sound before its cut, and
        // AAC its encoder's priming. The unit before the one that holds the edit's start goes too: a decoder
        // needs it to decode the first unit shown as the movie plays it (their transforms overlap).
        CMP4SampleTimeTable *times = audio->GetTimeTable();
        if (audio->GetShownFrom() != INT64_MIN)
            m_firstSample = int32_t(
                std::clamp<int64_t>(int64_t(times->GetSampleAtTime(audio->GetShownFrom())) - 1, 0, m_sampleCount - 1));
        int64_t end = m_sampleCount;
        if (audio->GetShownUntil() != INT64_MAX)
            end = std::clamp<int64_t>(int64_t(times->GetSampleAtTime(audio->GetShownUntil() - 1)) + 1, m_firstSample + 1, end);
        m_sampleCount = end - m_firstSample;
    }
    m_kind = m_reader->GetAudioKind();
    if (m_kind != MP4_AUDIO_AAC && m_kind != MP4_AUDIO_AC3) {
        m_reader.reset();
        return Fail(kStageFormat);
    }
    if (m_kind == MP4_AUDIO_AAC) {
        std::array<uint8_t, 7> probe;
        if (FAILED(m_reader->GetAacConfig(&m_objectType, &m_frequencyIndex, &m_channels)) ||
            !MakeAdtsHeader(m_objectType, m_frequencyIndex, m_channels, 0, &probe)) {
            m_reader.reset();
            return Fail(kStageFormat);
        }
    }
    if (m_reader->GetLength() < 1024) {
        m_reader.reset();
        return Fail(kStageFormat);
    }
    try {
        m_buffer.assign(size_t(largest > 0 ? largest : 0) + kAdts, 0);
    } catch (const std::bad_alloc &) {
        m_reader.reset();
        return Fail(kStageMemory);
    }
    SetProgress(0);
    return true;
}

bool CMP4AudioExtractor::Run()
{
    if (!m_reader)
        return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    if (IsSameFile(m_inputPath, OutputPath()))
        return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    CMP4Track *audio = m_reader->GetAudioTrack();
    CMP4SampleTable *table = audio->GetSampleTable();
    const bool aac = m_kind == MP4_AUDIO_AAC;
    const size_t h = aac ? kAdts : 0;
    const int32_t fixed = table->GetFixedSampleSize();
    for (int64_t k = 0; k < m_sampleCount; ++k) {
        if (Cancelled())
            return false;
        const int64_t i = m_firstSample + k;
        const int32_t size = fixed > 0 ? fixed : table->GetSampleSize(int32_t(i));
        if (size < 0 || size_t(size) + kAdts > m_buffer.size())
            return Fail(kStageFormat);
        // A short read (a truncated file) is an input fault: nothing zero-filled is written.
        if (FAILED(m_reader->GetMovie()->ReadAt(int64_t(table->GetSampleOffset(int32_t(i))), m_buffer.data() + h,
                                                size)))
            return Fail(kStageFormat);
        if (aac) {
            std::array<uint8_t, 7> header;
            if (!MakeAdtsHeader(m_objectType, m_frequencyIndex, m_channels, size, &header))
                return Fail(kStageFormat);
            std::copy(header.begin(), header.end(), m_buffer.begin());
        }
        if (!WriteOutput(m_buffer.data(), h + size_t(size)))
            return false;
        SetProgress(k + 1);
    }
    return true;
}
