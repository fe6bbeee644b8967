/*
 * Lets the user pick the video compressor for AVI output from those that pass a real connection
 * test. The dialog starts a worker thread that puts each installed compressor between a dummy
 * 1920x1080 source and an AVI muxer and keeps those that connect at that height. The worker fills
 * name and code lists in a scan object shared with the dialog, marks it finished and posts a
 * message, on which the dialog copies the lists and enables its controls. The dialog's wait for
 * the worker is limited, so shared ownership of the scan lets a stuck worker outlive the dialog.
 */
#include "options/OutputCompressorSelect.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "controls/DialogUnits.h"
#include "foundation/CodecUtils.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PinHelpers.h"
#include "options/DecoderScan.h"
#include "options/UiThreadCall.h"
#include "platform/MessageBoxService.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"

namespace
{

// These four are process-wide and atomic because the UI thread and the scan workers both reach
// them. The waits are in milliseconds.
std::atomic<int> g_compressorWaitAfterDoneMs{8000};
std::atomic<int> g_compressorWaitOnDestroyMs{20000};
std::atomic<bool> g_compressorFailTestGraphs{false};
std::atomic<int> g_compressorRunningWorkers{0};

constexpr LONG kTestWidth = 1920;
constexpr LONG kTestHeight = 1080;
// Room for one 1920x1080 frame at 4 bytes a pixel, 1920 * 1080 * 4 = 8294400, the larger of the
// two formats the source offers.
constexpr long kTestBufferBytes = 8294400;

// Compressors that are kept out of the list whatever the connection test would say. They are
// matched by the class ID the created filter reports, not by name.
const CLSID kDeniedCompressors[] = {
    MakeGuid(0xFF890B51, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0xFF890B41, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0xFF890B61, 0xA4C5, 0x4B19, 0x87, 0xCF, 0x65, 0xD8, 0x6E, 0xC1, 0x2F, 0x1C),
    MakeGuid(0x25AD5750, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5780, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5720, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5740, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0x25AD5760, 0x4DE0, 0x4CF8, 0x95, 0x2A, 0x2A, 0xEF, 0x53, 0xAC, 0x43, 0x21),
    MakeGuid(0xE022CD24, 0xBED2, 0x43C6, 0x91, 0x40, 0xB7, 0xE2, 0x6B, 0xC1, 0xD9, 0x1A),
};

// The fixed first entry of the list. It stands for no filter, which is why the Properties code
// ignores index 0.
const QString kUncompressed = QStringLiteral("Uncompressed");

} // namespace

// A subtype built from a FourCC has the code in Data1 and a fixed remainder. A GUID with any other
// remainder yields 0, which CompressorEntryText takes as "no code to show".
uint32_t GetFourCCFromSubtype(const GUID &subtype)
{
    static constexpr uint8_t kTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (subtype.Data2 != 0x0000 || subtype.Data3 != 0x0010)
        return 0;
    for (int i = 0; i < 8; ++i)
        if (subtype.Data4[i] != kTail[i])
            return 0;
    return subtype.Data1;
}

bool IsDeniedCompressor(REFCLSID clsid)
{
    return std::find(std::begin(kDeniedCompressors), std::end(kDeniedCompressors), clsid) !=
           std::end(kDeniedCompressors);
}

// The code holds its first character in the lowest byte: 0x34363248 gives 48, 32, 36, 34 in hex
// and so " [H264]" after the name. A code of 0 leaves the name alone.
QString CompressorEntryText(const QString &name, uint32_t code)
{
    if (code == 0)
        return name;
    QString fourcc;
    for (int i = 0; i < 4; ++i)
        fourcc += QChar(char((code >> (8 * i)) & 0xFF));
    return name + QStringLiteral(" [") + fourcc + QStringLiteral("]");
}

// ---- CDummySourcePin / CDummySource ----------------------------------------------------------------

CDummySourcePin::CDummySourcePin(HRESULT *phr, CSource *filter)
    : CSourceStream(nullptr, phr, filter, QStringLiteral("Out"))
{
}

// Offers RGB24 at position 0 and ARGB32 at position 1. Beyond those it returns
// VFW_S_NO_MORE_ITEMS, which is a success code, so a caller must compare against S_OK to know that
// it got a type.
HRESULT CDummySourcePin::GetMediaType(int position, CMediaType *mediaType)
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!mediaType)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    if (position > 1)
        return VFW_S_NO_MORE_ITEMS;
    const bool argb = position == 1;
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = argb ? MEDIASUBTYPE_ARGB32 : MEDIASUBTYPE_RGB24;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    // Bytes per frame: 1920 * 1080 is 2073600 pixels, times 4 for ARGB32 or 3 for RGB24. An RGB24
    // row is 5760 bytes, already a multiple of 4, so no row padding is added.
    mt.lSampleSize = argb ? 8294400 : 6220800;
    mt.formattype = FORMAT_VideoInfo;
    uint8_t *block = nullptr;
    // The allocation throws, while callers of this method expect an HRESULT, so the exception ends
    // here.
    try {
        block = mt.AllocFormatBuffer(kVideoInfoHeaderSize);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    VIDEOINFOHEADER v{};
    v.bmiHeader.biSize = kBitmapInfoHeaderSize;
    v.bmiHeader.biWidth = kTestWidth;
    v.bmiHeader.biHeight = kTestHeight;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = argb ? 32 : 24;
    v.bmiHeader.biCompression = 0; // BI_RGB
    WriteVideoInfoHeader(v, block);
    *mediaType = mt;
    return S_OK;
}

// Only the kind of format is checked, not its dimensions. Whether the frame height survives is
// judged later at the muxer, in RetestCompressor.
HRESULT CDummySourcePin::CheckMediaType(const CMediaType *mt)
{
    if (!mt)
        return E_POINTER;
    if (mt->majortype == MEDIATYPE_Video && (mt->subtype == MEDIASUBTYPE_RGB24 || mt->subtype == MEDIASUBTYPE_ARGB32) &&
        mt->formattype == FORMAT_VideoInfo && mt->pbFormat && mt->cbFormat > 0)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDummySourcePin::DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *request)
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!allocator || !request)
        return E_POINTER;
    // A request for no buffers at all is raised to one; a larger count from the other side is
    // kept. The size is always set for ARGB32, which also covers RGB24.
    if (request->cBuffers == 0)
        request->cBuffers = 1;
    request->cbBuffer = kTestBufferBytes;
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked, so the actual size decides.
    return actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
}

CDummySource::CDummySource(HRESULT *phr) : CSource(nullptr, nullptr, CLSID_CompressorTestSource, phr)
{
    HRESULT hr = S_OK;
    m_pin = new (std::nothrow) CDummySourcePin(&hr, this);
    if (phr)
        *phr = m_pin ? S_OK : E_OUTOFMEMORY;
}

CDummySource::~CDummySource()
{
    // Runs before the CSource part is destroyed, so the filter that the pin refers to still exists
    // while the pin goes away.
    delete m_pin;
}

// ---- CCompressorTester ------------------------------------------------------------------------------

CCompressorTester::~CCompressorTester()
{
    ReleaseTestGraph();
}

// Makes every later BuildTestGraph in the process fail until it is reset, which leads a scan to
// its "failed to examine" result.
void CCompressorTester::SetFailTestGraphs(bool fail)
{
    g_compressorFailTestGraphs.store(fail);
}

// Builds the two fixed ends of the test chain and remembers their free pins; the gap between them
// is where RetestCompressor puts a compressor. It may be called again, since it starts by dropping
// the previous graph.
bool CCompressorTester::BuildTestGraph()
{
    ReleaseTestGraph();
    if (g_compressorFailTestGraphs.load())
        return false;
    // A half-built graph is dropped at once, so the pin and graph members are either all set or
    // all empty, which RetestCompressor checks first.
    auto fail = [this] {
        ReleaseTestGraph();
        return false;
    };
    if (FAILED(CreateFilterGraph(&m_testGraph)) || !m_testGraph)
        return fail();
    HRESULT hr = S_OK;
    ComPtr<CDummySource> source(new (std::nothrow) CDummySource(&hr));
    if (!source || FAILED(hr) || FAILED(m_testGraph->AddFilter(source.Get(), QStringLiteral("Src"))))
        return fail();
    if (FAILED(FindUnconnectedPin(source.Get(), PINDIR_OUTPUT, &m_sourcePin)))
        return fail();
    ComPtr<IBaseFilter> mux;
    if (FAILED(CoCreateInstance(CLSID_AviDest, mux)) || !mux)
        return fail();
    if (FAILED(m_testGraph->AddFilter(mux.Get(), QStringLiteral("AVI Mux"))))
        return fail();
    if (FAILED(FindUnconnectedPin(mux.Get(), PINDIR_INPUT, &m_muxPin)))
        return fail();
    return true;
}

// Lets go of the pins before the graph that holds their filters. With nothing built it has no
// effect.
void CCompressorTester::ReleaseTestGraph()
{
    m_sourcePin = nullptr;
    m_muxPin = nullptr;
    m_testGraph = nullptr;
}

bool CCompressorTester::TestCompressor(const FilterCatalogueEntry &entry, uint32_t *code, int *aborts)
{
    // Binding runs the other maker's code: an abort inside abandons the half-made object.
    HRESULT hr = E_FAIL;
    // The pointer is raw so that nothing outside the guard owns the object until the creation has
    // run to its end.
    IBaseFilter *bound = nullptr;
    const bool completed = RunAbortGuarded([&] {
        ComPtr<IBaseFilter> made;
        hr = entry.factory ? entry.factory(&made) : E_FAIL;
        bound = made.Detach();
    });
    // The abort is counted for the warning after the scan, and the compressor is treated as
    // unsuitable.
    if (!completed) {
        ++*aborts;
        return false;
    }
    ComPtr<IBaseFilter> filter;
    // Takes over the reference detached inside the guard without adding another.
    filter.Attach(bound);
    if (FAILED(hr) || !filter)
        return false;
    CLSID clsid{};
    // The class ID is known only once the filter exists, so the denied list is checked after
    // creation but before the filter enters the graph.
    if (FAILED(filter->GetClassID(&clsid)) || IsDeniedCompressor(clsid))
        return false;
    return RetestCompressor(filter.Get(), code);
}

// Tests an existing filter object, which lets OnProperties repeat the test on the very object
// whose settings were changed. Each failure undoes the steps taken so far, and `code` is written
// only when the compressor is accepted.
bool CCompressorTester::RetestCompressor(IBaseFilter *filter, uint32_t *code)
{
    if (!m_testGraph || !m_sourcePin || !m_muxPin || !filter)
        return false;
    if (FAILED(m_testGraph->AddFilter(filter, QStringLiteral("Filter"))))
        return false;
    ComPtr<IPin> input, output;
    if (FAILED(FindUnconnectedPin(filter, PINDIR_INPUT, &input)) ||
        FAILED(FindUnconnectedPin(filter, PINDIR_OUTPUT, &output))) {
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    // ConnectDirect puts no helper filters in between, so the compressor itself has to accept one
    // of the source's formats. The input comes first because a transform filter usually cannot
    // offer output types until its input is connected.
    if (FAILED(m_testGraph->ConnectDirect(m_sourcePin.Get(), input.Get(), nullptr))) {
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    if (FAILED(m_testGraph->ConnectDirect(output.Get(), m_muxPin.Get(), nullptr))) {
        // Disconnect breaks only the side it is given, so both ends of the link are named before
        // the filter leaves the graph.
        m_testGraph->Disconnect(m_sourcePin.Get());
        m_testGraph->Disconnect(input.Get());
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    // Connecting is not enough: the type agreed with the muxer must still carry the full frame
    // height. Both 1080 and -1080 pass, since a negative height only marks top-down rows, while
    // 1088 or 540 is refused.
    bool accepted = false;
    AM_MEDIA_TYPE mt;
    if (SUCCEEDED(m_muxPin->ConnectionMediaType(&mt)) && mt.formattype == FORMAT_VideoInfo && mt.pbFormat &&
        mt.cbFormat >= kVideoInfoHeaderSize) {
        VIDEOINFOHEADER v;
        if (ReadVideoInfoHeader(std::span<const uint8_t>(mt.pbFormat, mt.cbFormat), v) &&
            (v.bmiHeader.biHeight == kTestHeight || v.bmiHeader.biHeight == -kTestHeight)) {
            accepted = true;
            *code = GetFourCCFromSubtype(mt.subtype);
        }
    }
    FreeMediaType(mt);
    // Frees both fixed pins again, so the same graph can serve the next compressor.
    m_testGraph->Disconnect(m_sourcePin.Get());
    m_testGraph->Disconnect(input.Get());
    m_testGraph->Disconnect(output.Get());
    m_testGraph->Disconnect(m_muxPin.Get());
    m_testGraph->RemoveFilter(filter);
    return accepted;
}

// ---- CCompressorScan --------------------------------------------------------------------------------

CCompressorScan::CCompressorScan(HWND dialog, QWidget *owner) : m_dialog(dialog), m_owner(owner) {}

// Counts workers that have not finished yet, including those a dialog has detached.
int CCompressorScan::RunningWorkers()
{
    return g_compressorRunningWorkers.load();
}

// Body of the worker thread. It reports 1 when the test graph could not be built and 0 otherwise,
// also when the scan was stopped early; the dialog tells that case apart by its own stop flag.
void CCompressorScan::ScanThreadProc(const std::shared_ptr<CCompressorScan> &scan)
{
    if (!scan)
        return;
    // Initialising the thread for components has nothing to do on this platform.
    CCompressorScan *self = scan.get();
    self->m_tester = std::make_unique<CCompressorTester>();
    WPARAM result = 1;
    if (self->m_tester->BuildTestGraph()) {
        self->m_abortCount = 0;
        self->ScanCompressors();
        result = 0;
    }
    // The tester is destroyed on the thread that used it, before the scan counts as finished.
    self->m_tester.reset();
    // Set after the last write to the lists and before the message is posted, so a dialog that
    // sees the flag can read the results even if the thread has not ended yet.
    self->m_finished.store(true, std::memory_order_release);
    PostMessage(self->m_dialog, WM_CODECSCAN_DONE, result, 0);
}

// The thread holds its own share of the scan. The running count goes up before the thread starts,
// and it is taken back before the exception is passed on if no thread can be created.
std::thread CCompressorScan::StartWorker(std::shared_ptr<CCompressorScan> scan, std::promise<void> exited)
{
    g_compressorRunningWorkers.fetch_add(1);
    try {
        return std::thread([scan = std::move(scan), exited = std::move(exited)]() mutable {
            ScanThreadProc(scan);
            // The share is dropped before the count falls, so a count of 0 means no worker still
            // holds its share.
            scan.reset();
            g_compressorRunningWorkers.fetch_sub(1);
            // The future becomes ready only as the thread really ends, so a join after the wait
            // returns almost at once.
            exited.set_value_at_thread_exit();
        });
    } catch (...) {
        g_compressorRunningWorkers.fetch_sub(1);
        throw;
    }
}

// Fills two parallel lists: m_codes[i] belongs to m_names[i], and index 0 is the uncompressed
// entry with code 0. Compressors that fail the test are left out of both.
void CCompressorScan::ScanCompressors()
{
    m_names = {kUncompressed};
    m_codes = {0};
    const std::vector<FilterCatalogueEntry> compressors =
        CFilterCatalogue::Instance().Enumerate(FilterCategory::VideoCompressor);
    bool complete = true;
    for (const FilterCatalogueEntry &entry : compressors) {
        // The stop request is seen only between compressors; one that is being tested runs to its
        // end first.
        if (m_stop.load()) {
            complete = false;
            break;
        }
        QString name;
        // Even reading the name runs under the guard. An abort here is counted and skips just this
        // entry, while an empty name is skipped without counting.
        if (!RunAbortGuarded([&] { name = entry.friendlyName; })) {
            ++m_abortCount;
            continue;
        }
        if (name.isEmpty())
            continue;
        uint32_t code = 0;
        if (m_tester->TestCompressor(entry, &code, &m_abortCount)) {
            m_names.push_back(name);
            m_codes.push_back(code);
        }
    }
    // One warning covers all aborts of a scan, and a stopped scan shows none. The box belongs on
    // the UI thread; the captured share keeps the scan alive for it, and the second function tells
    // when the dialog has given the scan up.
    if (complete && m_abortCount > 0) {
        std::shared_ptr<CCompressorScan> self = shared_from_this();
        CallOnUiThread(
            [self] {
                ShowAbortFaultWarning(self->m_owner, true);
                return IDOK;
            },
            [self] { return self->m_abandoned.load(); });
    }
}

// ---- COutputCompressorSelect ------------------------------------------------------------------------

void COutputCompressorSelect::SetWorkerWaitLimits(int afterDoneMs, int onDestroyMs)
{
    // The limits apply to all dialogs of the process and are read at the moment a wait begins.
    g_compressorWaitAfterDoneMs.store(afterDoneMs);
    g_compressorWaitOnDestroyMs.store(onDestroyMs);
}

COutputCompressorSelect::COutputCompressorSelect(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      CMessageTarget(this)
{
    BuildControls();
}

// A worker is still attached here only if its report was not handled. Otherwise WaitForWorker has
// already joined or detached it.
COutputCompressorSelect::~COutputCompressorSelect()
{
    if (m_worker.joinable()) {
        m_stop = true;
        if (m_scan) {
            m_scan->m_stop = true;
            // Set before the wait because this thread is blocked during it and could not show the
            // warning box the worker may ask for.
            m_scan->m_abandoned = true;
        }
        WaitForWorker(g_compressorWaitOnDestroyMs.load());
    }
    m_names.clear();
    m_codes.clear();
    // Gives up only the dialog's share; a detached worker still has its own.
    m_scan.reset();
}

// Positions are in dialog units on a 295 by 122 area with margins of 7. The list gets 295 - 7 - 7
// - 50 - 7 = 224 units, from 7 to 231, and the Properties button starts at 238.
void COutputCompressorSelect::BuildControls()
{
    setWindowTitle(QStringLiteral("Select AVI Video Compressor"));
    setFont(DialogTemplateFont());
    const QFont f = font();
    const int w = 295, h = 122;
    setFixedSize(DialogUnitsToPixels(QSize(w, h), f));
    auto place = [&](QWidget *widget, int x, int y, int cx, int cy) {
        widget->setGeometry(DialogUnitsToPixels(QRect(x, y, cx, cy), f));
    };
    m_list = new QComboBox(this);
    m_list->setObjectName(QStringLiteral("1213"));
    m_list->setEditable(false);
    m_list->setAccessibleName(windowTitle()); // no label stands before the list
    place(m_list, 7, 10, w - 7 - 7 - 50 - 7, 12);
    m_propertiesButton = new QPushButton(QStringLiteral("Properties"), this);
    m_propertiesButton->setObjectName(QStringLiteral("1225"));
    m_propertiesButton->setAutoDefault(false);
    place(m_propertiesButton, w - 7 - 50, 10, 50, 14);
    auto *line = new QLabel(
        QStringLiteral("Select an Output Compressor from the above list which is installed on this computer."), this);
    place(line, 7, 30, w - 14, 9);
    auto *text = new QLabel(QStringLiteral("This compressor will be used to store video that is written to the output "
                                           "AVI file. Please note that these are third-party compressors which may not "
                                           "be compatible with HDV & AVCHD resolutions."),
                            this);
    text->setObjectName(QStringLiteral("1220"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(text, 7, 44, w - 14, 40);
    m_okButton = new QPushButton(QStringLiteral("OK"), this);
    m_okButton->setObjectName(QStringLiteral("1"));
    m_okButton->setDefault(true);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("2"));
    m_cancelButton->setAutoDefault(false);
    place(m_okButton, w - 7 - 2 * 50 - 4, h - 7 - 14, 50, 14);
    place(m_cancelButton, w - 7 - 50, h - 7 - 14, 50, 14);

    connect(m_okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_propertiesButton, &QPushButton::clicked, this, [this] { OnProperties(); });
    // Qt emits activated only for a choice by the user, so code that sets the index itself calls
    // UpdatePropertiesButton afterwards.
    connect(m_list, &QComboBox::activated, this, [this](int) { UpdatePropertiesButton(); });
}

// Returns 0, without showing the dialog, when the worker could not be started; otherwise IDOK or
// IDCANCEL.
int COutputCompressorSelect::DoModal()
{
    if (!OnInitDialog())
        return 0;
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

bool COutputCompressorSelect::OnInitDialog()
{
    // "Properties" takes the list's top and height, keeping its own left edge and width.
    const QRect combo = m_list->geometry();
    const QRect props = m_propertiesButton->geometry();
    m_propertiesButton->setGeometry(props.left(), combo.top(), props.width(), combo.height());

    // Everything but Cancel stays disabled until OnScanDone has a list to offer.
    m_propertiesButton->setEnabled(false);
    m_okButton->setEnabled(false);
    m_list->clear();
    m_list->addItem(QStringLiteral("Searching, please wait ..."));
    m_list->setCurrentIndex(0);
    m_list->setEnabled(false);

    m_scan = std::make_shared<CCompressorScan>(this, this);
    std::promise<void> exited;
    // The future has to be taken before the promise is moved into the worker.
    m_workerExited = exited.get_future();
    try {
        m_worker = CCompressorScan::StartWorker(m_scan, std::move(exited));
    } catch (const std::system_error &e) {
        qWarning("compressor scan: no worker thread: %s", e.what());
        m_scan.reset();
        return false;
    }
    return true;
}

// std::thread has no timed join, so the wait is on the future the worker fulfils at its exit.
// Either way m_worker is no longer joinable afterwards, which OnCancel and the destructor rely on.
void COutputCompressorSelect::WaitForWorker(int limitMs)
{
    if (!m_worker.joinable())
        return;
    if (m_workerExited.valid() &&
        m_workerExited.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready) {
        m_worker.join();
        return;
    }
    // Never terminated: a worker stuck inside another maker's compressor keeps its own share of the scan and
    // ends when the compressor lets it go; nothing of this dialog is read from it any more.
    qWarning("compressor scan: the worker did not end within %d ms and is left to finish on its own", limitMs);
    // Destroying a thread object that is still joinable would end the program, so the dialog has
    // to let go of it here.
    m_worker.detach();
    if (m_scan)
        m_scan->m_abandoned = true;
}

// Turns the finished scan into the visible list. A message without a scan, or before the scan is
// marked finished, is ignored.
LRESULT COutputCompressorSelect::OnScanDone(WPARAM wParam, LPARAM)
{
    if (!m_scan || !m_scan->Finished())
        return 0;
    WaitForWorker(g_compressorWaitAfterDoneMs.load());
    // Moved out only after the wait, which may still need m_scan to mark it abandoned. With the
    // member empty, a second message does nothing.
    const std::shared_ptr<CCompressorScan> scan = std::move(m_scan);
    if (wParam == 1) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to examine installed compressors"),
                                 QStringLiteral("Error"), MB_OK | MB_ICONERROR);
        // Closes through the base class, because this dialog's reject() would go through OnCancel.
        QDialog::done(QDialog::Rejected);
        return 0;
    }
    m_names = scan->m_names;
    m_codes = scan->m_codes;
    m_abortCount = scan->m_abortCount;
    m_listReady = true;
    m_list->clear();
    // The user cancelled while the worker was running; the close that OnCancel put off happens
    // now.
    if (m_stop) {
        QDialog::done(QDialog::Rejected);
        return 0;
    }
    // Falls back to the uncompressed entry when the earlier choice is not in the list. If several
    // entries share the chosen name, the last one is selected.
    int selected = 0;
    for (size_t i = 0; i < m_names.size(); ++i) {
        m_list->addItem(CompressorEntryText(m_names[i], m_codes[i]));
        if (m_names[i] == m_chosenName)
            selected = int(i);
    }
    m_list->setCurrentIndex(selected);
    m_list->setEnabled(true);
    UpdatePropertiesButton();
    m_okButton->setEnabled(true);
    return 0;
}

// List rows and m_names share their indexes. The compressor is created afresh from its name just
// to ask whether it has a properties dialog.
void COutputCompressorSelect::UpdatePropertiesButton()
{
    const int entry = m_list->currentIndex();
    if (entry <= 0 || entry >= int(m_names.size())) {
        m_propertiesButton->setEnabled(false);
        return;
    }
    ComPtr<IBaseFilter> compressor;
    if (FindVideoCompressorByName(m_names[size_t(entry)], &compressor) && compressor)
        m_propertiesButton->setEnabled(HasFilterProperties(compressor.Get(), this));
}

void COutputCompressorSelect::OnProperties()
{
    const int entry = m_list->currentIndex();
    if (entry <= 0 || entry >= int(m_names.size()))
        return;
    ComPtr<IBaseFilter> compressor;
    if (!FindVideoCompressorByName(m_names[size_t(entry)], &compressor) || !compressor)
        return;
    const HRESULT hr = ShowFilterProperties(this, compressor.Get());
    // Tested before the general failure below, since E_NOINTERFACE is a failure code too and would
    // otherwise get the wrong message.
    if (hr == E_NOINTERFACE) {
        CMessageBoxService::Show(this, QStringLiteral("Compressor does not have a properties dialog box"),
                                 QStringLiteral("No properties dialog"), MB_OK | MB_ICONERROR);
        return;
    }
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error"),
                       QStringLiteral("The third-party compressor failed to display its properties dialog. If "
                                      "reinstalling the compressor and rebooting does not fix this problem, then the "
                                      "compressor may contain a fatal bug that you may want to report to its "
                                      "creator."));
        return;
    }
    // The settings may have changed: the same compressor object is tested again.
    CCompressorTester tester;
    // Without a test graph nothing can be judged, so the entry stays in the list as it was.
    if (!tester.BuildTestGraph())
        return;
    uint32_t code = 0;
    const bool accepted = tester.RetestCompressor(compressor.Get(), &code);
    tester.ReleaseTestGraph();
    // New settings can change the output format, so the code is stored again and the row text
    // rebuilt from it.
    if (accepted) {
        m_codes[size_t(entry)] = code;
        m_list->setItemText(entry, CompressorEntryText(m_names[size_t(entry)], code));
        m_list->setCurrentIndex(entry);
        return;
    }
    // Names, codes and list rows are removed at the same index to keep them parallel. Row 0 cannot
    // be reached here, so the list never becomes empty.
    m_names.erase(m_names.begin() + entry);
    m_codes.erase(m_codes.begin() + entry);
    {
        const QSignalBlocker quiet(m_list);
        m_list->removeItem(entry);
    }
    CMessageBoxService::Show(this,
                             QStringLiteral("The property changes you made have rendered the compressor no longer "
                                            "suitable as an output AVI compressor in VOKT Pro. The compressor has "
                                            "therefore been removed from the list."),
                             QStringLiteral("Compressor removed from list"), MB_OK | MB_ICONWARNING);
    {
        const QSignalBlocker quiet(m_list);
        // Selects the entry that moved up, or the new last one: with 4 rows, removing row 3 leaves
        // 3 and selects min(3, 2) = 2, while removing row 1 keeps index 1.
        m_list->setCurrentIndex(std::min(entry, m_list->count() - 1));
    }
    UpdatePropertiesButton();
}

// Does nothing until the list is ready, which also covers the Enter key through accept(). The
// choice is kept by name, as an index would not hold from one scan to the next.
void COutputCompressorSelect::OnOK()
{
    if (!m_listReady)
        return;
    if (!m_stop) {
        const int entry = m_list->currentIndex();
        if (entry >= 0 && entry < int(m_names.size()))
            m_chosenName = m_names[size_t(entry)];
    }
    QDialog::done(QDialog::Accepted);
}

// Asks the dialog and the scan to stop. Once the results are in, the worker is no longer joinable
// and the dialog closes at once.
void COutputCompressorSelect::OnCancel()
{
    m_stop = true;
    if (m_scan)
        m_scan->m_stop = true;
    // While the worker runs the dialog closes when the scan reports back.
    if (!m_worker.joinable())
        QDialog::done(QDialog::Rejected);
}

void COutputCompressorSelect::accept()
{
    OnOK();
}

// Qt sends Esc and the window's close button here, so they follow the same delayed close as the
// Cancel button.
void COutputCompressorSelect::reject()
{
    OnCancel();
}

LRESULT COutputCompressorSelect::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_CODECSCAN_DONE)
        return OnScanDone(wParam, lParam);
    return 0;
}

// Window messages such as the worker's report arrive as Qt events. Those that
// DispatchWindowMessage handles end here, and the rest go on to QDialog.
bool COutputCompressorSelect::event(QEvent *e)
{
    if (DispatchWindowMessage(e))
        return true;
    return QDialog::event(e);
}
