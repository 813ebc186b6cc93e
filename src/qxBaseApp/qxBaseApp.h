// Root of every app class: identity, app lock, directory, configuration file
// headers, names, cycle timing and the default virtual interface.
//
// Chain: CqxBaseApp <- cSuBaseApp (selectable units) <- CqxApp. The app
// table holds CqxBaseApp pointers; callers reach an app only through the
// virtual operations, so an app class overrides what it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "osal/osal_file.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/RegisterTypes.h"

// Register array of the cycle-timing registers of every app.
constexpr uint8_t TimingArray = 190;

// Statistics of an app's work cycles (in memory only).
struct CycleTiming {
    OSAL_DateTime start{};
    OSAL_DateTime end{};
    uint32_t startUs = 0;
    uint32_t elapsedUs = 0;
    uint32_t crossedSecond = 0;
    uint32_t minElapsedUs = 0xFFFFFFFFu;
    uint32_t maxElapsedUs = 0;
    uint32_t crossedCount = 0;
    uint32_t cycleCount = 0;
    uint32_t minStartUs = 0xFFFFFFFFu;
    uint32_t maxStartUs = 0;
    uint32_t maxEndUs = 0;
};

struct AppTiming {
    // Which record holds the last completed cycle; switched in one store so
    // readers on other threads never see a half-written record.
    std::atomic<uint32_t> activeIndex{0};
    uint8_t arrayNo = TimingArray;
    std::atomic<uint8_t> resetRequest{0};
    CycleTiming records[2];
};

// What an app object is to the app table. A companion lives beside a table
// app (a communication app's second link): it carries that app's number but
// is no app of the table, so its configuration writes have an entry of
// their own in the file thread and never take the table app's.
enum class AppRole : uint8_t { Table, Companion };

class CqxBaseApp {
public:
    // An app in a slot; the lock is created held by the calling thread.
    CqxBaseApp(uint8_t appNo, const char* tableText, const char* options, AppRole role = AppRole::Table);
    // The app manager (no slot): stores runThreads in AppThreadsEnabled.
    explicit CqxBaseApp(int runThreads);
    virtual ~CqxBaseApp();

    CqxBaseApp(const CqxBaseApp&) = delete;
    CqxBaseApp& operator=(const CqxBaseApp&) = delete;

    // ---- Virtual interface (defaults) ----
    virtual void PostInitialize();
    // The factory: the app object of a type, null when it may not be made.
    virtual CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
    // Cold-start check; 1 when the data tree was restored from the cold store.
    virtual bool PrepareDataDirs(const char* coldDir, const char* dataDir);
    virtual void StartupComplete();
    virtual bool UpdateColdConfig(uint8_t index);
    virtual int GetRegUnits(uint8_t array, uint16_t index, void* unitInfo);
    virtual int GetRegCount(uint8_t array);
    virtual int RegisterType(uint8_t array, uint16_t index);
    virtual int RegisterSize(uint8_t array, uint16_t index);
    // Register read and write (see RegAccess, qxCommon/RegisterTypes.h): a
    // read stores at most access.size bytes and answers the bytes stored, 0
    // when refused or when the value does not fit; a write answers the bytes
    // taken. access.origin tells a host's access from the process's own.
    // Callers go through the dispatch (qxBaseApp/qxRegister.h).
    virtual int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    virtual int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    // Raw values of count consecutive registers of one array from first, read
    // under one hold of the lock, for hosts reading a range: the registers
    // read (at most capacity / size), 0 when the app does not serve the
    // array this way. Only arrays whose reads have no side effects, hold
    // plain values of one convertible type no wider than 8 bytes and follow
    // no references qualify; the values are those RegisterGet would give.
    virtual int RegisterRun(uint8_t array, uint16_t first, uint16_t count, int* type, uint32_t* size, void* out,
                            uint32_t capacity);
    virtual int SetRegisterExt(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    virtual uint8_t GetType();
    virtual uint16_t GetVersion();
    virtual bool WriteHeader(OSAL_FILE file);
    virtual bool WriteHeader3(OSAL_FILE file, const FileHeader3* header);
    virtual bool WriteHeader7(OSAL_FILE file, const FileHeader7* header);
    virtual bool ReadHeader3(OSAL_FILE file, FileHeader3* out);
    virtual bool ReadHeader7(OSAL_FILE file, FileHeader7* out);
    // Open / create with a header: the handle, or -1 with the file closed.
    // OpenHeader7 also refuses a file shorter than its header says; after
    // OpenHeader3 the reader checks the size it needs. The create forms
    // write a new file beside the old one: FileClose replaces the old file
    // with it, FileDiscard (or a failed write) leaves the old file as it was.
    virtual OSAL_FILE OpenHeader3(const char* path, FileHeader3* out);
    virtual OSAL_FILE OpenHeader7(const char* path, FileHeader7* out);
    virtual OSAL_FILE CreateHeader7(const char* path, const FileHeader7* header);
    virtual OSAL_FILE CreateHeader(const char* path);
    virtual OSAL_FILE CreateHeader3(const char* path, const FileHeader3* header);
    virtual void WriteConfig();
    virtual bool WriteBlock(OSAL_FILE file, const void* data, uint32_t length, uint8_t tag, uint16_t tag2);
    virtual int GetPartNumber(char* out65);
    virtual int CopyNameOrDefault(const char* stored, char* out, bool locked);
    virtual int StoreName(char* stored, const char* text);
    virtual int GetName(char* out65);
    virtual int SetName(const char* text);
    virtual int CopyText(const char* stored, char* out);
    virtual int StoreText(char* stored, const char* text);
    virtual bool GetText(char* out);
    virtual int SetText(const char* text);
    virtual int GetRegBlock(uint8_t array, uint16_t index, void* buffer);
    virtual int SetRegBlock(uint8_t array, uint16_t index, const void* buffer);
    virtual void DeleteAppDir();
    virtual void SaveConfigToCold();
    virtual void ResetData();
    // Marks the app stopping; overrides stop their threads, then call this.
    virtual void Stop();
    virtual void EnterSleep();
    virtual void SpareHook();
    virtual void Initialize();
    virtual void SettingsChanged();
    virtual bool HasSelectableUnits();
    virtual bool IsCalibrating();
    virtual void PushInputUnitsFor(uint32_t kind);
    // Makes the configuration changes made so far reach the storage before
    // a host is told they were taken: a write waiting for its deadline is
    // made now and waited for (at most timeoutMs). True when nothing waits
    // and the last write went through; false when a write failed (it is
    // kept and tried again) or did not end in time. Called without holds of
    // any app lock but the caller's own on this app (they are let go while
    // it waits).
    virtual bool CommitConfig(uint32_t timeoutMs);
    // A change of the configuration waits to be written (the base: a
    // scheduled write is pending).
    virtual bool ConfigWriteWaiting();

    // NVX_String forms of the header operations.
    OSAL_FILE OpenHeader3(const NVX_String& path, FileHeader3* out);
    OSAL_FILE OpenHeader7(const NVX_String& path, FileHeader7* out);
    OSAL_FILE CreateHeader7(const NVX_String& path, const FileHeader7* header);
    OSAL_FILE CreateHeader(const NVX_String& path);
    OSAL_FILE CreateHeader3(const NVX_String& path, const FileHeader3* header);

    // ---- Non-virtual members ----
    // Work-cycle statistics; called by the app's own thread.
    void CycleStart();
    void CycleEnd();
    // The lowest instance number, from the current one up, that no app of
    // the same type in the table uses.
    uint8_t AssignInstance();
    void SetAnnunciator(uint8_t code);
    uint8_t GetAnnunciator() const { return m_annunciator; }
    // Directory of the app (taken over from dir; "-2" appended while another
    // app of the table uses it). rowText65 receives "Dir = %s" when given.
    // A directory that IsAppDirAllowed refuses is not taken.
    const char* SetAppDir(const char* dir, char* rowText65);
    // The first of "\<stem>-<n+1>", "\<stem>-<n+2>" ... that no other app
    // uses, handed to SetAppDir.
    const char* MakeAppDir(const char* stem, uint32_t n, char* rowText65);

    // Start gates of the app's threads (they set the running flag at the
    // end). WaitStartupComplete: until start-up is complete, then tosCount
    // more tops of second. WaitStartupOptions: by the option text's "wait="
    // (a slot, or type.n for the nth record of a type) and "delay=" keys.
    void WaitStartupComplete(uint32_t tosCount);
    void WaitStartupOptions(const NVX_String& options);
    // Text upper-cased, cut or blank-padded to 10 characters, out11[10] = 0.
    static void FormatId(char* out11, const char* text);

    // Threads of the app. A thread made here is stopped and joined by the
    // app table before the app is freed (the app does not delete it itself).
    OSAL_THREAD CreateAppThread(const char* name, OSAL_THREAD_FUNC entry, void* arg, uint32_t stackSize = 0);
    // Asks each of them to stop (Stop does it too).
    void RequestAppThreadsStop();
    // Asks each to stop and joins it; false when one still runs after
    // timeoutMs (it is then kept, and the app must not be freed).
    bool JoinAppThreads(uint32_t timeoutMs);
    uint32_t AppThreadCount();

    // A raw value given with its type as text (no register read): at most
    // 64 characters into out65; the length, 0 (nothing written) for a type
    // without a text form.
    static int FormatRegValue(int type, const void* value, char* out65);

    // Array of the cycle-timing registers (190).
    uint8_t GetTimingArray() const { return m_timing.arrayNo; }
    uint8_t GetAppNo() const { return m_appNo; }
    uint8_t GetInstance() const { return m_instance; }
    const char* GetAppDir() const { return m_appDir; }
    const NVX_String& GetTableText() const { return m_tableText; }
    const NVX_String& GetOptions() const { return m_options; }
    uint8_t GetStartCode() const { return m_startCode; }
    bool IsStopped() const { return m_stop.load() != 0; }
    bool IsRunning() const { return m_running.load() != 0; }
    void SetRunning(bool on) { m_running.store(on ? 1 : 0); }
    // The number of an object built without a slot of its own.
    static constexpr uint8_t kNoSlot = 255;
    bool IsAppManager() const { return m_type == 255 && m_appNo == 255; }
    bool IsCompanion() const { return m_role == AppRole::Companion; }
    // The file thread's entry of this object's configuration writes: its
    // app number for a table app, an entry of its own for a companion;
    // kNoWriteEntry while it has none. Set by the file thread's registration.
    static constexpr uint16_t kNoWriteEntry = 0xFFFF;
    uint16_t WriteEntry() const { return m_writeEntry.load(); }
    void SetWriteEntry(uint16_t entry) { m_writeEntry.store(entry); }

    // App lock state (see qxCommon/AppLock.h).
    OSAL_MUTEX GetLock() const { return m_lock; }
    std::atomic<int32_t>& LockCount() { return m_lockCount; }
    // Set while no configuration write is pending (null when it failed).
    OSAL_EVENT GetWriteConfigEvent() const { return m_writeConfigDone; }
    std::atomic<uint8_t>& WritePending() { return m_writePending; }
    uint8_t& ConfigChanged() { return m_configChanged; }
    // Generations of the scheduled writes: one more at every request; the
    // file thread's write records the generation it covers and whether it
    // reached the storage.
    uint32_t NoteConfigWriteRequest() { return m_cfgRequested.fetch_add(1) + 1; }
    uint32_t ConfigWriteRequests() const { return m_cfgRequested.load(); }
    void NoteConfigWritten(uint32_t generation, bool ok)
    {
        m_cfgWriteOk.store(ok);
        uint32_t w = m_cfgWritten.load();
        while (static_cast<int32_t>(generation - w) > 0 && !m_cfgWritten.compare_exchange_weak(w, generation)) {
        }
    }
    bool LastConfigWriteOk() const { return m_cfgWriteOk.load(); }

protected:
    uint8_t m_type = 255;
    uint16_t m_version = 0;
    uint8_t m_appNo = 255;
    uint8_t m_instance = 0;
    OSAL_MUTEX m_lock = nullptr;
    std::atomic<int32_t> m_lockCount{0};
    std::atomic<uint8_t> m_stop{0};
    NVX_String m_tableText;
    NVX_String m_options;
    char* m_appDir = nullptr;
    uint8_t m_annunciator = 255;
    uint8_t m_startCode = 0;
    uint8_t m_configChanged = 0;
    OSAL_EVENT m_writeConfigDone = nullptr;
    std::atomic<uint8_t> m_writePending{0};
    const AppRole m_role = AppRole::Table;
    std::atomic<uint16_t> m_writeEntry{kNoWriteEntry};
    std::atomic<uint32_t> m_cfgRequested{0};
    std::atomic<uint32_t> m_cfgWritten{0};
    std::atomic<bool> m_cfgWriteOk{true};
    std::atomic<uint8_t> m_running{0};
    AppTiming m_timing;
    OSAL_CRITICAL_SECTION m_threadsLock{};
    std::vector<OSAL_THREAD> m_threads;

private:
    int TimingRegisterGet(uint16_t index, void* out, const RegAccess& access);
};

// ---- Process-wide helpers of the app base module ----

// Check byte of fixed-size records: -(crc low + crc high + byte sum) mod 256
// with the CRC-16/ARC fed from the last byte to the first.
uint8_t CalcCheckByte(const uint8_t* data, uint32_t length);
// Invalid-value markers in records.
void SetFloatNaN(float* out);
void SetDoubleNaN(double* out);
// Number-by-number compare: 1 when a is older, -1 when newer, 0 equal,
// -999 when a holds no number.
int CompareVersionStrings(const char* a, const char* b);
// True when dir may be the directory of the app in slot: "\" for slot 0
// (the System app) only, else plain components (no "..", no empty one)
// that stay below the data tree's root and do not hold the security file
// (not "\Shared"): an app's directory is deleted with the app.
bool IsAppDirAllowed(const char* dir, uint8_t slot);
// Deletes the directory of an app (self, or one that left its slot) with
// its files. Directories of the other apps of the table that lie inside it
// (a row naming a directory around another app's) are kept with what
// leads to them. Nothing for a directory IsAppDirAllowed refuses.
void DeleteAppDirTree(const char* dir, const CqxBaseApp* self = nullptr);
// Value of key in option text ("Dir = \Comm-1, delay=3"): key found ignoring
// case, value after the next '=' up to a blank, ',' or ';'. Returns its
// length (0 when absent); out always terminated.
int GetKeyValue(const char* text, const char* key, char* out, uint32_t outSize);
