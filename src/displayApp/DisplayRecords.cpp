/*
 * Builds, reads and names the stored records of the display groups, and supplies the built-in
 * records used when no stored item can be shown. Records are copied byte for byte between file
 * images and the packed structs, so the struct layouts are the file format. Text goes through
 * StoreField and FieldText, because a full field has no terminator. The name functions make, check
 * and convert the file names. Nothing here opens a file: callers hand in bytes or names and write
 * the results themselves.
 */
#include "displayApp/DisplayRecords.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Fields not set here stay zero from the braces, and the drawing code relies on that: a scale of 0
// counts as 1, and two limits of 0 mean no limit check.
DisplayItem MakeBuiltIn(uint8_t dwell, const char* label, Register value, int8_t width, uint8_t decimals)
{
    DisplayItem d{};
    d.dwell = dwell;
    StoreField(d.label1, sizeof d.label1, label);
    d.label1Column = 0;
    d.label1Row = 0;
    d.label2Column = 10;
    d.label2Row = 1;
    d.value = value;
    d.valueColumn = 0;
    d.valueRow = 1;
    d.width = width;
    d.decimals = decimals;
    d.kind = 0;
    d.areaColumn = 20;
    d.areaRow = 0;
    d.direction = 0;
    d.lineWidth = 2;
    d.frameBits = 9;
    d.graphMode = 0;
    d.flags = kItemInScroll | kItemEditable;
    return d;
}

// Entry 0 is the fallback of BuiltInItem and CurrentItem, so it must stay first. Its dwell of 5
// keeps it on screen, while ScrollStep moves past an item whose dwell is 0.
const DisplayItem kBuiltIns[kBuiltInItemCount] = {
    MakeBuiltIn(5, "DATE/TIME ", Register{0, 0, 3}, 17, 17),
    MakeBuiltIn(0, "Spare", Register{0, 0, 4}, 9, 3),
    MakeBuiltIn(0, "Working", Register{0, 0, 0}, 9, 3),
};

DisplayGroupHeader MakeDefaultHeader()
{
    DisplayGroupHeader h{};
    h.type = kDisplayAppType;
    h.version = kDisplayAppVersion;
    StoreField(h.name, sizeof h.name, "Display Group");
    h.flags = kGroupInScroll | kGroupEditable;
    return h;
}

const DisplayGroupHeader kDefaultHeader = MakeDefaultHeader();

// The texts are used by index plus value. The first fifteen groups of three hold a word, its
// opposite and the word again, so one start index gives a pair and the next gives it reversed:
// from 9 the values 0 and 1 give Off and On, from 10 they give On and Off. The last three, from
// 45, are High, Normal, Low. Moving an entry changes what stored items show.
const char* const kEnumTexts[kEnumTextCount] = {
    "Disabled", "Enabled", "Disabled", "Closed", "Open",     "Closed",   "False",    "True",
    "False",    "Off",     "On",       "Off",    "No",       "Yes",      "No",       "Active",
    "Inactive", "Active",  "Alarm",    "Normal", "Alarm",    "Hold",     "Normal",   "Hold",
    "Auto",     "Manual",  "Auto",     "Run",    "Stop",     "Run",      "Start",    "Stop",
    "Start",    "Set",     "Reset",    "Set",    "Low",      "High",     "Low",      "Absolute",
    "Gauge",    "Absolute", "Normal",  "Low",    "Normal",   "High",     "Normal",   "Low",
};

bool EndsWithNoCase(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    // Without this test the index below would wrap for a name shorter than the tail.
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

}  // namespace

const uint8_t kAnnunciatorGlyphs[64] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // blank
    0x04, 0x0E, 0x15, 0x04, 0x04, 0x04, 0x00, 0x00,  // arrow up
    0x00, 0x04, 0x04, 0x04, 0x15, 0x0E, 0x04, 0x00,  // arrow down
    0x10, 0x10, 0x10, 0x1C, 0x04, 0x04, 0x04, 0x07,  // L over L
    0x10, 0x10, 0x10, 0x1C, 0x07, 0x04, 0x04, 0x07,  // L over C
    0x08, 0x14, 0x1C, 0x14, 0x06, 0x05, 0x05, 0x06,  // A over D
    0x18, 0x14, 0x18, 0x14, 0x1F, 0x04, 0x06, 0x04,  // R over T
    0x10, 0x10, 0x10, 0x1C, 0x05, 0x05, 0x05, 0x02,  // L over V
};

DisplayConfig DefaultDisplayConfig()
{
    DisplayConfig c{};
    // Zero would name app 0, so unused places need the 255 marker.
    std::memset(c.annunciatorApps, kNoApp, sizeof c.annunciatorApps);
    c.holdTimeout = 30;
    c.saveInterval = 60;
    c.reloadInterval = 60;
    return c;
}

void ApplyConfigDefaults(DisplayConfig* config)
{
    if (config->saveInterval < 5)
        config->saveInterval = 60;
    if (config->reloadInterval < 5)
        config->reloadInterval = 60;
    if (config->holdTimeout == 0)
        config->holdTimeout = 30;
}

const DisplayGroupHeader& DefaultGroupHeader() { return kDefaultHeader; }

// An index out of range gives entry 0, so the reference is always valid, and it lasts as long as
// the program's static data.
const DisplayItem& BuiltInItem(uint8_t index) { return kBuiltIns[index < kBuiltInItemCount ? index : 0]; }

// The item list is emptied even when the result is false, but the header is written only on
// success.
bool ParseGroupFile(const uint8_t* bytes, size_t size, DisplayGroupHeader* header, std::vector<DisplayItem>* items)
{
    items->clear();
    if (bytes == nullptr || size <= kGroupHeaderSize - 1)
        return false;
    std::memcpy(header, bytes, kGroupHeaderSize);
    header->flags &= static_cast<uint8_t>(~kChangedFlag);
    // The size test above keeps this subtraction from wrapping. A file of 200 bytes leaves 171
    // after the header, which is 2 whole items; the last 9 bytes are ignored.
    size_t n = (size - kGroupHeaderSize) / kItemSize;
    if (n > kMaxItemsPerGroup)
        n = kMaxItemsPerGroup;
    items->resize(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&(*items)[i], bytes + kGroupHeaderSize + i * kItemSize, kItemSize);
        (*items)[i].flags &= static_cast<uint8_t>(~kChangedFlag);
    }
    return true;
}

std::string FieldText(const char* field, size_t width)
{
    size_t n = 0;
    // The width is tested before the character, so a full field is not read past its end.
    while (n < width && field[n] != 0)
        ++n;
    return std::string(field, n);
}

void StoreField(char* field, size_t width, const char* text)
{
    // The field is cleared before the text is read, so text must not point into the same field. A
    // text as long as the field leaves no NUL behind it.
    std::memset(field, 0, width);
    if (text == nullptr)
        return;
    for (size_t i = 0; i < width && text[i] != 0; ++i)
        field[i] = text[i];
}

std::vector<uint8_t> NewGroupFileBytes(uint32_t n)
{
    // The default name, a space and the longest 32-bit number take 24 characters, so the number
    // fits the 25-byte field uncut.
    DisplayGroupHeader h = DefaultGroupHeader();
    std::string name = FieldText(h.name, sizeof h.name) + " " + std::to_string(n);
    StoreField(h.name, sizeof h.name, name.c_str());
    std::vector<uint8_t> bytes(kGroupHeaderSize + 2 * kItemSize);
    std::memcpy(bytes.data(), &h, kGroupHeaderSize);
    std::memcpy(bytes.data() + kGroupHeaderSize, &BuiltInItem(0), kItemSize);
    std::memcpy(bytes.data() + kGroupHeaderSize + kItemSize, &BuiltInItem(1), kItemSize);
    return bytes;
}

std::string GroupFileName(uint32_t n)
{
    char name[32];
    // Five digits are a minimum, not a limit: 7 gives "Grp00007.dg" and 123456 gives
    // "Grp123456.dg".
    std::snprintf(name, sizeof name, "Grp%05u.dg", static_cast<unsigned>(n));
    return name;
}

bool IsGroupFileName(const std::string& name)
{
    if (name.size() <= 3 || name.size() > 64 || name[0] == '.' || name == "." || name == "..")
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|' || u < 0x20 || u == 0x7F)
            return false;
    }
    // Only names the group listing "*.dg" finds again.
    return name.compare(name.size() - 3, 3, ".dg") == 0;
}

// "Group12.dg" becomes "Grp00012.dg". Text between the digits and the ending is dropped, so two
// old names can give the same new one; RenameOldGroupFiles therefore checks whether the target
// exists.
std::string NewNameOfOldGroupFile(const std::string& name)
{
    // Nine characters are the shortest match: "group", one digit and ".dg".
    if (name.size() < 9 || !EndsWithNoCase(name, ".dg"))
        return {};
    static const char kOld[] = "group";
    for (size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kOld[i])
            return {};
    size_t end = 5;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
        ++end;
    const std::string digits = name.substr(5, end - 5);
    if (digits.empty())
        return {};
    const std::string zeros = digits.size() < 5 ? std::string(5 - digits.size(), '0') : std::string();
    return "Grp" + zeros + digits + ".dg";
}

const char* EnumText(uint8_t index) { return index < kEnumTextCount ? kEnumTexts[index] : ""; }
