#pragma once
// The calling thread's last error, as the Windows error numbers the program's messages are keyed by.
// System calls report errno; the file functions translate it here so callers can read a reason after
// a null handle or a 0 count, and error texts can be looked up by one number.
#include "platform/Types.h"

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SEEK = 25;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_CANNOT_MAKE = 82;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BAD_FILE_TYPE = 222;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// Codes with this bit carry an errno value that has no Windows counterpart (in the low 16 bits).
constexpr DWORD LAST_ERROR_ERRNO_FLAG = 0x20000000;

DWORD GetLastError();
void SetLastError(DWORD error);

// The Windows error number for an errno value (0 gives ERROR_SUCCESS).
DWORD Win32ErrorFromErrno(int err);
// Sets the thread's last error from errno (or from the value given).
void SetLastErrorFromErrno();
void SetLastErrorFromErrno(int err);
