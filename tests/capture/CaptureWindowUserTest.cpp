// The capture window as its user meets it, opened by File > Capture DV on the simulated deck: a capture
// into a folder that cannot be written says why in a box and leaves nothing there, one onto a disk that
// fills (by the capture itself or by another program, at once or later) says why in the system's words and
// lists the file it kept, which declares every whole frame it holds and its reel, and a screen reader finds
// every control by the name its label or tooltip shows (with what it acts on where two show the same), and
// the status values with their text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/VOKTDlg.h"
#include "capture/CaptureDialog.h"
#include "capture/CaptureEngine.h"
#include "controls/AccessibleNames.h"
#include "controls/HoverButton.h"
#include "controls/NoFlickerStatic.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/capture/SimulatedDeck.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/AviChunkWalk.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

using namespace vokt::capture;

namespace {

// The main window with the simulated deck plugged in, and its capture window opened from the menu.
struct CaptureFromMenu {
    std::shared_ptr<CSimulatedDeck> deck;
    CProfileStore profile;
    CMessageBoxRecorder boxes;
    std::unique_ptr<CVOKTDlg> main;
    CCaptureDialog* window = nullptr;

    explicit CaptureFromMenu(const QString& dir)
        : deck(CSimulatedDeck::Install([] {
              SimulatedDeckConfig c;
              c.file = QString::fromStdString(vokt::test::Media("dv625.dv"));
              c.loop = true;
              return c;
          }())),
          profile(dir + "/vokt-pro.ini")
    {
        QueryOsVersion();
        main = std::make_unique<CVOKTDlg>(profile);
        main->OnInitDialog();
        boxes.Clear(); // the first start's notes
        main->CommandAction(ID_CAPTURE)->trigger();
        window = qobject_cast<CCaptureDialog*>(main->CaptureWindow());
    }
    ~CaptureFromMenu()
    {
        if (main->CaptureWindow()) window->OnClose();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        main.reset();
        deck->Remove();
    }
    QString Value(int id) const { return qobject_cast<CNoFlickerStatic*>(window->Item(id))->Text(); }
    // In a death test's child: once the window has the deck, Browse chooses the path and the reel name.
    CCaptureDialog* ChooseCapturePath(const QString& path, const QString& reelName)
    {
        CCaptureDialog* w = window;
        if (!w || !QTest::qWaitFor([&] { return w->Engine() && w->IsVcr(); }, 20000)) {
            std::fprintf(stderr, "no capture window with the deck\n");
            std::_Exit(2);
        }
        vokt::test::AnswerNextFileDialog([&](QFileDialog* d) {
            if (auto* reel = d->findChild<QLineEdit*>(QStringLiteral("reelNameEdit"))) reel->setText(reelName);
            d->selectFile(path);
            vokt::test::AcceptDialog(d);
        });
        w->OnBrowse();
        return w;
    }
};

// A death test's child ends: 0 when nothing failed, else 1 with what did.
[[noreturn]] void ExitJudged(const QString& failure)
{
    if (failure.isEmpty()) std::_Exit(0);
    std::fprintf(stderr, "%s", qPrintable(failure));
    std::fflush(stderr);
    std::_Exit(1);
}

// In a death test's child: as an unprivileged user when the test runs as root, for whom file permissions
// hold. Every thread of the process changes with it.
bool DropRootForCapture()
{
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// The child: a capture started into the read-only folder, judged; exits 0 when all is as it should be.
[[noreturn]] void CaptureIntoReadOnlyFolder(const QString& dir, const QString& folder)
{
    QString failure;
    {
        CaptureFromMenu f(dir);
        CCaptureDialog* w = f.ChooseCapturePath(folder + "/Tape1.avi", "Tape1");
        if (w->CapturePath() != folder + "/Tape1.avi") failure += "the path was not taken: " + w->CapturePath() + "\n";
        // Chosen while it could be written; the capture finds it read-only.
        if (::chmod(folder.toLocal8Bit().constData(), 0555) != 0) failure += "chmod\n";
        if (!DropRootForCapture()) failure += "could not drop root\n";
        f.boxes.Clear();
        qobject_cast<QPushButton*>(w->Item(CCaptureDialog::IDC_CAPTURE))->click();
        QTest::qWait(500); // a capture that did start would write by now
        const auto& boxes = f.boxes.Requests();
        const QString reason = "Failed to create log file - " + GetLastErrorText(ERROR_ACCESS_DENIED);
        if (boxes.size() != 1) failure += QString("%1 boxes instead of one\n").arg(boxes.size());
        for (const auto& b : boxes) {
            if (b.caption != "Error!" || b.text != reason) failure += "box [" + b.caption + "] " + b.text + "\n";
        }
        if (w->IsCapturing()) failure += "capturing\n";
        if (qobject_cast<QPushButton*>(w->Item(CCaptureDialog::IDC_CAPTURE))->text() != "Capture")
            failure += "the Capture button changed\n";
        const QString field = qobject_cast<QLabel*>(w->Item(CCaptureDialog::IDC_LASTERROR))->text();
        if (!field.contains(reason)) failure += "last error field: " + field + "\n";
        w->OnClose();
    }
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (!left.isEmpty()) failure += "left in the folder: " + left.join(", ") + "\n";
    ExitJudged(failure);
}

// The name a screen reader reads for a widget, through Qt's accessibility interface.
QString AccessibleText(QWidget* w, QAccessible::Text t)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(t) : QString();
}

// The name of the label the interface says labels the widget; empty when none does.
QString LabelledBy(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a) return QString();
    const auto labels = a->relations(QAccessible::Label);
    return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
}

// A control is read by a text it shows (its label, tooltip or caption), or by that text followed by what it acts
// on where another control shows the same ("Pause tape" beside "Pause capture").
bool ReadByShownText(const QString& name, const QStringList& shown)
{
    for (const QString& text : shown)
        if (!text.isEmpty() && (name == text || name.startsWith(text + u' '))) return true;
    return false;
}

// Fails for each two buttons of the window that a screen reader reads by the same name.
void ExpectButtonsToldApart(QWidget* window, const char* when)
{
    QMap<QString, QString> seen; // name -> the first button read so
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        if (b->window() != window) continue;
        const QString name = AccessibleText(b, QAccessible::Name);
        if (name.isEmpty()) continue;
        EXPECT_FALSE(seen.contains(name)) << when << ": " << b->objectName().toStdString() << " and "
                                          << seen.value(name).toStdString() << " are both read \"" << name.toStdString()
                                          << "\"";
        seen.insert(name, b->objectName());
    }
}

// The frames of a capture file's video that FFmpeg finds by its index (taking only the chunks the index gives,
// not reading on past the end the file declares).
int64_t IndexedFrames(const QString& avi)
{
    return std::atoll(vokt::test::RunCommand("ffprobe -v error -fflags +sortdts -count_packets -select_streams v:0 "
                                             "-show_entries stream=nb_read_packets -of csv=p=0 " +
                                             vokt::test::ShellQuoted(avi.toStdString()) + " 2>/dev/null")
                          .c_str());
}

// "hh:mm:ss:ff" moved on by `frames` at 25 frames a second.
QString TimecodeAfter(const QString& tc, int64_t frames)
{
    const QStringList p = tc.split(u':');
    if (p.size() != 4) return QString();
    const int64_t n = ((p[0].toInt() * 60 + p[1].toInt()) * 60 + p[2].toInt()) * 25 + p[3].toInt() + frames;
    return QString::asprintf("%02d:%02d:%02d:%02d", int(n / 90000 % 24), int(n / 1500 % 60), int(n / 25 % 60),
                             int(n % 25));
}

// The whole frames a capture file holds, as FFmpeg decodes them reading it through to its end: a copy (in
// `scratch`) whose RIFF and 'movi' sizes say nothing, its indexes not read, as a file whose header never took
// in what was written reads.
int64_t FramesReadThrough(const QString& avi, const QString& scratch)
{
    QFile in(avi);
    if (!in.open(QIODevice::ReadOnly)) return -1;
    QByteArray bytes = in.readAll();
    const qsizetype movi = bytes.indexOf("movi");
    if (bytes.size() < 12 || movi < 8 || bytes.mid(movi - 8, 4) != "LIST") return -1;
    for (qsizetype at : {qsizetype(4), movi - 4}) bytes.replace(at, 4, QByteArray(4, '\0'));
    const QString copy = scratch + "/read-through.avi";
    QFile out(copy);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) return -1;
    out.close();
    return std::atoll(vokt::test::RunCommand("ffprobe -v error -fflags +ignidx -count_frames -select_streams v:0 "
                                             "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                             vokt::test::ShellQuoted(copy.toStdString()) + " 2>/dev/null")
                          .c_str());
}

// One way the capture's disk fills. `fillAt`: the size of the capture file at which another program fills the
// disk; 0 when the capture fills it itself.
struct DiskFill {
    const char* name;
    size_t diskBytes;
    uint64_t fillAt;
};
const DiskFill kDiskFills[] = {
    // After some 55 frames, two seconds: the file's index and header have taken in what was written at least
    // once by then, and frames came after.
    {"filled by the capture", 8 * 1024 * 1024, 0},
    // A few frames in (0.3 s), before the file's first refresh of index and header a second after its start.
    {"filled from outside at once", 24 * 1024 * 1024, 1024 * 1024},
    // Some 65 frames in: frames came after the file's last refresh.
    {"filled from outside later", 24 * 1024 * 1024, 10 * 1024 * 1024},
};

// Another program fills the disk once a capture file in `folder` holds `bytes`.
void FillDiskOnceACaptureFileHolds(const QString& folder, uint64_t bytes)
{
    std::thread([dir = folder.toStdString(), bytes] {
        namespace fs = std::filesystem;
        for (bool found = false; !found; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == ".avi" && e.file_size(ec) >= bytes) found = true;
        }
        const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        static char block[1 << 20];
        for (size_t n = sizeof block; fd >= 0 && n > 0; n /= 16)
            while (::write(fd, block, n) > 0) {
            }
    }).detach();
}

// The child: a capture onto a disk that fills, judged; exits 0 when all is as it should be. The disk's free
// space is reported as plenty, as for a disk another program fills between the window's checks: the writer
// meets the full disk itself.
[[noreturn]] void CaptureOntoADiskThatFills(const QString& dir, const DiskFill& fill)
{
    const QString disk = dir + "/disk";
    const auto kind = vokt::test::MakeSmallDisk(disk.toStdString(), fill.diskBytes);
    // Another program can fill a small file system, not a limit on the sizes of this program's files.
    if (kind == vokt::test::SmallDisk::None || (fill.fillAt && kind != vokt::test::SmallDisk::Tmpfs)) std::_Exit(0);
    CCaptureDialog::SetFreeSpaceFunction([](const QString&, uint64_t* bytes) {
        *bytes = uint64_t(1) << 40;
        return true;
    });
    const QString step = QStringLiteral("Failed while writing output file (source)");
    // A tmpfs is full; a limit on file sizes has words of its own (taken from the box). Either way the system's,
    // not a code's name.
    QString reason = GetLastErrorText(ERROR_DISK_FULL);
    QString failure;
    QStringList titles; // the main window's, with each file kept open
    {
        CaptureFromMenu f(dir);
        CCaptureDialog* w = f.ChooseCapturePath(disk + "/Tape.avi", "Tape");
        f.boxes.Clear();
        if (fill.fillAt) FillDiskOnceACaptureFileHolds(disk, fill.fillAt);
        qobject_cast<QPushButton*>(w->Item(CCaptureDialog::IDC_CAPTURE))->click();
        if (!QTest::qWaitFor([&] { return !f.boxes.Requests().empty() && !w->IsCapturing(); }, 120000))
            failure += "the capture did not end with a box\n";
        const auto& boxes = f.boxes.Requests();
        if (kind != vokt::test::SmallDisk::Tmpfs && boxes.size() == 1) reason = boxes[0].text.section(u'\n', 2);
        if (reason.isEmpty() || reason.contains("ERROR_")) failure += "no reason: " + reason + "\n";
        for (const auto& b : boxes)
            if (b.caption != "Error while capturing" || b.text != step + "\n\n" + reason)
                failure += "box [" + b.caption + "] " + b.text + "\n";
        const QString field = qobject_cast<QLabel*>(w->Item(CCaptureDialog::IDC_LASTERROR))->text();
        if (field != "Error: " + step + " - " + reason) failure += "last error field: " + field + "\n";
        // Each file kept, opened in the main window: its title names the reel it was captured from.
        w->OnClose();
        for (const QString& avi : QDir(disk).entryList({QStringLiteral("*.avi")}, QDir::Files, QDir::Name)) {
            vokt::test::ChooseInNextFileDialog(disk + "/" + avi);
            f.main->CommandAction(ID_FILE_OPEN)->trigger();
            titles << f.main->windowTitle();
            f.main->CommandAction(ID_FILE_CLOSE)->trigger();
        }
    }
    QFile log(disk + "/Tape.log");
    const QString logText = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    if (!logText.contains("\r\nError: " + step + " - " + reason + "\r\n\r\n")) failure += "log:\n" + logText + "\n";
    // Each file kept declares every whole frame it holds, however early the disk filled: its header and its
    // index as FFmpeg and MediaInfo read them, and its RIFF and list sizes, give as many frames as reading it
    // through decodes; and it has its row, from its first frame's timecode to its last's.
    const QStringList avis = QDir(disk).entryList({QStringLiteral("*.avi")}, QDir::Files, QDir::Name);
    if (avis.isEmpty()) failure += "no capture file was kept\n";
    QFile list(disk + "/Tape.csv");
    const QStringList rows = list.open(QIODevice::ReadOnly)
                                 ? QString::fromUtf8(list.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)
                                 : QStringList();
    if (rows.size() != avis.size()) failure += QString("%1 rows for %2 files kept\n").arg(rows.size()).arg(avis.size());
    for (qsizetype i = 0; i < avis.size(); ++i) {
        const QString path = disk + "/" + avis[i];
        const std::string quoted = vokt::test::ShellQuoted(path.toStdString());
        const int64_t frames = FramesReadThrough(path, dir);
        const QString declared = QString::fromStdString(vokt::test::RunCommand(
                                     "ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames,duration "
                                     "-of csv=p=0 " + quoted + " 2>/dev/null"))
                                     .trimmed();
        const QString expected = QString::number(frames / 25.0, 'f', 6) + "," + QString::number(frames);
        const QString info = QString::fromStdString(vokt::test::RunCommand(
                                 "mediainfo --Inform='Video;%FrameCount%,%Duration%' " + quoted + " 2>/dev/null"))
                                 .trimmed();
        const int64_t indexed = IndexedFrames(path);
        QFile kept(path);
        const QByteArray bytes = kept.open(QIODevice::ReadOnly) ? kept.readAll() : QByteArray();
        const long walked = vokt::test::VideoChunksWalked(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        if (frames <= 0 || declared != expected || indexed != frames || walked != frames ||
            info.section(u',', 0, 0) != QString::number(frames) || info.section(u',', 1).toDouble() != frames * 40.0)
            failure += QString("%1 holds %2 whole frames; FFmpeg reads its header as %3 (duration, frames) and its "
                               "index as %4 frames, MediaInfo as %5 (frames, milliseconds); its RIFF and list sizes "
                               "hold %6\n")
                           .arg(avis[i])
                           .arg(frames)
                           .arg(declared)
                           .arg(indexed)
                           .arg(info)
                           .arg(walked);
        if (i >= rows.size()) continue;
        const QStringList cells = rows[i].split(u',');
        // A busy machine can reach the deck's change of reel before the disk fills: the file after it is
        // that reel's.
        const QString reel = i == 0 || cells.isEmpty() ? QStringLiteral("Tape") : cells[0];
        const QString title = avis[i] + " (" + reel + ") - VOKT Pro";
        if (!titles.contains(title)) failure += "no window titled " + title + ": " + titles.join(" | ") + "\n";
        if (cells.size() != 6 || !cells[0].startsWith("Tape") || cells[0] != reel || cells[3] != path ||
            cells[2] != TimecodeAfter(cells[1], frames - 1)) {
            failure += QString("row %1 for %2 frames of %3\n").arg(rows[i]).arg(frames).arg(avis[i]);
            continue;
        }
        if (!logText.contains("File name: " + path + "\r\nStart TC: " + cells[1] + "\r\nEnd TC: " + cells[2] +
                              "\r\n\r\n"))
            failure += "the log does not end " + avis[i] + " where its row does\n";
    }
    ExitJudged(failure);
}

} // namespace

// However the disk fills (by the capture, or by another program at once or later), the capture says why and the
// file it kept declares every whole frame it holds and its reel.
TEST(CaptureWindowUser, ACaptureOntoADiskThatFillsSaysWhyAndListsTheFileItKept)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int n = 0;
    for (const DiskFill& fill : kDiskFills) {
        SCOPED_TRACE(fill.name);
        const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("capture-disk-fills-" + std::to_string(++n))))
                                .absolutePath();
        EXPECT_EXIT(CaptureOntoADiskThatFills(dir, fill), ::testing::ExitedWithCode(0), "");
    }
}

TEST(CaptureWindowUser, ACaptureIntoAFolderThatCannotBeWrittenSaysWhyAndLeavesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("capture-read-only"))).absolutePath();
    const QString folder = dir + "/tapes";
    QDir().mkpath(folder);
    ASSERT_EQ(::chmod(dir.toLocal8Bit().constData(), 0777), 0);
    EXPECT_EXIT(CaptureIntoReadOnlyFolder(dir, folder), ::testing::ExitedWithCode(0), "");
    ::chmod(folder.toLocal8Bit().constData(), 0755);
}

TEST(CaptureWindowUser, EveryControlIsReadByItsLabelOrTooltipAndTheStatusValuesByTheirText)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("capture-names"));
    CaptureFromMenu f(dir);
    CCaptureDialog* w = f.window;
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->IsVcr() && w->DeckButton(CCaptureDialog::IDC_PLAY)->isEnabled(); }, 20000));
    w->DeckButton(CCaptureDialog::IDC_PLAY)->click(); // the tape plays: its timecode shows
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.Value(CCaptureDialog::IDC_TIMECODE).isEmpty(); }, 20000));

    // What the window shows beside each control: its labels, the tooltips and the controls' own texts.
    QStringList shown;
    for (QLabel* l : w->findChildren<QLabel*>()) shown << ShownTextForName(l->text());
    int controls = 0;
    for (QWidget* c : w->findChildren<QWidget*>()) {
        const bool isControl = qobject_cast<QAbstractButton*>(c) || qobject_cast<QAbstractSlider*>(c) ||
                               qobject_cast<QComboBox*>(c) || qobject_cast<QLineEdit*>(c) ||
                               qobject_cast<QProgressBar*>(c) || qobject_cast<CNoFlickerStatic*>(c);
        if (!isControl || c->window() != w || qobject_cast<QLineEdit*>(c->parentWidget())) continue;
        if (qobject_cast<QComboBox*>(c->parentWidget())) continue; // the parts of the device list
        ++controls;
        // A list is read by its selection on this platform, and by the label that labels it.
        const QString name = qobject_cast<QComboBox*>(c) ? LabelledBy(c) : AccessibleText(c, QAccessible::Name);
        QStringList own = shown;
        own << ShownTextForName(c->toolTip());
        if (auto* b = qobject_cast<QAbstractButton*>(c)) own << ShownTextForName(b->text());
        EXPECT_FALSE(name.isEmpty()) << c->metaObject()->className() << " " << c->objectName().toStdString();
        EXPECT_TRUE(ReadByShownText(name, own)) << c->metaObject()->className() << " " << c->objectName().toStdString()
                                                << " is read as \"" << name.toStdString() << "\"";
    }
    EXPECT_GT(controls, 20);
    ExpectButtonsToldApart(w, "ready");

    const struct {
        int id;
        const char* name;
    } named[] = {
        {CCaptureDialog::IDC_VOLUME, "Volume"},      {CCaptureDialog::IDC_MUTE, "Mute"},
        {CCaptureDialog::IDC_PLAY, "Play"},          {CCaptureDialog::IDC_FRAMEBACK, "Backward Frame"},
        {CCaptureDialog::IDC_DEVICE, "Device"},      {CCaptureDialog::IDC_PATH, "Capture path"},
        {CCaptureDialog::IDC_MODE, "Mode"},          {CCaptureDialog::IDC_SIGNAL, "Signal"},
        {CCaptureDialog::IDC_TIMECODE, "Timecode"},  {CCaptureDialog::IDC_DATETIME, "Date/Time"},
        {CCaptureDialog::IDC_DURATION, "Duration"},  {CCaptureDialog::IDC_DROPPED, "Dropped"},
        {CCaptureDialog::IDC_BUFFER, "Buffer"},      {CCaptureDialog::IDC_USESPLITTER, "Use Splitter"},
        // Both show "Pause": each is read by what it pauses.
        {CCaptureDialog::IDC_DECKPAUSE, "Pause tape"}, {CCaptureDialog::IDC_PAUSE, "Pause capture"},
    };
    for (const auto& n : named) {
        QWidget* c = w->Item(n.id);
        EXPECT_EQ(qobject_cast<QComboBox*>(c) ? LabelledBy(c) : AccessibleText(c, QAccessible::Name),
                  QString::fromLatin1(n.name))
            << n.id;
    }

    // The status values read out what they show, and follow it: beside the caption that names it, each
    // value is the description a screen reader reads (the interface's value text is not passed on).
    auto described = [&](int id) { return AccessibleText(w->Item(id), QAccessible::Description); };
    EXPECT_EQ(described(CCaptureDialog::IDC_MODE), "VCR");
    EXPECT_EQ(described(CCaptureDialog::IDC_SIGNAL), "PAL");
    EXPECT_EQ(described(CCaptureDialog::IDC_DROPPED), "0");
    const QRegularExpression timecode(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d[:;]\\d\\d$"));
    const QString before = described(CCaptureDialog::IDC_TIMECODE);
    EXPECT_TRUE(timecode.match(before).hasMatch()) << before.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return described(CCaptureDialog::IDC_TIMECODE) != before; }, 20000));
    EXPECT_TRUE(timecode.match(described(CCaptureDialog::IDC_TIMECODE)).hasMatch());
    for (int id : {CCaptureDialog::IDC_MODE, CCaptureDialog::IDC_SIGNAL, CCaptureDialog::IDC_TIMECODE,
                   CCaptureDialog::IDC_DROPPED})
        EXPECT_EQ(AccessibleText(w->Item(id), QAccessible::Value), f.Value(id)) << id;
    // The values the window writes as labels read out as they are.
    for (int id : {CCaptureDialog::IDC_FREESPACE, CCaptureDialog::IDC_REEL})
        EXPECT_EQ(AccessibleText(w->Item(id), QAccessible::Name), qobject_cast<QLabel*>(w->Item(id))->text()) << id;
}

// While a capture runs, its buttons are read by what they show: "Stop Capture", then "Resume capture" once
// paused; the capture's "Pause" is told apart from the deck's by what each pauses.
TEST(CaptureWindowUser, WhileCapturingTheButtonsAreReadByWhatTheyShow)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("capture-names-capturing"))).absolutePath();
    CaptureFromMenu f(dir);
    CCaptureDialog* w = f.window;
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->Engine() && w->IsVcr(); }, 20000));
    w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
    auto* capture = qobject_cast<QPushButton*>(w->Item(CCaptureDialog::IDC_CAPTURE));
    auto* pause = qobject_cast<QPushButton*>(w->Item(CCaptureDialog::IDC_PAUSE));
    EXPECT_EQ(AccessibleText(capture, QAccessible::Name), "Capture");
    capture->click();
    ASSERT_TRUE(w->IsCapturing());
    auto expectReadAsShown = [&](const char* when) {
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
            const QString shown = ShownTextForName(b->text());
            const QString name = AccessibleText(b, QAccessible::Name);
            if (!shown.isEmpty()) {
                EXPECT_TRUE(ReadByShownText(name, {shown}))
                    << when << ": " << b->objectName().toStdString() << " shows \"" << shown.toStdString()
                    << "\" and is read \"" << name.toStdString() << "\"";
            }
        }
        ExpectButtonsToldApart(w, when);
        EXPECT_EQ(AccessibleText(w->DeckButton(CCaptureDialog::IDC_DECKPAUSE), QAccessible::Name), "Pause tape") << when;
    };
    EXPECT_EQ(AccessibleText(capture, QAccessible::Name), "Stop Capture");
    EXPECT_EQ(AccessibleText(pause, QAccessible::Name), "Pause capture");
    expectReadAsShown("capturing");
    pause->click();
    ASSERT_EQ(pause->text(), "Resume");
    EXPECT_EQ(AccessibleText(pause, QAccessible::Name), "Resume capture");
    expectReadAsShown("paused");
    pause->click();
    ASSERT_EQ(pause->text(), "Pause");
    EXPECT_EQ(AccessibleText(pause, QAccessible::Name), "Pause capture");
    capture->click(); // stops
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->IsCapturing(); }, 60000));
    EXPECT_EQ(AccessibleText(capture, QAccessible::Name), "Capture");
    EXPECT_EQ(AccessibleText(pause, QAccessible::Name), "Pause capture");
    expectReadAsShown("stopped");
}

// The free space of a large disk shows whole at the window's default size: the value's label is as wide as
// its text needs and ends inside the window.
TEST(CaptureWindowUser, TheDiskFreeSpaceShowsWholeAtTheDefaultSize)
{
    const QString dir = QDir(QString::fromStdString(vokt::test::ScratchDir("capture-free-space"))).absolutePath();
    uint64_t freeMb = 0;
    CCaptureDialog::SetFreeSpaceFunction([&](const QString&, uint64_t* bytes) {
        *bytes = freeMb << 20;
        return true;
    });
    {
        CaptureFromMenu f(dir);
        CCaptureDialog* w = f.window;
        ASSERT_NE(w, nullptr);
        w->SetCapturePath(dir + QStringLiteral("/Tape1.avi"));
        auto* value = qobject_cast<QLabel*>(w->Item(CCaptureDialog::IDC_FREESPACE));
        ASSERT_NE(value, nullptr);
        const QString sep = QLocale::system().groupSeparator();
        for (uint64_t mb : {52207ull, 3815447ull}) {
            freeMb = mb;
            w->OnTimer(CCaptureDialog::kTimerDisk);
            const QString text = value->text();
            ASSERT_TRUE(text.endsWith(QStringLiteral(" hours)"))) << text.toStdString();
            EXPECT_TRUE(text.contains(sep)) << text.toStdString();
            const int needed = value->sizeHint().width();
            EXPECT_GE(value->width(), needed) << text.toStdString() << " is cut off";
            EXPECT_LE(value->mapTo(w, QPoint(needed, 0)).x(), w->width()) << text.toStdString();
            EXPECT_TRUE(value->isVisible());
        }
    }
    CCaptureDialog::SetFreeSpaceFunction({});
}
