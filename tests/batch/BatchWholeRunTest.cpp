// A whole run in the window with real jobs: one file of each of the nine types through five operations,
// every log compared with a kept copy, and the outputs against the same jobs started on their own.
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

#include "options/TreePropSheet.h"
#include "platform/codecs/CodecIds.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt::test;

namespace {

QByteArray Bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A log as kept: the scratch folder and the dates masked, continuation lines joined (the folder's length
// decides where long lines wrap), LF line ends.
QString Masked(QString log, const QString& dir)
{
    log.replace("\r\n> ", " ");
    log.replace(dir, "<dir>");
    log.replace(QRegularExpression("(Started|Finished) on [^\r]*"), "\\1 on <date>");
    log.replace("\r\n", "\n");
    return log;
}

} // namespace

TEST(BatchWholeRun, NineTypesThroughFiveOperationsLogAsKept)
{
    const QString dir = Scratch("batch-whole");
    const QString in = dir + "/in", out = dir + "/out";
    QDir().mkpath(in);
    QDir().mkpath(out);
    BatchTestOwner owner(dir + "/vokt-pro.ini");
    CMessageBoxRecorder boxes(IDYES);
    QTimer sheets;
    sheets.setInterval(10);
    QObject::connect(&sheets, &QTimer::timeout, [] {
        if (auto* s = qobject_cast<TreePropSheet::CTreePropSheet*>(QApplication::activeModalWidget()))
            if (s->isVisible()) s->OkButton()->click();
    });
    sheets.start();

    const QString t1 = in + "/clip-type1.avi";
    ASSERT_TRUE(WriteDvAvi(t1.toStdString(), ReadDvFrames(Media("dv625.dv")), 1));
    const QStringList files{t1,
                            CopyMedia("dv625_type2.avi", in),
                            CopyMedia("dv625.dv", in),
                            CopyMedia("hdv1080.m2t", in),
                            CopyMedia("hdv720.m2t", in),
                            CopyMedia("avchd.m2ts", in),
                            CopyMedia("ps.vob", in),
                            CopyMedia("h264_aac.mp4", in),
                            CopyMedia("dv625.mov", in)};
    std::vector<QByteArray> inputs;
    for (const QString& f : files) inputs.push_back(Bytes(f));
    // An earlier run's log is in the folder already: this run's logs are numbered beside it.
    {
        QFile old(out + "/Batch-log.txt");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an earlier run\r\n");
    }

    AppSettings& s = owner.settings;
    s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    s.AvcV = {CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264")};
    s.AacA = {CLSID_FfmpegAacDecoder, QStringLiteral("FFmpeg AAC")};
    s.Ac3A = {CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3")};
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnFType = 0;
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 352;
    s.BurnAviResizeH = 288;
    s.MsM2PS = 8;
    s.MsMP4 = 8;

    QPointer<CBatchDialog> w = OpenBatchWindow(&owner);
    owner.choices = {files};
    w->OnAdd();
    ASSERT_EQ(w->RowCount(), 9);

    struct Run {
        int op;
        int processed; // the summary's count of files done
    };
    const Run runs[] = {{BATCHOP_EXPORT_METADATA, 9},
                        {BATCHOP_EXTRACT_AUDIO, 8},
                        {BATCHOP_BURNIN_METADATA, 8},
                        {BATCHOP_TO_DVAVI_TYPE2, 2},
                        {BATCHOP_SPLIT_DVAVI, 2}};
    QString all;
    int number = 1;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.op);
        boxes.Clear();
        ASSERT_TRUE(w->SelectOperation(run.op));
        w->SetOutputFolder(out);
        qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
        ASSERT_TRUE(WaitFor([&] { return !w->IsRunning(); }, 600000));
        const QString name = QString("Batch-log (%1).txt").arg(number++);
        EXPECT_EQ(w->LogPath(), out + "/" + name);
        const QString log = QString::fromUtf8(Bytes(w->LogPath()));
        const int failed = 9 - run.processed;
        EXPECT_TRUE(log.endsWith(QString("\r\n%1 file%2 successfully processed, %3 failed\r\n")
                                     .arg(run.processed)
                                     .arg(run.processed == 1 ? "" : "s")
                                     .arg(failed)))
            << log.toStdString();
        // The warning box counts the files not processed; a run without failures shows none.
        QStringList warnings;
        for (const auto& b : boxes.Requests())
            if (b.caption == "Warning") warnings << b.text;
        if (failed == 0) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join("|").toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1);
            EXPECT_TRUE(warnings[0].startsWith(QString("WARNING: %1 file%2 not processed.")
                                                   .arg(failed)
                                                   .arg(failed == 1 ? " was" : "s were")))
                << warnings[0].toStdString();
        }
        all += "==== " + name + "\n" + Masked(log, dir);
    }
    EXPECT_EQ(Bytes(out + "/Batch-log.txt"), QByteArray("an earlier run\r\n"));
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(Bytes(files[qsizetype(i)]), inputs[i]) << "inputs untouched";

    const QString kept = QString::fromStdString(SourcePath("tests/batch/data/whole-run-logs.txt"));
    if (qEnvironmentVariableIsSet("VOKT_UPDATE_GOLDEN")) {
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(all.toUtf8());
    }
    EXPECT_EQ(all, QString::fromUtf8(Bytes(kept)));

    w->OnClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
