/*
 * Supplies fixed-width Windows-style types, result codes, error numbers and media event codes as
 * compile-time definitions. An HRESULT is a signed 32-bit number whose top bit means failure, so
 * SUCCEEDED and FAILED need only look at the sign. Failure codes are written as unsigned hex and
 * pass through MakeHResult; Win32 error numbers are a separate set that must go through
 * HRESULT_FROM_WIN32 before those tests mean anything. Event codes are a third set and are not
 * results at all.
 */
#pragma once
// The few Windows-style scalar types and result codes the program's code is written against.
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int;
using HRESULT = int32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
// Media times in units of 100 ns.
using REFERENCE_TIME = int64_t;

#ifndef TRUE
// BOOL is an int, so any nonzero value counts as true; comparing with TRUE would miss a 2.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// One second: 10,000,000 x 100 ns. The 64-bit type also widens int operands, so 300 * UNITS gives
// 3,000,000,000 without overflowing 32 bits.
constexpr REFERENCE_TIME UNITS = 10000000;
// One millisecond: 40 ms is 40 * 10,000 = 400,000 units, and UNITS / MILLISECONDS is 1000.
constexpr REFERENCE_TIME MILLISECONDS = 10000;

// Accepts positive codes as well as zero, so S_FALSE and the VFW_S_ codes pass. Comparing with
// S_OK instead would turn them into failures.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// With the top bit set the value is negative: E_FAIL, 0x80004005, is -2147467259.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A literal such as 0x80004001 is too large for int32_t, and the explicit cast keeps its bit
// pattern while making it negative.
constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
// A success code with the value 1, while S_OK is 0. Using an HRESULT directly as a condition
// therefore reads backwards; go through SUCCEEDED or compare with the exact code.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
// FAILED is true for this code as well, so a caller that wants to wait and retry has to test for
// it first.
constexpr HRESULT E_PENDING = MakeHResult(0x8000000A);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// Equal to HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), so either spelling matches in a comparison.
// E_HANDLE and E_INVALIDARG pair with errors 6 and 87 in the same way.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
// The low word is 14, ERROR_OUTOFMEMORY. ERROR_NOT_ENOUGH_MEMORY converts to 0x80070008 instead,
// so a test for this code does not catch it.
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
// Shares the 0x8004 upper half with the VFW_E_ codes, but its low word lies below their first one,
// 0x0200.
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);

// Win32 error numbers the program turns into result codes.
constexpr DWORD ERROR_SUCCESS = 0;
// Unconverted, this is a positive number that SUCCEEDED would accept; converted, it is 0x80070002.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
// Converts to 0x80070026, a failure, so a reader that treats the end of data as normal must check
// for it separately.
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
// Converts to 0x800704C7, which differs from E_ABORT; code that handles cancellation by result
// code must know which of the two it gets.
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_DEVICE_REMOVED = 1617;

// Takes a raw Win32 number, not a finished result code: E_FAIL passed in would come out as
// 0x80074005.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD x)
{
    // Zero is split off because the OR would make it 0x80070000, a failure. Otherwise the low 16
    // bits keep the number, 7 marks it as Win32 and the top bit marks failure: 5 becomes
    // 0x80070005. Higher bits of x are dropped, so 0x10005 gives the same result.
    return x == 0 ? S_OK : MakeHResult((x & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

// Media-framework result codes (the ones the program's Parts meet).
constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// The top bit is clear in the VFW_S_ codes, so they fit HRESULT without a cast and count as
// success. Code that must notice an unfinished state change has to compare with this value.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_S_CANT_CUE = 0x00040268;
constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHResult(0x80040200);
constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHResult(0x80040201);
constexpr HRESULT VFW_E_NEED_OWNER = MakeHResult(0x80040202);
constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHResult(0x80040203);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHResult(0x80040204);
constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHResult(0x80040205);
constexpr HRESULT VFW_E_NO_TYPES = MakeHResult(0x80040206);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHResult(0x80040207);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHResult(0x80040208);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHResult(0x80040209);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHResult(0x8004020A);
constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHResult(0x8004020B);
constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHResult(0x8004020C);
constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHResult(0x8004020D);
constexpr HRESULT VFW_E_BADALIGN = MakeHResult(0x8004020E);
constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHResult(0x8004020F);
constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHResult(0x80040210);
constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHResult(0x80040211);
constexpr HRESULT VFW_E_SIZENOTSET = MakeHResult(0x80040212);
constexpr HRESULT VFW_E_NO_CLOCK = MakeHResult(0x80040213);
constexpr HRESULT VFW_E_NO_SINK = MakeHResult(0x80040214);
// Not the same value as E_NOINTERFACE, 0x80004002; a check for one misses the other.
constexpr HRESULT VFW_E_NO_INTERFACE = MakeHResult(0x80040215);
// Distinct from a converted ERROR_FILE_NOT_FOUND, which is 0x80070002.
constexpr HRESULT VFW_E_NOT_FOUND = MakeHResult(0x80040216);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHResult(0x80040217);
constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHResult(0x80040218);
constexpr HRESULT VFW_E_CHANGING_FORMAT = MakeHResult(0x80040219);
constexpr HRESULT VFW_E_NO_COLOR_KEY_SET = MakeHResult(0x8004021A);
constexpr HRESULT VFW_E_NOT_OVERLAY_CONNECTION = MakeHResult(0x8004021B);
constexpr HRESULT VFW_E_NOT_SAMPLE_CONNECTION = MakeHResult(0x8004021C);
constexpr HRESULT VFW_E_PALETTE_SET = MakeHResult(0x8004021D);
constexpr HRESULT VFW_E_COLOR_KEY_SET = MakeHResult(0x8004021E);
constexpr HRESULT VFW_E_NO_COLOR_KEY_FOUND = MakeHResult(0x8004021F);
constexpr HRESULT VFW_E_NO_PALETTE_AVAILABLE = MakeHResult(0x80040220);
constexpr HRESULT VFW_E_NO_DISPLAY_PALETTE = MakeHResult(0x80040221);
constexpr HRESULT VFW_E_TOO_MANY_COLORS = MakeHResult(0x80040222);
constexpr HRESULT VFW_E_STATE_CHANGED = MakeHResult(0x80040223);
constexpr HRESULT VFW_E_NOT_STOPPED = MakeHResult(0x80040224);
constexpr HRESULT VFW_E_NOT_PAUSED = MakeHResult(0x80040225);
constexpr HRESULT VFW_E_NOT_RUNNING = MakeHResult(0x80040226);
constexpr HRESULT VFW_E_WRONG_STATE = MakeHResult(0x80040227);
constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHResult(0x80040228);
constexpr HRESULT VFW_E_INVALID_RECT = MakeHResult(0x80040229);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHResult(0x8004022A);
constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHResult(0x8004022B);
constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHResult(0x8004022C);
constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHResult(0x8004022D);
constexpr HRESULT VFW_E_TIMEOUT = MakeHResult(0x8004022E);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = MakeHResult(0x8004022F);
constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = MakeHResult(0x80040230);
constexpr HRESULT VFW_E_CIRCULAR_GRAPH = MakeHResult(0x80040231);
constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = MakeHResult(0x80040232);
constexpr HRESULT VFW_E_TIME_ALREADY_PASSED = MakeHResult(0x80040233);
constexpr HRESULT VFW_E_ALREADY_CANCELLED = MakeHResult(0x80040234);
constexpr HRESULT VFW_E_CORRUPT_GRAPH_FILE = MakeHResult(0x80040235);
constexpr HRESULT VFW_E_ADVISE_ALREADY_SET = MakeHResult(0x80040236);
// 0x0237 is absent from the failure codes; VFW_S_STATE_INTERMEDIATE uses that number with the top
// bit clear.
constexpr HRESULT VFW_E_NO_MODEX_AVAILABLE = MakeHResult(0x80040238);
constexpr HRESULT VFW_E_NO_ADVISE_SET = MakeHResult(0x80040239);
constexpr HRESULT VFW_E_NO_FULLSCREEN = MakeHResult(0x8004023A);
constexpr HRESULT VFW_E_IN_FULLSCREEN_MODE = MakeHResult(0x8004023B);
constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = MakeHResult(0x80040240);
constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = MakeHResult(0x80040241);
constexpr HRESULT VFW_E_FILE_TOO_SHORT = MakeHResult(0x80040243);
constexpr HRESULT VFW_E_INVALID_FILE_VERSION = MakeHResult(0x80040244);
constexpr HRESULT VFW_E_INVALID_CLSID = MakeHResult(0x80040245);
// A different code from VFW_E_INVALIDMEDIATYPE, 0x80040200, despite the nearly equal name.
constexpr HRESULT VFW_E_INVALID_MEDIA_TYPE = MakeHResult(0x80040246);
constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHResult(0x80040249);
constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHResult(0x80040251);
constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MakeHResult(0x80040252);
constexpr HRESULT VFW_E_MONO_AUDIO_HW = MakeHResult(0x80040253);
constexpr HRESULT VFW_E_NO_DECOMPRESSOR = MakeHResult(0x80040255);
constexpr HRESULT VFW_E_NO_AUDIO_HARDWARE = MakeHResult(0x80040256);
constexpr HRESULT VFW_E_RPZA = MakeHResult(0x80040259);
constexpr HRESULT VFW_E_PROCESSOR_NOT_SUITABLE = MakeHResult(0x8004025B);
constexpr HRESULT VFW_E_UNSUPPORTED_AUDIO = MakeHResult(0x8004025C);
constexpr HRESULT VFW_E_UNSUPPORTED_VIDEO = MakeHResult(0x8004025D);
constexpr HRESULT VFW_E_MPEG_NOT_CONSTRAINED = MakeHResult(0x8004025E);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHResult(0x8004025F);
// Separate from VFW_E_NO_TIME_FORMAT_SET, 0x80040252.
constexpr HRESULT VFW_E_NO_TIME_FORMAT = MakeHResult(0x80040261);
constexpr HRESULT VFW_E_READ_ONLY = MakeHResult(0x80040262);
constexpr HRESULT VFW_E_BUFFER_UNDERFLOW = MakeHResult(0x80040264);
constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = MakeHResult(0x80040265);
constexpr HRESULT VFW_E_NO_TRANSPORT = MakeHResult(0x80040266);
constexpr HRESULT VFW_E_BAD_VIDEOCD = MakeHResult(0x80040269);
constexpr HRESULT VFW_E_OUT_OF_VIDEO_MEMORY = MakeHResult(0x80040271);
constexpr HRESULT VFW_E_VP_NEGOTIATION_FAILED = MakeHResult(0x80040272);
constexpr HRESULT VFW_E_DDRAW_CAPS_NOT_SUITABLE = MakeHResult(0x80040273);
constexpr HRESULT VFW_E_NO_VP_HARDWARE = MakeHResult(0x80040274);
constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = MakeHResult(0x80040275);
constexpr HRESULT VFW_E_DVD_OPERATION_INHIBITED = MakeHResult(0x80040276);
constexpr HRESULT VFW_E_TIME_EXPIRED = MakeHResult(0x8004027D);
// This code and the next lie outside 0x0200 to 0x02FF, so a range test on that block would miss
// them.
constexpr HRESULT VFW_E_BAD_KEY = MakeHResult(0x800403F2);
constexpr HRESULT VFW_E_CODECAPI_LINEAR_RANGE = MakeHResult(0x80040310);

// Media event codes.
constexpr long EC_COMPLETE = 0x01;
// Event codes overlap other sets: 2 is also ERROR_FILE_NOT_FOUND. Only the context tells them
// apart.
constexpr long EC_USERABORT = 0x02;
constexpr long EC_ERRORABORT = 0x03;
constexpr long EC_TIME = 0x04;
constexpr long EC_REPAINT = 0x05;
constexpr long EC_STREAM_ERROR_STOPPED = 0x06;
constexpr long EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr long EC_ERROR_STILLPLAYING = 0x08;
constexpr long EC_PALETTE_CHANGED = 0x09;
constexpr long EC_VIDEO_SIZE_CHANGED = 0x0A;
constexpr long EC_QUALITY_CHANGE = 0x0B;
constexpr long EC_SHUTTING_DOWN = 0x0C;
constexpr long EC_CLOCK_CHANGED = 0x0D;
constexpr long EC_PAUSED = 0x0E;
constexpr long EC_OPENING_FILE = 0x10;
constexpr long EC_BUFFERING_DATA = 0x11;
constexpr long EC_FULLSCREEN_LOST = 0x12;
constexpr long EC_ACTIVATE = 0x13;
constexpr long EC_NEED_RESTART = 0x14;
constexpr long EC_WINDOW_DESTROYED = 0x15;
constexpr long EC_DISPLAY_CHANGED = 0x16;
constexpr long EC_STARVATION = 0x17;
constexpr long EC_OLE_EVENT = 0x18;
constexpr long EC_NOTIFY_WINDOW = 0x19;
constexpr long EC_STREAM_CONTROL_STOPPED = 0x1A;
constexpr long EC_STREAM_CONTROL_STARTED = 0x1B;
constexpr long EC_END_OF_SEGMENT = 0x1C;
constexpr long EC_SEGMENT_STARTED = 0x1D;
constexpr long EC_LENGTH_CHANGED = 0x1E;
constexpr long EC_DEVICE_LOST = 0x1F;
// Start of the range for program-defined events: EC_USER + 1 is 0x8001, well clear of the codes
// above, which end at 0x1F.
constexpr long EC_USER = 0x8000;
