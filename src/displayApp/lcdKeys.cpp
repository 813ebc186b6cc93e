// Keys of the Display app: the keypad poll, the security gate, the display
// modes and what each key does in them, value entry and "Keys.log".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "displayApp/lcdApp.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "osal/osal_time.h"
#include "sysApp/sysApp.h"

namespace {

// Turns keys into actions on the display through a small set of modes held in m_displayMode.
// ServiceKeys fetches keys from the keypad or the remote register, DispatchKey passes each one
// through SecurityGate and then acts on it according to the mode. Typed characters collect in
// m_entry, which DrawEntry shows and Accept interprets as a value, a group and item, or a
// register. The mode, the entry and the access level change under the app lock, which is released
// around some register accesses. Polls without a key run TimeoutTick, which returns the display to
// scrolling and ends the access.
constexpr uint8_t kModeScroll = 0, kModeHold = 1, kModeGroups = 2, kModeEdit = 3, kModeLogin = 4, kModeGroupItem = 5,
                  kModeRegister = 6;
// m_entry has 65 bytes: 64 characters and the terminator, so index 64 is the last one that may be
// written.
constexpr uint32_t kEntryMax = 64;
constexpr uint32_t kCodeLength = 4;
// System register 0.7.3: the keypad asks for a code while it is not 0.
constexpr Register kKeypadSecurity{0, 7, 3};
constexpr const char* kKeyLogName = "Keys.log";

// The range test relies on the order of the type constants: a type placed between BOOL and ULONG
// counts as an integer here without being named.
bool IsIntegerType(int type)
{
    return (type >= RegTypeBOOL && type <= RegTypeULONG) || type == RegTypePI || type == RegTypeDI ||
           type == RegTypeDO;
}

}  // namespace

// ---- The keypad ----------------------------------------------------------------------------------

void ClcdApp::CreateKeypad()
{
    // An existing keypad is kept, so repeated calls are harmless. When the new one is not ready,
    // the call sleeps and then drops it; m_keypad is null again, keys come from the remote
    // register, and a later call can try once more.
    if (m_keypad)
        return;
    m_keypad = std::make_unique<CkeyPad>(this);
    if (!m_keypad->IsReady()) {
        OSAL_sleep(KeypadGoneWaitMs());
        m_keypad.reset();
    }
}

void ClcdApp::DeleteKeypad() { m_keypad.reset(); }

void ClcdApp::PollKeys()
{
    ServiceKeys();
    if (!m_keypad)
        WaitTOS(0);
}

// Keypad keys come first: when some were read, the remote register is left for a later poll. The
// time-out tick runs only when neither source gave a key.
uint32_t ClcdApp::ServiceKeys()
{
    if (m_disabled)
        return 0;
    if (m_keypad) {
        // No app lock is taken for this call because it includes the wait for the keypad
        // interrupt; DispatchKey locks for each key instead. The keys start at byte 2 of the
        // block.
        m_keyCount = m_keypad->ReadKeys(m_keyBlock);
        if (m_keyCount != 0) {
            if (m_displayMode == kModeEdit) {
                AppLockHold lock(this);
                DrawEntry();
            }
            for (uint8_t i = 0; i < m_keyCount; ++i) {
                m_injectedKey = m_keyBlock[2 + i];
                DispatchKey(m_injectedKey);
            }
            m_injectedKey = 0;
            return m_keyCount;
        }
    }
    const Register remote = m_config.remoteKey;
    uint8_t k = 0;
    if (!IsRegisterNull(&remote)) {
        // The register may be the app's own key register: the key is
        // taken before the register is cleared.
        k = GetRegU8(&remote);
        // Clearing the register makes one stored key act once; otherwise the next poll would serve
        // it again.
        if (k != 0)
            AppRegisterSetU8(remote.app, remote.array, remote.index, 0);
    }
    m_injectedKey = k;
    if (k != 0) {
        DispatchKey(k);
        m_injectedKey = 0;
        return 1;
    }
    AppLockHold lock(this);
    TimeoutTick();
    return 0;
}

// Logging comes before the gate, so a key the gate refuses can still appear in the log. Both idle
// counters restart with each key, before a mode change may set m_cycles again.
void ClcdApp::DispatchKey(uint8_t key)
{
    AppLockHold lock(this);
    // Keys typed at the code prompt are the code: never logged.
    const bool codeKey = m_displayMode == kModeLogin && m_accessLevel == 0;
    if (m_config.keyLogCapacity != 0 && key != 0 && !codeKey)
        AddKeyToLog(key);
    m_cycles = 0;
    m_secondsNoKey = 0;
    if (!SecurityGate(key))
        return;
    switch (key) {
    case kKeyEdit:
        if (m_displayMode == kModeHold || m_displayMode == kModeEdit) {
            StartEdit();
        } else if (m_displayMode == kModeRegister) {
            SetMode(kModeEdit);
            m_entry[0] = '=';
            m_entryLength = 1;
            DrawEntry();
        }
        break;
    case kKeyEscape:
        if (m_displayMode == kModeHold) {
            EnterGroupSelect();
        } else if (m_displayMode == kModeGroups) {
            // Leaving group selection also ends the access, so with keypad security on the next
            // visit needs the code again.
            SetMode(kModeScroll);
            m_accessLevel = 0;
        } else if (m_displayMode == kModeEdit || m_displayMode == kModeGroupItem || m_displayMode == kModeRegister) {
            // Built-in mode must end before EnterItemHold, so that the selection goes back to the
            // item of the group and not to the built-in record.
            m_builtInMode = false;
            EnterItemHold();
        }
        break;
    case kKeyRegister:
        SetMode(kModeRegister);
        ShowPrompt(kModeRegister);
        break;
    case kKeyGroupItem:
        SetMode(kModeGroupItem);
        ShowPrompt(kModeGroupItem);
        break;
    case kKeyUp:
    case kKeyDown:
        if (m_displayMode == kModeHold)
            StepItem(key);
        else if (m_displayMode == kModeGroups)
            StepGroup(key);
        else if (m_displayMode == kModeEdit)
            StepEditValue(key);
        break;
    case kKeyMinus: Minus(); break;
    case kKeyAccept: Accept(); break;
    default:
        // Character keys count only in the three entry modes. Code characters below the needed
        // length do not get here, as SecurityGate keeps them.
        if (m_displayMode == kModeEdit || m_displayMode == kModeGroupItem || m_displayMode == kModeRegister)
            Append(key);
        break;
    }
}

// The system register belongs to another app, so this app's lock is released for the read, however
// often it is held, and then taken again as many times. Display state may change in between:
// callers should not rely on references obtained before the call.
bool ClcdApp::KeypadSecurityOn()
{
    const int holds = AccessUnlockAll(this, nullptr);
    const uint8_t v = GetRegU8(&kKeypadSecurity);
    AccessRelock(this, holds, nullptr);
    return v != 0;
}

// True lets DispatchKey go on with the key, false means the key is used up or refused. An access
// level of 0 is no access, 1 is reading and 2 is writing.
bool ClcdApp::SecurityGate(uint8_t key)
{
    // This test stands before the access check, so with option bit 0 set and security on, the
    // register key is refused even after a login.
    if (key == kKeyRegister && (m_config.options & 1) != 0 && KeypadSecurityOn())
        return false;
    if (m_accessLevel != 0)
        return true;
    if (key == kKeyEscape) {
        SetMode(kModeScroll);
        return false;
    }
    // Without security the first key opens write access and is then still carried out in the new
    // mode. With three groups, Down while scrolling at group 0 shows the title of group 0 and then
    // steps to group 1.
    if (!KeypadSecurityOn()) {
        m_accessLevel = 2;
        EnterGroupSelect();
        return true;
    }
    // The key that opens the prompt is used up here and is not the first character of the code.
    if (m_displayMode != kModeLogin) {
        SetMode(kModeLogin);
        ShowPrompt(kModeLogin);
        return false;
    }
    // Drops log text still waiting from before the prompt, such as the key that opened it.
    m_keyLogLength = 0;
    m_keyLogText[0] = 0;
    if (m_entryLength > kEntryMax)
        m_entryLength = 0;
    // The first character of a code clears the row, which may still show the message of a failed
    // login.
    if (m_entryLength == 0) {
        m_text.Put(0, 1, std::string(kTextColumns, ' '), m_columns);
        WriteLines();
    }
    m_entry[m_entryLength] = static_cast<char>(key);
    // The stars of a four-character code stand in columns 10 to 13; on a narrower display they
    // stop at the last column.
    const int column = std::min<int>(10 + m_entryLength, m_columns - 1);
    m_text.Put(column, 1, "*", m_columns);
    WriteLines();
    ++m_entryLength;
    if (m_entryLength < kCodeLength)
        return false;
    uint8_t level = 0;
    // The write code is compared first, so if both codes are equal the login gives write access.
    // Without a system app the level stays 0 and the login fails.
    if (CsysApp* sys = GetSysApp()) {
        char code[5] = {};
        sys->GetWriteSecurityCode(code);
        if (std::memcmp(code, m_entry, kCodeLength) == 0)
            level = 2;
        if (level == 0) {
            sys->GetReadSecurityCode(code);
            if (std::memcmp(code, m_entry, kCodeLength) == 0)
                level = 1;
        }
        std::memset(code, 0, sizeof code);
    }
    // The typed code is wiped before anything else uses the entry, on success and on failure.
    std::memset(m_entry, 0, sizeof m_entry);
    m_entryLength = 0;
    if (level == 0) {
        ShowResult("*Invalid Login*");
        // ShowResult left its message in the entry; clearing it keeps the text on the screen but
        // lets the next key start a new code at position 0.
        ClearEntry();
        return false;
    }
    LogMessage(level == 2 ? "*Write Login*" : "*Read Login*");
    m_accessLevel = level;
    EnterGroupSelect();
    // The last code key goes on to DispatchKey. An ordinary character is ignored there, since the
    // mode is now group selection or item hold.
    return true;
}

// ---- Modes ----------------------------------------------------------------------------------------

void ClcdApp::ClearEntry()
{
    std::memset(m_entry, 0, sizeof m_entry);
    m_entryLength = 0;
}

// Sets the hold flag and the suppression that belong to the mode and empties the entry, so a
// caller that wants a leading '=' must store it afterwards. The access level is not touched;
// callers that end the access do so themselves.
void ClcdApp::SetMode(uint8_t mode)
{
    switch (mode) {
    case kModeScroll:
        m_redraw = true;
        m_hold = false;
        m_suppress = 0;
        m_builtInMode = false;
        // Puts the cycle counter past the hold time-out, replacing the 0 DispatchKey stored for
        // the key.
        m_cycles = m_config.holdTimeout + 1;
        break;
    case kModeHold: m_hold = true; m_suppress = 0; break;
    // 0xFB is every suppression bit except kSuppressAnnunciators (0x04), so the annunciators stay
    // while the group title is shown. Edit mode hides just the value, whose place the entry takes.
    case kModeGroups: m_hold = true; m_suppress = 0xFB; break;
    case kModeEdit: m_hold = true; m_suppress = kSuppressValue; break;
    default: m_hold = true; m_suppress = 0xFF; break;
    }
    m_displayMode = mode;
    ClearEntry();
}

void ClcdApp::ShowPrompt(uint8_t mode)
{
    m_text.Blank();
    if (mode == kModeLogin)
        m_text.Put(2, 0, "Enter Security Code ", m_columns);
    else if (mode == kModeGroupItem)
        m_text.Put(4, 0, "Enter Group.Item", m_columns);
    else
        m_text.Put(5, 0, "Enter Register", m_columns);
    WriteLines();
}

void ClcdApp::EnterGroupSelect()
{
    // With fewer than two groups there is nothing to choose, so the item is held directly.
    if (m_groups.size() < 2) {
        EnterItemHold();
        return;
    }
    SetMode(kModeGroups);
    ShowGroupTitle();
    m_builtInIndex = 2;
}

// Holds the selected item and, if it carries kItemWritePreset, writes its preset once. For such an
// item the scale field is the value to write.
void ClcdApp::EnterItemHold()
{
    SelectItem();
    m_hold = true;
    m_suppress = 0;
    ClearEntry();
    m_displayMode = kModeHold;
    m_seconds = 0;
    m_redraw = true;
    DisplayItem* item = EditableItem();
    if (item == nullptr || (item->flags & kItemWritePreset) == 0)
        return;
    // Everything needed later is copied while the lock is held, because the item pointer may no
    // longer be valid once the lock is released for the write.
    const Register reg = item->value;
    const float preset = item->scale;
    // The flag is cleared before the write and before StepItem, which calls this method again. In
    // a group with one item the step returns to the same item, and the cleared flag ends the
    // recursion.
    item->flags &= static_cast<uint8_t>(~kItemWritePreset);
    const bool advance = (item->flags & kItemAdvanceAfterEdit) != 0;
    const int holds = AccessUnlockAll(this, nullptr);
    SetRegFloat(&reg, preset);
    AccessRelock(this, holds, nullptr);
    if (advance)
        StepItem(kKeyDown);
}

// Steps with wrap-around: of three items, Up from 0 gives 2 and Down from 2 gives 0. An index
// beyond the count goes to the last item on Up and to 0 on Down; an empty group counts as one
// item.
void ClcdApp::StepItem(uint8_t key)
{
    const uint8_t count = m_itemCount == 0 ? 1 : m_itemCount;
    if (key == kKeyUp)
        m_item = m_item == 0 || m_item >= count ? static_cast<uint8_t>(count - 1) : static_cast<uint8_t>(m_item - 1);
    else if (key == kKeyDown)
        m_item = m_item + 1 >= count ? 0 : static_cast<uint8_t>(m_item + 1);
    EnterItemHold();
}

void ClcdApp::StepGroup(uint8_t key)
{
    const uint8_t count = static_cast<uint8_t>(std::max<size_t>(m_groups.size(), 1));
    if (key == kKeyUp)
        m_group = m_group == 0 || m_group >= count ? static_cast<uint8_t>(count - 1) : static_cast<uint8_t>(m_group - 1);
    else if (key == kKeyDown)
        m_group = m_group + 1 >= count ? 0 : static_cast<uint8_t>(m_group + 1);
    EnterGroupSelect();
}

// ---- Entry ----------------------------------------------------------------------------------------

int ClcdApp::ItemRegisterType(const DisplayItem& item)
{
    return AppRegisterGetType(item.value.app, item.value.array, item.value.index);
}

// The field is blanked before the entry is put there, so a shorter entry leaves no old characters
// behind. In edit mode the field is the item's own, with the sign of its width dropped and a width
// of 0 taken as 9. In login mode this draws messages, not the code, which SecurityGate shows as
// stars.
void ClcdApp::DrawEntry()
{
    const std::string entry(m_entry, std::min<size_t>(m_entryLength, kTextColumns));
    if (m_displayMode == kModeEdit) {
        const DisplayItem& item = CurrentItem();
        const int width = std::abs(static_cast<int>(item.width));
        m_text.Put(item.valueColumn, item.valueRow, std::string(width == 0 ? 9 : width, ' '), m_columns);
        m_text.Put(item.valueColumn, item.valueRow, entry, m_columns);
    } else if (m_displayMode == kModeLogin) {
        m_text.Put(0, 1, std::string(kTextColumns, ' '), m_columns);
        m_text.Put(1, 1, entry, m_columns);
    } else if (m_displayMode == kModeGroupItem || m_displayMode == kModeRegister) {
        m_text.Put(10, 1, std::string(14, ' '), m_columns);
        m_text.Put(10, 1, entry, m_columns);
    } else {
        m_text.Put(10, 1, entry, m_columns);
    }
    WriteLines();
}

// The message becomes the entry, so DrawEntry puts it where the mode shows typed text. The text
// must not point into m_entry, which is cleared before the copy.
void ClcdApp::ShowResult(const char* text)
{
    const size_t n = std::min<size_t>(std::strlen(text), kEntryMax);
    ClearEntry();
    std::memcpy(m_entry, text, n);
    m_entryLength = static_cast<uint8_t>(n);
    if (m_config.keyLogCapacity != 0)
        LogMessage(text);
    DrawEntry();
}

void ClcdApp::StartEdit()
{
    const DisplayItem& item = CurrentItem();
    // Both the group and the item must allow editing. The access level is not asked here: a reader
    // can open the edit, and AcceptWrite refuses the write.
    if ((CurrentHeader().flags & kGroupEditable) == 0 || (item.flags & kItemEditable) == 0)
        return;
    SetMode(kModeEdit);
    m_entry[0] = '=';
    m_entryLength = 1;
    // The current value is where stepping starts. For an item with an enumeration it is also what
    // AcceptWrite stores, whatever the entry shows.
    m_editValue = ReadFloatUnlocked(item.value);
    DrawEntry();
    std::string text;
    if (EnumerationText(item, m_editValue, &text)) {
        // Shown behind the '=', not part of the entry.
        m_text.Put(item.valueColumn + 1, item.valueRow, text, m_columns);
        WriteLines();
    }
}

void ClcdApp::StepEditValue(uint8_t key)
{
    const DisplayItem item = CurrentItem();
    if (ItemRegisterType(item) == RegTypeSTRING)
        return;
    // Up subtracts and Down adds, the same direction as in StepItem, where Up goes to the lower
    // index.
    const float v = m_editValue + (key == kKeyUp ? -1.0f : 1.0f);
    if (item.lowLimit <= v && v <= item.highLimit)
        m_editValue = v;
    double shown = m_editValue;
    std::string text;
    const bool named = EnumerationText(item, shown, &text);
    if (!named && IsRegisterNull(&item.enumeration) && item.decimals >= 254) {
        char b[24];
        if (item.decimals == 254)
            std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(shown < 0 ? 0 : shown));
        else
            std::snprintf(b, sizeof b, "%d", static_cast<int>(shown));
        text = b;
    } else if (!named) {
        // The entry shows the scaled value and AcceptWrite divides by the scale again. With scale
        // 0.5 a register value of 20 steps to 21 and shows as 10.5; accepting 10.5 gives 21. A
        // scale of 0 counts as 1.
        const float scale = item.scale == 0 ? 1.0f : item.scale;
        text = FormatNumberText(shown * scale, item.width, item.decimals, m_columns, item.valueColumn + 1);
    }
    // Removes padding so that the number follows the '=' directly. If the text is all blanks, the
    // minimum with its size removes the whole of it.
    text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
    ClearEntry();
    m_entry[0] = '=';
    const size_t n = std::min<size_t>(text.size(), kEntryMax - 1);
    std::memcpy(m_entry + 1, text.data(), n);
    m_entryLength = static_cast<uint8_t>(n + 1);
    DrawEntry();
}

// Toggles the sign behind the first character, in an edit the '=': "=12" becomes "=-12" and then
// "=12" again. Items with an enumeration and strings have no sign to change.
void ClcdApp::Minus()
{
    const DisplayItem& item = CurrentItem();
    if (!IsRegisterNull(&item.enumeration) || ItemRegisterType(item) == RegTypeSTRING)
        return;
    const uint32_t at = m_entryLength == 0 ? 0 : 1;
    if (m_entryLength > at && m_entry[at] == '-') {
        std::memmove(m_entry + at, m_entry + at + 1, m_entryLength - at - 1);
        --m_entryLength;
        m_entry[m_entryLength] = 0;
    } else {
        // The entry stays within 64 characters and its terminator.
        const uint32_t keep = std::min<uint32_t>(m_entryLength, kEntryMax - 1);
        std::memmove(m_entry + at + 1, m_entry + at, keep - at);
        m_entry[at] = '-';
        m_entryLength = static_cast<uint8_t>(keep + 1);
        m_entry[m_entryLength] = 0;
    }
    DrawEntry();
}

void ClcdApp::Append(uint8_t key)
{
    uint32_t limit = kEntryMax;
    if (m_displayMode == kModeEdit) {
        const int width = std::abs(static_cast<int>(CurrentItem().width));
        // The '=' and the item's width.
        limit = std::min<uint32_t>(limit, static_cast<uint32_t>(width == 0 ? 9 : width) + 1);
    }
    // A key beyond the limit starts the entry anew with that key alone. With width 5 the limit is
    // 6: after "=12345" a 6 leaves "6", without the '=', which AcceptWrite accepts as well.
    if (m_entryLength + 1u > limit)
        ClearEntry();
    m_entry[m_entryLength++] = static_cast<char>(key);
    m_entry[m_entryLength] = 0;
    DrawEntry();
}

void ClcdApp::Accept()
{
    switch (m_displayMode) {
    case kModeGroups:
        m_item = 0;
        EnterItemHold();
        break;
    case kModeEdit: AcceptWrite(); break;
    case kModeGroupItem: AcceptGroupItem(); break;
    case kModeRegister: AcceptRegister(); break;
    default: break;
    }
}

// Checks run from access through parsing and limits to the fit in the register's type; the first
// that fails shows the message and nothing is written.
void ClcdApp::AcceptWrite()
{
    if (m_accessLevel != 2) {
        ShowResult("*Invalid*");
        return;
    }
    const DisplayItem item = CurrentItem();
    const int type = ItemRegisterType(item);
    const uint32_t size =
        static_cast<uint32_t>(std::max(0, AppRegisterGetSize(item.value.app, item.value.array, item.value.index)));
    std::string text;
    // An enumeration entry is a name on the screen, so the number comes from m_editValue and not
    // from the typed text.
    if (!IsRegisterNull(&item.enumeration)) {
        char b[16];
        std::snprintf(b, sizeof b, "%u", static_cast<unsigned>(m_editValue < 0 ? 0 : m_editValue));
        text = b;
    } else {
        text.assign(m_entry, m_entryLength);
        if (!text.empty() && text[0] == '=')
            text.erase(0, 1);
    }
    TypedValue v = ParseTypedValue(text, type, size);
    if (!v.ok || size == 0) {
        ShowResult("*Invalid*");
        return;
    }
    // Limits apply to the number as entered, before the division by the scale, and only if the
    // item asks for them. Both limits at 0 mean that none are set.
    if (v.numeric && (item.flags & kItemLimitEdits) != 0 && !(item.lowLimit == 0 && item.highLimit == 0) &&
        (v.number < item.lowLimit || v.number > item.highLimit)) {
        ShowResult("*Invalid*");
        return;
    }
    // A scaled value that no longer fits the register's type is refused.
    if (v.numeric && item.scale != 0 && !EncodeTypedNumber(v.number / item.scale, type, size, v.bytes)) {
        ShowResult("*Invalid*");
        return;
    }
    const Register reg = item.value;
    // The write may reach another app, so it runs with this app's lock released, using the copied
    // register and bytes.
    const int holds = AccessUnlockAll(this, nullptr);
    SetRegRaw(&reg, v.bytes, std::min<uint32_t>(size, sizeof v.bytes));
    AccessRelock(this, holds, nullptr);
    m_redraw = true;
    m_hold = true;
    m_suppress = 0;
    ClearEntry();
    m_displayMode = kModeHold;
    if ((item.flags & kItemAdvanceAfterEdit) != 0)
        StepItem(kKeyDown);
}

void ClcdApp::AcceptGroupItem()
{
    const std::string text(m_entry, m_entryLength);
    const size_t dot = text.find('.');
    auto number = [](const std::string& t, unsigned* out) {
        // Allowing just one to three digits keeps std::stoul from throwing. It also refuses
        // "2.3.1", whose second part still contains a dot.
        if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = static_cast<unsigned>(std::stoul(t));
        return true;
    };
    unsigned g = 0, i = 0;
    // Both parts count from 1: 0 names nothing.
    if (dot == std::string::npos || !number(text.substr(0, dot), &g) || !number(text.substr(dot + 1), &i) || g == 0 ||
        i == 0 || g > m_groups.size() || i > m_groups[g - 1].items.size()) {
        ShowResult("*Invalid*");
        return;
    }
    m_builtInMode = false;
    m_group = static_cast<uint8_t>(g - 1);
    m_item = static_cast<uint8_t>(i - 1);
    EnterItemHold();
}

void ClcdApp::AcceptRegister()
{
    Register reg{};
    const std::string text(m_entry, m_entryLength);
    if (ParseRegister(text.c_str(), &reg) == 0) {
        ShowResult("*Invalid*");
        return;
    }
    m_item = 0;
    m_suppress = 0;
    m_hold = true;
    ClearEntry();
    // Built-in mode and index are set before SelectItem, so that it finds the new selection. The
    // record itself is then rebuilt from the template, so no format from an earlier register
    // remains.
    m_builtInMode = true;
    m_builtInIndex = 2;
    m_displayMode = kModeHold;
    m_redraw = true;
    SelectItem();
    m_registerItem = BuiltInItem(2);
    m_registerItem.value = reg;
    char label[32];
    std::snprintf(label, sizeof label, "Register %d.%d.%d", reg.app, reg.array, reg.index);
    StoreField(m_registerItem.label1, sizeof m_registerItem.label1, label);
    const int type = AppRegisterGetType(reg.app, reg.array, reg.index);
    // Types not named here keep the number format of the template. Strings and registers need more
    // room and get a width of -20.
    if (IsIntegerType(type) || type == RegTypePI) {
        m_registerItem.decimals = 0;
    } else if (type == RegTypeSTRING || type == RegTypeREGISTER) {
        m_registerItem.width = -20;
        m_registerItem.decimals = 20;
    }
}

// Counts polls without a key and stops at the limit: with a time-out of 30, the 30th such poll in
// a row returns to scrolling. A time-out of 0 leaves a held display as it is.
void ClcdApp::TimeoutTick()
{
    const uint32_t t = m_config.holdTimeout;
    if (t == 0)
        return;
    if (m_secondsNoKey < t)
        ++m_secondsNoKey;
    if (m_secondsNoKey < t || m_displayMode == kModeScroll)
        return;
    LogMessage("*TimeOut*");
    SetMode(kModeScroll);
    // Ends the access together with the mode, so an unattended display does not stay logged in.
    m_accessLevel = 0;
}

// ---- "Keys.log" -----------------------------------------------------------------------------------

void ClcdApp::AddKeyToLog(uint8_t key)
{
    // At most 64 characters are collected, leaving the last byte for the terminator.
    if (m_keyLogLength > 63)
        FlushKeyLog();
    m_keyLogText[m_keyLogLength++] = KeyLogChar(key);
    m_keyLogText[m_keyLogLength] = 0;
    // These keys complete a step, so the characters typed before them and the key itself form one
    // log record.
    if (key == kKeyEscape || key == kKeyGroupItem || key == kKeyUp || key == kKeyDown || key == kKeyAccept)
        FlushKeyLog();
}

void ClcdApp::FlushKeyLog()
{
    const uint32_t capacity = m_config.keyLogCapacity;
    if (capacity != 0 && m_keyLogLength != 0) {
        // The log is opened at the first write and again when the configured capacity has changed.
        // With capacity 0 nothing is written, but the buffer is still emptied below.
        if (!m_keyLog || m_keyLogSlots != capacity) {
            m_keyLog = std::make_unique<CqxAppLog>(NVX_String(GroupFilePath(kKeyLogName).c_str()), capacity);
            m_keyLogSlots = capacity;
        }
        m_keyLog->Write(m_keyLogText);
    }
    m_keyLogLength = 0;
    m_keyLogText[0] = 0;
}

void ClcdApp::LogMessage(const char* text)
{
    // Waiting keys are written first, so the log keeps the order of events and the message gets a
    // record of its own.
    FlushKeyLog();
    const size_t n = std::min<size_t>(std::strlen(text), kEntryMax);
    std::memcpy(m_keyLogText, text, n);
    m_keyLogText[n] = 0;
    m_keyLogLength = static_cast<uint8_t>(n);
    FlushKeyLog();
}
