#pragma once
// CMP4DVBurnInGraph: burns the camera metadata of DV25 video stored in a MOV or MP4 file into its picture.
// The DV burn-in job with the movie's own frame source: the output is a byte-for-byte copy of the input in
// which only the video segments under the items of the frames that show them are re-encoded, so the
// boxes, sample offsets and sizes stay as they were (in place, the burned copy replaces the input once it
// is complete).
// Dates and times of packs with out-of-range fields count as absent, as the DV file model judges them; the
// movie header's date is a source of its own (kind 3).
#include "dv/DVBurnInGraph.h"
#include "foundation/FileAccess.h"

class CMP4DVBurnInGraph : public CDVBurnInGraph {
public:
    CMP4DVBurnInGraph();
    ~CMP4DVBurnInGraph() override;

protected:
    HRESULT AddFrameSource(const QString& input, ComPtr<IBaseFilter>* source) override;
    // 2 stays; 3 the movie's creation time; 7 and 8 the file times; 9 (automatic) becomes 2; others 1.
    void ReadSourceFileTime() override;

private:
    UniqueFileHandle m_sourceFile; // the frame source's own handle: the output callback seeks the model's
};
