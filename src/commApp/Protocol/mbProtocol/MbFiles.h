// Settings files and folders of the Modbus protocols ("\Mbs.cfg",
// "\Mbh.cfg", the map and block folders), shared by the slave/server and
// the host/client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "osal/osal_file.h"
#include "qxCommon/RegisterTypes.h"

class CcommApp;

// Offset of a protocol's section in a communication app's configuration
// file of the old layout, whose settings record was 4 bytes shorter.
constexpr int64_t kMbOldSectionOffset = 159;

// Reads up to size bytes of the protocol's settings file (fileName in the
// app directory) into out; the bytes read. When that file does not exist
// and commFile is the app's open configuration file of the old layout (its
// header's version is older than the app's, and it holds bytes past the
// old section offset), the section there is read instead, the last 4 bytes
// of the app's settings record (which held the section's first bytes) are
// zeroed and *oldLayout is set. A configuration file of the current layout
// is never read as a section.
uint32_t MbLoadSettings(CcommApp* owner, const char* fileName, void* out, uint32_t size, OSAL_FILE commFile,
                        bool* oldLayout);
// Writes the settings file whole (a replacing write) with the calling
// thread's holds on the app lock released.
bool MbSaveSettings(CcommApp* owner, const char* fileName, const void* data, uint32_t size);

// Writes a block or map file whole (a replacing write): the header's bytes,
// then refCount references of 4 bytes each. False for a null path, or refs
// missing.
bool MbWriteRefFile(const char* path, const void* header, uint32_t headerSize, const Register* refs,
                    uint32_t refCount);

// The default folder: app directory + "\Modbus" ("" without directory).
std::string MbDefaultFolder(CcommApp* owner);
// Creates a missing folder (and fills it from the cold store when asked);
// *created tells whether it was made now. False when the name is no plain
// directory path or the folder cannot be made.
bool MbEnsureFolder(const std::string& folder, bool fillFromCold, bool* created);
// True when the folder lies below the app's own directory (never the
// directory itself): the only folders a protocol may delete.
bool MbFolderInAppDir(CcommApp* owner, const std::string& folder);
// The names of the files of a data-tree folder that end in extension
// (".MRM"; case ignored), sorted by name with case ignored.
std::vector<std::string> MbListFolder(const std::string& folder, const char* extension);
// A folder name as stored: at most 64 characters, trimmed of blanks.
std::string MbFolderName(const char* text);
