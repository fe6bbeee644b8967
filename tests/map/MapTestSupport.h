#pragma once
// Shared pieces of the map tests: a page host that records the script calls, a stub track exporter and
// progress window.
#include "foundation/ExportWorker.h"
#include "map/MapDialog.h"
#include "map/MapTrackExport.h"
#include "map/SimpleBrowser.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

struct ScriptCall {
    QString function;
    QStringList args;
};

// A page host without a page: ready when the test says, every call recorded.
class FakeBrowser : public SimpleBrowserVOKT
{
public:
    bool Create(const QRect &rect, QWidget *parent) override
    {
        setParent(parent);
        setObjectName(QString::number(kHostId));
        setGeometry(rect);
        show();
        return true;
    }
    void Navigate(const QUrl &url) override
    {
        navigated.push_back(url);
        ready = readyAtOnce;
    }
    int GetReadyState() const override { return ready ? kReadyStateComplete : kReadyStateLoading; }
    bool CallScriptFunction(const QString &function, const QStringList &args) override
    {
        if (!ready)
            return false;
        calls.push_back({function, args});
        return true;
    }
    void Print(const QString &header) override { printed.push_back(header); }

    QStringList Names() const
    {
        QStringList n;
        for (const auto &c : calls)
            n << c.function;
        return n;
    }

    bool ready = false;
    bool readyAtOnce = false; // a page that is complete as soon as it is asked for
    std::vector<QUrl> navigated;
    std::vector<ScriptCall> calls;
    QStringList printed;
};

// Writes a GPX of `points` positions, one progress unit per point; can fail at a stage or wait for cancel.
class StubExporter : public IMapTrackExporter, public CExportWorker
{
public:
    ~StubExporter() override { Halt(); }

    void SetExportKind(int kind) override { exportKind = kind; }
    void SetOption(bool on) override { option = on; }
    bool OpenFile(const QString &path) override
    {
        opened = path;
        if (openStage) {
            Fail(openStage, 2);
            return false;
        }
        return true;
    }
    int64_t Total() const override { return total; }
    void SetTimeShift(bool on, int y, int mo, int d, int h, int mi, int s) override
    {
        shift = {on, y, mo, d, h, mi, s};
    }
    CExportWorker &Worker() override { return *this; }
    HRESULT Result() const override { return result; }

    // Lets a job that waits for the test run on.
    void Release()
    {
        std::lock_guard lk(lock);
        released = true;
        cv.notify_all();
    }

    int exportKind = 0;
    bool option = true;
    QString opened;
    int openStage = 0;
    int runStage = 0;
    int runError = 5; // the errno value a failed run keeps
    int64_t total = 1000;
    int points = 5;
    int64_t unit = 1;
    bool waitForRelease = false;
    HRESULT result = S_OK;
    MapTimeShift shift;
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;

protected:
    bool Run() override
    {
        WriteOutputText(QStringLiteral("<?xml version=\"1.0\"?>\n<gpx version=\"1.1\"><trk><trkseg>\n"));
        for (int i = 0; i < points; ++i) {
            WriteOutputText(
                QStringLiteral("<trkpt lat=\"%1\" lon=\"%2\"/>\n").arg(48.1 + i * 0.001).arg(11.5 + i * 0.002));
            AddProgress(unit * 100);
        }
        if (waitForRelease) {
            std::unique_lock lk(lock);
            while (!released && !Cancelled())
                cv.wait_for(lk, std::chrono::milliseconds(10));
            if (Cancelled())
                return false;
        }
        if (runStage)
            return Fail(runStage, runError);
        if (result != S_OK)
            return Fail(kStageGeneral);
        return WriteOutputText(QStringLiteral("</trkseg></trk></gpx>\n"));
    }
};

class StubProgress : public IMapExportProgress
{
public:
    struct Log {
        bool started = false;
        bool destroyed = false;
        QString text;
        std::vector<int> positions;
        bool cancel = false;
    };
    explicit StubProgress(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
    void StartModal() override { m_log->started = true; }
    void ResetRange() override {}
    void SetText(const QString &text) override { m_log->text = text; }
    void SetPos(int position) override { m_log->positions.push_back(position); }
    bool IsCancelled() const override { return m_log->cancel; }
    void DestroyWindow() override { m_log->destroyed = true; }

private:
    std::shared_ptr<Log> m_log;
};
