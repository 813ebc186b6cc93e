// The local I/O module app: one module bus, one module object per occupied
// bus address, an input scanner thread, an output thread, fail-safe
// supervision of the outputs and the module channels as registers.
//
// The scanner's work is one plain step (ScannerCycle) that the thread calls
// once per top of second; tests call it, the output pass and WriteConfig
// directly on a clock of their own (SetKmioClock).
//
// Module objects: the class of each kind is registered with
// RegisterKmioModuleClass; a kind without one gets a plain CKmioPort with
// the kind's identification and control registers. A module is deleted
// only once no thread is inside it (CKmioPort::Enter), and never with its
// files unsaved: the module-configuration writes pending for it run first.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "iosApp/kmioApp/KmioConfig.h"
#include "iosApp/kmioApp/KmioPort.h"
#include "qxBaseApp/qxApp.h"

class CkmioApp;

// Module kinds by the address's high nibble.
enum class KmioKind : uint8_t { Digital, AnalogOut, AnalogIn, Thermocouple, Rtd, Cim, Valve, Count };
using KmioModuleMaker = CKmioPort* (*)(CkmioApp& app, uint8_t address);
// null puts the plain port back.
void RegisterKmioModuleClass(KmioKind kind, KmioModuleMaker maker);
// The kind of an address; false for a nibble without modules.
bool KmioKindOf(uint8_t address, KmioKind* out);

constexpr uint32_t kKmioThermocouplePart = 6417350;

// Test seam: the tick (ms) the app times heartbeats and scans with (null:
// the platform's).
void SetKmioClock(uint32_t (*now)());
uint32_t KmioNow();

// Addresses of one discovery pass or one user action, by event. Each slot
// yields at most one event per pass, so a list holds every address there
// is; all of them are logged and counted.
struct KmioEventList {
    uint8_t address[kKmioEvents][kKmioSlots];
    uint32_t count[kKmioEvents];
    void Add(uint8_t event, uint8_t a)
    {
        if (event < kKmioEvents && count[event] < kKmioSlots)
            address[event][count[event]++] = a;
    }
};

class CkmioApp : public CqxApp {
public:
    static constexpr uint8_t kAppType = 1;

    CkmioApp(uint8_t slot, char* rowText65, char* options65);
    ~CkmioApp() override;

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
    void Stop() override;
    void Initialize() override;
    bool IsCalibrating() override;
    // Reads "KMIO.cfg" into the record; false keeps the defaults.
    virtual bool ReadConfig();

    // ---- The scanner's work (the threads call these) ----
    // One cycle: presence scan, output thread, disabled bus,
    // module scan, fail-safe. pace: sleep so the module scan ends about
    // 900 ms after the cycle began.
    void ScannerCycle(bool pace = false);
    // Service of every online module or one with a service request.
    void RunOutputPass();
    // Makes the next cycle's presence scan due now (tests).
    void ForcePresenceScan() { m_lastPresenceMs = 0, m_presenceDue = true; }

    // ---- For the module classes ----
    uint8_t BusNumber() const;
    uint8_t ModulesRun();
    uint32_t FailSafeMode();
    // The time-out as a module takes it (at most 65000 ms).
    uint16_t FailSafeTimeoutMs();
    const std::string& CalibrationDir() const { return m_calDir; }
    // A module of the group has files to rewrite at the next configuration write.
    void MarkModuleConfigChanged(uint8_t group);
    void SignalOutput();
    // Runs fn with the calling thread's holds of the app lock and of the
    // group mutex released (a broadcast, a wait), then takes them again.
    // The module the caller is in stays alive meanwhile (its Enter hold).
    template <typename F>
    void WithoutLocks(uint8_t group, F fn)
    {
        const int groupHolds = ReleaseGroup(group);
        const int appHolds = ReleaseAppHolds();
        fn();
        RetakeAppHolds(appHolds);
        RetakeGroup(group, groupHolds);
    }

    // ---- Views for tests and the registers ----
    KmioModuleState ModuleState(uint8_t address);
    // The slot's module, null when empty (a look: only the scanner and
    // the configuration write delete modules).
    CKmioPort* ModuleAt(uint8_t address);
    uint32_t EventCount(uint8_t event);
    uint8_t LedState() const { return m_ledState.load(); }
    bool OutputsInFailSafe() const { return m_outputsFailSafe; }
    bool HasOutputThread() const { return m_outputThread.load() != nullptr; }
    KmioConfig Config();

protected:
    // Fail-safe mode before the file is read (255 for the I/O Interface app).
    uint32_t m_defaultFailSafeMode = 0;

private:
    struct Stats {
        uint32_t presenceScans, modulePasses, outputPasses;
        uint32_t presence[3], module[3], output[3];  // last, shortest, longest
        uint32_t events[kKmioEvents];
        uint32_t heartbeatTick, heartbeatTime, remainingMs, failSafeEntries;
    };
    static void ResetStats(Stats& s);
    static void Time(uint32_t* trio, uint32_t ms);

    // Locks.
    bool LockMain(uint32_t timeoutMs = kLockWaitForeverMs);
    void UnlockMain();
    void LockGroup(uint8_t g);
    void UnlockGroup(uint8_t g);
    int ReleaseGroup(uint8_t g);
    void RetakeGroup(uint8_t g, int n);
    int ReleaseAppHolds();
    void RetakeAppHolds(int n);
    static constexpr uint32_t kLockWaitForeverMs = 0xFFFFFFFFu;

    // Slots (group mutex held).
    void SetState(uint8_t slot, CKmioPort* m, KmioModuleState s, uint8_t event, bool user, KmioEventList& ev);
    void MoveToRemoved(uint8_t slot);
    CKmioPort* MakeModule(uint8_t address, bool present);
    CKmioPort* NewOfKind(KmioKind kind, uint8_t address);
    bool Reopen(CKmioPort* m, bool reload);
    // Deletes once no thread is inside (no lock held by the caller).
    static void DeleteModule(CKmioPort* m);
    // Saves what is pending, then deletes every module.
    void DropAllModules();
    void SavePendingModuleFiles(const uint8_t* groupFlags);

    // Scanner steps.
    void PresenceScan();
    void ModuleScan(bool pace, uint32_t cycleStart);
    void SuperviseFailSafe();
    void SetDeviceError(bool on);
    void LogEvents(const KmioEventList& ev);
    void StartOutputThread();
    void StopOutputThread();
    static uint32_t ScannerMain(void* arg);
    static uint32_t OutputMain(void* arg);
    void ScannerThread();
    void OutputThread();

    // Registers.
    int ModuleArrayGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int ModuleArraySet(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int DirectoryGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int DirectorySet(uint16_t index, const void* in);
    int PortStatGet(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int StatsGet(uint16_t index, void* out, const RegAccess& access);
    int StatsSet(uint16_t index, uint32_t v);
    int BusStatusGet(uint16_t index, void* out, const RegAccess& access);
    int BusStatusSet(uint16_t index, uint8_t v);
    int BusEnableGet(uint16_t index, void* out, const RegAccess& access);
    int BusEnableSet(uint16_t index, uint8_t v, const RegAccess& access);
    int CalRequestSet(uint16_t index, const void* in, const RegAccess& access);
    void ForEachOnline(void (*fn)(CKmioPort*, uint32_t), uint32_t arg);
    void ScheduleIfChanged();
    int SlotOfIndex(uint16_t index);

    KmioConfig m_cfg{};
    Stats m_stats{};
    OSAL_MUTEX m_main = nullptr;
    OSAL_MUTEX m_group[kKmioGroups] = {};
    CKmioPort* m_current[kKmioSlots] = {};
    CKmioPort* m_removed[kKmioSlots] = {};
    uint32_t m_groupCount[kKmioGroups][4] = {};
    OSAL_DRIVER m_busDriver = nullptr;
    OSAL_DRIVER m_led = nullptr;
    std::atomic<uint8_t> m_cfgChanged{0};
    std::atomic<uint8_t> m_moduleCfgChanged[kKmioGroups] = {};
    std::atomic<uint8_t> m_writeRunning{0};
    std::atomic<uint8_t> m_stopping{0};
    std::atomic<uint8_t> m_firstScan{1};
    std::atomic<uint8_t> m_scanEnabled{1};
    std::atomic<uint8_t> m_restoreRequest{0};
    std::atomic<uint8_t> m_ledState{0};
    std::atomic<uint32_t> m_iicResetTime{0};
    uint8_t m_lastTable[kKmioSlots] = {};
    std::atomic<OSAL_THREAD> m_scannerThread{nullptr};
    std::atomic<OSAL_THREAD> m_outputThread{nullptr};
    std::atomic<uint8_t> m_outputRun{0};
    OSAL_EVENT m_outputEvent = nullptr;
    std::string m_calDir;
    uint32_t m_mainLockFailures = 0;
    // Scanner-thread state.
    bool m_presenceDue = true;
    uint32_t m_lastPresenceMs = 0;
    bool m_wasEnabled = false;
    bool m_dropped = false;
    uint32_t m_lastModuleMs = 0;
    bool m_outputsFailSafe = false;
    bool m_threaded = false;
};

