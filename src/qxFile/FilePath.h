// Program paths and the five trees they map into.
//
// The program names files with backslash paths ("\Comm-1\Comm.cfg"). A path
// is mapped into one tree by putting the tree's prefix in front of it, unless
// its leading components already name that tree. Every tree lives under the
// root folder of the platform (HostPath).
//
// Path rules (every mapping and every unmapped path argument of the layer):
//  - '/' and '\' both separate; empty and "." components are dropped; the
//    result uses '\' and keeps a trailing separator when the input had one.
//  - Prefixes are compared component by component, ignoring case, so
//    "\qxDataFiles\x" is NOT in the data tree; a path found in a tree gets
//    the tree's own spelling ("\QXDATA\a" -> "\qxData\a").
//  - ".." is resolved, but a path whose ".." would climb out of its tree
//    (the tree it is mapped into, or for a full path the tree its leading
//    components name, else the root) is refused, as is a path holding a NUL.
//  - A refused path maps to the empty string; every operation of the layer
//    fails on it (an empty full path is refused too).
#pragma once

#include <cstdint>
#include <string>

#include "qxCommon/NVX_String.h"

enum class FileTree : uint8_t { Data, Cold, Deploy, Flash, Root };

extern const wchar_t* const kDataTreePrefix;    // "\qxData"       RAM data tree
extern const wchar_t* const kColdTreePrefix;    // "\Flash\qxCold" cold configuration
extern const wchar_t* const kDeployTreePrefix;  // "\Flash\Deploy" deploy area
extern const wchar_t* const kFlashTreePrefix;   // "\Flash"        flash root
extern const wchar_t* const kRootTreePrefix;    // "\"             file-system root

const wchar_t* TreePrefix(FileTree tree);

// Maps path into tree; false (and out empty) when the path is refused.
bool MapPathInto(FileTree tree, const NVX_String& path, NVX_String* out);
// Normalises a full device path (one that is used without mapping); false
// (out empty) when it is refused or empty. A path without a leading
// separator is taken from the root.
bool NormalizePath(const NVX_String& path, NVX_String* out);
// The tree a full path lies in (the longest matching prefix; Root when none).
FileTree TreeOfPath(const NVX_String& fullPath);
// True when the full path names the top directory of tree.
bool IsTreeRoot(const NVX_String& fullPath, FileTree tree);

// True when path lies at or below dir: both normalised as full paths, dir's
// components a leading part of path's, ignoring case. A refused path is
// within nothing. For app directories map first, e.g.
//   PathIsWithin(path, MapDataPath(NVX_String(appDir)))
bool PathIsWithin(const NVX_String& path, const NVX_String& dir);

// True when a host request (file transfer: write, create, delete, rename,
// attributes) may change the full device path: false for a refused path
// and for everything at or below the backup script's directories
// \qxData\qxbackup and \Flash\qxCold\qxbackup. Check every path the
// request changes, for a rename both names.
bool IsHostWritablePath(const NVX_String& fullPath);

// True for a directory text made only of plain components: a leading
// separator, then one or more names that are not ".", "..", empty, and hold
// no wildcard or control character (one trailing separator allowed). "\"
// alone is not plain (the System app's directory is checked by its caller).
bool IsPlainDirPath(const NVX_String& dir);
bool IsPlainDirPath(const char* dir);

// Mapping in place: the caller's string holds the result too (empty when
// refused). Forms with a const string leave it unchanged; the split forms
// join dir and file (a '\' put in front of file when it has none) first.
NVX_String MapDataPath(NVX_String& path);
NVX_String MapDataPath(const NVX_String& path);
NVX_String MapDataPath(const char* path);
NVX_String MapDataPath(const NVX_String& dir, const NVX_String& file);
NVX_String MapDataPath(const char* dir, const char* file);
NVX_String MapColdPath(NVX_String& path);
NVX_String MapDeployPath(NVX_String& path);
NVX_String MapFlashPath(NVX_String& path);
// Prefix "\": a path gets the '\' in front; otherwise only normalised.
NVX_String MapRootPath(NVX_String& path);

// dir + '\' + file, with the '\' only when file does not begin with one.
NVX_String JoinDirFile(const NVX_String& dir, const NVX_String& file);

// Host path of a full device path ("\qxData\a" -> ROOT/qxData/a); "" when
// the path is refused. Names are looked up as the device's file system
// does, without regard to case (OSAL_fileNameCase): "\AGA3-1\TUBE.cfg"
// reaches an existing "Tube.CFG"; a name that exists in no spelling keeps
// its own.
std::string HostPath(const NVX_String& fullPath);
