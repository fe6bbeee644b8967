/*
 * Runs a modal chooser for one kind of decoder: a worker thread scans the installed decoders while
 * the dialog shows a placeholder, and the posted completion message turns the results into a
 * selectable list. DoModal starts the scan, OnCodecScanDone waits for the worker and copies its
 * results, and OnOK stores the chosen class id and name. The combo box, m_decoderClsids and
 * m_decoderNames share one index, so they must change together. The scan object is shared with the
 * worker, so a dialog destroyed early can leave it behind.
 */
#include "options/DecoderSelect.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QtGlobal>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <system_error>

#include "controls/DialogUnits.h"
#include "foundation/CodecUtils.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

namespace
{

// Both limits are process-wide and in milliseconds: the first applies once results are in and the
// thread only has to exit, the second to a dialog destroyed while its scan may still be testing a
// decoder.
std::atomic<int> g_waitAfterDoneMs{8000};
std::atomic<int> g_waitOnDestroyMs{20000};

constexpr DWORD kHardwareAccelerationTopic = 1016;

} // namespace

void CDecoderSelectDialog::SetWorkerWaitLimits(int afterDoneMs, int onDestroyMs)
{
    g_waitAfterDoneMs.store(afterDoneMs);
    g_waitOnDestroyMs.store(onDestroyMs);
}

CDecoderSelectDialog::CDecoderSelectDialog(DecoderKind kind, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      CMessageTarget(this), m_kind(GetDecoderKindInfo(kind))
{
    BuildControls();
}

// The flags are set before the wait so that the worker can stop at the next decoder and shows
// nothing more for this dialog. After WaitForWorker the thread is joined or detached; destroying a
// std::thread that is still joinable would terminate the process.
CDecoderSelectDialog::~CDecoderSelectDialog()
{
    if (m_scanThread.joinable()) {
        m_cancelled = true;
        if (m_scan) {
            m_scan->m_cancelled = true;
            m_scan->m_abandoned = true;
        }
        WaitForWorker(g_waitOnDestroyMs.load());
    }
    // The worker keeps its own share of the scan; the dialog's share and lists go with the dialog.
    m_scan.reset();
}

void CDecoderSelectDialog::BuildControls()
{
    setWindowTitle(m_kind.caption);
    setFont(DialogTemplateFont());
    const QFont f = font();
    const int w = m_kind.widthUnits;
    const int h = m_kind.heightUnits;
    setFixedSize(DialogUnitsToPixels(QSize(w, h), f));
    auto place = [&](QWidget *widget, int x, int y, int cx, int cy) {
        widget->setGeometry(DialogUnitsToPixels(QRect(x, y, cx, cy), f));
    };

    // In the template's order: OK, Cancel and Help at the bottom right, the list, "Properties", the texts.
    m_okButton = new QPushButton(QStringLiteral("OK"), this);
    m_okButton->setDefault(true);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_helpButton = new QPushButton(QStringLiteral("Help"), this);
    const int buttonsY = h - 7 - 14;
    // The three buttons are laid out from the right edge with a margin of 7, a width of 50 and
    // gaps of 4. With w = 200 they start at 35, 89 and 143, and Help ends at 193.
    place(m_okButton, w - 7 - 3 * 50 - 2 * 4, buttonsY, 50, 14);
    place(m_cancelButton, w - 7 - 2 * 50 - 4, buttonsY, 50, 14);
    place(m_helpButton, w - 7 - 50, buttonsY, 50, 14);

    m_decoderCombo = new QComboBox(this);
    m_decoderCombo->setEditable(false);
    m_decoderCombo->setMaxVisibleItems(4); // a drop-down of 48 units
    m_decoderCombo->setAccessibleName(m_kind.caption); // no label stands before the list
    place(m_decoderCombo, 7, 17, w - 7 - 7 - 50 - 7, 12);
    m_propertiesButton = new QPushButton(QStringLiteral("Properties"), this);
    place(m_propertiesButton, w - 7 - 50, 17, 50, 12);

    m_oneLineText = new QLabel(m_kind.oneLineText, this);
    place(m_oneLineText, 7, 36, w - 14, 9);
    m_longText = new QLabel(m_kind.longText, this);
    m_longText->setWordWrap(true);
    m_longText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The long text takes what is left between its top at 49 and 4 units above the buttons, so its
    // height follows the kind's dialog height.
    place(m_longText, 7, 49, w - 14, buttonsY - 4 - 49);

    connect(m_okButton, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_helpButton, &QPushButton::clicked, this, [this] { OnWindowMessage(WM_COMMANDHELP, 0, 0); });
    connect(m_propertiesButton, &QPushButton::clicked, this, [this] { OnProperties(); });
    // QComboBox emits activated only for a choice made by the user. Code that sets the index
    // itself therefore has to call UpdatePropertiesButton afterwards.
    connect(m_decoderCombo, &QComboBox::activated, this, [this](int) { OnDecoderSelChange(); });
}

// Returns 0 without showing the dialog when the worker thread could not be started, otherwise the
// code passed to EndDialog.
int CDecoderSelectDialog::DoModal()
{
    if (!OnInitDialog())
        return 0;
    return exec();
}

bool CDecoderSelectDialog::OnInitDialog()
{
    // "Properties" takes the list's top and height, keeping its own left edge and width.
    const QRect combo = m_decoderCombo->geometry();
    const QRect props = m_propertiesButton->geometry();
    m_propertiesButton->setGeometry(props.left(), combo.top(), props.width(), combo.height());

    m_propertiesButton->setEnabled(false);
    m_okButton->setEnabled(false);
    m_decoderCombo->clear();
    m_decoderCombo->addItem(QStringLiteral("Searching, please wait ..."));
    m_decoderCombo->setCurrentIndex(0);
    m_decoderCombo->setEnabled(false);

    m_scan = std::make_shared<CDecoderScan>(m_kind.kind, m_verbose, this, this);
    std::promise<void> exited;
    // The future must be taken before the promise is moved into the worker; WaitForWorker uses it
    // to learn that the thread has ended.
    m_scanExited = exited.get_future();
    try {
        m_scanThread = CDecoderScan::StartWorker(m_scan, std::move(exited));
    } catch (const std::system_error &e) {
        qWarning("decoder scan: no worker thread: %s", e.what());
        m_scan.reset();
        return false;
    }
    return true;
}

// std::thread has no join with a time limit, so the wait is on the exit future and join follows
// only once that is ready. The calling thread blocks for up to limitMs. Either way the thread is
// no longer joinable on return, which OnCancel reads as "no worker to wait for".
void CDecoderSelectDialog::WaitForWorker(int limitMs)
{
    if (!m_scanThread.joinable())
        return;
    if (m_scanExited.valid() &&
        m_scanExited.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready) {
        m_scanThread.join();
        return;
    }
    // Never terminated: a worker stuck inside another maker's decoder keeps its own share of the scan and
    // ends when the decoder lets it go; nothing of this dialog is touched by it any more.
    qWarning("decoder scan (%s): the worker did not end within %d ms and is left to finish on its own",
             qPrintable(m_kind.caption), limitMs);
    m_scanThread.detach();
}

// Goes straight to QDialog::done, because accept and reject are overridden here to run OnOK and
// OnCancel.
void CDecoderSelectDialog::EndDialog(int result)
{
    QDialog::done(result);
}

LRESULT CDecoderSelectDialog::OnCodecScanDone(WPARAM wParam, LPARAM)
{
    // Only the scan this dialog started, once it has finished writing its results, counts.
    if (!m_scan || !m_scan->Finished())
        return 0;
    WaitForWorker(g_waitAfterDoneMs.load());
    // Taking the scan out of the member makes a repeated completion message return at the check
    // above, even while one of the message boxes below is open.
    const std::shared_ptr<CDecoderScan> scan = std::move(m_scan);
    m_decoderClsids = scan->m_decoderClsids;
    m_decoderNames = scan->m_decoderNames;
    m_builtInAdded = scan->m_builtInAdded;
    m_hardwareAvailable = scan->m_hardwareAvailable;
    m_abortFaults = scan->m_abortFaults;

    if (wParam != 0) {
        CMessageBoxService::Show(this, m_kind.scanFailureText, QStringLiteral("Error"), MB_OK | MB_ICONERROR);
        EndDialog(IDCANCEL);
        return 0;
    }
    if (!m_decoderClsids.empty()) {
        m_listReady = true;
        m_decoderCombo->clear();
        if (m_cancelled) {
            EndDialog(IDCANCEL);
            return 0;
        }
        int selected = 0;
        // Preselects the decoder chosen earlier. If its class id is not in the list the first
        // entry stays selected; if it occurs twice the later one wins.
        for (size_t i = 0; i < m_decoderNames.size(); ++i) {
            m_decoderCombo->addItem(m_decoderNames[i]);
            if (m_decoderClsids[i] == m_clsid)
                selected = int(i);
        }
        m_decoderCombo->setCurrentIndex(selected);
        m_decoderCombo->setEnabled(true);
        UpdatePropertiesButton();
        m_okButton->setEnabled(true);
        return 0;
    }
    // A scan cut short by Cancel has not looked at every decoder: its empty list proves nothing.
    if (!(m_cancelled && scan->m_stoppedEarly)) {
        if (m_kind.emptyListHelpContext != 0)
            ShowHelpMessageBox(MB_OK | MB_ICONERROR, this, m_kind.emptyListHelpContext, m_kind.emptyListText,
                               QStringLiteral("No decoders found"));
        else
            CMessageBoxService::Show(this, m_kind.emptyListText, QStringLiteral("No decoders found"),
                                     MB_OK | MB_ICONERROR);
    }
    EndDialog(IDCANCEL);
    return 0;
}

void CDecoderSelectDialog::OnOK()
{
    if (!m_listReady)
        return;
    if (!m_cancelled) {
        const int position = m_decoderCombo->currentIndex();
        // Every entry removed: there is nothing to choose, and only Cancel ends the dialog.
        if (position < 0 || position >= int(m_decoderClsids.size()))
            return;
        if (IsBuiltInPosition(position)) {
            m_clsid = m_kind.builtInClsid;
            m_name = m_kind.builtInName;
            // The warning is only information: the built-in decoder has already been stored as the
            // choice and the dialog still ends with IDOK.
            if (!m_hardwareAvailable)
                ShowHelpMessageBox(MB_OK | MB_ICONWARNING, this, kHardwareAccelerationTopic, GetQuickSyncCpuText(),
                                   QStringLiteral("Hardware Acceleration not available"));
        } else {
            m_clsid = m_decoderClsids[size_t(position)];
            m_name = m_decoderCombo->itemText(position);
        }
    }
    EndDialog(IDOK);
}

// During a scan this only requests the stop, and OnCodecScanDone closes the dialog later. Once the
// worker has been joined or detached, it closes at once.
void CDecoderSelectDialog::OnCancel()
{
    m_cancelled = true;
    if (m_scan)
        m_scan->m_cancelled = true;
    // While the worker runs the dialog closes when the scan reports back.
    if (!m_scanThread.joinable())
        EndDialog(IDCANCEL);
}

void CDecoderSelectDialog::OnDecoderSelChange()
{
    UpdatePropertiesButton();
}

// The range check is against the class ids, not the combo box: during the search the box holds one
// placeholder at index 0 while the list is empty, which gives E_INVALIDARG.
HRESULT CDecoderSelectDialog::CreateSelectedDecoder(int position, ComPtr<IBaseFilter> &filter)
{
    if (position < 0 || position >= int(m_decoderClsids.size()))
        return E_INVALIDARG;
    if (IsBuiltInPosition(position)) {
        HRESULT hr = CreateOwnCodecFilter(m_kind.builtInClsid, filter);
        if (hr == REGDB_E_CLASSNOTREG)
            hr = CreateOwnCodecFilter(m_kind.builtInClsid, filter);
        return hr;
    }
    return CreateDecoderByClsid(m_kind, m_decoderClsids[size_t(position)], filter);
}

// Whether a decoder has properties can only be asked of a live object, so each call creates the
// selected decoder and releases it on return. If creation fails, the button is disabled only for
// kinds that ask for it; for others it keeps its previous state.
void CDecoderSelectDialog::UpdatePropertiesButton()
{
    const int position = m_decoderCombo->currentIndex();
    if (position < 0) {
        m_propertiesButton->setEnabled(false);
        return;
    }
    ComPtr<IBaseFilter> decoder;
    const HRESULT hr = CreateSelectedDecoder(position, decoder);
    if (SUCCEEDED(hr) && decoder)
        m_propertiesButton->setEnabled(HasFilterProperties(decoder.Get(), this));
    else if (m_kind.disablePropertiesOnCreateFailure)
        m_propertiesButton->setEnabled(false);
}

void CDecoderSelectDialog::OnProperties()
{
    const int position = m_decoderCombo->currentIndex();
    if (!m_listReady || position < 0 || position >= int(m_decoderClsids.size()))
        return;
    ComPtr<IBaseFilter> decoder;
    if (FAILED(CreateSelectedDecoder(position, decoder)) || !decoder)
        return;

    const HRESULT hr = ShowFilterProperties(this, decoder.Get());
    if (hr == E_NOINTERFACE) {
        CMessageBoxService::Show(this, QStringLiteral("Decoder does not have a properties dialog box"),
                                 QStringLiteral("No properties dialog"), MB_OK | MB_ICONERROR);
        return;
    }
    if (FAILED(hr)) {
        ShowHResultBox(hr, this, QStringLiteral("Error"),
                       QStringLiteral("The third-party decoder failed to display its properties dialog. If "
                                      "reinstalling the decoder and rebooting does not fix this problem, then the "
                                      "decoder may contain a fatal bug that you may want to report to its creator."));
        return;
    }
    // The built-in entry is not tested again, so changing its properties cannot remove it from the
    // list.
    if (IsBuiltInPosition(position))
        return;

    // The changed properties count: the same decoder object is tested again, silently.
    CDecoderTester tester(m_kind);
    if (!tester.BuildTestGraph())
        return;
    const bool passes = tester.TestDecoder(nullptr, decoder.Get());
    tester.ReleaseTestGraph();
    if (passes)
        return;

    // All three containers lose the same index, which keeps later positions valid for
    // CreateSelectedDecoder and OnOK.
    m_decoderClsids.erase(m_decoderClsids.begin() + position);
    m_decoderNames.erase(m_decoderNames.begin() + position);
    {
        const QSignalBlocker quiet(m_decoderCombo);
        m_decoderCombo->removeItem(position);
        m_decoderCombo->setCurrentIndex(-1);
    }
    CMessageBoxService::Show(this, m_kind.removalText, QStringLiteral("Decoder removed from list"),
                             MB_OK | MB_ICONWARNING);
    if (m_decoderClsids.empty()) {
        // Nothing left to act on: OK and "Properties" stay inert.
        m_okButton->setEnabled(false);
        m_propertiesButton->setEnabled(false);
        return;
    }
    // Selects the entry that moved into the gap, or the new last one. Removing position 2 of three
    // gives min(2, 1) = 1; removing position 0 gives 0.
    const int next = std::min(position, int(m_decoderClsids.size()) - 1);
    {
        const QSignalBlocker quiet(m_decoderCombo);
        m_decoderCombo->setCurrentIndex(next);
    }
    UpdatePropertiesButton();
}

bool CDecoderSelectDialog::OnHelpInfo()
{
    ShowHelpTopic(m_kind.helpTopic, this);
    return true;
}

LRESULT CDecoderSelectDialog::OnCommandHelp()
{
    ShowHelpTopic(m_kind.helpTopic, this);
    return 0;
}

// Tests the stored choice, not the combo selection, so it needs no scan. No choice fails, the
// built-in decoder passes without a test, and any other must be created and connect in a fresh
// test graph.
bool CDecoderSelectDialog::TestCurrentDecoder()
{
    if (m_clsid.IsNull())
        return false;
    if (m_kind.HasBuiltIn() && m_clsid == m_kind.builtInClsid)
        return true;
    ComPtr<IBaseFilter> decoder;
    if (FAILED(CreateDecoderByClsid(m_kind, m_clsid, decoder)) || !decoder)
        return false;
    CDecoderTester tester(m_kind);
    if (!tester.BuildTestGraph())
        return false;
    const bool passes = tester.TestDecoder(nullptr, decoder.Get());
    tester.ReleaseTestGraph();
    return passes;
}

LRESULT CDecoderSelectDialog::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CODECSCAN_DONE:
        return OnCodecScanDone(wParam, lParam);
    case WM_COMMANDHELP:
        return OnCommandHelp();
    default:
        return 0;
    }
}

// Window messages arrive as Qt events, so they are offered to the dispatcher first; only what it
// does not handle reaches QDialog.
bool CDecoderSelectDialog::event(QEvent *e)
{
    if (DispatchWindowMessage(e))
        return true;
    return QDialog::event(e);
}

void CDecoderSelectDialog::accept()
{
    OnOK();
}

// QDialog calls this for Escape and for the close button. Since OnCancel may leave the dialog
// open, both wait for a running scan just as the Cancel button does.
void CDecoderSelectDialog::reject()
{
    OnCancel();
}

// Other keys must reach the base class, which handles Enter for the default button and Escape.
void CDecoderSelectDialog::keyPressEvent(QKeyEvent *e)
{
    if (e->key() == Qt::Key_F1) {
        OnHelpInfo();
        return;
    }
    QDialog::keyPressEvent(e);
}
