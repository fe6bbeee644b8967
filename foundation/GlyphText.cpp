#include "foundation/GlyphText.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <mutex>

std::shared_ptr<const CGlyphSet> CGlyphSet::Render(const QFont& font, const QString& extraCharacters)
{
    auto set = std::make_shared<CGlyphSet>();
    const QFontMetrics fm(font);
    set->lineHeight = std::max(1, fm.height());
    set->ascent = fm.ascent();
    QString chars;
    for (char16_t c = 0x20; c < 0x7F; ++c) chars += QChar(c);
    for (char16_t c = 0xA0; c <= 0xFF; ++c) chars += QChar(c);
    chars += extraCharacters;
    for (QChar qc : chars) {
        const char16_t c = qc.unicode();
        if (set->m_glyphs.count(c) || qc.isSurrogate()) continue;
        const QString text{qc};
        CGlyph g;
        g.advance = std::max(1, fm.horizontalAdvance(text));
        QImage cell(g.advance, set->lineHeight, QImage::Format_RGB32);
        cell.fill(Qt::black);
        {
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

int CGlyphSet::TextWidth(const QString& text) const
{
    int w = 0;
    for (QChar qc : text)
        if (const CGlyph* g = Find(qc.unicode())) w += g->advance;
    return w;
}

bool CGlyphSet::Covers(const QString& text) const
{
    return std::all_of(text.begin(), text.end(), [&](QChar qc) { return m_glyphs.count(qc.unicode()) > 0; });
}

QFont PanelFont(const QString& face, int logicalHeight)
{
    constexpr double kCellToEm = 1.1328;
    QFont font(face);
    font.setPixelSize(logicalHeight > 0 ? std::max(1, int(logicalHeight / kCellToEm + 0.5)) : std::max(1, -logicalHeight));
    font.setWeight(QFont::Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

std::shared_ptr<const CGlyphSet> GetGlyphSet(const QFont& font, const QString& extraCharacters)
{
    static std::mutex lock;
    static std::unordered_map<QString, std::shared_ptr<const CGlyphSet>> cache; // guarded by lock
    const QString key = font.key() + QChar(0) + extraCharacters;
    {
        std::lock_guard lk(lock);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    auto set = CGlyphSet::Render(font, extraCharacters);
    std::lock_guard lk(lock);
    return cache.emplace(key, std::move(set)).first->second;
}

int DrawGlyphText(QImage& target, int x, int y, const QString& text, QColor colour, const CGlyphSet& set,
                  GlyphPaint paint)
{
    if (target.isNull() || target.depth() != 32) return x;
    const int r = colour.red(), g = colour.green(), b = colour.blue();
    const int W = target.width(), H = target.height();
    for (QChar qc : text) {
        const CGlyph* gl = set.Find(qc.unicode());
        if (!gl) continue;
        const int cw = gl->coverage.width(), ch = gl->coverage.height();
        if (x < W && x + cw > 0) {
            for (int row = std::max(0, -y); row < ch && y + row < H; ++row) {
                const uchar* cov = gl->coverage.constScanLine(row);
                auto* dst = reinterpret_cast<QRgb*>(target.scanLine(y + row));
                for (int col = std::max(0, -x); col < cw && x + col < W; ++col) {
                    const int v = cov[col];
                    QRgb& px = dst[x + col];
                    if (paint == GlyphPaint::OverBlack) {
                        px = qRgb(r * v / 255, g * v / 255, b * v / 255);
                    } else if (v) {
                        const int iv = 255 - v;
                        px = qRgba((r * v + qRed(px) * iv) / 255, (g * v + qGreen(px) * iv) / 255,
                                   (b * v + qBlue(px) * iv) / 255, qAlpha(px));
                    }
                }
            }
        }
        x += gl->advance;
    }
    return x;
}
