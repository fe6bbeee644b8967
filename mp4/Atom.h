#pragma once
// The box tree of MP4 and MOV files: a random-access byte source and the boxes inside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mp4/Mp4Bytes.h"
#include "platform/Types.h"

// Result of a read that crossed the end of the readable data: the missing bytes were zero-filled.
constexpr HRESULT MP4_E_SHORT_READ = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

// A random-access source of bytes: a file, the demultiplexer's input, or a box inside another source.
class AtomReader
{
public:
    virtual ~AtomReader() = default;
    // 0 on success, a failure code otherwise. A read that crosses the end is zero-filled past the end and
    // answers MP4_E_SHORT_READ.
    virtual HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) = 0;
    virtual int64_t GetLength() = 0;
    virtual bool IsLoaded() = 0;
    // The whole data in memory, or nullptr. Every non-null result is paired with one ReleaseData.
    virtual const uint8_t *LoadData() = 0;
    virtual void ReleaseData() = 0;
};

// An AtomReader over bytes held in memory (tests, fuzzing, and small copies).
class MemoryAtomReader : public AtomReader
{
public:
    explicit MemoryAtomReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    MemoryAtomReader(const uint8_t *data, size_t size) : m_bytes(data, data + size) {}
    HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) override;
    int64_t GetLength() override { return int64_t(m_bytes.size()); }
    bool IsLoaded() override { return true; }
    const uint8_t *LoadData() override { return m_bytes.data(); }
    void ReleaseData() override {}
    const std::vector<uint8_t> &Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

class Atom : public AtomReader, public std::enable_shared_from_this<Atom>
{
public:
    Atom(AtomReader *parent, int64_t offset, int64_t size, uint32_t type, uint32_t headerSize);
    // A root box spanning the whole reader: offset 0, type 0, header size 0.
    static std::shared_ptr<Atom> CreateRoot(AtomReader *reader);
    ~Atom() override;

    // Offsets are relative to the box's first header byte. A read that crosses the box's end reads what
    // lies inside, zero-fills the rest and answers MP4_E_SHORT_READ.
    HRESULT ReadAt(int64_t offset, int32_t length, uint8_t *buffer) override;
    int64_t GetLength() override { return m_size; }
    bool IsLoaded() override;
    // Pointer to the first header byte; nullptr for boxes of 2^31 bytes or more.
    const uint8_t *LoadData() override;
    void ReleaseData() override;

    uint32_t GetType() const { return m_type; }
    uint32_t GetHeaderSize() const { return m_headerSize; }
    int64_t GetOffset() const { return m_offset; }
    int GetChildCount();
    Atom *GetChild(int index);
    Atom *FindChild(uint32_t type);
    // Appends the children found from payload offset start on.
    void ScanChildren(int64_t start);

private:
    AtomReader *m_parent;
    int64_t m_offset;
    int64_t m_size;
    uint32_t m_headerSize;
    uint32_t m_type;
    std::shared_ptr<std::vector<uint8_t>> m_buffer; // own copy of the whole box once loaded
    std::atomic<int32_t> m_lockCount{0};
    std::mutex m_loadLock; // guards m_buffer while it is created or released
    std::vector<std::shared_ptr<Atom>> m_children;
    bool m_scanned = false; // a box found empty once is not scanned again from its payload start
};

// Holds one box loaded for its lifetime and gives bounded views of it.
class LoadedBox
{
public:
    LoadedBox() = default;
    explicit LoadedBox(Atom *box);
    LoadedBox(LoadedBox &&o) noexcept;
    LoadedBox &operator=(LoadedBox &&o) noexcept;
    LoadedBox(const LoadedBox &) = delete;
    LoadedBox &operator=(const LoadedBox &) = delete;
    ~LoadedBox() { Reset(); }

    void Reset();
    bool IsValid() const { return m_data != nullptr; }
    Atom *Box() const { return m_box; }
    // The box's bytes after its header; empty when the box could not be loaded or is shorter than its header.
    mp4::ByteView Payload() const;

private:
    Atom *m_box = nullptr;
    const uint8_t *m_data = nullptr;
};
