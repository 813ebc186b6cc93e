// The plunger lift app (type 56; type 65 is its selectable-units form):
// opens and closes the well's motor valve by a cycle of seven states,
// detects and classifies plunger arrivals, adjusts its own set points,
// computes Turner critical rate and Foss and Gaul casing pressures, and
// keeps a cycle log and an event log.
//
// Files in the app directory (layouts in plungerApp/PlungerRecords.h):
//   "Plunger.cfg", "PlungerLog.cfg", "PlungerEvent.cfg"
//
// One process-wide thread "Plunger" serves every plunger app once a second
// (RunPlungerPass); tests call RunPlungerPass on their own clock
// (CoperApp::SetClock) after SetOwnThread(false).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plungerApp/PlungerRecords.h"
#include "qxBaseApp/qxApp.h"

constexpr uint32_t kPlungerWriteDelayMs = 100;

class CplungerApp : public CqxApp {
public:
    CplungerApp(uint8_t slot, char* rowText65, char* options65);
    ~CplungerApp() override;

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
    void EnterSleep() override;

    // Reads "Plunger.cfg"; false (defaults kept) when missing or of another
    // app type.
    virtual bool ReadConfig();
    // The calculation hooks; the selectable-units form converts units.
    virtual void PrepareCalcInputs();
    virtual void StoreCalcResults();
    virtual uint32_t GetMeterUnitRecord(uint8_t which, void* out);

    // One second of the app, as the shared thread runs it.
    void RunSecond();
    void PowerUp();
    void ScanInputs();
    void Step();
    void WriteOutputs();

    // Off: no "Plunger" thread is started (a test runs the passes).
    static void SetOwnThread(bool on);

protected:
    // Finishes the construction: defaults, files, meter, logs, thread.
    void InitPlunger(const char* stem);

    // Calculation block.
    struct CalcBlock {
        float pressure = 0;  // for the critical rate
        float rate = 0;
        float velocity = 0;
        float tubingId = 0;
        float depth = 0;
        float tempR = 0;
        float z = 0;
        float area = 0;
        float density = 0;
        float linePressure = 0;
        float pcMinusPt = 0;
    };
    CalcBlock m_calc;
    PlungerConfig m_c{};

    uint8_t& B(int i) { return m_c.b[i]; }
    uint16_t& W(int i) { return m_c.w[i]; }
    uint32_t& T(int i) { return m_c.t[i]; }
    float& F(int i) { return m_c.f[i]; }
    Register& R(int i) { return m_c.r[i]; }

private:
    // Configuration.
    void SetDefaults();
    void ApplyValveDefaults();
    void ApplyMeterDefaults();
    void FindMeter();
    void SetTubingSize(uint8_t size);
    void Schedule(uint32_t delayMs);
    std::string FilePath(const char* file) const;

    // Scan and calculations.
    bool ReadInput(const Register& reg, float* out);
    void CalcCriticalRate();
    void CalcFossGaul();
    void AdjustOnFast();
    void AdjustOnSlow(float factor);
    void UpdateDayStats();
    void UpdateCommands();
    void SendValveCommand(uint16_t code);
    void WriteByteOut(const Register& reg, uint8_t value);

    // Cycle.
    void RunCycle();
    void OnClosing();
    void OnClosed();
    void OnArriving();
    void OnBlow();
    void OnArrived();
    void OnAfterFlow();
    void CommonClose(uint8_t reason);
    void OpenWell(uint8_t reason, bool record);
    void VolumeStep();
    void EnterAfterFlow();
    void EnterFailed();
    void StartCycle();
    void RestartCycle();
    void ImmediateOpen();
    void ImmediateClose();
    bool Hold(uint8_t code, uint32_t target, uint32_t elapsed);
    void SecondValve(bool open);
    // A dir-byte counter: counts while value < threshold (dir 0) or above it
    // (dir 1), never with another dir.
    static void CountDir(uint32_t& counter, float value, float threshold, uint8_t dir);
    static void Count(uint32_t& counter, bool condition);

    // Logs.
    void RecordOpen(uint8_t reason);
    void RecordClose(uint8_t reason);
    void ArrivalFields(uint32_t seconds);
    void PushArrivalRing(uint32_t seconds);
    void MarkRingStart(uint32_t code);
    void PushLockoutRing();
    void LogEvent(uint32_t code, float value);
    void AverageCycleLog();
    void ShiftCycleLog();
    void ResizeCycleLog(uint32_t oldN);
    void ResizeEventLog(uint32_t oldM);
    void ReadCycleLog();
    void ReadEventLog();
    void WriteCycleLog();
    void WriteEventLog();
    int GetLogRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    uint32_t Records() const
    {
        const uint32_t held = m_cycles.empty() ? 0 : static_cast<uint32_t>(m_cycles.size()) - 1;
        return m_c.w[0] < held ? m_c.w[0] : held;
    }
    PlungerCycleRecord& Rec(uint32_t i) { return m_cycles[i]; }
    static float RecF(const PlungerCycleRecord& r, int word);
    static void SetRecF(PlungerCycleRecord& r, int word, float v);

    void* PlainField(uint8_t array, uint16_t index);
    int SetByte(uint16_t index, uint8_t v);
    int SetWord(uint16_t index, uint16_t v);
    int SetMinutes(uint16_t index, float minutes);
    int GetTextReg(uint16_t index, void* out, const RegAccess& access);

    // Runtime block (not saved).
    bool m_firstPass = true;
    bool m_failedEntry = false;
    uint32_t m_saveCounter = 0;
    bool m_openRequest = false;
    bool m_closeRequest = false;
    bool m_cfgDirty = false;
    bool m_eventDirty = false;
    bool m_cycleDirty = false;
    uint8_t m_savedValves[2] = {};
    uint32_t m_pulse[4] = {};  // main open/close, second open/close
    uint32_t m_pulse3[2] = {};
    uint32_t m_holdCounter = 0;
    float m_casing[60] = {};
    uint8_t m_localHour = 0;  // System register 8.4 at the scan
    int m_unitByte = -1;  // the flow app's unit byte 0.42, -1 none
    std::vector<uint16_t> m_valveCodes;  // commands for the valve or PID app
    uint32_t m_stats29[kPlStats29] = {};
    float m_stats40[kPlStats40] = {};
    std::vector<PlungerCycleRecord> m_cycles;
    std::vector<PlungerEventRecord> m_events;
};

// The plunger lift app of type 56.
class CusPlungerApp : public CplungerApp {
public:
    CusPlungerApp(uint8_t slot, char* rowText65, char* options65);
};

// One pass of the "Plunger" thread: every plunger app that runs is served
// once. The plunger apps counted (0 ends the thread).
uint32_t RunPlungerPass();

// Register type of a log array (10-28, 30-39, 41-57, 60-62), -1 otherwise.
int PlungerLogArrayType(uint8_t array);

CqxBaseApp* CreatePlungerApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
