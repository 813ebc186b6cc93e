// DOS-style attributes of files and directories (read-only, hidden,
// system, archive; directory from the file system), as hosts see and set
// them through file transfers.
//
// Linux has no such bits, so the file layer keeps them itself: every
// directory may hold a table file ".qxattr" with one line per entry that
// has any ("%02X name\n"). Nothing is ever guessed from a name. The table
// follows its entries: the layer's deletes forget an entry, moves carry it
// along, a newly created file starts without any, and a deleted directory
// takes its table with it. Permission bits that forbid writing also count
// as read-only.
//
// All operations take full device paths (mapped). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qxCommon/NVX_String.h"

constexpr uint8_t kDosReadOnly = 0x01;
constexpr uint8_t kDosHidden = 0x02;
constexpr uint8_t kDosSystem = 0x04;
constexpr uint8_t kDosDirectory = 0x10;
constexpr uint8_t kDosArchive = 0x20;
// The bits the table keeps.
constexpr uint8_t kDosStored = kDosReadOnly | kDosHidden | kDosSystem | kDosArchive;

// Name of the table file in each directory.
extern const wchar_t* const kDosAttributeTable;  // ".qxattr"
bool IsDosAttributeTable(const NVX_String& name);

// The attributes of an existing path; false when it does not exist.
bool GetDosAttributes(const NVX_String& fullPath, uint8_t* attributes);
// Stores the kDosStored bits of attributes (the directory bit is the file
// system's); false when the path does not exist or the table cannot be
// written.
bool SetDosAttributes(const NVX_String& fullPath, uint8_t attributes);
// True when the path exists and has the system attribute.
bool HasDosSystemAttribute(const NVX_String& fullPath);

// File-layer hooks: the entry of a path that was removed or newly created,
// and the entry of a path that was renamed.
void ForgetDosAttributes(const NVX_String& fullPath);
void MoveDosAttributes(const NVX_String& fromFullPath, const NVX_String& toFullPath);

// The table's text: parse (bad lines are skipped) and write back. For the
// layer and its tests.
struct DosAttributeRow {
    std::string name;
    uint8_t attributes = 0;
};
// The table of a directory (full path), for listings that look at every
// entry; with the file system's attribute word of an entry, its attributes.
std::vector<DosAttributeRow> LoadDosAttributeTable(const NVX_String& fullDir);
uint8_t DosAttributesOfEntry(const std::vector<DosAttributeRow>& table, const std::string& name,
                             uint32_t fileSystemAttributes);
std::vector<DosAttributeRow> ParseDosAttributeTable(const std::string& text);
std::string FormatDosAttributeTable(const std::vector<DosAttributeRow>& rows);
