// The PID control app (type 63): a primary and an override loop over
// registers, the controller modes and states, an analog output register or
// timed digital pulses on a valve-control module, a warm-start record and
// an event log of every change. It is an Operations app too (its blocks and
// files live in the same directory).
//
// Files in the app directory (layouts in pidApp/PidRecords.h):
//   "\PidCtrl.cfg", "\PidWarm.dat", "\PidEvent.dat"
//
// The PID thread "%d:%s" runs PidStart once and then PidCycle once per loop
// interval (PidCycleSeconds); the "Digital Output" thread steps the pulse
// driver. Tests call PidStart, PidCycle and DigitalOutputPass directly
// after SetOwnThreads(false).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "operApp/OperApp.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "pidApp/PidBlock.h"
#include "pidApp/PidDigitalOutput.h"
#include "pidApp/PidRecords.h"

// Register arrays.
constexpr uint8_t kPidRawArray = 249;
constexpr uint8_t kPidByteArray = 250;
constexpr uint8_t kPidLongArray = 251;
constexpr uint8_t kPidFloatArray = 252;
constexpr uint8_t kPidTextArray = 253;
constexpr uint8_t kPidRegArray = 254;

constexpr uint32_t kPidWriteDelayMs = 100;

// Controller states.
enum PidState : uint8_t {
    kPidManual = 0,
    kPidAutomatic = 1,
    kPidShutdown = 2,
    kPidHold = 3,
    kPidRemoteOpen = 4,
    kPidRemoteClose = 5,
    kPidReset = 6,
};

// Event codes the app logs.
enum PidEventCode : uint32_t {
    kPidEvRestart = 3,
    kPidEvCold = 4,
    kPidEvUpgrade = 8,
    kPidEvControllerMode = 26,
    kPidEvControllerState = 39,
    kPidEvOverride = 94,
    kPidEvNoWarm = 95,
    kPidEvNoEvent = 96,
};

// Seconds between cycles for a loop interval: the smallest n with
// n >= interval - 0.95.
uint32_t PidCycleSeconds(float interval);
// The configured set point held between its limits (either order). Equal
// limits (the defaults 0 and 0) and limits that are not set clamp nothing.
float PidSetPointClamp(float setPoint, float low, float high);
// The working set point moved toward target by at most ramp x interval / 60.
float PidSetPointRamp(float working, float target, float ramp, float interval);
// Description of an event code ("%ld=?" above 96).
void PidEventText(uint32_t code, char* out65);

class CpidApp : public CoperApp, private PidDoEnv {
public:
    CpidApp(uint8_t slot, char* rowText65, char* options65);
    ~CpidApp() override;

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
    // Reads "\PidCtrl.cfg".
    bool LoadMainConfig() override;
    virtual bool WriteWarmData();
    virtual bool ReadWarmData();
    virtual bool WriteEventLog();
    virtual bool ReadEventLog();

    // The thread's start step: each loop held on its process value.
    void PidStart();
    // One cycle at local time now.
    void PidCycle(uint32_t now);
    // One pass of the pulse driver at tick nowMs (the wake state is taken
    // as the thread's wait would); the wait it asks for, -1 when it ended.
    int32_t DigitalOutputPass(uint32_t nowMs);
    bool DigitalOutputRunning() const { return m_doRunning.load(); }

    // Off: no PID or Digital Output thread is started (a test steps them).
    static void SetOwnThreads(bool on);
    // The tick of the pulse driver's thread (null: the platform's).
    using MsClock = uint32_t (*)();
    static void SetMsClock(MsClock clock);

private:
    // PidDoEnv
    bool Ending() override;
    bool TakeWake() override;
    Request ReadRequest() override;
    bool ManualMode() override;
    void DropRequest() override;
    void CountDown(int32_t left) override;
    uint8_t ModuleByte(uint8_t module, uint16_t index) override;
    void ModuleWriteByte(uint8_t module, uint16_t index, uint8_t value) override;
    void ModuleWriteU16(uint8_t module, uint16_t index, uint16_t value) override;

    void SetConfigDefaults();
    void AddEvent(uint32_t code, int32_t type, const void* oldValue, const void* newValue, uint32_t size);
    void AddTextEvent(uint32_t code, const char* oldText, const char* newText);
    void AddU32Event(uint32_t code, uint32_t oldValue, uint32_t newValue);
    void ScheduleIfDirty();

    // Cycle parts.
    void ReadInputs();
    bool LoopHold(int loop);
    void SelectLoop(uint32_t now);
    void SettleControllerState();
    void LeaveState();
    void ReturnBy(uint8_t mode);
    void SetControllerState(uint8_t state);
    void SetControllerMode(uint8_t mode);
    void OverrideStatistics(uint32_t now);
    void WriteOutput();
    bool LoopRuns(int loop) const;
    void WakeDigitalOutput();

    int GetByte(uint16_t index, void* out, const RegAccess& access);
    int GetLong(uint16_t index, void* out, const RegAccess& access);
    uint8_t* FloatBlock(uint8_t block);
    int GetFloat(uint16_t index, void* out, const RegAccess& access);
    int GetTextReg(uint16_t index, void* out, const RegAccess& access);
    int SetByte(uint16_t index, uint8_t v);
    int ChangeByte(uint16_t code, int kind, const void* texts, uint8_t& field, uint8_t value);
    int SetLong(uint16_t index, uint32_t v);
    int SetFloat(uint16_t index, float v);
    int SetTextReg(uint16_t index, const char* text65);
    int SetRegisterField(uint16_t index, Register r);

    void StartPidThread();
    static uint32_t PidThreadEntry(void* arg);
    void PidThreadBody();
    static uint32_t DoThreadEntry(void* arg);
    void DoThreadBody();

    PidConfig m_cfg{};
    std::array<PidBlock, 2> m_blk{};
    PidWarmData m_warm{};
    std::vector<PidEventRecord> m_events;
    uint32_t m_eventCount = 0;

    float m_applied = 0.0f;
    int32_t m_pulse = 0;
    uint8_t m_inControl = 0;
    uint32_t m_lastSwitch = 0;
    uint8_t m_state = kPidManual;
    bool m_direct = true;
    bool m_remotePending = false;
    uint8_t m_overrideTiming = 0;  // 0 none, 1 timing, 2 counted
    uint32_t m_overrideStart = 0;
    uint32_t m_cycles = 0;
    bool m_firstCycle = true;
    uint8_t m_ioSlot = 255;
    bool m_ioLookup = false;  // the module number changed: find its I/O app
    bool m_cfgDirty = false;
    bool m_warmDirty = false;
    bool m_eventDirty = false;
    uint32_t m_upgradedFrom = 0;  // file position the configuration ended at, 0 none

    PidDigitalOutput m_do;
    std::atomic<bool> m_wakeFlag{false};
    std::atomic<bool> m_doRunning{false};
    OSAL_EVENT m_wake = nullptr;
    OSAL_EVENT m_stopEvent = nullptr;
    OSAL_THREAD m_pidThread = nullptr;
    OSAL_THREAD m_doThread = nullptr;
};
