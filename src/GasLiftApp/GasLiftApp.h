// The gas lift app (type 68): chooses the rate of lift gas injected into a
// well from its production and injection meters, a plunger lift app and a
// shutdown input, and writes it as the set point of a valve or PID app.
// Modes Manual, Critical (Turner rate), Plunger, Intermittent and Step Rate
// Test; groups of apps sharing one compressor keep inside its limits.
//
// Files in the app directory (layouts in GasLiftApp/GasLiftRecords.h):
//   "GasLift.cfg", "GasWarm.dat", "GasLog.cfg", "GasChange.dat"
//
// One process-wide thread "GasLift" serves every gas lift app once a second
// (RunGasLiftPass); tests call RunGasLiftPass on their own clock
// (CoperApp::SetClock) after SetOwnThread(false).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "GasLiftApp/GasLiftRecords.h"
#include "qxBaseApp/qxApp.h"

constexpr uint32_t kGasLiftWriteDelayMs = 100;

// The float "not set" (0x7F800001) and its test.
float GlNotSet();
bool GlIsSet(float v);

// Turner critical rate: ID in inches, P psi, T degR; the rate in MMSCF/day.
struct GasLiftTurner {
    float area = 0;
    float density = 0;
    float velocity = 0;
    float rate = 0;
};
GasLiftTurner CalcGasLiftTurner(float id, float pressure, float tempR, float z, float gravity, float waterDensity,
                                float k1, float k2, float k3);
// The rate in the production units (0 MCF/h... as the meter-run unit code).
float GasLiftRateInUnits(float rate, uint32_t unit);

class cGas_Lift_App : public CqxApp {
public:
    cGas_Lift_App(uint8_t slot, char* rowText65, char* options65);
    ~cGas_Lift_App() override;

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
    void Stop() override;
    void EnterSleep() override;

    virtual uint32_t GetMeterUnitRecord(uint8_t which, void* out);
    virtual void ReadGasLog();
    virtual void WriteGasLog();
    virtual bool ReadConfig();
    virtual bool ReadWarmData();
    virtual void WriteWarmData();

    // One second of the app, as the shared thread runs it.
    void RunSecond();
    void ScanInputs();
    void Step();
    void WriteOutputs();

    // Off: no "GasLift" thread is started (a test runs the passes).
    static void SetOwnThread(bool on);

private:
    uint32_t& U(int i) { return m_u[i]; }
    float& F(int i) { return m_f[i]; }
    Register& R(int i) { return m_r[i]; }

    // Construction and files.
    void SetDefaults();
    void ApplySlotDefaults(int which, uint8_t slot);
    void Schedule(uint32_t delayMs);
    std::string FilePath(const char* file) const;
    void ResizeStateLog(uint32_t logSize);
    void FillConfig(GasLiftConfig& c) const;
    void FillWarm(GasLiftWarm& w) const;
    bool ReadFile(const char* name, std::vector<uint8_t>& bytes, size_t max) const;
    void ReadChangeLog();

    // Change log and state log.
    void LogChange(uint32_t parameter, int type, const void* oldValue, uint32_t oldSize, const void* newValue,
                   uint32_t newSize);
    void LogChangeU32(uint32_t parameter, uint32_t oldValue, uint32_t newValue);
    void LogChangeYesNo(uint32_t parameter, uint32_t oldValue, uint32_t newValue);
    void LogChangeFloat(uint32_t parameter, float oldValue, float newValue);
    void LogChangeText(uint32_t parameter, const char* oldText, const char* newText);
    void LogChangeRegister(uint32_t parameter, const Register& oldValue, const Register& newValue);
    void AddStateLog();

    // Registers.
    int GetText(uint16_t index, void* out, const RegAccess& access);
    char* TextField(uint16_t index, uint32_t* size, const char** fallback);
    int GetLog(uint8_t array, uint16_t index, void* out, const RegAccess& access);
    int SetU32(uint16_t index, uint32_t v);
    int SetRegisterAddress(uint16_t index, const Register& v);
    int SetFloat(uint16_t index, float v);
    int SetGroupSlot(uint16_t slot, uint32_t v);

    // Scan and outputs.
    bool ReadInput(const Register& reg, float* out, uint32_t* errors);
    void CalcCritical();
    void SendValveCommand(uint32_t code, const Register& command, const Register& features);

    // Control.
    void Control();
    int SetMode(uint32_t mode);
    void SetShutdownStatus(uint32_t status);
    void StartAutoTest();
    void RunCritical();
    void RunPlunger();
    void PlungerAction();
    void RunIntermittent();
    void CloseIntermittentCycle();
    void RunStepRateTest();
    void StartStepOn();
    void StoreStepResults();
    void NextStep();
    void ChooseWinner();
    void EndTest();
    void MakeAutoSteps();
    void ApplyStepSetpoint();
    void TakeCriticalPercent(float& into);
    float CriticalAsk() const;
    void Ask(float r) { SetInjectionSetpoint(r); }

public:
    // The set-point limiter: every request for a new injection set point.
    void SetInjectionSetpoint(float requested);

private:
    // Groups.
    void FirstPass();
    void UpdateGroupRole();
    void ReadGroupTotals();
    void DistributeGroupLimits();
    void PushGroupLimits();
    void ClearGroupMember(int i);

    uint32_t m_u[kGlU32] = {};
    Register m_r[kGlRegs] = {};
    float m_f[kGlFloats] = {};
    char m_name[32] = {};
    char m_text[32] = {};
    char m_free[32] = {};
    char m_member[kGlMembers][kGlMemberName] = {};
    char m_desc[4][65] = {};  // production, injection, oil, water
    GasLiftWork m_w{};

    std::vector<GasLiftStateRecord> m_log;
    std::vector<GasLiftChangeRecord> m_changes;  // newest first
    bool m_firstPass = true;
    bool m_newDay = false;
    bool m_cfgDirty = false;
    bool m_warmDirty = false;
    bool m_logDirty = false;
    bool m_changeDirty = false;
    bool m_deleteLog = false;
    // Plunger registers changed here and not yet written: close command,
    // tubing ID, tubing length, pressure choice.
    bool m_plWrite[4] = {};
};

// One pass of the "GasLift" thread: every gas lift app that runs is served
// once. The gas lift apps counted (0 ends the thread).
uint32_t RunGasLiftPass();

// Parameter name of a change record ("" for 0, "%ld=?" above 209).
void GasLiftParameterName(uint32_t number, char* out65);

CqxBaseApp* CreateGasLiftApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
