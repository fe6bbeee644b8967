#pragma once
// What the map window's "Get Track" needs of a family's metadata exporter, and the hooks through which the
// program supplies the exporters and the progress window (they live in the families and the main window).
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/ExportWorker.h"
#include "platform/Types.h"

class QWidget;

class IMapTrackExporter
{
public:
    virtual ~IMapTrackExporter() = default;
    static constexpr int kExportGpx = 4;
    virtual void SetExportKind(int kind) = 0;
    virtual void SetOption(bool on) = 0;
    // Opens the media file; false with Stage()/LastError() set.
    virtual bool OpenFile(const QString &path) = 0;
    // The exporter's total work in its own units (the window scales it by family).
    virtual int64_t Total() const = 0;
    virtual void SetTimeShift(bool on, int years, int months, int days, int hours, int minutes, int seconds) = 0;
    // The worker that writes the output, reports progress and posts the completion.
    virtual CExportWorker &Worker() = 0;
    // A result code of its own (MP4/MOV); S_OK elsewhere.
    virtual HRESULT Result() const { return S_OK; }
};

// Makes the exporter of a graph kind (5 AVCHD, 6 program stream, 7 MP4/MOV); null when the family has none.
using MapTrackExporterFactory = std::function<std::unique_ptr<IMapTrackExporter>(int kind)>;
void SetMapTrackExporterFactory(MapTrackExporterFactory factory);
std::unique_ptr<IMapTrackExporter> CreateMapTrackExporter(int kind);

class IMapExportProgress
{
public:
    virtual ~IMapExportProgress() = default;
    virtual void StartModal() = 0;
    virtual void ResetRange() = 0;
    virtual void SetText(const QString &text) = 0;
    virtual void SetPos(int position) = 0;
    virtual bool IsCancelled() const = 0;
    virtual void DestroyWindow() = 0;
};
using MapExportProgressFactory =
    std::function<std::unique_ptr<IMapExportProgress>(QWidget *parent, const QString &caption)>;
void SetMapExportProgressFactory(MapExportProgressFactory factory);
std::unique_ptr<IMapExportProgress> CreateMapExportProgress(QWidget *parent, const QString &caption);
