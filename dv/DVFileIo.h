#pragma once
// The file calls of the DV model, in one place: open, read, seek, write, positioned read.
#include <QString>
#include <cstdint>

using DVFileHandle = int; // an open file descriptor
constexpr DVFileHandle kNoFile = -1;

namespace dvio {

enum class Origin { Begin = 0, Current = 1, End = 2 };

// Opens an existing file for reading (shared) or for reading and writing (exclusive: refused while
// another holder has it open for writing). kNoFile on failure, errno kept.
DVFileHandle OpenRead(const QString& path);
DVFileHandle OpenReadWrite(const QString& path);
// Creates or truncates a file for writing. kNoFile on failure.
DVFileHandle Create(const QString& path);
void Close(DVFileHandle h);

// Bytes read (0 on failure); *error is set on a platform failure, *shortRead when fewer arrived.
uint32_t Read(DVFileHandle h, void* buf, uint32_t count, bool* error = nullptr, bool* shortRead = nullptr);
// Positioned read that leaves the file position alone; bytes read or -1.
int64_t ReadAt(DVFileHandle h, void* buf, uint64_t count, int64_t pos);
// New position or -1.
int64_t Seek(DVFileHandle h, int64_t distance, Origin origin);
// Bytes written (0 on failure).
uint32_t Write(DVFileHandle h, const void* buf, uint32_t count);
int64_t Size(DVFileHandle h);
// True when both handles name the same file.
bool SameFile(DVFileHandle a, DVFileHandle b);
// True when the path names the file open under the handle.
bool SameFile(DVFileHandle a, const QString& path);

} // namespace dvio
