// A burn-in or overlay whose input gives not a single picture has failed, in every family: copies of the
// HDV, AVCHD, program-stream and MP4 media whose pictures are all hidden from the decoder (their headers
// kept), burnt in by a batch run, each log the reason and count as failed, and nothing is left in the output
// folder; so does the overlay drawn over the program stream's pictures.
#include <gtest/gtest.h>

#include "platform/codecs/CodecIds.h"
#include "tests/batch/BatchTestOwner.h"
#include "tests/common/DamagedMedia.h"
#include "tests/foundation/QStringPrinter.h"

using namespace vokt::test;

TEST(BatchNoPicture, EveryFamilysBurnInOfAnInputWithoutPicturesFails)
{
    BatchWindowRun r("batch-no-picture");
    struct Input {
        const char* media;
        const char* name;
        char video; // '2' MPEG-2, '4' MPEG-4 Part 2, 'h' H.264
    } const inputs[] = {{"hdv1080_short.m2t", "hdv1080.m2t", '2'},
                        {"hdv720.m2t", "hdv720.m2t", '2'},
                        {"avchd.m2ts", "avchd.m2ts", 'h'},
                        {"ps.vob", "ps.vob", '2'},
                        {"mpeg4.mp4", "mpeg4.mp4", '4'}};
    QStringList files;
    for (const Input& in : inputs) {
        const std::string path = (r.in + "/" + in.name).toStdString();
        const int hidden = in.video == 'h' ? CopyWithH264SlicesHidden(Media(in.media), path)
                                           : CopyWithPicturesHidden(Media(in.media), path, in.video == '4' ? 0xB6 : 0x00);
        ASSERT_GT(hidden, 0) << in.media;
        ASSERT_EQ(DecodedPictureCount(path), 0) << in.media << ": FFmpeg finds the video and decodes no picture of it";
        files << QString::fromStdString(path);
    }
    r.owner.choices = {files};
    r.w->OnAdd();
    ASSERT_EQ(r.w->RowCount(), int(files.size()));
    AppSettings& s = r.owner.settings;
    UseStockDecoders(s);
    s.Mpeg4V = {CLSID_FfmpegMpeg4Decoder, QStringLiteral("FFmpeg MPEG-4")};
    UseSmallUncompressedAvi(s);
    s.MsM2PS = s.MsMP4 = 8; // dates from the file system, whatever the files carry

    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_METADATA));
    QString log = r.Log();
    EXPECT_EQ(log.count("ERROR: No frames were found in the input file."), files.size()) << log.toStdString();
    EXPECT_FALSE(log.contains("Burn-in Complete")) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("0 files successfully processed, %1 failed").arg(files.size())))
        << log.toStdString();
    EXPECT_EQ(r.Outputs(), QStringList{});

    // The program stream's transparent overlay is drawn over its decoded pictures: none, so no overlay.
    // (The HDV, AVCHD and MP4 overlays make their frames from the camera data, pictures or not.)
    for (int i : {0, 1, 2, 4}) r.w->SetRowChecked(i, false);
    s.BurnTBG = 1;
    ASSERT_NO_FATAL_FAILURE(r.Start(BATCHOP_BURNIN_TIMESTAMP));
    log = r.Log();
    EXPECT_EQ(log.count("ERROR: No frames were found in the input file."), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("0 files successfully processed, 1 failed")) << log.toStdString();
    EXPECT_EQ(r.Outputs(), QStringList{});
}
