#pragma once
// The five decoder selection dialogs (MPEG-2 video, AVC/H.264 video, MPEG-4 Part 2 video, AC-3 audio, AAC
// audio): each scans the installed decoders of its kind on a worker thread, lists those that pass the test
// connection, shows a decoder's properties (dropping one that no longer passes) and returns the choice.
// The MPEG-2 and AVC dialogs list the program's own QuickSync decoder first and test a candidate decoder
// for the main window at start-up.
#include <QDialog>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "options/DecoderKinds.h"
#include "options/DecoderScan.h"
#include "platform/WindowMessages.h"

class QComboBox;
class QLabel;
class QPushButton;

// Sent by the Help button to its dialog.
constexpr UINT WM_COMMANDHELP = 0x0365;

class CDecoderSelectDialog : public QDialog, public CMessageTarget
{
    Q_OBJECT
public:
    ~CDecoderSelectDialog() override;

    // Runs the dialog: IDOK after OK with a ready list; IDCANCEL after Cancel or a failed or empty scan; 0
    // when the scan could not be started.
    int DoModal();

    const DecoderKindInfo &Kind() const { return m_kind; }
    // True while the worker thread has not been waited for.
    bool IsScanning() const { return m_scanThread.joinable(); }

    // In: the current choice, which preselects its entry. Out, after IDOK: the chosen decoder, the built-in
    // decoder's name without its suffix.
    CLSID m_clsid = GUID_NULL;
    QString m_name;
    // Verbose mode (Shift held at the click): every decoder found is asked about and its test reported.
    bool m_verbose = false;

    bool m_cancelled = false;
    bool m_listReady = false;
    // The list, in the combo box's order.
    std::vector<CLSID> m_decoderClsids;
    std::vector<QString> m_decoderNames;
    bool m_builtInAdded = false;
    bool m_hardwareAvailable = false;
    int m_abortFaults = 0;

    QComboBox *m_decoderCombo = nullptr;       // 1213
    QPushButton *m_okButton = nullptr;         // 1 (OK)
    QPushButton *m_cancelButton = nullptr;     // 2
    QPushButton *m_helpButton = nullptr;       // 9
    QPushButton *m_propertiesButton = nullptr; // 1225
    QLabel *m_oneLineText = nullptr;
    QLabel *m_longText = nullptr; // 1220

    // OK and Cancel as the keyboard and the window frame give them.
    void accept() override;
    void reject() override;

    // How long the dialog waits for its worker to end once the scan reported back, and when it is
    // destroyed mid-scan (8000 and 20000 ms); tests shorten them.
    static void SetWorkerWaitLimits(int afterDoneMs, int onDestroyMs);

protected:
    CDecoderSelectDialog(DecoderKind kind, QWidget *parent);

    // True when m_clsid names a usable decoder of this kind. Needs no window and starts no scan.
    bool TestCurrentDecoder();

    bool OnInitDialog();
    void OnOK();
    void OnCancel();
    LRESULT OnCodecScanDone(WPARAM wParam, LPARAM lParam);
    void OnProperties();
    void OnDecoderSelChange();
    void UpdatePropertiesButton();
    bool OnHelpInfo();
    LRESULT OnCommandHelp();

    // The decoder of a list position: the built-in entry from the program's own codecs, any other by class id.
    HRESULT CreateSelectedDecoder(int position, ComPtr<IBaseFilter> &filter);
    bool IsBuiltInPosition(int position) const { return m_builtInAdded && position == 0; }

    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    void BuildControls();
    // Joins the worker when it ends within the limit; otherwise leaves it to finish on its own, logged.
    void WaitForWorker(int limitMs);
    void EndDialog(int result);

    const DecoderKindInfo &m_kind;
    std::shared_ptr<CDecoderScan> m_scan; // shared with the worker until the dialog takes the results
    std::thread m_scanThread;
    std::future<void> m_scanExited;
};

class CMpegDecoderSelect : public CDecoderSelectDialog
{
public:
    explicit CMpegDecoderSelect(QWidget *parent = nullptr) : CDecoderSelectDialog(DecoderKind::Mpeg2, parent) {}
    using CDecoderSelectDialog::TestCurrentDecoder;
};

class CAVCDecoderSelect : public CDecoderSelectDialog
{
public:
    explicit CAVCDecoderSelect(QWidget *parent = nullptr) : CDecoderSelectDialog(DecoderKind::Avc, parent) {}
    using CDecoderSelectDialog::TestCurrentDecoder;
};

class CMPEG4DecoderSelect : public CDecoderSelectDialog
{
public:
    explicit CMPEG4DecoderSelect(QWidget *parent = nullptr) : CDecoderSelectDialog(DecoderKind::Mpeg4, parent) {}
};

class CAC3DecoderSelect : public CDecoderSelectDialog
{
public:
    explicit CAC3DecoderSelect(QWidget *parent = nullptr) : CDecoderSelectDialog(DecoderKind::Ac3, parent) {}
};

class CAACDecoderSelect : public CDecoderSelectDialog
{
public:
    explicit CAACDecoderSelect(QWidget *parent = nullptr) : CDecoderSelectDialog(DecoderKind::Aac, parent) {}
};
