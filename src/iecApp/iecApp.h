// The IEC app (types 13 "IEC Basic", 110-113 "IEC Tier 1-4", version 3):
// one IEC 61131-3 resource run by the outside runtime ISaGRAF.
//
// File "IEC.cfg" in the app directory (\IEC-n): the 3-byte header {type,
// version}, the 232-byte block (IecConfigBlock; 220 bytes in version 1),
// then the indirect register table (u32 register references, as many as
// the block's count).
//
// Threads: "serverBody-N" (steps the resource: reaps, recovers and starts
// the runtime), "requester-N" (made ready here, started with a connected
// resource) and "IECtos-N" (closes the second of the timing entries); N is
// the resource number, 1..11, unique among the IEC apps of the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iecApp/IecWorkerThread.h"
#include "iecApp/TimingEntry.h"
#include "iecApp/ixlRemote/IXLMessageDispatcher.h"
#include "iecApp/ixlRemote/IecSymbols.h"
#include "qxBaseApp/qxApp.h"

constexpr uint8_t kIecBasicType = 13;
constexpr uint16_t kIecVersion = 3;
constexpr size_t kIecBlockSize = 232;
constexpr size_t kIecBlockSizeV1 = 220;
constexpr uint32_t kIecMaxIndirects = 65535;
constexpr int kIecMaxResource = 11;
constexpr int kIecTimingEntries = 9;
constexpr int kIecPoolSize = 50;
constexpr int kIecCounters = 26;
constexpr size_t kIecNameMax = 64;

#pragma pack(push, 1)
struct IecConfigBlock {
    char name[32];
    char text[32];
    uint8_t reserved64;
    char symbolFile[65];
    uint16_t resourceNumber;
    uint8_t lastKernelState;
    char resourceName[65];
    uint8_t reserved198[2];
    int32_t poolEntry;
    uint32_t indirectCount;
    uint32_t tablePlace;
    int32_t ioThreads;
    uint8_t reserved216[4];
    uint8_t autoStart;
    uint8_t instance;
    uint8_t reserved222[2];
    int32_t annunciatorMode;
    uint8_t fixedAnnunciator;
    uint8_t skipPoolCopy;
    uint8_t reserved230[2];
};
#pragma pack(pop)
static_assert(sizeof(IecConfigBlock) == kIecBlockSize);
static_assert(offsetof(IecConfigBlock, symbolFile) == 65);
static_assert(offsetof(IecConfigBlock, resourceNumber) == 130);
static_assert(offsetof(IecConfigBlock, resourceName) == 133);
static_assert(offsetof(IecConfigBlock, poolEntry) == 200);
static_assert(offsetof(IecConfigBlock, ioThreads) == 212);
static_assert(offsetof(IecConfigBlock, autoStart) == kIecBlockSizeV1);
static_assert(offsetof(IecConfigBlock, annunciatorMode) == 224);
static_assert(offsetof(IecConfigBlock, skipPoolCopy) == 229);

bool IsIecAppType(uint8_t type);

class CiecApp : public CqxApp {
public:
    CiecApp(uint8_t slot, char* rowText65, char* options65, uint8_t type);
    ~CiecApp() override;

    // ---- Base operations replaced ----
    void Initialize() override;
    void WriteConfig() override;
    void SaveConfigToCold() override;
    void Stop() override;
    int GetPartNumber(char* out65) override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;

    // ---- IEC operations ----
    virtual bool CheckRecoveryTrigger();
    virtual void RestartRuntime();
    virtual void ReapRuntimeProcesses();
    virtual std::string GetConfigPath() const;
    virtual bool LoadConfig();
    virtual void MarkConfigDirty() { m_configDirty.store(true); }
    virtual void LoadIndirects(size_t blockSize);
    virtual bool SetIndirectCount(uint32_t n);
    virtual int CountLiveIecApps();
    virtual bool IsRuntimeStarted() const;
    virtual void DeleteDispatcher();
    virtual uint32_t GetStepDelay() const { return m_desiredState.load() > 1 ? 300 : 200; }
    virtual bool IsResourceNumberFree(int n) const;
    virtual uint8_t FindFreeInstance() const;
    virtual bool SetDesiredKernelState(int state);
    virtual const IecVariableRecord* GetVariableRecord(size_t variable) const;

    // ---- Registers ----
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    virtual int GetAppLevelRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    virtual int SetAppLevelRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);
    int GetSettingRegister(uint16_t index, uint32_t* value);
    int SetSettingRegister(uint16_t index, uint32_t value);
    int GetTextRegister(uint16_t index, char* out65);
    int GetTimingRegister(uint16_t index, float* value);
    virtual void RefreshLogLevels();
    void ReadLogLevels();

    // ---- Variables (values through the runtime, names from the table) ----
    int ReadVariableRegister(int array, uint16_t index, void* out, const RegAccess& access);
    int WriteVariableRegister(int array, uint16_t index, const void* in);
    int ReadNameRegister(int array, uint16_t index, void* out, const RegAccess& access);
    int ReadTableRegister(int array, uint16_t index, void* out, const RegAccess& access);
    bool GetVariable(const IecVariableRecord& record, void* out, uint32_t size);
    int SetVariable(const IecVariableRecord& record, const void* value, uint32_t size);
    virtual void RunPartNumberSequence();
    virtual void SetPartNumberStep(int step);
    void CollectIxlCounters();

    // ---- Resource pool ("IsaGraf" under the data tree) ----
    virtual bool PoolEntryExists(const char* name) const;
    virtual void ScanResourcePool(uint32_t writeDelayMs);
    virtual bool SaveResourceToPool();
    virtual bool CopyResourceFiles(const std::string& source, const std::string& destination, bool toPool);
    bool IsPoolEntryFree(int index);
    bool IsSelectedResourceInPool() const;
    void SelectPoolResource(int index);
    int SetPoolEntry(int index, uint8_t value);
    bool DeletePoolResource(int index);
    void RemoveStaleRuntimeFiles();
    void WriteResourceManifest(const std::string& name);
    int GetAppBankLetter(char* out4) const;
    std::string ManifestDir(const std::string& name) const;
    // One plain path component of at most 64 characters.
    static bool IsPlainResourceName(const char* name);
    std::string ResourcePath() const;
    int PoolCount() const { return m_poolCount; }
    std::string PoolName(int i) const { return i >= 0 && i < m_poolCount ? m_poolNames[i] : ""; }
    uint8_t PoolState(int i) const { return i >= 0 && i < kIecPoolSize ? m_poolState[i] : 0; }
    bool PoolChanged() const { return m_poolChanged.load(); }

    // ---- State machine ----
    uint32_t RunServerBody();
    void RunStateMachineStep();
    bool ClientInit();
    virtual bool EnsureManagerConnection();
    void StartResource();
    bool ConnectResource();
    bool ConnectForKernelState();
    void processRunningState();
    bool StopResource(int desiredAfter);
    void clearActiveResource(bool deleteFiles);
    virtual void ReloadResource(uint32_t waitMs);
    bool IsResourceStored(int* result);
    bool IsResourceActiveOnTarget(int* result);
    int GetKernelState();
    bool TerminateKernel();
    bool IsResourceRunning() const;
    void StartCountdown(int seconds);
    void ReportStageFailure(int stage);
    virtual void AdvanceActivityAnnunciator();
    // Annunciator codes of the automatic modes (1, 2).
    void Annunciate(char code);
    static const char* KernelStateName(int state);
    int CurrentState() const { return m_currentState.load(); }
    int Stage() const { return m_stage.load(); }
    uint32_t Wait() const { return m_wait.load(); }
    bool ResourceActive() const { return m_resourceActive.load(); }
    uint32_t Counter(int i) const { return i >= 0 && i < kIecCounters ? m_counters[i].load() : 0; }
    void Count(int i) { m_counters[i].fetch_add(1); }
    int PartNumberStep() const { return m_partStep.load(); }
    std::string ResourcePartNumber() const;

    // ---- Register request router (50100 + 2N) ----
    bool StartRouter();
    bool StopRouter();
    bool ServeRegisterRequest();
    // One request's payload (20504 bytes, received of them from the peer)
    // served into the reply's payload (20504 bytes): the bytes behind the 20
    // echoed ones, 0 when unserved.
    uint32_t ServeRegisterPayload(uint8_t* request, uint32_t received, uint8_t* reply);
    uint32_t ServeRegisterRead(const uint8_t* request, uint8_t* reply, uint32_t received);
    uint32_t ServeRegisterWrite(const uint8_t* request, uint8_t* reply, uint32_t received);
    void processRegisterRequests();
    static int RouterPort(int resource) { return 50100 + 2 * resource; }
    static constexpr uint32_t kRouterPayload = 20504;

    // Runtime start (the state machine calls it under the shutdown guard).
    void startIsaGrafConfigManager();
    // mode 2: forced.
    void StopRuntimeProcesses(int mode);
    // Own children only; the wait for the end is bounded (30 s).
    bool StopProcessByName(const char* name, int32_t* pid, int* exitCode, int* signal, int kind);
    int KillProcessByName(const char* name);
    static void WakeAllIecApps();

    void SetDefaultPartNumber();
    void SetStatusText(const char* text);
    std::string StatusText() const;
    void ReportResourceException(const std::exception* e, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // One step of the serverBody loop (tests call it without the thread).
    void ServerStep();

    // The symbol file of the configuration loaded into the variable table.
    bool LoadSymbolFile();
    // The loaded table; a reload replaces it, the old one lives on while a
    // reader still holds it.
    std::shared_ptr<const IecVariableTable> VariablesSnapshot() const;
    const IecVariableTable& Variables() const { return *VariablesSnapshot(); }
    void ClearVariableTable();

    IecConfigBlock Config() const;
    const std::vector<uint32_t>& Indirects() const { return m_indirects; }
    int ResourceNumber() const { return m_cfg.resourceNumber; }
    uint8_t InstanceNumber() const { return m_instanceNo; }
    int DesiredState() const { return m_desiredState.load(); }
    bool ConfigDirty() const { return m_configDirty.load(); }
    bool HasResourceNumber() const { return m_cfg.resourceNumber != 0; }
    // The request failures of the state machine (above 6: recovery).
    void CountFailure() { m_failures.fetch_add(1); }
    int Failures() const { return m_failures.load(); }
    int RestartCount() const { return m_restarts.load(); }
    bool ReloadPending() const { return m_reloadPending.load(); }
    void ClearReloadPending() { m_reloadPending.store(false); }
    bool ReconnectPending() const { return m_reconnectPending.load(); }
    // The pause CheckRecoveryTrigger asked for last (ms).
    uint32_t LastRecoveryPauseMs() const { return m_lastRecoveryPause.load(); }
    IECDispatch* Dispatcher() const { return m_dispatcher.get(); }
    // Creates the dispatcher (and its status object) when there is none.
    IECDispatch* GetDispatcher();
    TimingEntry& Timing(int i) { return *m_timing[i]; }
    IECWorkerThread& ServerBody() { return *m_serverBody; }
    IECWorkerThread& Requester() { return *m_requester; }

    // Off: Initialize starts no threads (tests step the app).
    static void SetRunThreads(bool on);
    // Off: the serverBody thread does not wait for the end of start-up and
    // its tops of second (tests).
    static void SetStartGates(bool on);
    // Process-wide: the runtime's recorded process id (0 = none), its starts.
    static int32_t RuntimePid();
    static uint32_t RuntimeStartCount();
    // Test seams: the runtime's waits (ms) after a start and between starts,
    // and the poll step and bound of StopProcessByName.
    struct RuntimeTimings {
        uint32_t settleMs = 2000;
        uint32_t failedStartMs = 1000;
        uint32_t restartSpacingMs = 10000;
        uint32_t pollMs = 200;
        uint32_t stopBoundMs = 30000;
        uint32_t endedPollMs = 500;
        uint32_t vmPollMs = 100;
        // Upper bound of every pause of the state machine (tests shorten it).
        uint32_t stepPauseCapMs = 0xFFFFFFFFu;
    };
    static void SetRuntimeTimings(const RuntimeTimings& t);
    static RuntimeTimings GetRuntimeTimings();

private:
    static uint32_t TosMain(void* arg);
    static uint32_t ServerBodyMain(void* arg);
    static uint32_t RequesterMain(void* arg);
    void StoreVariables(std::shared_ptr<const IecVariableTable> t);
    void Delay(uint32_t ms);
    // A pause of the state machine (bounded by the timings' cap).
    void Pause(uint32_t ms);

    IecConfigBlock m_cfg{};
    std::vector<uint32_t> m_indirects;
    std::string m_dir;  // mapped host path of the app directory
    uint8_t m_instanceNo = 0;
    uint16_t m_clientId = 4001;
    mutable std::mutex m_statusLock;
    char m_status[65] = "N/A";
    char m_partNumber[65] = {};
    char m_resourcePartNumber[65] = {};
    std::atomic<int> m_desiredState{1};
    std::atomic<bool> m_configDirty{false};
    std::atomic<int> m_failures{0};
    std::atomic<int> m_restarts{0};
    std::atomic<bool> m_reloadPending{false};
    std::atomic<bool> m_reconnectPending{false};
    std::atomic<bool> m_deleted{false};
    std::atomic<uint32_t> m_lastRecoveryPause{0};
    std::unique_ptr<IECWorkerThread> m_requester, m_serverBody;
    std::unique_ptr<TimingEntry> m_timing[kIecTimingEntries];
    std::unique_ptr<IXLMessageDispatcher> m_dispatcher;
    std::unique_ptr<IXLMessageDispatcherStatus> m_dispatcherStatus;
    mutable std::mutex m_tableLock;
    std::shared_ptr<const IecVariableTable> m_variables;
    // Pool.
    char m_poolNames[kIecPoolSize][65] = {};
    uint8_t m_poolState[kIecPoolSize] = {};
    int m_poolCount = 0;
    std::atomic<bool> m_poolChanged{false};
    std::string m_resourcePath;
    // State machine.
    std::atomic<int> m_currentState{1};
    std::atomic<int> m_stage{1};
    int m_clientInitStage = 0;
    std::atomic<uint32_t> m_wait{10000};
    int m_unexpected = 0;
    std::atomic<bool> m_resourceActive{false};
    std::atomic<bool> m_autoStart{false};
    std::atomic<uint32_t> m_counters[kIecCounters] = {};
    std::atomic<int> m_partStep{0};
    std::atomic<uint8_t> m_timingSwitch{0};
    uint32_t m_lastStep = 0;
    uint8_t m_lastStatusByte = 0;
    uint32_t m_activityCount = 0;
    int64_t m_activityMs = 0;
    bool m_partNumberFound = false, m_numRegistersFound = false;
    // Log levels.
    char m_mgrLoggers[20][65] = {};
    uint32_t m_mgrLevels[20] = {};
    int m_mgrLevelCount = 0;
    char m_rscLoggers[20][65] = {};
    uint32_t m_rscLevels[20] = {};
    int m_rscLevelCount = 0;
    // Router.
    std::unique_ptr<OSAL_messaging::OSAL_Router> m_router;
    std::atomic<bool> m_routerReady{false};
    OSAL_THREAD m_tosThread = nullptr;
};

CqxBaseApp* CreateIecApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
