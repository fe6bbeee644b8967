#pragma once
// The Qt widget a video renderer draws into: the last presented picture, scaled into the destination
// rectangle, black around it. Frames arrive from the streaming thread; painting happens on the GUI thread.
// A renderer that converts its pictures at the size they are shown (ShownSize) hands them over at that size,
// and they are painted as they are.
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>

namespace vokt::render
{

class CVideoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CVideoWidget(QWidget *parent = nullptr);

    // Any thread: the picture to show from now on (an RGB32 image); schedules a repaint. `native` is the
    // size of the picture it shows when the image was scaled to its place already (null: the image's own).
    void Present(const QImage &image, QSize native = QSize());
    // The image shown now (a null image before the first frame), at the size it was presented.
    QImage CurrentImage() const;
    // Any thread: the size a whole picture of `native` size fills on the widget now; invalid when only a
    // part of the picture is shown or the widget has no room (the picture is then presented as it is).
    QSize ShownSize(QSize native) const;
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
    // GUI thread: called when a picture scaled to its place no longer fits it (the widget was resized).
    std::function<void()> onPlaceChanged;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void HookScreen();
    // m_lock held: where a picture of size `pic` goes.
    QRect PlaceLocked(QSize pic) const;

    mutable QMutex m_lock;
    // All guarded by m_lock: the streaming thread reads the placement to scale pictures to it.
    QImage m_image;
    QSize m_native;     // the picture's size, when m_image was scaled to its place
    QRect m_dst, m_src;
    QSize m_size;       // the widget's
    bool m_preserve = true;
    int m_aspectX = 0, m_aspectY = 0;
    bool m_hooked = false; // GUI thread
};

} // namespace vokt::render
