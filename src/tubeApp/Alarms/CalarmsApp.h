// The alarm system of one meter run: up to 320 alarms and 320 groups, their
// evaluation once per calculation cycle, register arrays 150-182 and the
// files "Alarms.cfg", "Alarms.dat" and "AlarmBlk.cfg" of the run's
// directory.
//
// It is no entry of the app table: the meter run creates it, it carries the
// run's identity (so registers naming the run's app number are the run's
// own) and it dies with the run. Its own lock guards the tables; registers
// of other apps are read and written with every hold of the calling thread
// on this lock and on the run's lock released, so that it never waits for
// another app while holding either.
#pragma once

#include <atomic>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/qxApp.h"
#include "tubeApp/Alarms/AlarmLayouts.h"
#include "tubeApp/tubeApp/TubeCompanions.h"

class CalarmLog;

// Per alarm, memory only.
struct AlarmRunState {
    uint8_t enableResult = 0;
    double input = 0.0;
    double output = 0.0;
    double limit = 0.0;
    int32_t setCounter = 0;
    int32_t clearCounter = 0;
    double largest = 0.0;
    double firstTrip = 0.0;
};

// Scratch of one evaluation.
struct AlarmWork {
    uint16_t inputSize = 0;
    uint16_t limitSize = 0;
    double input = 0.0;
    double limit = 0.0;
    float result = 0.0f;
};

class CalarmsApp : public TubeAlarms, public virtual CqxApp {
public:
    // owner: the meter run whose identity and directory it takes (its lock
    // is released around other apps' registers); log: where transitions
    // are recorded (none: not recorded).
    CalarmsApp(CqxBaseApp* owner, CalarmLog* log);
    ~CalarmsApp() override;

    // The app base's interface.
    int GetName(char* out65) override;
    int SetName(const char* text) override;
    bool GetText(char* out) override;
    int SetText(const char* text) override;
    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    void WriteConfig() override;

    // TubeAlarms
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    void Scan(const uint64_t words[5]) override;
    void WritePending() override { WritePendingFiles(); }
    // Scanning on (151.0 := 1).
    void Reset() override;

    bool LoadConfig();
    // AlarmBlk.cfg, then Alarms.dat, then Alarms.cfg, each only when changed.
    void WritePendingFiles();
    void BuildDefaults(uint8_t ownerType);
    void SetUserAlarmCount(uint32_t n);
    void SetUserGroupCount(uint32_t n);

    // For tests and tools.
    uint32_t SystemAlarmCount() const { return m_cfg.systemAlarms; }
    uint32_t AlarmCount() const { return static_cast<uint32_t>(m_defs.size()); }
    uint32_t GroupCount() const { return static_cast<uint32_t>(m_groups.size()); }
    const AlarmsConfig& Config() const { return m_cfg; }
    const AlarmDefinition& Definition(uint32_t position) const { return m_defs.at(position); }
    const AlarmDefinition& Group(uint32_t position) const { return m_groups.at(position); }
    const AlarmRunState& RunState(uint32_t position) const { return m_run.at(position); }
    const AlarmStatusEntry& Status(uint32_t position) const { return m_status.at(position); }
    bool DefinitionsChanged() const { return m_defsChanged != 0; }
    bool StatusChanged() const { return m_statusChanged != 0; }
    bool ConfigurationChanged() const { return m_cfgChanged != 0; }
    const std::string& ConfigPath() const { return m_cfgPath; }
    const std::string& StatePath() const { return m_datPath; }
    const std::string& DefinitionsPath() const { return m_blkPath; }
    // Saturating seconds of a delay in the definition's units.
    static int32_t ToSeconds(AlarmDefinition& d, float value);

private:
    void DefineGroup(uint16_t id, const char* name);
    void DefineAlarm(uint32_t position, const char* name, uint8_t inputArray, uint16_t inputIndex, uint8_t compare,
                     uint8_t flags, uint16_t group, uint8_t limitArray, uint16_t limitIndex);

    void AllocateTables();
    bool LoadState();
    uint32_t LoadDefinitions();
    void BuildDefaultTables();

    void DisableForeignSystemAlarms();
    void PrimeDelayCounters();
    void EvaluateAlarm(uint32_t position);
    bool CheckEnableCondition(const AlarmDefinition& d, bool* stale);
    void ReadValues(const AlarmDefinition& d, AlarmWork& w, AlarmRunState& s, bool* stale);
    static float Compare(uint8_t type, double x, double y);
    static bool CheckSetDelay(const AlarmDefinition& d, AlarmRunState& s, const AlarmWork& w);
    static bool IsBeyondDeadband(const AlarmDefinition& d, double x, double y);
    static bool CheckClear(const AlarmDefinition& d, AlarmRunState& s, const AlarmWork& w);
    void UpdateOutput(const AlarmDefinition& d, AlarmRunState& s, AlarmStatusEntry& e, const AlarmWork& w);
    void LogTransition(const AlarmDefinition& d, const AlarmStatusEntry& e, const AlarmRunState& s,
                       const AlarmWork& w);
    void RecomputeSetDelay(uint32_t position);
    void ResetAlarm(uint32_t position);
    void ResetAll();

    // A register of another app is read or written outside every hold of
    // this thread on both locks; false when the tables were rebuilt
    // meanwhile (the caller's positions are stale).
    bool ReadDouble(const Register& r, double* out, bool* ok);
    bool WriteDouble(const Register& r, double value);
    bool IsForeign(const Register& r) const;

    // Register index -> table position; false when none.
    bool AlarmPosition(uint16_t index, uint32_t* position) const;
    bool GroupPosition(uint16_t index, uint32_t* position) const;
    int GetAlarmRegister(uint8_t array, uint32_t p, void* out, const RegAccess& access);
    int SetAlarmRegister(uint8_t array, uint32_t p, const void* in, const RegAccess& access);
    int GetGroupRegister(uint8_t array, uint32_t g, void* out, const RegAccess& access);
    int SetGroupRegister(uint8_t array, uint32_t g, const void* in, const RegAccess& access);
    int GetSystemRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetSystemRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);

    bool WriteDefinitions();
    bool WriteState();
    bool WriteConfigFile();

    CqxBaseApp* m_owner = nullptr;
    CalarmLog* m_log = nullptr;
    uint8_t m_firstScan = 1;
    // Set under the app lock; read without it by the file pass to skip
    // the lock when nothing changed.
    std::atomic<uint8_t> m_statusChanged{0};
    std::atomic<uint8_t> m_cfgChanged{0};
    std::atomic<uint8_t> m_defsChanged{0};
    std::string m_dir, m_cfgPath, m_datPath, m_blkPath;
    std::vector<AlarmDefinition> m_defs;
    std::vector<AlarmDefinition> m_groups;
    std::vector<AlarmRunState> m_run;
    bool m_tablesReady = false;  // the three tables exist
    uint32_t m_tablesGeneration = 0;
    uint32_t m_inhibitCountdown = 0;
    std::array<AlarmStatusEntry, kAlarmTableMax> m_status{};
    uint64_t m_words[5] = {};
    uint64_t m_previous[5] = {};
    AlarmsConfig m_cfg{};
};
