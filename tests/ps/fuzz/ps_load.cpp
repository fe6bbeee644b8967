// Program-stream parsing on arbitrary bytes: the demultiplexer's Load on a file of them (packs, packets,
// sequence headers, the audio and camera sub-streams, the GOP index), the GOP location, the worker's pack
// parser with its restamping and Meta runs, and the panel's texts of every record it delivers.
#include <sys/mman.h>
#include <unistd.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ps/PSDemultiplexor.h"
#include "ps/PSDemuxCore.h"
#include "ps/PSMetaPanel.h"

namespace {

class MemorySource : public ps::IByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> b) : m_b(b) {}
    int64_t Size() const override { return int64_t(m_b.size()); }
    int64_t ReadAt(int64_t pos, uint8_t* out, size_t n) override
    {
        if (pos < 0) __builtin_trap();
        if (pos >= Size()) return 0;
        const size_t take = std::min(n, m_b.size() - size_t(pos));
        std::copy_n(m_b.data() + pos, take, out);
        return int64_t(take);
    }

private:
    std::span<const uint8_t> m_b;
};

// Checks what the parser hands on and formats the panel of each Meta sample.
class CheckingSink : public ps::IPSDeliverySink {
public:
    explicit CheckingSink(std::span<const uint8_t> file) : m_file(file) {}
    void DeliverVideo(const uint8_t* d, size_t n, const REFERENCE_TIME*, bool) override { Touch(d, n); }
    void DeliverAudio(const uint8_t* d, size_t n, const REFERENCE_TIME*, bool) override { Touch(d, n); }
    void DeliverMeta(const uint8_t* d, size_t n, REFERENCE_TIME, bool) override
    {
        if (n != ps::kMetaHeaderSize && n != ps::kMetaSampleSize) __builtin_trap();
        ps::MetaHeader h;
        ps::ReadMetaHeader({d, n}, h);
        m_panel.StoreRecord(h, {d, n});
        m_panel.DeriveDate(h);
        m_panel.FormatTexts();
    }

    ps::CPSMetaPanel m_panel;

private:
    void Touch(const uint8_t* d, size_t n)
    {
        if (n == 0 || n > ps::kPackSize) __builtin_trap();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + d[i]);
    }
    std::span<const uint8_t> m_file;
};

void RunParser(std::vector<uint8_t>& file, const ps::PSStreamInfo& info, int32_t frameIndex, int64_t gopPts)
{
    CheckingSink sink(file);
    sink.m_panel.m_kind = 2;
    ps::PSPackParser parser(info, sink);
    parser.Begin(frameIndex, gopPts);
    MemorySource src(file);
    ps::PSIndexer indexer(src);
    auto next = [&](int64_t at, uint8_t* out, size_t n) { return indexer.NextVideoHead(at, out, n); };
    for (size_t at = 0; at < file.size(); at += ps::kPackSize) {
        const size_t n = std::min(ps::kPackSize, file.size() - at);
        parser.ProcessPack(std::span<uint8_t>(file).subspan(at, n), int64_t(at), next);
    }
    parser.EndOfFile(int64_t(file.size()));
}

// Load through the filter on a memory-backed file.
void LoadAsFile(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("ps", 0);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += size_t(w);
    }
    {
        ComPtr<PSDemultiplexor> demux(new PSDemultiplexor());
        int32_t reason = -1;
        demux->Load(QString::asprintf("/proc/self/fd/%d", fd), &reason);
        if (reason == 0) {
            // Repositioning while stopped: locate only.
            demux->SeekToPosition(demux->Duration() / 2, 3);
            demux->StepFrame(false);
            demux->StepGop(true);
            demux->StepFrame(true);
            demux->SeekToLastFrame();
            LONGLONG pos = 0;
            demux->GetCurrentPosition(&pos);
        }
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    MemorySource src(file);
    ps::PSIndexer indexer(src);
    ps::PSStreamInfo info;
    info.fileSize = int64_t(file.size());
    const int32_t reason = indexer.Load(info);
    if (reason == ps::kLoadOk) {
        for (int64_t at : {int64_t(0), info.fileSize / 3, info.fileSize / 2, info.fileSize - 1, info.fileSize + 5000}) {
            ps::GopInfo gop;
            int32_t index = 0;
            if (indexer.LocateGop(info, at, gop, index)) {
                if (gop.start < 0 || gop.start > info.fileSize || index < 0) __builtin_trap();
            }
        }
    }
    // The worker's parser runs whatever Load said: it must cope with any pack.
    RunParser(file, info, 1, info.firstGop.firstPts);
    // The filter's own Load wants a file of at least one block: repeat the bytes up to one.
    if (size > 0 && size < ps::kBlockSize * 2) {
        std::vector<uint8_t> big;
        while (big.size() < ps::kBlockSize) big.insert(big.end(), data, data + size);
        LoadAsFile(big.data(), big.size());
    }
    return 0;
}
