// A whole 50 MiB GPX track read from its side file and handed to the real map page: the growth of this
// process's peak resident size against the file's size (floor: below 4x), and the time until the page
// has drawn every point against `xmllint` counting the same file's points (both from a warm cache).
//
// Usage: bench_map_gpx [work folder]   (needs ~60 MB free; the file is deleted at the end)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "map/MapDialog.h"
#include "map/MapPageServer.h"
#include "map/SimpleBrowser.h"
#include "platform/ProfileStore.h"

namespace fs = std::filesystem;

namespace
{

void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

long StatusKb(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k = key;
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0)
            return std::atol(line.c_str() + k.size());
    return 0;
}

int PagePoints(SimpleBrowser *b)
{
    int points = -1;
    bool done = false;
    b->RunScript("window.voktState ? window.voktState.points : -1", [&](const QVariant &v) {
        points = v.toInt();
        done = true;
    });
    while (!done)
        Wait(5);
    return points;
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-logging", 0);
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    RegisterMapScheme();
    QApplication app(argc, argv);
    SetMapTileTemplateForTest(QStringLiteral("vokt-map://tiles/{z}/{x}/{y}.png?access_token={accessToken}"));

    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-map-gpx";
    fs::create_directories(dir);
    const fs::path media = dir / "track.MOV";
    const fs::path gpx = dir / "track.MOV.gpx";
    std::ofstream(media) << "media";
    int points = 0;
    {
        std::ofstream out(gpx, std::ios::binary);
        out << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\"><trk><trkseg>\n";
        const long target = 52428800 - 64;
        long written = 60;
        char line[128];
        while (true) {
            const int n = std::snprintf(line, sizeof line, "<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>%d</ele></trkpt>\n",
                                        47.0 + (points % 100000) * 1e-5, 8.0 + (points % 70000) * 1e-5, points % 900);
            if (written + n > target)
                break;
            out.write(line, n);
            written += n;
            ++points;
        }
        out << "</trkseg></trk></gpx>\n";
    }
    const double sizeMb = double(fs::file_size(gpx)) / (1 << 20);

    CProfileStore profile(QString::fromStdString((dir / "vokt-pro.ini").string()));
    auto *dlg = new CMapDialog(nullptr, profile, [] {});
    dlg->SetToken(QStringLiteral("bench"));
    dlg->Create();
    dlg->show();
    // The page first, without a file: what follows is the track alone.
    while (dlg->Browser()->GetReadyState() != kReadyStateComplete || !dlg->Browser()->CallScriptFunction("qK", {}))
        Wait(20);
    Wait(500);

    std::ofstream("/proc/self/clear_refs") << "5"; // peak resident size starts again from here
    const long before = StatusKb("VmRSS:");
    QElapsedTimer t;
    t.start();
    dlg->SetMediaFile(QString::fromStdString(media.string()), 7, true, false);
    while (PagePoints(dlg->Browser()) != points)
        Wait(20);
    const double oursMs = double(t.nsecsElapsed()) / 1e6;
    const long peak = StatusKb("VmHWM:");
    const double ratio = double(peak - before) / 1024.0 / sizeMb;

    double xmllintMs = 0;
    {
        QElapsedTimer x;
        x.start();
        const std::string cmd = "xmllint --xpath 'count(//trkpt)' '" + gpx.string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "xmllint failed\n");
        xmllintMs = double(x.nsecsElapsed()) / 1e6;
    }
    std::printf("GPX %.1f MiB, %d points: peak resident growth %.1f MiB = %.2fx the file (floor below 4x)\n", sizeMb,
                points, double(peak - before) / 1024.0, ratio);
    std::printf("read and drawn in %.0f ms; xmllint counting the same file %.0f ms; ratio %.2f\n", oursMs, xmllintMs,
                xmllintMs / oursMs);
    delete dlg;
    fs::remove(gpx);
    fs::remove(media);
    std::printf(ratio < 4.0 ? "floor met\n" : "ABOVE THE FLOOR\n");
    return 0;
}
