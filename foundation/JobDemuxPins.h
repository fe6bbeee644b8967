#pragma once
// The output pins a file job asks of the platform's MPEG-2 demultiplexer: a pin of a media type that
// carries one transport-stream PID (AVCHD, HDV) or one program-stream id (program stream), with the
// failure texts "Could not create/query/assign <what> pin" the jobs share, and the pin types the
// families have alike.
#include <QString>
#include <functional>
#include <vector>

#include "platform/mpeg2/Mpeg2Demultiplexer.h"

class CJobDemuxPins {
public:
    // `fail` keeps a text as the job's failure and returns the result it is given.
    using FailFn = std::function<HRESULT(HRESULT, const QString&)>;
    CJobDemuxPins(IMpeg2Demultiplexer* demux, FailFn fail) : m_demux(demux), m_fail(std::move(fail)) {}

    // A pin of the type with the PID mapped to it as elementary-stream content. `what` names the pin in
    // the failure text.
    HRESULT AddPid(const CMediaType& type, const QString& name, ULONG pid, const QString& what, ComPtr<IPin>* pin);
    // A pin of the type with the stream id mapped to it as elementary-stream content; private stream 1
    // (0xBD) keeps only the sub-stream and drops `dataOffset` bytes of each payload, the others keep every
    // packet.
    HRESULT AddStreamId(const CMediaType& type, const QString& name, uint8_t stream, uint32_t substream,
                        int dataOffset, const QString& what, ComPtr<IPin>* pin);

    // "Could not create audio pin" and its kin: step 1 create, 2 query the map, 3 map.
    static QString FailureText(int step, const QString& what);

    // Transport payloads without a format (the Vaux packets of AVCHD and HDV).
    static CMediaType TransportStreamType();
    // MPEG-2 video with the coded size, the display aspect and the sequence header.
    static CMediaType Mpeg2VideoType(int width, int height, uint32_t aspectX, uint32_t aspectY, int profile,
                                     int level, const std::vector<uint8_t>& sequenceHeader);

private:
    // Creates the pin and returns its failed step (0 when it was made) with the call's result in *hr.
    int Create(const CMediaType& type, const QString& name, ComPtr<IPin>* pin, HRESULT* hr);
    HRESULT Done(int step, HRESULT hr, const QString& what);

    IMpeg2Demultiplexer* m_demux;
    FailFn m_fail;
};
