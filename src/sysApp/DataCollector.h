// The MQTT data collector of the System app: feeds the local payload
// generator over platform messaging on the loopback interface.
//
//   "System_DataCollectorTOS"   router    50011  requests and answers
//   "System_EFMCollectorTOS"    requester 50009  record messages to the peer
//   "System_MqttDataConfigTOS"  router    50012  selection updates, acknowledged
//
// Three threads share the object. The connection flags are atomics, and
// every section that touches the shared tables runs under m_work, so the
// threads never see half-made tables. Each wait is at most 1000 ms and
// looks at the stop request, the System app's stop flag and the process
// exit, so a stop ends the threads within about a second and they are
// joined, never killed (no app lock is left held).
//
// Layouts: DataCollectorLayout.h. App records: DataCollectorApps.cpp.
// Persisted files under ROOT/mmcData/mqtt/: DataCollectorFiles.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osal/Messaging.h"
#include "osal/osal_thread.h"
#include "qxCommon/RegisterTypes.h"
#include "sysApp/DataCollectorLayout.h"

class CsysApp;

class CDataCollector {
public:
    static constexpr const char* kContextName = "MQTT_DATACOLLECTOR_ZMQ_CONTEXT";
    static constexpr int kRequesterPort = 50009;
    static constexpr int kDataPort = 50011;
    static constexpr int kConfigPort = 50012;
    static constexpr int kPriority = 11;
    static constexpr uint32_t kHeartbeatPasses = 7200;

    // Start and stop of the System app's duties (registered as the hooks of
    // the collector switch by RegisterDataCollector).
    static bool Start();
    static void Stop();
    // The running collector (null when none); for tests.
    static CDataCollector* Running();

    // Tests shorten the waits of the threads and of the exchanges.
    struct Timing {
        const char* startOptions = "delay=5";  // the threads' start gate
        uint32_t peerSilenceMs = 30000;         // an exchange is dropped after this
        uint32_t stopJoinMs = 10000;            // join of each thread at a stop
        int waitMs = 1000;                      // one wait for a readable router
        int efmReplyMs = 5000;                  // the peer's reply to a record message
    };
    static Timing& Times();

    CDataCollector();
    ~CDataCollector();
    CDataCollector(const CDataCollector&) = delete;
    CDataCollector& operator=(const CDataCollector&) = delete;
    // False when an image could not be allocated.
    bool Valid() const { return m_valid; }

    // ---- Sockets and one pass of each thread (the threads loop over these) ----
    bool CreateDataRouter();
    bool CreateConfigRouter();
    bool CreateRequester();
    // Context, data router, persisted files; false when the router failed.
    bool InitDataCollector();
    // One second of the data collector thread (after the top of second).
    void DataCollectorPass();
    // One second of the configuration receiver.
    void ConfigPass();
    // One second of the record collector.
    void EfmPass();
    // True when the caller's loop must end.
    bool Leaving() const;

    // ---- Messages and exchanges ----
    void StoreRequest(const uint8_t* payload);
    int SendReply();
    void RunExchange();
    void Answer();
    void IdleSecond();
    void HandleConfigMessage(const uint8_t* payload, int received);
    void ApplySelectionUpdate(const uint8_t* msg);
    void WriteRegisters(const uint8_t* msg);
    // A write the peer may make: never to the System app or a port's
    // security mode; with the security file on (secured) only with the
    // write right of the collector's user.
    static bool CollectorMayWrite(const Register& r, bool secured, const std::string& user);
    // The peer named in the security log.
    static constexpr const char* kCollectorPeer = "Data Collector";
    // The answer (answer mode) or a look for changes (monitor mode).
    enum class Mode { Monitor, Answer };
    void CollectAndAnswer(Mode mode, uint32_t code);

    // ---- Register lists (DataCollectorLists.cpp) ----
    void TakeDefaultPart();
    void BuildSystemList();
    void CollectSystemRegisters(Mode mode, uint32_t code);
    void CollectApps(Mode mode, uint32_t code);
    void BuildAppBuffer(uint8_t slot, uint32_t appType);
    void ExpandReferences(uint8_t* buffer, uint32_t start);
    void BuildHoldingLayout(uint8_t slot, bool rebuild);
    bool HoldingLayoutChanged(uint8_t slot);
    void RemoveHoldingLayout(uint8_t slot);
    void DetectChanges(uint8_t* buffer);
    void ReadAll(uint8_t* buffer);
    static void PropagateGroups(uint8_t* buffer);
    bool MonitorReferenceCountRegisters(uint8_t* buffer);
    void UpdateApp(uint8_t* buffer);
    static void CopyChanged(const uint8_t* app, uint8_t* reply);
    // The change rule of an entry's type: a new value (65 bytes) that
    // counts as changed replaces the stored one and sets the changed flag.
    static bool ApplyChange(uint8_t* entry, const uint8_t* value, bool systemList);
    // Bytes of a value of the register type in an entry (0: not carried).
    static uint32_t ValueWidth(uint8_t type);

    // ---- Record collection (DataCollectorEfm.cpp) ----
    void EfmScan(int parity);
    int SendEfm();
    void ApplyDefinitionResets();
    // Advances one counter pair of a slot; the new records (0 for none).
    struct CounterPair {
        int32_t value[2] = {};
        uint8_t changed = 0;
        uint8_t primed = 0;
    };
    static uint32_t CounterStep(CounterPair& pair, uint32_t value, int parity, uint32_t widthBits, uint32_t limit,
                                const char* fallLine);

    // ---- App records ----
    bool Reconcile();
    void SaveAfterReconcile();
    bool CheckEdits(uint8_t slot);
    bool AllocateAppData(uint8_t slot);
    void FreeAppData(uint8_t slot);
    bool RebuildFromTable();
    void UpdatePendingChanges();
    void CompactChanges();
    // Moves up to two queued changes into a qxAppTableForPG block.
    void TakeAppTableChanges(uint8_t* target);

    // ---- Persisted files ----
    void LoadPersistence();
    int SavePersistence(bool objIds, bool defUuids);
    int CreateDeviceConfig();

    // ---- Heartbeats ----
    enum class Beat { DataCollector, Efm, Config };
    // Counts one pass; prints the line when its time has come.
    void CountHeartbeat(Beat which);

    // ---- State seen by the System app and by tests ----
    std::atomic<uint8_t> connected{0};
    std::atomic<uint8_t> responseBusy{1};
    uint32_t CollectedApps() const { return m_collectedApps; }
    uint32_t AlarmApps() const { return m_alarmApps; }
    const uint8_t* AppTableImage() const { return m_appTable.data(); }
    const uint8_t* DefUuidsImage() const { return m_defUuids.data(); }
    const uint8_t* DeviceConfigImage() const { return m_deviceConfig; }
    const uint8_t* RegConfigImage() const { return m_regConfig.data(); }
    uint32_t ChangeKind(uint8_t slot) const { return slot < dc::kSlots ? m_changeKind[slot] : 0; }
    bool HasAppData(uint8_t slot) const { return slot < dc::kSlots && m_dcAppData[slot] != nullptr; }
    uint8_t NewApp(uint8_t slot) const { return slot < dc::kSlots ? m_newApp[slot] : 0; }
    uint32_t ReferenceBlocks() const { return m_refCount; }
    const uint8_t* AppData(uint8_t slot) const { return slot < dc::kSlots ? m_dcAppData[slot].get() : nullptr; }
    const uint8_t* EfmImage() const { return m_efmOut.data() + dc::kHeaderSize; }
    uint32_t EfmSendFailures() const { return m_efmFailures; }
    uint32_t DefaultTypes() const { return static_cast<uint32_t>(m_defaultTable.size()); }
    std::atomic<uint8_t> dcStatus[3] = {};   // Connection, Register Read, ZMQ Req
    std::atomic<uint8_t> efmStatus[2] = {};  // Connection, Register Read
    std::atomic<uint8_t> cfgStatus[3] = {};  // Connection, Config Update, ZMQ Req

private:
    struct AlarmBlock {
        uint8_t slot = dc::kNoSlot;
        uint32_t definitions = 0;
        uint8_t hasDefinitions = 0;
        uint8_t definitionsChanged = 0;
        std::vector<uint8_t> records;  // 1000 records of 136 bytes
    };

    static uint32_t DataCollectorThread(void* sysApp);
    static uint32_t EfmCollectorThread(void* sysApp);
    static uint32_t ConfigThread(void* sysApp);
    bool StartThreads(CsysApp* sys);
    // Stops and joins the threads; false when one still runs.
    bool StopThreads();
    void Teardown();

    OSAL_messaging::OSAL_Router* CreateRouter(int port);
    // Receives on the data router after a readable wait; bytes or <= 0.
    int ReceiveRequest();
    // Between parts: the peer's next message (not stored); false when the
    // exchange is given up (stop, exit, or silence past the limit).
    bool WaitForPeer(bool storeIt, bool* gotPart);
    void ClearPartSections();
    void SendInParts();
    // The pending app-table changes of the answer.
    void PutChange(uint8_t* entry, uint8_t slot, uint32_t kind) const;

    bool AddApps(uint8_t type, const std::vector<uint8_t>& slots);
    void DeleteApps(uint8_t type, const std::vector<uint8_t>& slots);
    bool AddAlarmApps(const std::vector<uint8_t>& slots);
    void DeleteAlarmApps(const std::vector<uint8_t>& slots);
    void ClearAlarmBlock(AlarmBlock& b);
    bool ReadAppName(uint8_t slot, uint8_t array, char* out65) const;

    struct DefaultEntry {
        uint32_t appType = 0;
        uint32_t count = 0;
        std::vector<uint8_t> records;  // count records of 20 bytes
    };
    struct HoldingLayout {
        uint32_t arrays = 0;
        uint32_t size[54] = {};
        uint8_t code[54] = {};
        uint8_t flags[54] = {};
        std::vector<uint8_t> entries;  // qxRegs
    };
    const DefaultEntry* DefaultFor(uint32_t appType) const;
    bool HasReferenceFor(uint32_t appType) const;
    bool Passes(const uint8_t* buffer, const uint8_t* entry) const;
    bool Enabled(uint8_t slot, uint32_t appType) const;
    uint32_t SlotType(uint8_t slot) const;
    bool SlotPresent(uint8_t slot) const;
    void ReadHoldingShape(uint8_t slot, HoldingLayout& l) const;
    void SendEfmImage();
    // Record sources of one app.
    bool MeterRunEvents(uint8_t slot, uint32_t type, int parity);
    bool DailyRecord(uint8_t slot, uint32_t type, int parity);
    bool LogPeriodRecord(uint8_t slot, uint32_t type, int parity);
    bool PlungerCycle(uint8_t slot, int parity);
    bool CountedEvents(uint8_t slot, int parity, uint32_t type);
    bool AlarmLog(uint8_t slot, int parity);
    bool TrendDefinitions();
    void RescanAlarmDefinitions(uint32_t index);
    bool CopyAlarmDefinitions(uint8_t slot);

    uint8_t* Reply() { return m_reply.data() + dc::kHeaderSize; }
    const uint8_t* Request() const { return m_request.data() + dc::kHeaderSize; }
    uint8_t* Efm() { return m_efmOut.data() + dc::kHeaderSize; }

    bool m_valid = false;
    std::mutex m_work;  // the shared tables

    OSAL_messaging::OSAL_Requester* m_requester = nullptr;
    OSAL_messaging::OSAL_Router* m_dataRouter = nullptr;
    OSAL_messaging::OSAL_Router* m_configRouter = nullptr;
    OSAL_messaging::OSAL_Client m_dataClient;
    OSAL_messaging::OSAL_Client m_configClient;
    std::unique_ptr<OSAL_messaging::OSAL_ipc> m_waitSet;

    uint8_t resetTrendDefs = 0;
    uint8_t resetAlarmDefs = 0;

    // The last request's header fields.
    uint32_t m_requestCode = 0;
    uint8_t m_dataRequested = 0;
    uint8_t m_reqBirthAsData = 0;
    uint32_t m_reqUnused = 0;
    uint16_t m_reqMonitorMode = 0;
    uint8_t m_defaultPresent = 0;
    std::vector<uint8_t> m_defaultPart;   // 220,016
    uint32_t m_refCount = 0;
    std::vector<uint8_t> m_refBlocks[dc::kMaxRefGroups];  // 588,616 each, empty when not allocated
    std::vector<uint8_t> m_sysSelect;     // 1,204
    uint8_t m_quota = 0;

    uint8_t m_systemListReady = 0;
    uint8_t m_birthAsData = 0;
    uint16_t m_monitorMode = 0;

    // Message contents: the request image (header + payload) and the reply.
    OSAL_messaging::OSAL_SimpleMessageContent m_request{8};
    OSAL_messaging::OSAL_SimpleMessageContent m_reply{8};
    OSAL_messaging::OSAL_SimpleMessageContent m_config{8};
    OSAL_messaging::OSAL_SimpleMessageContent m_ack{8};
    OSAL_messaging::OSAL_SimpleMessageContent m_efmReply{8};

    // Apps with data.
    uint32_t m_dataApps = 0;
    uint8_t m_dataMarks[dc::kSlots][2] = {};
    uint8_t m_dataList[dc::kSlots] = {};  // compacted, in slot order

    // Persisted images.
    uint8_t m_deviceConfig[dc::kDeviceConfigSize] = {};
    std::vector<uint8_t> m_appTable;   // 44,880
    std::vector<uint8_t> m_defUuids;   // 1,859,485
    std::vector<uint8_t> m_regConfig;  // 637,812

    // App bookkeeping.
    uint32_t m_collectedApps = 0;
    uint32_t m_alarmApps = 0;
    uint8_t m_alarmDefsChanged = 0;
    uint8_t m_newApp[dc::kSlots] = {};
    std::vector<AlarmBlock> m_alarmBlocks;
    uint32_t m_changesPending = 0;
    uint32_t m_changeCount = 0;
    uint32_t m_changeKind[dc::kSlots] = {};
    uint32_t m_compactCount = 0;
    struct CompactChange {
        uint8_t slot;
        uint32_t kind;
    };
    CompactChange m_compact[dc::kSlots] = {};
    uint8_t m_alarmAffected[dc::kSlots] = {};
    std::unique_ptr<uint8_t[]> m_dcAppData[dc::kSlots];

    // Register lists.
    std::vector<DefaultEntry> m_defaultTable;
    std::vector<uint8_t> m_refConfig[dc::kMaxRefGroups];  // referenceMqttConfig
    uint32_t m_refConfigCount = 0;
    std::vector<uint8_t> m_sysList;  // dcSysAppData
    std::unique_ptr<HoldingLayout> m_holding[dc::kSlots];

    // Record collection.
    OSAL_messaging::OSAL_SimpleMessageContent m_efmOut{8};  // header + zmqEfmBfr
    struct EfmMonitor {
        CounterPair a, b, c;
    };
    EfmMonitor m_efmMonitor[dc::kSlots];
    uint8_t m_trendsChanged = 0;
    int m_efmParity = 0;
    uint32_t m_efmFailures = 0;

    // Heartbeats.
    uint32_t m_beats[3] = {};

    // Threads: the stopper and the thread itself both clear a handle.
    std::atomic<OSAL_THREAD> m_dcThread{nullptr};
    std::atomic<OSAL_THREAD> m_efmThread{nullptr};
    std::atomic<OSAL_THREAD> m_cfgThread{nullptr};
    std::atomic<uint8_t> m_stopping{0};
    std::atomic<int> m_live{0};
    std::mutex m_startMutex;  // held while the handles are stored  // threads that may still use the object
    CsysApp* m_sys = nullptr;
};

// Registers Start/Stop as the hooks of the collector switch.
void RegisterDataCollector();
