// File-system helpers of the package library, on 8-bit path texts in the
// program's form ('\' or '/' separators, device paths under the root
// folder). Each helper converts to the host path itself (fsPlatformPath).
//
// Links to directories are never followed: scans, copies and removals
// treat such a link as one entry and act on the link itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "osal/osal_file.h"

// Host path of a program path: separators to '/', then under the root.
std::string fsPlatformPath(const std::string& path);

std::string fsTrim(const std::string& text, const char* set);
std::string fsToBackslashes(const std::string& path);

uint32_t fsGetAttributes(const std::string& path);  // 0 when missing
bool fsExists(const std::string& path);
bool fsIsDirectory(const std::string& path);        // a link to one counts
bool fsIsLink(const std::string& path);
// A directory that is not reached through a link at its last component.
bool fsIsRealDirectory(const std::string& path);

// Trims blanks and tabs (written back), then creates each missing level.
bool fsMakeDirs(std::string& path);
// Read/write handle (created or emptied), its directory made first; -1.
OSAL_FILE fsCreateFile(const std::string& path, uint32_t attributes);
bool fsRemoveFile(const std::string& path);       // true when gone
bool fsClearDirectory(const std::string& dir);
bool fsRemoveTree(const std::string& dir);
bool fsCopyTree(const std::string& source, const std::string& destination, bool handleLinks);
uint32_t fsTreeSize(const std::string& dir);
bool fsIsDirectoryEmpty(const std::string& path);
// Listing of every entry of dir; null when there is none.
OSAL_DIR fsFindFirst(const std::string& dir, WIN32_FIND_DATA* data);

// Simulated boot-partition mounts: a label exists when ROOT/dev/disk/
// by-label/<label> is a directory; requests are recorded to
// ROOT/dev/process/mount.log and never carried out. Always true.
bool fsMountByLabel(const std::string& mountPoint, const std::string& label);
bool fsUnmount(const std::string& mountPoint);

// Runs an outside tool with its argument words, never through a shell.
// The words named by pathWords are program paths put into host form.
// The tool's standard output (and error) goes to outputPath when given;
// with outputLimit non-zero the tool is stopped once that file grows past
// it. Answers the exit status; a tool ended by a signal answers 128 +
// the signal; -1 when it cannot be started; kFsOutputOverLimit.
constexpr int kFsOutputOverLimit = -2;
struct FsRunOutput {
    std::string path;    // program path; empty keeps ours
    uint64_t limit = 0;  // bytes; 0 = none
};
int fsRunCommand(std::vector<std::string> words, std::initializer_list<size_t> pathWords,
                 const FsRunOutput& output = {});

// Starts tar to unpack archive into directory (no shell, no fork of this
// process' code); the archive is removed once tar has ended when asked.
// True when tar was started; *pid is its process id.
bool fsUntarInBackground(const std::string& archive, const std::string& directory, int32_t* pid,
                         bool removeArchive);
