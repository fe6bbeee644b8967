#pragma once
// The child window a video renderer draws into. Without a renderer it shows black.
#include <QStringList>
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

    // The texts the picture shows (a metadata panel's items as drawn), for screen readers: each is a static
    // text inside the window's accessible interface. Without a source the window has none.
    void SetShownTexts(std::function<QStringList()> texts) { m_texts = std::move(texts); }
    QStringList ShownTexts() const;
    bool HasShownTexts() const { return bool(m_texts); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    CGraphHolder* m_holder = nullptr;
    std::function<void(CVRWindow*)> m_repaint;
    std::function<QStringList()> m_texts;
};
