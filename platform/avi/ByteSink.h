#pragma once
// Where the AVI writer puts its bytes: a positional sink, because the header and the list sizes are
// written over once the data behind them is known.
#include <QString>
#include <cstddef>
#include <cstdint>

#include "platform/NewOutputFile.h"

namespace vokt::avi {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes size bytes at the absolute position pos; false when not all of them could be written.
    virtual bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) = 0;
    // Writes `head` and then `data` from pos; a sink that can sends both in one write.
    virtual bool WriteJoinedAt(uint64_t pos, const uint8_t* head, size_t headSize, const uint8_t* data, size_t size)
    {
        return WriteAt(pos, head, headSize) && WriteAt(pos + headSize, data, size);
    }
};

// A new output file (see platform/NewOutputFile.h): the path gets the file only at Commit, after a
// finished write; a sink destroyed without it removes what it wrote and leaves the path as it was.
class FileByteSink : public ByteSink {
public:
    FileByteSink() = default;
    FileByteSink(const FileByteSink&) = delete;
    FileByteSink& operator=(const FileByteSink&) = delete;

    // Starts the new file; false with LastError() when it cannot be made.
    bool Open(const QString& path);
    bool IsOpen() const { return m_file.IsOpen(); }
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override;
    bool WriteJoinedAt(uint64_t pos, const uint8_t* head, size_t headSize, const uint8_t* data, size_t size) override;
    // Gives the finished file its name; false (the path as it was) when a write had failed or the
    // flush, close or rename fails.
    bool Commit();
    // Removes the file being written.
    void Discard() { m_file.Discard(); }
    // errno of the last failure, 0 when none.
    int LastError() const { return m_error; }

private:
    CNewOutputFile m_file;
    bool m_failed = false;
    int m_error = 0;
};

} // namespace vokt::avi
