// The batch log app (type 77): up to 10 groups of up to 10 logs, each log
// sampling up to 50 columns once a second and keeping one record per batch
// in a record ring (QTR) "Log_gg_ll" of the app directory ("\Blog-n").
// Batches change on a schedule (hour, day, week, month, minute at a
// contract time) or by hand and by start, stop and run registers; the open
// batch's record is rewritten every minute. Configuration: "Blog.cfg" and
// "Group-nn.cfg"; running state: "Group-nn.dat" (the warm files), so a
// restart continues the open batch. Events go to the ring "BlogEvt".
//
// Locks: the pass (Tick, on the "BatchLog Frame" thread) works under the
// app lock (200 ms time-out) and releases it only around each read or
// write of another app's register; every ring call is made under the app
// lock, so a ring is never used while another thread deletes it. The file
// thread calls WriteConfig with the app lock held; the files are written
// from copies through replacing writes, and a failed write keeps its flag.
#pragma once

#include <cstdint>
#include <memory>

#include "batchLog/BatchLogLayouts.h"
#include "batchLog/QTR.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "osal/osal_time.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"

class cBatchLogApp : public CqxApp {
public:
    // rowText65 receives the directory's "Dir = " text when the app makes one.
    cBatchLogApp(uint8_t appNo, char* rowText65, char* options);
    ~cBatchLogApp() override;

    void WriteConfig() override;
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    void SaveConfigToCold() override;
    void Stop() override;

    // One pass at the current local time.
    void Tick();

    // Group operations, with the app lock held (g, l 0-based).
    void StartBatch(uint32_t g);
    void EndBatch(uint32_t g);
    void EndAndUpdate(uint32_t g);
    void UpdateRecords(uint32_t g);
    void WriteRecords(uint32_t g, bool append);
    void BuildRecord(uint32_t g, uint32_t l);
    void CheckTrigger(uint32_t g);
    void ComputeNextTrigger(uint32_t g);
    void MarkColumnsReset(uint32_t g);
    void ClearVolatileStrings(uint32_t g);
    void CreateLogRing(uint32_t g, uint32_t l);
    void EnsureLogRings(uint32_t g);
    void CreateAllRings();
    void DeleteLogRing(uint32_t g, uint32_t l);
    void DeleteGroupRings(uint32_t g);
    void RefreshInputs();
    void RefreshGroupInputs(uint32_t g);
    void ReadGroupInputs(uint32_t g);
    void ReadLogTexts(uint32_t g, uint32_t l);
    void ReadSystemTexts();
    void CheckStartStopRun(uint32_t g);
    void ReadLogInputs(uint32_t g, uint32_t l);
    void SampleGroup(uint32_t g);
    void SampleLog(uint32_t g, uint32_t l);

    // Files.
    bool ReadAppConfig();
    bool WriteAppConfig();
    bool ReadGroupConfig(uint32_t g);
    bool WriteGroupConfig(uint32_t g);
    bool ReadWarm(uint32_t g);
    bool ReadAllWarm();
    bool WriteWarm(uint32_t g);
    void WriteChangedWarm();

    void SetDefaults();
    void SetGroupDefaults(uint32_t g);
    void SetLogDefaults(uint32_t g, uint32_t l);

    // Events.
    void CreateEventRing();
    void NewEvent(uint32_t cause, const uint8_t* oldValue, const uint8_t* newValue, int8_t valueType, uint16_t group,
                  uint16_t log, uint16_t item);
    void NewEventNone(uint32_t cause, uint16_t group = 0, uint16_t log = 0, uint16_t item = 0);
    void NewEventText(uint32_t cause, const char* oldText, const char* newText, uint16_t group = 0, uint16_t log = 0,
                      uint16_t item = 0);
    void NewEventDouble(uint32_t cause, double oldValue, double newValue, uint16_t group, uint16_t log,
                        uint16_t item);
    void NewEventBool(uint32_t cause, bool oldValue, bool newValue, uint16_t group = 0, uint16_t log = 0,
                      uint16_t item = 0);
    void NewEventSChar(uint32_t cause, int8_t oldValue, int8_t newValue, uint16_t group = 0, uint16_t log = 0,
                       uint16_t item = 0);
    void NewEventUInt(uint32_t cause, uint16_t oldValue, uint16_t newValue, uint16_t group = 0, uint16_t log = 0,
                      uint16_t item = 0);
    void NewEventSInt(uint32_t cause, int16_t oldValue, int16_t newValue, uint16_t group = 0, uint16_t log = 0,
                      uint16_t item = 0);
    void NewEventSLong(uint32_t cause, int32_t oldValue, int32_t newValue, uint16_t group = 0, uint16_t log = 0,
                       uint16_t item = 0);
    void NewEventULong(uint32_t cause, uint32_t oldValue, uint32_t newValue, uint16_t group = 0, uint16_t log = 0,
                       uint16_t item = 0);
    void NewEventFloat(uint32_t cause, float oldValue, float newValue, uint16_t group = 0, uint16_t log = 0,
                       uint16_t item = 0);
    void NewEventRegister(uint32_t cause, const Register& oldValue, const Register& newValue, uint16_t group = 0,
                          uint16_t log = 0, uint16_t item = 0);

    // Item n of a comma-separated list ("name=k" restarts the numbering at
    // k); an empty item or one beyond the list gives "Cause %d" with n.
    static void SelectListItem(const char* list, uint32_t n, char* out32);
    // The cause texts, the trigger, weekday, enable and column-kind lists.
    static const char* const kCauseList;
    static const char* const kTriggerList;
    static const char* const kWeekdayList;
    static const char* const kEnableList;
    static const char* const kKindList;
    // A name fit for a file name: at most size - 1 characters, each of
    // \ / : * ? " < > | as '_', trailing '_' and blanks removed.
    static void SanitizeName(char* dst, const char* src, uint32_t size);

    // The event of age k (0 newest) into the event cache; its size, 0 when
    // there is none.
    uint32_t ReadEvent(uint32_t age);
    const BatchEventRecord& CachedEvent() const { return m_eventCache; }
    // The record of age k of log l of group g into the record cache.
    uint32_t ReadLogRecord(uint32_t g, uint32_t l, uint32_t age);
    const uint8_t* CachedRecord() const { return m_recordCache; }

    // Register map.
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;

    // Write actions of the register map, with the app lock held; false
    // when refused.
    bool SetGroupEnable(uint32_t g, bool on);
    void ManualTrigger(uint32_t g);

    // Host download: the blocks of a request appended to spool; the bytes
    // appended (0 for an operation outside 122-126).
    uint32_t HostDownload(const BatchLogRequest& request, SpoolBuffer& spool);
    uint32_t BuildAppBlock(uint32_t groups, uint8_t* out, uint8_t operation = 0);
    uint32_t BuildGroupBlock(uint32_t g, uint8_t* out);
    uint32_t BuildValuesBlock(uint32_t g, uint8_t* out);
    uint32_t BuildStringsBlock(uint32_t g, uint8_t* out);
    uint32_t BuildGroupDefinition(uint32_t g, uint8_t* out);
    uint32_t BuildLogDefinition(uint32_t g, uint32_t l, uint8_t* out);
    uint32_t SpoolGroupDefinition(uint32_t g, SpoolBuffer& spool);
    uint32_t SpoolLogDefinition(uint32_t g, uint32_t l, SpoolBuffer& spool);
    uint32_t DownloadLogRecords(uint32_t g, uint32_t l, const BatchLogRequest& request, SpoolBuffer& spool);
    uint32_t DownloadEvents(const BatchLogRequest& request, SpoolBuffer& spool);
    uint32_t ReadLogRecordBySeq(uint32_t g, uint32_t l, uint32_t seq, uint8_t* buf1080);

    // Presets: the columns (and for oil runs strings and headers) of a log
    // from a meter run. 4 when done, 0 when refused.
    uint32_t SetLogPreset(uint32_t g, uint32_t l, uint16_t app);
    bool PresetVariant(uint16_t app);

    // State for the register map, the host side and tests.
    BatchLogConfig& Config() { return m_config; }
    BatchGroup& Group(uint32_t g) { return m_groups[g]; }
    BatchGroupState& GroupState(uint32_t g) { return m_state[g]; }
    QTR* LogRing(uint32_t g, uint32_t l) { return m_rings[g][l].get(); }
    QTR* EventRing() { return m_eventRing.get(); }
    uint32_t GroupCount() const { return m_config.groupCount; }
    void MarkGroupChanged(uint32_t g) { m_groupChanged[g] = 1; }
    void MarkWarmChanged(uint32_t g) { m_warmChanged[g] = 1; }
    bool GroupChanged(uint32_t g) const { return m_groupChanged[g] != 0; }
    bool WarmChanged(uint32_t g) const { return m_warmChanged[g] != 0; }
    const char* GroupPath(uint32_t g) const { return m_groupPath[g]; }
    const char* WarmPath(uint32_t g) const { return m_warmPath[g]; }
    const char* ConfigPath() const { return m_cfgPath; }
    // The pass asked for a configuration write.
    bool WriteWanted();

private:
    // A read or write of another app's register: every hold of this app's
    // lock is released around it.
    template <typename F>
    auto Foreign(F&& f)
    {
        const int n = AccessUnlockAll(this, nullptr);
        auto r = f();
        AccessRelock(this, n, nullptr);
        return r;
    }
    bool ReadForeignU8(const Register& reg, uint8_t* out);
    bool ReadForeignDouble(const Register& reg, double* out);
    bool ReadForeignText(const Register& reg, char* out, uint32_t keep);
    void WriteForeignZero(const Register& reg);
    int GetArray0(uint32_t index, void* out, const RegAccess& access);
    int GetArray1(uint32_t index, void* out, const RegAccess& access);
    int GetArray2(uint32_t index, void* out, const RegAccess& access);
    bool GetArray4(uint32_t index, double* out);
    int GetArray5(uint32_t index, void* out, const RegAccess& access);
    int GetArray6(uint32_t index, char* text32);
    int GetRecordValue(uint32_t index, double* out);
    int GetRecordString(uint32_t index, char* text32);
    int GetRecordHeader(uint32_t index, uint32_t* out);
    int SetArray0(uint32_t index, int8_t v);
    int SetArray1(uint32_t index, uint16_t v);
    int SetArray2(uint32_t index, uint32_t v);
    int SetArray4(uint32_t index, double v);
    int SetArray5(uint32_t index, const Register& r);
    int SetArray6(uint32_t index, const char* text);
    int SetArray9(const uint8_t* value, uint32_t size);
    bool SetGroupCount(uint32_t n);
    Register* RegisterOf(uint32_t index, uint32_t* cause, uint16_t* group, uint16_t* log, uint16_t* item,
                         bool* refresh, uint32_t* g, uint32_t* column);
    void ApplyPresetColumns(uint32_t g, uint32_t l, uint16_t app, const struct BlogPresetRow* table);
    void ApplyPresetStrings(uint32_t g, uint32_t l, uint16_t app, const struct BlogPresetRow* table);
    void ApplyPresetHeaders(uint32_t g, uint32_t l, uint16_t app, const struct BlogPresetRow* table);
    void ApplyRollover(uint32_t g, uint32_t l, uint32_t d, BatchColumnState& c, double x);
    void ClampGroupCounts(uint32_t g);

    uint8_t m_appChanged = 0;
    uint8_t m_groupChanged[kBlogGroups] = {};
    uint8_t m_warmChanged[kBlogGroups] = {};
    uint8_t m_refreshInputs[kBlogGroups] = {};
    char m_cfgPath[1024] = {};
    char m_groupPath[kBlogGroups][1024] = {};
    char m_warmPath[kBlogGroups][1024] = {};
    std::unique_ptr<QTR> m_rings[kBlogGroups][kBlogLogs];
    uint8_t m_changePending[kBlogGroups] = {};
    uint8_t m_changeRequested[kBlogGroups] = {};
    std::unique_ptr<QTR> m_eventRing;
    BatchEventRecord m_eventCache{};
    uint32_t m_eventCacheSize = 0;
    uint8_t m_record[kBlogRecordMax] = {};
    uint8_t m_recordCache[kBlogRecordMax] = {};
    uint32_t m_recordCacheSize = 0;
    uint32_t m_eventCacheSeq = 0;
    const QTR* m_recordCacheRing = nullptr;
    uint32_t m_recordCacheSeq = 0;
    char m_systemTexts[3][32] = {};
    BatchGroupState m_state[kBlogGroups] = {};
    BatchLogConfig m_config{};
    BatchGroup m_groups[kBlogGroups] = {};
    uint32_t m_now = 0;
    OSAL_DateTime m_tm{};
};

// The download request of an XPacket record (its length head included);
// false for a record too short to carry one.
bool BatchLogRequestFromRecord(const uint8_t* record, uint32_t length, BatchLogRequest* out);

CqxBaseApp* CreateBatchLogApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);

// One pass of every batch log app of the table (what the thread runs once
// a second); the apps visited.
uint32_t RunBatchLogPass();
bool BatchLogThreadRunning();
// The constructors start the thread when it does not run; the last object
// that goes stops and joins it (left: the objects still alive).
bool StartBatchLogThread();
void StopBatchLogThreadIfLast(uint32_t left);
// Live batch log objects.
uint32_t BatchLogAppCount();
