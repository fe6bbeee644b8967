#pragma once
// The images a metadata panel is drawn on: texts over black, in glyph cells set outright
// (GlyphPaint::OverBlack). Each frame brings an image from the texts it holds to the frame's, drawing again
// only the texts that changed when no changed text's cells meet another text's, else the whole panel: the
// same pixels as the whole panel drawn afresh. An image handed on (to the renderer behind, see
// platform/codecs/ImagePicture.h) is not drawn on while anything else holds it; the frame goes on another.
// One streaming thread.
#include <QImage>
#include <QRect>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

class CMediaType;
struct IMediaSample;

class CGlyphSet;

class CPanelPages
{
public:
    struct Text {
        int x = 0, y = 0;
        QString text;
        QRgb colour = 0;
        const CGlyphSet *set = nullptr; // not drawn when null
    };

    // Drops the images: the next Draw makes one of `size` (RGB32).
    void Reset(QSize size);
    // Draws the texts, in order; false (nothing drawn) when there is no image to draw on.
    bool Draw(std::vector<Text> texts);
    // The image drawn last (null before the first).
    const QImage &Image() const;
    // The texts drawn last, in drawing order (those without glyphs left out).
    std::vector<QString> DrawnTexts() const;
    // Draws counted since the object was made (the first is 1), and where the image drawn last differs from
    // the one drawn before it: null when it differs nowhere, the whole image after a Reset or a change of
    // layout.
    uint64_t Serial() const { return m_serial; }
    QRect ChangedSincePrevious() const { return m_changed; }
    // The image drawn last into dst, bottom-up rows of its width x 4 bytes, no more than capacity; black
    // (zero) bytes when there is none of `width` x `height`.
    void CopyOutBottomUp(uint8_t *dst, size_t capacity, int width, int height) const;
    // The image drawn last hung on `out` for a renderer right behind (platform/codecs/ImagePicture.h);
    // false, with nothing done, when the sample cannot take it and the caller writes the bytes.
    bool HandOver(IMediaSample *out, const CMediaType &type) const;
    // Images made (tests).
    size_t PagesMade() const { return m_pages.size(); }

    // Past this many images held elsewhere, the last one is drawn on (drawing then copies it apart).
    static constexpr size_t kMaxPages = 16;

private:
    struct Drawn {
        Text text;
        QRect cells;
    };
    struct Page {
        QImage image;
        std::vector<Drawn> drawn;
        bool valid = false; // `drawn` says what `image` holds
    };
    // The last page if nothing else holds it, else one let go, else a new one, else the last one; null when
    // no image can be made.
    Page *FreePage();
    // Whether going from the texts `was` to `now` takes the whole panel drawn: places or sets differ, or a
    // changed text's cells meet another text's; else the texts that changed.
    static bool NeedsWhole(const std::vector<Drawn> &now, const std::vector<Drawn> &was, std::vector<size_t> &changed);

    QSize m_size;
    std::vector<Page> m_pages;
    size_t m_page = 0; // the one drawn last
    std::vector<Drawn> m_previous; // the texts drawn last (valid with m_previousValid)
    bool m_previousValid = false;
    uint64_t m_serial = 0;
    QRect m_changed;
};
