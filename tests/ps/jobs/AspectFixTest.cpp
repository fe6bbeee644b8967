// The program-stream aspect-ratio repair: packs built byte by byte for the rules of the rewrite, and the
// test media copied to the other aspect: same length, only the aspect bytes differ (cmp -l), and
// ffprobe's display aspect flips; failures, output = input and cancel leave the input as it was.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <set>
#include <sstream>

#include "platform/WindowMessages.h"
#include "ps/PSAspectFix.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsPackBuilder.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using namespace pstest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

QString QAspectFix(const std::string& s) { return QString::fromStdString(s); }

// Receives the fixer's completion message. Qt hands the window an event, event() passes it to
// DispatchWindowMessage first, and OnWindowMessage keeps its WPARAM, so the size of done also
// tells how many messages came.
class DoneWindow : public QObject, public CMessageTarget {
public:
    DoneWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<WPARAM> done;

protected:
    LRESULT OnWindowMessage(UINT message, WPARAM w, LPARAM) override
    {
        // The number must equal the one given to Start. The tests read a WPARAM of 0 as success
        // and 1 as failure.
        if (message == WM_APP + 12) done.push_back(w);
        return 0;
    }
};

struct FixRun {
    bool opened = false;
    int32_t stage = 0;
    std::vector<WPARAM> done;
};

// Runs one whole repair on the calling thread: open, create the output, start, then wait for the
// message. A failed Open returns before the output is created, so such a run leaves no file
// behind.
FixRun Fix(const std::string& in, const std::string& out, bool wide)
{
    FixRun r;
    DoneWindow window;
    CPSAspectRatioFixer x;
    r.opened = x.Open(QAspectFix(in));
    // Kept for the early return; a run that gets past Open overwrites it with the final stage
    // below.
    r.stage = x.Stage();
    if (!r.opened) return r;
    CNewOutputFile file;
    EXPECT_TRUE(file.Create(QAspectFix(out))) << out;
    x.SetOutput(std::move(file));
    x.m_wide = wide;
    EXPECT_TRUE(x.Start(&window, WM_APP + 12));
    QElapsedTimer t;
    t.start();
    // The message arrives through this thread's event loop, so events must be pumped while
    // waiting. After 60 seconds the loop gives up with done still empty, which the callers'
    // comparisons then report as a failure.
    while (window.done.empty() && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    r.done = window.done;
    r.stage = x.Stage();
    return r;
}

std::string Dar(const std::string& path)
{
    // The path stands in single quotes for the shell, so it must not contain one itself.
    std::string s = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio -of "
                               "csv=p=0 '" + path + "'");
    while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
    return s;
}

// A sequence header of 720 x 480 (aspect 4:3) with the matrices flags, then the given extensions.
std::vector<uint8_t> Sequence(uint8_t flags11, size_t matrixBytes, std::vector<uint8_t> extensions)
{
    // Width and height are packed as 12 bits each: 2D 01 E0 gives 0x2D0 = 720 and 0x1E0 = 480.
    // Byte 7, 0x24, has the aspect code 2 in its high nibble and the frame rate code 4 in its low
    // one.
    std::vector<uint8_t> s = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x12, 0x34, 0x20, flags11};
    // The fill has no zero byte, so no start code can appear inside the matrices.
    s.resize(s.size() + matrixBytes, 0x11);
    if (matrixBytes == 128) s[75] = 0x11; // bit 0 of byte 75: the second matrix follows
    s.insert(s.end(), extensions.begin(), extensions.end());
    return s;
}

TEST(PSAspectFix, RewritesEveryAspectStatementInsideThePack)
{
    const std::vector<uint8_t> seqExt = {0, 0, 1, 0xB5, 0x14, 0x8A, 0, 0x01, 0, 0};
    const std::vector<uint8_t> display = {0, 0, 1, 0xB5, 0x24, 0x05, 0x40, 0x87, 0x80}; // 540 x 480
    // The low bit of 0x25 announces three colour bytes, which move the size bytes from offset 5 of
    // the extension to offset 8.
    const std::vector<uint8_t> displayColour = {0, 0, 1, 0xB5, 0x25, 1, 1, 1, 0x05, 0x40, 0x87, 0x80};
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        // The value 2 announces a PTS, which makes the packet header five bytes longer.
        int flags;          // of the video packet
        // Offset of the four display size bytes, counted from the sequence header and not from the
        // three filler bytes put before it.
        size_t displayAt;   // in the payload; 0: none expected
    } cases[] = {
        {"display extension", Sequence(0x20, 0, {seqExt.begin(), seqExt.end()}), 2, 0},
        {"display after sequence extension", Sequence(0x20, 0, [&] {
             // The size bytes then lie behind the 12-byte header, the 10-byte sequence extension
             // and the first 5 bytes of the display extension, at 27.
             auto e = seqExt;
             e.insert(e.end(), display.begin(), display.end());
             return e;
         }()), 2, 12 + 10 + 5},
        {"colour description", Sequence(0x20, 0, displayColour), 2, 12 + 8},
        {"one matrix", Sequence(0x21, 64, display), 2, 76 + 5},
        {"both matrices", Sequence(0x22, 128, display), 2, 140 + 5},
        {"zero stuffing before", Sequence(0x20, 0, [&] {
             std::vector<uint8_t> e = {0, 0};
             e.insert(e.end(), display.begin(), display.end());
             return e;
         }()), 2, 12 + 2 + 5},
        {"no PTS", Sequence(0x20, 0, display), 0, 0},
    };
    for (const Case& c : cases) {
        for (bool wide : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " 16:9" : " 4:3"));
            PackBuilder b;
            b.flags = c.flags;
            b.pts = 9000;
            b.payload = {0x55, 0x55, 0x55}; // the header a few bytes in
            b.payload.insert(b.payload.end(), c.payload.begin(), c.payload.end());
            std::vector<uint8_t> pack = b.Build();
            const std::vector<uint8_t> before = pack;
            ASSERT_TRUE(ps::FixPackAspect(std::span<uint8_t, 2048>(pack.data(), 2048), wide));
            // 14 bytes of pack header, 9 of packet header and 5 of PTS put the payload at 28, the
            // sequence header at 31 and its aspect byte at 38.
            const size_t payload = 14 + 9 + (c.flags ? 5 : 0);
            const size_t s = payload + 3;
            std::set<size_t> changed;
            for (size_t i = 0; i < pack.size(); ++i)
                if (pack[i] != before[i]) changed.insert(i);
            // Without a PTS the pack must stay as it was, although the call still returns true.
            if (c.flags == 0) {
                EXPECT_TRUE(changed.empty());
                continue;
            }
            // The aspect code in the high nibble becomes 3 or 2, while the frame rate nibble 4
            // stays.
            EXPECT_EQ(pack[s + 7], uint8_t(wide ? 0x34 : 0x24));
            // Expected offsets are taken out of the set, so whatever remains is a stray write. For
            // 4:3 the byte already was 0x24 and is not in the set; erasing it then does nothing.
            changed.erase(s + 7);
            if (c.displayAt) {
                // The new size is the same for both aspects: 0B 42 0F 00 holds 720 and 480 as
                // 14-bit values with a marker bit between them.
                const size_t d = payload + 3 + c.displayAt;
                EXPECT_EQ(std::vector<uint8_t>(pack.begin() + long(d), pack.begin() + long(d + 4)),
                          (std::vector<uint8_t>{0x0B, 0x42, 0x0F, 0x00}));
                for (size_t i = d; i < d + 4; ++i) changed.erase(i);
            }
            // The message is evaluated only on failure, when the set has a first element to show.
            EXPECT_TRUE(changed.empty()) << *changed.begin();
        }
    }

    // Private stream 2: the camera's 'P' pack gets its flags; another is left alone.
    for (uint8_t first : {uint8_t(0x50), uint8_t(0x00)}) {
        PackBuilder b;
        b.streamId = 0xBF;
        b.payload.assign(100, 0x0A);
        std::vector<uint8_t> pack = b.Build();
        // This stream has no flag bytes after the 6-byte start code and length, so its payload
        // begins here.
        pack[14 + 6] = first;
        const std::vector<uint8_t> before = pack;
        ASSERT_TRUE(ps::FixPackAspect(std::span<uint8_t, 2048>(pack.data(), 2048), true));
        if (first == 0x50) {
            EXPECT_EQ(pack[14 + 28], uint8_t(before[14 + 28] | 0x40));
            EXPECT_EQ(pack[14 + 29], uint8_t((before[14 + 29] & 0x0F) | 0x10));
            // Works on the pack just made wide, so the high nibble has to go back from 1 to 0.
            ASSERT_TRUE(ps::FixPackAspect(std::span<uint8_t, 2048>(pack.data(), 2048), false));
            EXPECT_EQ(pack[14 + 29] >> 4, 0);
        } else {
            EXPECT_EQ(pack, before);
        }
    }

    // An extension that starts at byte 2037 or later is not examined (it would leave the pack).
    for (size_t at : {size_t(2036), size_t(2037)}) {
        PackBuilder b;
        b.flags = 2;
        b.payload = Sequence(0x20, 0, {});
        b.payload.resize(2048 - 28, 0x00); // zero stuffing up to the extension
        std::vector<uint8_t> pack = b.Build();
        // With colour bytes an extension takes 12 bytes: from 2036 it ends at 2047, the last byte
        // of the pack, and from 2037 it would pass the end.
        std::copy(display.begin(), display.end(), pack.begin() + long(at));
        ASSERT_TRUE(ps::FixPackAspect(std::span<uint8_t, 2048>(pack.data(), 2048), true));
        EXPECT_EQ(pack[at + 5] == 0x0B, at == 2036) << at;
    }
    std::vector<uint8_t> notAPack(2048, 0);
    EXPECT_FALSE(ps::FixPackAspect(std::span<uint8_t, 2048>(notAPack.data(), 2048), true));
}

TEST(PSAspectFix, CameraFilesFlipTheirDisplayAspectAndNothingElse)
{
    const std::string dir = ScratchDir("ps-aspect");
    struct Case {
        std::string input;
        bool wide;
        const char* before;
        const char* after;
    } cases[] = {
        {Variant("pal_ari.MOD"), true, "4:3", "16:9"},
        {Variant("ntsc_ari.MOD"), false, "16:9", "4:3"},
        {Media("psx_dispext.MOD"), true, "4:3", "16:9"},
        {Variant("pal_cutpack.MOD"), true, "4:3", "16:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string out = dir + "/fixed.MOD";
        const std::string sum = RunCommand("sha1sum < '" + c.input + "'");
        const FixRun r = Fix(c.input, out, c.wide);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        EXPECT_EQ(RunCommand("sha1sum < '" + c.input + "'"), sum);
        EXPECT_EQ(QFile(QAspectFix(out)).size(), QFile(QAspectFix(c.input)).size());
        EXPECT_EQ(Dar(c.input), c.before);
        EXPECT_EQ(Dar(out), c.after);
        // Each byte cmp finds is an aspect nibble of a sequence header or a display size byte after it.
        const auto original = ReadAll(c.input);
        std::istringstream diff(RunCommand("cmp -l '" + c.input + "' '" + out + "'"));
        size_t offset = 0;
        int a = 0, b = 0, count = 0;
        // cmp prints a decimal offset counted from 1 and two octal values, hence the switches of
        // base. A line "39 44 64" means index 38 changed from 0x24 to 0x34.
        while (diff >> offset >> std::oct >> a >> b >> std::dec) {
            ++count;
            const size_t i = offset - 1;
            const bool aspectByte = i >= 7 && original[i - 7] == 0 && original[i - 6] == 0 && original[i - 5] == 1 &&
                                    original[i - 4] == 0xB3;
            if (aspectByte) {
                EXPECT_EQ(a & 0x0F, b & 0x0F) << i; // the frame rate stays
                continue;
            }
            // Within a display extension: 00 00 01 B5 2x at most 11 bytes before.
            bool display = false;
            // Size bytes lie 5 to 8 bytes after the extension's start, or 8 to 11 with colour
            // bytes. The bound on i keeps the index from wrapping below zero.
            for (size_t back = 5; back <= 11 && back <= i; ++back) {
                const uint8_t* e = &original[i - back];
                display = display || (e[0] == 0 && e[1] == 0 && e[2] == 1 && e[3] == 0xB5 && (e[4] >> 4) == 2);
            }
            EXPECT_TRUE(display) << i;
        }
        // Without this an empty diff, from equal files or a failed cmp, would pass the loop
        // unchecked.
        EXPECT_GT(count, 0);
    }
}

TEST(PSAspectFix, FailuresCancelAndOutputAsInput)
{
    const std::string dir = ScratchDir("ps-aspect-fail");
    const std::string pal = Variant("pal_ari.MOD");
    const std::string sum = RunCommand("sha1sum < '" + pal + "'");
    struct Case {
        const char* what;
        std::string input;
        int32_t stage;
    } opens[] = {
        {"missing", dir + "/none.MOD", kStageOpen},
        {"folder", dir, kStageOpen},
        {"98,303 bytes", Variant("pal_98303.MOD"), kStageFormat},
    };
    for (const Case& c : opens) {
        const FixRun r = Fix(c.input, dir + "/x.MOD", true);
        EXPECT_FALSE(r.opened) << c.what;
        EXPECT_EQ(r.stage, c.stage) << c.what;
    }
    // A block without the pack start code, and a full disk: stage 6 and 4, nothing left.
    auto bytes = ReadAll(pal);
    // Offset 614,400 is the first byte of pack 300, so Open still succeeds and the damage is met
    // during the copy.
    bytes[300 * 2048] = 0x47;
    ASSERT_TRUE(WriteAll(dir + "/broken.MOD", bytes));
    const FixRun broken = Fix(dir + "/broken.MOD", dir + "/out.MOD", true);
    EXPECT_EQ(broken.done, std::vector<WPARAM>{1});
    EXPECT_EQ(broken.stage, kStageFormat);
    // This device can be opened, but writes to it fail with a full-disk error.
    const FixRun full = Fix(pal, "/dev/full", true);
    EXPECT_EQ(full.done, std::vector<WPARAM>{1});
    EXPECT_EQ(full.stage, kStageWrite);
    // The input held open cannot be created as the output.
    {
        // The fixer must stay alive here, since it is what holds the input open.
        CPSAspectRatioFixer x;
        ASSERT_TRUE(x.Open(QAspectFix(pal)));
        CNewOutputFile same;
        EXPECT_FALSE(same.Create(QAspectFix(pal)));
    }
    // Deleted while it copies: no message, no output.
    {
        // Twelve copies in a row keep the job busy long enough to be destroyed midway.
        std::vector<uint8_t> big;
        const auto one = ReadAll(pal);
        for (int i = 0; i < 12; ++i) big.insert(big.end(), one.begin(), one.end());
        ASSERT_TRUE(WriteAll(dir + "/long.MOD", big));
        // Declared outside the fixer's scope, so it outlives the fixer and would still receive a
        // message posted late.
        DoneWindow window;
        {
            CPSAspectRatioFixer x;
            ASSERT_TRUE(x.Open(QAspectFix(dir + "/long.MOD")));
            CNewOutputFile out;
            ASSERT_TRUE(out.Create(QAspectFix(dir + "/cancelled.MOD")));
            x.SetOutput(std::move(out));
            ASSERT_TRUE(x.Start(&window, WM_APP + 12));
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.done.empty());
    }
    EXPECT_EQ(RunCommand("sha1sum < '" + pal + "'"), sum);
    // Hidden files are listed too, so a leftover under a dot name would show. Just the two inputs
    // written by this test may remain.
    EXPECT_EQ(QDir(QAspectFix(dir)).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("broken.MOD"), QStringLiteral("long.MOD")}));
}

} // namespace
