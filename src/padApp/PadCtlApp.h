// The pad control app (type 62): coordinates the wells of one pad that
// share surface equipment. Wells (normally plunger lift apps that wait for
// a release after closing, or a group of this same app) are grouped; a
// group lets at most a set number of wells be open, releases its waiting
// wells one at a time with a minimum interval and in rotation, and watches
// two analog inputs (hold, stop) and a digital input (start).
//
// Files in the app directory (layouts in padApp/PadRecords.h):
//   "padctl.cfg", "padWell.cfg", "padGrp.cfg", "padctl.log"
//   (a table of 0 records has no file)
//
// Two locks: the app lock (registers, the release scheduler, WriteConfig)
// and the pad mutex (the scan, the release writes, resizing). The step
// takes the pad mutex first and without waiting, then the app lock; a
// count write holds the app lock and only tries the pad mutex, so the two
// never wait on each other.
//
// One process-wide thread "PadCtl" steps every pad control app whose slot
// runs once a second (RunPadCtlPass); tests call RunPadCtlPass on their own
// clock (CoperApp::SetClock) after SetOwnThread(false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "osal/osal_types.h"
#include "padApp/PadRecords.h"
#include "qxBaseApp/qxApp.h"

constexpr uint32_t kPadWriteDelayMs = 100;
// Seconds between the checks for unsaved changes.
constexpr uint32_t kPadSaveSeconds = 60;

// Reads a table file of the pad app: FileHeader7 {62, version, n}, block
// header {tag, record size r, length}, then n records of r bytes. At most
// capacity records are taken, min(r, recordSize) bytes of each (the rest of
// a record keeps what out holds). The records taken; -1 when the file is
// missing or not a table of this kind.
int ReadPadTableFile(const char* path, uint8_t tag, uint32_t recordSize, uint32_t capacity, void* out);

class CpadctlApp : public CqxApp {
public:
    CpadctlApp(uint8_t slot, char* rowText65, char* options65);
    ~CpadctlApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;

    // A file of the app directory: FileHeader3 of the app, then length
    // bytes; true when read whole (ReadFile) or written (WriteFile).
    virtual bool ReadFile(const char* name, void* buffer, uint32_t length);
    virtual bool WriteFile(const char* name, const void* buffer, uint32_t length);
    virtual bool ReadConfig();
    virtual bool WriteWells(const std::vector<uint8_t>& records, uint32_t count);
    virtual bool WriteGroups(const std::vector<uint8_t>& records, uint32_t count);
    virtual bool WriteLog(const std::vector<uint8_t>& records, uint32_t count);
    virtual bool ReadWells();
    virtual bool ReadGroups();
    virtual bool ReadLog();
    virtual bool ReadRecords(const char* name, void* buffer, uint32_t recordSize, uint32_t capacity, uint8_t tag);

    // One second of the app, as the shared thread runs it.
    void Step();

    // Off: no "PadCtl" thread is started (a test runs the passes).
    static void SetOwnThread(bool on);
    // Test seam: called inside Step while the pad mutex is held.
    static void SetStepHook(std::function<void()> hook);

private:
    void SetWellDefaults(size_t from);
    void SetGroupDefaults(size_t from);
    void SetWellLinkAddresses(PadWell& w);
    void ScanGroupsAndWells();
    void ScheduleReleases();
    void ApplyReleases();
    void AddLog(uint8_t code, uint8_t first, uint8_t second);
    bool TryLockPad();
    void UnlockPad();
    bool SetCount(uint8_t which, uint8_t n);
    void Schedule();
    std::string FilePath(const char* file) const;
    bool WriteTable(const char* name, uint8_t tag, uint32_t recordSize, const std::vector<uint8_t>& records,
                    uint32_t count);

    uint8_t* RecordBase(uint8_t table, uint16_t n, bool** dirty);
    int GetField(uint8_t array, uint16_t n, uint16_t f, void* out, const RegAccess& access);
    int SetField(uint8_t array, uint16_t n, uint16_t f, const void* in, const RegAccess& access);
    int SetAppRegister(uint8_t array, uint16_t f, const void* in, const RegAccess& access);

    OSAL_MUTEX m_padMutex = nullptr;
    PadConfig m_cfg{};
    std::vector<PadWell> m_wells;
    std::vector<PadGroup> m_groups;
    std::vector<PadLogEntry> m_log;
    bool m_cfgDirty = false;
    bool m_wellsDirty = false;
    bool m_groupsDirty = false;
    bool m_logDirty = false;
    uint32_t m_saveCounter = 0;
};

// One pass of the "PadCtl" thread: every pad control app whose app-table
// status byte is 1 steps. The pad control apps counted (0 ends the thread).
uint32_t RunPadCtlPass();

CqxBaseApp* CreatePadCtlApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
