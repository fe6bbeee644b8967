#pragma once
// Where the AVI writer puts its bytes: a positional sink, because the header and the list sizes are
// written over once the data behind them is known.
#include <QString>
#include <cstddef>
#include <cstdint>

namespace vokt::avi {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes size bytes at the absolute position pos; false when not all of them could be written.
    virtual bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) = 0;
};

// A file created (or truncated) for writing.
class FileByteSink : public ByteSink {
public:
    FileByteSink() = default;
    ~FileByteSink() override;
    FileByteSink(const FileByteSink&) = delete;
    FileByteSink& operator=(const FileByteSink&) = delete;

    // Creates or truncates the file; false with errno kept when it cannot be opened.
    bool Open(const QString& path);
    bool IsOpen() const { return m_fd >= 0; }
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override;
    // Closes the file; false when the close reported a failure (a late write error).
    bool Close();
    // errno of the last failure, 0 when none.
    int LastError() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

} // namespace vokt::avi
