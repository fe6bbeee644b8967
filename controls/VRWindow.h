#pragma once
// The child window a video renderer draws into. Without a renderer it shows black.
#include <QWidget>
#include <functional>

class CGraphHolder;

class CVRWindow : public QWidget {
    Q_OBJECT
public:
    explicit CVRWindow(QWidget* parent = nullptr);

    // Attached when a player graph is built, cleared when it is released. The repaint asks the
    // holder's renderer to draw its last frame into this window again.
    void SetGraphHolder(CGraphHolder* holder, std::function<void(CVRWindow*)> repaint = {});
    CGraphHolder* GraphHolder() const { return m_holder; }
    // Asks the attached renderer to repaint (after a move with renderers that need it).
    void RepaintVideo();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CGraphHolder* m_holder = nullptr;
    std::function<void(CVRWindow*)> m_repaint;
};
