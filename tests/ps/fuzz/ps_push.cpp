// The program-stream push source on arbitrary bytes: the load's scans (first GOP, sequence header,
// pictures, audio, the end pack, the block size), every fill to the end with its restamping and
// frame-information packs, a restart in the middle and the GOP search. A fill must never write past its
// sample, whatever the packs say.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ps/PSPushStream.h"

namespace {

class Bytes : public ps::IByteSource {
public:
    explicit Bytes(std::vector<uint8_t> b) : m_b(std::move(b)), m_view(m_b) {}
    int64_t Size() const override { return m_view.Size(); }
    int64_t ReadAt(int64_t pos, uint8_t* out, size_t n) override
    {
        if (pos < 0) __builtin_trap();
        return m_view.ReadAt(pos, out, n);
    }

private:
    std::vector<uint8_t> m_b;
    ps::CPSMemoryBytes m_view;
};

constexpr size_t kGuard = 64;

void FillAll(ps::CPSPushStream& s, std::vector<uint8_t>& buffer, int limit)
{
    const size_t size = size_t(s.SampleSize());
    for (int n = 0; n < limit; ++n) {
        std::memset(buffer.data() + size, 0xA5, kGuard);
        ps::PushFill fill;
        const HRESULT hr = s.Fill(buffer.data(), long(size), 1.0 + (n & 1), s.FileSize(), &fill);
        for (size_t i = 0; i < kGuard; ++i)
            if (buffer[size + i] != 0xA5) __builtin_trap();
        if (hr != S_OK) break;
        if (fill.length <= 0 || size_t(fill.length) > size || fill.length % long(ps::kPackSize) != 0) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The load wants at least one block: the bytes repeated up to a little more than one.
    std::vector<uint8_t> file;
    while (file.size() < ps::kBlockSize + 3 * ps::kPackSize) file.insert(file.end(), data, data + size);
    ps::CPSPushStream s;
    if (s.Load(std::make_unique<Bytes>(file)) != ps::kPushLoadOk) return 0;
    if (s.BlockSize() < int64_t(ps::kPackSize) || s.BlockSize() > int64_t(ps::kBlockSize)) __builtin_trap();
    std::vector<uint8_t> buffer(size_t(s.SampleSize()) + kGuard);
    s.MarkDiscontinuity();
    FillAll(s, buffer, 1000);
    for (int64_t at : {int64_t(0), s.FileSize() / 2, s.FileSize() - 1}) {
        int64_t position = at;
        int32_t count = 0;
        bool closed = false;
        if (s.FindGopBlock(position, count, closed) && (position < 0 || position > s.FileSize())) __builtin_trap();
    }
    s.ChangeStart(s.FileSize() / 2);
    FillAll(s, buffer, 3);
    s.ResetReadingState(s.SeekingStart());
    s.MarkDiscontinuity();
    FillAll(s, buffer, 1000);
    return 0;
}
