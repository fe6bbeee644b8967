#pragma once
// Text for panels and burn-in bands, drawn from glyphs rendered beforehand on the user-interface thread:
// the font engines are not safe to use from a streaming thread while the windows paint. Render the sets a
// filter will need when it is configured (on the UI thread), then draw from any thread.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <memory>
#include <unordered_map>

struct CGlyph {
    QImage coverage; // 8-bit coverage, a cell of advance x line height, baseline at the set's ascent
    int advance = 0;
};

class CGlyphSet {
public:
    // Renders printable ASCII, Latin-1 and the extra characters in the font (antialiased).
    static std::shared_ptr<const CGlyphSet> Render(const QFont& font, const QString& extraCharacters = QString());

    // The glyph of the character; the space's when the set lacks it (null only for an empty set).
    const CGlyph* Find(char16_t c) const;
    // Sum of the advances.
    int TextWidth(const QString& text) const;
    // True when every character of the text has its own glyph.
    bool Covers(const QString& text) const;

    int lineHeight = 0;
    int ascent = 0;

private:
    std::unordered_map<char16_t, CGlyph> m_glyphs;
};

// A process-wide cache of glyph sets by font and extra characters. A set missing from the cache is
// rendered by the caller's thread, or for a CBackgroundStep's work by the user-interface thread: call it
// while configuring, so that the streaming threads later only find.
std::shared_ptr<const CGlyphSet> GetGlyphSet(const QFont& font, const QString& extraCharacters = QString());

// A bold, antialiased font sized as a logical font height: a positive height is the cell height (ascent
// plus descent; 1.1328 em for the Liberation faces that stand in for Arial and Courier New), a negative
// height the character height in pixels.
QFont PanelFont(const QString& face, int logicalHeight);

enum class GlyphPaint {
    OverBlack, // the cell's pixels become colour x coverage (text on an opaque black panel)
    Blend,     // colour blended over the image by coverage; the image's alpha is kept
};

// Draws the text with its top-left cell corner at (x, y) onto an RGB32/ARGB32 image, clipped to it.
// Returns the x after the last character.
int DrawGlyphText(QImage& target, int x, int y, const QString& text, QColor colour, const CGlyphSet& set,
                  GlyphPaint paint = GlyphPaint::OverBlack);
