/*
 * Feeds files to the main window through File>Open, a posted message, a drop, the command line and
 * direct calls, then checks the recorded message boxes, the graph kind and the player. Wherever a
 * window is built, a box recorder exists before it, so boxes raised during construction are caught
 * too. A path given to the constructor is handled in two steps: a player may be prepared at once,
 * and the open itself runs later from the event loop, so those tests have to process events before
 * they look at the result. The transport stream probe is tested without a window, on streams
 * assembled byte by byte.
 */
#include <QAction>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

#include "app/RecentFileList.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PlayerGraph.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/ChosenDecoders.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsTestMedia.h"

namespace {

// Calling dropEvent() directly means that no drag enter or move comes first, so a drop test covers
// the drop handler and not whether the window would have accepted the drag.
class OpenDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    void Drop(const QString& path)
    {
        // QDropEvent keeps a pointer to the MIME data without owning it, so mime must be declared
        // before e and outlive it.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        dropEvent(&e);
    }
};

// Members are built in declaration order: folder, profile, OS version query, box recorder, dialog.
// The recorder has to precede the dialog to catch boxes from its construction. Destruction runs
// backwards, so the dialog goes first while the profile and the recorder still exist; keep dlg
// last.
struct OpenRoadFixture {
    OpenRoadFixture(const std::string& name, const QStringList& args = {})
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<OpenDlg>(profile, args))
    {
        dlg->OnInitDialog();
        boxes.Clear(); // the first start's decoder notes
    }
    QStringList Recent()
    {
        // A new list is filled from the profile, so the result is what was stored there and not
        // what the window holds in memory.
        CRecentFileList list(profile);
        list.ReadList();
        return list.Files();
    }
    QString dir;
    CProfileStore profile;
    // The tests do not look at this value. Being a member ahead of dlg makes QueryOsVersion() run
    // before the dialog is constructed.
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<OpenDlg> dlg;
};

// The complete text is compared, not just its start, so a change to a line break, a bullet or the
// order of the formats in the message has to be repeated here.
QString UnrecognizedText(const QString& path)
{
    return "The file format is not recognized:\r\n\r\n" + path +
           "\r\n\r\nFiles must be one of the following supported video camera formats:\r\n\r\n\t\u2022 DV AVI\r\n\t"
           "\u2022 Raw DV\r\n\t\u2022 MPEG-2 Program Stream (MPEG-2 PS)\r\n\t\u2022 HDV M2T\r\n\t\u2022 AVCHD "
           "MTS/M2TS\r\n\t\u2022 MP4/MOV\r\n\r\nFor more details of the file types and formats that are supported by "
           "VOKT Pro, click the Help button below which will display the \"Supported File Types\" topic.\r\n\r\n"
           "Also, files must be \"camera-original\" (i.e. copied directly from the camera without any processing). "
           "Any form of processing by other software will usually remove the date, time and other metadata from the "
           "file. Consequently only camera-original files are supported by VOKT Pro.";
}

// Returns the path it was given so that a call can stand directly in a table of cases. An existing
// file is truncated, and the bytes are flushed when f closes on return. EXPECT is used because
// gtest's ASSERT cannot be used in a function that returns a value.
QString WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// A transport stream of `count` packets of `size` bytes cycling through the PIDs.
QByteArray TransportStream(int size, int count, std::initializer_list<unsigned> pids)
{
    QByteArray b;
    const std::vector<unsigned> p(pids);
    for (int i = 0; i < count; ++i) {
        // The sync byte goes at offset 0 whatever the size. With 192-byte packets the four extra
        // bytes therefore trail, and a caller that wants them in front puts four bytes before the
        // whole stream.
        QByteArray packet(size, char(0xFF));
        packet[0] = char(0x47);
        // Packet i takes entry i modulo the list length: with four PIDs, packet 5 gets the second
        // one. The list must not be empty, since the modulo would divide by zero.
        const unsigned pid = p[size_t(i) % p.size()];
        // The 13-bit PID is split into five high bits here and eight low bits in the next byte:
        // 0x0814 becomes 0x08 and 0x14. The three flag bits above it stay clear.
        packet[1] = char((pid >> 8) & 0x1F);
        packet[2] = char(pid & 0xFF);
        b += packet;
    }
    return b;
}

// A program association packet naming `pmt` as the program map of program 1 (its CRC is not read).
QByteArray ProgramAssociation(unsigned pmt)
{
    QByteArray b(188, char(0xFF));
    // The map PID is split over two bytes with the top three bits of the first one set, so 0x1000
    // is written as 0xF0, 0x00. It has to fit in 13 bits.
    const unsigned char head[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                  0x00, 0x01, static_cast<unsigned char>(0xE0 | (pmt >> 8)),
                                  static_cast<unsigned char>(pmt & 0xFF), 0, 0, 0, 0};
    // Bytes past the head keep the 0xFF fill, which brings the packet to its full 188 bytes.
    for (size_t i = 0; i < sizeof head; ++i) b[qsizetype(i)] = char(head[i]);
    return b;
}

// The test HDV stream with one audio packet turned into an auxiliary-pack packet, as cameras write them.
QString CameraHdv(const QString& dir)
{
    QFile in(QString::fromStdString(vokt::test::Media("hdv.m2t")));
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray b = in.readAll();
    int audio = 0;
    for (qsizetype p = 0; p + 188 <= b.size(); p += 188) {
        // The counter is only advanced when the PID matches, because && skips its right side
        // otherwise. The first audio packet compares 0 with 1 and is passed over; the second
        // compares 1 and is the one changed.
        if ((((uint8_t(b[p + 1]) & 0x1F) << 8) | uint8_t(b[p + 2])) == 0x814 && audio++ == 1) {
            // The mask keeps the three flag bits and replaces the PID bits; with the next byte the
            // PID goes from 0x0814 to 0x0811. The packet's length and position stay the same, so
            // the sync spacing is undisturbed.
            b[p + 1] = char((uint8_t(b[p + 1]) & 0xE0) | 0x08);
            b[p + 2] = char(0x11);
            break;
        }
    }
    return WriteFile(dir + "/camera.m2t", b);
}

} // namespace

TEST(OpenRoad, AnUnrecognisedFileShowsItsBoxByEveryRoadAndOpensNothing)
{
    OpenRoadFixture f("open-unrecognised");
    // Every byte is 'x' (0x78), so neither a RIFF header nor a 0x47 sync byte occurs anywhere in
    // the file.
    const QString text = WriteFile(f.dir + "/notes.txt", QByteArray(300000, 'x'));
    struct Road {
        const char* name;
        std::function<void(OpenRoadFixture&)> open;
    };
    const Road roads[] = {
        {"File>Open",
         [&](OpenRoadFixture& x) {
             vokt::test::ChooseInNextFileDialog(text);
             x.dlg->CommandAction(ID_FILE_OPEN)->trigger();
         }},
        {"posted WM_OPENFILE",
         [&](OpenRoadFixture& x) {
             // The message carries just the address of the string, which is read when the message
             // is delivered. A static is still there then, even if the ASSERT below leaves the
             // lambda early; it is assigned separately because its initialization would run only
             // once.
             static QString path;
             path = text;
             ASSERT_TRUE(PostMessage(x.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&path)));
             // Posting merely queues the message; without this the box count would be taken before
             // the open had run.
             QCoreApplication::processEvents();
         }},
        {"drop", [&](OpenRoadFixture& x) { x.dlg->Drop(text); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        f.boxes.Clear();
        r.open(f);
        // Has to be an ASSERT, because the next line indexes the first request.
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        const MessageBoxRequest& box = f.boxes.Requests()[0];
        EXPECT_EQ(box.caption, "Unrecognized format");
        EXPECT_EQ(box.text, UnrecognizedText(text));
        EXPECT_EQ(box.helpTopic, 1002u);
        EXPECT_EQ(box.Icon(), MB_ICONERROR);
        // A refused file must leave no trace: no graph, a title without a file name, and nothing
        // in the stored recent list.
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
        EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
        EXPECT_TRUE(f.Recent().isEmpty());
    }

    // The command line takes the same road once the window runs.
    OpenRoadFixture cmd("open-unrecognised-cmdline", {text});
    // The fixture cleared the boxes after OnInitDialog(), so the one counted below was raised from
    // the event loop and not during initialization.
    QCoreApplication::processEvents();
    ASSERT_EQ(cmd.boxes.Requests().size(), 1u);
    EXPECT_EQ(cmd.boxes.Requests()[0].caption, "Unrecognized format");
}

// A renderer's own widgets inside the window's video or panel window that are shown.
int ShownRendererWidgets(const CVOKTDlg &dlg)
{
    int n = 0;
    // isHidden() is asked instead of isVisible() because a child of a window that is not on screen
    // is never visible, and the count is also taken before dlg.show(). Only direct children count,
    // not widgets nested inside them.
    for (QWidget *w : {static_cast<QWidget *>(dlg.VideoWindow()), static_cast<QWidget *>(dlg.MetaWindow())})
        for (QWidget *child : w->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            n += child->isHidden() ? 0 : 1;
    return n;
}

// A file named on the command line has its player built and cued while the window is still being made; the
// open that runs once the window's loop does takes that player, and only then are its pictures shown. A file
// that is gone by then is refused as any open refuses it, and the early player goes.
TEST(OpenRoad, TheCommandLineFileIsCuedWhileTheWindowIsMadeAndTakenByItsOpen)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("open-cmdline-prepared"));
    struct Case {
        const char *what;
        QString path;
        GraphKind kind;
    };
    const Case cases[] = {
        {"AVCHD", QString::fromStdString(vokt::test::Media("avchd_mdpm.m2ts")), GraphKindAvchd},
        {"HDV", CameraHdv(dir), GraphKindHdv1080},
        {"HDV 720", QString::fromStdString(vokt::test::Media("hdv720.m2t")), GraphKindHdv720},
        {"PS", QString::fromStdString(pstest::Variant("pal_ari.MOD")), GraphKindMpeg2PS},
        {"MP4 with its recording date", QString::fromStdString(vokt::test::Media("burn15.mp4")), GraphKindMp4},
        {"raw DV", QString::fromStdString(vokt::test::Media("dv625.dv")), GraphKindRawDV},
        {"DV AVI", QString::fromStdString(vokt::test::Media("dv625_type2.avi")), GraphKindDVAvi},
        {"DV in MOV", QString::fromStdString(vokt::test::Media("dv625_dated.mov")), GraphKindDVInMp4},
        {"raw DV, 525/60", QString::fromStdString(vokt::test::Media("dv525.dv")), GraphKindRawDV},
        {"DV AVI, 525/60", QString::fromStdString(vokt::test::Media("dv525_type2.avi")), GraphKindDVAvi},
    };
    // Decoders chosen, as on any start after the first.
    const QString ini = dir + "/vokt-pro.ini";
    // Written before the store below is created on the same file, so that the dialogs start with
    // decoders already chosen.
    vokt::test::SeedChosenDecoders(ini);
    CProfileStore profile(ini);
    QueryOsVersion();
    {
        // A dialog without a path uses up whatever is reported on the first start with this
        // profile. Its recorder ends with the block, so those boxes do not enter the counts of the
        // cases.
        CMessageBoxRecorder boxes;
        OpenDlg first(profile, {});
        ASSERT_TRUE(first.OnInitDialog());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CMessageBoxRecorder boxes;
        OpenDlg dlg(profile, {c.path});
        // Already available after construction, before OnInitDialog(). The pointer is kept only
        // for comparing identity later; the dialog's player is not owned by the test.
        CPlayerGraph *early = dlg.PreparedPlayer();
        ASSERT_NE(early, nullptr);
        EXPECT_EQ(ShownRendererWidgets(dlg), 0) << "nothing of it is drawn before the open fits the window";
        ASSERT_TRUE(dlg.OnInitDialog());
        // The prepared player does not count as an open file: the graph kind stays none until the
        // event loop has run the open.
        EXPECT_EQ(dlg.GetGraphKind(), GraphKindNone);
        // Shown, the window opens the file once it has been exposed.
        dlg.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.GetGraphKind() != GraphKindNone; }, 5000));
        EXPECT_TRUE(boxes.Requests().empty());
        EXPECT_EQ(dlg.PreparedPlayer(), nullptr);
        EXPECT_EQ(dlg.GetGraphKind(), c.kind);
        // The same address shows that the prepared player was handed over; a second build would
        // have cost the time that preparing it was meant to save.
        EXPECT_EQ(dlg.Player(), early) << "taken, not built again";
        EXPECT_EQ(dlg.VideoWindow()->GraphHolder(), early);
        EXPECT_GT(ShownRendererWidgets(dlg), 0);
        EXPECT_TRUE(dlg.IsPlaying());
        EXPECT_EQ(dlg.Player()->State(), State_Running);
        // And pictures follow the one it was cued on (the HDV player decoded nothing past it until taken).
        int64_t cued = 0;
        // The position is read after the hand-over and must then be exceeded, so a player that
        // shows its cued picture and stays there fails after five seconds.
        ASSERT_TRUE(SUCCEEDED(dlg.Player()->GetCurrentFrame(&cued)));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                int64_t now = 0;
                return SUCCEEDED(dlg.Player()->GetCurrentFrame(&now)) && now > cued;
            },
            5000));
    }

    // A program stream without metadata, or a movie without its recording date, is warned of before its
    // picture: left to the open altogether.
    for (const Case &c :
         {Case{"PS without metadata", QString::fromStdString(vokt::test::Media("ps_pal.MOD")), GraphKindMpeg2PS},
          Case{"MP4 without a date", QString::fromStdString(vokt::test::Media("plain.mp4")), GraphKindMp4}}) {
        SCOPED_TRACE(c.what);
        CMessageBoxRecorder boxes;
        OpenDlg dlg(profile, {c.path});
        EXPECT_EQ(dlg.PreparedPlayer(), nullptr);
        ASSERT_TRUE(dlg.OnInitDialog());
        QCoreApplication::processEvents();
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(boxes.Requests()[0].caption, "Metadata not found for this file");
        // The warning does not stop the open: once the recorder has answered the box, the file is
        // there with its usual kind.
        EXPECT_EQ(dlg.GetGraphKind(), c.kind);
    }

    {
        // The AVC decoder whose build warns of itself: the movie is left to the open, which warns as before.
        const QString warnedIni = dir + "/warned-decoder.ini";
        {
            // The inner block ends this store before another one is created on the same file.
            CProfileStore seed(warnedIni);
            AppSettings s;
            s.AvcV.clsid = CLSID_CMPEG2VidDecoderDS;
            s.AvcV.name = "Microsoft DTV-DVD Video Decoder";
            SaveAppSettings(s, seed, 4);
        }
        CProfileStore warned(warnedIni);
        {
            CMessageBoxRecorder boxes;
            OpenDlg first(warned, {});
            ASSERT_TRUE(first.OnInitDialog());
        }
        CMessageBoxRecorder boxes;
        // The same movie is prepared in the table above, so a null player here comes from the
        // settings in this profile and not from the file.
        OpenDlg dlg(warned, {QString::fromStdString(vokt::test::Media("burn15.mp4"))});
        EXPECT_EQ(dlg.PreparedPlayer(), nullptr);
        ASSERT_TRUE(dlg.OnInitDialog());
        EXPECT_TRUE(boxes.Requests().empty());
        QCoreApplication::processEvents();
        // Only the first box is checked, since the test does not fix how many follow.
        ASSERT_FALSE(boxes.Requests().empty());
        EXPECT_EQ(boxes.Requests()[0].caption, "Microsoft decoder warning");
    }

    const QString gone = dir + "/gone.m2ts";
    // A copy is used because the file gets deleted below and the test media must survive.
    ASSERT_TRUE(QFile::copy(cases[0].path, gone));
    CMessageBoxRecorder boxes;
    OpenDlg dlg(profile, {gone});
    ASSERT_NE(dlg.PreparedPlayer(), nullptr);
    ASSERT_TRUE(dlg.OnInitDialog());
    // The moment matters: the copy has to exist while the dialog is constructed, or no player
    // would be prepared, and has to be gone before processEvents() runs the open.
    ASSERT_TRUE(QFile::remove(gone));
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_TRUE(boxes.Requests()[0].text.startsWith("Unable to open the requested file:\r\n\r\n" + gone));
    EXPECT_EQ(dlg.PreparedPlayer(), nullptr);
    EXPECT_EQ(dlg.GetGraphKind(), GraphKindNone);
    EXPECT_EQ(dlg.Player(), nullptr);
}

TEST(OpenRoad, FilesThatCannotBeOpenedOrReadSayWhy)
{
    OpenRoadFixture f("open-errors");
    struct Case {
        QString path;
        QString start;
    };
    const QString missing = f.dir + "/gone.avi";
    const QString tooShort = WriteFile(f.dir + "/short.avi", "RIFF");
    for (const Case& c : {Case{missing, "Unable to open the requested file:\r\n\r\n" + missing},
                          Case{tooShort, ""}}) {
        f.boxes.Clear();
        f.dlg->SetRequestedPath(c.path);
        // Zero does not tell success from refusal: OpenSpecialFileTest.cpp gets 0 for a file that
        // opens. The recorded box and the graph kind are what decide here.
        EXPECT_EQ(f.dlg->OpenMediaFileFrom(false), 0);
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        const MessageBoxRequest& box = f.boxes.Requests()[0];
        // An empty start marks the case that ends in the unrecognized box instead of the error
        // box.
        if (c.start.isEmpty()) {
            EXPECT_EQ(box.caption, "Unrecognized format") << "a file too short to tell is not recognised";
        } else {
            EXPECT_EQ(box.caption, "Error!");
            // What follows the two line feeds is the reason, which is left out of the comparison.
            EXPECT_TRUE(box.text.startsWith(c.start + "\n\n")) << box.text.toStdString();
        }
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    }
}

TEST(OpenRoad, TheHdvProbeFindsTheStreamsAndThePacketLength)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("open-hdvprobe"));
    struct Case {
        const char* what;
        QString path;
        // The flags can be set although the result is false: when sync is lost with a stream still
        // missing, video and audio are reported as found. Read them only together with the result.
        bool result, video, audio, aux, is720;
    };
    // The 720 case has four bytes in front, so its sync bytes lie at 4, 196 and 388, a spacing of
    // 192; the other generated streams start at 0 with 188. A stream of 100 packets is 18800 bytes
    // and too short, while 300 packets, 56400 bytes, are enough.
    const Case cases[] = {
        {"camera HDV 1080", CameraHdv(dir), true, true, true, true, false},
        {"video and audio only", QString::fromStdString(vokt::test::Media("hdv.m2t")), true, true, true, false, false},
        {"720 streams in 192-byte packets",
         WriteFile(dir + "/720.m2t", QByteArray(4, 0) + TransportStream(192, 400, {0x1000, 0x1002, 0x0F02, 0})), true,
         true, true, true, true},
        {"aux only", WriteFile(dir + "/aux.m2t", TransportStream(188, 300, {0x0811})), true, false, false, true, false},
        // FFmpeg's program map on 0x1000, the 720 video's PID, in front of 1080 streams.
        {"program map on 0x1000",
         WriteFile(dir + "/pmt1000.m2t", ProgramAssociation(0x1000) + TransportStream(188, 300, {0x1000, 0x0810, 0x0814})),
         true, true, true, false, false},
        {"shorter than the first read", WriteFile(dir + "/short.m2t", TransportStream(188, 100, {0x0810})), false,
         false, false, false, false},
        {"no second sync byte", WriteFile(dir + "/nosync.m2t", QByteArray(60000, 0)), false, false, false, false,
         false},
        // The probe reads the first packets before the rest: what lies past them still counts unless every
        // stream was found before it.
        {"aux first seen past the first read",
         WriteFile(dir + "/lateaux.m2t",
                   TransportStream(188, 1000, {0x0810, 0x0814}) + TransportStream(188, 10, {0x0811})),
         true, true, true, true, false},
        {"sync lost past the first read, a stream still missing",
         WriteFile(dir + "/latelost.m2t",
                   TransportStream(188, 1000, {0x0810, 0x0814}) + QByteArray(188, 0) +
                       TransportStream(188, 10, {0x0811})),
         false, true, true, false, false},
        {"sync lost past the first read, every stream found before it",
         WriteFile(dir + "/foundfirst.m2t",
                   TransportStream(188, 1000, {0x0810, 0x0814, 0x0811}) + QByteArray(188, 0)),
         true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All outputs start as true, so an expected false proves that the probe wrote it and did
        // not leave the variable alone.
        bool video = true, audio = true, aux = true, is720 = true;
        EXPECT_EQ(CVOKTDlg::ProbeHdvTransportStream(c.path, video, audio, aux, is720), c.result);
        EXPECT_EQ(video, c.video);
        EXPECT_EQ(audio, c.audio);
        EXPECT_EQ(aux, c.aux);
        EXPECT_EQ(is720, c.is720);
    }
}

TEST(OpenRoad, FamilyOpenersCheckTheirDecodersBeforeAnythingCloses)
{
    OpenRoadFixture f("open-decoders");
    AppSettings& s = f.dlg->Settings();
    // Copies, not references, because the cases overwrite the originals in s, which refers to the
    // dialog's live settings.
    const CodecChoice mpeg2 = s.Mpeg2, avc = s.AvcV;
    struct Case {
        const char* file;
        std::function<void()> unset;
        QString caption;
        DWORD topic;
    };
    const QString hdv = CameraHdv(f.dir);
    const Case cases[] = {
        {"camera.m2t", [&] { s.Mpeg2 = CodecChoice{}; }, "No MPEG-2 video decoder configured", 1007},
        {"ps.vob", [&] { s.Mpeg2 = CodecChoice{}; }, "No MPEG-2 video decoder configured", 1007},
        {"avchd.m2ts", [&] { s.AvcV = CodecChoice{}; }, "No AVC video decoder configured", 1007},
        {"avchd.m2ts", [&] { s.Ac3A = CodecChoice{}; }, "No AC-3 audio decoder configured", 1006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.caption.toStdString());
        // All three are set again before one is emptied, so a decoder removed by an earlier case
        // cannot cause the box of a later one.
        s.Mpeg2 = mpeg2;
        s.AvcV = avc;
        s.Ac3A = avc; // any decoder that names a class
        c.unset();
        f.boxes.Clear();
        // The std::string makes this a comparison of characters; two const char pointers would
        // compare addresses.
        f.dlg->SetRequestedPath(c.file == std::string("camera.m2t") ? hdv
                                                                     : QString::fromStdString(vokt::test::Media(c.file)));
        EXPECT_EQ(f.dlg->OpenMediaFileFrom(false), 0) << "a missing decoder opens nothing and leaves the window";
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        EXPECT_EQ(f.boxes.Requests()[0].caption, c.caption);
        EXPECT_EQ(f.boxes.Requests()[0].helpTopic, c.topic);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindNone);
    }
}

TEST(OpenRoad, MovieLocationsDecideTheMapFlags)
{
    OpenRoadFixture f("open-locations");
    struct Case {
        const char* file;
        bool location, fixed;
    };
    // The order is useful: the window is not closed between cases, so the last movie must bring
    // both flags back to false after meta.mov has set them.
    for (const Case& c : {Case{"nmea.mov", true, false}, Case{"meta.mov", true, true}, Case{"h264_aac.mp4", false, false}}) {
        SCOPED_TRACE(c.file);
        f.dlg->SetRequestedPath(QString::fromStdString(vokt::test::Media(c.file)));
        f.dlg->OpenMediaFileFrom(true);
        EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindMp4);
        EXPECT_EQ(f.dlg->HasLocation(), c.location);
        EXPECT_EQ(f.dlg->HasFixedLocation(), c.fixed);
    }
}
