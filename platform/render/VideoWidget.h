#pragma once
// The Qt widget a video renderer draws into: the last presented picture, scaled into the destination
// rectangle, black around it. Frames arrive from the streaming thread; painting happens on the GUI thread.
// A renderer whose pictures are shown at another size than their own (ShownSize) hands over the decoded
// picture itself, and the widget scales it into its place as it paints, straight into the window's memory:
// no image of the shown size is made and then copied there.
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QPainter;
struct SwsContext;

namespace vokt::render
{

class CBilinearToBgra;

// A decoded picture in one of FFmpeg's pixel formats, for the widget to scale into its place.
struct ShownPicture {
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    int format = -1; // AVPixelFormat
    int width = 0, height = 0;
    std::shared_ptr<const void> keep; // holds the planes' memory
};

// A scaling context kept with the picture and place it was made for. swscale changes its own settings at
// some sizes (an odd width takes its full-chroma path), so a check against those would make it anew for
// every picture: the key is what was asked for. A 4:2:0 picture is scaled and converted by our own
// bilinear scaler (`bilinear`); any other by swscale (`sws`) in one step.
struct ShownScaler {
    SwsContext *sws = nullptr;
    std::unique_ptr<CBilinearToBgra> bilinear;
    int srcWidth = 0, srcHeight = 0, srcFormat = -1, width = 0, height = 0;
    ShownScaler() = default;
    ShownScaler(const ShownScaler &) = delete;
    ShownScaler &operator=(const ShownScaler &) = delete;
    ~ShownScaler();
};

class CVideoWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CVideoWidget(QWidget *parent = nullptr);
    ~CVideoWidget() override;

    // Any thread: the picture to show from now on (an RGB32 image); schedules a repaint. `native` is the
    // size of the picture it shows when the image was scaled to its place already (null: the image's own).
    // A `serial` one past that of the image presented before, shown at its own size in the same place,
    // repaints only where it differs from that one (`changed`, in image coordinates; null: nowhere); 0 counts
    // nothing.
    void Present(const QImage &image, QSize native = QSize(), uint64_t serial = 0, QRect changed = QRect());
    // Any thread: the picture to show from now on, scaled (bilinear, into RGB32) into its place whenever
    // it is painted; schedules a repaint.
    void Present(std::shared_ptr<const ShownPicture> picture);
    // The image shown now (a null image before the first frame), at the size it was presented; a picture
    // presented to be scaled comes at the size of its place.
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
    // GUI thread: called when a picture scaled to its place no longer fits it (the widget was resized), and
    // when a picture presented to be scaled now fits its place at its own size.
    std::function<void()> onPlaceChanged;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void HookScreen();
    // GUI thread, after the place may have changed.
    void FollowPlace();
    // m_lock held: where a picture of size `pic` goes.
    QRect PlaceLocked(QSize pic) const;
    // GUI thread: the picture scaled straight into the memory the painter draws on, when that is an image
    // of ours to write and the place lies wholly within what is being painted; false (nothing written)
    // otherwise.
    bool ScaleOnto(QPainter &p, const ShownPicture &pic, const QRect &place);
    // m_lock held: m_image made from m_picture at the size of its place, if it is not made yet.
    void MakeImageLocked() const;

    mutable QMutex m_lock;
    // All guarded by m_lock: the streaming thread reads the placement to scale pictures to it.
    mutable QImage m_image; // with m_picture: made only when asked for, at the size of its place
    std::shared_ptr<const ShownPicture> m_picture;
    mutable ShownScaler m_imageSws;
    QSize m_native;        // the picture's size, when m_image was scaled to its place or m_picture is shown
    uint64_t m_serial = 0; // of the image presented last (0: not counted)
    QRect m_dst, m_src;
    QSize m_size; // the widget's
    bool m_preserve = true;
    int m_aspectX = 0, m_aspectY = 0;
    bool m_hooked = false;           // GUI thread
    ShownScaler m_paintSws;          // GUI thread
    std::vector<uint8_t> m_pastRows; // GUI thread: what lies past the rows scaled onto the painter's image
};

} // namespace vokt::render
