/*
 * Turns a flat byte source into a tree of boxes, each of which is itself a source for the boxes
 * inside it. A read adds the box's offset and passes to the parent, level by level, unless the box
 * or something above it is in memory, when the bytes are copied from there. Loading prefers memory
 * the parent already holds and otherwise fills a counted private buffer, so each successful load
 * needs its release. Children are found on first request and keep a plain pointer to their parent,
 * which must outlive them.
 */
#include "mp4/Atom.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

HRESULT MemoryAtomReader::ReadAt(int64_t offset, int32_t length, uint8_t *buffer)
{
    if (length < 0 || offset < 0)
        return E_INVALIDARG;
    int64_t size = int64_t(m_bytes.size());
    // Comparing with size - offset avoids overflow in offset + length. With 10 bytes, offset 6 and
    // length 8, 4 bytes are copied and 4 zeroed.
    int64_t avail = offset >= size ? 0 : std::min<int64_t>(length, size - offset);
    if (avail > 0)
        std::memcpy(buffer, m_bytes.data() + offset, size_t(avail));
    if (avail < length) {
        std::memset(buffer + avail, 0, size_t(length - avail));
        return MP4_E_SHORT_READ;
    }
    return S_OK;
}

Atom::Atom(AtomReader *parent, int64_t offset, int64_t size, uint32_t type, uint32_t headerSize)
    : m_parent(parent), m_offset(offset), m_size(size), m_headerSize(headerSize), m_type(type)
{
}

std::shared_ptr<Atom> Atom::CreateRoot(AtomReader *reader)
{
    // A negative length becomes an empty root, in which the scan finds no children.
    int64_t len = reader->GetLength();
    return std::make_shared<Atom>(reader, 0, len < 0 ? 0 : len, 0u, 0u);
}

Atom::~Atom() = default;

bool Atom::IsLoaded()
{
    return m_lockCount.load() > 0 || m_parent->IsLoaded();
}

HRESULT Atom::ReadAt(int64_t offset, int32_t length, uint8_t *buffer)
{
    if (length < 0 || offset < 0)
        return E_INVALIDARG;
    if (length == 0)
        return S_OK;
    int64_t inside = offset >= m_size ? 0 : std::min<int64_t>(length, m_size - offset);
    HRESULT hr = S_OK;
    if (inside > 0) {
        if (IsLoaded()) {
            const uint8_t *p = LoadData();
            if (p) {
                std::memcpy(buffer, p + offset, size_t(inside));
                ReleaseData();
            } else {
                // Boxes too large to load still get their bytes straight from the parent.
                hr = m_parent->ReadAt(offset + m_offset, int32_t(inside), buffer);
            }
        } else {
            hr = m_parent->ReadAt(offset + m_offset, int32_t(inside), buffer);
        }
    }
    if (inside < length) {
        std::memset(buffer + inside, 0, size_t(length - inside));
        // A failure from the parent is kept rather than replaced by the short-read code.
        if (SUCCEEDED(hr))
            hr = MP4_E_SHORT_READ;
    }
    return hr;
}

const uint8_t *Atom::LoadData()
{
    if (m_size >= (int64_t(1) << 31))
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_loadLock);
        if (m_buffer) {
            ++m_lockCount;
            return m_buffer->data();
        }
    }
    // No own count is taken here: m_buffer stays null, which is how ReleaseData knows to pass the
    // release upward.
    if (m_parent->IsLoaded() && m_offset < (int64_t(1) << 31) - 1) {
        const uint8_t *p = m_parent->LoadData();
        if (p)
            return p + m_offset;
    }
    std::lock_guard<std::mutex> lock(m_loadLock);
    // Checked again because another thread may have filled the buffer since the lock was dropped
    // above.
    if (!m_buffer) {
        auto buf = std::make_shared<std::vector<uint8_t>>();
        try {
            buf->resize(size_t(m_size) + 1); // never empty, so data() is a valid pointer
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        // Not through our own ReadAt: that would consult IsLoaded and recurse.
        if (m_size > 0)
            m_parent->ReadAt(m_offset, int32_t(m_size), buf->data());
        m_buffer = std::move(buf);
    }
    ++m_lockCount;
    return m_buffer->data();
}

void Atom::ReleaseData()
{
    // Declared outside the locked block so that the buffer is freed after the mutex is released.
    std::shared_ptr<std::vector<uint8_t>> drop;
    {
        std::lock_guard<std::mutex> lock(m_loadLock);
        if (!m_buffer) {
            // Served from the parent's memory: give the parent's load back.
            m_parent->ReleaseData();
            return;
        }
        if (--m_lockCount == 0)
            drop = std::move(m_buffer);
    }
}

int Atom::GetChildCount()
{
    if (!m_scanned)
        ScanChildren(0);
    return int(m_children.size());
}

Atom *Atom::GetChild(int index)
{
    if (index < 0 || index >= GetChildCount())
        return nullptr;
    return m_children[size_t(index)].get();
}

Atom *Atom::FindChild(uint32_t type)
{
    int n = GetChildCount();
    for (int i = 0; i < n; ++i)
        if (m_children[size_t(i)]->GetType() == type)
            return m_children[size_t(i)].get();
    return nullptr;
}

// Does not clear earlier results, so a second call appends the same boxes again. A caller needing
// a start other than 0 must call this before GetChildCount, GetChild or FindChild, which scan from
// 0 if no scan has run.
void Atom::ScanChildren(int64_t start)
{
    m_scanned = true;
    if (start < 0)
        return;
    int64_t pos = start + m_headerSize;
    while (pos < m_size) {
        // A box header needs 8 bytes; fewer left over are padding, not a box.
        if (m_size - pos < 8)
            break;
        uint8_t h[16];
        if (FAILED(ReadAt(pos, 8, h)))
            break;
        uint32_t size32 = mp4::Be32(h);
        uint32_t type = mp4::Be32(h + 4);
        uint32_t header = 8;
        int64_t size;
        // Size 1 means the real size is in the 8 bytes after the type, making the header 16 bytes;
        // size 0 means the box runs to the end of its parent.
        if (size32 == 1) {
            if (m_size - pos < 16 || FAILED(ReadAt(pos + 8, 8, h + 8)))
                break;
            size = int64_t(mp4::Be64(h + 8));
            header = 16;
        } else if (size32 == 0) {
            size = m_size - pos;
        } else {
            size = size32;
        }
        if (size < 0)
            break;
        // A 64-bit size of 0 (or any size that does not advance) would loop forever.
        if (size == 0)
            break;
        // A box reaching past its parent ends the scan; the children already found stay.
        if (size > m_size - pos)
            break;
        m_children.push_back(std::make_shared<Atom>(this, pos, size, type, header));
        pos += size;
    }
}

LoadedBox::LoadedBox(Atom *box) : m_box(box)
{
    if (m_box)
        m_data = m_box->LoadData();
    // Keeps both members set or both null, so a failed load is never released.
    if (!m_data)
        m_box = nullptr;
}

LoadedBox::LoadedBox(LoadedBox &&o) noexcept
    : m_box(std::exchange(o.m_box, nullptr)), m_data(std::exchange(o.m_data, nullptr))
{
}

LoadedBox &LoadedBox::operator=(LoadedBox &&o) noexcept
{
    if (this != &o) {
        // Gives back the box held so far before taking over the other's; the source is left empty,
        // so the load is released once.
        Reset();
        m_box = std::exchange(o.m_box, nullptr);
        m_data = std::exchange(o.m_data, nullptr);
    }
    return *this;
}

void LoadedBox::Reset()
{
    if (m_box && m_data)
        m_box->ReleaseData();
    m_box = nullptr;
    m_data = nullptr;
}

mp4::ByteView LoadedBox::Payload() const
{
    if (!m_data)
        return {};
    int64_t size = m_box->GetLength();
    int64_t header = m_box->GetHeaderSize();
    // The scan accepts sizes below the header, such as 4 with a header of 8, and the subtraction
    // would then wrap to a huge size_t.
    if (size < header)
        return {};
    return mp4::ByteView{m_data + header, size_t(size - header)};
}
