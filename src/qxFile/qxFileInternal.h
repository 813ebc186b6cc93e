// Shared pieces of the file layer's sources (not for other code).
#pragma once

#include <string>

#include "qxFile/qxFile.h"

namespace qxfile {

// The full device path of an operation's argument: mapped into the data
// tree in place unless noMap (then normalised only). False when refused.
bool Resolve(NVX_String& path, bool noMap, NVX_String* full);
// The same without touching the caller's string.
bool ResolveCopy(const NVX_String& path, bool noMap, NVX_String* full);

// Platform calls on full device paths.
uint32_t Attributes(const NVX_String& full);  // OSAL_INVALID_FILE_ATTRIBUTES when missing
bool IsDir(const NVX_String& full);

// dir + '\' + name (no doubled separator).
NVX_String Child(const NVX_String& dir, const NVX_String& name);
// Name of a listing entry (its bytes as stored).
NVX_String EntryName(const WIN32_FIND_DATA& data);
bool IsDotEntry(const WIN32_FIND_DATA& data);
// A replacing file left behind by a crash (".<name>.qxtmp").
bool IsReplaceLeftover(const NVX_String& name);
extern const wchar_t* const kReplaceSuffix;

// Deletes one file of a full path (counted, waits for a pass); 1 when gone.
bool DeleteFileFull(const NVX_String& full);
// Opens an existing file (counted, tracked).
// readOnly: the file is opened for reading only.
OSAL_FILE OpenFull(const NVX_String& full, bool readOnly = false);

}  // namespace qxfile
