#pragma once
// Copies the AAC or AC-3 sound of an MP4 or MOV file straight from its sample tables into a raw stream on
// a worker thread: AAC as ADTS (each frame behind a 7-byte header), AC-3 unchanged.
//
//     CMP4AudioExtractor x;  if (!x.Open(path)) ...;
//     CNewOutputFile out; out.Create(target); x.SetOutput(std::move(out));
//     x.Start(window, message);      // wParam 0 done, 1 failed (Stage(): 4 write, 5 memory, 6 input)
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ExportWorker.h"

class CMP4RawReader;

// The 7-byte ADTS header of an AAC frame of `payload` bytes; false when the frame with its header does not
// fit the 13-bit length or the configuration cannot be carried (HE-AAC goes out as its AAC-LC core).
bool MakeAdtsHeader(int32_t objectType, int32_t frequencyIndex, int32_t channels, int32_t payload,
                    std::array<uint8_t, 7> *header);

class CMP4AudioExtractor : public CExportWorker
{
public:
    CMP4AudioExtractor();
    ~CMP4AudioExtractor() override;

    // Opens the input; false when it cannot be opened or read as an MP4/MOV with AAC or AC-3 sound (stage 6
    // for a file under 1024 bytes or an unusable AAC configuration, 5 without memory; 1 otherwise).
    bool Open(const QString &path);
    // The first audio track's kind (MP4AudioKind) after Open.
    int32_t AudioKind() const { return m_kind; }
    // The progress range: the units from the one before the one that holds the edit's start (the decoder's
    // lead-in) to the last one the edit shows.
    int64_t SampleCount() const { return m_sampleCount; }

protected:
    bool Run() override;

private:
    QString m_inputPath;
    std::unique_ptr<CMP4RawReader> m_reader;
    int32_t m_kind = 0;
    int32_t m_objectType = 0, m_frequencyIndex = 0, m_channels = 0;
    int64_t m_sampleCount = 0;
    int32_t m_firstSample = 0; // the unit before the one that holds the edit's start
    std::vector<uint8_t> m_buffer;
};
