#pragma once
// Finding the installed decoders of one kind and testing each behind the kind's test source: the filter
// mapper's candidates from the filter catalogue, the abort guard around binding them, the test connection
// and the output check, and the worker thread a selection dialog runs the scan on.
#include <QString>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "options/DecoderKinds.h"
#include "platform/WindowMessages.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/GraphInterfaces.h"

// Posted by a scan to its dialog when it ends: wParam 1 when the scan did not run, 0 when it ran.
constexpr UINT WM_CODECSCAN_DONE = WM_APP + 1;

// The least merit the mapper offers: everything above "do not use".
constexpr DWORD kDecoderScanMinimumMerit = 0x200001;

// ---- Creating a decoder by class id ------------------------------------------------------------------

// The dialog's creation of a chosen decoder: by class id (once more after "class not registered" where the
// kind says so); a class that is a media object rather than a filter is hosted in the DMO wrapper under the
// kind's category.
HRESULT CreateDecoderByClsid(const DecoderKindInfo &kind, REFCLSID clsid, ComPtr<IBaseFilter> &filter);
// How many creations CreateDecoderByClsid has been asked for in this process (a diagnostic for tests).
int DecoderCreationAttempts();

// ---- The filter mapper's answer -----------------------------------------------------------------------

// One installed decoder as the mapper hands it out: a catalogue entry.
struct DecoderMoniker {
    explicit DecoderMoniker(FilterCatalogueEntry e) : entry(std::move(e)) {}
    FilterCatalogueEntry entry;

    // "FriendlyName" from the moniker's property bag; empty when it has none.
    QString FriendlyName() const { return entry.friendlyName; }
    // Makes the filter: the entry's factory, or, for a media object (whose factory answers E_NOINTERFACE),
    // the DMO wrapper hosting it under the category. Not guarded.
    HRESULT BindToObject(REFGUID dmoCategory, ComPtr<IBaseFilter> &filter);
    // The moniker's display name: "@device:dmo:{class}{category}" for a media object, else the filter form.
    QString DisplayName() const;

private:
    bool m_mediaObject = false; // found out by binding
    GUID m_category{};
};

// The catalogue's filters that take exactly the kind's input pair (no wildcards), need an output pin (no
// renderers) and have at least kDecoderScanMinimumMerit; highest merit first.
std::vector<DecoderMoniker> EnumMatchingDecoders(const DecoderKindInfo &kind);

// The media object's class id from a DMO moniker's display name: the 12 characters "@device:dmo:" and the
// 38 of a braced class id after them.
enum class DmoNameResult { Ok, PrefixMismatch, BadClassId };
DmoNameResult ParseDmoDisplayName(const QString &displayName, CLSID *clsid);

// ---- The test of one decoder --------------------------------------------------------------------------

// A test graph holding the kind's test source, into which one decoder after another is connected. Used by
// one thread at a time.
class CDecoderTester
{
public:
    // report: where the texts of a verbose test go (none: nothing is reported).
    using Reporter = std::function<void(const QString &text)>;
    explicit CDecoderTester(const DecoderKindInfo &kind, Reporter report = {});
    ~CDecoderTester();
    CDecoderTester(const CDecoderTester &) = delete;
    CDecoderTester &operator=(const CDecoderTester &) = delete;

    // The graph with the kind's test source added under "Src" and its output pin found.
    bool BuildTestGraph();
    void ReleaseTestGraph();
    // True when the decoder connects behind the test source and offers a suitable output type; the graph
    // is left as it was found. A null name reports nothing.
    bool TestDecoder(const QString *name, IBaseFilter *filter);
    // The kind's output check over the pin's preferred types.
    bool CheckDecoderOutput(ComPtr<IPin> pin);

    const DecoderKindInfo &Kind() const { return m_kind; }
    // Hands a text to the reporter, if any.
    void Report(const QString &text) const;

    ComPtr<IGraphBuilder> m_testGraph;
    ComPtr<IPin> m_testSourcePin;

    // Tests: every BuildTestGraph fails while set.
    static void SetFailTestGraphs(bool fail);

private:
    const DecoderKindInfo &m_kind;
    Reporter m_report;
};

// ---- The scan ---------------------------------------------------------------------------------------

// One scan of a kind. The dialog and its worker thread share it: the worker writes the results and the
// abort count, then marks it finished and posts WM_CODECSCAN_DONE; the dialog reads the results only once
// it is finished, and never again after it has given the scan up.
class CDecoderScan : public std::enable_shared_from_this<CDecoderScan>
{
public:
    CDecoderScan(DecoderKind kind, bool verbose, HWND dialog, QWidget *owner);

    // The worker's body: builds the test graph, finds and tests the decoders, posts the message.
    static void ScanThreadProc(const std::shared_ptr<CDecoderScan> &scan);
    // Starts a worker thread running ScanThreadProc; `exited` becomes ready when the thread has ended.
    // Throws std::system_error when no thread can be started.
    static std::thread StartWorker(std::shared_ptr<CDecoderScan> scan, std::promise<void> exited);
    // Fills the lists; the number of entries added.
    int FindDecoders();

    // Set by the dialog (any thread may read them).
    std::atomic<bool> m_cancelled{false}; // Cancel or destruction: the scan stops before the next decoder
    std::atomic<bool> m_abandoned{false}; // the dialog is gone: nothing is shown for it any more

    bool Finished() const { return m_finished.load(std::memory_order_acquire); }
    // Results, valid once Finished().
    bool m_ran = false;          // the test graph was built and the mapper asked
    bool m_stoppedEarly = false; // cancelled before the last decoder was looked at
    std::vector<CLSID> m_decoderClsids;
    std::vector<QString> m_decoderNames;
    bool m_builtInAdded = false;
    bool m_hardwareAvailable = false;
    int m_abortFaults = 0;

    // Worker threads of scans still running in this process (tests wait for detached ones).
    static int RunningWorkers();

private:
    void AddBuiltInEntry();
    void ExamineCandidate(const DecoderMoniker &moniker);
    // A message box shown on the user-interface thread for the worker, which waits for the answer; none
    // when the scan was cancelled (or, with ownerRequired, its dialog is gone) before the box could show.
    std::optional<int> AskOnUiThread(const std::function<int(QWidget *owner)> &show, bool ownerRequired);
    void Report(const QString &text);

    const DecoderKindInfo &m_kind;
    const bool m_verbose;
    HWND m_dialog;
    QWidget *m_owner; // read only on the user-interface thread while the scan is not abandoned
    std::unique_ptr<CDecoderTester> m_tester;
    std::atomic<bool> m_finished{false};
};
