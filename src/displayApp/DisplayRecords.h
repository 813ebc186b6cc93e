// Stored records of the Display app: the configuration "\Display\Display.cfg"
// (a 3-byte header, then DisplayConfig) and the display groups "*.dg" (a
// DisplayGroupHeader, then DisplayItem records), packed little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kDisplayAppType = 2;
constexpr uint16_t kDisplayAppVersion = 3;
constexpr const char* kDisplayAppDir = "\\Display";
constexpr const char* kDisplayCfgName = "Display.cfg";
constexpr const char* kDisplayDefaultOptions = "wait=1.0,delay=3";

constexpr uint8_t kAnnunciatorCount = 8;
constexpr uint8_t kNoApp = 255;
constexpr uint8_t kNoCode = 255;

#pragma pack(push, 1)
struct DisplayConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    uint8_t annunciatorApps[kAnnunciatorCount];  // 255 = none
    uint8_t reserved73[3];
    uint32_t holdTimeout;       // seconds; 0 = never
    Register groupAdvance;
    Register itemAdvance;
    uint8_t options;            // bit 0: "Enter Register" refused under the security switch
    uint8_t saveInterval;       // seconds
    uint8_t reloadInterval;     // seconds
    Register remoteKey;
    uint8_t reserved95;
    uint16_t keyLogCapacity;    // records of "Keys.log"; 0 = none
    uint8_t reserved98[2];
};

struct DisplayGroupHeader {
    uint8_t type;
    uint16_t version;
    char name[25];  // NUL-padded, no terminator needed
    uint8_t flags;
};

struct DisplayItem {
    uint8_t dwell;
    char label1[25];
    uint8_t label1Column;
    uint8_t label1Row;
    char label2[15];
    uint8_t label2Column;
    uint8_t label2Row;
    Register value;
    uint8_t valueColumn;
    uint8_t valueRow;
    int8_t width;
    uint8_t decimals;
    uint8_t kind;
    uint8_t areaColumn;
    uint8_t areaRow;
    uint8_t direction;
    uint8_t lineWidth;
    uint8_t frameBits;
    uint8_t graphMode;
    Register second;
    float scale;
    float lowLimit;
    float highLimit;
    Register enumeration;
    uint8_t flags;
};
#pragma pack(pop)

static_assert(sizeof(DisplayConfig) == 100);
static_assert(offsetof(DisplayConfig, annunciatorApps) == 65);
static_assert(offsetof(DisplayConfig, holdTimeout) == 76);
static_assert(offsetof(DisplayConfig, groupAdvance) == 80);
static_assert(offsetof(DisplayConfig, itemAdvance) == 84);
static_assert(offsetof(DisplayConfig, options) == 88);
static_assert(offsetof(DisplayConfig, remoteKey) == 91);
static_assert(offsetof(DisplayConfig, keyLogCapacity) == 96);
static_assert(sizeof(DisplayGroupHeader) == 29);
static_assert(offsetof(DisplayGroupHeader, flags) == 28);
static_assert(sizeof(DisplayItem) == 81);
static_assert(offsetof(DisplayItem, label1Column) == 26);
static_assert(offsetof(DisplayItem, label2) == 28);
static_assert(offsetof(DisplayItem, value) == 45);
static_assert(offsetof(DisplayItem, width) == 51);
static_assert(offsetof(DisplayItem, kind) == 53);
static_assert(offsetof(DisplayItem, graphMode) == 59);
static_assert(offsetof(DisplayItem, second) == 60);
static_assert(offsetof(DisplayItem, scale) == 64);
static_assert(offsetof(DisplayItem, highLimit) == 72);
static_assert(offsetof(DisplayItem, enumeration) == 76);
static_assert(offsetof(DisplayItem, flags) == 80);

constexpr uint32_t kGroupHeaderSize = sizeof(DisplayGroupHeader);
constexpr uint32_t kItemSize = sizeof(DisplayItem);
constexpr uint32_t kMaxItemsPerGroup = 255;

// Group flags.
constexpr uint8_t kGroupInScroll = 0x01;
constexpr uint8_t kGroupEditable = 0x02;
constexpr uint8_t kChangedFlag = 0x20;  // groups and items: changed in memory, never stored
// Item flags.
constexpr uint8_t kItemInScroll = 0x01;
constexpr uint8_t kItemEditable = 0x02;
constexpr uint8_t kItemLimitEdits = 0x04;
constexpr uint8_t kItemAdvanceAfterEdit = 0x08;
constexpr uint8_t kItemWritePreset = 0x10;

// The configuration as a new device has it.
DisplayConfig DefaultDisplayConfig();
// The defaults that apply after reading: intervals below 5 become 60, a
// hold time-out of 0 becomes 30.
void ApplyConfigDefaults(DisplayConfig* config);
// The built-in records.
const DisplayGroupHeader& DefaultGroupHeader();
const DisplayItem& BuiltInItem(uint8_t index);  // 0 date/time, 1 spare, 2 working
constexpr uint8_t kBuiltInItemCount = 3;

// A group file read back: its header and the items that were whole. False
// for a file of 28 bytes or less; items of a short record are dropped, at
// most 255 are taken; the changed flags are cleared.
bool ParseGroupFile(const uint8_t* bytes, size_t size, DisplayGroupHeader* header, std::vector<DisplayItem>* items);

// A text field of fixed width that needs no terminator, as text.
std::string FieldText(const char* field, size_t width);
// Stores text into a fixed-width field, NUL-padded (cut to the width).
void StoreField(char* field, size_t width, const char* text);

// The new group file of 1-based group number n: the default header named
// "Display Group n" and built-in items 0 and 1.
std::vector<uint8_t> NewGroupFileBytes(uint32_t n);
// "Grp%05d.dg" of a 1-based group number.
std::string GroupFileName(uint32_t n);
// A name a group file may be renamed to: a plain file name (no separator,
// drive, leading dot, "." or "..", wildcard or control character) ending
// in ".dg" (as the listing "*.dg" matches it), at most 64 characters.
bool IsGroupFileName(const std::string& name);
// The version-1 group name "Group<digits>...dg" moved to "Grp%05d.dg"
// style; empty when the name is not such a name.
std::string NewNameOfOldGroupFile(const std::string& name);

// The 48 enumeration texts of array 8.
constexpr uint8_t kEnumTextCount = 48;
const char* EnumText(uint8_t index);

// The standard annunciator glyphs (8 characters x 8 rows).
extern const uint8_t kAnnunciatorGlyphs[64];
