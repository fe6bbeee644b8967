#pragma once
// A small AVI reader: the stream headers and formats, the chunk table of every stream from the
// OpenDML indexes (or the legacy 'idx1'), and the top-level chunks of each RIFF. It checks every
// size against its parent and caps every count before allocating, so a damaged file gives an error
// and never a crash. Used to check and convert the files the AVI writer makes.
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vokt::avi {

// Random access to the bytes of a file or a buffer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to n bytes at pos; returns the count read (short at the end or on a failure).
    virtual size_t ReadAt(uint64_t pos, uint8_t* buf, size_t n) = 0;
};

class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    size_t ReadAt(uint64_t pos, uint8_t* buf, size_t n) override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

class FileByteSource : public ByteSource {
public:
    ~FileByteSource() override;
    bool Open(const QString& path);
    uint64_t Size() const override { return m_size; }
    size_t ReadAt(uint64_t pos, uint8_t* buf, size_t n) override;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

struct AviChunkRef {
    uint64_t dataPos = 0; // first data byte
    uint32_t size = 0;
    bool key = true;
};

struct AviStreamHeader {
    uint32_t type = 0;
    uint32_t handler = 0;
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t length = 0;
    uint32_t sampleSize = 0;
    std::vector<uint8_t> format; // 'strf'
    uint32_t chunkId = 0;
    bool hasSuperIndex = false;
    std::vector<AviChunkRef> chunks;
};

struct AviTopChunk {
    int riff = 0;          // 0 for the "AVI " RIFF, 1.. for "AVIX"
    uint32_t id = 0;       // chunk identifier ('LIST' for lists)
    uint32_t listType = 0; // list type, 0 for plain chunks
    uint64_t offset = 0;   // of the chunk header
    uint32_t size = 0;     // as stored
};

class AviReader {
public:
    // Parses the file; false with Error() set when it is not a readable AVI.
    bool Open(ByteSource& src);
    const std::string& Error() const { return m_error; }

    uint32_t MicroSecPerFrame() const { return m_usPerFrame; }
    uint32_t TotalFramesFirstRiff() const { return m_totalFramesAvih; }
    uint32_t TotalFramesOdml() const { return m_totalFramesOdml; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    bool UsedLegacyIndex() const { return m_usedLegacy; }
    const std::vector<AviStreamHeader>& Streams() const { return m_streams; }
    const std::vector<AviTopChunk>& TopChunks() const { return m_top; }
    // Reads one chunk's data of a stream; false on a short read.
    bool ReadChunk(int stream, size_t index, std::vector<uint8_t>& out);

private:
    bool ParseHeaderList(uint64_t pos, uint64_t end);
    bool ParseStreamList(uint64_t pos, uint64_t end, AviStreamHeader& s, uint64_t& indxPos, uint32_t& indxSize);
    bool ReadSuperIndex(AviStreamHeader& s, uint64_t pos, uint32_t size);
    bool ReadStandardIndex(AviStreamHeader& s, uint64_t pos, uint32_t size);
    bool ReadLegacyIndex(uint64_t pos, uint32_t size, uint64_t moviData);
    bool Fail(const std::string& why);
    bool Read(uint64_t pos, uint8_t* buf, size_t n);

    ByteSource* m_src = nullptr;
    std::string m_error;
    uint32_t m_usPerFrame = 0, m_totalFramesAvih = 0, m_totalFramesOdml = 0, m_width = 0, m_height = 0;
    bool m_usedLegacy = false;
    std::vector<AviStreamHeader> m_streams;
    std::vector<AviTopChunk> m_top;
};

} // namespace vokt::avi
