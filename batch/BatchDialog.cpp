// The batch window as a window: its controls, the file list and its add paths, the operation list, the
// output folder, resizing, closing and help.
#include "batch/BatchDialog.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include "batch/BatchJob.h"
#include "batch/BatchOwner.h"
#include "batch/BatchWorkers.h"
#include "controls/AccessibleNames.h"
#include "controls/DialogControls.h"
#include "controls/DragDropListCtrl.h"
#include "controls/Grippie.h"
#include "foundation/ErrorTexts.h"
#include "options/AppSettings.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

namespace {

// The one open batch window, or null. The constructor sets it; OnClose or the destructor clears
// it.
CBatchDialog* g_batchWindow = nullptr;
constexpr DWORD kSupportedTypesTopic = 1002;
constexpr UINT kCommandHelp = 0x0365; // the Help button's request to the window itself

// Used in the messages for the newer chooser and for dropped files. The text below serves the
// older chooser and differs only in leaving out MTS.
const QString kTypesMts = QStringLiteral("DV AVI, Raw DV, HDV M2T, AVCHD MTS/M2TS, MPEG-2 PS, MP4 or MOV");
const QString kTypesM2ts = QStringLiteral("DV AVI, Raw DV, HDV M2T, AVCHD M2TS, MPEG-2 PS, MP4 or MOV");

// The file types an open reports, as the recognised kinds of the list.
int KindOfType(DVFileType t)
{
    // Both AVI types share kind 1.
    if (t == DVFT_AVI_TYPE1 || t == DVFT_AVI_TYPE2) return 1;
    if (t == DVFT_RAW_DV) return 2;
    // Relies on the enumeration's order: types from DVFT_HDV2_1080 to DVFT_DV_MOV must stay
    // consecutive, since the kind is the value less one. Kind 0 makes AddRecognisedFiles refuse
    // the file.
    if (t >= DVFT_HDV2_1080 && t <= DVFT_DV_MOV) return int(t) - 1;
    return 0;
}

// Qt returns an empty canonical path for a file that does not exist. Falling back to the given
// path keeps two different missing files from comparing as equal.
QString CanonicalOf(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? path : c;
}

} // namespace

CBatchDialog* CBatchDialog::Instance() { return g_batchWindow; }

// Sets up only the bare window; Create must follow before any control is used. m_settings points
// at the owner's settings and is no copy, so the owner must outlive the window.
CBatchDialog::CBatchDialog(IBatchOwner* owner)
    : QDialog(nullptr), CMessageTarget(this), m_owner(owner), m_settings(&owner->BatchSettings())
{
    g_batchWindow = this;
    // OnClose arranges the deletion itself, so Qt must not delete the window on close as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Batch Processing"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
}

CBatchDialog::~CBatchDialog()
{
    // A starter still running is let go; the job it may have started goes with its result.
    m_starter.Wait();
    m_started.reset();
    m_job.reset();
    if (m_logFile) CloseFileHandle(m_logFile);
    m_DVFile.Close();
    // The test matters because deletion is deferred: after OnClose a new window may already have
    // taken the pointer, and this destructor must not clear it.
    if (g_batchWindow == this) g_batchWindow = nullptr;
}

// The order counts: OnInitDialog fills the controls and measures their positions, so BuildControls
// must have made them. The window is shown last, when everything is in place.
bool CBatchDialog::Create()
{
    BuildControls();
    OnInitDialog();
    NameUnnamedControls(this);
    show();
    return true;
}

QWidget* CBatchDialog::Item(int id) const { return m_controls.Item(id); }

// Rectangles are x, y, width and height within the 299 by 318 layout given to Begin. Browse, for
// example, starts at 242 and is 50 wide, so it ends at 292 and leaves a margin of 7. Each control
// is registered under its id, which Item() later uses to find it.
void CBatchDialog::BuildControls()
{
    CDialogControls& c = m_controls;
    c.Begin(QSize(299, 318));

    // The hidden static whose height is the least client height.
    c.Label(IDC_MINHEIGHT, QString(), {0, 0, 45, 287})->hide();

    c.Label(IDC_OPERATIONLABEL, QStringLiteral("Operation"), {7, 7, 120, 8});
    m_operation = c.Keep(IDC_OPERATION, new QComboBox(this), {7, 17, 230, 14});
    m_operation->setAccessibleName(QStringLiteral("Operation"));
    c.Label(IDC_FOLDERLABEL, QStringLiteral("Output Folder"), {7, 36, 120, 8});
    m_folder = c.Keep(IDC_FOLDER, new QLineEdit(this), {7, 46, 230, 14});
    m_folder->setReadOnly(true);
    m_folder->setAccessibleName(QStringLiteral("Output Folder"));
    c.Button(IDC_BROWSE, QStringLiteral("Browse"), {242, 46, 50, 14});
    c.Label(IDC_FILESLABEL, QStringLiteral("Files to be processed"), {7, 66, 120, 8});
    m_list = c.Keep(IDC_FILELIST, new CDragDropListCtrl(this), {7, 76, 230, 118});
    m_list->setAccessibleName(QStringLiteral("Files to be processed"));
    c.Button(IDC_ADD, QStringLiteral("Add"), {242, 76, 50, 14});
    c.Button(IDC_REMOVE, QStringLiteral("Remove"), {242, 94, 50, 14});
    c.Button(IDC_CHECKALL, QStringLiteral("Check All"), {242, 112, 50, 14});
    c.Button(IDC_UNCHECKALL, QStringLiteral("Un-check All"), {242, 130, 50, 14});
    m_start = c.Button(IDC_START, QStringLiteral("START"), {242, 200, 50, 14});
    m_abort = c.Button(IDC_ABORT, QStringLiteral("Abort"), {242, 218, 50, 14});
    c.Button(IDC_HELP, QStringLiteral("Help"), {242, 278, 50, 14});
    m_close = c.Button(IDC_CLOSE, QStringLiteral("Close"), {242, 297, 50, 14});
    c.Label(IDC_LOGLABEL, QStringLiteral("Output log"), {7, 198, 120, 8});
    m_log = c.Keep(IDC_LOG, new QPlainTextEdit(this), {7, 208, 230, 58});
    m_log->setReadOnly(true);
    // Without this the text box would keep an undo history of the log as it grows.
    m_log->setUndoRedoEnabled(false);
    m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setAccessibleName(QStringLiteral("Output log"));
    m_fileLabel = c.Label(IDC_FILEPROGRESSLABEL, QStringLiteral("File Progress"), {7, 270, 120, 8});
    m_fileBar = c.Keep(IDC_FILEPROGRESS, new QProgressBar(this), {7, 279, 150, 9});
    m_fileBar->setTextVisible(false);
    m_fileBar->setAccessibleName(QStringLiteral("File Progress"));
    c.Label(IDC_OVERALLLABEL, QStringLiteral("Overall Progress"), {7, 292, 120, 8});
    m_overallBar = c.Keep(IDC_OVERALLPROGRESS, new QProgressBar(this), {7, 301, 150, 9});
    m_overallBar->setTextVisible(false);
    m_overallBar->setAccessibleName(QStringLiteral("Overall Progress"));
    m_remaining = c.Label(IDC_REMAINING, QString(), {162, 301, 75, 9});
    m_remaining->setAccessibleName(QStringLiteral("Time remaining"));

    connect(qobject_cast<QPushButton*>(Item(IDC_ADD)), &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(qobject_cast<QPushButton*>(Item(IDC_REMOVE)), &QPushButton::clicked, this, [this] { OnRemove(); });
    connect(qobject_cast<QPushButton*>(Item(IDC_CHECKALL)), &QPushButton::clicked, this, [this] { OnCheckAll(); });
    connect(qobject_cast<QPushButton*>(Item(IDC_UNCHECKALL)), &QPushButton::clicked, this,
            [this] { OnUncheckAll(); });
    connect(qobject_cast<QPushButton*>(Item(IDC_BROWSE)), &QPushButton::clicked, this,
            [this] { OnBrowseFolder(); });
    connect(m_start, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(m_abort, &QPushButton::clicked, this, [this] { OnAbort(); });
    connect(m_close, &QPushButton::clicked, this, [this] { OnClose(); });
    connect(qobject_cast<QPushButton*>(Item(IDC_HELP)), &QPushButton::clicked, this,
            [this] { ShowHelpTopic(QStringLiteral("Batch_Processing.htm"), this); });
    // Lets eventFilter see the Delete key before the list handles it.
    m_list->installEventFilter(this);

    // The timer is only created here, not started.
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollInterval);
    connect(m_poll, &QTimer::timeout, this, [this] { OnTimer(); });
}

// Fills the list and the operations, restores the last choices, then measures the layout for
// OnSize. The measuring must come before m_laidOut is set, and the window must still have its
// built size.
void CBatchDialog::OnInitDialog()
{
    m_initialWidth = width();
    m_grip = new CGrippie(this);
    m_grip->Create();

    // List: check boxes, full rows, headers that cannot be clicked.
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QStringLiteral("Pathname"), QStringLiteral("Type")});
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setAllColumnsShowFocus(true);
    m_list->header()->setSectionsClickable(false);
    m_list->header()->setStretchLastSection(false);
    // Room for the text, 16 pixels of padding and a scroll bar's width: a text of 60 pixels and a
    // bar of 17 give 93.
    const int typeWidth = m_list->fontMetrics().horizontalAdvance(QStringLiteral("MPEG-2 PS")) + 16 +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    m_list->setColumnWidth(1, typeWidth);
    // The list's client area has its size only once the window is laid out, and changes with the window and
    // with the list's scroll bars: the path column follows it there.
    m_list->viewport()->installEventFilter(this);

    // Each entry carries its operation code as item data, so SelectedOperation and SelectOperation
    // do not depend on the order of the rows.
    for (const BatchOperationEntry& e : kBatchOperations)
        m_operation->addItem(QString::fromUtf8(e.text), int(e.code));
    m_operation->setCurrentIndex(0);
    m_operation->setMaxVisibleItems(16);

    CProfileStore& p = m_owner->BatchProfile();
    // The operation is remembered by its text, which OnClose writes, and compared without regard
    // to case. A text that matches no entry selects the first one.
    const QString op = p.GetProfileString(kOptionsSection, QStringLiteral("BatchOp"));
    if (!op.isEmpty()) {
        int found = 0;
        for (int i = 0; i < m_operation->count(); ++i)
            if (m_operation->itemText(i).compare(op, Qt::CaseInsensitive) == 0) {
                found = i;
                break;
            }
        m_operation->setCurrentIndex(found);
    }
    const QString folder = p.GetProfileString(kOptionsSection, QStringLiteral("BatchFolder"));
    // A remembered folder that no longer exists is passed over.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) m_outputFolder = folder;

    // Anchors from the client rectangle as built.
    const int W = width(), H = height();
    // Distance from a control's left edge to the window's right edge. In a window 600 wide, a
    // button at 490 has a gap of 110; at a width of 700 OnSize puts it at 590.
    for (int id : {IDC_BROWSE, IDC_ADD, IDC_REMOVE, IDC_CHECKALL, IDC_UNCHECKALL, IDC_START, IDC_ABORT, IDC_HELP,
                   IDC_CLOSE})
        m_rightGap[id] = W - Item(id)->x();
    for (int id : {IDC_START, IDC_ABORT, IDC_HELP, IDC_CLOSE, IDC_LOGLABEL, IDC_LOG, IDC_FILEPROGRESSLABEL,
                   IDC_FILEPROGRESS, IDC_OVERALLLABEL, IDC_OVERALLPROGRESS, IDC_REMAINING})
        m_bottomGap[id] = H - Item(id)->y();
    const QRect list = m_list->geometry();
    // The space between the list and the Add button, and below it the space from the list's lower
    // edge to the window's. OnSize keeps both constant while the list takes up the rest.
    m_listToAddGap = Item(IDC_ADD)->x() - (list.x() + list.width());
    m_listBottomMargin = H - (list.y() + list.height());
    // From here on OnSize may act. Earlier resize events are ignored, as the gaps it needs are not
    // yet known.
    m_laidOut = true;
    // The window cannot be made narrower than it opened nor shorter than the hidden static.
    setMinimumSize(m_initialWidth, Item(IDC_MINHEIGHT)->height());

    // Looks the window up instead of using the captured pointer: after OnClose has cleared the
    // instance, a late drop does nothing.
    m_list->m_dropFilesHandler = [this](const QStringList& paths) {
        if (CBatchDialog* w = Instance()) w->AddDroppedFiles(paths);
    };

    m_abort->setEnabled(false);
    m_folder->setText(m_outputFolder);
    // Both bars count in percent.
    m_fileBar->setRange(0, 100);
    m_overallBar->setRange(0, 100);
    m_fileBar->setValue(0);
    m_overallBar->setValue(0);

    m_logFile = nullptr;
    StopPollTimer();
    m_markedCount = 0;
    m_abortFlag = false;
    m_job.reset();
}

void CBatchDialog::resizeEvent(QResizeEvent* e)
{
    QDialog::resizeEvent(e);
    OnSize();
}

// Works out positions from the stored gaps and not from the previous positions, so repeated
// resizing does not make the controls drift.
void CBatchDialog::OnSize()
{
    if (!m_laidOut) return;
    m_grip->Reposition();
    const int W = width(), H = height();
    auto moveX = [&](int id, int x) { Item(id)->move(x, Item(id)->y()); };
    const int browseX = W - m_rightGap[IDC_BROWSE];
    moveX(IDC_BROWSE, browseX);
    m_folder->resize(std::max(1, browseX - m_folder->x()), m_folder->height());
    // The whole right column shares one left edge, so Add's gap serves for the buttons below it
    // too. The upper four keep their height in the window; Start, Abort, Help and Close follow the
    // lower edge.
    const int addX = W - m_rightGap[IDC_ADD];
    for (int id : {IDC_ADD, IDC_REMOVE, IDC_CHECKALL, IDC_UNCHECKALL}) moveX(id, addX);
    for (int id : {IDC_START, IDC_ABORT, IDC_HELP, IDC_CLOSE}) Item(id)->move(addX, H - m_bottomGap[id]);
    // With a width of 600, a gap of 10, the list at 14 and Add's right gap at 110, the list gets
    // 466. It then ends at 480, ten short of Add at 490. The lower limit of 1 avoids zero or
    // negative sizes.
    const int listWidth = std::max(1, W - m_listToAddGap - m_list->x() - m_rightGap[IDC_ADD]);
    m_list->resize(listWidth, std::max(1, H - m_listBottomMargin - m_list->y()));
    for (int id : {IDC_LOGLABEL, IDC_FILEPROGRESSLABEL, IDC_FILEPROGRESS, IDC_OVERALLLABEL, IDC_OVERALLPROGRESS,
                   IDC_REMAINING})
        Item(id)->move(Item(id)->x(), H - m_bottomGap[id]);
    // The log takes the list's width and moves with the lower edge, but keeps its height. Only the
    // list grows in height.
    m_log->setGeometry(m_log->x(), H - m_bottomGap[IDC_LOG], listWidth, m_log->height());
}

// The viewport excludes the scroll bar, so the two columns together fill just the visible width.
// Called from eventFilter whenever the viewport changes size.
void CBatchDialog::FitPathColumn()
{
    m_list->setColumnWidth(0, std::max(1, m_list->viewport()->width() - m_list->columnWidth(1)));
}

// ---- the list

int CBatchDialog::RowCount() const { return m_list->topLevelItemCount(); }
// The row must lie between 0 and RowCount() - 1. Outside that range topLevelItem returns null,
// which is used here without a test; the same holds for the row methods below.
QString CBatchDialog::RowPath(int row) const { return m_list->topLevelItem(row)->text(0); }
QString CBatchDialog::RowType(int row) const { return m_list->topLevelItem(row)->text(1); }
bool CBatchDialog::RowChecked(int row) const { return m_list->topLevelItem(row)->checkState(0) == Qt::Checked; }
void CBatchDialog::SetRowChecked(int row, bool checked)
{
    m_list->topLevelItem(row)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool CBatchDialog::ListHolds(const QString& path) const
{
    // One row per file: another spelling of the same file (a link, "..") is the same row; letter case
    // makes another file here.
    const QString c = CanonicalOf(path);
    // The plain comparison comes first and spares resolving the row's path on disk. It also
    // matches a file that has since been deleted, if it is spelled the same.
    for (int i = 0; i < RowCount(); ++i)
        if (RowPath(i) == path || CanonicalOf(RowPath(i)) == c) return true;
    return false;
}

// Does not look for duplicates; AddRecognisedFiles has done that. Creating the item with the list
// as parent appends it and gives the list ownership.
void CBatchDialog::AddOneChecked(const QString& path, DVFileType type)
{
    auto* item = new QTreeWidgetItem(m_list);
    item->setText(0, path);
    item->setText(1, CDVFile::GetFileTypeShortName(type));
    // Without the drop flag a row cannot be dropped onto another and become its child, where the
    // row methods, which see only top-level items, would miss it.
    item->setFlags((item->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsDropEnabled);
    item->setCheckState(0, Qt::Checked);
}

// Opens the file to identify it and, on request, measures its work, then closes it again. Returns
// 0 on success, otherwise a reason. All output pointers may be null. All but codecKind are reset
// first; codecKind is written only on success. It uses the shared m_DVFile, so that must not be in
// use for another file at the time.
int32_t CBatchDialog::OpenInputFile(const QString& path, int* kind, DVFileType* type, uint32_t* codecKind,
                                    int64_t* units, QString* reelName)
{
    int32_t reason = 0;
    DVFileType t = DVFT_NONE;
    uint32_t code = 0;
    if (kind) *kind = 0;
    if (type) *type = DVFT_NONE;
    if (units) *units = 0;
    if (reelName) reelName->clear();
    if (m_DVFile.Open(path, false, &reason, &t, &code) == kNoFile) {
        m_DVFile.Close();
        // A failure without a reason must not return 0, as callers would take that for success.
        return reason ? reason : DVOPEN_CANNOT_OPEN;
    }
    if (kind) *kind = KindOfType(t);
    if (type) *type = t;
    // The codec kind of an MP4/MOV file: 1 AVC, 2 MPEG-4 Part 2, 0 anything else; DV files keep the
    // four-character code of their video stream.
    uint32_t k = code;
    if (t == DVFT_MP4_MOV) {
        // Reads the code's four bytes in memory order. On a little-endian machine 0x31637661 reads
        // as "avc1" and gives kind 1.
        const QByteArray cc = QByteArray(reinterpret_cast<const char*>(&code), 4);
        k = (cc == "avc1" || cc == "avc3" || cc == "h264" || cc == "H264") ? 1 : cc == "mp4v" ? 2 : 0;
    }
    if (codecKind) *codecKind = k;
    // Worked out only when asked for. AddRecognisedFiles passes null and so does not build a frame
    // index for each added file.
    if (units) {
        int64_t u = 0;
        const int64_t size = m_DVFile.m_fileSize;
        switch (t) {
        case DVFT_AVI_TYPE1:
        case DVFT_AVI_TYPE2:
        case DVFT_RAW_DV:
        // For these types the unit is a frame, and a failed index is reported as -1. MP4/MOV below
        // gives 0 in that case.
        case DVFT_DV_MOV: u = m_DVFile.BuildFrameIndex() ? m_DVFile.m_frameCount : -1; break;
        case DVFT_HDV2_1080:
        case DVFT_HDV1_720: {
            // Falls back to 48128 when the file reports no block size, which also prevents a
            // division by zero. A file of 481,280,000 bytes then has 10,000 blocks; a remainder is
            // dropped. The weighing depends on m_op, so the operation must be set before units are
            // asked for.
            const int64_t block = m_DVFile.GetTSBlockSize() ? m_DVFile.GetTSBlockSize() : 48128;
            u = WeighHdvUnits(m_op, size / block);
            break;
        }
        case DVFT_AVCHD: {
            // The same scheme with its own fallback: 49,152,000 bytes make 1,000 blocks.
            const int64_t block = m_DVFile.GetTSBlockSize() ? m_DVFile.GetTSBlockSize() : 49152;
            u = WeighAvcUnits(m_op, size / block);
            break;
        }
        // The block size is fixed here, so a file under 98304 bytes counts as 0 blocks before
        // weighing.
        case DVFT_MPEG2_PS: u = WeighPsUnits(m_op, size / 98304); break;
        case DVFT_MP4_MOV: u = m_DVFile.BuildFrameIndex() ? m_DVFile.m_frameCount : 0; break;
        default: break;
        }
        *units = u;
    }
    if (reelName) *reelName = m_DVFile.GetReelName();
    m_DVFile.Close();
    return 0;
}

// Begins with an empty line because ShowNotAdded appends it to its own sentence.
QString CBatchDialog::NotRecognisedNote() const
{
    return QStringLiteral(
        "\r\n\r\nFor details of the file types and formats that are supported by VOKT Pro, click the Help button "
        "below which will display the \"Supported File Types\" topic.\r\n\r\nAlso, files must be "
        "\"camera-original\" (i.e. copied directly from the camera without any processing). Any form of "
        "processing by other software will usually remove the date, time and other metadata from the file. "
        "Consequently only camera-original files are supported by VOKT Pro.");
}

// Returns how many paths were refused. A file already listed is skipped and not counted, and this
// also catches one given twice in the same call. Folders are refused without being searched. Of
// five paths with one already listed, one folder and one unknown file, two are added and 2 is
// returned.
int CBatchDialog::AddRecognisedFiles(const QStringList& paths)
{
    int notAdded = 0;
    for (const QString& path : paths) {
        if (ListHolds(path)) continue;
        int kind = 0;
        DVFileType type = DVFT_NONE;
        if (!QFileInfo(path).isDir() && OpenInputFile(path, &kind, &type, nullptr, nullptr, nullptr) == 0 &&
            kind != 0)
            AddOneChecked(path, type);
        else
            ++notAdded;
    }
    return notAdded;
}

// chosen counts all paths picked and notAdded the refused ones; callers come here only when at
// least one was refused. Five chosen and two refused, with capital false, gives "2 files were not
// added"; a single chosen file gets a sentence without a number.
void CBatchDialog::ShowNotAdded(int chosen, int notAdded, const QString& types, bool capital)
{
    const QString file = capital ? QStringLiteral("File") : QStringLiteral("file");
    QString text;
    if (chosen == 1)
        text = QStringLiteral("File was not added as it was not a recognised %1 type.").arg(types);
    else if (notAdded == 1)
        text = QStringLiteral("1 %1 was not added as it was not a recognised %2 type.").arg(file, types);
    else
        text = QStringLiteral("%1 %2s were not added as they were not recognised %3 types.")
                   .arg(QString::number(notAdded), file, types);
    ShowHelpMessageBox(MB_ICONSTOP | MB_HELP, this, kSupportedTypesTopic, text + NotRecognisedNote(),
                       QStringLiteral("Error!"));
}

// Tries the newer chooser first. The classic one steps in only if the newer one failed before it
// appeared, so the user does not face a second dialog after having seen the first.
void CBatchDialog::OnAdd()
{
    const int before = RowCount();
    QStringList paths;
    bool shown = false, chosen = false;
    const HRESULT hr = m_owner->ShowBatchAddFilesDialog(this, paths, shown, chosen);
    if (FAILED(hr) && !shown) {
        AddFiles();
        return;
    }
    if (!chosen || paths.isEmpty()) return;
    if (const int notAdded = AddRecognisedFiles(paths)) ShowNotAdded(paths.size(), notAdded, kTypesMts, true);
    // Scrolls to the end only if a row was really added; otherwise the view stays where the user
    // left it.
    if (RowCount() != before) m_list->scrollToItem(m_list->topLevelItem(RowCount() - 1));
}

void CBatchDialog::AddFiles()
{
    QStringList paths;
    if (!m_owner->ShowOpenFilesDialogClassic(this, paths) || paths.isEmpty()) return;
    const int notAdded = AddRecognisedFiles(paths);
    if (notAdded == 0) return;
    // The older chooser's word on a single file is a plain box.
    if (paths.size() == 1)
        CMessageBoxService::Show(
            this, QStringLiteral("File was not added as it was not a recognised %1 type").arg(kTypesM2ts),
            QStringLiteral("Error!"), MB_OK | MB_ICONSTOP);
    else
        ShowNotAdded(paths.size(), notAdded, kTypesM2ts, true);
}

// Drops are ignored during a run, so the list does not change under the job. Unlike OnAdd, this
// scrolls to the last row even when nothing new was added.
void CBatchDialog::AddDroppedFiles(const QStringList& paths)
{
    if (m_running) return;
    if (const int notAdded = AddRecognisedFiles(paths)) ShowNotAdded(paths.size(), notAdded, kTypesMts, false);
    if (RowCount() > 0) m_list->scrollToItem(m_list->topLevelItem(RowCount() - 1));
}

void CBatchDialog::OnRemove()
{
    // Deleting an item also takes it out of the list and the selection, so the selection is read
    // anew on each round and the loop ends when it is empty.
    while (true) {
        const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
        if (selected.isEmpty()) break;
        delete selected.front();
    }
}

void CBatchDialog::OnCheckAll()
{
    for (int i = 0; i < RowCount(); ++i) SetRowChecked(i, true);
}

void CBatchDialog::OnUncheckAll()
{
    for (int i = 0; i < RowCount(); ++i) SetRowChecked(i, false);
}

// Keeps the stored folder and the read-only field in step. OnClose saves the stored one.
void CBatchDialog::SetOutputFolder(const QString& folder)
{
    m_outputFolder = folder;
    m_folder->setText(folder);
}

void CBatchDialog::OnBrowseFolder()
{
    QString path;
    bool shown = false, chosen = false;
    // The same fallback as in OnAdd: the older folder dialog is used only if the picker failed
    // before it was shown. Cancelling either leaves the folder unchanged.
    const HRESULT hr = m_owner->PickFolder(this, path, shown, chosen);
    if (FAILED(hr) && !shown) {
        if (m_owner->BrowseForFolder(m_folder->text(), path, this)) SetOutputFolder(path);
        return;
    }
    if (chosen && !path.isEmpty()) SetOutputFolder(path);
}

// Finds the entry by its code. An unknown code returns false and leaves the selection alone.
bool CBatchDialog::SelectOperation(int code)
{
    const int i = m_operation->findData(code);
    if (i < 0) return false;
    m_operation->setCurrentIndex(i);
    return true;
}

// Gives the operation code stored with the entry, not its row, or -1 when nothing is selected.
int CBatchDialog::SelectedOperation() const
{
    return m_operation->currentIndex() < 0 ? -1 : m_operation->currentData().toInt();
}

// ---- keys, closing and messages

bool CBatchDialog::eventFilter(QObject* watched, QEvent* e)
{
    // Delete removes the selected rows while the list has the focus.
    if (m_list && watched == m_list->viewport() && e->type() == QEvent::Resize) FitPathColumn();
    // The key is consumed even while the list is disabled, but rows are removed only while it is
    // enabled.
    if (watched == m_list && e->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Delete) {
        if (m_list->isEnabled()) OnRemove();
        return true;
    }
    return QDialog::eventFilter(watched, e);
}

void CBatchDialog::keyPressEvent(QKeyEvent* e)
{
    // QDialog would let Enter press a default button and Escape dismiss the window without going
    // through OnClose. Both keys are therefore swallowed.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_F1) {
        ShowHelpTopic(QStringLiteral("Batch_Processing.htm"), this);
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Refuses Qt's own closing every time and leaves the decision to OnClose, which may keep the
// window open because of a running job.
void CBatchDialog::closeEvent(QCloseEvent* e)
{
    e->ignore();
    OnClose();
}

void CBatchDialog::OnClose()
{
    // The object lives on for a while after deleteLater, so a second close request could still
    // arrive. It must not save and notify the owner again.
    if (m_closed) return;
    // The Close button's enabled state serves as the sign that no job is running, so code that
    // starts or ends a job must keep it up to date.
    if (!m_close->isEnabled()) {
        CMessageBoxService::Show(this,
                                 QStringLiteral("A batch processing job is in progress.\r\n\r\nIf you wish to "
                                                "terminate the batch processing job, please click the ABORT "
                                                "button first."),
                                 QStringLiteral("Batch Processing job is in progress"), MB_OK | MB_ICONSTOP);
        return;
    }
    // Set before the owner is called: from here on OnWindowMessage ignores whatever is still
    // queued.
    m_closed = true;
    CProfileStore& p = m_owner->BatchProfile();
    p.WriteProfileString(kOptionsSection, QStringLiteral("BatchOp"), m_operation->currentText());
    p.WriteProfileString(kOptionsSection, QStringLiteral("BatchFolder"), m_outputFolder);
    p.Flush();
    m_owner->BatchWindowClosed(this);
    // Cleared now and not only in the destructor, so that OpenBatchWindow creates a new window
    // instead of bringing back one about to be deleted.
    if (g_batchWindow == this) g_batchWindow = nullptr;
    hide();
    // OnClose can run inside this window's own button signal or close event. Deleting at once
    // would destroy the object while its callers are still using it.
    deleteLater();
}

// Posted window messages are dispatched first, ending in OnWindowMessage. What is not one of them
// goes on to QDialog.
bool CBatchDialog::event(QEvent* e)
{
    if (DispatchWindowMessage(e)) return true;
    return QDialog::event(e);
}

LRESULT CBatchDialog::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // A job's message may arrive after closing but before deletion; it is dropped.
    if (m_closed) return 0;
    switch (msg) {
    case WM_BATCH_NEXTFILE: OnNextFile(); return 0;
    // Both kinds of job end in OnJobDone; the first argument tells a worker job from a graph job.
    case WM_BATCH_GRAPHJOB_DONE: OnJobDone(false, wParam, lParam); return 0;
    case WM_BATCH_WORKERJOB_DONE: OnJobDone(true, wParam, lParam); return 0;
    case WM_BATCH_JOB_STARTED: OnJobStarted(); return 0;
    case kCommandHelp: ShowHelpTopic(QStringLiteral("Batch_Processing.htm"), this); return 0;
    default: return 0;
    }
}

CBatchDialog* OpenBatchWindow(IBatchOwner* owner)
{
    // Only one batch window is open at a time. An existing one is brought to the front and keeps
    // its first owner; the argument is then not used.
    if (CBatchDialog* w = CBatchDialog::Instance()) {
        w->show();
        w->raise();
        w->activateWindow();
        return w;
    }
    auto* w = new CBatchDialog(owner);
    if (!w->Create()) {
        delete w;
        return nullptr;
    }
    // The window deletes itself through OnClose, so the caller must not delete the pointer or rely
    // on it after the window closes.
    return w;
}
