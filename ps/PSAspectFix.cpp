/*
 * Restates the display aspect of a program stream without moving a byte: packs are patched in
 * place, then written out in order. FixPackAspect looks at the first packet after the pack and
 * system headers and hands video sequence headers to FixSequence, which goes on to the extensions
 * behind them. Open has to succeed before Run, since it stores the handle and size that Run reads
 * with.
 */
#include "ps/PSAspectFix.h"

#include <new>
#include <vector>

#include "foundation/LastError.h"
#include "ps/PSDemuxCore.h"
#include "ps/PSPacks.h"

namespace {

constexpr size_t kWalkEnd = 2037; // an extension start at or past this leaves no 11 bytes in the pack

bool StartCode(const uint8_t* p, uint8_t code) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code; }

void FixSequence(std::span<uint8_t, 2048> pack, size_t s, bool wide)
{
    uint8_t* b = pack.data();
    // Width and height are 12 bits each over three bytes: 2D 02 40 gives 0x2D0 = 720 and 0x240 =
    // 576.
    const uint32_t h = (uint32_t(b[s + 4]) << 4) | (b[s + 5] >> 4);
    const uint32_t v = (uint32_t(b[s + 5] & 0x0F) << 8) | b[s + 6];
    b[s + 7] = uint8_t((b[s + 7] & 0x0F) | (wide ? 0x30 : 0x20));
    size_t length = 12;
    // A first matrix of 64 bytes pushes the second one's flag to the last bit of byte 75, so the
    // header takes 12 + 64 = 76 bytes, or 140 with both.
    if (b[s + 11] & 2) {
        if (s + 75 >= pack.size()) return; // the matrices run past the pack: no extension to reach
        length = (b[s + 75] & 1) ? 140 : 76;
    } else if (b[s + 11] & 1) {
        length = 76;
    }
    for (size_t r = s + length; r < kWalkEnd;) {
        if (b[r] != 0 || b[r + 1] != 0) return;
        // Zero bytes may pad the gap before a start code, so they are stepped over singly.
        if (b[r + 2] == 0) {
            ++r;
            continue;
        }
        if (b[r + 2] != 1 || b[r + 3] != 0xB5) return;
        switch (b[r + 4] >> 4) {
        case 1: r += 10; break;
        case 2: {
            const bool colour = b[r + 4] & 1;
            // With the largest r, 2036, and the colour bytes present, d[3] is byte 2047, the last
            // of the pack.
            uint8_t* d = b + r + (colour ? 8 : 5);
            // Both sizes take 14 bits with a marker bit between them: 720 x 576 is written as 0B
            // 42 12 00.
            d[0] = uint8_t(h >> 6);
            d[1] = uint8_t(((h & 0x3F) << 2) | 0x02 | ((v >> 13) & 1));
            d[2] = uint8_t((v >> 5) & 0xFF);
            d[3] = uint8_t((v & 0x1F) << 3);
            r += colour ? 12 : 9;
            break;
        }
        case 5: {
            const int mode = (b[r + 4] >> 2) & 3;
            r += mode == 1 ? 11 : mode == 3 ? 6 : 4;
            break;
        }
        default: return;
        }
    }
}

} // namespace

namespace ps {

bool FixPackAspect(std::span<uint8_t, 2048> pack, bool wide)
{
    uint8_t* b = pack.data();
    if (!StartCode(b, 0xBA)) return false;
    size_t p = 14 + (b[13] & 7);
    if (b[p] != 0) return true;
    if (p + 6 <= pack.size() && StartCode(b + p, 0xBB)) p += 6 + ((size_t(b[p + 4]) << 8) | b[p + 5]);
    // The system header's length can carry p past the pack, so the bound is tested before the
    // reads at p; a pack with nothing to patch still succeeds.
    if (p + 9 > pack.size() || b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) return true;
    const uint8_t id = b[p + 3];
    if (id == 0xE0 && (b[p + 7] >> 6) != 0) {
        const size_t q = p + 9 + b[p + 8];
        for (size_t s = q; s < q + kSequenceSearch && s + 12 <= pack.size(); ++s)
            if (StartCode(b + s, 0xB3)) FixSequence(pack, s, wide);
    } else if (id == 0xBF && b[p + 6] == 0x50 && p + 29 < pack.size()) {
        b[p + 28] |= 0x40;
        b[p + 29] = uint8_t((b[p + 29] & 0x0F) | (wide ? 0x10 : 0x00));
    }
    return true;
}

} // namespace ps

// Run uses members of this class, which are already gone when the base destructor runs.
CPSAspectRatioFixer::~CPSAspectRatioFixer() { Halt(); }

bool CPSAspectRatioFixer::Open(const QString& path)
{
    m_path = path;
    UniqueFileHandle file(OpenFileForRead(path));
    if (!file) return Fail(kStageOpen, GetLastError());
    const LONGLONG size = SeekFile(FILE_END, file.get(), 0);
    if (size < 0) return Fail(kStageRead, GetLastError());
    if (size < int64_t(ps::kBlockSize)) return Fail(kStageFormat);
    std::vector<uint8_t> block;
    try {
        block.resize(ps::kBlockSize);
    } catch (const std::bad_alloc&) {
        return Fail(kStageMemory);
    }
    ps::CPSFileBytes bytes(file.get(), size);
    const int64_t got = bytes.ReadAt(0, block.data(), block.size());
    if (got < 0) return Fail(kStageRead, GetLastError());
    if (got < ps::kSmallestRead) return Fail(kStageFormat);
    m_fileSize = size;
    m_totalPacks = size / int64_t(ps::kPackSize);
    // Stored last, so a first Open that fails leaves no handle and Run refuses to start.
    m_file = std::move(file);
    return true;
}

bool CPSAspectRatioFixer::Run()
{
    SetProgress(0);
    if (!m_file) return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    // The input as its own output would be destroyed by the rename.
    if (IsSameFile(m_path, OutputPath())) return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    std::vector<uint8_t> block;
    try {
        block.resize(ps::kBlockSize);
    } catch (const std::bad_alloc&) {
        return Fail(kStageMemory);
    }
    ps::CPSFileBytes bytes(m_file.get(), m_fileSize);
    int64_t packs = 0;
    for (int64_t pos = 0;;) {
        if (Cancelled()) return false;
        const int64_t got = bytes.ReadAt(pos, block.data(), block.size());
        if (got < 0) return Fail(kStageRead, GetLastError());
        if (got == 0) return true;
        for (size_t at = 0; at + ps::kPackSize <= size_t(got); at += ps::kPackSize) {
            if (!ps::FixPackAspect(std::span<uint8_t, 2048>(block.data() + at, 2048), m_wide))
                return Fail(kStageFormat);
            SetProgress(++packs);
            if (Cancelled()) return false;
        }
        // Writes all the bytes read, including a tail shorter than a pack, so the output keeps the
        // input's length.
        if (!WriteOutput(block.data(), size_t(got))) return false;
        pos += got;
    }
}
