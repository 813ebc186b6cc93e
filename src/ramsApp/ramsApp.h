// The Alarm System app (type 8): up to 5000 alarm definitions, each
// watching one register of any app against a fixed limit or a limit
// register, evaluated once a second by the process-wide "Alarm System"
// thread. Transitions go to an event list of 5000 entries inside
// "\Alarms.dat" (fetched and consumed by hosts) and to the circular log
// "\AlarmLog.alm" of 124-byte records that hosts upload.
//
// Locks: register reads and writes and the pass hold the app lock
// throughout; a read or write of another app's register releases every
// hold around the call. The file thread's WriteConfig copies the blocks
// under the lock and writes them without it, each file through a
// replacing write (old or new after a crash).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"
#include "qxFile/FileQue.h"
#include "ramsApp/RamsLayouts.h"

class CramsApp : public CqxApp {
public:
    CramsApp(uint8_t appNo, char* rowText65, char* options65);
    ~CramsApp() override;

    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    int GetRegBlock(uint8_t array, uint16_t index, void* buffer) override;
    int SetRegBlock(uint8_t array, uint16_t index, const void* buffer) override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;

    bool LoadConfig();
    // One evaluation pass (the thread passes 0).
    void Evaluate(uint32_t minimumPriority);

    // Empty hooks of derived apps.
    virtual void OnCountsRefreshed() {}
    virtual void OnAcknowledged(uint32_t /*eventCode*/) {}
    virtual void OnForwardedTransition(const void* /*record*/) {}

    // ---- Definitions ----
    uint32_t SetDefinitionCount(uint32_t n);
    void InsertDefinition(uint32_t p);
    void DeleteDefinition(uint32_t p);
    void LoadDefinitions();
    void ResetDefinition(uint32_t i);
    void ResetStates();
    void ClearInhibitFlags();
    // The set count of a delay in the definition's units (saturated).
    int32_t ConvertDelay(AlarmDefinition& d, float delay);
    void RecomputeSetCount(uint32_t i);

    // ---- Event list and log ----
    void LogAlarm(uint32_t i, uint16_t alarmNumber, const uint8_t* value8, float r, Register input,
                  const char* name, uint8_t code);
    uint32_t ReadLogRecord(uint32_t sequence, uint8_t* out124);
    uint32_t ResizeLog(uint32_t capacity);
    void UpgradeLog();
    void PrepareEventRead();
    void ConsumeEvents(uint8_t v);
    void PurgeClearedEvents();
    bool RemoveEventsOf(uint32_t i);
    // The upload of register 136 appended to spool; 1 done, 0 refused.
    int ServeUpload(const AlarmUpload& request, SpoolBuffer& spool);

    // ---- State for the register map, the host side and tests ----
    AlarmSystemConfig& Config() { return *m_config; }
    AlarmSystemData& Data() { return *m_data; }
    AlarmDefinition* Definitions() { return m_defs.get(); }
    uint32_t Count() const { return m_config->count < 0 ? 0 : static_cast<uint32_t>(m_config->count); }
    double InputValue(uint32_t i) const { return m_inputValue[i]; }
    double OutputValue(uint32_t i) const { return m_outputValue[i]; }
    CFileQue& LogQueue() { return m_logQueue; }
    uint16_t SlotIndex(uint32_t slot) const { return m_slotIndex[slot]; }
    uint8_t NotifyCounter() const { return m_notifyCounter; }
    bool DefsChanged() const { return m_defsChanged != 0; }
    bool FirstRun() const { return m_firstRun != 0; }
    const char* LogPath() const { return m_logPath; }

    // The process-wide format stamp (register 120.7).
    static uint32_t FormatStamp();
    static void SetFormatStamp(uint32_t stamp);
    static uint16_t HighTotal();
    static uint16_t MediumTotal();

private:
    struct Work {
        double x = 0, y = 0;
        uint8_t xRaw[8] = {};
        uint8_t yRaw[8] = {};
        uint32_t xSize = 0, ySize = 0;
        int xType = RegTypeInvalid, yType = RegTypeInvalid;
        bool enabled = false;
        float r = 0;
    };
    template <typename F>
    auto Foreign(F&& f)
    {
        const int n = AccessUnlockAll(this, nullptr);
        auto r = f();
        AccessRelock(this, n, nullptr);
        return r;
    }
    void EvaluateDefinition(uint32_t i, uint32_t minimumPriority, uint32_t now);
    bool ReadEnable(const AlarmDefinition& d);
    void ReadValues(const AlarmDefinition& d, Work& w);
    float Compare(uint32_t i, const AlarmDefinition& d, const Work& w);
    bool CheckSetDelay(uint32_t i, AlarmDefinition& d, const Work& w);
    void CheckClear(uint32_t i, AlarmDefinition& d, const Work& w);
    bool CheckDeadband(uint32_t i, const AlarmDefinition& d, const Work& w);
    void StoreResult(uint32_t i, AlarmDefinition& d, const Work& w);
    void WriteRegisterDouble(const Register& reg, double value);
    uint8_t GetTypeCode(Register reg);
    uint8_t GetLogValue(uint32_t i, const AlarmDefinition& d, const Work& w, uint8_t* out8);
    void TickNotification(uint32_t now);
    void SumClassCounts();
    void RefreshCounts();
    int FindNotificationApp();
    void ScheduleWrite();
    bool ReadRaw(Register reg, uint8_t* out8, uint32_t* size, int* type);

    bool ReadDataFile();
    bool ConvertOldConfig(OSAL_FILE f, uint16_t version);
    void ConvertExcepts();
    void SetConfigDefaults();
    void WriteDefinitions();

    void StationId(char* out11);
    void Identification(Register input, char* out32);
    void DeviceText24(char* out24);
    void FillStatusFromDefinition(uint32_t i, AlarmStatusRecord* out);
    static void FillStatusFromLog(const AlarmSystemLogRecord& rec, AlarmStatusRecord* out);
    static void ToRecord123(const AlarmSystemLogRecord& rec, AlarmLogRecord123* out);
    uint32_t NewestSequence() const;
    uint32_t LastSequence() const;
    uint32_t Age(uint32_t age, uint8_t* out124);
    int ReadEventList(bool withHeader, uint8_t* out, uint32_t capacity);
    int ReadStatusList(uint32_t which, uint8_t* out, uint32_t capacity);
    int ReadWholeLog(uint8_t* out, uint32_t capacity);
    int ReadAgeField(uint8_t array, uint16_t age, void* out, const RegAccess& access);
    bool SendRecord(const AlarmSystemLogRecord& rec, const AlarmUpload& q, SpoolBuffer& spool, uint32_t* count,
                    uint32_t* first, uint32_t* last, bool* failed);
    bool Passes(const AlarmSystemLogRecord& rec, const AlarmUpload& q) const;
    int SetArray103(uint16_t index, uint8_t v);
    int SetArray120(uint16_t index, uint32_t v);
    int SetDefinitionRegister(uint8_t array, uint32_t i, const void* in, uint32_t size);
    void MarkDefs();
    void MarkConfig();
    void MarkData() { m_dataChanged = 1; }
    void RedirectAlarmApps(uint8_t app);
    void DropQueuedRecords();
    void PlaceEvent(const AlarmEventEntry& e, uint32_t i);

    std::unique_ptr<AlarmSystemConfig> m_config;
    std::unique_ptr<AlarmSystemData> m_data;
    std::unique_ptr<AlarmDefinition[]> m_defs;
    uint32_t m_defsAllocated = 0;
    uint8_t m_firstRun = 1;
    uint8_t m_dataChanged = 0, m_cfgChanged = 0, m_defsChanged = 0;
    uint8_t m_defsLoaded = 0;
    uint8_t m_writeTick = 0;
    uint8_t m_notifyCounter = 0;
    uint8_t m_holdHours = 0, m_holdElapsedHours = 0;
    uint32_t m_holdSeconds = 0;
    uint8_t m_redirectApp = 0, m_insertPos = 0, m_deletePos = 0;
    uint32_t m_lastMinuteTime = 0;
    uint8_t m_lastLogged = 0;
    uint32_t m_inhibitCountdown = 0;
    uint32_t m_inhibitMinutes = 0;
    std::unique_ptr<double[]> m_inputValue, m_outputValue, m_limitValue;
    std::unique_ptr<int32_t[]> m_clearCounter;
    std::unique_ptr<uint8_t[]> m_enabledNow;
    std::unique_ptr<uint8_t[][8]> m_largestRaw, m_firstTripRaw;
    // The full definition index of each event slot (the entry keeps one byte).
    std::unique_ptr<uint16_t[]> m_slotIndex;
    std::unique_ptr<uint8_t[]> m_logCache;
    uint32_t m_cacheFirst = 0, m_cacheCount = 0;
    char m_dirPath[65] = {}, m_cfgPath[65] = {}, m_datPath[65] = {}, m_defsPath[65] = {}, m_logPath[65] = {};
    char m_exceptsPath[65] = {}, m_tempLogPath[65] = {};
    CFileQue m_logQueue;
};

// A double kept within the range of an integer register type (NaN as 0);
// other types unchanged.
double SaturateToType(int type, double v);

CqxBaseApp* CreateRamsApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);

// One pass of the "Alarm System" thread over the apps of types 8 and 41;
// the number of such apps found.
uint32_t RunAlarmSystemPass();
bool StartAlarmSystemThread();
bool AlarmSystemThreadRunning();
// Every app object holds the thread: the first starts it (when the process
// lets apps start threads), the last one going stops and joins it.
void HoldAlarmSystemThread();
void ReleaseAlarmSystemThread();
