// The valve control app (type 9): moves a flow-control valve so that a
// meter run's flow rate, a pressure or a nominated daily rate follows its
// set point, within flow limits and under a pressure override, by pulses
// on a valve-control module, two output registers or a positioner's
// analog output. The arithmetic is in valveApp/ValveControl.h.
//
// Files in the app directory (layouts in valveApp/ValveRecords.h):
//   "\Valve.cfg" (468 bytes), "\Valve.dat" (216 bytes)
//
// Each app runs the "Valve Control" thread: ValveCycle, then the wait for
// the output and the rest of the cycle time. Tests call ValveCycle with
// their own time after SetOwnThread(false).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "qxBaseApp/qxApp.h"
#include "valveApp/ValveRecords.h"

constexpr uint32_t kValveWriteDelayMs = 100;

// Status word bits.
enum ValveStatus : uint16_t {
    kValveOpenEnd = 1u << 4,
    kValveClosedEnd = 1u << 5,
    kValveOverride = 1u << 6,
    kValveFlowLimit = 1u << 7,
    kValveShutIn = 1u << 8,
    kValveLowSupply = 1u << 9,
    kValveLocal = 1u << 10,
    kValveFullClose = 1u << 11,
};

// Mode word: the mode code of a mode index (0.7), 0 for an index past 12.
uint8_t ValveModeCode(uint8_t index);
// The mode index of a mode code, 255 for a code without one.
uint8_t ValveModeIndex(uint8_t code);

class CvalveApp : public CqxApp {
public:
    CvalveApp(uint8_t slot, char* rowText65, char* options65);
    ~CvalveApp() override;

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
    void Initialize() override;

    // "\Valve.cfg" and "\Valve.dat": false (nothing taken) when missing,
    // short, of another app type or of a later version.
    virtual bool ReadConfig();
    virtual bool WriteData();
    virtual bool ReadData();
    // Upstream pressure p1 and the line pressure drop at pressure p2 and
    // the converted rate; 1 when computed, 0 when the line is not set up.
    virtual int CalcLinePressureDrop(float p2, float* p1, float* drop);
    // Converted rate of the rate input.
    virtual float ScaleFlowRate(float rate);
    // Unit texts of register array 6 (11 bytes).
    virtual void GetUnitText(uint16_t index, char* out11);
    // The configuration and the cycle data (callers hold the app lock).
    const ValveConfig& Config() const { return m_cfg; }
    ValveData& Data() { return m_data; }

    // One control cycle at local time now, without its waits; true when an
    // output was issued.
    bool ValveCycle(uint32_t now);
    // Off: no "Valve Control" thread is started (a test steps the cycles).
    static void SetOwnThread(bool on);

private:
    bool SetByte(uint16_t index, uint8_t v, bool* outputs, bool* defaults);
    struct Inputs;
    std::string FilePath(const char* file) const;
    bool ReadBlock(const char* file, void* block, uint32_t size);
    void Schedule();
    void ApplyDefaultInputs();
    void InitOutputs();
    void ReadModuleInfo();
    uint8_t ValveInputs(const ValveConfig& c);
    bool ModuleOutputs() const { return m_cfg.positioner == 0 && m_cfg.outputType == 0; }
    // Cycle parts (under the lock unless said otherwise).
    void TakeInputs(const Inputs& in, uint32_t now);
    void ApplyModeWord();
    bool Conditions(uint32_t now, uint8_t valveInputs);
    void RunMode(uint32_t now);
    void ControlStep(uint8_t code, uint32_t now);
    void Nomination(uint32_t now, bool control);
    void StopNomination();
    bool ReleaseShutIn(uint32_t now, bool input4);
    void UpdateStatus(uint8_t valveInputs, uint32_t timeLeft);
    void Annunciate();
    void Issue(bool close, uint32_t pulse);
    void FullClose(uint16_t statusBits);
    float ControlledPressure() const;
    bool Automatic() const;

    static uint32_t ThreadEntry(void* arg);
    void ThreadBody();
    bool WaitMs(uint32_t ms);

    ValveConfig m_cfg{};
    ValveData m_data{};
    OSAL_THREAD m_thread = nullptr;
    OSAL_EVENT m_stopEvent = nullptr;
    uint32_t m_lastWriteRequest = 0;
    uint32_t m_lastMinute = UINT32_MAX;
    uint8_t m_lastTimedMinute = 255;
    bool m_blink = false;
    // Outputs to write once the lock is released.
    struct Pending {
        bool any = false;
        bool close = false;
        uint32_t pulse = 0;
        bool positioner = false;
        uint16_t position = 0;
        bool clearRunVolume = false;
    } m_pending;
};

CqxBaseApp* CreateValveApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
