// The station app (type 75, at most four): up to ten meter runs (tubes) or
// custom items summed into station values in the station's selectable
// units, a station output (the totalizer DO) that trips on flow limits, a
// sampler volume or a digital input, a tube switcher that opens and closes
// the tubes' valves to follow the flow, and a 500-record event log.
//
// Files in the app directory (containers of StationFile.h, records of
// StationRecords.h): "Station.cfg" (2848 bytes), "Warm.dat" (10039),
// "Event.dat" (74017).
//
// One process-wide thread "Station Frame" steps every station app once a
// second; tests call Step with their own clock after SetOwnThread(false).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qxBaseApp/qxApp.h"
#include "stationApp/StationRecords.h"

// The texts of the event codes (empty for codes without one).
const char* StationEventText(uint32_t code);

// Pick-list text: entries of {3, name, 2, value}, each bounded to 65 bytes;
// an entry that does not fit whole in the 3250 bytes (with the closing
// zero) ends the list.
class StationPickList {
public:
    explicit StationPickList(char* out) : m_out(out) { std::fill(m_out, m_out + kStationPickListSize, 0); }
    bool Add(const char* name, long value);

private:
    char* m_out;
    size_t m_used = 0;
    bool m_full = false;
};

class CStationApp : public CqxApp {
public:
    CStationApp(uint8_t slot, char* rowText65, char* options65);
    ~CStationApp() override;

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
    const UnitRecord* GetDefaultUnitTable() override;

    // True when the file was read to its end marker.
    virtual bool ReadConfig();
    virtual void WriteWarm();
    virtual bool ReadWarm();
    virtual void WriteEvents();
    virtual bool ReadEvents();
    // One frame at local time now.
    virtual void Step(uint32_t now);

    // Event log (app lock held).
    void AddEvent(int32_t source, uint32_t code, int8_t type, const void* oldValue, uint32_t oldLen,
                  const void* newValue, uint32_t newLen);
    void AddEventNone(int32_t source, uint32_t code) { AddEvent(source, code, -1, nullptr, 0, nullptr, 0); }
    void AddEventByte(int32_t source, uint32_t code, uint8_t o, uint8_t n) { AddEvent(source, code, 1, &o, 1, &n, 1); }
    void AddEventI32(int32_t source, uint32_t code, int32_t o, int32_t n) { AddEvent(source, code, 5, &o, 4, &n, 4); }
    void AddEventFloat(int32_t source, uint32_t code, float o, float n) { AddEvent(source, code, 7, &o, 4, &n, 4); }
    void AddEventText(int32_t source, uint32_t code, const char* o, const char* n);
    void AddEventReg(int32_t source, uint32_t code, Register o, Register n) { AddEvent(source, code, 10, &o, 4, &n, 4); }

    // The tube name of an id into 65 bytes.
    void TubeName(int32_t id, char* out65) const;

    // Off: no "Station Frame" thread is started (a test steps the apps).
    static void SetOwnThread(bool on);
    // Clears the process-wide claim table and frame statistics (tests).
    static void ResetShared();

    // Test views.
    const StationSettings& Settings() const { return m_set; }
    const StationTotals& Totals() const { return m_tot; }
    const StationEvent& Event(int e) const { return m_events[e]; }
    const char* PickList(int n) const { return m_pick[n]; }
    int AppListCount() const { return m_appCount; }

private:
    friend uint32_t RunStationFramePass(uint32_t now);
    struct TubeLive {
        char name[kStationTextSize];
        float values[kStationTubeItems];
        double acc[4];
    };
    struct SwitcherRuntime {
        char name[kStationTextSize];
        int32_t flowFailCounter, lowCounter, highCounter, pulseCounter, commCounter;
        uint8_t openValue, closeValue, openPending, closePending;
        uint8_t fullOpen, fullClose, commRead, valve;
    };
    struct RegWrite {
        Register reg;
        uint8_t value;
    };

    // Files.
    std::string FilePath(const char* file) const;
    int ReadFile(const char* file, uint16_t minVersion, struct StationBlockSink* sinks, size_t n, uint8_t* lastTag);
    bool WriteFile(const char* file, const struct StationBlockSink* blocks, size_t n);
    void ScheduleIfChanged();

    // Defaults and resets.
    void SetDefaultUnits();
    void ResetEntry(int k);
    void ResetCustom(int i);
    void ResetSwitcherItem(int i);
    void DefaultDisplayName(char* out65) const;

    // App list, names, pick lists, units (the refresh releases the lock).
    void RefreshAppList();
    void RebuildNamesAndList0();
    void RebuildLists12();
    void RefreshTubeUnits();
    const StationAppListEntry* FindListed(int32_t id) const;
    void BuildMap(int k);

    // Totalizer.
    void ReadInputs();
    void UpdateTotals(uint32_t now);
    void Trips();
    void SetDoFromState(bool fromManual);
    int SetTubeEntry(int k, int32_t id);
    int SetCustomName(int i, const char* text);

    // Switcher.
    bool InUse(int i) const { return i < m_set.switcherSize && m_sw[i].tube != 0; }
    bool Blocked(int i) const;
    int ItemOfTube(int32_t id) const;
    void OpenTube(int i, uint32_t code);
    void CloseTube(int i, uint32_t code);
    void OpenPrimary();
    void SelectPrimary();
    void UpdateCurrentTube();
    void SwitchUp(int i);
    void SwitchDown();
    bool IsTubeTaken(int32_t id, bool checkOwn);
    void SwitcherPass();
    void StartupPass();
    void CollectOutputs(std::vector<RegWrite>& writes);
    void DriveAgain(int i, bool withEvent);
    void ClaimRowSet(int i, uint32_t id);
    void ClearClaimRow();
    void DisableSwitcher();

    // Registers.
    int GetByte(uint16_t index, uint8_t* v);
    int SetByte(uint16_t index, uint8_t v);
    int GetLong(uint16_t index, int32_t* v);
    int SetLong(uint16_t index, int32_t v);
    int GetFloat(uint16_t index, float* v);
    int SetFloat(uint16_t index, float v);
    Register* RegField(uint16_t index, uint32_t* code, int32_t* src);
    int GetReg(uint16_t index, Register* r);
    int SetReg(uint16_t index, Register r);
    int GetString(uint16_t index, char* out65);
    int GetDouble(uint16_t index, double* v);
    float EventValueAsFloat(const StationEvent& e, bool newValue) const;
    void UnitText(uint16_t rec, char* out65);
    int SetUnitRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access);

    StationSettings m_set{};
    TotalizerTubeConfig m_tubes[kStationItems]{};
    SwitcherItemConfig m_sw[kStationItems]{};
    CustomItemConfig m_custom[kStationItems]{};
    StationTotals m_tot{};
    TotalizerTubeState m_ts[kStationItems]{};
    SwitcherItemState m_ss[kStationItems]{};
    StationEvent m_events[kStationEvents]{};

    TubeLive m_live[kStationItems]{};
    SwitcherRuntime m_rt[kStationItems]{};
    StationAppListEntry m_appList[kStationAppList]{};
    int16_t m_appCount = 0;
    char m_pick[3][kStationPickListSize]{};

    uint8_t m_doReadback = 0, m_doState = 0, m_doOutput = 0, m_diState = 0, m_doPending = 0;
    uint8_t m_resetRequested = 0, m_tripBits = 0;
    int32_t m_autoCounter = 0;
    float m_rateIn = 0, m_totalIn = 0, m_prevTotalIn = 0, m_totalInc = 0;
    bool m_havePrevTotal = false;

    int32_t m_frameCounter = 15;
    uint32_t m_periodStart = 0;
    uint32_t m_stats[6]{};

    uint8_t m_cfgChanged = 0, m_warmChanged = 0, m_eventsChanged = 0, m_firstFrame = 1, m_fileAccess = 0;
    uint8_t m_refreshRequested = 0, m_maxOpenLatch = 0;
    bool m_writeRequested = false;
};

// One pass of the "Station Frame" thread: Step of every station app, then
// the frame statistics. The apps stepped (0 ends the thread).
uint32_t RunStationFramePass(uint32_t now);

CqxBaseApp* CreateStationApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);

// The tube id that station app holds in switcher item item (0 none).
uint32_t StationClaimOf(int app, int item);
