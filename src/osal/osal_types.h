// Basic types, status codes and the generic handle of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Every waitable or closable platform object (mutex, event, mailbox, timer,
// timer context, thread, device, change notification) is an OSAL_object.
// Handles are checked at run time: a handle of the wrong kind answers
// OSAL_ERR_BADF instead of being misused.
struct OSAL_object;
using OSAL_HANDLE = OSAL_object*;
using OSAL_MUTEX = OSAL_HANDLE;
using OSAL_EVENT = OSAL_HANDLE;
using OSAL_MAILBOX = OSAL_HANDLE;
using OSAL_TIMER = OSAL_HANDLE;
using OSAL_TIMER_CONTEXT = OSAL_HANDLE;
using OSAL_THREAD = OSAL_HANDLE;
using OSAL_DRIVER = OSAL_HANDLE;   // an opened (simulated) device
using OSAL_NOTIFY = OSAL_HANDLE;   // a directory change notification

// Time-out value that waits without limit (a u32 of -1).
constexpr uint32_t OSAL_INFINITE = 0xFFFFFFFFu;

// Status codes. 0 is success everywhere; the platform's errno values are
// mapped onto the same numbers (OSAL_errno, OSAL_mapErrno).
enum OSAL_STATUS : int {
  OSAL_OK = 0,
  OSAL_ERROR = 1,            // generic failure, also "unknown control code"
  OSAL_TIMEOUT = 2,          // time-out (ETIMEDOUT)
  OSAL_ERR_INVAL = 3,
  OSAL_ERR_BADF = 4,         // invalid or wrong-kind handle
  OSAL_ERR_NOMEM = 5,
  OSAL_ERR_ACCES = 6,
  OSAL_ERR_ADDRINUSE = 7,
  OSAL_ERR_ADDRNOTAVAIL = 8,
  OSAL_ERR_CONNREFUSED = 9,
  OSAL_ERR_CONNRESET = 10,
  OSAL_ERR_NOTCONN = 11,
  OSAL_ERR_PIPE = 12,
  OSAL_ERR_HOSTUNREACH = 13,
  OSAL_ERR_INPROGRESS = 14,  // non-blocking connect under way
  OSAL_ERR_ALREADY = 15,
  OSAL_ERR_ISCONN = 16,
  OSAL_ERR_INTR = 17,        // interrupted system call
  OSAL_ERR_NETUNREACH = 18,
  OSAL_ERR_AFNOSUPPORT = 19,
  OSAL_ERR_NOTSOCK = 20,
  OSAL_ERR_MFILE = 21,
  OSAL_ERR_NOBUFS = 22,
  OSAL_ERR_WOULDBLOCK = 23,  // EAGAIN / EWOULDBLOCK
  OSAL_ERR_OPNOTSUPP = 24,
  OSAL_ERR_CONNABORTED = 25,
  OSAL_ERR_MSGSIZE = 26,
  OSAL_ERR_EXIST = 27,
  OSAL_ERR_NOTEMPTY = 28,
  OSAL_ERR_NOSPC = 29,
  OSAL_ERR_ISDIR = 30,
  OSAL_ERR_NOTDIR = 31,
  OSAL_ERR_NOTSUP = 32,      // not supported by the simulated platform
  OSAL_ERR_NODATA = 33,      // a read found no data within its time-out
  OSAL_ERR_NOENT = 34,
  OSAL_ERR_NOTOWNER = 35,    // mutex released by a thread that does not own it
  OSAL_ERR_FULL = 36,        // mailbox full
  OSAL_ERR_EMPTY = 37,       // mailbox empty
  OSAL_ERR_RANGE = 38,       // buffer too small / value out of range
  OSAL_ERR_IO = 39,
  OSAL_ERR_SRCH = 40,        // no such process
  OSAL_ERR_CHILD = 41,       // no child process
};

// Maps a POSIX errno value to an OSAL_STATUS; OSAL_errno() gives the mapped
// value of the calling thread's last failed platform call.
int OSAL_mapErrno(int posixErrno);
int OSAL_errno();
void OSAL_setErrno(int osalStatus);

// Short text for a status code (for debug lines).
const char* OSAL_statusText(int status);
