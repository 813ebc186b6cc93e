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
#include <vector>

#include "osal/Messaging.h"
#include "osal/osal_thread.h"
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
    // The answer (answer mode) or a look for changes (monitor mode).
    enum class Mode { Monitor, Answer };
    void CollectAndAnswer(Mode mode, uint32_t code);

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

    uint8_t* Reply() { return m_reply.data() + dc::kHeaderSize; }
    const uint8_t* Request() const { return m_request.data() + dc::kHeaderSize; }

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
