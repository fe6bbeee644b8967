#include "platform/render/PictureMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

namespace vokt::render
{

namespace
{

struct Block {
    uint8_t *data;
    size_t bytes;
};

struct Store {
    std::mutex lock;
    std::deque<Block> kept; // guarded by lock: the most recently given back last
    size_t keptBytes = 0;   // guarded by lock
};

Store &TheStore()
{
    // Never destroyed: images may be let go by threads still running at exit.
    static Store *s = new Store;
    return *s;
}

size_t Rounded(size_t bytes)
{
    return (bytes + CPictureMemory::kAlignment - 1) / CPictureMemory::kAlignment * CPictureMemory::kAlignment;
}

struct ImageBlock {
    uint8_t *data;
    size_t bytes;
};

void ReleaseImageBlock(void *info)
{
    auto *b = static_cast<ImageBlock *>(info);
    CPictureMemory::Give(b->data, b->bytes);
    delete b;
}

// Blocks of a whole large picture are mapped by themselves on huge-page boundaries, asking for huge
// pages, with their pages made present in one call: on a virtual machine the first touch of each fresh
// small page costs a trap of several microseconds (in the host as well as here), which for a 1080-line
// picture comes to more than decoding it.
constexpr size_t kMappedFrom = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

size_t PageRounded(size_t bytes)
{
    const size_t page = 4096;
    return (bytes + page - 1) / page * page;
}

uint8_t *NewBlock(size_t bytes, bool present)
{
    if (bytes < kMappedFrom)
        return static_cast<uint8_t *>(std::aligned_alloc(CPictureMemory::kAlignment, bytes));
    const size_t length = PageRounded(bytes);
    void *p = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t block = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (block > start)
        munmap(p, block - start);
    if (const size_t tail = kHugePage - (block - start); tail > 0)
        munmap(reinterpret_cast<void *>(block + length), tail);
    // Either may be refused (huge pages off, an older kernel): the pages then come as before.
    madvise(reinterpret_cast<void *>(block), length, MADV_HUGEPAGE);
    if (present)
        madvise(reinterpret_cast<void *>(block), length, MADV_POPULATE_WRITE);
    return reinterpret_cast<uint8_t *>(block);
}

void FreeBlock(uint8_t *block, size_t bytes)
{
    if (bytes < kMappedFrom)
        std::free(block);
    else
        munmap(block, PageRounded(bytes));
}

} // namespace

uint8_t *CPictureMemory::Take(size_t bytes, bool present)
{
    bytes = Rounded(bytes);
    if (bytes == 0)
        return nullptr;
    {
        Store &s = TheStore();
        std::lock_guard lk(s.lock);
        for (auto it = s.kept.rbegin(); it != s.kept.rend(); ++it) {
            if (it->bytes == bytes) {
                uint8_t *data = it->data;
                s.keptBytes -= bytes;
                s.kept.erase(std::next(it).base());
                return data;
            }
        }
    }
    return NewBlock(bytes, present);
}

void CPictureMemory::Give(uint8_t *block, size_t bytes)
{
    if (!block)
        return;
    bytes = Rounded(bytes);
    if (bytes > kKeptBytes) {
        FreeBlock(block, bytes);
        return;
    }
    Store &s = TheStore();
    std::deque<Block> drop;
    {
        std::lock_guard lk(s.lock);
        s.kept.push_back({block, bytes});
        s.keptBytes += bytes;
        // The oldest go first: sizes no longer in use fall out as the current ones come back.
        while (s.keptBytes > kKeptBytes) {
            drop.push_back(s.kept.front());
            s.keptBytes -= s.kept.front().bytes;
            s.kept.pop_front();
        }
    }
    for (const Block &b : drop)
        FreeBlock(b.data, b.bytes);
}

namespace
{

// The block an image of that size takes.
size_t ImageBytes(int width, int height)
{
    return size_t(width) * 4 * size_t(height) + 64;
}

} // namespace

bool CPictureMemory::KeepsImage(int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    const size_t bytes = Rounded(ImageBytes(width, height));
    Store &s = TheStore();
    std::lock_guard lk(s.lock);
    return std::any_of(s.kept.begin(), s.kept.end(), [bytes](const Block &b) { return b.bytes == bytes; });
}

QImage CPictureMemory::Image(int width, int height)
{
    if (width <= 0 || height <= 0)
        return QImage();
    const size_t line = size_t(width) * 4;
    const size_t bytes = ImageBytes(width, height);
    auto *info = new (std::nothrow) ImageBlock{Take(bytes), bytes};
    if (!info)
        return QImage();
    if (!info->data) {
        delete info;
        return QImage();
    }
    QImage img(info->data, width, height, qsizetype(line), QImage::Format_RGB32, ReleaseImageBlock, info);
    if (img.isNull()) {
        ReleaseImageBlock(info);
        return QImage();
    }
    return img;
}

size_t CPictureMemory::KeptBytes()
{
    Store &s = TheStore();
    std::lock_guard lk(s.lock);
    return s.keptBytes;
}

CPictureAllocator::CPictureAllocator() : CMemAllocator("picture allocator") {}

CPictureAllocator::~CPictureAllocator()
{
    CAutoLock lock(&m_Lock);
    ReleaseBlock();
}

void CPictureAllocator::ReleaseBlock()
{
    DeleteFreeSamples();
    CPictureMemory::Give(m_block, m_blockBytes);
    m_block = nullptr;
    m_blockBytes = 0;
}

HRESULT CPictureAllocator::Alloc()
{
    CAutoLock lock(&m_Lock);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE)
        return S_OK;
    ReleaseBlock();
    const long long span = static_cast<long long>(m_lSize) + m_lPrefix;
    const long long total = span * m_lCount;
    const size_t align = size_t(std::max(1L, m_lAlignment));
    if (total <= 0 || total > (4ll << 30))
        return E_OUTOFMEMORY;
    const size_t bytes = size_t(total) + align;
    // A decoder that hands its pictures over as decoded (IDecodedPictureInput) writes none of these
    // samples: their pages come only if something is written into them.
    m_block = CPictureMemory::Take(bytes, false);
    if (!m_block)
        return E_OUTOFMEMORY;
    m_blockBytes = bytes;
    BYTE *base = m_block;
    const uintptr_t mis = reinterpret_cast<uintptr_t>(base + m_lPrefix) % align;
    if (mis)
        base += align - mis;
    for (long i = 0; i < m_lCount; ++i) {
        HRESULT shr = S_OK;
        AddFree(new CMediaSample("Picture sample", this, &shr, base + i * span + m_lPrefix, m_lSize));
        ++m_lAllocated;
    }
    m_bChanged = false;
    return S_OK;
}

} // namespace vokt::render
