#pragma once
// Opens of existing files that never hang, and the locks that keep an output off a file the program
// holds open.
//
// Every open of the program takes a lock on the open file description (an OFD lock): readers a shared
// one, in-place editors and new outputs an exclusive one. These locks belong to the file, not to the
// name, so a symbolic link, a hard link or "./" cannot hide one open from another, in this process or in
// another process of the program. Other programs do not look at them.
#include <QString>

// Opens an existing regular file with the access flags (O_RDONLY or O_RDWR) without ever blocking and
// without locking it; the failures as below.
int OpenRegularFile(const QString& path, int accessFlags, int* error = nullptr);

// Opens an existing regular file for reading without ever blocking: the file type is looked at first,
// the open is non-blocking (a FIFO or device named like media would otherwise wait for ever or act on
// the device) and the flag is cleared after it. Takes a shared lock when it can (a file an editor holds
// exclusively is still read). Returns the descriptor, or -1 with *error set to the errno: EACCES for a
// FIFO, socket or device, EISDIR for a folder.
int OpenRegularFileForRead(const QString& path, int* error = nullptr);

// Whole-file locks on an open file description. True when taken; false with errno EAGAIN while another
// open holds a conflicting lock.
bool LockFileShared(int fd);
bool LockFileExclusive(int fd);

// True when another open of the program holds a lock on the existing regular file at this path (a
// reader, an editor or an output being written), whatever path that open used.
bool IsFileHeldOpen(const QString& path);
