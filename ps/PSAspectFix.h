#pragma once
// CPSAspectRatioFixer: copies a program-stream file pack by pack into a new file of the same length,
// rewriting every place that states the display aspect ratio (the sequence headers' aspect code, the
// display extensions' size, the camera's private-stream-2 flags) to 16:9 or 4:3. The input is only read.
//
//     CPSAspectRatioFixer x;
//     if (!x.Open(path)) report(x.Stage(), x.LastError());
//     CNewOutputFile out; out.Create(target); x.SetOutput(std::move(out)); x.m_wide = true;
//     x.Start(window, WM_WORKERJOB_DONE);   // wParam 0 done, 1 failed; delete to cancel
#include <QString>

#include <cstdint>
#include <span>

#include "foundation/ExportWorker.h"
#include "foundation/FileAccess.h"

namespace ps {
// Rewrites the aspect of one 2048-byte pack in place; false when it lacks the pack start code. Every
// read and write stays inside the pack.
bool FixPackAspect(std::span<uint8_t, 2048> pack, bool wide);
} // namespace ps

class CPSAspectRatioFixer : public CExportWorker {
public:
    CPSAspectRatioFixer() = default;
    ~CPSAspectRatioFixer() override;

    // Set before Start: write 16:9 (else 4:3).
    bool m_wide = true;

    // Opens and checks the input; false with Stage() and LastError() set (1 open, 2 read, 5 memory, 6 not
    // a program stream of at least one block).
    bool Open(const QString& path);
    int64_t TotalPacks() const { return m_totalPacks; }

protected:
    bool Run() override;

private:
    QString m_path;
    UniqueFileHandle m_file; // held from Open: no output of the program can replace the input
    int64_t m_fileSize = 0;
    int64_t m_totalPacks = 0;
};
