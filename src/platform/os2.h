// The platform layer: the OS/2 services the library calls, provided on Linux.
//
// Contract shared by every service of this directory:
//  - a service keeps the argument order, flags and result codes of its OS/2
//    namesake; it returns 0 for success or an OS/2 error code, never raises;
//  - only files of this directory include Linux or POSIX headers;
//  - services are C++ functions in namespace os2, hidden inside the library.
// One header per service family declares its part (files.h, memory.h, ...);
// this one holds the types and error codes they share.
#pragma once
#include <cstdint>

namespace os2 {

using APIRET = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using BYTE = uint8_t;
using BOOL32 = uint32_t;
using PVOID = void*;
using HFILE = uint32_t;
using HMODULE = uint32_t;
using TID = uint32_t;
using PID = uint32_t;

// Result codes named by the library's modules.
enum : APIRET {
  NO_ERROR = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_ACCESS = 12,
  ERROR_INVALID_DATA = 13,
  ERROR_INVALID_DRIVE = 15,
  ERROR_CURRENT_DIRECTORY = 16,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_NOT_READY = 21,
  ERROR_CRC = 23,
  ERROR_BAD_LENGTH = 24,
  ERROR_SEEK = 25,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_NOT_FROZEN = 90,
  ERROR_FILE_EXISTS = 80,
  ERROR_CANNOT_MAKE = 82,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INTERRUPT = 95,
  ERROR_TOO_MANY_SEMAPHORES = 100,
  ERROR_EXCL_SEM_ALREADY_OWNED = 101,
  ERROR_SEM_IS_SET = 102,
  ERROR_TOO_MANY_SEM_REQUESTS = 103,
  ERROR_SEM_OWNER_DIED = 105,
  ERROR_DRIVE_LOCKED = 108,
  ERROR_BROKEN_PIPE = 109,
  ERROR_OPEN_FAILED = 110,
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_DISK_FULL = 112,
  ERROR_NO_MORE_SEARCH_HANDLES = 113,
  ERROR_SEM_TIMEOUT = 121,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_INVALID_LEVEL = 124,
  ERROR_MAX_THRDS_REACHED = 164,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_WAIT_NO_CHILDREN = 128,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_SEEK_ON_DEVICE = 132,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_PATH_BUSY = 148,
  ERROR_BUSY = 170,
  ERROR_INVALID_SEGMENT_NUMBER = 180,
  ERROR_INVALID_EXE_SIGNATURE = 191,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_PIPE_BUSY = 231,
  ERROR_NO_DATA = 232,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_TIMEOUT = 640,
  ERROR_INVALID_THREADID = 309,
  ERROR_NOT_OWNER = 288,
  ERROR_TOO_MANY_MUXWAITERS = 290,
  ERROR_SEM_NOT_FOUND = 187,
  ERROR_DUPLICATE_HANDLE = 284,
  ERROR_DUPLICATE_NAME = 285,
  ERROR_EMPTY_MUXWAIT = 286,
  ERROR_WRONG_TYPE = 292,
  ERROR_TOO_MANY_POSTS = 298,
  ERROR_INVALID_PDELTA = 304,
  ERROR_INVALID_PCLASS = 307,
  ERROR_INVALID_SCOPE = 308,
  ERROR_SEM_BUSY = 301,
  ERROR_TOO_MANY_OPENS = 291,
  ERROR_ALREADY_POSTED = 299,
  ERROR_ALREADY_RESET = 300,
  ERROR_INVALID_PROCID = 303,
};

// The nearest OS/2 code for a Linux errno value; never 0 (errors.cpp).
APIRET FromErrno(int err);
// The errno of the calling thread, mapped (errors.cpp).
APIRET LastError();

}  // namespace os2
