#pragma once
// Memory for whole pictures, kept when a picture is let go and handed to the next picture of the same
// size: the first write to freshly mapped memory takes a page fault per page, which for a 1080-line
// picture costs several times the conversion that fills it. Blocks of every renderer of the process go
// back to one store, so a graph built anew (another file, a changed display) reuses the last one's.
#include <QImage>
#include <cstddef>
#include <cstdint>

#include "platform/graph/MediaSample.h"

namespace vokt::render
{

class CPictureMemory
{
public:
    // Most bytes the store keeps unused; beyond it a block let go is freed.
    static constexpr size_t kKeptBytes = 48u << 20;
    // Blocks start on this alignment.
    static constexpr size_t kAlignment = 64;

    // A block of exactly `bytes` (rounded up to the alignment): a kept one of that size, else a new one.
    // A new large one has its pages made present at once unless `present` is false (memory that may
    // never be written: its pages then come as they are first written). Null when there is no memory.
    static uint8_t *Take(size_t bytes, bool present = true);
    // Hands a block from Take back (null does nothing).
    static void Give(uint8_t *block, size_t bytes);

    // An image of its own block (RGB32 rows), which goes back to the store when the last copy of the
    // image is gone. Null when there is no memory.
    static QImage Image(int width, int height);
    // Whether the store keeps a block for such an image now.
    static bool KeepsImage(int width, int height);

    // Bytes kept unused now (tests, diagnostics).
    static size_t KeptBytes();
};

// The allocator a video renderer offers its upstream filter: the samples' memory comes from the picture
// store and goes back to it, so a decoder that writes into it writes, after the first graph, into memory
// already mapped.
class CPictureAllocator : public CMemAllocator
{
public:
    CPictureAllocator();
    ~CPictureAllocator() override;

protected:
    HRESULT Alloc() override;

private:
    void ReleaseBlock();
    uint8_t *m_block = nullptr; // guarded by m_Lock
    size_t m_blockBytes = 0;    // guarded by m_Lock
};

} // namespace vokt::render
