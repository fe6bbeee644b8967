/*
 * Keeps one error number for each thread and translates errno values into it. Both errno setters
 * go through Win32ErrorFromErrno, so an errno of 0 resets the number to ERROR_SUCCESS.
 */
#include "foundation/LastError.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

DWORD Win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EIO: return ERROR_IO_DEVICE;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:
    case EOVERFLOW: return ERROR_FILE_TOO_LARGE;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENODEV:
    case ENXIO: return ERROR_DEV_NOT_EXIST;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EFAULT: return ERROR_NOACCESS;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    // The flag keeps raw errno values apart from Windows numbers: EINTR, 4 on Linux, becomes
    // 0x20000004 and not 4, which is ERROR_TOO_MANY_OPEN_FILES.
    default: return LAST_ERROR_ERRNO_FLAG | (static_cast<DWORD>(err) & 0xFFFFu);
    }
}

void SetLastErrorFromErrno(int err) { t_lastError = Win32ErrorFromErrno(err); }

// Call this right after the failed system call, since another call in between may change errno.
void SetLastErrorFromErrno() { SetLastErrorFromErrno(errno); }
