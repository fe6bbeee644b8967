#pragma once
// "Select AVI Video Compressor": offers "Uncompressed" and every installed video compressor that takes the
// test source's 1920 x 1080 RGB picture and gives the AVI multiplexer a 1080-line video stream. The scan
// test-connects each compressor between a source that never sends a sample and "AVI Mux", on a worker
// thread; the dialog returns the chosen compressor's friendly name.
#include <QDialog>
#include <QString>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/WindowMessages.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/SourceFilter.h"

class QComboBox;
class QPushButton;

// ---- The test source --------------------------------------------------------------------------------

// Its one pin "Out" offers 1920 x 1080 RGB24 (position 0) and ARGB32 (position 1) and never delivers.
class CDummySourcePin : public CSourceStream
{
public:
    CDummySourcePin(HRESULT *phr, CSource *filter);

    HRESULT GetMediaType(int position, CMediaType *mediaType) override;
    HRESULT CheckMediaType(const CMediaType *mediaType) override;
    HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request) override;
    HRESULT FillBuffer(IMediaSample *) override { return S_FALSE; }
    HRESULT Notify(IBaseFilter *, Quality) override { return E_FAIL; }
};

class CDummySource : public CSource
{
public:
    // *phr becomes E_OUTOFMEMORY when the pin cannot be made.
    explicit CDummySource(HRESULT *phr);
    ~CDummySource() override;
    CDummySourcePin *Pin() const { return m_pin; }

private:
    CDummySourcePin *m_pin = nullptr;
};

// The class id of the test source (it is created directly, never registered).
inline constexpr CLSID CLSID_CompressorTestSource =
    MakeGuid(0x8C1B6D2E, 0x5A47, 0x4F0B, 0x9E, 0x31, 0x6B, 0x0C, 0x2A, 0x4D, 0x77, 0x19);

// The first 32 bits of a four-character-code subtype (Data2 0x0000, Data3 0x0010, Data4 80 00 00 AA 00 38 9B
// 71); 0 for any other subtype.
uint32_t GetFourCCFromSubtype(const GUID &subtype);

// Compressors never offered, whatever their test gives.
bool IsDeniedCompressor(REFCLSID clsid);

// The combo entry of a compressor: the name, then " [FOURCC]" (lowest byte first) when it has a code.
QString CompressorEntryText(const QString &name, uint32_t code);

// ---- The test ------------------------------------------------------------------------------------

// A test graph of the test source ("Src") and "AVI Mux", into which one compressor after another is
// connected. Used by one thread at a time.
class CCompressorTester
{
public:
    CCompressorTester() = default;
    ~CCompressorTester();
    CCompressorTester(const CCompressorTester &) = delete;
    CCompressorTester &operator=(const CCompressorTester &) = delete;

    bool BuildTestGraph();
    void ReleaseTestGraph();
    // Binds a catalogue compressor (guarded against aborts, which are counted) and tests it.
    bool TestCompressor(const FilterCatalogueEntry &entry, uint32_t *code, int *aborts);
    // Tests a compressor object as it stands (after its settings changed).
    bool RetestCompressor(IBaseFilter *filter, uint32_t *code);

    // Tests: every BuildTestGraph fails while set.
    static void SetFailTestGraphs(bool fail);

    ComPtr<IGraphBuilder> m_testGraph;
    ComPtr<IPin> m_sourcePin;
    ComPtr<IPin> m_muxPin;
};

// One scan, shared by the dialog and its worker: the worker writes the lists and the abort count, marks the
// scan finished and posts WM_CODECSCAN_DONE; the dialog reads the lists only once it is finished.
class CCompressorScan : public std::enable_shared_from_this<CCompressorScan>
{
public:
    CCompressorScan(HWND dialog, QWidget *owner);

    static void ScanThreadProc(const std::shared_ptr<CCompressorScan> &scan);
    // Throws std::system_error when no thread can be started.
    static std::thread StartWorker(std::shared_ptr<CCompressorScan> scan, std::promise<void> exited);
    // Worker threads still running in this process (tests wait for detached ones).
    static int RunningWorkers();

    void ScanCompressors();

    std::atomic<bool> m_stop{false};      // checked before each compressor
    std::atomic<bool> m_abandoned{false}; // the dialog is gone: nothing is shown for it any more

    bool Finished() const { return m_finished.load(std::memory_order_acquire); }
    std::vector<QString> m_names;
    std::vector<uint32_t> m_codes;
    int m_abortCount = 0;

private:
    HWND m_dialog;
    QWidget *m_owner; // used on the user-interface thread while the scan is not abandoned
    std::unique_ptr<CCompressorTester> m_tester;
    std::atomic<bool> m_finished{false};
};

// ---- The dialog ----------------------------------------------------------------------------------

class COutputCompressorSelect : public QDialog, public CMessageTarget
{
    Q_OBJECT
public:
    explicit COutputCompressorSelect(QWidget *parent = nullptr);
    ~COutputCompressorSelect() override;

    // IDOK with the chosen name, IDCANCEL, or 0 when the scan could not start.
    int DoModal();

    // In: the current compressor name; out after IDOK: the chosen entry's friendly name.
    QString m_chosenName = QStringLiteral("Uncompressed");

    std::vector<QString> m_names;
    std::vector<uint32_t> m_codes;
    bool m_listReady = false;
    bool m_stop = false;
    int m_abortCount = 0;

    QComboBox *m_list = nullptr;               // 1213
    QPushButton *m_okButton = nullptr;         // IDOK
    QPushButton *m_propertiesButton = nullptr; // 1225
    QPushButton *m_cancelButton = nullptr;

    bool IsScanning() const { return m_worker.joinable(); }
    void accept() override;
    void reject() override;

    // How long the dialog waits for its worker after the report and when destroyed (8000 and 20000 ms).
    static void SetWorkerWaitLimits(int afterDoneMs, int onDestroyMs);

protected:
    bool OnInitDialog();
    LRESULT OnScanDone(WPARAM wParam, LPARAM lParam);
    void UpdatePropertiesButton();
    void OnProperties();
    void OnOK();
    void OnCancel();
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool event(QEvent *e) override;

private:
    void BuildControls();
    void WaitForWorker(int limitMs);

    std::shared_ptr<CCompressorScan> m_scan;
    std::thread m_worker;
    std::future<void> m_workerExited;
};
