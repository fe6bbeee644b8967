// Opening something that is not a plain file but is named like media (a FIFO, a socket, a device
// node): a box at once, and the file that was playing goes on playing.
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/VOKTDlg.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

int GraphState(CDVPlayerGraph* g)
{
    ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(g->Graph()).As<IMediaControl>();
    OAFilterState s = -1;
    if (!control || FAILED(control->GetState(2000, &s))) return -1;
    return int(s);
}

// A socket bound at the path (reached through the folder's descriptor: socket paths are short).
int BindSocket(const QString& dir, const char* name)
{
    const int folder = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", folder, name);
    const bool bound = folder >= 0 && s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (folder >= 0) ::close(folder);
    if (!bound && s >= 0) ::close(s);
    return bound ? s : -1;
}

} // namespace

TEST(OpenRoad, AFifoSocketOrDeviceNamedLikeMediaIsRefusedAtOnce)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("open-special"));
    CProfileStore profile(dir + "/vokt-pro.ini");
    QueryOsVersion();
    CVOKTDlg dlg(profile, {});
    dlg.SetScreenSizeForLayout(QSize(1600, 1000));
    dlg.OnInitDialog();
    dlg.show();
    CMessageBoxRecorder boxes;
    boxes.Clear();
    dlg.SetRequestedPath(QString::fromStdString(vokt::test::Media("dv625.dv")));
    ASSERT_EQ(dlg.OpenMediaFileFrom(false), 0);
    CDVPlayerGraph* g = dlg.DVGraph();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(GraphState(g), State_Running);

    const QString fifo = dir + "/fifo.dv", socketPath = dir + "/socket.dv", device = dir + "/x.dv";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int s = BindSocket(dir, "socket.dv");
    ASSERT_GE(s, 0);
    // A device node where the system lets us make one, else a link to one.
    if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        ASSERT_TRUE(QFile::link("/dev/zero", device));
    }
    // Should the open wait on the FIFO after all, a writer comes after three seconds so the test ends.
    std::promise<void> finished;
    std::thread unblock([&, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return;
        const int w = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
    });
    for (const QString& path : {fifo, socketPath, device}) {
        SCOPED_TRACE(path.toStdString());
        boxes.Clear();
        QElapsedTimer t;
        t.start();
        dlg.SetRequestedPath(path);
        EXPECT_EQ(dlg.OpenMediaFileFrom(false), 0);
        EXPECT_LT(t.elapsed(), 1000);
        ASSERT_EQ(boxes.Requests().size(), 1u);
        EXPECT_EQ(boxes.Requests()[0].caption, "Error!");
        EXPECT_TRUE(boxes.Requests()[0].text.startsWith("Unable to open the requested file:\r\n\r\n" + path + "\n\n"))
            << boxes.Requests()[0].text.toStdString();
        EXPECT_EQ(dlg.DVGraph(), g);
        EXPECT_EQ(GraphState(g), State_Running);
        EXPECT_NE(dlg.FileModel().m_file, kNoFile) << "the model still holds the playing file";
        EXPECT_EQ(dlg.windowTitle(), "dv625.dv (no reel) - VOKT Pro");
    }
    finished.set_value();
    unblock.join();
    ::close(s);
}
