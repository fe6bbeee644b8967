/*
 * A list whose selected rows can be dragged to a new place, and which passes files dropped on it
 * to a handler. Pressing a selected row and moving far enough starts the drag: the selected rows
 * are recorded, a picture of them floats at the cursor and the mouse is grabbed. Moves then mark
 * the row at the cursor's height, and a timer scrolls while the cursor is above or below the view.
 * The release takes the mark off and moves the recorded rows. Rows are top-level items, and
 * positions are in viewport coordinates.
 */
#include "controls/DragDropListCtrl.h"

#include <QApplication>
#include <QBitmap>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimerEvent>
#include <QUrl>
#include <algorithm>

namespace {
constexpr int kProbeX = 8; // where a row is looked for under the cursor, from the list's left edge
const QColor kTransparent(0, 255, 0);
} // namespace

CDragDropListCtrl::CDragDropListCtrl(QWidget* parent) : QTreeWidget(parent)
{
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Pressing on a selected row keeps the selection until the button comes up, so it can be dragged;
    // the drag itself is ours (the view's own never starts).
    setDragEnabled(true);
    // Files dropped from other programs.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
}

CDragDropListCtrl::~CDragDropListCtrl()
{
    m_scrollTimer.stop();
    m_dragImage.reset();
}

bool CDragDropListCtrl::ContainsPath(const QString& text) const
{
    // Compares the first column's text exactly, case included.
    for (int i = 0, n = topLevelItemCount(); i < n; ++i)
        if (topLevelItem(i)->text(0) == text) return true;
    return false;
}

void CDragDropListCtrl::SelectAll()
{
    // A drag holds the marked row's earlier selection to put back later, so the selection must not
    // be changed under it.
    if (m_dragging || topLevelItemCount() == 0) return;
    setUpdatesEnabled(false);
    selectAll();
    setUpdatesEnabled(true);
}

QPixmap CDragDropListCtrl::CreateSelectionDragImage(const QPoint& cursor, QPoint* hotSpot) const
{
    QRect bounds;
    std::vector<QRect> labels;
    for (int row : m_selectedRows) {
        const QRect label = visualRect(model()->index(row, 0));
        labels.push_back(label);
        bounds = bounds.united(label);
    }
    if (bounds.isEmpty()) return {};
    QPixmap image(bounds.size());
    if (image.isNull()) return {};
    image.fill(kTransparent);
    {
        // The painter's block ends before the mask is set: a pixmap must not be masked while it is
        // being painted on.
        QPainter p(&image);
        for (const QRect& label : labels)
            if (!label.isEmpty()) p.drawPixmap(label.topLeft() - bounds.topLeft(), viewport()->grab(label));
    }
    // Gaps between the labels keep the fill colour and become see-through, as would a label pixel
    // of exactly that green.
    image.setMask(image.createMaskFromColor(kTransparent, Qt::MaskInColor));
    if (hotSpot) *hotSpot = cursor - bounds.topLeft();
    return image;
}

void CDragDropListCtrl::OnBeginDrag(const QPoint& actionPoint)
{
    m_markedRow = -1;
    m_markedRowWasSelected = false;
    // Each drag starts without a drop row: one released before any row was marked appends.
    m_dropRow = -1;
    m_selectedRows.clear();
    for (QTreeWidgetItem* item : selectedItems()) m_selectedRows.push_back(indexOfTopLevelItem(item));
    // selectedItems promises no order, while the move takes the rows from top to bottom and reads
    // front() as the topmost.
    std::sort(m_selectedRows.begin(), m_selectedRows.end());
    if (selectionMode() == QAbstractItemView::SingleSelection) {
        // Marking a drop row selects it beside the dragged row, which single selection does not
        // allow; MoveSelectedRows puts the mode back.
        m_singleSelectionRemoved = true;
        setSelectionMode(QAbstractItemView::ExtendedSelection);
    }
    if (m_selectedRows.empty()) return;
    m_dragImage.reset();
    QPoint hot;
    const QPixmap image = CreateSelectionDragImage(actionPoint, &hot);
    if (image.isNull()) return;
    // A window of its own, so the picture can leave the list. It has no parent, so m_dragImage
    // alone owns it.
    m_dragImage = std::make_unique<QLabel>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint |
                                                        Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    m_dragImage->setAttribute(Qt::WA_TranslucentBackground);
    m_dragImage->setAttribute(Qt::WA_ShowWithoutActivating);
    m_dragImage->setPixmap(image);
    m_dragImage->resize(image.size());
    m_dragImage->move(viewport()->mapToGlobal(actionPoint) - hot);
    m_dragImage->show();
    m_hotSpot = hot;
    m_lastMousePos = actionPoint;
    // The grab keeps moves and the release coming here while the cursor is outside the viewport,
    // which auto-scrolling relies on.
    viewport()->grabMouse();
    m_dragging = true;
}

void CDragDropListCtrl::StopAutoScroll()
{
    m_scrollTimer.stop();
    m_scrollDirection = ScrollNone;
}

void CDragDropListCtrl::OnMouseMove(const QPoint& position)
{
    if (!m_dragging) {
        StopAutoScroll();
        return;
    }
    if (position == m_lastMousePos) return;
    m_lastMousePos = position;
    if (m_dragImage) m_dragImage->move(viewport()->mapToGlobal(position) - m_hotSpot);
    // The row under the cursor's height, looked for near the left edge (the header is not a row).
    const QPoint probe(kProbeX, position.y());
    // Outside the view or below the last row no row is found, and the last mark stays.
    if (viewport()->rect().contains(probe)) {
        const QModelIndex index = indexAt(probe);
        if (index.isValid()) SetDropTarget(index.row());
    }
    if (position.y() < 0) {
        if (!m_scrollTimer.isActive()) m_scrollTimer.start(kScrollInterval, this);
        m_scrollDirection = ScrollUp;
    } else if (position.y() >= viewport()->height()) {
        if (!m_scrollTimer.isActive()) m_scrollTimer.start(kScrollInterval, this);
        m_scrollDirection = ScrollDown;
    } else {
        StopAutoScroll();
    }
}

void CDragDropListCtrl::SetDropTarget(int row)
{
    const int count = topLevelItemCount();
    // Auto-scrolling asks for a row beyond the first or last one; ignoring it keeps the mark where
    // it is.
    if (row < 0 || row >= count) return;
    // The old mark comes off before the new row's state is read, so marking the same row twice
    // does not record the mark as the row's own selection.
    if (m_markedRow >= 0 && m_markedRow < count) topLevelItem(m_markedRow)->setSelected(m_markedRowWasSelected);
    QTreeWidgetItem* item = topLevelItem(row);
    m_markedRowWasSelected = item->isSelected();
    item->setSelected(true);
    m_markedRow = m_dropRow = row;
    viewport()->repaint();
}

void CDragDropListCtrl::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_scrollTimer.timerId() || !m_dragging) {
        QTreeWidget::timerEvent(event);
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    if (m_scrollDirection == ScrollUp) {
        bar->setValue(bar->value() - kScrollStep);
        // The cursor is over no row here, so the mark steps one row per tick while the bar moves
        // by kScrollStep pixels.
        SetDropTarget(m_dropRow - 1);
    } else if (m_scrollDirection == ScrollDown) {
        bar->setValue(bar->value() + kScrollStep);
        SetDropTarget(m_dropRow + 1);
    }
}

void CDragDropListCtrl::OnLButtonUp()
{
    if (!m_dragging) return;
    StopAutoScroll();
    viewport()->releaseMouse();
    m_dragImage.reset();
    m_dragging = false;
    MoveSelectedRows();
}

void CDragDropListCtrl::MoveSelectedRows()
{
    int count = topLevelItemCount();
    // The mark comes off first, so that each copy made below takes over the row's own selection.
    if (m_markedRow >= 0 && m_markedRow < count) topLevelItem(m_markedRow)->setSelected(m_markedRowWasSelected);
    m_markedRow = -1;
    if (!m_selectedRows.empty()) {
        // The index a copy is inserted in front of. Of five rows, dragging row 1 onto row 3 gives
        // 4, below the target; dragging row 3 onto row 1 gives 1, above it.
        int insert = m_dropRow > m_selectedRows.front() ? m_dropRow + 1 : m_dropRow;
        // Both -1, when no row was marked, and the place after the last row mean appending.
        if (insert < 0 || insert > count - 1) insert = count;
        std::vector<int> rows = m_selectedRows;
        for (size_t i = 0; i < rows.size(); ++i) {
            int r = rows[i];
            if (r < 0 || r >= topLevelItemCount()) continue;
            QTreeWidgetItem* old = topLevelItem(r);
            const bool selected = old->isSelected();
            const bool current = currentItem() == old;
            // Every column's text whole (paths can be long), the image, the data and the check box.
            QTreeWidgetItem* copy = old->clone();
            old->setSelected(false);
            insertTopLevelItem(insert, copy);
            if (selected) copy->setSelected(true);
            if (current) selectionModel()->setCurrentIndex(indexFromItem(copy), QItemSelectionModel::NoUpdate);
            // Inserting at or before the row pushes it down one.
            const bool before = insert <= r;
            if (before) ++r;
            // Taking the item out hands over its ownership, so it is deleted here; pointers to it
            // held elsewhere go stale.
            delete takeTopLevelItem(r);
            for (size_t j = i + 1; j < rows.size(); ++j) {
                int& q = rows[j];
                // The rows still to move are renumbered. Dragging rows 1 and 2 of five onto row 3
                // gives insert 4; once row 1 is gone, old row 2 is row 1, and 4 is the place just
                // after the first copy.
                if (q > r && q < insert) --q;
                else if (q > insert && q < r) ++q;
            }
            if (before) ++insert; // the next row follows this one
        }
    }
    if (m_singleSelectionRemoved) {
        m_singleSelectionRemoved = false;
        setSelectionMode(QAbstractItemView::SingleSelection);
    }
}

void CDragDropListCtrl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressPos = event->position().toPoint();
        QTreeWidgetItem* item = itemAt(m_pressPos);
        // Read before the base class handles the press, which may select the row: only a row that
        // was already selected can start a drag.
        m_pressOnSelected = item && item->isSelected();
    }
    QTreeWidget::mousePressEvent(event);
}

void CDragDropListCtrl::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->position().toPoint();
    if (m_dragging) {
        OnMouseMove(pos);
        return;
    }
    if ((event->buttons() & Qt::LeftButton) && m_pressOnSelected &&
        (pos - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        // Cleared so that a drag that does not start is not tried again at each further move.
        m_pressOnSelected = false;
        OnBeginDrag(m_pressPos);
        if (m_dragging) {
            OnMouseMove(pos);
            return;
        }
    }
    QTreeWidget::mouseMoveEvent(event);
}

void CDragDropListCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    m_pressOnSelected = false;
    if (m_dragging && event->button() == Qt::LeftButton) {
        OnLButtonUp();
        // The view must not apply the click it held back for a possible drag: the moved rows stay selected.
        setState(QAbstractItemView::NoState);
        event->accept();
        return;
    }
    QTreeWidget::mouseReleaseEvent(event);
}

void CDragDropListCtrl::keyPressEvent(QKeyEvent* event)
{
    // A never searches the rows; with Ctrl it selects them all.
    if (event->key() == Qt::Key_A) {
        if (event->modifiers() & Qt::ControlModifier) SelectAll();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void CDragDropListCtrl::dragEnterEvent(QDragEnterEvent* event)
{
    if (m_dropFilesHandler && event->mimeData()->hasUrls()) event->acceptProposedAction();
    else event->ignore();
}

void CDragDropListCtrl::dragMoveEvent(QDragMoveEvent* event)
{
    if (m_dropFilesHandler && event->mimeData()->hasUrls()) event->acceptProposedAction();
    else event->ignore();
}

void CDragDropListCtrl::dropEvent(QDropEvent* event)
{
    if (!m_dropFilesHandler || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    QStringList paths;
    // URLs that are not local files are left out; if no path remains, the handler is not called.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    event->acceptProposedAction();
    if (!paths.isEmpty()) m_dropFilesHandler(paths);
}
