// Files and directories: thin wrappers over POSIX on HOST paths. The
// program's backslash paths and the data-tree mapping belong to the file
// layer above; it hands host paths (OSAL_rootPath) to these functions.
//
// Results are OSAL_STATUS (0 = success) unless the comment says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "osal/osal_types.h"

// A file handle is a Linux file descriptor; -1 and -2 mean no file.
using OSAL_FILE = int32_t;
constexpr OSAL_FILE OSAL_INVALID_FILE = -1;
inline bool OSAL_fileValid(OSAL_FILE f) { return f >= 0; }

// Access bits and dispositions of OSAL_createFile.
enum : uint32_t {
  OSAL_ACCESS_READ = 1,
  OSAL_ACCESS_WRITE = 2,
  OSAL_SHARE_READ = 1,       // sharing is not enforced on Linux
  OSAL_SHARE_WRITE = 2,
  OSAL_CREATE_NEW = 1,       // fails when it exists
  OSAL_CREATE_ALWAYS = 2,    // creates or truncates
  OSAL_OPEN_EXISTING = 3,    // fails when missing
  OSAL_OPEN_ALWAYS = 4,      // opens or creates
  OSAL_TRUNCATE_EXISTING = 5,
};

// Attribute word.
enum : uint32_t {
  OSAL_FILE_ATTRIBUTE_READONLY = 1,    // no write permission
  OSAL_FILE_ATTRIBUTE_HIDDEN = 2,      // name begins with '.' (read only)
  OSAL_FILE_ATTRIBUTE_EXECUTABLE = 8,  // execute permission
  OSAL_FILE_ATTRIBUTE_DIRECTORY = 16,
  OSAL_FILE_ATTRIBUTE_NORMAL = 128,    // a regular file
  OSAL_FILE_ATTRIBUTE_SYMLINK = 1024,  // the path is a symbolic link
};
constexpr uint32_t OSAL_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// File time: 100 ns intervals since 1601-01-01 (host UTC).
struct _FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
// Listing record of OSAL_findFirstFile / OSAL_findNextFile.
struct WIN32_FIND_DATA {
  uint32_t dwFileAttributes;
  _FILETIME ftCreationTime;     // status-change time (Linux has no birth time here)
  _FILETIME ftLastAccessTime;
  _FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  wchar_t cFileName[260];       // name only, no directory
  char cFileNameA[260];         // the same, narrow (UTF-8 / C locale bytes)
};
// A listing in progress (null = none).
struct OSAL_dir_s;
using OSAL_DIR = OSAL_dir_s*;

// ---- Files by handle ---------------------------------------------------

// Opens or creates a file; answers the handle or -1 (OSAL_errno tells why).
// Attributes (on creation): OSAL_FILE_ATTRIBUTE_READONLY / _EXECUTABLE
// give the permission bits; anything else 0644.
OSAL_FILE OSAL_createFile(const char* path, uint32_t access, uint32_t share,
                          uint32_t disposition, uint32_t attributes);
int OSAL_closeFile(OSAL_FILE file);
int OSAL_readFile(OSAL_FILE file, void* buffer, uint32_t len, uint32_t* bytesRead);
int OSAL_writeFile(OSAL_FILE file, const void* data, uint32_t len, uint32_t* bytesWritten);
// origin 0 start, 1 current, 2 end; newPosition optional.
int OSAL_setFilePointer(OSAL_FILE file, int64_t offset, int origin, int64_t* newPosition);
int64_t OSAL_getFilePointer(OSAL_FILE file);          // -1 on failure
int64_t OSAL_getFileSize(OSAL_FILE file);             // -1 on failure
// Cuts (or extends) the file at the current position.
int OSAL_setEndOfFile(OSAL_FILE file);
int OSAL_truncateFile(OSAL_FILE file, int64_t size);
// Reserves len bytes at offset (posix_fallocate).
int OSAL_allocateFile(OSAL_FILE file, int64_t offset, int64_t len);
// Writes the file's data to the storage (fsync).
int OSAL_flushFile(OSAL_FILE file);
// Bytes an unprivileged writer can still put on the file system that holds
// path (statvfs); -1 when it cannot be asked.
int64_t OSAL_getFreeSpace(const char* path);

// ---- Files by path ---------------------------------------------------------

// Attribute word, OSAL_INVALID_FILE_ATTRIBUTES when the path does not exist.
uint32_t OSAL_getFileAttributes(const char* path);
// READONLY clears, NORMAL sets write permission; EXECUTABLE sets, NORMAL
// (without EXECUTABLE) clears execute permission.
int OSAL_setFileAttributes(const char* path, uint32_t attributes);
// Copies a file (data and permission bits). flags bit 0 (OSAL_COPY_OVERWRITE)
// replaces an existing destination; without it an existing one fails with
// OSAL_ERR_EXIST. The copy is written to a temporary file and renamed.
constexpr uint32_t OSAL_COPY_OVERWRITE = 1;
int OSAL_copyFile(const char* source, const char* destination, uint32_t flags);
// Renames; across file systems copies and deletes.
int OSAL_moveFile(const char* from, const char* to);
// Swaps two existing paths (files or directories) in one step: every
// observer sees both old or both new. OSAL_ERR_NOTSUP when the file system
// cannot do it; nothing is changed then.
int OSAL_exchangePaths(const char* a, const char* b);
int OSAL_deleteFile(const char* path);
// Mode bits (st_mode of lstat); 0 when the path does not exist.
uint32_t OSAL_getFileMode(const char* path);
// Last-write time of a path as _FILETIME; OSAL_ERR_NOENT when missing.
int OSAL_getFileTime(const char* path, _FILETIME* lastWrite);

// Symbolic links.
int OSAL_createSymbolicLink(const char* target, const char* linkPath);
// Length of the link's target text, 0 when the path is not a link.
uint32_t OSAL_getSymbolicLinkSize(const char* path);
// Target text of a link ("" when not a link).
std::string OSAL_readSymbolicLink(const char* path);

// ---- File names --------------------------------------------------------------
// The device's file system compares names without regard to case:
// "Tube.CFG" and "tube.cfg" name one file, and "*.cfg" matches both. These
// are the only place of that rule; listings, lookups, copies, the backup
// and the cold store all go through them. Letters A-Z / a-z fold; other
// bytes compare as they are.

// True when a and b name the same entry.
bool OSAL_fileNamesEqual(const char* a, const char* b);
// Order of names without regard to case (negative, 0, positive); names
// equal so are ordered by their bytes, so the order is total.
int OSAL_fileNameCompare(const char* a, const char* b);
// A name pattern ('*' any run of characters, '?' one character, anything
// else itself) against a name. "*" and "*.*" match every name; otherwise a
// name beginning with '.' is matched only by a pattern beginning with '.'.
bool OSAL_fileNameMatches(const char* pattern, const char* name);
// The host path of the entry a host path names on such a file system: the
// path itself when it exists as spelled; else every component after the
// first fixedLength characters (the root folder, kept as it is) takes the
// spelling of an existing entry that equals it without regard to case
// (exact spelling first, else the first in byte order). Components with no
// such entry, and every one after them, keep their own spelling. A
// component holding a wildcard is never looked up.
std::string OSAL_fileNameCase(const std::string& hostPath, size_t fixedLength);

// ---- Directories -----------------------------------------------------------

// Creates one directory level (OSAL_ERR_EXIST when it exists).
int OSAL_createDir(const char* path);
// Removes an empty directory.
int OSAL_removeDir(const char* path);
// 0 (OSAL_OK) when the path is a directory, OSAL_ERR_NOTDIR / _NOENT else.
int OSAL_isDirectory(const char* path);

// Starts a listing of "dir/pattern"; the pattern part may hold '*' and '?'
// and is matched by OSAL_fileNameMatches (without regard to case; "*.*"
// matches every name, as does "*"). "." and ".." are never listed.
// Answers null when nothing matches; else the first entry is in *data.
OSAL_DIR OSAL_findFirstFile(const char* pattern, WIN32_FIND_DATA* data);
// Next entry; false when there is none.
bool OSAL_findNextFile(OSAL_DIR dir, WIN32_FIND_DATA* data);
int OSAL_findClose(OSAL_DIR dir);

// Space of the file system holding path (bytes).
int OSAL_get_diskFreeSpaceEx(const char* path, uint64_t* freeToCaller, uint64_t* total,
                             uint64_t* totalFree);
// Writes all data of the root's file system to storage (syncfs).
int OSAL_syncfs();

// File times.
int64_t OSAL_fileTimeToUnixNs(const _FILETIME* ft);     // host ns since 1970
void OSAL_unixNsToFileTime(int64_t ns, _FILETIME* out);
// Host file time to device local file time (adds the device clock offset).
int OSAL_fileTimeToLocalFileTime(const _FILETIME* host, _FILETIME* local);

// ---- Directory change notification (inotify) --------------------------------

// Filter bits.
enum : uint32_t {
  OSAL_NOTIFY_FILE_NAME = 1,    // created, deleted, renamed files
  OSAL_NOTIFY_DIR_NAME = 2,     // created, deleted, renamed directories
  OSAL_NOTIFY_ATTRIBUTES = 4,
  OSAL_NOTIFY_SIZE = 8,
  OSAL_NOTIFY_LAST_WRITE = 16,
};
// Watches a directory (and with subtree its subdirectories present now).
// The handle is signalled (OSAL_wait) once a change happened. Null on failure.
OSAL_NOTIFY OSAL_findFirstChangeNotification(const char* path, bool subtree, uint32_t filter);
// Consumes the pending changes; the handle is signalled again by the next.
int OSAL_findNextChangeNotification(OSAL_NOTIFY notify);
int OSAL_findCloseChangeNotification(OSAL_NOTIFY notify);
// Count of the changes this process made to files and directories (every
// call above that writes, creates, renames or removes one, whether or not
// it succeeded), wrapping. A watch need not be looked at while the count
// stands still and only this process writes; the count moves once the
// change is made, so a change seen here is already pending in every watch.
uint32_t OSAL_fileChangeCount();
