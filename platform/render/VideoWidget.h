#pragma once
// The Qt widget a video renderer draws into: the last presented picture, scaled into the destination
// rectangle, black around it. Frames arrive from the streaming thread; painting happens on the GUI thread.
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QWidget>
#include <functional>

namespace vokt::render
{

class CVideoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CVideoWidget(QWidget *parent = nullptr);

    // Any thread: the picture to show from now on (an RGB32 image); schedules a repaint.
    void Present(const QImage &image);
    // The picture shown now (a null image before the first frame).
    QImage CurrentImage() const;
    // Where the picture goes in widget coordinates (null: the whole widget) and which part of it
    // (null: all of it). GUI thread.
    void SetDestination(const QRect &dst);
    void SetSource(const QRect &src);
    QRect Destination() const;
    // Letterbox (keep the picture's shape inside the destination) or stretch.
    void SetPreserveAspect(bool preserve);
    bool PreserveAspect() const;
    // Shape of the picture for letterboxing (display aspect), 0/0 for its pixel shape.
    void SetDisplayAspect(int x, int y);
    // The rectangle the picture actually fills, in widget coordinates.
    QRect PictureRect() const;

    // Called when the widget moves to another screen or the screen's mode changes.
    std::function<void()> onDisplayChanged;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;

private:
    void HookScreen();

    mutable QMutex m_lock;
    QImage m_image;     // guarded by m_lock
    QRect m_dst, m_src; // GUI thread
    bool m_preserve = true;
    int m_aspectX = 0, m_aspectY = 0;
    bool m_hooked = false;
};

} // namespace vokt::render
