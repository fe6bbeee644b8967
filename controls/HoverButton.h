#pragma once
// The image button of the player rows: four looks from a bitmap strip (normal, pressed, hover,
// disabled), a hover look while the mouse is over it, and a "down" look the owner can latch.
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPixmap>

class CHoverButton : public QAbstractButton {
    Q_OBJECT
public:
    // Which picture of the strip a paint uses.
    enum Look { LookNormal = 0, LookPressed = 1, LookHover = 2, LookDisabled = 3 };

    explicit CHoverButton(QWidget* parent = nullptr);

    // Prepares the drawing: the strip of four pictures (resource id), sized to one picture. The alternate
    // icon gives the pictures of the alternate (muted) state.
    void LoadBitmaps(int iconId, int stripId, int alternateIconId = 0);
    // The same from strip images (four pictures side by side); the alternate one may be null.
    void LoadStrip(const QImage& strip, const QImage& alternate = QImage());
    // 32-bit images: the normal one premultiplied, a disabled silhouette in the shadow colour, and the
    // optional down image.
    void LoadAlphaBitmaps(int imageId, int downImageId = 0);
    void LoadAlphaImages(const QImage& normal, const QImage& down);
    void SetToolTipText(const QString& text);
    // Latches the pressed look; repaints only when it changes.
    void SetDownState(bool down);
    bool DownState() const { return m_downLook; }
    // Selects the alternate (muted) pictures; repaints only when it changes.
    void SetAlternateState(bool alternate);
    bool AlternateState() const { return m_alternate; }
    bool IsHovering() const { return m_hover; }

    Look CurrentLook() const;
    QSize ImageSize() const { return {m_imageWidth, m_imageHeight}; }
    const QImage& AlphaNormal() const { return m_alphaNormal; }
    const QImage& AlphaDisabled() const { return m_alphaDisabled; }
    const QImage& AlphaDown() const { return m_alphaDown; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void MapStrip();

    bool m_hover = false;
    int m_imageWidth = 0, m_imageHeight = 0;
    QImage m_stripSource; // as drawn, in the strip colours
    QPixmap m_strip;      // mapped to the current palette
    QImage m_altSource;
    QPixmap m_altStrip;
    bool m_alternate = false;
    bool m_downLook = false;
    int m_stripId = 0;
    QColor m_faceColour;
    bool m_alphaLoaded = false;
    QImage m_alphaNormal, m_alphaDown, m_alphaDisabled;
};
