// Picture memory kept for the next picture: handed out again only once nothing holds it, within its bound,
// to the renderers' pictures and to the samples their upstream filters write into.
#include <QApplication>
#include <QWidget>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/codecs/CodecIds.h"
#include "platform/render/PictureMemory.h"
#include "platform/render/RendererInterfaces.h"
#include "platform/render/VideoRenderer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;
using vokt::render::CPictureAllocator;
using vokt::render::CPictureMemory;

// A picture is written where it lies; its memory goes to the next picture of its size only when the last
// copy of it is gone, never while a copy (the widget's, a caller's) still shows it.
TEST(renderPictureMemory, AnImageIsReusedOnlyOnceItsLastCopyIsGone)
{
    const int w = 97, h = 13; // a size no other picture of the process has
    QImage a = CPictureMemory::Image(w, h);
    ASSERT_FALSE(a.isNull());
    EXPECT_EQ(a.format(), QImage::Format_RGB32);
    EXPECT_EQ(a.bytesPerLine(), w * 4);
    const uchar *block = a.constBits();
    EXPECT_EQ(a.bits(), block);
    a.fill(Qt::red);
    QImage held = a;
    a = QImage();
    QImage other = CPictureMemory::Image(w, h);
    EXPECT_NE(other.constBits(), block);
    EXPECT_EQ(held.pixel(w - 1, h - 1), qRgb(255, 0, 0));
    held = QImage();
    const QImage again = CPictureMemory::Image(w, h);
    EXPECT_EQ(again.constBits(), block);
    EXPECT_TRUE(CPictureMemory::Image(0, h).isNull());
}

// What the store keeps unused stays within its bound: the oldest blocks let go are freed first.
TEST(renderPictureMemory, TheStoreKeepsNoMoreThanItsBound)
{
    const int w = 4096, h = 1024; // 16 MiB each
    std::vector<QImage> pictures;
    for (size_t kept = 0; kept <= CPictureMemory::kKeptBytes + (16u << 20); kept += 16u << 20)
        pictures.push_back(CPictureMemory::Image(w, h));
    for (const QImage &p : pictures)
        ASSERT_FALSE(p.isNull());
    const uchar *last = pictures.back().constBits();
    pictures.clear();
    EXPECT_LE(CPictureMemory::KeptBytes(), CPictureMemory::kKeptBytes);
    EXPECT_GE(CPictureMemory::KeptBytes(), CPictureMemory::kKeptBytes - (16u << 20));
    // The block let go last is among those kept.
    EXPECT_EQ(CPictureMemory::Image(w, h).constBits(), last);
}

// Blocks of whole large pictures are mapped by themselves on huge-page boundaries: every byte is
// theirs to write, and a block let go goes to the next picture of its size.
TEST(renderPictureMemory, LargeBlocksLieOnHugePageBoundariesAndAreReused)
{
    for (const size_t bytes : {size_t(1) << 20, (size_t(3) << 20) + 123, size_t(1920) * 1088 * 4 + 64}) {
        SCOPED_TRACE(bytes);
        uint8_t *block = CPictureMemory::Take(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (uintptr_t(2) << 20), 0u);
        std::fill(block, block + bytes, uint8_t(0x5A));
        EXPECT_EQ(block[bytes - 1], 0x5A);
        CPictureMemory::Give(block, bytes);
        uint8_t *again = CPictureMemory::Take(bytes);
        EXPECT_EQ(again, block);
        CPictureMemory::Give(again, bytes);
    }
}

// A new large block is made present at once when it is to be written, and left alone when it may never
// be (a renderer's samples, which a decoder handing its pictures over does not write): none of its pages
// is resident until written. Sizes no other test takes, so the blocks are new.
TEST(renderPictureMemory, ANewBlockIsMadePresentOnlyWhenAskedTo)
{
    auto residentPages = [](const uint8_t *block, size_t bytes) {
        const size_t page = 4096;
        const size_t pages = (bytes + page - 1) / page;
        std::vector<unsigned char> in(pages);
        EXPECT_EQ(mincore(const_cast<uint8_t *>(block), pages * page, in.data()), 0);
        return size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
    };
    const size_t bytes = (size_t(5) << 20) + 4096 * 3;
    uint8_t *untouched = CPictureMemory::Take(bytes, false);
    ASSERT_NE(untouched, nullptr);
    EXPECT_EQ(residentPages(untouched, bytes), 0u);
    untouched[0] = 1;
    EXPECT_GT(residentPages(untouched, bytes), 0u);
    uint8_t *present = CPictureMemory::Take(bytes + 4096);
    ASSERT_NE(present, nullptr);
    // Kernels before 5.14 refuse the request: the pages then come as they are written.
    if (residentPages(present, bytes + 4096) == 0)
        GTEST_SKIP() << "the kernel does not make pages present on request";
    EXPECT_EQ(residentPages(present, bytes + 4096), (bytes + 4096 + 4095) / 4096);
    CPictureMemory::Give(untouched, bytes);
    CPictureMemory::Give(present, bytes + 4096);
}

// The renderer's allocator: samples aligned as asked (after their prefix), and the memory of an allocator
// gone goes to the next one of the same properties.
TEST(renderPictureMemory, TheAllocatorsMemoryGoesToTheNextAllocator)
{
    auto samplePointer = [](long prefix) -> uintptr_t {
        ComPtr<CPictureAllocator> alloc(new CPictureAllocator());
        ALLOCATOR_PROPERTIES want{3, 100003, 128, prefix}, got{};
        EXPECT_EQ(alloc->SetProperties(&want, &got), S_OK);
        EXPECT_EQ(alloc->Commit(), S_OK);
        ComPtr<IMediaSample> s;
        EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        BYTE *p = nullptr;
        s->GetPointer(&p);
        EXPECT_GE(s->GetSize(), 100003);
        std::fill(p - prefix, p + s->GetSize(), BYTE(0x7E)); // the prefix and the buffer are ours to write
        s = nullptr;
        alloc->Decommit();
        return reinterpret_cast<uintptr_t>(p);
    };
    for (long prefix : {0L, 24L}) {
        SCOPED_TRACE(prefix);
        const uintptr_t first = samplePointer(prefix);
        EXPECT_EQ(first % 128, 0u);
        EXPECT_EQ(samplePointer(prefix), first);
    }
}

// A renderer built after another one was released converts its first picture into the memory the first
// let go, and the picture is right: nothing of the first renderer keeps its pictures alive.
TEST(renderPictureMemory, TheNextRendererTakesTheMemoryTheLastLetGo)
{
    auto firstPicture = []() -> uintptr_t {
        QWidget window;
        window.resize(400, 300);
        window.show();
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 322, 241, 4));
        auto renderer = Create(CLSID_VideoMixingRenderer9);
        auto cfg = renderer.As<IVMRFilterConfig9>();
        EXPECT_EQ(cfg->SetRenderingMode(VMR9Mode_Windowless), S_OK);
        EXPECT_EQ(renderer.As<IVMRWindowlessControl9>()->SetVideoClippingWindow(&window), S_OK);
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(renderer.Get(), "Renderer");
        EXPECT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);
        EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
        OAFilterState st = 0;
        EXPECT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        QApplication::processEvents();
        const QImage shown = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get())->CurrentImage();
        EXPECT_EQ(shown.size(), QSize(322, 241));
        const uintptr_t at = reinterpret_cast<uintptr_t>(shown.constBits());
        // The pattern's frame 0 (bottom-up) against the picture (top-down), colour bytes only.
        const auto frame = source->Frame(0);
        int wrong = 0;
        for (int y = 0; y < 241; ++y)
            for (int x = 0; x < 322; ++x) {
                const uint8_t *p = frame.data() + (size_t(240 - y) * 322 + x) * 4;
                const QRgb px = shown.pixel(x, y);
                wrong += qBlue(px) != p[0] || qGreen(px) != p[1] || qRed(px) != p[2];
            }
        EXPECT_EQ(wrong, 0);
        g.control->Stop();
        return at;
    };
    const size_t kept = CPictureMemory::KeptBytes();
    const uintptr_t first = firstPicture();
    QApplication::processEvents();
    // The picture came back, and so did the block the source's samples were written into.
    EXPECT_GE(CPictureMemory::KeptBytes(), kept + 2 * size_t(322 * 241 * 4));
    EXPECT_EQ(firstPicture(), first);
}

// A YUV picture shown scaled is scaled as it is painted: connecting readies no image at its own size (its
// memory would be made present beside the first picture's decoding for nothing). Shown at its own size,
// the image is readied as before.
TEST(renderPictureMemory, AnImageAtItsOwnSizeIsReadiedOnlyWhenShownSo)
{
    struct Case {
        int width, height;
        bool readied;
    };
    for (const Case c : {Case{646, 482, false}, Case{398, 298, true}}) {
        SCOPED_TRACE(c.width);
        // Blocks of the size kept from before (a repeated run) are held meanwhile, so the store starts
        // without one.
        std::vector<QImage> held;
        while (CPictureMemory::KeepsImage(c.width, c.height))
            held.push_back(CPictureMemory::Image(c.width, c.height));
        {
            QWidget window;
            window.resize(398, 298);
            window.show();
            TestGraph g;
            auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_I420, c.width, c.height, 2));
            auto renderer = Create(CLSID_VideoMixingRenderer9);
            auto cfg = renderer.As<IVMRFilterConfig9>();
            ASSERT_EQ(cfg->SetRenderingMode(VMR9Mode_Windowless), S_OK);
            auto control = renderer.As<IVMRWindowlessControl9>();
            ASSERT_EQ(control->SetVideoClippingWindow(&window), S_OK);
            const RECT whole{0, 0, 398, 298};
            ASSERT_EQ(control->SetVideoPosition(nullptr, &whole), S_OK);
            g.graph->AddFilter(source.Get(), "Source");
            g.graph->AddFilter(renderer.Get(), "Renderer");
            ASSERT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);
            g.graph->RemoveFilter(renderer.Get());
            g.graph->RemoveFilter(source.Get());
        } // the renderer waits for its readying as it goes
        QApplication::processEvents();
        EXPECT_EQ(CPictureMemory::KeepsImage(c.width, c.height), c.readied);
    }
}
