// File layer over the data tree.
//
// Every file the device keeps goes through these free functions. Paths are
// the program's backslash paths (FilePath.h has the mapping rules and the
// refusals); an operation performs its work through the platform's file
// functions on the host path under the root folder, and reports to the
// backup (BackupGuard.h): an open file is counted from open to close, every
// other operation that changes a tree while it runs, and writes first wait
// while a backup pass runs.
//
// Conventions:
//  - Path arguments: an NVX_String reference is mapped into the data tree in
//    place (the caller's string holds the mapped path afterwards, empty when
//    refused) unless the no-map flag is set; with the flag the path is a full
//    device path, normalised but not mapped. C-string forms map into the
//    data tree. Split forms (dir, file) join the two first.
//  - Results are true / 1 for success, false / 0 for failure; handles are
//    -1 when there is no file (-1 and -2 are both treated as invalid).
//  - Nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_types.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/jxArray.h"
#include "qxFile/BackupGuard.h"
#include "qxFile/BoundedString.h"
#include "qxFile/FilePath.h"

// A yes/no argument that refuses pointers: without it a string passed where
// a flag is expected (FileOpen(dir, L"\\a.cfg")) would silently become true.
struct FileFlag {
    constexpr FileFlag(bool v) : value(v) {}
    template <typename T>
    FileFlag(T*) = delete;
    constexpr operator bool() const { return value; }
    bool value;
};

// Attribute words.
constexpr uint32_t kFileAttrNormal = OSAL_FILE_ATTRIBUTE_NORMAL;        // 128
constexpr uint32_t kFileAttrDirectory = OSAL_FILE_ATTRIBUTE_DIRECTORY;  // 16
constexpr uint32_t kFileAttrExecutable = OSAL_FILE_ATTRIBUTE_EXECUTABLE;  // 8

inline bool FileHandleValid(OSAL_FILE f) { return f >= 0; }

// ---- Files by handle --------------------------------------------------------

// Opens an existing file for reading and writing; the handle or -1.
OSAL_FILE FileOpen(NVX_String& path, FileFlag noMap = false);
OSAL_FILE FileOpen(const char* path);
OSAL_FILE FileOpen(const NVX_String& dir, const NVX_String& file);
OSAL_FILE FileOpen(const char* dir, const char* file);
// Opens an existing file for reading only (its close is no write for the
// change watches of its directory); the handle or -1.
OSAL_FILE FileOpenRead(const char* path);
OSAL_FILE FileOpenRead(NVX_String& path, FileFlag noMap);

// Creates the parent directories, then the file; an existing file is opened
// and cut to 0 bytes. The handle or -1.
OSAL_FILE FileCreate(NVX_String& path, uint32_t attributes, FileFlag noMap = false);
OSAL_FILE FileCreate(const char* path, uint32_t attributes);
OSAL_FILE FileCreate(const NVX_String& dir, const NVX_String& file, uint32_t attributes);
// FileCreate (attributes 128) and FileAllocate of size bytes; -1 (the file
// closed) when either fails. reserved is not used.
OSAL_FILE FileCreateAllocated(NVX_String& path, int64_t size, uint32_t reserved = 0);
OSAL_FILE FileCreateAllocated(const char* path, int64_t size, uint32_t reserved = 0);

// Closes a handle of the layer and sets the caller's to -1. -1 / -2 give 0;
// a handle the layer did not open (or closed already) is refused and left
// alone, so a stale copy never closes a descriptor reused by another file.
// A replacing handle (FileCreateReplace) is committed here. 1 on success.
bool FileClose(OSAL_FILE& file);

// offset -1: at the current position; else from the start (a failed seek
// gives 0). Bytes moved. Writes wait for a running backup pass first.
uint32_t FileRead(OSAL_FILE file, void* buffer, uint32_t length, int64_t offset = -1);
uint32_t FileWrite(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset = -1);
// Writes at the end of the file.
uint32_t FileAppend(OSAL_FILE file, const void* buffer, uint32_t length);
// origin 0 start, 1 current, 2 end.
bool FileSeek(OSAL_FILE file, int64_t offset, int origin);
int64_t FileTell(OSAL_FILE file);     // -1 on failure
int64_t FileGetSize(OSAL_FILE file);  // 0 on failure
// Sets the end of the file at size (and the position there).
bool FileTruncate(OSAL_FILE file, int64_t size);
// Reserves length zero bytes behind the current end of the file.
bool FileAllocate(OSAL_FILE file, int64_t length, uint32_t reserved = 0);
// Copies all of source (from its start) to the end of destination in pieces
// of 8192 bytes; true when every piece was written (false for an empty
// source or an invalid handle).
bool FileAppendFrom(OSAL_FILE destination, OSAL_FILE source);

// ---- Replacing writes (a crash leaves the old file or the new, whole) -----

// Opens a new, empty file beside the target (hidden: "." + name + ".qxtmp",
// or "." + name + ".<n>.qxtmp" while another write of the same target is
// open, so two writers of one file at a time each commit a whole file)
// and remembers the target; writes go to it; FileClose flushes it to the
// storage and renames it over the target (in a FileSyncBatch: at the
// batch's end, after one sync for all of its files). A write, truncation or
// allocation that failed on the handle makes FileClose discard the new
// content and answer false; the target is then untouched. Parent
// directories are created. The handle or -1.
OSAL_FILE FileCreateReplace(NVX_String& path, uint32_t attributes, FileFlag noMap = false);
OSAL_FILE FileCreateReplace(const char* path, uint32_t attributes);
// Closes the handle without committing: a replacing handle's new content is
// removed and the target left as it was; any other handle is just closed.
bool FileDiscard(OSAL_FILE& file);
// The whole file in one replacing write; true when it was committed.
bool FileWriteAtomic(NVX_String& path, const void* data, uint32_t length, uint32_t attributes = kFileAttrNormal,
                     FileFlag noMap = false);
bool FileWriteAtomic(const char* path, const void* data, uint32_t length, uint32_t attributes = kFileAttrNormal);

// Replacing writes finished together. While a Join of the batch lives on
// a thread, the replacing writes that thread closes keep their new files
// beside the targets (readers still see the old ones); Finish syncs the
// storage once for all of them and then renames each over its target, in
// the order they were closed: a power cut leaves every target old or new
// and whole, as the write one by one does, for one sync in place of one
// per file. A later write of the same target (batched or not) wins over a
// batched one not yet renamed. A writer that must know its file is stored
// before it answers (an acknowledged write) does not join a batch.
class FileSyncBatch {
public:
    FileSyncBatch() = default;
    FileSyncBatch(const FileSyncBatch&) = delete;
    FileSyncBatch& operator=(const FileSyncBatch&) = delete;
    ~FileSyncBatch() { Finish(); }

    // The calling thread's replacing writes belong to the batch while the
    // join lives, marked with tag (the writer's own number, e.g. its app).
    class Join {
    public:
        Join(FileSyncBatch& batch, uint32_t tag);
        Join(const Join&) = delete;
        Join& operator=(const Join&) = delete;
        ~Join();

    private:
        FileSyncBatch* m_outer;
        uint32_t m_outerTag;
    };

    // Stores what the batch holds (counted as FileStoreFailures of the
    // calling thread when not stored); the tags of the writes that were not
    // stored, each once.
    std::vector<uint32_t> Finish();
    // Writes waiting for Finish.
    size_t Pending() const;

    struct Entry;
    // The file layer's: a closed new file of a replacing write.
    void Hold(const std::string& tempHost, const std::string& targetHost, const std::string& target, uint32_t tag);

private:
    mutable std::mutex m_lock;
    std::vector<Entry*> m_entries;
};

// Copies a file between two full device paths (no mapping) through a file
// beside the destination, flushed and then renamed over it: the destination
// is old or new, never partly written. Without overwrite an existing
// destination fails. attributes: the word the copy gets; 0 keeps the
// source's.
bool FileCopyAtomic(const NVX_String& fullSource, const NVX_String& fullDestination, bool overwrite,
                    uint32_t attributes = 0);

// Number of handles the layer has open now (tests, diagnosis).
uint32_t FileOpenHandleCount();

// Replacing writes (the configuration and data files) that did not reach
// the storage, counted for the calling thread: a caller compares the count
// before and after its writes. Each failed target is reported once
// ("Cannot store ..." in the debug and System logs) until it is stored
// again ("Stored ... again").
uint32_t FileStoreFailures();

// A file read back at start that fails its length, header or check:
// "Damaged file <path> (<problem>): <action>" in the debug and System logs,
// once per file in the life of the process (the path as mapped into the
// data tree). action says what the reader did instead (defaults, a
// record left out, ...).
void ReportDamagedFile(const char* path, const char* problem, const char* action);
// The same for the file a handle of this layer has open.
void ReportDamagedFile(OSAL_FILE file, const char* problem, const char* action);
// True when the file was reported damaged (tests, and readers that do
// the file's next write differently).
bool FileReportedDamaged(const char* path);

// Room the data tree must have for a host's change to be taken: the
// largest configuration file a change writes, with margin.
constexpr int64_t kStoreRoomBytes = 64 * 1024;
// True when the data tree's file system has kStoreRoomBytes free (or
// cannot tell). Protocols refuse a write request while it has not, before
// changing anything; the state is reported once when it sets in and once
// when it ends.
bool StorageTakesWrites();

// ---- Files by path ------------------------------------------------------------

// FileOpen, read (offset -1: from the start), FileClose; 0 when the file
// cannot be opened.
uint32_t FileRead(const char* path, void* buffer, uint32_t length, int64_t offset = -1);
uint32_t FileRead(NVX_String& path, void* buffer, uint32_t length, int64_t offset, FileFlag noMap);
uint32_t FileWrite(const char* path, const void* buffer, uint32_t length, int64_t offset = -1);
uint32_t FileWrite(NVX_String& path, const void* buffer, uint32_t length, int64_t offset, FileFlag noMap);
uint32_t FileAppend(const char* path, const void* buffer, uint32_t length);
uint32_t FileAppend(NVX_String& path, const void* buffer, uint32_t length, FileFlag noMap = false);
int64_t FileGetSize(NVX_String& path, FileFlag noMap = false);
int64_t FileGetSize(const char* path);
int64_t FileGetSize(const char* dir, const char* file);
// Files and directories alike.
bool FileExists(NVX_String& path, FileFlag noMap = false);
bool FileExists(const char* path);
bool FileExists(const char* dir, const char* file);
// The attribute word; 0 when the path does not exist.
uint32_t FileGetAttributes(NVX_String& path, FileFlag noMap = false);
uint32_t FileGetAttributes(const char* path);
uint32_t FileGetAttributes(const char* dir, const char* file);
bool FileSetAttributes(NVX_String& path, uint32_t attributes, FileFlag noMap = false);
bool FileSetAttributes(const char* path, uint32_t attributes);
// 1 also when the path does not exist. A symbolic link is removed itself.
bool FileDelete(NVX_String& path, FileFlag noMap = false);
bool FileDelete(const char* path);
bool FileDelete(const char* dir, const char* file);
// Renames; both mapped unless noMap.
bool FileMove(NVX_String& from, NVX_String& to, FileFlag noMap = false);
bool FileMove(const char* from, const char* to);
// source mapped into the data tree, destination a full path (not mapped).
// destinationIsFile false: destination is a directory (created when
// missing) and the source's name is added to it. Fails when the destination
// file exists.
bool FileCopy(const NVX_String& source, const NVX_String& destination, FileFlag destinationIsFile);
bool FileCopy(const char* source, const char* destination, FileFlag destinationIsFile = true);
// dir\file to destinationDir\file, both sides in the data tree.
bool FileCopy(const NVX_String& dir, const NVX_String& file, const NVX_String& destinationDir);
// Full paths, no mapping; replaces an existing destination.
bool FileCopyOverwrite(const NVX_String& source, const NVX_String& destination);
bool FileCopyOverwrite(const char* source, const char* destination);
// Both files of the mapped directory: true when they have the same bytes.
bool FileCompare(const NVX_String& dir, const NVX_String& file1, const NVX_String& file2);
bool FileCompare(const char* dir, const char* file1, const char* file2);
// Last-write time in local seconds since 1970 (for a directory the newest
// of its entries); 0 when the path does not exist.
uint32_t FileGetWriteTime(const NVX_String& path);
uint32_t FileGetWriteTime(const char* path);
// A platform file time as local seconds since 1970 (through the packed
// date, so years run 1970-2069).
uint32_t FileTimeToSeconds(const _FILETIME& time);

// ---- Directories --------------------------------------------------------------

bool DirExists(NVX_String& path, FileFlag noMap = false);
bool DirExists(const char* path);
// Blanks trimmed; empty gives 0; 1 when the directory (and its parents)
// exists afterwards.
bool DirCreate(NVX_String& path, FileFlag noMap = false);
bool DirCreate(const char* path);
// A full path, no mapping and no counting: every missing level is created.
bool DirCreateTree(const NVX_String& fullPath);

// Listings. The record is the platform's; "." and ".." never come back.
// FileFindFirst: the search (null when nothing matched) with the first
// entry in *data; the caller ends it with FileFindClose.
OSAL_DIR FileFindFirst(NVX_String& pattern, WIN32_FIND_DATA* data, FileFlag noMap = false);
OSAL_DIR FileFindFirst(const char* pattern, WIN32_FIND_DATA* data);
bool FileFindNext(OSAL_DIR search, WIN32_FIND_DATA* data);
void FileFindClose(OSAL_DIR search);
// Every entry of a directory (pattern dir\*.*).
OSAL_DIR DirFindFirst(NVX_String& dir, WIN32_FIND_DATA* data, FileFlag noMap = false);
OSAL_DIR DirFindFirst(const char* dir, WIN32_FIND_DATA* data);
// Entries that are not directories.
uint32_t DirCountFiles(NVX_String& dir, FileFlag noMap = false);
uint32_t DirCountFiles(const char* dir);
// True when the path is not a directory or holds no entry.
bool DirIsEmpty(NVX_String& path, FileFlag noMap = false);
bool DirIsEmpty(const char* path);
// A new list (the caller deletes it) of the names matching the pattern (a
// full path, not mapped); names beginning with '.' are left out; only
// directories when dirs is set, else only files; sorted without regard to
// case when sorted is set.
CStringSort* DirList(const NVX_String& pattern, bool dirs, bool sorted);
CStringSort* DirList(const char* pattern, bool dirs, bool sorted);
// Deletes the files of the pattern (full path) whose names sort first until
// keep remain; the number deleted.
uint32_t DirPrune(const NVX_String& pattern, uint32_t keep);
uint32_t DirPrune(const char* pattern, uint32_t keep);
// Deletes a tree. Entries whose names begin with '.' are kept (the layer's
// own leftover replacing files excepted); the top directories of the data
// tree and of the cold store are emptied but kept. Symbolic links are
// removed, never followed.
bool DirDelete(NVX_String& path, FileFlag noMap = false);
bool DirDelete(const char* path);
// As DirDelete, hidden entries too.
bool DirDeleteAll(NVX_String& path, FileFlag noMap = false);
// As DirDeleteAll, the path mapped into the deploy area.
bool DeployDirDelete(NVX_String& path, FileFlag noMap = false);
// Deletes every entry of dir (a full path) whose full path contains text;
// whether the last deletion succeeded.
bool DirDeleteMatching(const NVX_String& dir, const NVX_String& text);
// Copies the regular files of sourceDir matching pattern (full paths, not
// mapped) into destinationDir, replacing and keeping their attributes; with
// move each copied source is deleted and at the end an empty source
// directory too. True when every file was copied.
bool DirCopyFiles(const NVX_String& sourceDir, const NVX_String& destinationDir, const NVX_String& pattern,
                  bool move);

// ---- Change watches ----------------------------------------------------------

// The caller's watch word, initially null.
using DirWatch = std::atomic<OSAL_NOTIFY>;
// Change notification on a directory of the data tree. enable false ends the
// watch (false). Otherwise the call that creates the watch answers true (so
// the caller reads its files once), later calls true once a change was
// seen (the watch then ends and the next call makes a new one, also true),
// else false. filter: OSAL_NOTIFY_* bits.
bool DirChanged(DirWatch& watch, const NVX_String& dir, bool enable, uint32_t filter, bool subtree = false);
bool DirChanged(DirWatch& watch, const char* dir, bool enable, uint32_t filter, bool subtree = false);
// True while the watch is made and has seen no change (nothing is
// consumed: DirChanged still answers the change).
bool DirWatchQuiet(DirWatch& watch);

// ---- Cold store ------------------------------------------------------------------
// (The backup directory's cold save and the deploy copies: Backup.h.)

// Copies the entries of dir in the data tree that match pattern into dir
// in the cold store (replacing, each file whole through FileCopyAtomic);
// recursive: also each subdirectory's files, one level.
bool CopyToCold(const NVX_String& dir, const wchar_t* pattern, bool recursive);
// Copies the files of dir in the cold store that are missing in the data
// tree; recursive: all levels.
bool CopyFromCold(const NVX_String& dir, bool recursive);
// Replaces the whole cold store without ever leaving a partial one: the new
// store is built beside the current one (\Flash\.qxCold-new) while fill
// runs, for every CopyToCold made on the calling thread meanwhile goes
// there. When fill answers true and every such copy succeeded, the new
// store takes the place of the old one in one exchange (entries of the old
// store whose names begin with '.' are kept) and the old one is deleted;
// otherwise the new one is deleted and the cold store is left as it was.
// True when the store was replaced.
bool RebuildColdStore(const std::function<bool()>& fill);
