#pragma once
// The file-properties sheet and the page every family's properties build on: a read-only two-column
// list ("Property", "Value") that the page fills once, when it is first shown.
#include <QDialog>
#include <QWidget>

#include "app/properties/PropText.h"

class QPushButton;
class QTabWidget;
class QTreeWidget;

// Dialog identifiers of the page template and its list.
constexpr int IDD_FILE_PROPERTIES_PAGE = 167;
constexpr int IDC_FILE_PROPERTIES_LIST = 1162;

class CFilePropPage : public QWidget {
    Q_OBJECT
public:
    explicit CFilePropPage(const QString& caption = QStringLiteral("General"), QWidget* parent = nullptr);

    QString Caption() const { return m_caption; }
    QTreeWidget* List() const { return m_list; }
    bool IsFilled() const { return m_filled; }
    // The rows the list shows (label and value text of every row, separators included).
    props::PropRows ShownRows() const;

    // Reads the file and returns the rows; runs on the caller's thread, shows nothing.
    virtual props::PropRows ReadRows() = 0;
    // Sets the list up and fills it from ReadRows (once; later calls do nothing). Called when the page
    // is first shown.
    void OnInitDialog();

protected:
    void showEvent(QShowEvent* e) override;

private:
    QString m_caption;
    QTreeWidget* m_list;
    bool m_filled = false;
};

// The modal sheet titled "File properties": one tab per page and one "Close" button where Cancel would
// be. Owns the pages added to it.
class CFilePropertiesSheet : public QDialog {
    Q_OBJECT
public:
    explicit CFilePropertiesSheet(QWidget* parent = nullptr);
    void AddPage(CFilePropPage* page);
    int PageCount() const;
    CFilePropPage* Page(int index) const;
    QTabWidget* Tabs() const { return m_tabs; }
    QPushButton* CloseButton() const { return m_close; }

private:
    QTabWidget* m_tabs;
    QPushButton* m_close;
};
