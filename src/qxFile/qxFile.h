// File layer over the data tree: the program names files with backslash
// paths ("\Comm-1\Comm.cfg"); the layer maps them into one of the trees and
// works through the platform's file functions on the host path under the
// root folder.
//
// This is the first part of the layer: path mapping and the operations the
// app base and the start-up use. The backup coordination (BackupGuard
// Enter/Leave/WaitIdle around every changing operation) and the remaining
// operations join it with the backup.
#pragma once

#include <cstdint>
#include <string>

#include "osal/osal_file.h"
#include "qxCommon/NVX_String.h"

// Tree prefixes.
extern const wchar_t* const kDataTreePrefix;   // "\qxData"
extern const wchar_t* const kColdTreePrefix;   // "\Flash\qxCold"
extern const wchar_t* const kDeployTreePrefix; // "\Flash\Deploy"
extern const wchar_t* const kFlashTreePrefix;  // "\Flash"

// Map a path into a tree in place and return a copy: a path that already
// begins with the prefix (ignoring case) is unchanged; else a '\' is put in
// front when missing, the prefix before it, and doubled backslashes folded.
NVX_String MapDataPath(NVX_String& path);
NVX_String MapColdPath(NVX_String& path);
NVX_String MapDeployPath(NVX_String& path);
NVX_String MapFlashPath(NVX_String& path);
NVX_String MapRootPath(NVX_String& path);
NVX_String MapDataPath(const char* path);

// Host path of a mapped device path ("\qxData\a" -> ROOT/qxData/a).
std::string HostPath(const NVX_String& mappedPath);

// Attribute word used for new files.
constexpr uint32_t kFileAttrNormal = OSAL_FILE_ATTRIBUTE_NORMAL;
constexpr uint32_t kFileAttrDirectory = OSAL_FILE_ATTRIBUTE_DIRECTORY;

// Files by handle. Handles -1 and -2 mean no file.
inline bool FileHandleValid(OSAL_FILE f) { return f >= 0; }
// Opens an existing file for reading and writing; -1 when it cannot.
OSAL_FILE FileOpen(NVX_String& path, bool noMap = false);
OSAL_FILE FileOpen(const char* path);
// Creates (parents too) or truncates; -1 on failure.
OSAL_FILE FileCreate(NVX_String& path, uint32_t attributes, bool noMap = false);
OSAL_FILE FileCreate(const char* path, uint32_t attributes);
// Closes and sets the caller's handle to -1; false for an invalid handle.
bool FileClose(OSAL_FILE& file);
// offset -1: at the current position; else from the start. Bytes moved.
uint32_t FileRead(OSAL_FILE file, void* buffer, uint32_t length, int64_t offset = -1);
uint32_t FileWrite(OSAL_FILE file, const void* buffer, uint32_t length, int64_t offset = -1);

// Paths.
bool FileExists(NVX_String& path, bool noMap = false);
bool FileExists(const char* path);
bool FileDelete(NVX_String& path, bool noMap = false);
bool DirExists(NVX_String& path, bool noMap = false);
bool DirExists(const char* path);
// Creates a directory and its parents; 1 when it exists afterwards.
bool DirCreate(NVX_String& path, bool noMap = false);
bool DirCreate(const char* path);
// No mapping: creates every missing level of a mapped path.
bool DirCreateTree(const NVX_String& mappedPath);
// True when the path is not a directory or holds no entry.
bool DirIsEmpty(NVX_String& path, bool noMap = false);
// Deletes a tree; the data-tree and cold-store roots themselves are kept.
bool DirDelete(NVX_String& path, bool noMap = false);

// Cold store (\Flash\qxCold) copies.
// Copies entries of dir in the data tree matching pattern into the cold
// store (replacing); recursive: one level of subdirectories, all files.
bool CopyToCold(const NVX_String& dir, const wchar_t* pattern, bool recursive);
// Copies missing files of dir in the cold store into the data tree;
// recursive: all levels.
bool CopyFromCold(const NVX_String& dir, bool recursive);
