#pragma once
// What the program-stream jobs build alike: the media types and stream ids of the platform MPEG-2
// demultiplexer's "Audio" and "Vaux" pins, the audio branch of an AVI or WMV output (a sizer
// for AC-3 passed through and for LPCM, the chosen AC-3 decoder, the MPEG audio decoder), and the
// resolving of the recording date's source.
#include <QString>
#include <vector>

#include "foundation/GraphJob.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "ps/PSDateSources.h"
#include "ps/PSDemuxCore.h"

class CPSSource;

namespace ps {

struct JobAudio {
    int kind = kAudioAc3;
    int dataOffset = 0; // bytes of every packet's payload before its sound
    int sampleRate = 48000, bitRate = 0, bits = 0, channels = 2;
};

// The sound of a loaded source as the "Audio" pin maps it.
JobAudio ReadJobAudio(const CPSSource& source);

// The "Audio" pin's type and its stream and sub-stream; false for an unknown kind.
bool AudioPinType(const JobAudio& a, CMediaType* type, uint8_t* stream, uint32_t* substream);

// The audio branch of an AVI or WMV output behind the "Audio" pin: its output pin goes to *out. Each
// failing step stores its text in the job. `swap` is set for LPCM; `pack` packs LPCM for the encoder.
HRESULT BuildAudioBranch(CGraphJob& job, IGraphBuilder* graph, IPin* audioPin, int kind, bool decodeAc3,
                         REFCLSID ac3Decoder, const QString& ac3Name, bool pack, ComPtr<IPin>* out);

// The source of the recording date for a file: kind as the options ask (2, 4, 6, 7, 8, 9), replaced
// by the kind used, 1 when none can be had; the date and the .THM values go to *dates.
int32_t ResolveJobDateSource(int32_t kind, bool streamHasRecords, const QString& path, PSDateSource* dates);

} // namespace ps
