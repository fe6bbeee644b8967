/*
 * Lists the installed font families and draws each row as name, sample or both. Init fills the
 * list, caches a preview font per family and measures the rows; the delegate and showPopup then
 * rely on those widths to place and fit the columns. While the list is open a timer polls the
 * highlighted row and hands its name to the tip window, and hidePopup stops both. Set style,
 * sample and font height before Init, because the cached fonts and widths are built from them.
 */
#include "controls/FontPreviewCombo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>

namespace
{

// The scalable-font mark: two small "T"s, drawn once.
QPixmap TrueTypeGlyph(bool disabled)
{
    // Transparent, so that the row's own background shows between the strokes.
    QPixmap pm(15, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(disabled ? QColor(128, 128, 128) : QColor(0, 0, 0));
    p.drawLine(0, 1, 6, 1);
    p.drawLine(3, 1, 3, 9);
    p.setPen(disabled ? QColor(160, 160, 160) : QColor(96, 96, 96));
    p.drawLine(5, 3, 11, 3);
    p.drawLine(8, 3, 8, 11);
    return pm;
}

} // namespace

// Draws the rows straight from the combo's fields, so a changed style or colour shows at the next
// paint without any copy to refresh here.
class CFontPreviewDelegate : public QStyledItemDelegate
{
public:
    explicit CFontPreviewDelegate(CFontPreviewCombo *combo) : QStyledItemDelegate(combo), m_combo(combo) {}

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // MeasureItem gives 0 for an empty name; the row then keeps the delegate's standard
        // height.
        const int h = m_combo->MeasureItem(index.row());
        const QSize base = QStyledItemDelegate::sizeHint(option, index);
        return {base.width(), h > 0 ? h : base.height()};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        Draw(p, option.rect, index.row(), option.state, false);
    }

    // With editPart the first column is as wide as this row's own text; without it the widest text
    // of the whole list is used, so that the second columns line up.
    void Draw(QPainter *p, QRect rc, int row, QStyle::State state, bool editPart) const
    {
        if (state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.rect = rc;
            m_combo->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, p, m_combo);
        }
        if (row < 0)
            return;
        const QPalette &pal = m_combo->palette();
        const bool selected = state & QStyle::State_Selected;
        const bool enabled = state & QStyle::State_Enabled;
        QColor back = selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base);
        QColor text = selected ? pal.color(QPalette::HighlightedText)
                               : (enabled ? pal.color(QPalette::Text) : pal.color(QPalette::Disabled, QPalette::Text));
        // The selection's text colour wins over m_sampleColour, which could be unreadable on the
        // highlight; an invalid m_sampleColour means the normal text colour.
        QColor sample = selected
                            ? pal.color(QPalette::HighlightedText)
                            : (m_combo->m_sampleColour.isValid() ? m_combo->m_sampleColour : pal.color(QPalette::Text));
        p->fillRect(rc, back);
        const QString name = m_combo->itemText(row);
        if (m_combo->itemData(row).toInt() == CFontPreviewCombo::kTrueTypeFontType)
            p->drawPixmap(rc.left() + 5, rc.top() + 2, TrueTypeGlyph(!enabled));
        // Keeps a 15 pixel column for the mark in all rows, marked or not. With the 10 added for
        // x, text starts 25 pixels from the row's left edge; showPopup counts on the same figures.
        rc.setLeft(rc.left() + 15);
        const QFont own = m_combo->m_style == 1 ? m_combo->font() : m_combo->PreviewFont(name);
        const QFont control = m_combo->font();
        auto put = [&](int x, const QFont &f, const QColor &c, const QString &s) {
            p->setFont(f);
            p->setPen(c);
            p->drawText(QRect(x, rc.top(), rc.right() - x + 1, rc.height()),
                        Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, s);
        };
        const int x = rc.left() + 10;
        switch (m_combo->m_style) {
        case 0:
            put(x, own, text, name);
            break;
        case 1:
            put(x, control, text, name);
            break;
        case 2: {
            // The second column starts 10 pixels after the first ends: with w = 120 the name
            // covers left + 10 to left + 130 and the sample starts at left + 140.
            const int w = editPart ? QFontMetrics(control).horizontalAdvance(name) : m_combo->m_widestName;
            put(x, control, text, name);
            put(rc.left() + w + 20, own, sample, m_combo->m_sample);
            break;
        }
        case 3: {
            const int s = editPart ? QFontMetrics(own).horizontalAdvance(m_combo->m_sample) : m_combo->m_widestSample;
            put(x, own, sample, m_combo->m_sample);
            put(rc.left() + s + 20, control, text, name);
            break;
        }
        default:
            put(x, own, sample, m_combo->m_sample);
            break;
        }
    }

private:
    CFontPreviewCombo *m_combo;
};

CFontTipWnd::CFontTipWnd() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint)
{
    // The tip must not take the activation from the open list.
    setAttribute(Qt::WA_ShowWithoutActivating);
}

bool CFontTipWnd::Create()
{
    resize(0, 0);
    return true;
}

// The timer calls this again and again, so the same text is left alone while visible, even if x or
// y differ. After a hide the same text is shown anew. The window is the text's size plus 4 pixels
// on each side.
void CFontTipWnd::ShowTip(const QString &text, int x, int y)
{
    if (text == m_text && isVisible())
        return;
    m_text = text;
    m_font = QFont(text);
    m_font.setPixelSize(26);
    m_font.setStyleStrategy(QFont::PreferAntialias);
    const QSize extent = QFontMetrics(m_font).size(Qt::TextSingleLine, text);
    setGeometry(x, y, extent.width() + 8, extent.height() + 8);
    show();
    repaint();
}

void CFontTipWnd::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::ToolTipBase));
    p.setPen(palette().color(QPalette::Mid));
    // A one-pixel outline is drawn one pixel past the rectangle's width and height; without the -1
    // the right and bottom edges would fall outside the window.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setFont(m_font);
    p.setPen(palette().color(QPalette::ToolTipText));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, m_text);
}

CFontPreviewCombo::CFontPreviewCombo(QWidget *parent) : QComboBox(parent)
{
    // The delegate and the timer are children of the combo and are freed with it.
    setItemDelegate(new CFontPreviewDelegate(this));
    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

CFontPreviewCombo::~CFontPreviewCombo()
{
    // The tip is a top-level window without a parent, so nothing else frees it; the QPointer is
    // null if Init never ran.
    delete m_tip.data();
}

// Falls back to building the font when it isn't cached, as in style 1, where Init caches none. The
// fallback must set the same height and weight as Init, or rows would differ in look.
QFont CFontPreviewCombo::PreviewFont(const QString &face) const
{
    const auto it = m_fonts.find(face);
    if (it != m_fonts.end())
        return it->second;
    QFont f(face);
    f.setPixelSize(m_fontHeight);
    f.setWeight(QFont::Normal);
    return f;
}

// Can be called again to rebuild the list after a change of style, sample or height; the tip
// window is made once and kept.
void CFontPreviewCombo::Init()
{
    clear();
    m_fonts.clear();
    for (const QString &family : QFontDatabase::families()) {
        addItem(family, QFontDatabase::isSmoothlyScalable(family) ? kTrueTypeFontType : 0);
        if (m_style != 1) {
            QFont f(family);
            f.setPixelSize(m_fontHeight);
            f.setWeight(QFont::Normal);
            m_fonts.emplace(family, f);
        }
    }
    // MeasureItem only ever raises these maxima, so they must start from 0 or widths of an earlier
    // sample or height would stay.
    m_widestName = m_widestSample = 0;
    for (int i = 0; i < count(); ++i)
        MeasureItem(i);
    setCurrentIndex(count() > 0 ? 0 : -1);
    if (!m_tip) {
        m_tip = new CFontTipWnd;
        m_tip->Create();
    }
}

// Besides returning the height (16 gives 18) it widens the column maxima in styles 2 and 3, so
// calls from sizeHint can raise them too.
int CFontPreviewCombo::MeasureItem(int index)
{
    if (index < 0 || index >= count())
        return 0;
    const QString face = itemText(index);
    if (face.isEmpty())
        return 0;
    QFont f(face);
    f.setPixelSize(m_fontHeight);
    if (m_style == 2 || m_style == 3) {
        m_widestName = std::max(m_widestName, QFontMetrics(QApplication::font()).horizontalAdvance(face));
        m_widestSample = std::max(m_widestSample, QFontMetrics(f).horizontalAdvance(m_sample));
    }
    return f.pixelSize() + 2;
}

// Sets the list's minimum width before the base class opens it, so that the layout can use it. The
// timer starts last; the first tip comes one interval after opening.
void CFontPreviewCombo::showPopup()
{
    const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    int width = scroll + 15 + m_widestName;
    if (m_style == 0 || m_style == 1) {
        int widest = 0;
        for (int i = 0; i < count(); ++i)
            widest = std::max(
                widest, QFontMetrics(m_style == 1 ? font() : PreviewFont(itemText(i))).horizontalAdvance(itemText(i)));
        width = scroll + 15 + widest + 25;
    } else if (m_style == 2 || m_style == 3) {
        // 35 is the 15 for the mark plus the two 10 pixel gaps used by Draw. With a scroll bar of
        // 16, names of 120 and samples of 90 the list gets 16 + 35 + 90 + 120 = 261.
        width = scroll + 35 + m_widestSample + m_widestName;
    } else {
        width = scroll + 15 + m_widestSample + 25;
    }
    view()->setMinimumWidth(width);
    QComboBox::showPopup();
    m_timer->start();
}

// The tip is a window of its own and doesn't close with the list. The timer has to stop as well,
// or it would go on ticking for a closed list.
void CFontPreviewCombo::hidePopup()
{
    if (m_tip)
        m_tip->hide();
    m_timer->stop();
    QComboBox::hidePopup();
}

// Polls the view's current row, so the tip follows mouse and keyboard alike, up to one interval
// late.
void CFontPreviewCombo::OnTimer()
{
    QAbstractItemView *list = view();
    if (!m_tip || !list || !list->isVisible())
        return;
    const QModelIndex current = list->currentIndex();
    if (!current.isValid())
        return;
    // Beside the list, level with the highlighted entry.
    const QRect item = list->visualRect(current);
    const QPoint topRight = list->mapToGlobal(QPoint(list->width(), item.top()));
    m_tip->ShowTip(itemText(current.row()), topRight.x() + 5, topRight.y());
}
