#pragma once
// The size grip in the bottom-right corner of a resizable dialog.
#include <QSizeGrip>

class CGrippie : public QSizeGrip {
    Q_OBJECT
public:
    explicit CGrippie(QWidget* parent);
    // Places the grip in the parent's bottom-right corner.
    bool Create();
    // After the parent was resized: moves the grip to the new corner, same size.
    void Reposition();

private:
    QWidget* m_parent;
};
