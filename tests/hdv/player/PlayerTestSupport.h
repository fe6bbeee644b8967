#pragma once
// Shared helpers of the HDV player tests: windows for the renderers, a player graph built on them,
// event waiting, and the per-picture oracle of the test media.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <map>

#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TPlayerGraph.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/hdv/HdvOracle.h"

namespace hdvtest {

constexpr UINT kNotify = WM_APP + 2;

using vokt::test::Pump;

struct Player : vokt::test::PlayerWindows {
    CM2TPlayerGraph graph;

    explicit Player(bool is720 = false) : PlayerWindows({1000, 800}, {0, 0, 960, 540}, {0, 560, 800, 100})
    {
        vokt::test::AttachPlayer(graph, *this, kNotify);
        graph.m_is720 = is720;
        graph.SetDateFormat(1, 90);
        graph.SetMetaSource(2);
    }
    HRESULT Build(const std::string& path, int kind = 2, const GUID& decoder = CLSID_CMPEG2VidDecoderDS)
    {
        return graph.Build(QStringLiteral("DTV-DVD Video Decoder"), QString::fromStdString(path), kind, decoder, 700,
                           100);
    }
    vokt::render::CVideoRendererBase* VideoRenderer() const { return vokt::test::AsVideoRenderer(graph.VideoRenderer()); }
    vokt::render::CVideoRendererBase* MetaRenderer() const { return vokt::test::AsVideoRenderer(graph.MetaRenderer()); }
    // Drains events until the time runs out or `settleMs` after the first completion; counts completions.
    int WaitForCompletion(int ms, int settleMs = 500) { return vokt::test::WaitForCompletion(graph, ms, settleMs); }
    // The time code of the panel on screen while paused.
    QString PanelTimecode() { return graph.Overlay()->CuedTexts()[CM2TVideoMetaTrans::Timecode]; }
    // Waits until the panel shows the text (or the time runs out); the text shown last.
    QString WaitForTimecode(const QString& expect, int ms = 5000)
    {
        QElapsedTimer t;
        t.start();
        QString now;
        while (t.elapsed() < ms) {
            now = PanelTimecode();
            if (now == expect) break;
            Pump(10);
        }
        return now;
    }
};

// Display frames of the media by presentation order: PTS and picture type.
struct ProbeFrame {
    int64_t pts;
    char type;
};
inline std::vector<ProbeFrame> ProbeFrames(const std::string& path)
{
    const std::string out = vokt::test::RunCommand("ffprobe -v error -select_streams v -show_entries "
                                                   "frame=pts,pict_type -of csv=p=0 '" +
                                                   path + "'");
    std::vector<ProbeFrame> frames;
    for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(',');
        if (f.size() < 2 || f[1].isEmpty()) continue;
        frames.push_back({f[0].toLongLong(), f[1][0].toLatin1()});
    }
    std::sort(frames.begin(), frames.end(), [](const ProbeFrame& a, const ProbeFrame& b) { return a.pts < b.pts; });
    return frames;
}

} // namespace hdvtest
