#pragma once
// What every family's player tests need around a player graph: the main window's parts it draws into,
// handling events for a while, draining its events until the end of the stream, and its renderers as
// the render layer's classes.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRect>
#include <QSize>
#include <QThread>
#include <QWidget>

#include "platform/render/AudioRenderer.h"
#include "platform/render/VideoRenderer.h"

namespace vokt::test {

// Handles events for `ms`.
inline void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// An owner window (shown) with the picture window and the panel window in it.
struct PlayerWindows {
    QWidget owner;
    QWidget* video;
    QWidget* meta;
    PlayerWindows(QSize size, QRect videoRect, QRect metaRect)
    {
        owner.resize(size);
        video = new QWidget(&owner);
        video->setGeometry(videoRect);
        meta = new QWidget(&owner);
        meta->setGeometry(metaRect);
        owner.show();
    }
};

// The graph draws into the windows and posts its events to the owner with `message`.
template <class Graph>
void AttachPlayer(Graph& graph, PlayerWindows& w, UINT message)
{
    graph.m_hwndVideo = w.video;
    graph.m_hwndMeta = w.meta;
    graph.m_hwndOwner = &w.owner;
    graph.SetNotifyWindow(&w.owner, message);
}

// Drains the graph's events until the first EC_COMPLETE and `settleMs` after it, or until `ms` ran out;
// the completions seen (the error aborts added to *aborts).
template <class Graph>
int WaitForCompletion(Graph& graph, int ms, int settleMs, int* aborts = nullptr)
{
    int completes = 0;
    QElapsedTimer t;
    t.start();
    int64_t since = -1;
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        long code = 0;
        LONG_PTR p = 0;
        if (graph.GetGraphEvent(&code, &p)) {
            if (code == EC_COMPLETE) {
                ++completes;
                if (since < 0) since = t.elapsed();
            } else if (code == EC_ERRORABORT && aborts) {
                ++*aborts;
            }
        }
        if (since >= 0 && t.elapsed() - since > settleMs) break;
        QThread::msleep(5);
    }
    return completes;
}

// A renderer filter as the render layer's class (null for another filter).
inline vokt::render::CVideoRendererBase* AsVideoRenderer(IBaseFilter* filter)
{
    return dynamic_cast<vokt::render::CVideoRendererBase*>(filter);
}

// The audio renderer in the graph, or null.
inline vokt::render::CAudioRenderer* FindAudioRenderer(IFilterGraph* graph)
{
    ComPtr<IEnumFilters> e;
    if (!graph || FAILED(graph->EnumFilters(&e)) || !e) return nullptr;
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    while (e->Next(1, &f, &got) == S_OK && got == 1) {
        if (auto* a = dynamic_cast<vokt::render::CAudioRenderer*>(f.Get())) return a;
        f = nullptr;
    }
    return nullptr;
}

} // namespace vokt::test
