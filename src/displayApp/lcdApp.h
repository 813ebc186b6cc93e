// The Display app (type 2 "Display", directory "\Display"): shows registers
// of any app on the character display. The operator's view is a set of
// display groups, one file "*.dg" each (sorted by name), of display items;
// the "Display" thread scrolls through the items that take part in the
// scroll, draws the current one with its annunciator block or graph, and
// keeps the groups in step with their files (reload when the directory
// changes, changed groups written back at the save interval).
//
// ClcdApp is the device-independent part; the screen primitives and the
// item drawing are the virtual operations Clcd2x24 (lcd2x24.h) supplies.
// Keys (the keypad module, the remote key register, the key register) and
// value entry: lcdKeys.cpp.
//
// One cycle of the thread is RunCycle(), callable without the thread.
// Registers: lcdRegisters.cpp and docs/display.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "displayApp/DisplayDraw.h"
#include "displayApp/DisplayRecords.h"
#include "displayApp/keyPad.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/qxApp.h"
#include "qxFile/qxFile.h"
#include "qxLog/qxAppLog.h"

// Suppression bits of the drawing.
constexpr uint8_t kSuppressLabel1 = 0x01;
constexpr uint8_t kSuppressLabel2 = 0x02;
constexpr uint8_t kSuppressAnnunciators = 0x04;
constexpr uint8_t kSuppressGraph = 0x08;
constexpr uint8_t kSuppressValue = 0x10;
constexpr uint8_t kSuppressLabels = 0x20;

// What ScrollStep answers.
enum ScrollResult : int { kScrollShowItem = 0, kScrollNewGroup = 1, kScrollNewItem = 2 };

class ClcdApp : public CqxApp, public AnnunciatorDisplay {
public:
    ClcdApp(uint8_t appNo, char* rowText65, char* options65);
    ~ClcdApp() override;

    // ---- Overrides of the app base ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void DeleteAppDir() override;
    void SaveConfigToCold() override;
    void Stop() override;

    // ---- AnnunciatorDisplay ----
    bool AnnunciatorsReady() override { return IsDeviceOpen(); }
    void ShowAnnunciator(uint8_t appNo, uint8_t code) override { SetAnnunciator(appNo, code); }

    // ---- Operations the display adds ----
    virtual bool ReadConfig();
    virtual void DrawAnnunciators();
    virtual void SpareHook() override {}
    virtual void WriteLines() = 0;
    virtual bool OpenDevice() = 0;
    virtual void ClearScreen() = 0;
    virtual void LoadCustomChars(const uint8_t* image64) = 0;
    virtual void WriteAt(uint8_t column, uint8_t row, const uint8_t* bytes, uint8_t length) = 0;
    virtual void DrawGraph() = 0;
    virtual void DrawItem() = 0;
    virtual void SetDefaultAnnunciatorLayout() = 0;
    virtual void SelectItem() = 0;
    virtual bool IsDeviceOpen() = 0;
    // The keypad module; without one the app takes keys from the remote key
    // register only.
    virtual void CreateKeypad();
    virtual void DeleteKeypad();
    // Serves the keys, then paces the thread (the keypad's interrupt wait,
    // else the top of second).
    virtual void PollKeys();
    virtual void StepItem(uint8_t key);
    virtual void StepGroup(uint8_t key);

    // ---- Keys (lcdKeys.cpp) ----
    // One poll without the pacing wait: the keypad's keys (the interrupt
    // wait included), else the remote or injected key, else the time-out
    // tick. The keys dispatched.
    uint32_t ServiceKeys();
    // One key, under the app lock.
    void DispatchKey(uint8_t key);
    uint8_t DisplayMode() const { return m_displayMode; }
    uint8_t AccessLevel() const { return m_accessLevel; }
    std::string EntryText() const { return std::string(m_entry, m_entryLength); }
    bool HasKeypad() const { return m_keypad != nullptr; }
    CkeyPad* Keypad() const { return m_keypad.get(); }

    using CqxBaseApp::SetAnnunciator;
    // Tries the app lock without waiting (a busy display drops the update);
    // stores the code at the first position bound to appNo and redraws the
    // block when it changed.
    void SetAnnunciator(uint8_t appNo, uint8_t code);

    // ---- The thread's work (also for tests, without the thread) ----
    // Step 1 of the thread: keypad, first item, screen cleared.
    void BeginDisplay();
    // One pass of the thread's loop before the key poll (open, save,
    // reload, scroll and draw); false when it was skipped (device closed
    // or app lock refused).
    bool RunCycle();
    // End of the thread: keypad gone, screen cleared, buffer blank.
    void EndDisplay();
    int ScrollStep();
    void ShowGroupTitle();
    void ReloadGroups(bool saveFirst);
    void SaveDirtyGroups();

    // ---- State for tests and the registers ----
    uint8_t GroupCount() const { return static_cast<uint8_t>(m_groups.size()); }
    uint8_t CurrentGroup() const { return m_group; }
    uint8_t CurrentItemIndex() const { return m_item; }
    uint16_t TotalItemCount() const { return m_totalItems; }
    uint16_t ScrollItemCount() const { return m_scrollItems; }
    const DisplayConfig& Config() const { return m_config; }
    const TextBuffer& Text() const { return m_text; }
    uint8_t CodeAt(uint8_t position) const { return position < kAnnunciatorCount ? m_codes[position] : kNoCode; }
    bool IsDisabled() const { return m_disabled; }
    bool HoldFlag() const { return m_hold; }
    uint8_t SuppressBits() const { return m_suppress; }

protected:
    struct Group {
        std::string fileName;
        DisplayGroupHeader header{};
        std::vector<DisplayItem> items;
    };

    // The current item and group header: a built-in record when there is
    // none (or in built-in mode).
    const DisplayItem& CurrentItem() const;
    const DisplayGroupHeader& CurrentHeader() const;
    // The group's item the registers may change; null in built-in mode or
    // without one.
    DisplayItem* EditableItem();
    Group* CurrentGroupEntry();
    // Marks the current item and its group changed.
    void MarkCurrentChanged();

    // Drawing helpers of the items (Clcd2x24).
    void FormatRegisterValue(const Register& reg, int column, int row, int width, const DisplayItem& item);
    void FormatNumber(double value, int column, int row, int width, const DisplayItem& item);
    // The text of the item's enumeration register for value; false when the
    // item has none or it names no readable, non-empty text.
    bool EnumerationText(const DisplayItem& item, double value, std::string* text);
    void FormatText(const std::string& text, int column, int row, int width);
    // A register of another app read with this app's lock released.
    int ReadRegisterUnlocked(const Register& reg, RegValueBuf& raw);
    float ReadFloatUnlocked(const Register& reg);
    uint8_t ReadU8Unlocked(Register reg);
    // Annunciator refresh of the annunciator kinds (glyphs on redraw).
    void RefreshAnnunciators();
    // The graph samples of the current item; true when they are to be drawn.
    bool UpdateGraphSamples(const DisplayItem& item, float value);

    // ---- Registers (lcdRegisters.cpp) ----
    int DisplayRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int DisplayRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int ListItemGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int ListItemSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int CurrentStateSet(uint16_t index, uint8_t value);
    bool SetGroupCount(uint32_t n);
    bool SetItemCount(uint8_t groupIndex, uint32_t n);
    bool RenameGroup(uint8_t groupIndex, const std::string& newName);
    void SelectGroupAndItem(uint8_t group, uint8_t item, bool hold);
    std::string GroupFilePath(const std::string& fileName) const;

    // ---- Groups ----
    void FreeGroups();
    bool LoadGroupFile(const std::string& fileName, Group* out);
    void RenameOldGroupFiles();

    bool m_disabled = false;
    DisplayConfig m_config{};
    std::vector<Group> m_groups;
    uint8_t m_group = 0;
    uint8_t m_item = 0;
    uint8_t m_itemCount = 0;
    uint16_t m_totalItems = 0;
    uint16_t m_scrollItems = 0;
    uint8_t m_scrollGroups = 0;
    bool m_builtInMode = false;
    uint8_t m_builtInIndex = 0;
    bool m_hold = false;
    bool m_loopAgain = false;
    bool m_redraw = false;
    uint8_t m_seconds = 0;     // S: cycles on the item
    uint32_t m_cycles = 0;     // C: general cycle counter
    uint8_t m_suppress = 0;
    bool m_forceReload = false;
    DirWatch m_watch{nullptr};
    uint32_t m_lastSave = 0;
    uint32_t m_lastReload = 0;
    uint8_t m_columns = 24;
    uint8_t m_rows = 2;
    uint8_t m_areaColumns = 4;
    uint8_t m_areaRows = 2;
    TextBuffer m_text{};
    uint8_t m_image[kCustomCharBytes] = {};
    float m_samples[kMaxGraphSamples] = {};
    uint32_t m_sampleCount = 0;
    uint8_t m_codes[kAnnunciatorCount] = {};
    uint8_t m_ownCode = kNoCode;
    uint8_t m_displayMode = 0;
    uint8_t m_injectedKey = 0;

    // ---- Keys and value entry (lcdKeys.cpp) ----
    bool SecurityGate(uint8_t key);
    void SetMode(uint8_t mode);
    void ShowPrompt(uint8_t mode);
    void EnterGroupSelect();
    void EnterItemHold();
    void StartEdit();
    void StepEditValue(uint8_t key);
    void Minus();
    void Append(uint8_t key);
    void Accept();
    void AcceptWrite();
    void AcceptGroupItem();
    void AcceptRegister();
    void ClearEntry();
    void DrawEntry();
    void ShowResult(const char* text);
    void TimeoutTick();
    void AddKeyToLog(uint8_t key);
    void FlushKeyLog();
    void LogMessage(const char* text);
    bool KeypadSecurityOn();
    int ItemRegisterType(const DisplayItem& item);

    std::unique_ptr<CkeyPad> m_keypad;
    std::unique_ptr<CqxAppLog> m_keyLog;
    uint32_t m_keyLogSlots = 0;
    uint8_t m_accessLevel = 0;
    char m_entry[65] = {};
    uint8_t m_entryLength = 0;
    float m_editValue = 0;
    uint32_t m_secondsNoKey = 0;
    uint8_t m_keyBlock[kKeyBlockSize] = {};
    uint8_t m_keyCount = 0;
    char m_keyLogText[65] = {};
    uint8_t m_keyLogLength = 0;
    // Built-in item 2 as the last register entry made it.
    DisplayItem m_registerItem = BuiltInItem(2);
};

// The factory of type 2.
CqxBaseApp* CreateDisplayApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
