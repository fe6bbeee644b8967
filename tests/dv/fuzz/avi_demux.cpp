// Fuzz target: the AVI demultiplexer's opening and index walks over arbitrary bytes, then a read of
// every chunk its tables point at, into buffers of the pins' sizes.
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdint>
#include <unistd.h>
#include <vector>

#include "dv/AviDemuxFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QString path = QDir::tempPath() + QString("/vokt_fuzz_avi_demux_%1.avi").arg(getpid());
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    CAviDemuxFile demux;
    int32_t reason = -1;
    demux.Open(path, &reason);
    if (reason == AVIOPEN_OK) {
        std::vector<uint8_t> buf(demux.VideoBufferSize());
        for (const auto& [time, offset] : demux.Video().table)
            if (offset != AviStreamRecord::kNoData) demux.ReadChunk(offset, buf.data(), uint32_t(buf.size()), 0);
        std::vector<uint8_t> abuf(demux.AudioBufferSize());
        for (const auto& [time, offset] : demux.Audio().table)
            if (offset != AviStreamRecord::kNoData) demux.ReadChunk(offset, abuf.data(), uint32_t(abuf.size()), 4);
    }
    QFile::remove(path);
    return 0;
}
