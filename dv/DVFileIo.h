#pragma once
// The file calls of the DV model in one place, over the shared file functions: the exclusive
// read-write open the in-place editors need, shared read opens that such an open can see, and
// counted reads and writes that keep the shared status flags current.
#include <QString>
#include <cstdint>

#include "foundation/FileAccess.h"

using DVFileHandle = FileHandle;
constexpr DVFileHandle kNoFile = nullptr;

namespace dvio {

enum class Origin { Begin = 0, Current = 1, End = 2 };

// Opens an existing regular file for reading; other readers are welcome, and an exclusive open elsewhere
// (an output made over it, an in-place editor) is refused while this one lives.
DVFileHandle OpenRead(const QString& path);
// Opens an existing regular file for reading and writing, exclusively: refused while any other open of
// the program holds it. Null on failure, with the last error. New outputs use CNewOutputFile instead.
DVFileHandle OpenReadWrite(const QString& path);
void Close(DVFileHandle h);

// Bytes read (0 on failure); *error on a platform failure, *shortRead when fewer arrived.
uint32_t Read(DVFileHandle h, void* buf, uint32_t count, bool* error = nullptr, bool* shortRead = nullptr);
// Positioned read that leaves the file position alone; bytes read or -1.
int64_t ReadAt(DVFileHandle h, void* buf, uint64_t count, int64_t pos);
// New position or -1.
int64_t Seek(DVFileHandle h, int64_t distance, Origin origin);
// Bytes written (0 on failure).
uint32_t Write(DVFileHandle h, const void* buf, uint32_t count);
int64_t Size(DVFileHandle h);
// True when the path names the file open under the handle.
bool SameFile(DVFileHandle a, const QString& path);

} // namespace dvio
