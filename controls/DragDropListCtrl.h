#pragma once
// A report-style list (rows of columns, check boxes, images) in which the user reorders rows by dragging
// them with the mouse, with an image of all selected rows following the cursor and automatic scrolling
// past the top and bottom edges; Ctrl+A selects every row; files dropped on it go to the owner's handler.
// The batch window lists its files in it, one per row with the full path in the first column.
#include <QBasicTimer>
#include <QPixmap>
#include <QPoint>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <vector>

class QLabel;

class CDragDropListCtrl : public QTreeWidget {
    Q_OBJECT
public:
    explicit CDragDropListCtrl(QWidget* parent = nullptr);
    ~CDragDropListCtrl() override;

    // Called with the local paths of files dropped on the control; files are ignored while it is empty.
    std::function<void(const QStringList&)> m_dropFilesHandler;

    // True when the first column of some row is exactly the text (file names are case-sensitive here).
    bool ContainsPath(const QString& text) const;
    // Every row, unless a drag runs or there are none.
    void SelectAll();

    // The drag, as the mouse drives it (positions in the viewport's coordinates).
    void OnBeginDrag(const QPoint& actionPoint);
    void OnMouseMove(const QPoint& position);
    void OnLButtonUp();
    // Marks the row as where the dragged rows go; ignored for a row that does not exist.
    void SetDropTarget(int row);
    // Moves the dragged rows before the drop row (after it when dragging downwards), in their order.
    void MoveSelectedRows();
    // The selected rows' labels in one picture, green made transparent, and the cursor's place in it.
    QPixmap CreateSelectionDragImage(const QPoint& cursor, QPoint* hotSpot) const;

    bool IsDragging() const { return m_dragging; }
    int DropRow() const { return m_dropRow; }
    int MarkedRow() const { return m_markedRow; }
    bool IsAutoScrolling() const { return m_scrollTimer.isActive(); }
    static constexpr int kScrollInterval = 100; // ms
    static constexpr int kScrollStep = 15;      // pixels

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    enum ScrollDirection { ScrollNone, ScrollUp, ScrollDown };
    void StopAutoScroll();

    std::vector<int> m_selectedRows; // the rows being dragged, ascending
    int m_dropRow = -1;
    std::unique_ptr<QLabel> m_dragImage; // shown only while a drag runs
    QPoint m_hotSpot;
    int m_markedRow = -1;
    bool m_markedRowWasSelected = false;
    bool m_singleSelectionRemoved = false;
    ScrollDirection m_scrollDirection = ScrollNone;
    QBasicTimer m_scrollTimer;
    QPoint m_lastMousePos;
    QPoint m_pressPos;
    bool m_pressOnSelected = false;
    bool m_dragging = false;
};
