/*
 * Keeps the display's configuration and groups, decides in each cycle what is shown, and prepares
 * values, annunciators and graph samples for the class that draws them. The constructor reads the
 * configuration before the groups; the display thread then calls BeginDisplay, RunCycle
 * repeatedly, and EndDisplay. In a cycle ScrollStep moves the position, SelectItem makes it valid,
 * and a title or an item is drawn. Register reads give up the app lock, so groups and position may
 * change across them. Edits are marked with kChangedFlag, and RunCycle has them saved before a
 * reload replaces the lists.
 */
#include "displayApp/lcdApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"

namespace {

constexpr uint32_t kGroupWatchFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_LAST_WRITE | OSAL_NOTIFY_SIZE;
// The largest group file that holds anything the app reads.
constexpr uint32_t kMaxGroupFileSize = kGroupHeaderSize + kMaxItemsPerGroup * kItemSize;

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

ClcdApp::ClcdApp(uint8_t appNo, char* rowText65, char* options65) : CqxApp(appNo, rowText65, options65)
{
    m_type = kDisplayAppType;
    m_version = kDisplayAppVersion;
    AssignInstance();
    std::memset(m_codes, kNoCode, sizeof m_codes);
    m_text.Blank();
    m_config = DefaultDisplayConfig();
    // One display per device: a second one stays without files and thread.
    if (CountAppsOfType(kDisplayAppType) != 0) {
        m_disabled = true;
        return;
    }
    SetAppDir(kDisplayAppDir, rowText65);
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kDisplayDefaultOptions);
        SetSlotOptions(opts, appNo);
        m_options = NVX_String(opts);
    }
    // Annunciators stay off while there is no screen to draw on; BeginDisplay clears the bit.
    m_suppress = kSuppressAnnunciators;
    if (!ReadConfig()) {
        std::memset(m_config.annunciatorApps, kNoApp, sizeof m_config.annunciatorApps);
        WriteConfig();
    }
    // Corrected in memory only: values read from the file are not written back here.
    ApplyConfigDefaults(&m_config);
    ReloadGroups(false);
    m_text.Blank();
    m_seconds = 0;
    m_redraw = true;
}

ClcdApp::~ClcdApp()
{
    m_suppress = 0xFF;
    m_hold = true;
    if (m_disabled)
        return;
    // The changes must reach the files before FreeGroups drops the lists that hold them.
    SaveDirtyGroups();
    DeleteKeypad();
    DirChanged(m_watch, "", false, 0);
    FreeGroups();
}

std::string ClcdApp::GroupFilePath(const std::string& fileName) const
{
    return std::string(m_appDir != nullptr ? m_appDir : kDisplayAppDir) + "\\" + fileName;
}

// ---- Configuration ---------------------------------------------------------------------------

bool ClcdApp::ReadConfig()
{
    if (m_appDir == nullptr)
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(GroupFilePath(kDisplayCfgName).c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // The bytes read are laid over the defaults, so a short file still works: after 64 bytes only
    // the two texts come from the file and the other fields keep their defaults.
    DisplayConfig c = DefaultDisplayConfig();
    uint8_t bytes[sizeof c];
    const uint32_t n = FileRead(f, bytes, sizeof bytes);
    FileClose(f);
    std::memcpy(&c, bytes, n);
    // The file may hold texts without a terminator, and later readers of these two fields take
    // them as C strings.
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    m_config = c;
    // The constructor loads the groups after this call, so the renamed files are already in place
    // when they are listed.
    if (h.version == 1)
        RenameOldGroupFiles();
    return true;
}

void ClcdApp::WriteConfig()
{
    if (m_disabled || m_appDir == nullptr)
        return;
    DisplayConfig body{};
    {
        // The lock covers only the copy, so the slower file work below does not hold up other
        // users of the app.
        AppLockHold lock(this);
        body = m_config;
    }
    OSAL_FILE f = CreateHeader(GroupFilePath(kDisplayCfgName).c_str());
    if (!FileHandleValid(f) || FileWrite(f, &body, sizeof body) != sizeof body || !FileClose(f)) {
        if (FileHandleValid(f))
            FileDiscard(f);
        QX_LOCATION();
        PrintDebugString("App %d: cannot write %s", m_appNo, kDisplayCfgName);
    }
}

int ClcdApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    if (m_disabled || m_config.name[0] == 0)
        return CqxBaseApp::GetName(out65);
    return CopyText(m_config.name, out65) - 1;
}

int ClcdApp::SetName(const char* text) { return m_disabled ? 0 : StoreText(m_config.name, text); }

bool ClcdApp::GetText(char* out)
{
    if (m_disabled)
        return CqxBaseApp::GetText(out);
    return CopyText(m_config.text, out) > 0;
}

int ClcdApp::SetText(const char* text) { return m_disabled ? 0 : StoreText(m_config.text, text); }

void ClcdApp::SaveConfigToCold()
{
    if (m_disabled || m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.*", false);
}

void ClcdApp::DeleteAppDir()
{
    DirChanged(m_watch, "", false, 0);
    CqxApp::DeleteAppDir();
}

void ClcdApp::Stop()
{
    CqxApp::Stop();
    JoinAppThreads(10000);
}

// ---- Groups -------------------------------------------------------------------------------------

void ClcdApp::FreeGroups()
{
    // The position in m_group and m_item is kept, so the display can go on at the same place after
    // a reload. It may point past the end until then, so users must check it against the lists.
    m_groups.clear();
    m_totalItems = 0;
    m_scrollItems = 0;
    m_scrollGroups = 0;
    m_itemCount = 0;
}

// Also adds to the scroll counts, so it must run once per group after FreeGroups. The count of all
// items is left to ReloadGroups.
bool ClcdApp::LoadGroupFile(const std::string& fileName, Group* out)
{
    const std::string path = GroupFilePath(fileName);
    const int64_t size = FileGetSize(path.c_str());
    // The header size is made signed so that a negative file size is caught here too.
    if (size <= static_cast<int64_t>(kGroupHeaderSize) - 1)
        return false;
    const uint32_t want = size > kMaxGroupFileSize ? kMaxGroupFileSize : static_cast<uint32_t>(size);
    std::vector<uint8_t> bytes(want);
    const uint32_t got = FileRead(path.c_str(), bytes.data(), want, 0);
    if (!ParseGroupFile(bytes.data(), got, &out->header, &out->items) || out->items.empty())
        return false;
    out->fileName = fileName;
    uint16_t inScroll = 0;
    for (const DisplayItem& d : out->items)
        if (d.flags & kItemInScroll)
            ++inScroll;
    if (out->header.flags & kGroupInScroll) {
        if (inScroll > 0) {
            ++m_scrollGroups;
            m_scrollItems = static_cast<uint16_t>(m_scrollItems + inScroll);
        } else {
            // A group without a scrolling item would give ScrollStep nothing to show, so it is
            // taken out of the scroll in memory. It is not marked as changed, so this alone causes
            // no write.
            out->header.flags &= static_cast<uint8_t>(~kGroupInScroll);
        }
    }
    return true;
}

void ClcdApp::ReloadGroups(bool saveFirst)
{
    if (m_disabled || m_appDir == nullptr)
        return;
    // Annunciators are held off while the lists are rebuilt, and both ways out restore the earlier
    // bits.
    const uint8_t saved = m_suppress;
    m_suppress |= kSuppressAnnunciators;
    m_lastReload = GetLocalSeconds();
    const bool changed = DirChanged(m_watch, m_appDir, true, kGroupWatchFilter);
    if (changed)
        DirChanged(m_watch, m_appDir, true, kGroupWatchFilter);  // watch again from here
    // The reload interval only sets how often this check runs. Without a reported change or a
    // forced reload, the lists in memory stay.
    if (!changed && !m_forceReload) {
        m_suppress = saved;
        return;
    }
    m_forceReload = false;
    if (saveFirst)
        SaveDirtyGroups();
    FreeGroups();
    std::unique_ptr<CStringSort> names(DirList(MapDataPath(m_appDir, "*.dg"), false, true));
    // The limit counts loaded groups, not files, so unreadable files take no place. It keeps the
    // group number within the uint8_t that ScrollStep stores, and 255 groups of 255 items make
    // 65025, which fits the 16-bit total.
    for (int i = 0; names != nullptr && i < names->GetSize() && m_groups.size() < 255; ++i) {
        Group g;
        if (!LoadGroupFile(names->GetAt(i).Narrow(), &g))
            continue;
        m_totalItems = static_cast<uint16_t>(m_totalItems + g.items.size());
        m_groups.push_back(std::move(g));
    }
    // The item on screen may have changed with its file: drawn anew.
    m_redraw = true;
    m_suppress = saved;
}

void ClcdApp::SaveDirtyGroups()
{
    if (m_groups.empty())
        return;
    for (Group& g : m_groups) {
        // The group's flag decides whether its items are looked at, so an item marked without its
        // group would not be saved.
        if (!(g.header.flags & kChangedFlag))
            continue;
        OSAL_FILE f = FileOpen(GroupFilePath(g.fileName).c_str());
        // The flags stay set when the file does not open, so the next save tries again.
        if (!FileHandleValid(f))
            continue;
        // Cleared before the write, so the marker does not get into the file.
        g.header.flags &= static_cast<uint8_t>(~kChangedFlag);
        FileWrite(f, &g.header, kGroupHeaderSize, 0);
        for (size_t i = 0; i < g.items.size(); ++i) {
            DisplayItem& d = g.items[i];
            if (!(d.flags & kChangedFlag))
                continue;
            d.flags &= static_cast<uint8_t>(~kChangedFlag);
            // Only changed items are written, each at its own place: item 2 starts at 29 + 2 * 81
            // = 191. This relies on the list having the same order as the file.
            FileWrite(f, &d, kItemSize, kGroupHeaderSize + static_cast<int64_t>(i) * kItemSize);
            // Counts are made exact by the next reload.
            if (!(d.flags & kItemInScroll))
                m_scrollItems = 65535;
        }
        FileClose(f);
    }
    m_lastSave = GetLocalSeconds();
}

void ClcdApp::RenameOldGroupFiles()
{
    std::unique_ptr<CStringSort> names(DirList(MapDataPath(m_appDir, "*.dg"), false, true));
    for (int i = 0; names != nullptr && i < names->GetSize(); ++i) {
        const std::string from = names->GetAt(i).Narrow();
        const std::string to = NewNameOfOldGroupFile(from);
        // A group already under the new name is kept as it is.
        if (to.empty() || FileExists(GroupFilePath(to).c_str()))
            continue;
        FileMove(GroupFilePath(from).c_str(), GroupFilePath(to).c_str());
    }
}

ClcdApp::Group* ClcdApp::CurrentGroupEntry() { return m_group < m_groups.size() ? &m_groups[m_group] : nullptr; }

// The reference may point into m_groups, which a reload clears. Copy the item before anything that
// gives up the lock, as DrawItem does.
const DisplayItem& ClcdApp::CurrentItem() const
{
    // Index 2 gives the app's own m_registerItem, not the constant record of the built-in table.
    if (m_builtInMode)
        return m_builtInIndex == 2 ? m_registerItem : BuiltInItem(m_builtInIndex);
    if (m_group < m_groups.size() && m_item < m_groups[m_group].items.size())
        return m_groups[m_group].items[m_item];
    return BuiltInItem(0);
}

const DisplayGroupHeader& ClcdApp::CurrentHeader() const
{
    return m_group < m_groups.size() ? m_groups[m_group].header : DefaultGroupHeader();
}

DisplayItem* ClcdApp::EditableItem()
{
    // Built-in items are shared constants and belong to no file, so there is nothing to edit.
    if (m_builtInMode)
        return nullptr;
    Group* g = CurrentGroupEntry();
    return g != nullptr && m_item < g->items.size() ? &g->items[m_item] : nullptr;
}

void ClcdApp::MarkCurrentChanged()
{
    if (Group* g = CurrentGroupEntry()) {
        // Both flags are needed: the one on the header makes SaveDirtyGroups open the file, the
        // one on the item makes it write that record.
        g->header.flags |= kChangedFlag;
        if (m_item < g->items.size())
            g->items[m_item].flags |= kChangedFlag;
    }
}

// ---- The thread's cycle ---------------------------------------------------------------------------

void ClcdApp::BeginDisplay()
{
    AppLockHold lock(this);
    CreateKeypad();
    m_builtInIndex = 0;
    m_suppress &= static_cast<uint8_t>(~kSuppressAnnunciators);
    SelectItem();
    ClearScreen();
}

void ClcdApp::EndDisplay()
{
    AppLockHold lock(this);
    DeleteKeypad();
    ClearScreen();
    m_text.Blank();
}

bool ClcdApp::RunCycle()
{
    if (m_disabled)
        return false;
    AppLockHold lock(this);
    // Without a device nothing moves on: position, dwell time and annunciators stay as they are
    // until it opens.
    if (!lock || !OpenDevice())
        return false;
    // Starts empty in each cycle, so a limit code set by DrawGraph lasts only while the item shown
    // is outside its limits.
    m_ownCode = kNoCode;
    const uint32_t now = GetLocalSeconds();
    // The test is strict, so an interval of 60 saves at 61 seconds or later. If the clock is set
    // back, the unsigned difference becomes huge and the save is due at once.
    if (now - m_lastSave > m_config.saveInterval)
        SaveDirtyGroups();
    // With no items loaded the check runs in every cycle, so a new group file need not wait for
    // the interval.
    if (m_totalItems == 0 || m_forceReload || now - m_lastReload > m_config.reloadInterval)
        ReloadGroups(true);
    bool shown = false;
    // Steps that show nothing are repeated within the same cycle. The limit of one round more than
    // there are items, 4 for 3 items, ends the loop when nothing can be shown.
    for (uint32_t k = 0; k < static_cast<uint32_t>(m_totalItems) + 1; ++k) {
        m_loopAgain = false;
        const int r = ScrollStep();
        SelectItem();
        if (r == kScrollNewGroup) {
            ShowGroupTitle();
        } else if (r == kScrollShowItem) {
            DrawItem();
        } else {
            // A new item starts its dwell time at 0 and is drawn in full in the next round.
            m_seconds = 0;
            m_redraw = true;
        }
        if (!m_loopAgain) {
            // Without a limit code the display reports its group as a character, '1' for group 0
            // and '2' for group 1.
            if (m_ownCode == kNoCode)
                m_ownCode = static_cast<uint8_t>('1' + m_group);
            m_annunciator = m_ownCode;
            SetAnnunciator(m_appNo, m_ownCode);
            ++m_seconds;
            shown = true;
            break;
        }
    }
    if (!shown) {
        m_suppress |= kSuppressAnnunciators;
        // Puts the count past the time-out, so the next ScrollStep treats the time of this group
        // as used up.
        m_cycles = m_config.holdTimeout + 1;
    }
    return true;
}

// Decides the next step and changes the position itself. The result tells RunCycle whether to draw
// the item, restart its time or show a group title, and m_loopAgain asks for another round in the
// same cycle.
int ClcdApp::ScrollStep()
{
    const uint32_t T = m_config.holdTimeout;
    if (m_hold) {
        if (T == 0)
            return kScrollShowItem;
        // The old count is compared, so with a time-out of 30 and a count starting at 0 the item
        // is held for 31 calls. The next call ends the hold but still shows the item, drawn anew.
        const uint32_t old = m_cycles++;
        if (old <= T)
            return kScrollShowItem;
        m_hold = false;
        m_cycles = 0;
        m_redraw = true;
        return kScrollShowItem;
    }
    bool nextGroup = false;
    // With nothing to scroll, the date/time item is shown instead.
    if (m_scrollItems == 0) {
        m_builtInMode = true;
        m_builtInIndex = 0;
    } else {
        m_builtInMode = false;
        // A group outside the scroll is left at once, without stepping through its items.
        if (!(CurrentHeader().flags & kGroupInScroll)) {
            nextGroup = true;
        } else if (!IsRegisterNull(&m_config.groupAdvance) && ReadU8Unlocked(m_config.groupAdvance) != 0) {
            m_cycles = 0;
            nextGroup = true;
        }
    }
    if (!nextGroup) {
        const uint8_t dwell = CurrentItem().dwell;
        if (dwell > 0 && (CurrentItem().flags & kItemInScroll)) {
            if (IsRegisterNull(&m_config.itemAdvance)) {
                // The count starts at 0 and RunCycle raises it after each shown cycle, so an item
                // with dwell 5 that starts at 0 is shown for six cycles.
                if (m_seconds <= dwell) {
                    ++m_cycles;
                    return kScrollShowItem;
                }
            } else if (ReadU8Unlocked(m_config.itemAdvance) == 0) {
                // While the advance register reads 0, the item leaves only when both its dwell and
                // the time-out have passed. With a time-out of 0 it stays until the register
                // changes.
                if (T == 0 || m_cycles <= T || m_seconds <= dwell) {
                    ++m_cycles;
                    return kScrollShowItem;
                }
            } else {
                m_cycles = 0;
                // The register asks to move on, but an item not shown yet gets one cycle first, so
                // a register that stays set steps through the items without skipping the new one.
                if (m_seconds == 0) {
                    m_cycles = 1;
                    return kScrollShowItem;
                }
            }
        }
        // Reached by items with dwell 0 or outside the scroll, and by those whose time is over. In
        // a group of 3 the position goes 0, 1, 2 and then back to 0.
        ++m_item;
        if (m_item < m_itemCount) {
            ++m_cycles;
            m_loopAgain = true;
            return kScrollNewItem;
        }
        m_item = 0;
        // At the end of a group, one without an advance register gives way to the next group. With
        // a register the same group starts again, until the register or the time-out moves it on.
        if (!(IsRegisterNull(&m_config.groupAdvance) || (T > 0 && m_cycles > T))) {
            m_loopAgain = true;
            return kScrollNewItem;
        }
    }
    // The remainder wraps from the last group to the first; the empty case is split off because a
    // remainder by 0 is undefined.
    m_group = m_groups.empty() ? 0 : static_cast<uint8_t>((m_group + 1u) % m_groups.size());
    return kScrollNewGroup;
}

void ClcdApp::ShowGroupTitle()
{
    m_redraw = true;
    m_item = 0;
    m_seconds = 0;
    const Group* g = CurrentGroupEntry();
    const bool inScroll = g != nullptr && (g->header.flags & kGroupInScroll);
    // A title helps only when several groups take turns, or while the display is held. Otherwise
    // another round goes straight to the item.
    if ((m_scrollGroups > 1 && inScroll) || m_hold) {
        m_text.Blank();
        const DisplayGroupHeader& h = CurrentHeader();
        m_text.Put(0, 0, FieldText(h.name, sizeof h.name).substr(0, kTextColumns), m_columns);
        m_text.Put(0, 1, (g != nullptr ? g->fileName : GroupFileName(m_group + 1u)) + " ", m_columns);
        WriteLines();
        // Keeps annunciators from being written over the title; drawing the next item turns them
        // on again.
        m_suppress |= kSuppressAnnunciators;
    } else {
        m_loopAgain = true;
    }
}

// ---- Annunciators -----------------------------------------------------------------------------------

void ClcdApp::SetAnnunciator(uint8_t appNo, uint8_t code)
{
    // An update that cannot get the lock is dropped. RefreshAnnunciators later asks each app for
    // its code again, so the display catches up.
    if (m_disabled || !AccessLock(this, GetLock(), true, 0))
        return;
    if (!(m_suppress & kSuppressAnnunciators)) {
        for (uint8_t k = 0; k < kAnnunciatorCount; ++k) {
            if (m_config.annunciatorApps[k] != appNo)
                continue;
            // Drawn only on a change, which saves writing the cells in every cycle.
            if (m_codes[k] != code) {
                m_codes[k] = code;
                DrawAnnunciators();
            }
            break;
        }
    }
    AccessUnlock(this, GetLock(), true);
}

void ClcdApp::DrawAnnunciators()
{
    const DisplayItem& d = CurrentItem();
    const AreaLayout layout = AreaLayoutOfKind(d.kind);
    for (uint8_t k = 0; k < kAnnunciatorCount; ++k) {
        // Places are filled down each column first. With 2 rows, place 5 is in column 2 and row 1
        // of the area.
        const int column = d.areaColumn + k / layout.rows;
        const int row = d.areaRow + k % layout.rows;
        if (column >= m_columns || row >= m_rows)
            continue;
        WriteAt(static_cast<uint8_t>(column), static_cast<uint8_t>(row), &m_codes[k], 1);
    }
}

void ClcdApp::RefreshAnnunciators()
{
    // A graph may have replaced the eight custom characters, so the glyphs are loaded again
    // whenever the screen is drawn anew.
    if (m_redraw)
        LoadCustomChars(kAnnunciatorGlyphs);
    for (uint8_t k = 0; k < kAnnunciatorCount; ++k) {
        const uint8_t appNo = m_config.annunciatorApps[k];
        uint8_t code = kNoCode;
        // The display's own code is taken from m_ownCode, because RunCycle copies it to
        // m_annunciator only after the drawing.
        if (appNo == m_appNo && m_ownCode != kNoCode) {
            code = m_ownCode;
        } else if (appNo != kNoApp && appNo < GetAppCount()) {
            // The app may be gone although its number is in range, so the pinned object is tested
            // before use; the place then stays at 255.
            PinnedApp app(appNo);
            if (app)
                code = app->GetAnnunciator();
        }
        m_codes[k] = code;
    }
    DrawAnnunciators();
    m_suppress &= static_cast<uint8_t>(~kSuppressAnnunciators);
}

// ---- Values --------------------------------------------------------------------------------------

int ClcdApp::ReadRegisterUnlocked(const Register& reg, RegValueBuf& raw)
{
    // All holds of the lock are given up for the read, and the same number is taken back, so
    // nested callers find their lock unchanged. Anything read from the groups before the call may
    // be outdated after it.
    const int holds = AccessUnlockAll(this, nullptr);
    const int type = GetRegRaw(&reg, raw);
    AccessRelock(this, holds, nullptr);
    return type;
}

uint8_t ClcdApp::ReadU8Unlocked(Register reg)
{
    const int holds = AccessUnlockAll(this, nullptr);
    const uint8_t v = GetRegU8(&reg);
    AccessRelock(this, holds, nullptr);
    return v;
}

float ClcdApp::ReadFloatUnlocked(const Register& reg)
{
    const int holds = AccessUnlockAll(this, nullptr);
    const float v = GetRegFloat(&reg);
    AccessRelock(this, holds, nullptr);
    return v;
}

void ClcdApp::FormatRegisterValue(const Register& reg, int column, int row, int width, const DisplayItem& item)
{
    if (column >= m_columns || row >= m_rows)
        return;
    RegValueBuf raw = {};
    const int type = ReadRegisterUnlocked(reg, raw);
    switch (type) {
    case RegTypeBOOL:
    case RegTypeSCHAR:
    case RegTypeUCHAR:
    case RegTypeDI:
    case RegTypeDO: FormatNumber(raw[0], column, row, width, item); break;
    case RegTypeSINT:
    case RegTypeUINT: FormatNumber(ValueAt<int16_t>(raw), column, row, width, item); break;
    case RegTypeSLONG:
    case RegTypeULONG:
    case RegTypePI: FormatNumber(ValueAt<int32_t>(raw), column, row, width, item); break;
    case RegTypeFLOAT:
    case RegTypeAI:
    case RegTypeAO:
    case RegTypeAISTRUCT: FormatNumber(ValueAt<float>(raw), column, row, width, item); break;
    case RegTypeSTRING:
        // The string may fill the whole buffer, so its end is forced before it is read as a C
        // string.
        raw[kRegValueMax - 1] = 0;
        FormatText(reinterpret_cast<const char*>(raw), column, row, width);
        break;
    case RegTypeREGISTER: {
        const Register r = ValueAt<Register>(raw);
        char text[32];
        std::snprintf(text, sizeof text, "%d.%d.%d", r.app, r.array, r.index);
        FormatText(text, column, row, width);
        break;
    }
    default: FormatText("???", column, row, width); break;
    }
}

void ClcdApp::FormatNumber(double value, int column, int row, int width, const DisplayItem& item)
{
    if (column >= m_columns || row >= m_rows)
        return;
    std::string text;
    // A matching enumeration text takes the place of the number, and scale and decimals are then
    // not used.
    if (EnumerationText(item, value, &text)) {
        FormatText(text, column, row, width);
        return;
    }
    const double scale = item.scale == 0 ? 1.0 : static_cast<double>(item.scale);
    m_text.Put(column, row, FormatNumberText(value * scale, width, item.decimals, m_columns, column), m_columns);
}

bool ClcdApp::EnumerationText(const DisplayItem& item, double value, std::string* text)
{
    // An index the value cannot name shows the number instead.
    if (IsRegisterNull(&item.enumeration) || !std::isfinite(value))
        return false;
    // The value is an offset from the configured index: index 9 and value 1.7 give 10. The sum is
    // made as a double, so a huge or negative value is caught before the cast to 16 bits.
    const double at = static_cast<double>(item.enumeration.index) + std::trunc(value);
    if (at < 0 || at > 65535)
        return false;
    Register e = item.enumeration;
    e.index = static_cast<uint16_t>(at);
    RegValueBuf raw = {};
    const int type = ReadRegisterUnlocked(e, raw);
    if (type < 0 || ConvRegString(type, raw) <= 0)
        return false;
    raw[kRegValueMax - 1] = 0;
    *text = reinterpret_cast<const char*>(raw);
    return !text->empty();
}

void ClcdApp::FormatText(const std::string& text, int column, int row, int width)
{
    if (column >= m_columns || row >= m_rows)
        return;
    m_text.Put(column, row, FormatTextField(text, width, m_columns, column), m_columns);
}

// ---- Graphs ------------------------------------------------------------------------------------------

bool ClcdApp::UpdateGraphSamples(const DisplayItem& item, float value)
{
    // The result tells DrawGraph whether the image must be rendered again from m_samples and
    // m_sampleCount.
    const uint32_t n = GraphSampleLimit(item.kind);
    // NaN would pass through every later comparison and sum, so it is plotted as 0.
    if (std::isnan(value))
        value = 0;
    switch (item.graphMode) {
    case kGraphTrend: {
        float s = IsRegisterNull(&item.second) ? value : ReadFloatUnlocked(item.second);
        if (std::isnan(s))
            s = 0;
        // A redraw means a new item or a new screen, so the trend starts over and does not mix in
        // older samples.
        if (m_redraw) {
            m_samples[0] = s;
            m_sampleCount = 1;
        } else {
            if (m_sampleCount >= n) {
                // Makes room for one more: with a limit of 20 and 20 samples, one is dropped, 19
                // move to the front and the new one becomes the 20th.
                const uint32_t drop = m_sampleCount - n + 1;
                std::memmove(m_samples, m_samples + drop, (m_sampleCount - drop) * sizeof(float));
                m_sampleCount -= drop;
            }
            m_samples[m_sampleCount++] = s;
        }
        return true;
    }
    case kGraphBlock:
        // A block needs a register read per sample, so it is read only on a redraw; in between the
        // old image is used.
        if (!m_redraw)
            return false;
        if (IsRegisterNull(&item.second)) {
            std::fill(std::begin(m_samples), std::end(m_samples), 0.0f);
            return true;
        }
        for (uint32_t i = 0; i < n; ++i) {
            Register r = item.second;
            // The sum is kept in 32 bits so that it does not wrap to low indexes. From index
            // 65530, samples 0 to 5 are read and the later ones are 0.
            const uint32_t at = r.index + i;
            r.index = static_cast<uint16_t>(at);
            m_samples[i] = at <= 0xFFFF ? ReadFloatUnlocked(r) : 0.0f;
        }
        m_sampleCount = n;
        return true;
    case kGraphLevel: {
        // All samples get the same fraction of the range, which makes the level a flat line across
        // the area.
        const float f = static_cast<float>(RangeFraction(value, item.lowLimit, item.highLimit));
        std::fill(m_samples, m_samples + n, f);
        m_sampleCount = n;
        return true;
    }
    case kGraphBar: {
        const double f = RangeFraction(value, item.lowLimit, item.highLimit);
        // The number of samples carries the bar's length: a fraction of 0.5 with 20 places gives
        // 10 samples of 1. The minimum keeps the count within the limit.
        const uint32_t filled = std::min(n, static_cast<uint32_t>(f * n));
        std::fill(m_samples, m_samples + filled, 1.0f);
        m_sampleCount = filled;
        return true;
    }
    default: return false;
    }
}
