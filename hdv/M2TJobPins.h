#pragma once
// What the three HDV jobs build alike: the push source of the file's variant, loaded, and the media types
// of the platform MPEG-2 demultiplexer's pins.
#include <QString>
#include <functional>
#include <vector>

#include "foundation/BurnInOutput.h"
#include "hdv/M2TSource.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

// The source of one job: one of the two variants, with its pin.
struct M2TJobSource {
    ComPtr<CM2TSource> source1080;
    ComPtr<CM2TSource720> source720;
    CM2TSourcePinBase* pin = nullptr;
    ComPtr<IBaseFilter> filter;
};
// Creates the source of the variant (false when it cannot be made) and loads the file (*reason, 0 on
// success). The 1080 source takes its program map from after the first audio packet with audioGate.
bool CreateM2TJobSource(bool is720, bool audioGate, const QString& path, M2TJobSource* out, int32_t* reason);

// The types of the demultiplexer's "Video" and "Audio" pins ("Vaux" carries transport payloads, see
// foundation/JobDemuxPins.h).
CMediaType M2TVideoPinType(bool is720, const std::vector<uint8_t>& sequenceHeader);
CMediaType M2TAudioPinType();

// The sound of a job that writes the pictures too: the demultiplexer's audio pin through the MPEG audio
// decoder and the sound placement against the first picture `pictures` (the layer or overlay) passes on,
// into the stage's multiplexer. `fail` reports a failed step; `toMux` is the text of the last one.
HRESULT ConnectM2TSound(IGraphBuilder* graph, CBurnInOutputStage& stage, IPin* audioPin, IBaseFilter* pictures,
                        const std::function<HRESULT(HRESULT, const QString&)>& fail, const QString& toMux);
