#pragma once
// A stand-in for the main window as the batch window sees it: real settings and a real profile file,
// pickers that answer from queued choices, and a record of what the window asked for.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/statvfs.h>
#include <vector>

#include "batch/BatchDialog.h"
#include "batch/BatchOwner.h"
#include "options/AppSettings.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "options/TreePropSheet.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

namespace vokt::test {

// The whole file, empty when it cannot be read.
inline QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class BatchTestOwner : public IBatchOwner {
public:
    explicit BatchTestOwner(const QString& iniPath) : profile(iniPath) {}

    AppSettings& BatchSettings() override { return settings; }
    CProfileStore& BatchProfile() override { return profile; }
    void SaveSettings() override
    {
        ++saves;
        SaveAppSettings(settings, profile, 1);
    }
    void SetSceneDetect(int mask) override { sceneMasks.push_back(mask); }
    void SetTaskbarProgress(int64_t completed) override { taskbar.push_back(int(completed)); }
    void SetTaskbarNoProgress() override { taskbar.push_back(-1); }
    void BatchWindowClosed(QWidget*) override { ++closed; }
    bool CheckMpeg2Decoder() override { return Check("mpeg2"); }
    bool CheckAvcDecoder() override { return Check("avc"); }
    bool CheckMpeg4Decoder() override { return Check("mpeg4"); }
    bool CheckAc3Decoder() override { return Check("ac3"); }
    bool CheckAacDecoder() override { return Check("aac"); }
    bool CheckLogoImage(QWidget*) override { return Check("logo"); }
    HRESULT ShowBatchAddFilesDialog(QWidget*, QStringList& paths, bool& shown, bool& chosen) override
    {
        shown = chosen = false;
        if (!modernDialogs) return E_FAIL;
        shown = true;
        if (choices.empty()) return S_OK;
        paths = choices.front();
        choices.pop_front();
        chosen = !paths.isEmpty();
        return S_OK;
    }
    bool ShowOpenFilesDialogClassic(QWidget*, QStringList& paths) override
    {
        ++classicDialogs;
        if (choices.empty()) return false;
        paths = choices.front();
        choices.pop_front();
        return !paths.isEmpty();
    }
    HRESULT PickFolder(QWidget*, QString& path, bool& shown, bool& chosen) override
    {
        shown = true;
        chosen = !folderChoice.isEmpty();
        path = folderChoice;
        return S_OK;
    }
    bool BrowseForFolder(const QString&, QString& path, QWidget*) override
    {
        path = folderChoice;
        return !path.isEmpty();
    }
    bool SelectAspectRatio(QWidget*, bool& to16x9) override
    {
        ++aspectQuestions;
        if (!aspectAnswer) return false;
        to16x9 = *aspectAnswer;
        return true;
    }

    bool Check(const char* name)
    {
        checks.push_back(name);
        return !failCheck.contains(QString::fromLatin1(name));
    }

    AppSettings settings;
    CProfileStore profile;
    int saves = 0, closed = 0, classicDialogs = 0, aspectQuestions = 0;
    std::vector<int> sceneMasks, taskbar;
    std::vector<std::string> checks;
    QStringList failCheck;
    bool modernDialogs = true;
    std::deque<QStringList> choices;
    QString folderChoice;
    std::optional<bool> aspectAnswer = true;
};

// Processes events until the condition holds or the time is up; returns the condition. Between events the
// thread sleeps: processEvents with a time limit returns at once when nothing is queued, so a loop of it
// spins a processor for the whole run it waits on. The tick wakes the wait for a condition that another
// thread changes without an event.
template <typename Condition>
bool WaitFor(Condition done, int ms = 120000)
{
    QElapsedTimer t;
    t.start();
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// ffprobe's reading of a file's streams and the packets it reads of each (nothing decoded), from one start
// of it: a start costs more than the reading of a short clip.
struct StreamProbe {
    std::string streams;       // the entries asked for, one line per stream as `-of csv=p=0` prints them,
                               // with whatever ffprobe printed at error level
    std::vector<long> packets; // by stream
};

inline StreamProbe ProbeStreams(const QString& path, const std::string& entries)
{
    // The packet count is the last field ffprobe prints of a stream, whatever order the entries are asked in,
    // but for the empty field a stream with side data ends its line with (the side data follow on lines of
    // their own).
    const std::string out = RunCommand("ffprobe -v error -count_packets -show_entries stream=" + entries +
                                       ",nb_read_packets -of csv=p=0 '" + path.toStdString() + "' 2>&1");
    StreamProbe p;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const bool sideData = !line.empty() && line.back() == ',';
        const std::string body = sideData ? line.substr(0, line.size() - 1) : line;
        const size_t comma = body.rfind(',');
        const std::string last = comma == std::string::npos ? std::string() : body.substr(comma + 1);
        if (last == "N/A" || (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos)) {
            p.packets.push_back(std::atol(last.c_str()));
            line = body.substr(0, comma) + (sideData ? "," : "");
        }
        p.streams += line + "\n";
    }
    return p;
}

// A fresh absolute scratch folder.
inline QString Scratch(const std::string& name) { return QDir(QString::fromStdString(ScratchDir(name))).absolutePath(); }

// A set-up step that could not be done ends the test there with the system's reason and the room left on the
// disk (gtest reports the exception), rather than leave a count further on to fail for it.
[[noreturn]] inline void SetupStepFailed(const std::string& step, const QString& path, const std::string& reason)
{
    struct statvfs disk {};
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const std::string room = ::statvfs(folder.constData(), &disk) == 0
                                 ? std::to_string(uint64_t(disk.f_bavail) * disk.f_frsize) + " bytes free there"
                                 : "free room unknown";
    throw std::runtime_error("set-up failed: " + step + " " + path.toStdString() + ": " + reason + " (" + room + ")");
}

// Copies a test media file into a folder under a name of its own.
inline QString CopyMedia(const std::string& media, const QString& folder, const QString& as = {})
{
    const QString to = folder + "/" + (as.isEmpty() ? QString::fromStdString(media) : as);
    // A file there (perhaps a link to another) is replaced, never written through.
    const std::string target = QFile::encodeName(to).toStdString();
    std::error_code error;
    std::filesystem::remove(target, error);
    if (!error) std::filesystem::copy_file(Media(media), target, error);
    if (error) SetupStepFailed("copying " + media + " to", to, error.message());
    QFile(to).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return to;
}

// The decoders every family's jobs take in these tests: the stock MPEG-2 decoder and FFmpeg's.
inline void UseStockDecoders(AppSettings& s)
{
    s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    s.AvcV = {CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264")};
    s.AacA = {CLSID_FfmpegAacDecoder, QStringLiteral("FFmpeg AAC")};
    s.Ac3A = {CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3")};
}

// Burn-ins into uncompressed AVI at a small size: quick to write, exact to compare.
inline void UseSmallUncompressedAvi(AppSettings& s)
{
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnFType = 0;
    s.BurnAviResize = 1;
    s.BurnAviResizeW = 352;
    s.BurnAviResizeH = 288;
}

// Burn-ins of the recording date and time into uncompressed AVI at the input's size, with the sound decoded
// to PCM or kept as stored, and the stock decoders.
inline void UseUncompressedAviWithSound(AppSettings& s, bool decodeSound)
{
    UseStockDecoders(s);
    s.BurnFType = 0;
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnAviResize = 0;
    s.BurnIA = 1;
    s.BurnUAD = decodeSound ? 1 : 0;
    s.BurnItem = 0x30;
    s.BurnTBG = 0;
}

// While it lives, presses OK on every confirmation sheet the run opens.
struct SheetAccepter {
    SheetAccepter()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [] {
            if (auto* s = qobject_cast<TreePropSheet::CTreePropSheet*>(QApplication::activeModalWidget()))
                if (s->isVisible()) s->OkButton()->click();
        });
        timer.start();
    }
    QTimer timer;
};

// A DV AVI file of the frames (type 1 or 2).
inline void WriteDvAviFile(const QString& path, const std::vector<Frame>& frames, int type)
{
    if (frames.empty()) SetupStepFailed("writing", path, "no frames to write");
    errno = 0;
    if (!WriteDvAvi(path.toStdString(), frames, type)) SetupStepFailed("writing", path, std::strerror(errno));
}

// One file of each of the nine types, in type order, copied into the folder (type 1 written from the raw
// DV frames). The HDV 1080 file is the two-second recording under the ten-second one's name: the batch
// checks need its GOPs, camera data and date, not its length, and every job decodes it whole (the tests
// that need a long file, aborts and kills mid-run, copy the long one).
inline QStringList NineTypes(const QString& folder)
{
    const QString t1 = folder + "/clip-type1.avi";
    WriteDvAviFile(t1, ReadDvFrames(Media("dv625.dv")), 1);
    return {t1,
            CopyMedia("dv625_type2.avi", folder),
            CopyMedia("dv625.dv", folder),
            CopyMedia("hdv1080_short.m2t", folder, "hdv1080.m2t"),
            CopyMedia("hdv720.m2t", folder),
            CopyMedia("avchd.m2ts", folder),
            CopyMedia("ps.vob", folder),
            CopyMedia("h264_aac.mp4", folder),
            CopyMedia("dv625.mov", folder)};
}

// A batch window over a scratch folder with "in" and "out", whose message boxes answer Yes and whose
// settings sheets are accepted as they open; runs wait until the window is idle again.
// Ends a run still going (Abort, then waits), closes the window and lets it be deleted.
inline void CloseBatchWindow(QPointer<CBatchDialog>& w)
{
    if (!w) return;
    if (w->IsRunning()) {
        w->OnAbort();
        WaitFor([&] { return !w->IsRunning(); });
    }
    w->OnClose();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

struct BatchWindowRun {
    explicit BatchWindowRun(const std::string& name)
        : dir(Scratch(name)), in(dir + "/in"), out(dir + "/out"), owner(dir + "/vokt-pro.ini")
    {
        QDir().mkpath(in);
        QDir().mkpath(out);
        w = OpenBatchWindow(&owner);
        boxes.SetAnswer(IDYES);
    }
    ~BatchWindowRun() { CloseBatchWindow(w); }
    void Start(int op, int timeoutMs = 300000)
    {
        ASSERT_TRUE(w->SelectOperation(op));
        w->SetOutputFolder(out);
        qobject_cast<QPushButton*>(w->Item(CBatchDialog::IDC_START))->click();
        ASSERT_TRUE(WaitFor([&] { return !w->IsRunning(); }, timeoutMs));
    }
    QString Log() const
    {
        QFile f(w->LogPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QStringList Outputs() const
    {
        QStringList names = QDir(out).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        names.removeIf([](const QString& n) { return n.startsWith("Batch-log"); });
        return names;
    }

    QString dir, in, out;
    BatchTestOwner owner;
    QPointer<CBatchDialog> w;
    CMessageBoxRecorder boxes;
    SheetAccepter sheets;
};

} // namespace vokt::test
