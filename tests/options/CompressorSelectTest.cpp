// "Select AVI Video Compressor" over the real catalogue: the entries it offers with their FourCC labels,
// each of them really writing a 1920x1080 AVI through our AVI Mux that ffprobe reads with that FourCC; a
// stored name it does not know; Cancel while the scan is inside a compressor; the denied ids.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "foundation/CodecUtils.h"
#include "options/OutputCompressorSelect.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoCompressorFilter.h"
#include "platform/graph/FilterGraph.h"
#include "tests/common/TestSupport.h"
#include "tests/options/DecoderTestSupport.h"
#include "tests/platform/avi/AviGraphUtil.h"
#include "tests/platform/codecs/PatternSource.h"
#include "tests/common/Waiting.h"

using namespace decoders_test;

namespace
{

// Runs the dialog; `ready` runs once the list is filled (or at once with `early`), inside the dialog's loop.
int RunDialog(COutputCompressorSelect &d, std::function<void()> ready, bool early = false)
{
    // Set before ready runs, because ready may let events through and the timer could then call it
    // a second time.
    bool done = false;
    QTimer poll;
    QElapsedTimer t;
    t.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Ticks that arrive before the dialog is on screen are ignored, so ready never clicks in a
        // dialog that is not yet running.
        if (done || !d.isVisible())
            return;
        // After 60 seconds ready runs even without a filled list, so its checks and clicks still
        // get a chance to end the dialog.
        if (early || d.m_listReady || t.elapsed() > 60000) {
            done = true;
            ready();
        }
    });
    // The timer starts before DoModal because that call blocks; its ticks are delivered by the
    // dialog's own event loop. The timer is local, so it stops when this function returns.
    poll.start(10);
    return d.DoModal();
}

QString PicturesDir()
{
    // With the build directory set, the pictures go to a fixed folder below it; otherwise they go
    // to a scratch directory.
    const char *dir = std::getenv("VOKT_BUILD_DIR");
    const QString folder = dir ? QString::fromLocal8Bit(dir) + QStringLiteral("/option-pages")
                               : QString::fromStdString(vokt::test::ScratchDir("option-pages"));
    QDir().mkpath(folder);
    return folder;
}

// The lowest byte is the first character, as usual for a FourCC: 0x47504A4D gives 4D, 4A, 50, 47
// and so "MJPG".
QString FourCCText(uint32_t code)
{
    QString s;
    for (int i = 0; i < 4; ++i)
        s += QChar(char((code >> (8 * i)) & 0xFF));
    return s;
}

// Two 1920x1080 RGB frames through the compressor into an AVI by our AVI Mux and file writer.
bool WriteThroughAviMux(const QString &compressorName, const std::string &path)
{
    ComPtr<IBaseFilter> compressor;
    if (!FindVideoCompressorByName(compressorName, &compressor) || !compressor)
        return false;
    vokt::test::AviTestGraph g;
    auto source = ComPtr<vokt::test::CPatternSource>(new vokt::test::CPatternSource(MEDIASUBTYPE_RGB24, 1920, 1080, 2));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(compressor.Get(), "Compressor");
    auto mux = g.Add(CLSID_AviDest, "AVI Mux");
    auto writer = g.AddWriter(path);
    if (!mux || !writer)
        return false;
    // The links are made from the source onwards, since a DirectShow transform filter settles its
    // output type only once its input is connected. The first failure skips the rest.
    if (FAILED(g.Connect(source.Get(), compressor.Get())) || FAILED(g.Connect(compressor.Get(), mux.Get())) ||
        FAILED(g.Connect(mux.Get(), writer.Get())))
        return false;
    // Any other ending, such as an abort on error, counts as a failed write.
    return g.RunToEnd() == EC_COMPLETE;
}

} // namespace

// The dialog starts on a stored FFV1 name and leaves with Motion JPEG. The list is read while the
// dialog runs, and each offered compressor is then put through a real graph.
TEST(CompressorSelect, ListsTheCatalogueCompressorsThatWriteThroughAviMux)
{
    BoxAnswers boxes;
    COutputCompressorSelect d;
    d.m_chosenName = QStringLiteral("FFV1 Lossless Compressor");
    QStringList shown;
    QString current;
    const int result = RunDialog(d, [&] {
        for (int i = 0; i < d.m_list->count(); ++i)
            shown << d.m_list->itemText(i);
        // Read before the selection is changed below, so it shows what the stored name alone
        // selected.
        current = d.m_list->currentText();
        const QString path = PicturesDir() + "/compressor-dialog.png";
        EXPECT_TRUE(d.grab().save(path));
        EXPECT_FALSE(QImage(path).isNull());
        // findText wants the whole label and gives -1 when it is missing; the check of the chosen
        // name afterwards would then fail.
        d.m_list->setCurrentIndex(d.m_list->findText("Motion JPEG Compressor [MJPG]"));
        d.m_okButton->click();
    });
    ASSERT_EQ(result, IDOK);
    // The label carries the code in brackets, but the name handed back is the bare one.
    EXPECT_EQ(d.m_chosenName, "Motion JPEG Compressor");
    EXPECT_EQ(current, "FFV1 Lossless Compressor [FFV1]");
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first(), "Uncompressed");

    // Every compressor of the catalogue is offered, with its code, and writes a file ffprobe reads.
    QStringList expected{"Uncompressed"};
    for (const vokt::codecs::CompressorInfo &c : vokt::codecs::Compressors())
        expected << QString::fromLatin1(c.friendlyName) + " [" + FourCCText(c.fourcc) + "]";
    // Only the place of "Uncompressed" is fixed, so sorted copies are compared and the order of
    // the others is left open.
    QStringList sortedShown = shown, sortedExpected = expected;
    sortedShown.sort();
    sortedExpected.sort();
    EXPECT_EQ(sortedShown, sortedExpected);

    const std::string dir = vokt::test::ScratchDir("compressor-select");
    // Entry 0 is "Uncompressed", which has no compressor to build, so the loop starts at 1. Names
    // and codes share the same index.
    for (size_t i = 1; i < d.m_names.size(); ++i) {
        SCOPED_TRACE(d.m_names[i].toStdString());
        const std::string path = dir + "/out" + std::to_string(i) + ".avi";
        ASSERT_TRUE(WriteThroughAviMux(d.m_names[i], path));
        const std::string probe = vokt::test::RunCommand(
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string,width,height -of csv=p=0 '" +
            path + "'");
        // Cuts the trailing newline. For empty output find_last_not_of gives npos, npos + 1 wraps
        // to 0, and the empty text simply fails the comparison.
        EXPECT_EQ(probe.substr(0, probe.find_last_not_of("\n") + 1),
                  FourCCText(d.m_codes[i]).toStdString() + ",1920,1080")
            << probe;
    }
    EXPECT_TRUE(boxes.Requests().empty());
}

// A stored name without a match falls back to "Uncompressed", and OK then replaces the old name
// with it.
TEST(CompressorSelect, AnUnknownNameSelectsUncompressed)
{
    COutputCompressorSelect d;
    d.m_chosenName = QStringLiteral("Long Gone Codec");
    QString current;
    const int result = RunDialog(d, [&] {
        current = d.m_list->currentText();
        d.m_okButton->click();
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(current, "Uncompressed");
    EXPECT_EQ(d.m_chosenName, "Uncompressed");
}

TEST(CompressorSelect, DeniedIdsAreNeverOfferedAndCancelStopsAScanInsideACompressor)
{
    const CLSID denied = MakeGuid(0xE022CD24, 0xBED2, 0x43C6, 0x91, 0x40, 0xB7, 0xE2, 0x6B, 0xC1, 0xD9, 0x1A);
    const CLSID blocking = MakeGuid(0x6A1D07E2, 0x33C4, 0x4E58, 0x9A, 0x11, 0x0B, 0x7F, 0x5C, 0x21, 0x90, 0x3D);
    ASSERT_TRUE(IsDeniedCompressor(denied));
    // The first catalogue entry, whichever it is, lends its details to both test compressors; only
    // the id, and for one the name, is changed.
    vokt::codecs::CompressorInfo mjpeg = vokt::codecs::Compressors().front();
    CatalogueChanges changes;
    auto entry = [&](const CLSID &clsid, const QString &name, FilterFactory factory) {
        FilterCatalogueEntry e;
        e.clsid = clsid;
        e.friendlyName = name;
        e.category = FilterCategory::VideoCompressor;
        // This merit keeps a filter out of DirectShow's automatic graph building, so the test
        // entries are not picked up there.
        e.merit = MERIT_DO_NOT_USE;
        e.factory = std::move(factory);
        return e;
    };
    // The denied entry can build a working compressor, so a failing factory cannot be the reason
    // for its absence from the list.
    vokt::codecs::CompressorInfo deniedInfo = mjpeg;
    deniedInfo.clsid = denied;
    deniedInfo.friendlyName = "Denied Compressor";
    changes.Add(entry(denied, "Denied Compressor", [deniedInfo](ComPtr<IBaseFilter> *out) {
        *out = ComPtr<IBaseFilter>(new vokt::codecs::CVideoCompressorFilter(deniedInfo));
        return S_OK;
    }));
    {
        COutputCompressorSelect d;
        QStringList shown;
        RunDialog(d, [&] {
            for (int i = 0; i < d.m_list->count(); ++i)
                shown << d.m_list->itemText(i);
            d.m_cancelButton->click();
        });
        // An empty list would pass the next check without proving anything.
        EXPECT_FALSE(shown.isEmpty());
        EXPECT_FALSE(shown.join('|').contains("Denied")) << shown.join('|').toStdString();
    }

    // A compressor that hangs while being made: Cancel closes the dialog once the scan reports back, and
    // the stored name is kept.
    auto gate = std::make_shared<BlockingFactory>();
    vokt::codecs::CompressorInfo blockingInfo = mjpeg;
    blockingInfo.clsid = blocking;
    FilterFactory inner = [blockingInfo](ComPtr<IBaseFilter> *out) {
        *out = ComPtr<IBaseFilter>(new vokt::codecs::CVideoCompressorFilter(blockingInfo));
        return S_OK;
    };
    // The factory shares ownership of the gate, so the gate stays alive while the scan is waiting
    // inside it.
    changes.Add(entry(blocking, "Slow Compressor", [gate, inner](ComPtr<IBaseFilter> *out) {
        // Enters the gate, then makes a working compressor once released.
        FilterFactory waits = gate->Factory(GUID_NULL, GetDecoderKindInfo(DecoderKind::Mpeg2));
        ComPtr<IBaseFilter> ignored;
        waits(&ignored);
        return inner(out);
    }));
    COutputCompressorSelect d;
    d.m_chosenName = QStringLiteral("Motion JPEG Compressor");
    // The early flag is needed here: the list cannot fill while the gate is shut, so waiting for
    // it would run into the 60-second limit.
    const int result = RunDialog(
        d,
        [&] {
            ASSERT_TRUE(gate->WaitEntered(20000));
            EXPECT_FALSE(d.m_okButton->isEnabled());
            // Cancel comes before the release on purpose. Released first, the scan could finish
            // and the dialog would no longer have to wait for its worker.
            d.m_cancelButton->click();
            EXPECT_TRUE(d.isVisible()); // still waiting for the worker
            gate->Release();
        },
        true);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(d.m_chosenName, "Motion JPEG Compressor");
    EXPECT_FALSE(d.IsScanning());
}

namespace
{
// Qt's message handler is a plain function pointer that cannot capture anything, so the collected
// warnings live outside the test.
QStringList g_warnings;
void KeepWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        g_warnings << text;
}
} // namespace

// The dialog is destroyed while its worker is still stuck in a factory. The worker must be counted
// as running, be announced in a warning, and end by itself once the gate opens.
TEST(CompressorSelect, AWorkerOutlivingTheWaitIsLeftToFinishNeverKilled)
{
    const CLSID blocking = MakeGuid(0x6A1D07E3, 0x33C4, 0x4E58, 0x9A, 0x11, 0x0B, 0x7F, 0x5C, 0x21, 0x90, 0x3D);
    vokt::codecs::CompressorInfo info = vokt::codecs::Compressors().front();
    info.clsid = blocking;
    auto gate = std::make_shared<BlockingFactory>();
    FilterFactory waits = gate->Factory(GUID_NULL, GetDecoderKindInfo(DecoderKind::Mpeg2));
    CatalogueChanges changes;
    FilterCatalogueEntry e;
    e.clsid = blocking;
    e.friendlyName = QStringLiteral("Stuck Compressor");
    e.category = FilterCategory::VideoCompressor;
    e.merit = MERIT_DO_NOT_USE;
    // Captured by value, because the worker goes on using this after the dialog is gone.
    e.factory = [waits, info](ComPtr<IBaseFilter> *out) {
        ComPtr<IBaseFilter> ignored;
        waits(&ignored);
        *out = ComPtr<IBaseFilter>(new vokt::codecs::CVideoCompressorFilter(info));
        return S_OK;
    };
    changes.Add(e);
    COutputCompressorSelect::SetWorkerWaitLimits(50, 50);
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(KeepWarnings);
    {
        auto d = std::make_unique<COutputCompressorSelect>();
        RunDialog(
            *d,
            [&] {
                ASSERT_TRUE(gate->WaitEntered(20000));
                // The qualified call skips any done of the dialog's own class, so the modal loop
                // ends although the scan is still running.
                d->QDialog::done(QDialog::Rejected); // the window goes while the scan is inside the compressor
            },
            true);
        EXPECT_TRUE(d->IsScanning());
        d.reset(); // waits 50 ms, then leaves the worker to itself
    }
    // Put back before the checks, so later messages go their usual way again.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.join('\n').contains("left to finish on its own")) << g_warnings.join('\n').toStdString();
    EXPECT_EQ(CCompressorScan::RunningWorkers(), 1);
    // Released later, the worker ends by itself and nothing reads its results.
    gate->Release();
    QElapsedTimer t;
    t.start();
    // Waits up to 20 seconds for the worker to end; the check below fails if it is still running.
    while (CCompressorScan::RunningWorkers() > 0 && t.elapsed() < 20000)
        vokt::test::ProcessEventsOrSleep(10);
    EXPECT_EQ(CCompressorScan::RunningWorkers(), 0);
    // The limits are static and hold for every later dialog in the process, so the 50 ms must not
    // stay.
    COutputCompressorSelect::SetWorkerWaitLimits(8000, 20000);
}
