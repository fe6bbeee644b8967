/*
 * Rasterises a font into 8-bit coverage cells, one per character, and later draws text by
 * combining those cells with a colour directly in an image's pixel memory. CGlyphSet::Render does
 * the rasterising, GetGlyphSet keeps its results in a mutex-guarded cache for the life of the
 * process, and DrawGlyphText reads finished cells only. Sets are handed out as shared pointers to
 * const, so several threads can draw from one set without a lock.
 */
#include "foundation/GlyphText.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "foundation/BackgroundStep.h"
#include "foundation/PixelBlend.h"

std::shared_ptr<const CGlyphSet> CGlyphSet::Render(const QFont& font, const QString& extraCharacters)
{
    auto set = std::make_shared<CGlyphSet>();
    const QFontMetrics fm(font);
    // At least 1, as is each advance below: a QImage with a zero side is null and could not be
    // painted on.
    set->lineHeight = std::max(1, fm.height());
    set->ascent = fm.ascent();
    QString chars;
    for (char16_t c = 0x20; c < 0x7F; ++c) chars += QChar(c);
    // 0x7F to 0x9F are control characters and get no cell.
    for (char16_t c = 0xA0; c <= 0xFF; ++c) chars += QChar(c);
    chars += extraCharacters;
    for (QChar qc : chars) {
        const char16_t c = qc.unicode();
        // Repeats among the extra characters are skipped. The map is keyed by single UTF-16 units,
        // so a character outside the basic plane has no cell, and its two halves are later drawn
        // as two spaces.
        if (set->m_glyphs.count(c) || qc.isSurrogate()) continue;
        const QString text{qc};
        CGlyph g;
        g.advance = std::max(1, fm.horizontalAdvance(text));
        QImage cell(g.advance, set->lineHeight, QImage::Format_RGB32);
        // White text on black makes the grey value the coverage itself: 0 outside the glyph, 255
        // fully inside.
        cell.fill(Qt::black);
        {
            // The enclosing block ends the painter before the cell is converted.
            QPainter p(&cell);
            p.setRenderHint(QPainter::TextAntialiasing, true);
            p.setFont(font);
            p.setPen(Qt::white);
            p.drawText(0, fm.ascent(), text);
        }
        g.coverage = cell.convertToFormat(QImage::Format_Grayscale8);
        set->m_glyphs.emplace(c, std::move(g));
    }
    return set;
}

const CGlyph* CGlyphSet::Find(char16_t c) const
{
    auto it = m_glyphs.find(c);
    if (it == m_glyphs.end()) it = m_glyphs.find(u' ');
    return it == m_glyphs.end() ? nullptr : &it->second;
}

// Looks characters up with the same fallback as DrawGlyphText, so the width equals the distance
// that function moves x.
int CGlyphSet::TextWidth(const QString& text) const
{
    int w = 0;
    for (QChar qc : text)
        if (const CGlyph* g = Find(qc.unicode())) w += g->advance;
    return w;
}

bool CGlyphSet::Covers(const QString& text) const
{
    // Bypasses Find, whose fallback to the space would hide a missing glyph. Empty text counts as
    // covered.
    return std::all_of(text.begin(), text.end(), [&](QChar qc) { return m_glyphs.count(qc.unicode()) > 0; });
}

QFont PanelFont(const QString& face, int logicalHeight)
{
    constexpr double kCellToEm = 1.1328;
    QFont font(face);
    // A height of 20 gives int(17.66 + 0.5) = 18 pixels, and -20 gives 20. Zero takes the second
    // branch and becomes 1.
    font.setPixelSize(logicalHeight > 0 ? std::max(1, int(logicalHeight / kCellToEm + 0.5)) : std::max(1, -logicalHeight));
    font.setWeight(QFont::Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

std::shared_ptr<const CGlyphSet> GetGlyphSet(const QFont& font, const QString& extraCharacters)
{
    static std::mutex lock;
    static std::unordered_map<QString, std::shared_ptr<const CGlyphSet>> cache; // guarded by lock
    // The null character keeps the end of the font key from running into the extra characters.
    const QString key = font.key() + QChar(0) + extraCharacters;
    {
        // The lock is let go before rendering: the window's thread may need it for a lookup of its
        // own while this thread waits for it.
        std::lock_guard lk(lock);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    // Fonts are rendered on the window's thread: a job set up on a thread of its own asks that thread for the
    // set. Let go by an owner that waits for it, the step renders the set itself (the window's thread is
    // then held in that wait).
    std::shared_ptr<const CGlyphSet> set;
    const auto render = [&] { set = CGlyphSet::Render(font, extraCharacters); };
    if (!CBackgroundStep::OnWindowThread(render)) render();
    std::lock_guard lk(lock);
    // If two threads rendered the same key, emplace keeps the first set and both callers get that
    // one.
    return cache.emplace(key, std::move(set)).first->second;
}

namespace {

// One glyph cell onto the target rows, clipped. Blending with a coverage of 0 leaves a pixel as it was,
// so the rows are worked through without a branch per pixel.
template <GlyphPaint kPaint>
void PaintGlyph(uchar* bits, qsizetype bpl, int W, int H, int x, int y, const QImage& coverage, uint32_t r,
                uint32_t g, uint32_t b)
{
    // Clips in cell coordinates: with x = -3, a 10-wide cell is drawn from column 3, which lands
    // on pixel 0 of the row.
    const int c0 = std::max(0, -x), c1 = std::min(coverage.width(), W - x);
    const int r0 = std::max(0, -y), r1 = std::min(coverage.height(), H - y);
    if (c0 >= c1) return;
    const uchar* cells = coverage.constBits();
    const qsizetype cellLine = coverage.bytesPerLine();
    for (int row = r0; row < r1; ++row) {
        const uchar* cov = cells + row * cellLine;
        auto* dst = reinterpret_cast<QRgb*>(bits + (y + row) * bpl) + x;
        for (int col = c0; col < c1; ++col) {
            const uint32_t v = cov[col];
            if constexpr (kPaint == GlyphPaint::OverBlack) {
                dst[col] = 0xFF000000u | Div255(r * v) << 16 | Div255(g * v) << 8 | Div255(b * v);
            } else {
                const uint32_t iv = 255 - v, px = dst[col];
                // The weights v and 255 - v add up to 255, so a channel's sum is at most 255 * 255
                // and cannot spill into its neighbour after the division.
                dst[col] = (px & 0xFF000000u) | Div255(r * v + (px >> 16 & 0xFF) * iv) << 16 |
                           Div255(g * v + (px >> 8 & 0xFF) * iv) << 8 | Div255(b * v + (px & 0xFF) * iv);
            }
        }
    }
}

} // namespace

int DrawGlyphText(QImage& target, int x, int y, const QString& text, QColor colour, const CGlyphSet& set,
                  GlyphPaint paint)
{
    if (target.isNull() || target.depth() != 32) return x;
    const uint32_t r = uint32_t(colour.red()), g = uint32_t(colour.green()), b = uint32_t(colour.blue());
    const int W = target.width(), H = target.height();
    uchar* bits = nullptr; // detached once, on the first glyph that reaches the target
    const qsizetype bpl = target.bytesPerLine();
    for (QChar qc : text) {
        const CGlyph* gl = set.Find(qc.unicode());
        if (!gl) continue;
        const int cw = gl->coverage.width();
        if (x < W && x + cw > 0 && y < H && y + gl->coverage.height() > 0) {
            if (!bits) bits = target.bits();
            if (paint == GlyphPaint::OverBlack)
                PaintGlyph<GlyphPaint::OverBlack>(bits, bpl, W, H, x, y, gl->coverage, r, g, b);
            else
                PaintGlyph<GlyphPaint::Blend>(bits, bpl, W, H, x, y, gl->coverage, r, g, b);
        }
        // Clipped glyphs advance x too, so later characters and the returned position do not
        // depend on what was visible.
        x += gl->advance;
    }
    return x;
}
