#include "app/properties/FilePropPage.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Dialog units of the page template in pixels of the given font (4 horizontal units to the average
// character width, 8 vertical units to the character height).
QSize DialogUnits(const QFont& font, int x, int y)
{
    const QFontMetrics fm(font);
    const int baseX = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const int baseY = fm.height();
    return {x * baseX / 4, y * baseY / 8};
}

// A list row shows one line, as a report list does: text after a line break is not drawn.
class CSingleLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        QString text = QStyledItemDelegate::displayText(value, locale);
        const qsizetype lf = text.indexOf(QLatin1Char('\n'));
        if (lf >= 0) text.truncate(lf);
        return text;
    }
};

} // namespace

CFilePropPage::CFilePropPage(const QString& caption, QWidget* parent)
    : QWidget(parent), m_caption(caption), m_list(new QTreeWidget(this))
{
    setObjectName(QStringLiteral("page%1").arg(IDD_FILE_PROPERTIES_PAGE));
    m_list->setObjectName(QStringLiteral("list%1").arg(IDC_FILE_PROPERTIES_LIST));
    m_list->setAccessibleName(caption); // what the page's tab says
    const QSize page = DialogUnits(font(), 247, 269);
    const QSize margin = DialogUnits(font(), 7, 7);
    const QSize list = DialogUnits(font(), 233, 255);
    resize(page);
    m_list->setGeometry(QRect(QPoint(margin.width(), margin.height()), list));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin.width(), margin.height(), margin.width(), margin.height());
    layout->addWidget(m_list);
    m_list->setMinimumSize(list);
}

void CFilePropPage::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    OnInitDialog();
}

void CFilePropPage::OnInitDialog()
{
    if (m_filled) return;
    m_filled = true;

    // A read-only report list: whole rows selected, no check boxes, headers that do not click.
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setAllColumnsShowFocus(true);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setItemDelegate(new CSingleLineDelegate(m_list));
    // The label column is as wide as the longest label: Qt's item margins would elide its last letters.
    m_list->setTextElideMode(Qt::ElideNone);
    m_list->header()->setSectionsClickable(false);
    m_list->header()->setSectionsMovable(false);
    m_list->header()->setStretchLastSection(false);
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
    m_list->headerItem()->setTextAlignment(0, Qt::AlignLeft | Qt::AlignVCenter);
    m_list->headerItem()->setTextAlignment(1, Qt::AlignLeft | Qt::AlignVCenter);
    const int measured = QFontMetrics(m_list->font()).horizontalAdvance(QStringLiteral("Display aspect ratio:"));
    m_list->setColumnWidth(0, measured + 4);
    m_list->setColumnWidth(1, std::max(0, m_list->viewport()->width() - measured - 4));

    // Labels first, then the values row by row.
    const props::PropRows rows = ReadRows();
    for (const props::PropRow& row : rows) new QTreeWidgetItem(m_list, QStringList{row.label, QString()});
    for (int i = 0; i < int(rows.size()); ++i) m_list->topLevelItem(i)->setText(1, rows[size_t(i)].value);
}

props::PropRows CFilePropPage::ShownRows() const
{
    props::PropRows rows;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_list->topLevelItem(i);
        rows.push_back({item->text(0), item->text(1)});
    }
    return rows;
}

CFilePropertiesSheet::CFilePropertiesSheet(QWidget* parent)
    : QDialog(parent), m_tabs(new QTabWidget(this)), m_close(new QPushButton(QStringLiteral("Close"), this))
{
    setWindowTitle(QStringLiteral("File properties"));
    setModal(true);
    // No Apply and no Help: the only button closes the sheet, at the right where Cancel would be.
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addLayout(buttons);
}

void CFilePropertiesSheet::AddPage(CFilePropPage* page) { m_tabs->addTab(page, page->Caption()); }

int CFilePropertiesSheet::PageCount() const { return m_tabs->count(); }

CFilePropPage* CFilePropertiesSheet::Page(int index) const
{
    return qobject_cast<CFilePropPage*>(m_tabs->widget(index));
}
