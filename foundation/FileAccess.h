#pragma once
// File access used by every reader and writer: null handles instead of invalid ones, plain counts and
// 64-bit positions, and three process-wide status flags describing the latest read or write.
//
// The flags are not per file and not per thread: test one right after your own call; worker threads
// rely on the returned counts. (Atomic only so that threads writing them at once is defined behaviour.) A reason for a
// failure is in GetLastError() (foundation/LastError.h).
#include <QString>

#include <atomic>
#include <memory>

#include "foundation/LastError.h"
#include "platform/Types.h"

// An open file. Null means "no file"; the value is never an invalid descriptor.
struct FileHandleTag;
using FileHandle = FileHandleTag*;

// The descriptor behind a handle (-1 for null) and the handle of a descriptor (null for a negative one).
int FileDescriptor(FileHandle h);
FileHandle FileHandleFromDescriptor(int fd);
// Closes a handle its owner opened; false (and the last error) when the close failed.
bool CloseFileHandle(FileHandle h);

// Closes the handle when it goes out of scope, for owners that hold a file for one scope.
struct FileHandleCloser {
    void operator()(FileHandle h) const { CloseFileHandle(h); }
};
using UniqueFileHandle = std::unique_ptr<FileHandleTag, FileHandleCloser>;

// True when the latest read failed.
extern std::atomic<bool> g_bFileReadError;
// True when the latest write failed.
extern std::atomic<bool> g_bFileWriteError;
// True when the latest read succeeded but met the end of the file before the count asked.
extern std::atomic<bool> g_bFileShortRead;

enum SeekMethod : DWORD { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

// True for a non-empty path the file system knows (a folder, and a dangling symbolic link, count).
bool FileExists(const QString& path);

// A side file written by a camera: the file at path, or else the first file of its folder whose name
// differs from it only in case (cards are read on systems whose names keep their case). Empty when none.
QString FindFileAnyCase(const QString& path);

// Opens an existing regular file for reading, with the sequential-scan hint, and takes a shared lock on
// it so that no "no sharing" open or new output of the program replaces it while it is read. Looks at
// the file type first: a folder, FIFO, socket or device is refused (ERROR_ACCESS_DENIED) without being
// opened, so the call never blocks. Null on failure.
FileHandle OpenFileForRead(const QString& path);

// Creates the file, or truncates an existing one, for writing and reading, without sharing: the open takes
// an exclusive lock on its open file description, and fails (ERROR_SHARING_VIOLATION) without touching
// the file while another open of the program holds it (a reader, a "no sharing" open), in this process or
// another. Null on failure. Not for new outputs: those are written through CNewOutputFile
// (platform/NewOutputFile.h), which keeps the old file until the new one is complete.
FileHandle CreateFileForWrite(const QString& path);

// Reads at the file position. Returns the bytes read, 0 on failure.
// Sets g_bFileReadError and g_bFileShortRead (see the header comment).
DWORD ReadFileBytes(void* buffer, FileHandle h, DWORD count);
// The same at an explicit position, leaving the file position alone (safe for threads sharing a handle).
DWORD ReadFileBytesAt(void* buffer, FileHandle h, DWORD count, LONGLONG position);

// Reads count bytes at position from a descriptor (retrying interrupted and short reads) until the count or
// the end of the file: the bytes read, or -1 with errno set.
ssize_t PreadFully(int fd, uint8_t* buffer, size_t count, int64_t position);

// Moves the file position; returns the new position or -1 on failure.
LONGLONG SeekFile(DWORD method, FileHandle h, LONGLONG distance);

// Writes at the file position. Returns the bytes written, 0 on failure; sets g_bFileWriteError.
DWORD WriteFileBytes(DWORD count, const void* buffer, FileHandle h);
// The same at an explicit position, leaving the file position alone.
DWORD WriteFileBytesAt(DWORD count, const void* buffer, FileHandle h, LONGLONG position);

// Writes the first `characters` UTF-16 units of the text as UTF-8 (the program's 8-bit text encoding).
// 0 characters write nothing and return 0 with g_bFileWriteError clear. Text that cannot be converted
// (an unpaired surrogate, or a pair cut by the count) is a failure: nothing is written, g_bFileWriteError
// is set and the last error is ERROR_NO_UNICODE_TRANSLATION. A failed write keeps its error as the last error.
DWORD WriteFileAnsi(int characters, FileHandle h, const QString& text);

// Empties the file and deletes it. Returns the deletion's result; false, with the file untouched, when
// it cannot be opened the way CreateFileForWrite opens (while another open of the program, a reader
// included, holds it). Not for a failed output of CNewOutputFile: that one removed itself, and the path
// still names the file that was there before. A path that did not exist is created and deleted again, which is true. Only regular files are
// removed: a device or folder path gives false and stays.
bool TruncateAndDeleteFile(const QString& path);

// Sets only the last-write time of an existing file from a local civil time (the TZ database decides
// the offset for that date). False for a missing file, a folder or an impossible date.
bool SetFileWriteTime(const QString& path, int year, int month, int day, int hour, int minute, int second);

// True when both paths name one existing file (same device and inode), whatever the spelling or links:
// jobs refuse to write an output that is their own input.
bool IsSameFile(const QString& a, const QString& b);

// The file's creation (birth) or last-write time as a file time (100 ns since 1601, UTC). The file is
// opened for reading first; false when that fails or the file system keeps no such time.
bool ReadFileTime(const QString& path, bool creation, int64_t* fileTime);

// Path parts; "/" and "\" both separate.
// The path before its last separator (the separator excluded); empty without a separator.
QString GetFolderPart(const QString& path);
// The text after the last separator; the whole path without one; empty when the path ends in one.
QString GetFileNamePart(const QString& path);
// The text after the extension's dot; a null QString when the file name has no extension (a dot that is the
// path's first character does not count). "movie." gives an empty but non-null text.
QString GetExtensionPart(const QString& path);
// Cuts the extension and its dot off the path; false (path unchanged) when there is none.
bool StripExtension(QString& path);
