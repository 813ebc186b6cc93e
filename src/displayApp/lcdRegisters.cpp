// Registers of the Display app (docs/display.md): the scroll state and the
// group operations (array 0), the current item and group (1-5), the
// annunciators (6, 7), the enumeration texts (8), the counts (9), every
// item and group by list index (10-33, 255) and the item counts by list
// (254). Every access runs under the app's own lock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "displayApp/lcdApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"

namespace {

// What a write hands over as a text: at most 64 characters, terminated.
std::string TextOf(const void* in, const RegAccess& access)
{
    char area[kRegValueMax] = {};
    // The source is read only up to access.size, so a short write leaves the zeroed rest of the
    // area as its end. The copy stops at kRegTextMax even when the caller offers more.
    std::memcpy(area, in, std::min<uint32_t>(access.size, kRegTextMax));
    // A write that fills all kRegTextMax bytes brings no terminator of its own. The area must
    // therefore stay larger than kRegTextMax.
    area[kRegTextMax] = 0;
    return area;
}

// By value: the stored records are packed, so their fields may lie at any
// address and are never bound to a reference.
template <typename T>
int PutValue(void* out, const RegAccess& access, T value)
{
    return RegPut(out, access, &value, sizeof value);
}

// The whole kRegValueMax area is handed over, not just the characters, so the bytes after the text
// are zeros and not leftovers from the stack. Longer texts are cut at kRegTextMax.
int PutText(void* out, const RegAccess& access, const std::string& text)
{
    char area[kRegValueMax] = {};
    std::memcpy(area, text.data(), std::min<size_t>(text.size(), kRegTextMax));
    return RegPut(out, access, area, sizeof area);
}

// One type holds for a whole array, whatever the index. Arrays 34 to 253 come out as
// RegTypeInvalid, which gives them size 0 in ArraySize and makes RegisterSet refuse them. A new
// array needs an entry here as well as in the get and set paths.
int ArrayType(uint8_t array)
{
    switch (array) {
    case 0:
    case 2:
    case 6:
    case 7:
    case 254: return RegTypeUCHAR;
    case 1:
    case 8:
    case 27:
    case 255: return RegTypeSTRING;
    case 3: return RegTypeFLOAT;
    case 4: return RegTypeREGISTER;
    case 5: return RegTypeULONG;
    case 9: return RegTypeUINT;
    default: break;
    }
    if (array >= 10 && array <= 26)
        return RegTypeUCHAR;
    if (array >= 28 && array <= 30)
        return RegTypeFLOAT;
    if (array >= 31 && array <= 33)
        return RegTypeREGISTER;
    return RegTypeInvalid;
}

// Derived from ArrayType so that type and size cannot drift apart. ListItemSet also returns this
// as the number of bytes taken, for instance 1 for array 20 and 4 for array 28.
int ArraySize(uint8_t array)
{
    switch (ArrayType(array)) {
    case RegTypeUCHAR: return 1;
    case RegTypeSTRING: return static_cast<int>(kRegValueMax);
    case RegTypeUINT: return 2;
    case RegTypeFLOAT:
    case RegTypeREGISTER:
    case RegTypeULONG: return 4;
    default: return 0;
    }
}

// The byte fields of an item by array (10-26) or current-item index (2.0-2.14).
uint8_t* ByteField(DisplayItem& d, uint8_t array)
{
    switch (array) {
    case 10: return &d.dwell;
    case 11: return &d.flags;
    case 12: return &d.label1Column;
    case 13: return &d.label1Row;
    case 14: return &d.label2Column;
    case 15: return &d.label2Row;
    case 16: return &d.valueColumn;
    case 17: return &d.valueRow;
    // The width is signed but travels as a raw byte: a width of -1 reads as 255, and writing 255
    // stores -1.
    case 18: return reinterpret_cast<uint8_t*>(&d.width);
    case 19: return &d.decimals;
    case 20: return &d.kind;
    case 21: return &d.areaColumn;
    case 22: return &d.areaRow;
    case 23: return &d.direction;
    case 24: return &d.lineWidth;
    case 25: return &d.frameBits;
    case 26: return &d.graphMode;
    default: return nullptr;
    }
}

// Array 2 index -> the array of the same field.
constexpr uint8_t kCurrentByteArrays[15] = {10, 12, 13, 14, 15, 16, 17, 21, 22, 20, 23, 26, 24, 25, 11};

bool IsFloatField(uint8_t array) { return array >= 28 && array <= 30; }
float FloatField(const DisplayItem& d, uint8_t array)
{
    // Anything other than 28 or 29 lands on the high limit, so callers check IsFloatField first or
    // pass a fixed array number. SetFloatField has the same rule.
    return array == 28 ? d.scale : array == 29 ? d.lowLimit : d.highLimit;
}
void SetFloatField(DisplayItem& d, uint8_t array, float v)
{
    if (array == 28)
        d.scale = v;
    else if (array == 29)
        d.lowLimit = v;
    else
        d.highLimit = v;
}

// Gives null for an array without a register field. The list functions use that as their test,
// while array 4 passes only 31, 32 or 33 and dereferences the result directly.
Register* RegisterField(DisplayItem& d, uint8_t array)
{
    switch (array) {
    case 31: return &d.value;
    case 32: return &d.enumeration;
    case 33: return &d.second;
    default: return nullptr;
    }
}

}  // namespace

int ClcdApp::RegisterType(uint8_t array, uint16_t index)
{
    // While the app is disabled, all four register entry points hand over to the base class and
    // none of the Display app's own registers can be reached.
    if (m_disabled)
        return CqxApp::RegisterType(array, index);
    return ArrayType(array);
}

int ClcdApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (m_disabled)
        return CqxApp::RegisterSize(array, index);
    return ArraySize(array);
}

int ClcdApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (m_disabled)
        return CqxApp::RegisterGet(array, index, out, access);
    // A result of 0 means that nothing was delivered. A missing buffer and a lock that was not
    // obtained both end this way, before any state is read.
    if (out == nullptr)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    return DisplayRegisterGet(array, index, out, access);
}

int ClcdApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (m_disabled)
        return CqxApp::RegisterSet(array, index, in, access);
    // Arrays without a type are turned away before the lock is taken, so such a write does not
    // cause a redraw either. DisplayRegisterSet reads from the pointer at once and relies on this
    // null check.
    if (in == nullptr || ArrayType(array) == RegTypeInvalid)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    // Set before the write is carried out, so that a handler can still override it: register 0.5
    // stores its own value and array 7 clears the flag again. Even a write that is refused further
    // down leaves the redraw requested.
    m_redraw = true;
    return DisplayRegisterSet(array, index, in, access);
}

// ---- Reads ---------------------------------------------------------------------------------------

int ClcdApp::DisplayRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const DisplayItem& item = CurrentItem();
    const DisplayGroupHeader& header = CurrentHeader();
    // May be null when there is no current group, so each use below tests it first.
    Group* group = CurrentGroupEntry();
    switch (array) {
    case 0: {
        uint8_t v = 0;
        switch (index) {
        case 0: v = GroupCount(); break;
        case 1: v = group != nullptr ? static_cast<uint8_t>(group->items.size()) : 0; break;
        case 2: v = m_group; break;
        // The item number is counted from 1 here, while the group number in 0.2 is counted from 0.
        // The first item of the first group therefore reads as group 0, item 1.
        case 3: v = static_cast<uint8_t>(m_item + 1); break;
        case 4: v = m_hold ? 1 : 0; break;
        case 5: v = m_redraw ? 1 : 0; break;
        default: return 0;
        }
        return PutValue(out, access, v);
    }
    case 1:
        switch (index) {
        case 0: return PutText(out, access, group != nullptr ? group->fileName : "UNKNOWN");
        case 1: return PutText(out, access, FieldText(item.label1, sizeof item.label1));
        case 2: return PutText(out, access, FieldText(item.label2, sizeof item.label2));
        case 3: {
            char text[32];
            // Width and decimals share one text, such as "8.2". They are the two byte fields that
            // array 2 does not offer. With 8-bit values the longest result is "-128.255", well
            // within the buffer.
            std::snprintf(text, sizeof text, "%d.%d", item.width, item.decimals);
            return PutText(out, access, text);
        }
        case 4: return PutText(out, access, FieldText(header.name, sizeof header.name));
        case 5:
        case 6:
        case 7:
        case 8: return PutText(out, access, m_text.Line(index - 5));
        case 9: return PutText(out, access, "");
        default: return 0;
        }
    case 2: {
        uint8_t v = 0;
        if (index < 15) {
            // ByteField needs an item it may modify and the current item is const here, so the
            // lookup runs on a copy. Each entry of kCurrentByteArrays lies between 10 and 26, so
            // the pointer is never null. As an example, index 9 gives array 20, the kind.
            DisplayItem copy = item;
            v = *ByteField(copy, kCurrentByteArrays[index]);
        } else {
            switch (index) {
            case 15: v = header.flags; break;
            case 16: v = m_config.options; break;
            case 17: v = m_config.saveInterval; break;
            case 18: v = m_config.reloadInterval; break;
            case 19: v = m_columns; break;
            case 20: v = m_rows; break;
            case 21: v = m_areaColumns; break;
            case 22: v = m_areaRows; break;
            case 23: v = m_displayMode; break;
            case 24: v = m_injectedKey; break;
            default: return 0;
            }
        }
        return PutValue(out, access, v);
    }
    case 3:
        // The order differs from the list arrays: here index 1 is the high limit and index 2 the
        // low one, while array 29 is low and array 30 is high. The write side swaps them in the
        // same way.
        switch (index) {
        case 0: return PutValue(out, access, item.scale);
        case 1: return PutValue(out, access, item.highLimit);
        case 2: return PutValue(out, access, item.lowLimit);
        default: return 0;
        }
    case 4:
        // Index 5 is missing because it exists only as a write, which selects an item by its
        // register.
        switch (index) {
        case 0: return PutValue(out, access, item.value);
        case 1: return PutValue(out, access, item.second);
        case 2: return PutValue(out, access, item.enumeration);
        case 3: return PutValue(out, access, m_config.groupAdvance);
        case 4: return PutValue(out, access, m_config.itemAdvance);
        case 6: return PutValue(out, access, m_config.remoteKey);
        default: return 0;
        }
    case 5:
        switch (index) {
        case 0: return PutValue(out, access, m_config.holdTimeout);
        case 1: return PutValue(out, access, m_cycles);
        case 2: return PutValue(out, access, m_lastSave);
        case 3: return PutValue(out, access, m_lastReload);
        default: return 0;
        }
    case 6: return index < kAnnunciatorCount ? PutValue(out, access, m_config.annunciatorApps[index]) : 0;
    case 7: return index < kAnnunciatorCount ? PutValue(out, access, m_codes[index]) : 0;
    case 8: return index < kEnumTextCount ? PutText(out, access, EnumText(static_cast<uint8_t>(index))) : 0;
    case 9: {
        uint16_t v = 0;
        switch (index) {
        case 0: v = m_totalItems; break;
        case 1: v = m_scrollItems; break;
        case 2: v = m_config.keyLogCapacity; break;
        case 3: v = 48; break;
        case 4: v = 16; break;
        default: return 0;
        }
        return PutValue(out, access, v);
    }
    case 254: {
        // Index 0 holds the number of groups. From index 1 on, each index holds the item count of
        // one group, so index 1 belongs to m_groups[0].
        if (index == 0)
            return PutValue(out, access, GroupCount());
        if (index > m_groups.size())
            return 0;
        return PutValue(out, access, static_cast<uint8_t>(m_groups[index - 1].items.size()));
    }
    default: return ListItemGet(array, index, out, access);
    }
}

int ClcdApp::ListItemGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The high byte selects the list and the low byte the position in it. Index 0x0203 means list
    // 2, position 3, which is the fourth item of m_groups[1].
    const uint32_t list = index >> 8;
    const uint32_t position = index & 0xFF;
    // List 0 addresses the groups themselves, with the position counted from 0. Only the flags,
    // the file name and the header name exist at this level. Arrays 27 and 255 mean the two labels
    // when an item is addressed instead.
    if (list == 0) {
        if (position >= m_groups.size())
            return 0;
        const Group& g = m_groups[position];
        switch (array) {
        case 11: return PutValue(out, access, g.header.flags);
        case 27: return PutText(out, access, g.fileName);
        case 255: return PutText(out, access, FieldText(g.header.name, sizeof g.header.name));
        default: return 0;
        }
    }
    if (list > m_groups.size() || position >= m_groups[list - 1].items.size())
        return 0;
    DisplayItem& d = m_groups[list - 1].items[position];
    // The field helpers double as tests: each one declines an array that is not its own, and the
    // next is tried. The value is copied out through PutValue, as the record is packed.
    if (uint8_t* b = ByteField(d, array))
        return PutValue(out, access, *b);
    if (IsFloatField(array))
        return PutValue(out, access, FloatField(d, array));
    if (Register* r = RegisterField(d, array))
        return PutValue(out, access, *r);
    if (array == 27)
        return PutText(out, access, FieldText(d.label2, sizeof d.label2));
    if (array == 255)
        return PutText(out, access, FieldText(d.label1, sizeof d.label1));
    return 0;
}

// ---- Writes ---------------------------------------------------------------------------------------

int ClcdApp::DisplayRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The first byte is fetched for every write, whatever the array. Only the byte registers use
    // it; the others read the buffer again with their own type.
    const uint8_t u8 = *static_cast<const uint8_t*>(in);
    // Null when there is no item that may be edited. Each write to an item field tests it and
    // answers 0, whereas reads always have an item to refer to.
    DisplayItem* item = EditableItem();
    Group* group = CurrentGroupEntry();
    switch (array) {
    // Any write to array 0 restarts the cycle count, including one whose index is then refused.
    case 0: m_cycles = 0; return CurrentStateSet(index, u8);
    case 1: {
        const std::string text = TextOf(in, access);
        switch (index) {
        case 0:
            if (group == nullptr)
                return 0;
            // RenameGroup reloads the groups, so neither item nor group may be used after this
            // call.
            return RenameGroup(m_group, text) ? static_cast<int>(kRegValueMax) : 0;
        case 1:
        case 2:
        case 3:
            if (item == nullptr)
                return 0;
            if (index == 1) {
                StoreField(item->label1, sizeof item->label1, text.c_str());
            } else if (index == 2) {
                StoreField(item->label2, sizeof item->label2, text.c_str());
            } else {
                int w = 0, d = 0;
                char sep = 0;
                // Any single character may separate the two numbers, but all three parts must be
                // there: "8.2" gives width 8 and decimals 2, while "8" alone is refused and
                // changes nothing.
                if (std::sscanf(text.c_str(), "%d%c%d", &w, &sep, &d) != 3)
                    return 0;
                // Clamped to the range of the stored type before the cast, so that a large number
                // does not wrap: "300.2" stores a width of 127, where a plain cast would give 44.
                item->width = static_cast<int8_t>(std::clamp(w, -128, 127));
                item->decimals = static_cast<uint8_t>(std::clamp(d, 0, 255));
            }
            MarkCurrentChanged();
            return static_cast<int>(kRegValueMax);
        case 4:
            if (group == nullptr)
                return 0;
            StoreField(group->header.name, sizeof group->header.name, text.c_str());
            MarkCurrentChanged();
            return static_cast<int>(kRegValueMax);
        default: return 0;
        }
    }
    case 2:
        if (index < 15) {
            if (item == nullptr)
                return 0;
            *ByteField(*item, kCurrentByteArrays[index]) = u8;
            // Index 9 is the kind of the item. The area size follows from the kind, so it is
            // worked out again at once and 2.21 and 2.22 match the new kind.
            if (index == 9) {
                const AreaLayout layout = AreaLayoutOfKind(u8);
                m_areaColumns = layout.columns;
                m_areaRows = layout.rows;
            }
            MarkCurrentChanged();
            return 1;
        }
        switch (index) {
        case 15:
            if (group == nullptr)
                return 0;
            group->header.flags = u8;
            MarkCurrentChanged();
            return 1;
        case 16: m_config.options = u8; break;
        case 17: m_config.saveInterval = u8; break;
        case 18: m_config.reloadInterval = u8; break;
        // The injected key is not part of the configuration, so it returns here and skips
        // WriteConfig. The cases that break out of the switch are the ones that get saved.
        case 24: m_injectedKey = u8; return 1;
        default: return 0;
        }
        WriteConfig();
        return 1;
    case 3: {
        if (item == nullptr || index > 2)
            return 0;
        // Turns the index into the array number of the same field: 0 to 28 for the scale, 1 to 30
        // for the high limit, 2 to 29 for the low limit. It must agree with the order used in the
        // read.
        SetFloatField(*item, index == 0 ? 28 : index == 1 ? 30 : 29, ValueAt<float>(in));
        MarkCurrentChanged();
        return 4;
    }
    case 4: {
        const Register r = ValueAt<Register>(in);
        switch (index) {
        case 0:
        case 1:
        case 2:
            if (item == nullptr)
                return 0;
            *RegisterField(*item, index == 0 ? 31 : index == 1 ? 33 : 32) = r;
            MarkCurrentChanged();
            return 4;
        case 3: m_config.groupAdvance = r; break;
        case 4: m_config.itemAdvance = r; break;
        case 6: m_config.remoteKey = r; break;
        case 5:
            // Shows the item whose value register equals the one written. Groups are searched in
            // order and the first match wins, so a register used twice always leads to its earlier
            // place. The selection is held.
            for (size_t g = 0; g < m_groups.size(); ++g) {
                for (size_t i = 0; i < m_groups[g].items.size(); ++i) {
                    if (m_groups[g].items[i].value == r) {
                        SelectGroupAndItem(static_cast<uint8_t>(g), static_cast<uint8_t>(i), true);
                        return 4;
                    }
                }
            }
            // No match still counts as an accepted write; the selection simply stays as it was.
            return 4;
        default: return 0;
        }
        WriteConfig();
        return 4;
    }
    case 5:
        if (index != 0)
            return 0;
        m_config.holdTimeout = ValueAt<uint32_t>(in);
        WriteConfig();
        return 4;
    case 6:
        if (index >= kAnnunciatorCount)
            return 0;
        m_config.annunciatorApps[index] = u8;
        WriteConfig();
        return 1;
    case 7:
        // The index is narrowed to 8 bits for the call, so larger ones must stop here. Otherwise
        // 256 would arrive as annunciator 0.
        if (index > 255)
            return 0;
        SetAnnunciator(static_cast<uint8_t>(index), u8);
        // Takes back the redraw request that RegisterSet made for this write.
        m_redraw = false;
        return 1;
    case 9:
        if (index != 2)
            return 0;
        m_config.keyLogCapacity = ValueAt<uint16_t>(in);
        WriteConfig();
        return 2;
    case 254:
        if (index == 0)
            return SetGroupCount(u8) ? 1 : 0;
        if (index > m_groups.size())
            return 0;
        // Index 1 stands for the first group, hence the step down to the zero-based group index.
        return SetItemCount(static_cast<uint8_t>(index - 1), u8) ? 1 : 0;
    default: return ListItemSet(array, index, in, access);
    }
}

int ClcdApp::CurrentStateSet(uint16_t index, uint8_t v)
{
    Group* group = CurrentGroupEntry();
    switch (index) {
    case 0: return SetGroupCount(v) ? 1 : 0;
    case 1: return SetItemCount(m_group, v) ? 1 : 0;
    case 2:
        // Only a group that has items can be selected, and it starts at its first item and is
        // held. Any other number releases the hold and leaves the choice to SelectItem.
        if (v < m_groups.size() && !m_groups[v].items.empty()) {
            SelectGroupAndItem(v, 0, true);
        } else {
            m_hold = false;
            SelectItem();
        }
        return 1;
    case 3:
        if (v > 0 && group != nullptr && !group->items.empty()) {
            // Item numbers start at 1 and wrap around: with 3 items, writing 5 gives (5 - 1) % 3 =
            // 1, the second item. The test for an empty group above also keeps the modulo from
            // dividing by zero. Writing 0 releases the hold.
            SelectGroupAndItem(m_group, static_cast<uint8_t>((v - 1) % group->items.size()), true);
        } else {
            m_hold = false;
            SelectItem();
        }
        return 1;
    case 4: m_hold = v != 0; return 1;
    case 5: m_redraw = v != 0; return 1;
    // Sets the built-in index and then does all that index 6 does. The index is set even when
    // there is no current group and the write ends with 0.
    case 7: m_builtInIndex = 1; [[fallthrough]];
    case 6:
        if (group == nullptr)
            return 0;
        // The group header and each of its items carry their own changed flag, so all of them are
        // marked, not just the header.
        group->header.flags |= kChangedFlag;
        for (DisplayItem& d : group->items)
            d.flags |= kChangedFlag;
        return 1;
    default: return 0;
    }
}

// Common path for selections made through a register. The time counter restarts so that the chosen
// item gets a fresh start, and built-in mode is left. SelectItem comes last because the group, the
// item and the hold must already be in place when it runs.
void ClcdApp::SelectGroupAndItem(uint8_t group, uint8_t item, bool hold)
{
    m_group = group;
    m_item = item;
    m_seconds = 0;
    m_builtInMode = false;
    m_redraw = true;
    m_hold = hold;
    SelectItem();
}

int ClcdApp::ListItemSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Splits the index in the same way as ListItemGet, so a register is read and written under the
    // same number.
    const uint32_t list = index >> 8;
    const uint32_t position = index & 0xFF;
    if (list == 0) {
        if (position >= m_groups.size())
            return 0;
        Group& g = m_groups[position];
        switch (array) {
        case 11: g.header.flags = *static_cast<const uint8_t*>(in); break;
        // Returns directly instead of going on to the changed flag: the file name is not in the
        // header, and the rename has reloaded the groups, after which the reference g must not be
        // used.
        case 27: return RenameGroup(static_cast<uint8_t>(position), TextOf(in, access)) ? static_cast<int>(kRegValueMax) : 0;
        case 255: StoreField(g.header.name, sizeof g.header.name, TextOf(in, access).c_str()); break;
        default: return 0;
        }
        // Added after the write, so writing the flags through array 11 cannot clear the changed
        // mark. Writing 0 leaves just kChangedFlag set. The item path below keeps the same order.
        g.header.flags |= kChangedFlag;
        return ArraySize(array);
    }
    if (list > m_groups.size() || position >= m_groups[list - 1].items.size())
        return 0;
    Group& g = m_groups[list - 1];
    DisplayItem& d = g.items[position];
    // Tries the same chain of field helpers as the read. An array that fits none of them returns
    // before any flag is set.
    if (uint8_t* b = ByteField(d, array))
        *b = *static_cast<const uint8_t*>(in);
    else if (IsFloatField(array))
        SetFloatField(d, array, ValueAt<float>(in));
    else if (Register* r = RegisterField(d, array))
        *r = ValueAt<Register>(in);
    else if (array == 27)
        StoreField(d.label2, sizeof d.label2, TextOf(in, access).c_str());
    else if (array == 255)
        StoreField(d.label1, sizeof d.label1, TextOf(in, access).c_str());
    else
        return 0;
    d.flags |= kChangedFlag;
    // Changing an item marks its group as well, so that the change shows at both levels.
    g.header.flags |= kChangedFlag;
    return ArraySize(array);
}

// ---- Group operations ------------------------------------------------------------------------------

bool ClcdApp::SetGroupCount(uint32_t n)
{
    const uint32_t count = GroupCount();
    if (n > count) {
        // File names are numbered from 1, while k counts from 0. Going from 2 groups to 4 runs k =
        // 2 and 3 and asks for files number 3 and 4.
        for (uint32_t k = count; k < n; ++k) {
            const std::string path = GroupFilePath(GroupFileName(k + 1));
            // A file that is already there is kept with its contents and not replaced by a new,
            // default one.
            if (FileExists(path.c_str()))
                continue;
            const std::vector<uint8_t> bytes = NewGroupFileBytes(k + 1);
            if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
                return false;
        }
    } else if (n < count) {
        // Groups are removed from the end of the list: going from 3 to 1 deletes the files of
        // m_groups[1] and m_groups[2].
        for (uint32_t k = n; k < count; ++k)
            FileDelete(GroupFilePath(m_groups[k].fileName).c_str());
        // The selected group may be among those deleted, so the selection returns to the first
        // item of the first group before the reload.
        m_group = 0;
        m_item = 0;
    } else {
        return true;
    }
    // The list in memory is not edited here. The files are the master copy, and the forced reload
    // brings the list in line with them.
    m_forceReload = true;
    ReloadGroups(true);
    return true;
}

bool ClcdApp::SetItemCount(uint8_t groupIndex, uint32_t n)
{
    if (groupIndex >= m_groups.size())
        return false;
    // A count of 0 is accepted but changes nothing, so a group cannot be emptied this way.
    if (n == 0)
        return true;
    Group& g = m_groups[groupIndex];
    const size_t count = g.items.size();
    if (n > count) {
        for (size_t i = count; i < n; ++i) {
            // New items start as copies of built-in item 1. Each is marked as changed, and so is
            // the group header once they are added.
            DisplayItem d = BuiltInItem(1);
            d.flags |= kChangedFlag;
            g.items.push_back(d);
        }
        g.header.flags |= kChangedFlag;
    } else if (n < count) {
        g.items.resize(n);
        OSAL_FILE f = FileOpen(GroupFilePath(g.fileName).c_str());
        if (!FileHandleValid(f))
            return false;
        // Items lie one after another behind the header, so cutting the file after n of them drops
        // the rest. For n = 3 the new length is kGroupHeaderSize + 3 * kItemSize.
        const bool cut = FileTruncate(f, kGroupHeaderSize + static_cast<int64_t>(n) * kItemSize);
        // Closed before the result is looked at, so the handle is released when the cut fails too.
        FileClose(f);
        if (!cut)
            return false;
    }
    m_forceReload = true;
    ReloadGroups(true);
    return true;
}

bool ClcdApp::RenameGroup(uint8_t groupIndex, const std::string& newName)
{
    // The new name must have the form of a group file name. This is checked before a path is built
    // from it.
    if (groupIndex >= m_groups.size() || !IsGroupFileName(newName))
        return false;
    const std::string to = GroupFilePath(newName);
    // A rename never takes the place of another file.
    if (FileExists(to.c_str()))
        return false;
    if (!FileMove(GroupFilePath(m_groups[groupIndex].fileName).c_str(), to.c_str()))
        return false;
    // The name in memory changes only after the file has been moved, so a failed move leaves the
    // group pointing to its old file.
    m_groups[groupIndex].fileName = newName;
    m_forceReload = true;
    ReloadGroups(true);
    return true;
}
