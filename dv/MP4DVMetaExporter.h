#pragma once
// CMP4DVMetaExporter: the worker that exports the DV camera metadata of DV25 video inside a MOV or MP4 file
// as the DV metadata table (CSV) or as SRT subtitles, on its own thread: the DV file model reads every
// frame's packs through the movie's sample table and writes the rows or cues as it does for DV AVI files;
// progress counts frames. The output is written under a temporary name beside its final one and named
// only when complete. (A GPS track of such a movie comes from its GPS text track: CMP4MetaExporter.)
#include <QString>

#include "dv/DVFile.h"
#include "foundation/ExportWorker.h"

class CMP4DVMetaExporter : public CExportWorker
{
public:
    CMP4DVMetaExporter() = default;
    ~CMP4DVMetaExporter() override;

    // Options, set before Start.
    bool headerRow = true;
    int32_t rowMode = 0; // 0 every frame, 1 on changes of the recording time, 2 on scene starts,
                         // DVEXPORT_SUBTITLES for subtitles
    int32_t subtitleLayout = 0;
    int32_t dateFormat = 0;
    int32_t dropNotation = 0;
    bool frameNumbers = true;
    int32_t centuryPivot = 90;
    uint32_t sceneMask = DVBREAK_RECDATE;
    void SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // Opens the input (DV in a movie) for an export to `output`; false with Stage() set: 1 when the input
    // cannot be opened or is the output itself, 6 when it holds no DV track.
    bool Open(const QString &input, const QString &output);
    int64_t FrameCount() const { return m_frameCount; }

protected:
    bool Run() override;

private:
    CDVFile m_file;
    QString m_output;
    int64_t m_frameCount = 0;
};
