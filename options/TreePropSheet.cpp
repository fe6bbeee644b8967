/*
 * Shows the caller's option pages one at a time inside a painted frame, chosen from a tree built
 * out of their "::" titles or from a tab bar. SwitchPage makes the change: it asks the visible
 * page to leave, hides it, and makes the new page's controls on first use. A tree selection
 * reaches it through OnTreeCurrentItemChanged, OnTreeSelChanging and SetActivePage, which selects
 * the tree node in turn, so guard flags stop the loop. Nodes carry their page index as user data,
 * so the tree is rebuilt when pages come or go. The mode must be chosen before OnInitDialog lays
 * out the window.
 */
#include "options/TreePropSheet.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTreeWidget>
#include <functional>

#include <algorithm>

#include "controls/DialogUnits.h"
#include "controls/ScreenPlacement.h"
#include "platform/MessageBoxService.h"

namespace TreePropSheet
{

// ---- CPropPageFrame -----------------------------------------------------------------------------------

void CPropPageFrame::InvalidateArea(const QRect &area)
{
    // The setters may run before the frame has a window; then the value is only stored.
    if (QWidget *w = GetFrameWindow())
        w->update(area);
}

void CPropPageFrame::EnableCaption(bool shown)
{
    m_captionShown = shown;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetCaptionHeight(int pixels)
{
    m_captionHeight = pixels;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetCaptionText(const QString &text, const QIcon &icon)
{
    m_captionText = text;
    m_captionIcon = icon;
    InvalidateArea(GetCaptionArea());
}

void CPropPageFrame::SetMessageText(const QString &text)
{
    m_messageText = text;
    InvalidateArea(GetMessageArea());
}

void CPropPageFrame::SetMessageFormat(int flags)
{
    m_messageFormat = flags;
    InvalidateArea(GetMessageArea());
}

void CPropPageFrame::PaintFrame(QPainter &painter)
{
    if (m_captionShown)
        PaintCaption(painter, GetCaptionArea(), m_captionText, m_captionIcon);
    // The message is painted even while a page is shown, since the page is raised above the frame
    // and covers it.
    PaintMessage(painter, GetMessageArea(), m_messageText, m_messageFormat);
}

QRect CPropPageFrame::GetMessageArea()
{
    QWidget *w = GetFrameWindow();
    QRect r = w ? w->rect() : QRect();
    if (m_captionShown)
        r.setTop(r.top() + m_captionHeight);
    return r;
}

void CPropPageFrame::PaintMessage(QPainter &painter, const QRect &rect, const QString &text, int flags)
{
    if (text.isEmpty())
        return;
    painter.save();
    painter.setFont(QApplication::font());
    int align = 0;
    // DT_CENTER wins over DT_RIGHT, and left is used when neither is set. Without DT_SINGLELINE
    // the text wraps.
    align |= (flags & DT_CENTER) ? Qt::AlignHCenter : (flags & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    align |= (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    if (!(flags & DT_SINGLELINE))
        align |= Qt::TextWordWrap;
    painter.drawText(rect, align, text);
    painter.restore();
}

QRect CPropPageFrame::GetCaptionArea()
{
    QWidget *w = GetFrameWindow();
    QRect r = w ? w->rect() : QRect();
    // QRect's bottom is the last row inside: at top 0 a caption of 30 pixels covers rows 0 to 29.
    // A hidden caption gives bottom -1, an empty rectangle.
    r.setBottom(r.top() + (m_captionShown ? m_captionHeight : 0) - 1);
    return r;
}

void CPropPageFrame::PaintCaption(QPainter &, const QRect &, const QString &, const QIcon &) {}

// ---- CPropPageFrameDefault -------------------------------------------------------------------------

CPropPageFrameDefault::CPropPageFrameDefault()
{
    // The program reports the newest platform generation, which draws the caption flat.
    m_flatCaption = true;
}

bool CPropPageFrameDefault::CreateFrame(QWidget *parent, const QRect &rect, int id)
{
    setParent(parent);
    setObjectName(QStringLiteral("Page Frame"));
    setProperty("controlId", id);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button)); // the button-face brush
    setPalette(pal);
    setGeometry(rect);
    // Needed because setParent hides a widget.
    show();
    return true;
}

QWidget *CPropPageFrameDefault::GetFrameWindow()
{
    return this;
}

QRect CPropPageFrameDefault::GetMessageArea()
{
    QRect r = rect();
    // One row more than the base class leaves: a 30 pixel caption puts the message at row 31.
    // PlacePage adds the same extra pixel for the page.
    if (m_captionShown)
        r.setTop(r.top() + m_captionHeight + 1);
    return r;
}

QRect CPropPageFrameDefault::GetCaptionArea()
{
    QRect r = rect();
    r.setBottom(r.top() + (m_captionShown ? m_captionHeight : 0) - 1);
    return r;
}

// The caller learns through segoe, which may be null, that the fallback face is in use and needs
// its own size and offset.
QString CPropPageFrameDefault::CaptionFace(bool *segoe)
{
    const bool has = QFontDatabase::families().contains(QStringLiteral("Segoe UI"));
    if (segoe)
        *segoe = has;
    return has ? QStringLiteral("Segoe UI") : QStringLiteral("Liberation Sans");
}

void CPropPageFrameDefault::PaintCaption(QPainter &painter, const QRect &area, const QString &text, const QIcon &)
{
    // Windows rectangles end before right and bottom.
    const int l = area.left(), t = area.top(), r = area.right() + 1, b = area.bottom() + 1;
    painter.save();
    if (m_flatCaption) {
        painter.fillRect(QRect(QPoint(l - 2, t - 2), QPoint(r - 1, b - 1)), QColor(0, 171, 169));
    } else {
        // The middle row splits the two gradients: with t = 0 and b = 30, m is 14, so the upper
        // one ends at row 13 and the lower one starts at row 14.
        const int m = (t - 1 + b) / 2;
        QLinearGradient top(0, t - 2, 0, m);
        top.setColorAt(0, QColor(194, 195, 195));
        top.setColorAt(1, QColor(91, 92, 93));
        painter.fillRect(QRect(QPoint(l - 2, t - 2), QPoint(r - 1, m - 1)), top);
        QLinearGradient bottom(0, m, 0, b);
        bottom.setColorAt(0, QColor(47, 49, 51));
        bottom.setColorAt(1, QColor(24, 26, 27));
        painter.fillRect(QRect(QPoint(l - 2, m), QPoint(r - 1, b - 1)), bottom);
    }
    QRect textRect(QPoint(l + 8, t - 2), QPoint(r - 1, b - 2));
    bool segoe = false;
    QFont font(CaptionFace(&segoe));
    font.setWeight(QFont::Bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    int height = textRect.height();
    // The fallback face is set lower and smaller: a 30 pixel caption gives a text height of 31,
    // which becomes a pixel size of 28, one row further down.
    if (!segoe) {
        textRect.translate(0, 1);
        height -= 3;
    }
    // Qt rejects a pixel size of zero or less, which a very low caption would otherwise give.
    font.setPixelSize(std::max(1, height));
    painter.setFont(font);
    const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, textRect.width());
    const int align = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    if (m_flatCaption) {
        painter.setPen(Qt::white);
        painter.drawText(textRect.translated(-1, -1), align, shown);
    } else {
        // The dark copy lies one pixel up and left of the white text and shows as its edge, so it
        // must be drawn first.
        painter.setPen(QColor(20, 20, 20));
        painter.drawText(textRect.translated(-1, -1), align, shown);
        painter.setPen(Qt::white);
        painter.drawText(textRect, align, shown);
    }
    painter.restore();
}

void CPropPageFrameDefault::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PaintFrame(painter);
}

// ---- CTreePropSheet ----------------------------------------------------------------------------------

namespace
{

constexpr int kTreeId = 32494;
constexpr int kFrameId = 0xFFFF;
// Pixels left free between the frame and the page on each side: counted twice in the frame's size,
// once in PlacePage.
constexpr int kPageBorder = 2;

// Past the last sibling Qt's child() and topLevelItem() give null, which is the answer here too.
QTreeWidgetItem *NextSibling(QTreeWidget *tree, QTreeWidgetItem *node)
{
    if (QTreeWidgetItem *p = node->parent())
        return p->child(p->indexOfChild(node) + 1);
    return tree->topLevelItem(tree->indexOfTopLevelItem(node) + 1);
}

QTreeWidgetItem *PreviousSibling(QTreeWidget *tree, QTreeWidgetItem *node)
{
    if (QTreeWidgetItem *p = node->parent()) {
        const int i = p->indexOfChild(node);
        return i > 0 ? p->child(i - 1) : nullptr;
    }
    const int i = tree->indexOfTopLevelItem(node);
    return i > 0 ? tree->topLevelItem(i - 1) : nullptr;
}

// The node shown last below this one when all is expanded; a node without children gives itself,
// null gives null.
QTreeWidgetItem *LastDescendant(QTreeWidgetItem *node)
{
    while (node && node->childCount() > 0)
        node = node->child(node->childCount() - 1);
    return node;
}

// The node must already be in the tree, because setExpanded has no effect on an item without a
// view.
void ExpandAll(QTreeWidgetItem *node)
{
    if (node->childCount() == 0)
        return;
    node->setExpanded(true);
    for (int i = 0; i < node->childCount(); ++i)
        ExpandAll(node->child(i));
}

} // namespace

// A negative selectPage becomes 0. The upper limit is checked in OnInitDialog, as no page has been
// added yet.
CTreePropSheet::CTreePropSheet(const QString &caption, QWidget *parent, int selectPage)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_current(std::max(selectPage, 0))
{
    setWindowTitle(caption);
    setFont(DialogTemplateFont());
    BuildButtons();
}

CTreePropSheet::~CTreePropSheet()
{
    if (m_filterInstalled)
        qApp->removeEventFilter(this);
    // The pages belong to the caller.
    for (const QPointer<CPropertyPage> &p : m_pages)
        if (p && p->parent() == this) {
            p->hide();
            // Without this the QWidget destructor would delete the page as a child. Pages
            // destroyed earlier read as null in their QPointer and are skipped.
            p->setParent(nullptr);
        }
}

void CTreePropSheet::BuildButtons()
{
    const QFont f = font();
    const QSize button = DialogUnitsToPixels(QSize(50, 14), f);
    m_okButton = new QPushButton(QStringLiteral("OK"), this);
    // The object names are the numbers of the Windows ids IDOK, IDCANCEL and IDHELP.
    m_okButton->setObjectName(QStringLiteral("1"));
    m_okButton->setDefault(true);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("2"));
    m_helpButton = new QPushButton(QStringLiteral("Help"), this);
    m_helpButton->setObjectName(QStringLiteral("9"));
    for (QPushButton *b : {m_okButton, m_cancelButton, m_helpButton})
        b->resize(button);
    // Cancel and Help must not take the default role from OK when they get the focus.
    m_cancelButton->setAutoDefault(false);
    m_helpButton->setAutoDefault(false);
    connect(m_okButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_helpButton, &QPushButton::clicked, this, [this] { SendCommandHelp(nullptr); });
}

// False once the window is made, because the frame, tabs and tree are laid out for one mode. The
// caption band follows the mode.
bool CTreePropSheet::SetTreeMode(bool treeMode)
{
    if (m_windowMade)
        return false;
    m_treeMode = treeMode;
    m_pageCaptions = treeMode;
    return true;
}

// The tree control is still made in tree mode, only hidden, because stepping with Ctrl+Tab walks
// its nodes.
bool CTreePropSheet::HideTree()
{
    if (m_windowMade)
        return false;
    m_treeWidth = 0;
    m_treeHidden = true;
    return true;
}

// The sheet becomes the page's parent but gives it back on removal or destruction. The frame is
// sized once, in OnInitDialog, from the pages known then, so a page added later has to fit into
// it.
void CTreePropSheet::AddPage(CPropertyPage *page)
{
    if (!page)
        return;
    page->hide();
    page->setParent(this);
    m_pages.emplace_back(page);
    if (!m_windowMade)
        return;
    if (m_tabs)
        m_tabs->addTab(PageTitle(GetPageCount() - 1));
    if (m_treeMode) {
        RebuildTree();
        SyncTreeToActivePage();
    }
}

void CTreePropSheet::RemovePage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return;
    CPropertyPage *page = GetPage(index);
    if (page && page->parent() == this) {
        page->hide();
        page->setParent(nullptr);
    }
    m_pages.erase(m_pages.begin() + index);
    // If page 2 of three is current and removed, two are left and the index becomes 1; with none
    // left it is 0.
    if (m_current >= GetPageCount())
        m_current = std::max(0, GetPageCount() - 1);
    if (!m_windowMade)
        return;
    if (m_tabs)
        m_tabs->removeTab(index);
    if (GetPageCount() > 0)
        SwitchPage(m_current);
    if (m_treeMode) {
        RebuildTree();
        SyncTreeToActivePage();
    }
}

// Null for an index out of range, and also for a page its owner has already destroyed.
CPropertyPage *CTreePropSheet::GetPage(int index) const
{
    if (index < 0 || index >= GetPageCount())
        return nullptr;
    return m_pages[size_t(index)].data();
}

int CTreePropSheet::GetPageIndex(const CPropertyPage *page) const
{
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i].data() == page)
            return int(i);
    return -1;
}

QString CTreePropSheet::PageTitle(int index) const
{
    const CPropertyPage *p = GetPage(index);
    // Cut before the path is split, so a long title can lose its last levels in the tree.
    return p ? p->Title().left(kMaxTitleChars) : QString();
}

// The window is laid out before exec() shows it; a sheet shown in another way gets its layout from
// showEvent.
int CTreePropSheet::DoModal()
{
    if (!m_windowMade && !OnInitDialog())
        return IDCANCEL;
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

bool CTreePropSheet::OnInitDialog()
{
    if (m_windowMade)
        return true;
    // Set first, because SwitchPage below only records the index while this is false.
    m_windowMade = true;
    const QFont f = font();
    const QSize margin = DialogUnitsToPixels(QSize(7, 7), f);
    const QSize gap = DialogUnitsToPixels(QSize(4, 4), f);

    // The page area: the largest page.
    QSize pages = DialogUnitsToPixels(QSize(212, 150), f);
    // The sizes come from the templates, so no page needs its controls yet. The area starts at 212
    // x 150 units and only grows.
    for (const QPointer<CPropertyPage> &p : m_pages)
        if (p)
            pages = pages.expandedTo(p->TemplateSize());

    // The base sheet: the (tab) frame holding the pages, the buttons below it.
    const int h = m_okButton->height();
    // A button 23 pixels high gives a caption of 25, and the header takes 26 with its separating
    // row.
    const int captionHeight = int(1.1 * h);
    int header = 0;
    if (m_treeMode) {
        header = captionHeight + 1;
    } else {
        m_tabs = new QTabBar(this);
        m_tabs->setDrawBase(true);
        for (int i = 0; i < GetPageCount(); ++i)
            m_tabs->addTab(PageTitle(i));
        header = m_tabs->sizeHint().height();
    }
    // Pages of 400 x 300 under a header of 26 need a frame of 404 x 330.
    QRect frame(margin.width(), margin.height(), pages.width() + 2 * kPageBorder,
                header + pages.height() + 2 * kPageBorder);

    // The tree pane: 6.5 times the OK button's height, unless hidden.
    const int W = m_treeMode && !m_treeHidden ? int(6.5 * h) : 0;
    m_treeWidth = W;
    frame.translate(W, 0);

    const int buttonsTop = frame.bottom() + 1 + margin.height();
    int x = frame.right() + 1;
    // Placed from the frame's right edge leftwards, so they read OK, Cancel, Help from left to
    // right.
    for (QPushButton *b : {m_helpButton, m_cancelButton, m_okButton}) {
        x -= b->width();
        b->move(x, buttonsTop);
        x -= gap.width();
    }
    setFixedSize(frame.right() + 1 + margin.width(), buttonsTop + h + margin.height());
    if (QWidget *owner = parentWidget()) {
        const QRect o = owner->frameGeometry();
        move(o.center() - QPoint(width() / 2, height() / 2));
    } else if (QScreen *s = QGuiApplication::primaryScreen()) {
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    KeepOnScreen(this);
    // PlacePage reads this, so it must be stored before the first SwitchPage.
    m_frameRect = frame;

    if (m_tabs) {
        m_tabs->setGeometry(frame.left(), frame.top(), frame.width(), header);
        // Connected after the tabs are added, because adding the first tab makes it current and
        // would send this signal.
        connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
            if (index == m_current)
                return;
            if (!SwitchPage(index)) {
                // The bar has already moved when the signal comes, so a refused switch puts it
                // back, with signals blocked so that no second switch starts.
                const QSignalBlocker quiet(m_tabs);
                m_tabs->setCurrentIndex(m_current);
            }
        });
    }

    // The frame in the tab control's place, with the caption band.
    m_frame = MakePageFrame();
    m_frame->CreateFrame(this, frame, kFrameId);
    m_frame->EnableCaption(m_pageCaptions);
    if (m_treeMode)
        m_frame->SetCaptionHeight(captionHeight);

    // The tree is made before the first page's controls, so that Tab runs from the tree into the page and
    // from the page to the buttons, as it does for every page shown later.
    if (m_treeMode)
        m_tree = MakeTreeControl();
    if (m_tree)
        m_tree->setParent(this);

    // The active page.
    if (m_current >= GetPageCount())
        m_current = 0;
    const int start = m_current;
    // -1 stands for no active page, so SwitchPage asks nobody to leave. If it fails, as for a
    // destroyed page, the index returns to 0.
    m_current = -1;
    if (GetPageCount() > 0)
        SwitchPage(start);
    if (m_current < 0)
        m_current = 0;
    if (!m_treeMode)
        return true;

    // The tree in the strip left of the frame.
    m_tree->setObjectName(QString::number(kTreeId));
    m_tree->setAccessibleName(QStringLiteral("Pages"));
    m_tree->setHeaderHidden(true);
    m_tree->setColumnCount(1);
    m_tree->setRootIsDecorated(true);
    m_tree->setFrameShape(QFrame::StyledPanel);
    m_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // With a pane of 149 pixels (6.5 times a 23 pixel button) the tree is 144 wide, which leaves 5
    // before the frame.
    m_tree->setGeometry(margin.width(), frame.top(), std::max(0, W - 5), frame.height());
    m_tree->show();
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &CTreePropSheet::OnTreeCurrentItemChanged);
    // A mouse press moves the current node first and selects the pressed one after it, so a refusal that put
    // the current node back would leave the pressed node highlighted: the highlight follows the current node.
    connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { KeepSelectionOnCurrentNode(); });
    RebuildTree();
    // The signals are connected by now, so this selection runs the normal change path and also
    // gives the tree the focus. The sheet may still be invisible, so OnSetActive can run again for
    // the start page.
    if (QTreeWidgetItem *node = FindPageNode(m_current))
        SelectPageNode(node);
    RefreshFrameCaption();
    if (W <= 5) {
        // Hidden and disabled, the tree takes no keyboard focus but keeps its nodes.
        m_tree->hide();
        m_tree->setEnabled(false);
    }
    return true;
}

// The offset matches the frame's message area: frame top 12, border 2, caption 25 and one
// separating row put the page at 40.
void CTreePropSheet::PlacePage(CPropertyPage *page)
{
    const int top = m_frameRect.top() + kPageBorder +
                    (m_treeMode ? m_frame->GetCaptionHeight() + 1 : (m_tabs ? m_tabs->height() : 0));
    page->move(m_frameRect.left() + kPageBorder, top);
}

// True when the page is active afterwards; false for a missing page or when the visible one
// refuses to leave, and then m_current is unchanged.
bool CTreePropSheet::SwitchPage(int index)
{
    CPropertyPage *page = GetPage(index);
    if (!page)
        return false;
    if (!m_windowMade) {
        m_current = index;
        return true;
    }
    CPropertyPage *current = GetPage(m_current);
    // Choosing the page already shown must not check it or activate it again.
    if (index == m_current && current && current->isVisible())
        return true;
    // Only a visible page is asked. One hidden by HideCurrentPage gave its consent then.
    if (current && current->HasWindow() && current->isVisible()) {
        if (!current->OnKillActive())
            return false;
        current->hide();
    }
    m_current = index;
    PlacePage(page);
    // The controls must exist before OnSetActive, and both steps run before show(), so the page
    // appears with its values in place.
    page->CreatePageWindow();
    page->OnSetActive();
    page->show();
    // The frame is a sibling covering the same area and would otherwise hide the page.
    page->raise();
    if (m_tabs && m_tabs->currentIndex() != index) {
        const QSignalBlocker quiet(m_tabs);
        m_tabs->setCurrentIndex(index);
    }
    return true;
}

bool CTreePropSheet::SetActivePage(int index)
{
    const bool switched = SwitchPage(index);
    // The tree is set after a refusal too, which takes it back to the page still active. When the
    // call came from the tree, m_selGuard keeps this selection from starting another switch.
    if (m_windowMade && m_treeMode && m_tree) {
        SyncTreeToActivePage();
        RefreshFrameCaption();
    }
    return switched;
}

// Only the first "%s" is filled, by plain replacement, so percent signs in the path do no harm. An
// empty template gives no message.
QString CTreePropSheet::MakeEmptyPageText(const QString &templ, const QString &path)
{
    if (templ.isEmpty())
        return QString();
    QString text = templ;
    const int at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0)
        text.replace(at, 2, path);
    return text;
}

QTreeWidget *CTreePropSheet::MakeTreeControl()
{
    return new QTreeWidget();
}

CPropPageFrame *CTreePropSheet::MakePageFrame()
{
    return new CPropPageFrameDefault();
}

// Cuts the path at the first "::" with an even number of backslashes before it.
// "Video::Codec::Size" gives "Video" and "Codec::Size"; "A\::B::C" gives "A::B" and "C"; "A\\::B"
// gives "A\" and "B". The rest keeps its escapes, because the next call resolves them.
void CTreePropSheet::TakeFirstPathLevel(const QString &path, QString &head, QString &rest)
{
    int from = 0;
    while (true) {
        const int at = path.indexOf(QStringLiteral("::"), from);
        if (at < 0) {
            head = path;
            rest.clear();
            break;
        }
        int slashes = 0;
        for (int i = at - 1; i >= 0 && path[i] == '\\'; --i)
            ++slashes;
        // An odd count means the last backslash escapes the separator, so the search goes on
        // behind it.
        if (slashes % 2 == 1) {
            from = at + 2;
            continue;
        }
        head = path.left(at);
        rest = path.mid(at + 2);
        break;
    }
    // The escapes of the head: "\::" is "::" and "\\" is "\".
    QString unescaped;
    for (int i = 0; i < head.size(); ++i) {
        // Pairs are tested before "\::", so in "\\\::" the first two make one backslash and the
        // third escapes the separator. A lone backslash elsewhere stays as it is.
        if (head[i] == '\\' && i + 1 < head.size() && head[i + 1] == '\\') {
            unescaped += '\\';
            ++i;
        } else if (head[i] == '\\' && head.mid(i + 1, 2) == QStringLiteral("::")) {
            unescaped += QStringLiteral("::");
            i += 2;
        } else {
            unescaped += head[i];
        }
    }
    head = unescaped;
}

// Walks down one level per call and reuses a node with the same text, so "Video::Size" and
// "Video::Codec" share one "Video" node. Returns the node of the last level.
QTreeWidgetItem *CTreePropSheet::FindOrAddTreePath(const QString &path, QTreeWidgetItem *parent)
{
    QString head, rest;
    TakeFirstPathLevel(path, head, rest);
    QTreeWidgetItem *node = nullptr;
    const int count = parent ? parent->childCount() : m_tree->topLevelItemCount();
    for (int i = 0; i < count && !node; ++i) {
        QTreeWidgetItem *c = parent ? parent->child(i) : m_tree->topLevelItem(i);
        if (c->text(0) == head)
            node = c;
    }
    if (!node) {
        node = new QTreeWidgetItem(QStringList{head});
        // A level made only for its children has no page; RebuildTree overwrites -1 on nodes that
        // have one.
        node->setData(0, Qt::UserRole, -1);
        if (parent)
            parent->addChild(node);
        else
            m_tree->addTopLevelItem(node);
    }
    return rest.isEmpty() ? node : FindOrAddTreePath(rest, node);
}

void CTreePropSheet::RebuildTree()
{
    if (!m_tree)
        return;
    // Without this, clear() could report a changed current node and switch pages while the tree is
    // half built. No node is current afterwards, so callers select one again.
    const QSignalBlocker quiet(m_tree);
    m_tree->clear();
    for (int i = 0; i < GetPageCount(); ++i)
        if (QTreeWidgetItem *node = FindOrAddTreePath(PageTitle(i), nullptr))
            node->setData(0, Qt::UserRole, i);
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        ExpandAll(m_tree->topLevelItem(i));
}

QTreeWidgetItem *CTreePropSheet::FindPageNode(int index) const
{
    // The range check also keeps an index of -1 from matching a node without a page.
    if (!m_tree || index < 0 || index >= GetPageCount())
        return nullptr;
    std::function<QTreeWidgetItem *(QTreeWidgetItem *)> search = [&](QTreeWidgetItem *n) -> QTreeWidgetItem * {
        if (n->data(0, Qt::UserRole).toInt() == index)
            return n;
        for (int i = 0; i < n->childCount(); ++i)
            if (QTreeWidgetItem *found = search(n->child(i)))
                return found;
        return nullptr;
    };
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        if (QTreeWidgetItem *found = search(m_tree->topLevelItem(i)))
            return found;
    return nullptr;
}

void CTreePropSheet::SyncTreeToActivePage()
{
    if (QTreeWidgetItem *node = FindPageNode(m_current))
        SelectPageNode(node);
}

void CTreePropSheet::SelectPageNode(QTreeWidgetItem *node)
{
    if (!m_tree || !node)
        return;
    // Unless it is current already, this fires OnTreeCurrentItemChanged, which is how the step
    // functions change pages.
    m_tree->setCurrentItem(node);
    m_tree->scrollToItem(node);
}

QTreeWidgetItem *CTreePropSheet::SelectedNode() const
{
    return m_tree ? m_tree->currentItem() : nullptr;
}

// Built from the leaf upwards: "Codec" below "Video" gives "Video  >  Codec".
QString CTreePropSheet::NodePathText(QTreeWidgetItem *node)
{
    if (!node)
        return QString();
    QString text = node->text(0);
    for (QTreeWidgetItem *a = node->parent(); a; a = a->parent())
        text = a->text(0) + QStringLiteral("  >  ") + text;
    return text;
}

void CTreePropSheet::RefreshFrameCaption()
{
    if (!m_frame)
        return;
    const CPropertyPage *page = GetActivePage();
    const bool visible = page && page->isVisible();
    QTreeWidgetItem *node = SelectedNode();
    if (!node)
        return;
    const QString path = NodePathText(node);
    // The message is needed only where no page covers the frame, as on a node that merely groups
    // others.
    if (!visible)
        m_frame->SetMessageText(MakeEmptyPageText(m_emptyPageTemplate, path));
    if (m_frame->IsCaptionShown())
        m_frame->SetCaptionText(path);
}

// Used for nodes without a page. m_current keeps the hidden page's index, and a page that refuses
// stays visible.
bool CTreePropSheet::HideCurrentPage()
{
    CPropertyPage *page = GetActivePage();
    if (page && page->HasWindow() && page->isVisible()) {
        if (!page->OnKillActive())
            return false;
        page->hide();
    }
    return true;
}

// Returns 0 to allow the new node and 1 to refuse it. The nested call made when SetActivePage
// moves the tree gets 0 at once.
int CTreePropSheet::OnTreeSelChanging(QTreeWidgetItem *node)
{
    if (m_selGuard)
        return 0;
    m_selGuard = true;
    const int index = node ? node->data(0, Qt::UserRole).toInt() : -1;
    const bool allowed = index >= 0 ? SetActivePage(index) : HideCurrentPage();
    // The focus goes to the tree, unless a refusing page has put it into its faulty box.
    if (allowed && m_tree)
        m_tree->setFocus(Qt::OtherFocusReason);
    m_selGuard = false;
    return allowed ? 0 : 1;
}

void CTreePropSheet::OnTreeCurrentItemChanged(QTreeWidgetItem *current, QTreeWidgetItem *previous)
{
    if (m_reverting)
        return;
    if (OnTreeSelChanging(current) != 0) {
        // Refused: the tree keeps its old selection.
        m_reverting = true;
        // For a node without a page nothing has moved the tree back yet, so this does it;
        // m_reverting keeps the handler from asking the page again.
        m_tree->setCurrentItem(previous);
        m_reverting = false;
        return;
    }
    RefreshFrameCaption();
}

void CTreePropSheet::KeepSelectionOnCurrentNode()
{
    QTreeWidgetItem *current = m_tree ? m_tree->currentItem() : nullptr;
    if (!current || m_keepingSelection)
        return;
    const QList<QTreeWidgetItem *> selected = m_tree->selectedItems();
    if (selected.size() == 1 && selected.first() == current)
        return;
    m_keepingSelection = true;
    // select() sends selectionChanged again, which would come straight back here without the flag.
    m_tree->selectionModel()->select(m_tree->currentIndex(), QItemSelectionModel::ClearAndSelect);
    m_keepingSelection = false;
}

void CTreePropSheet::StepPageIndex(int direction)
{
    const int n = GetPageCount();
    if (n == 0)
        return;
    // Adding n keeps the remainder from going negative: from page 0 of 3, a step of -1 gives 2.
    SetActivePage((m_current + direction + n) % n);
}

// Goes to the first child, else to the next sibling of the node or of its nearest ancestor that
// has one, else back to the top. With "Video" holding "Size" and "Codec", then "Audio", the order
// is Video, Size, Codec, Audio, Video. Nodes without a page are stops too.
void CTreePropSheet::StepToNextPage()
{
    if (!m_tree) {
        StepPageIndex(1);
        return;
    }
    QTreeWidgetItem *node = SelectedNode();
    if (!node)
        return;
    QTreeWidgetItem *target = node->childCount() > 0 ? node->child(0) : nullptr;
    for (QTreeWidgetItem *n = node; !target && n; n = n->parent())
        target = NextSibling(m_tree, n);
    if (!target)
        target = m_tree->topLevelItem(0);
    SelectPageNode(target);
}

// The exact reverse of StepToNextPage: from "Audio" it goes to "Codec", from "Size" to "Video",
// and from the first node to the deepest last one.
void CTreePropSheet::StepToPreviousPage()
{
    if (!m_tree) {
        StepPageIndex(-1);
        return;
    }
    QTreeWidgetItem *node = SelectedNode();
    if (!node)
        return;
    QTreeWidgetItem *target = nullptr;
    if (QTreeWidgetItem *previous = PreviousSibling(m_tree, node))
        target = LastDescendant(previous);
    else if (node->parent())
        target = node->parent();
    else
        target = LastDescendant(m_tree->topLevelItem(m_tree->topLevelItemCount() - 1));
    SelectPageNode(target);
}

// The Help button passes null and so asks the active page.
void CTreePropSheet::SendCommandHelp(QWidget *from)
{
    // The page that holds the focus answers, else the active page.
    for (QWidget *w = from; w && w != this; w = w->parentWidget())
        if (auto *page = qobject_cast<CPropertyPage *>(w)) {
            page->OnCommandHelp();
            return;
        }
    if (CPropertyPage *page = GetActivePage())
        page->OnCommandHelp();
}

void CTreePropSheet::accept()
{
    CPropertyPage *current = GetActivePage();
    // Only the visible page is checked, since the others were checked when left. A refusal keeps
    // the sheet open, before any page has had OnOK.
    if (current && current->HasWindow() && current->isVisible() && !current->OnKillActive())
        return;
    for (const QPointer<CPropertyPage> &p : m_pages)
        if (p && p->HasWindow())
            p->OnOK();
    QDialog::done(QDialog::Accepted);
}

// No page is asked through OnKillActive, so a faulty value cannot block leaving. Escape and the
// close box arrive here as well.
void CTreePropSheet::reject()
{
    for (const QPointer<CPropertyPage> &p : m_pages)
        if (p && p->HasWindow())
            p->OnCancel();
    QDialog::done(QDialog::Rejected);
}

void CTreePropSheet::keyPressEvent(QKeyEvent *event)
{
    // Arrives only when the focused control has not used the key itself.
    if (event->key() == Qt::Key_F1) {
        SendCommandHelp(QApplication::focusWidget());
        return;
    }
    QDialog::keyPressEvent(event);
}

void CTreePropSheet::showEvent(QShowEvent *event)
{
    if (!m_windowMade)
        OnInitDialog();
    if (!m_filterInstalled) {
        // Installed on the application because a focused control would otherwise get Ctrl+Tab
        // before the sheet. It stays only while the sheet is visible; hideEvent or the destructor
        // removes it.
        qApp->installEventFilter(this);
        m_filterInstalled = true;
    }
    QDialog::showEvent(event);
}

void CTreePropSheet::hideEvent(QHideEvent *event)
{
    if (m_filterInstalled) {
        qApp->removeEventFilter(this);
        m_filterInstalled = false;
    }
    QDialog::hideEvent(event);
}

bool CTreePropSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *w = qobject_cast<QWidget *>(watched);
    // The filter sees the key presses of the whole program. isAncestorOf is false for widgets in
    // another window, so a dialog opened from a page keeps its own Ctrl+Tab.
    if (!w || (w != this && !isAncestorOf(w)))
        return QDialog::eventFilter(watched, event);
    const auto *k = static_cast<QKeyEvent *>(event);
    if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) && (k->modifiers() & Qt::ControlModifier)) {
        // Qt usually reports Shift+Tab as Key_Backtab, but Tab with the Shift modifier is accepted
        // too.
        if (k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier))
            StepToPreviousPage();
        else
            StepToNextPage();
        // Consumes the key, so the focused control does not act on it as well.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace TreePropSheet
