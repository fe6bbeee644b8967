/*
 * Finds the installed decoders of one kind that really work, by connecting each to a test source
 * and looking at the output it offers. StartWorker runs the scan on its own thread, which builds
 * one test graph, lists the built-in decoder if there is one, then binds, tests and lists the
 * catalogue's candidates in turn. Questions and reports go to the user interface thread, and a
 * posted message announces the end. The thread shares ownership of the scan, so the scan outlives
 * a closed dialog. Creating a decoder by class id is a separate entry point that does no testing.
 */
#include "options/DecoderScan.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/CodecUtils.h"
#include "foundation/ErrorTexts.h"
#include "foundation/PinHelpers.h"
#include "options/DecoderTestSources.h"
#include "options/UiThreadCall.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"

namespace
{

// These are shared by all scans in the process and atomic because workers and other threads use
// them together.
std::atomic<int> g_creationAttempts{0};
std::atomic<bool> g_failTestGraphs{false};
std::atomic<int> g_runningWorkers{0};

// The category every filter moniker names: the legacy filter category.
const QString kFilterCategory = QStringLiteral("{083863F1-70DE-11D0-BD40-00A0C911CE86}");
const QString kDmoPrefix = QStringLiteral("@device:dmo:");

// The cast to unsigned keeps a failure code at eight digits: E_FAIL gives "80004005". Callers put
// "0x" in front themselves, since toUpper would turn the x into a capital.
QString Hex(HRESULT hr)
{
    return QStringLiteral("%1").arg(uint32_t(hr), 8, 16, QLatin1Char('0')).toUpper();
}

QString FailedText(const QString &name, const QString &reason)
{
    // Both values are passed to one arg call, so a decoder name that itself contains "%2" is not
    // taken for the second placeholder.
    return QStringLiteral("Decoder:\t%1\r\nStatus:\tFailed\r\nReason:\t%2").arg(name, reason);
}

// The media object hosted in the platform's DMO wrapper.
HRESULT HostInWrapper(REFCLSID clsid, REFGUID category, ComPtr<IBaseFilter> &filter)
{
    // The wrapper is empty until Init gives it a media object, so the caller's pointer is set only
    // after Init has succeeded.
    ComPtr<IBaseFilter> wrapper;
    HRESULT hr = CoCreateInstance(CLSID_DMOWrapperFilter, wrapper);
    if (FAILED(hr))
        return hr;
    const auto init = wrapper.As<IDMOWrapperFilter>();
    if (!init)
        return E_NOINTERFACE;
    hr = init->Init(clsid, category);
    if (FAILED(hr))
        return hr;
    filter = wrapper;
    return S_OK;
}

bool IsDecodedVideoSubtype(const GUID &subtype)
{
    // Other subtypes fail the test, so a filter that only passes compressed video through is not
    // taken for a decoder.
    return subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_NV12 || subtype == MEDIASUBTYPE_YUY2 ||
           subtype == MEDIASUBTYPE_UYVY;
}

bool PassesOutputCheck(DecoderOutputCheck check, const CMediaType &mt)
{
    if (check == DecoderOutputCheck::Audio)
        return mt.majortype == MEDIATYPE_Audio && mt.subtype == MEDIASUBTYPE_PCM &&
               mt.formattype == FORMAT_WaveFormatEx;
    if (mt.majortype != MEDIATYPE_Video || !IsDecodedVideoSubtype(mt.subtype))
        return false;
    // FORMAT_VideoInfo2 is accepted for both video checks, FORMAT_VideoInfo only for the 720-line
    // one.
    const bool formatOk = mt.formattype == FORMAT_VideoInfo2 ||
                          (check == DecoderOutputCheck::Video720 && mt.formattype == FORMAT_VideoInfo);
    BITMAPINFOHEADER bmi;
    if (!formatOk || !GetBitmapInfoHeader(mt, bmi))
        return false;
    const LONG lines = check == DecoderOutputCheck::Video1080 ? 1080 : 720;
    // A negative height marks a top-down picture, so both signs are tested. For 1080 lines, 1088
    // and -1080 pass while 720 and -720 fail.
    return bmi.biHeight >= lines || bmi.biHeight <= -lines;
}

} // namespace

// ---- Creation by class id -----------------------------------------------------------------------------

HRESULT CreateDecoderByClsid(const DecoderKindInfo &kind, REFCLSID clsid, ComPtr<IBaseFilter> &filter)
{
    // Counts calls, not attempts at CoCreateInstance: a call that retries or fails still adds one.
    g_creationAttempts.fetch_add(1);
    ComPtr<IBaseFilter> created;
    HRESULT hr = CoCreateInstance(clsid, created);
    if (hr == REGDB_E_CLASSNOTREG && kind.retryClassNotRegistered)
        hr = CoCreateInstance(clsid, created);
    // A media object is no filter by itself: the wrapper hosts it.
    if (hr == E_NOINTERFACE)
        hr = HostInWrapper(clsid, kind.dmoCategory, created);
    // Success without an object becomes a failure, so a caller that sees success can use the
    // pointer. On failure the caller's pointer is left as it was.
    if (SUCCEEDED(hr) && !created)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        filter = created;
    return hr;
}

int DecoderCreationAttempts()
{
    return g_creationAttempts.load();
}

// ---- Monikers -----------------------------------------------------------------------------------------

HRESULT DecoderMoniker::BindToObject(REFGUID dmoCategory, ComPtr<IBaseFilter> &filter)
{
    if (!entry.factory)
        return E_UNEXPECTED;
    ComPtr<IBaseFilter> created;
    HRESULT hr = entry.factory(&created);
    // A factory that answers E_NOINTERFACE has a media object instead of a filter. The moniker
    // remembers this along with the category, because DisplayName builds its text from both.
    if (hr == E_NOINTERFACE) {
        m_mediaObject = true;
        m_category = dmoCategory;
        hr = HostInWrapper(entry.clsid, dmoCategory, created);
    }
    if (SUCCEEDED(hr))
        filter = created;
    return hr;
}

QString DecoderMoniker::DisplayName() const
{
    // The form depends on an earlier BindToObject: before it, or for an ordinary filter, the name
    // starts with "@device:sw:"; once a media object was met it is "@device:dmo:" followed by the
    // class id and the category id.
    if (m_mediaObject)
        return kDmoPrefix + entry.clsid.ToString() + m_category.ToString();
    return QStringLiteral("@device:sw:") + kFilterCategory + QLatin1Char('\\') + entry.clsid.ToString();
}

std::vector<DecoderMoniker> EnumMatchingDecoders(const DecoderKindInfo &kind)
{
    std::vector<DecoderMoniker> out;
    for (FilterCatalogueEntry &e :
         CFilterCatalogue::Instance().FindByInputType(kind.majorType, kind.subtype, kDecoderScanMinimumMerit)) {
        // Exact match: a registered wildcard type does not count; a renderer has no output pin.
        const bool exact = std::any_of(e.inputTypes.begin(), e.inputTypes.end(), [&](const auto &t) {
            // Both ids must match within the same registered pair; a major type from one pair and
            // a subtype from another do not count.
            return t.first == kind.majorType && t.second == kind.subtype;
        });
        if (!exact || e.category == FilterCategory::Renderer)
            continue;
        out.push_back(DecoderMoniker{std::move(e)});
    }
    return out;
}

DmoNameResult ParseDmoDisplayName(const QString &displayName, CLSID *clsid)
{
    if (!displayName.startsWith(kDmoPrefix))
        return DmoNameResult::PrefixMismatch;
    // A class id in registry text has 38 characters: 32 hex digits, 4 hyphens and 2 braces. After
    // the 12-character prefix it fills positions 12 to 49, and the category behind it is ignored.
    // A shorter text yields fewer characters and ends as BadClassId.
    const QString id = displayName.mid(kDmoPrefix.size(), 38);
    if (id.size() != 38 || !id.startsWith(QLatin1Char('{')) || !id.endsWith(QLatin1Char('}')))
        return DmoNameResult::BadClassId;
    const std::optional<GUID> parsed = GUID::Parse(id);
    if (!parsed)
        return DmoNameResult::BadClassId;
    // The caller's id is written only on success, and null may be passed just to check the form.
    if (clsid)
        *clsid = *parsed;
    return DmoNameResult::Ok;
}

// ---- The test of one decoder --------------------------------------------------------------------------

CDecoderTester::CDecoderTester(const DecoderKindInfo &kind, Reporter report) : m_kind(kind), m_report(std::move(report))
{
}

CDecoderTester::~CDecoderTester()
{
    ReleaseTestGraph();
}

void CDecoderTester::SetFailTestGraphs(bool fail)
{
    // Affects every tester in the process, and stays set until it is called again with false.
    g_failTestGraphs.store(fail);
}

void CDecoderTester::Report(const QString &text) const
{
    if (m_report)
        m_report(text);
}

bool CDecoderTester::BuildTestGraph()
{
    // Starting from nothing allows repeated calls. If a step before the last fails,
    // m_testSourcePin stays null and TestDecoder refuses to run.
    ReleaseTestGraph();
    if (g_failTestGraphs.load())
        return false;
    if (FAILED(CreateFilterGraph(&m_testGraph)) || !m_testGraph)
        return false;
    const ComPtr<CDecoderTestSource> source = CreateDecoderTestSource(m_kind.kind);
    if (!source || !source->Pin())
        return false;
    // The graph holds its own reference to the source, which keeps it alive after the local
    // pointer goes.
    if (FAILED(m_testGraph->AddFilter(source.Get(), QStringLiteral("Src"))))
        return false;
    if (!source->Pin()->SetTestMediaType())
        return false;
    return SUCCEEDED(FindUnconnectedPin(source.Get(), PINDIR_OUTPUT, &m_testSourcePin));
}

void CDecoderTester::ReleaseTestGraph()
{
    // The pin belongs to a filter in the graph, so it is let go before the graph.
    m_testSourcePin = nullptr;
    m_testGraph = nullptr;
}

// One graph serves all candidates, so each exit after a successful AddFilter takes the filter out
// again; otherwise the next candidate would meet the leftovers. A null name suppresses the failure
// reports. Success is not reported here but left to the caller.
bool CDecoderTester::TestDecoder(const QString *name, IBaseFilter *filter)
{
    auto fail = [&](const QString &reason) {
        if (name)
            Report(FailedText(*name, reason));
    };
    if (!m_testGraph || !m_testSourcePin || !filter)
        return false;
    HRESULT hr = m_testGraph->AddFilter(filter, QStringLiteral("Filter"));
    if (FAILED(hr)) {
        fail(QStringLiteral("Add Filter 0x") + Hex(hr));
        return false;
    }
    ComPtr<IPin> input;
    hr = FindUnconnectedPin(filter, PINDIR_INPUT, &input);
    if (FAILED(hr)) {
        fail(QStringLiteral("Get Input Pin 0x") + Hex(hr));
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    // A direct connection lets no other filter in between, so the result speaks for this decoder
    // alone.
    hr = m_testGraph->ConnectDirect(m_testSourcePin.Get(), input.Get(), nullptr);
    if (FAILED(hr)) {
        fail(QStringLiteral("Input connection 0x") + Hex(hr));
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    ComPtr<IPin> output;
    // The output is examined only after the input is connected, because decoders commonly derive
    // their output types from the input type.
    hr = FindUnconnectedPin(filter, PINDIR_OUTPUT, &output);
    if (FAILED(hr)) {
        fail(QStringLiteral("Get Output Pin 0x") + Hex(hr));
        m_testGraph->RemoveFilter(filter);
        return false;
    }
    // The output pin is moved into the check, so this reference is gone before the filter is
    // removed.
    if (CheckDecoderOutput(std::move(output))) {
        // Disconnect breaks only the end it is given, so both pins need a call.
        m_testGraph->Disconnect(m_testSourcePin.Get());
        m_testGraph->Disconnect(input.Get());
        m_testGraph->RemoveFilter(filter);
        return true;
    }
    fail(QStringLiteral("Wrong output Media Type"));
    m_testGraph->RemoveFilter(filter); // also breaks the connection
    return false;
}

bool CDecoderTester::CheckDecoderOutput(ComPtr<IPin> pin)
{
    if (!pin)
        return false;
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(&types)) || !types || FAILED(types->Reset()))
        return false;
    AM_MEDIA_TYPE *mt = nullptr;
    ULONG fetched = 0;
    // One suitable type among those offered is enough. Each type is owned by this loop and must be
    // freed before the result is acted on, or the early return would leak it.
    while (types->Next(1, &mt, &fetched) == S_OK && mt) {
        const bool passes = PassesOutputCheck(m_kind.outputCheck, *mt);
        DeleteMediaType(mt);
        mt = nullptr;
        if (passes)
            return true;
    }
    return false;
}

// ---- The scan ---------------------------------------------------------------------------------------

CDecoderScan::CDecoderScan(DecoderKind kind, bool verbose, HWND dialog, QWidget *owner)
    : m_kind(GetDecoderKindInfo(kind)), m_verbose(verbose), m_dialog(dialog), m_owner(owner)
{
}

int CDecoderScan::RunningWorkers()
{
    return g_runningWorkers.load();
}

void CDecoderScan::ScanThreadProc(const std::shared_ptr<CDecoderScan> &scan)
{
    if (!scan)
        return;
    // Initialising the thread for components has nothing to do on this platform.
    CDecoderScan *self = scan.get();
    // The tester's callback holds a plain pointer to the scan; that works because the tester is
    // destroyed below while the worker still holds its share.
    self->m_tester =
        std::make_unique<CDecoderTester>(self->m_kind, [self](const QString &text) { self->Report(text); });
    // The posted result is 1 when the test graph could not be built and 0 when the scan ran, even
    // if it found nothing or was cancelled.
    WPARAM result = 1;
    if (self->m_tester->BuildTestGraph()) {
        self->m_abortFaults = 0;
        self->FindDecoders();
        result = 0;
    }
    self->m_tester.reset(); // the graph, its source and every decoder still held
    self->m_ran = result == 0;
    // The release store comes after the lists and m_ran are written, so a thread that reads
    // m_finished as true with acquire order also sees them. The message is posted last, so its
    // receiver finds the flag set.
    self->m_finished.store(true, std::memory_order_release);
    PostMessage(self->m_dialog, WM_CODECSCAN_DONE, result, 0);
}

std::thread CDecoderScan::StartWorker(std::shared_ptr<CDecoderScan> scan, std::promise<void> exited)
{
    // Counting before the thread starts means a new worker is never missed; if the thread cannot
    // be created, the count is taken back and the exception passed on.
    g_runningWorkers.fetch_add(1);
    try {
        return std::thread([scan = std::move(scan), exited = std::move(exited)]() mutable {
            ScanThreadProc(scan);
            scan.reset(); // the worker's share of the scan goes before it counts itself out
            g_runningWorkers.fetch_sub(1);
            // The future becomes ready only once the thread's local objects are destroyed, and by
            // then the worker has been counted out.
            exited.set_value_at_thread_exit();
        });
    } catch (...) {
        g_runningWorkers.fetch_sub(1);
        throw;
    }
}

int CDecoderScan::FindDecoders()
{
    const size_t before = m_decoderClsids.size();
    // Added before the search so that the built-in decoder heads the list.
    if (m_kind.HasBuiltIn())
        AddBuiltInEntry();
    std::vector<DecoderMoniker> candidates = EnumMatchingDecoders(m_kind);
    for (DecoderMoniker &moniker : candidates) {
        // Cancelling is noticed between candidates. A cancel during the last one leaves
        // m_stoppedEarly false, since nothing was skipped.
        if (m_cancelled.load()) {
            m_stoppedEarly = true;
            break;
        }
        ExamineCandidate(moniker);
    }
    // However many candidates aborted, one warning is shown, after the loop.
    if (m_abortFaults > 0)
        AskOnUiThread(
            [](QWidget *owner) {
                ShowAbortFaultWarning(owner, false);
                return IDOK;
            },
            true);
    return int(m_decoderClsids.size() - before);
}

void CDecoderScan::AddBuiltInEntry()
{
    ComPtr<IBaseFilter> filter;
    if (FAILED(CreateOwnCodecFilter(m_kind.builtInClsid, filter)) || !filter)
        return;
    const auto info = filter.As<IQuickSyncInfo>();
    DWORD impl = 0;
    if (!info || FAILED(info->GetImplementation(&impl)))
        return;
    // Only the low byte decides: 0 leaves the decoder out, 1 is software, anything else hardware.
    // An impl of 0x0302, for example, gives 2 and so " (hardware)".
    const DWORD kindOfAcceleration = impl & 0xFF;
    if (kindOfAcceleration == 0)
        return;
    QString name = m_kind.builtInName;
    if (kindOfAcceleration == 1) {
        name += QStringLiteral(" (software)");
    } else {
        name += QStringLiteral(" (hardware)");
        m_hardwareAvailable = true;
    }
    m_decoderClsids.push_back(m_kind.builtInClsid);
    m_decoderNames.push_back(name);
    m_builtInAdded = true;
}

void CDecoderScan::ExamineCandidate(const DecoderMoniker &found)
{
    // Works on a copy because binding changes the moniker, and the display name needed further
    // down depends on that change.
    DecoderMoniker moniker = found;
    QString name;
    if (!RunAbortGuarded([&] { name = moniker.FriendlyName(); })) {
        ++m_abortFaults;
        return;
    }
    if (name.isEmpty())
        return;

    if (m_verbose) {
        const QString question = QStringLiteral("Test this decoder ?\n\n") + name;
        const std::optional<int> answer = AskOnUiThread(
            [question](QWidget *) {
                return CMessageBoxService::Show(nullptr, question, QStringLiteral("Codec Found"),
                                                MB_YESNO | MB_ICONQUESTION);
            },
            false);
        // A request that brought no answer is an empty optional, which is unequal to IDYES and so
        // skips the decoder.
        if (answer != IDYES)
            return;
    }

    // Binding runs the other maker's code: an abort inside it abandons the half-made object for good.
    HRESULT hr = E_FAIL;
    IBaseFilter *bound = nullptr;
    const bool completed = RunAbortGuarded([&] {
        ComPtr<IBaseFilter> made;
        hr = moniker.BindToObject(m_kind.dmoCategory, made);
        // The reference leaves the guarded block as a plain pointer, and Attach below takes it
        // over without counting it again.
        bound = made.Detach();
    });
    ComPtr<IBaseFilter> filter;
    if (!completed) {
        ++m_abortFaults;
        // After an abort hr may hold anything, so it is set to a failure and the candidate is
        // reported and dropped.
        hr = E_FAIL;
    } else {
        filter.Attach(bound);
        if (SUCCEEDED(hr) && !filter)
            hr = E_FAIL;
    }
    if (FAILED(hr)) {
        Report(FailedText(name, QStringLiteral("Bind 0x") + Hex(hr)));
        return;
    }

    CLSID clsid{};
    if (FAILED(filter->GetClassID(&clsid))) {
        Report(FailedText(name, QStringLiteral("No Class ID")));
        return;
    }
    if (m_kind.IsRejected(clsid)) {
        Report(FailedText(name, QStringLiteral("Rejected")));
        return;
    }
    // TestDecoder has already reported the reason for a failure.
    if (!m_tester->TestDecoder(&name, filter.Get()))
        return;

    if (clsid == CLSID_DMOWrapperFilter) {
        // Listed under the media object's own class id: the wrapper's id alone would build an empty wrapper.
        const QString dmoName = name + QStringLiteral(" (DMO)");
        const QString display = moniker.DisplayName();
        if (display.isEmpty()) {
            Report(FailedText(dmoName, QStringLiteral("Get Display Name 0x") + Hex(E_FAIL)));
            return;
        }
        switch (ParseDmoDisplayName(display, &clsid)) {
        case DmoNameResult::PrefixMismatch:
            Report(FailedText(dmoName, QStringLiteral("Display Name Prefix")));
            return;
        case DmoNameResult::BadClassId:
            return;
        case DmoNameResult::Ok:
            break;
        }
        Report(QStringLiteral("Decoder:\t%1\r\nStatus:\tOK").arg(dmoName));
    } else {
        Report(QStringLiteral("Decoder:\t%1\r\nStatus:\tOK").arg(name));
    }
    // The two lists run in parallel and must grow together, as one index serves both. The name is
    // stored without the " (DMO)" that the report shows.
    m_decoderClsids.push_back(clsid);
    m_decoderNames.push_back(name);
}

void CDecoderScan::Report(const QString &text)
{
    if (!m_verbose)
        return;
    AskOnUiThread(
        [text](QWidget *) {
            return CMessageBoxService::Show(nullptr, text, QStringLiteral("Codec test results"),
                                            MB_OK | MB_ICONINFORMATION);
        },
        false);
}

std::optional<int> CDecoderScan::AskOnUiThread(const std::function<int(QWidget *owner)> &show, bool ownerRequired)
{
    // The dialog may go while the request waits in the queue; the scan itself lives as long as the request.
    std::shared_ptr<CDecoderScan> self = shared_from_this();
    return CallOnUiThread([self, show, ownerRequired] { return show(ownerRequired ? self->m_owner : nullptr); },
                          [self, ownerRequired] {
                              // Boxes that need the dialog as owner depend on m_abandoned, the
                              // others on m_cancelled, so the abort warning is not tied to a mere
                              // cancel.
                              return ownerRequired ? self->m_abandoned.load() : self->m_cancelled.load();
                          });
}
