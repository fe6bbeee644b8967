#include "foundation/PanelPages.h"

#include <QColor>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/GlyphText.h"
#include "platform/codecs/ImagePicture.h"

namespace
{

// The cells a text's glyphs cover, drawn with its top-left corner at (x, y).
QRect TextCells(int x, int y, const QString &text, const CGlyphSet &set)
{
    QRect r;
    for (QChar qc : text) {
        const CGlyph *g = set.Find(qc.unicode());
        if (!g)
            continue;
        r = r.united(QRect(x, y, g->coverage.width(), g->coverage.height()));
        x += g->advance;
    }
    return r;
}

} // namespace

void CPanelPages::Reset(QSize size)
{
    m_size = size;
    m_pages.clear();
    m_page = 0;
    m_previousValid = false;
}

const QImage &CPanelPages::Image() const
{
    static const QImage none;
    return m_pages.empty() ? none : m_pages[m_page].image;
}

std::vector<QString> CPanelPages::DrawnTexts() const
{
    std::vector<QString> texts;
    if (m_previousValid)
        for (const Drawn &d : m_previous)
            texts.push_back(d.text.text);
    return texts;
}

CPanelPages::Page *CPanelPages::FreePage()
{
    // Only this object hands its images out, so one it alone holds stays so until it hands it out again.
    for (size_t k = 0; k < m_pages.size(); ++k) {
        const size_t i = (m_page + k) % m_pages.size();
        if (m_pages[i].image.isDetached()) {
            // What the last holder did with the image comes before what is drawn on it now.
            std::atomic_thread_fence(std::memory_order_acquire);
            return &m_pages[m_page = i];
        }
    }
    if (m_pages.size() < kMaxPages && !m_size.isEmpty()) {
        QImage image(m_size, QImage::Format_RGB32);
        if (!image.isNull()) {
            m_pages.push_back(Page{std::move(image), {}, false});
            return &m_pages[m_page = m_pages.size() - 1];
        }
    }
    return m_pages.empty() ? nullptr : &m_pages[m_page];
}

bool CPanelPages::NeedsWhole(const std::vector<Drawn> &now, const std::vector<Drawn> &was, std::vector<size_t> &changed)
{
    changed.clear();
    if (now.size() != was.size())
        return true;
    for (size_t i = 0; i < now.size(); ++i) {
        const Text &a = now[i].text, &b = was[i].text;
        if (a.x != b.x || a.y != b.y || a.set != b.set)
            return true;
        if (a.text != b.text || a.colour != b.colour)
            changed.push_back(i);
    }
    for (size_t i : changed) {
        const QRect area = now[i].cells.united(was[i].cells);
        for (size_t j = 0; j < now.size(); ++j)
            if (j != i && (area.intersects(now[j].cells) || area.intersects(was[j].cells)))
                return true;
    }
    return false;
}

bool CPanelPages::Draw(std::vector<Text> texts)
{
    Page *page = FreePage();
    if (!page)
        return false;
    std::vector<Drawn> now;
    now.reserve(texts.size());
    for (Text &t : texts)
        if (t.set) {
            const QRect cells = TextCells(t.x, t.y, t.text, *t.set);
            now.push_back({std::move(t), cells});
        }
    QImage &image = page->image;
    const std::vector<Drawn> &was = page->drawn;
    // Glyphs are drawn over black (each cell's pixels set outright), so a text whose cells meet no other
    // text's is redrawn alone over its old and new cells made black, to the same pixels.
    std::vector<size_t> changed;
    const bool whole = !page->valid || NeedsWhole(now, was, changed);
    auto draw = [&](const Text &t) { DrawGlyphText(image, t.x, t.y, t.text, QColor::fromRgb(t.colour), *t.set); };
    if (whole) {
        image.fill(Qt::black);
        for (const Drawn &d : now)
            draw(d.text);
    } else {
        for (size_t i : changed) {
            const QRect area = now[i].cells.united(was[i].cells).intersected(image.rect());
            for (int y = area.top(); y <= area.bottom(); ++y)
                std::fill_n(reinterpret_cast<QRgb *>(image.scanLine(y)) + area.left(), area.width(), 0xFF000000u);
            draw(now[i].text);
        }
    }
    page->drawn = now;
    page->valid = true;
    // What changed since the frame before, whichever image that went on.
    ++m_serial;
    if (!m_previousValid || NeedsWhole(now, m_previous, changed)) {
        m_changed = image.rect();
    } else {
        m_changed = QRect();
        for (size_t i : changed)
            m_changed = m_changed.united(now[i].cells.united(m_previous[i].cells));
        m_changed = m_changed.intersected(image.rect());
    }
    m_previous = std::move(now);
    m_previousValid = true;
    return true;
}

void CPanelPages::CopyOutBottomUp(uint8_t *dst, size_t capacity, int width, int height) const
{
    if (!dst)
        return;
    const size_t rowBytes = size_t(std::max(0, width)) * 4;
    const int rows = std::max(0, height);
    const QImage &image = Image();
    if (image.isNull() || image.width() != width || image.height() != rows) {
        std::memset(dst, 0, std::min(rowBytes * size_t(rows), capacity));
        return;
    }
    for (int r = 0; r < rows; ++r) {
        const size_t at = size_t(r) * rowBytes;
        if (at + rowBytes > capacity)
            break;
        std::memcpy(dst + at, image.constScanLine(rows - 1 - r), rowBytes);
    }
}

bool CPanelPages::HandOver(IMediaSample *out, const CMediaType &type) const
{
    return vokt::codecs::HandImageOver(out, type, Image(), m_serial, m_changed);
}
