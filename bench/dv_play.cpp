// DV playback against the clock: a 60-second 625/50 file played through the DV player graph (decoded
// video in one window, metadata panel in the other, audio through the audio renderer) with the
// graph's clock, offscreen. Prints the frames shown, the frames shown more than one frame late, the
// wall time, and, for comparison in the same run, how long `ffmpeg -i FILE -f null -` takes to decode
// the same file (the head-room of a plain decoder).
//   bench_dv_play [file.dv]   (without a file, 60 s of PAL DV is made with ffmpeg in /tmp)
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "platform/render/VideoRenderer.h"

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::string path = argc > 1 ? argv[1] : "";
    bool made = false;
    if (path.empty()) {
        path = "/tmp/vokt_bench_play_60s.dv";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                                "sine=sample_rate=48000 -t 60 -target pal-dv -timecode 10:00:00:00 "
                                "-metadata creation_time=2024-05-18T14:30:15 -f dv " + path;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not make the test file with ffmpeg\n");
            return 1;
        }
        made = true;
    }

    QWidget owner;
    owner.resize(800, 700);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 768, 576);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 580, 768, 100);
    owner.show();

    CDVPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 1);
    HRESULT hr = graph.Build(QString::fromStdString(path), 0, DVFT_RAW_DV, 2, 0, 1, 90, 0, false, 700, 100);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s (0x%08x)\n", graph.ErrorText().toUtf8().constData(), unsigned(hr));
        return 1;
    }
    int64_t frames = 0;
    graph.GetFrameCount(&frames);
    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    if (!renderer || FAILED(graph.Pause()) || FAILED(graph.Run())) {
        std::fprintf(stderr, "could not start playback: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }

    // Frame n is due one period after frame n-1; a frame first seen more than a period after its due
    // time counts as late (5 ms polling).
    const double period = double(graph.FrameDuration()) / 10000.0; // ms
    QElapsedTimer wall;
    wall.start();
    int64_t seen = 0, late = 0;
    bool complete = false;
    while (!complete && wall.elapsed() < 180000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const int64_t now = renderer->FramesPresented();
        const double t = double(wall.elapsed());
        for (int64_t n = seen; n < now; ++n)
            if (t - double(n) * period > 2 * period + 100.0) ++late; // 100 ms for the first frame's run lead
        seen = now;
        long code = 0;
        LONG_PTR p = 0;
        if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) complete = true;
        QThread::msleep(5);
    }
    const double playSeconds = double(wall.elapsed()) / 1000.0;
    const int64_t shown = renderer->FramesPresented();
    const int64_t panels = graph.MetaFilter() ? graph.MetaFilter()->FramesDrawn() : 0;
    graph.Stop();

    QElapsedTimer ff;
    ff.start();
    const std::string ffcmd = "ffmpeg -v error -i " + path + " -f null - ";
    const int ffrc = std::system(ffcmd.c_str());
    const double ffSeconds = double(ff.elapsed()) / 1000.0;

    std::printf("file frames      %lld\n", static_cast<long long>(frames));
    std::printf("frames shown     %lld\n", static_cast<long long>(shown));
    std::printf("panels drawn     %lld\n", static_cast<long long>(panels));
    std::printf("frames late      %lld\n", static_cast<long long>(late));
    std::printf("completed        %s\n", complete ? "yes" : "no");
    std::printf("play time        %.2f s (file %.2f s, ratio %.3f)\n", playSeconds, double(frames) * period / 1000.0,
                playSeconds / (double(frames) * period / 1000.0));
    if (ffrc == 0)
        std::printf("ffmpeg decode    %.2f s (real time / ffmpeg decode time %.1fx)\n", ffSeconds,
                    double(frames) * period / 1000.0 / ffSeconds);
    if (made) QFile::remove(QString::fromStdString(path));
    return complete && shown == frames ? 0 : 2;
}
