#pragma once
// Properties of DV video: DV AVI type 1 and 2 and raw DV through the file model, and DV25 inside a
// MOV or MP4 file through the movie reader.
#include "app/properties/FilePropPage.h"
#include "foundation/FileAccess.h"

class CDVFile;

namespace props {
// DV system codes (frame-rate codes of the timecode functions).
constexpr int kDvSystemPal = 2;
constexpr int kDvSystemNtsc = 3;
constexpr int kDvSystemNtscDrop = 4;

QString DvSystemText(int system);
// "hh:mm:ss:ff" of a frame count, ';' before the frames for drop-frame timecode.
QString DvDurationText(int system, int64_t frames);
// "48 KHz, 16 bit, locked" from a rate in 100 Hz units (-1 none), the quantisation (-1 none) and the lock flag.
QString DvAudioText(int rate100Hz, int quantBits, int locked);
// The four-character code's bytes as text, first byte first.
QString FourCCText(uint32_t littleEndianCode);
} // namespace props

class CFilePropAvi : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropAvi(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    CDVFile* m_pDVFile = nullptr; // input: the open file's model
};

class CFilePropDV25MP4 : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropDV25MP4(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // input
};
