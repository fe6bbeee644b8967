#pragma once
// The property sheet whose pages are chosen from a tree instead of tabs: the page tree on the left, a page
// frame on the right that draws a caption band with the selected node's path above the active page, and
// Ctrl+Tab / Ctrl+Shift+Tab stepping from page to page in tree order. A page's title is a path whose levels
// are separated by "::" ("Burn-in::Appearance" is the node Appearance under Burn-in). Every settings dialog
// of the program is a COptionsSheet.
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>

#include <vector>

#include "options/PropertyPage.h"

class QPainter;
class QPushButton;
class QTabBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace TreePropSheet
{

// Text-drawing flags of the frame's message.
enum : int {
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_VCENTER = 0x4,
    DT_SINGLELINE = 0x20,
    DT_NOPREFIX = 0x800,
    DT_END_ELLIPSIS = 0x8000,
};

// The frame around the active page: a caption band (when shown) and a message for a node without a page.
class CPropPageFrame
{
public:
    CPropPageFrame() = default;
    virtual ~CPropPageFrame() = default;

    virtual bool CreateFrame(QWidget *parent, const QRect &rect, int id) = 0;
    virtual QWidget *GetFrameWindow() = 0;
    virtual void EnableCaption(bool shown);
    virtual void SetCaptionHeight(int pixels);
    virtual void SetCaptionText(const QString &text, const QIcon &icon = QIcon());
    virtual void SetMessageText(const QString &text);
    virtual void SetMessageFormat(int flags);
    virtual void PaintFrame(QPainter &painter);
    virtual QRect GetMessageArea();
    virtual void PaintMessage(QPainter &painter, const QRect &rect, const QString &text, int flags);
    virtual QRect GetCaptionArea();
    virtual void PaintCaption(QPainter &painter, const QRect &rect, const QString &text, const QIcon &icon);

    QString GetMessageText() const { return m_messageText; }
    bool IsCaptionShown() const { return m_captionShown; }
    int GetCaptionHeight() const { return m_captionHeight; }
    QString GetCaptionText() const { return m_captionText; }

protected:
    // Repaints the area once the frame's window exists; before that only the value is kept.
    void InvalidateArea(const QRect &area);

    bool m_captionShown = false;
    int m_captionHeight = 0;
    QString m_captionText;
    QIcon m_captionIcon;
    QString m_messageText;
    int m_messageFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
};

// The frame the sheet uses: unthemed (the button-face colour), with the flat caption band of the newest
// platform generation: teal with white bold text.
class CPropPageFrameDefault : public QWidget, public CPropPageFrame
{
    Q_OBJECT
public:
    CPropPageFrameDefault();

    bool CreateFrame(QWidget *parent, const QRect &rect, int id) override;
    QWidget *GetFrameWindow() override;
    QRect GetMessageArea() override;
    QRect GetCaptionArea() override;
    void PaintCaption(QPainter &painter, const QRect &rect, const QString &text, const QIcon &icon) override;

    // The face the caption is drawn in: "Segoe UI" where the font configuration has it, else the
    // Arial-compatible face, one pixel lower and three pixels smaller.
    static QString CaptionFace(bool *segoe = nullptr);

    bool m_flatCaption = true;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class CTreePropSheet : public QDialog
{
    Q_OBJECT
public:
    // The sheet, owned by the parent window, with page `selectPage` active when it opens; tree mode on.
    CTreePropSheet(const QString &caption, QWidget *parent = nullptr, int selectPage = 0);
    ~CTreePropSheet() override;

    // Only before the window exists: tree mode and page captions on (true), or a plain tabbed sheet.
    bool SetTreeMode(bool treeMode = true);
    // Only before the window exists: no tree (the sheets of a single page).
    bool HideTree();
    bool IsTreeMode() const { return m_treeMode; }

    // The sheet neither owns nor deletes its pages; their owner keeps them alive while the sheet lives.
    void AddPage(CPropertyPage *page);
    void RemovePage(int index);
    int GetPageCount() const { return int(m_pages.size()); }
    CPropertyPage *GetPage(int index) const;
    int GetPageIndex(const CPropertyPage *page) const;
    int GetActiveIndex() const { return m_current; }
    CPropertyPage *GetActivePage() const { return GetPage(m_current); }
    // Switches pages (the current page may refuse: false). Before the window exists: the page to start on.
    bool SetActivePage(int index);
    bool SetActivePage(CPropertyPage *page) { return SetActivePage(GetPageIndex(page)); }

    // Opens the sheet and runs it: IDOK after OK with every page content, IDCANCEL otherwise.
    int DoModal();
    // Builds the frame, tree and active page (DoModal does it; tests may call it to look before running).
    bool OnInitDialog();
    bool IsWindowMade() const { return m_windowMade; }

    QTreeWidget *PageTree() const { return m_tree; }
    CPropPageFrame *PageFrame() const { return m_frame; }
    QPushButton *OkButton() const { return m_okButton; }
    QPushButton *CancelButton() const { return m_cancelButton; }
    QPushButton *HelpButton() const { return m_helpButton; }
    // The tree pane's width (0 after HideTree).
    int TreeWidth() const { return m_treeWidth; }
    QTreeWidgetItem *SelectedNode() const;
    // The node's path as the caption shows it: "Burn-in  >  Appearance".
    static QString NodePathText(QTreeWidgetItem *node);

    // Keyboard stepping (Ctrl+Tab and Ctrl+Shift+Tab).
    void StepToNextPage();
    void StepToPreviousPage();

    // The first level of a "::" path and the rest; "\::" and "\\" are escapes in the head.
    static void TakeFirstPathLevel(const QString &path, QString &head, QString &rest);

    // The longest title the tree shows.
    static constexpr int kMaxTitleChars = 259;

    QString m_emptyPageTemplate;

protected:
    virtual QString MakeEmptyPageText(const QString &templ, const QString &path);
    virtual QTreeWidget *MakeTreeControl();
    virtual CPropPageFrame *MakePageFrame();

    void accept() override;
    void reject() override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildButtons();
    QString PageTitle(int index) const;
    // The base switch of pages: the current page may refuse.
    bool SwitchPage(int index);
    void PlacePage(CPropertyPage *page);
    void RebuildTree();
    QTreeWidgetItem *FindOrAddTreePath(const QString &path, QTreeWidgetItem *parent);
    void SyncTreeToActivePage();
    QTreeWidgetItem *FindPageNode(int index) const;
    void SelectPageNode(QTreeWidgetItem *node);
    void RefreshFrameCaption();
    // 0 lets the tree select the node, 1 keeps the old selection.
    int OnTreeSelChanging(QTreeWidgetItem *node);
    void OnTreeCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    bool HideCurrentPage();
    void KeepSelectionOnCurrentNode();
    void SendCommandHelp(QWidget *from);
    void StepPageIndex(int direction);

    bool m_treeMode = true;
    QTreeWidget *m_tree = nullptr;     // owned (a child), made when the window opens
    CPropPageFrame *m_frame = nullptr; // owned (a child), made when the window opens
    bool m_selGuard = false;
    bool m_reverting = false;
    bool m_keepingSelection = false;
    bool m_pageCaptions = false;
    int m_treeWidth = 150;
    bool m_treeHidden = false;

    std::vector<QPointer<CPropertyPage>> m_pages;
    int m_current = 0;
    bool m_windowMade = false;
    bool m_filterInstalled = false;
    QRect m_frameRect;
    QTabBar *m_tabs = nullptr; // the plain tabbed sheet's tabs
    QPushButton *m_okButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_helpButton = nullptr;
};

} // namespace TreePropSheet

// Every settings sheet of the program.
class COptionsSheet : public TreePropSheet::CTreePropSheet
{
    Q_OBJECT
public:
    COptionsSheet(const QString &caption, QWidget *parent = nullptr, int selectPage = 0)
        : CTreePropSheet(caption, parent, selectPage)
    {
    }
};
