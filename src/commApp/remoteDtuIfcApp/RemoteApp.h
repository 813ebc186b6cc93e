// The remote expansion I/O app (type 114, "\RDTU-n"): its configuration
// ("\RDTU.cfg" with the unit's address and codes, the comm settings of the
// reader link, the writer link "DTU_Writer" with "\WDTU.cfg"), its
// setting and statistics registers, and the poll cycle that mirrors the
// unit's exported apps as arrays export number << 4 | virtual array
// (RemotePollCycle.cpp).
//
// Locks: the write lock before the data lock; the data lock guards the
// details, their stores, the commit list and the request lists.
//
// The unit's security codes never leave the record: they are write-only
// registers and no trace prints them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commApp/CommApp.h"
#include "commApp/remoteDtuIfcApp/AppPollDetail.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "commApp/remoteDtuIfcApp/RemotePollSteps.h"
#include "commApp/remoteDtuIfcApp/WriterCommApp.h"
#include "commApp/remoteDtuIfcApp/vbFrameSetGet.h"

class CremoteApp : public CcommApp, public RemoteValueHolder {
public:
    static constexpr uint32_t kPartNumber = 2105114;
    static constexpr uint32_t kRevision = 1;
    static constexpr uint8_t kReaderPriority = 21;
    static constexpr uint32_t kCommTimeoutMs = 5000;
    static constexpr uint32_t kSettingWriteDelayMs = 400;

    CremoteApp(uint8_t slot, char* rowText65, char* options65);
    ~CremoteApp() override;

    void Initialize() override;
    void Stop() override;
    void WriteConfig() override;
    int GetPartNumber(char* out65) override;
    const char* GetDeviceId() override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;

    // Reads "\RDTU.cfg" (and the writer's "\WDTU.cfg" once the writer
    // exists); false with the defaults, and a write 5000 ms later, when the
    // file is missing or short.
    bool LoadConfig();
    DtuConfig Config();
    CwriterCommApp* WriterApp() { return m_writer.get(); }

    // ---- The poll cycle ----
    CProtocol* CreateProtocol(uint8_t code, OSAL_FILE configFile) override;
    int PollCycle(uint32_t code, void** list, uint32_t* type) override;
    void OnRequestResult(const void* request, uint32_t result) override;
    // Where the module definitions are read (process-wide; unless set, where
    // FindModuleDirectory finds them; "" goes back to that).
    static void SetModuleDirectory(const std::string& dir);
    static std::string ModuleDirectory();
    // Phase 0 again with only the System app's detail.
    void DataReset();
    // A detail for a remote slot's export; false when none could be made.
    bool ConfigureNewApp(uint8_t remoteSlot, uint8_t exportNumber, uint8_t appType);
    // Discovery of the unit's exports; true when a detail came or went.
    bool ScanRemoteApps();
    // The module instances of every mirrored app follow the unit's State
    // registers as they were last received.
    void FollowInstances();
    // The blocks of this cycle by phase (in m_out).
    void BuildRequestList();
    AppPollDetail* Detail(uint8_t exportNumber);
    int PollPhaseNow() const { return static_cast<int>(m_pollPhase.load()); }
    const std::vector<DtuRequestBlock*>& CycleBlocks() const { return m_out; }
    // The top-of-second step of "RemoteAppTOS": this second's timing
    // counters become the last second's.
    void RollTimingSecond();
    ProcTimingEntry& Timing() { return m_timing; }

    // ---- The frame holder over the details' value stores ----
    // A calibration event the unit reports (the flat 164-byte record): to
    // every local meter run, under the local address of the calibrated
    // input; dropped when this app does not mirror that register. Read
    // into the System app's mirror (reg, the unit's 0.47.0 read every
    // cycle), only a record other than the last one read is an event.
    int SetCalibrationEvent(Register reg, const uint8_t* event) override;
    void OnConnected() override;
    int GetRegisterSize(uint8_t, uint8_t array) override { return RegisterSize(array, 0); }
    int GetRegisterType(uint8_t, uint8_t array) override { return RegisterType(array, 0); }
    uint8_t GetAppNumber() override { return GetAppNo(); }
    // The last calibration event of this device (System register 47.0).
    int GetCalibrationRecord(uint8_t* out) override;
    void OnResult(DtuRequestBlock*, uint32_t result) override;

protected:
    // Register 0.7 of the reader link.
    virtual bool LinkLost();
    RemoteValueStore* StoreForExport(uint8_t exportNumber) override;
    int CurrentPollPhase() const override { return PollPhaseNow(); }
    void LockValues() override { m_dataLock.lock(); }
    void UnlockValues() override { m_dataLock.unlock(); }

private:
    void ApplyCommDefaults();
    void SettingChanged(uint8_t array, uint16_t index);
    int OwnGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled);
    int OwnSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled);

    class DetailOwner : public PollDetailOwner {
    public:
        explicit DetailOwner(CremoteApp* app) : app_(app) {}
        uint8_t GetAppNumber() const override { return app_->GetAppNo(); }
        int Instance() const override { return app_->m_instance + 1; }
        int PollPhase() const override { return app_->PollPhaseNow(); }
        uint32_t ByteVirtualArray() const override { return app_->m_byteArray; }
        uint32_t ExportHandshakeArray() const override { return app_->ExportHandshakeArray(); }
        void FillRequestBlock(DtuRequestBlock* block, uint32_t kind) override;
        int OwnRegisterType(uint8_t array) override { return app_->RegisterType(array, 0); }
        int ReadRegister(const Register& reg, uint8_t* buf65) override;

    private:
        CremoteApp* app_;
    };

    std::vector<Register> CalibrationEventTargets(const Register& remote);
    const DtuRequestBlock* SendableWrites(const DtuRequestBlock& block, DtuRequestBlock* filtered);
    void AddValidBlocks(const std::vector<DtuRequestBlock*>& from, const char* list);
    void AddDetailBlocks(AppPollDetail* d);
    void RemoveDetail(uint8_t exportNumber);
    void WriteHandshake(AppPollDetail* d, uint8_t value);
    void CheckUpstream();
    int MirrorGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled);
    int MirrorSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled);
    int RemoteRequest(void* buffer);
    // "<the unit's name of the app> (<its slot>)" for register 3.200 + e.
    int ExportName(uint8_t exportNumber, void* out, const RegAccess& access);
    static uint32_t TosMain(void* arg);
    void TosThread();
    void StopTosThread();
    static bool WriterMirror(uint16_t index, Register* mirror);
    int WriterGet(const Register& mirror, void* out, const RegAccess& access);
    int WriterSet(const Register& mirror, uint32_t v);
    int TimingGet(uint16_t index, void* out, const RegAccess& access);
    int TimingSet(uint16_t index);
    void SetTimingEnabled(bool on);
    void ResetStatistics(bool own, bool writer);
    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Target, code and result registers of every request block.
    struct BlockAddressing {
        char target[33] = {};
        char security[5] = {};
        Register result{};
        Register writeResult{};
    };
    void RefreshAddressing();

    DetailOwner m_owner{this};
    BlockAddressing m_addressing;
    ModuleDefinitions m_modules;
    std::recursive_mutex m_dataLock;
    std::recursive_mutex m_writeLock;
    std::unique_ptr<AppPollDetail> m_detailsOwned[kMaxExports];
    AppPollDetail* m_details[kMaxExports] = {};
    int m_detailCount = 0;
    PollBlockLists m_lists;
    std::vector<DtuRequestBlock*> m_out;
    std::vector<VbRequestRecord> m_records;
    std::vector<DtuRequestBlock*> m_recordBlocks;
    SteadyStateSelector m_selector{&m_owner};
    RequestFailureRules m_failures;
    UpstreamWatch m_upstream;
    UnitEventWatch m_unitEvents;  // under the data lock
    bool m_upstreamEnabled = false;
    int m_upstreamCountdown = 20;
    std::atomic<uint8_t> m_clearNodes{0};
    std::atomic<uint32_t> m_nextPhase{0};
    uint32_t m_byteArray = 9;
    ProcTimingEntry m_timing{100};  // immediate writes
    std::atomic<OSAL_THREAD> m_tosThread{nullptr};
    DtuConfig m_config{};
    bool m_configRead = false;
    std::atomic<uint8_t> m_stopping{0};
    std::unique_ptr<CwriterCommApp> m_writer;
    std::atomic<uint32_t> m_lastError{0}, m_lastNonZeroError{0};
    std::atomic<uint32_t> m_writerError{0}, m_writerNonZeroError{0};
    std::atomic<uint32_t> m_pollPhase{0};
    std::atomic<uint32_t> m_stored75{0}, m_stored76{0};
    std::atomic<int> m_connectState{0};
};
