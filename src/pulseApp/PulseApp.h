// The pulse accumulator app (type 32): once a second the pulses of a pulse
// input register become a volume (pulses x K, or pulses / K), added to a
// long-term total, a contract-day total closed at the contract hour and a
// rolling window total with its hourly and daily rates. A hold input can
// suspend the accumulation.
//
// Files in the app directory (layouts in pulseApp/PulseRecords.h):
//   "\Pulse.cfg", "\Pulse.dat"
//
// One process-wide thread "Pulse Accumulator" steps every pulse
// accumulator at the top of each second; tests call Accumulate with their
// own time after SetOwnThread(false). Reset times come from CoperApp::Now.
#pragma once

#include <cstdint>
#include <string>

#include "pulseApp/PulseRecords.h"
#include "qxBaseApp/qxApp.h"

constexpr uint32_t kPulseWriteDelayMs = 100;

// The volume of a second's pulses; 0 while the K factor gives none that is
// finite (K 0 with the divide type, a K that is not a number).
float PulseVolume(uint32_t pulses, float kFactor, uint8_t kFactorType);

class CpulseApp : public CqxApp {
public:
    CpulseApp(uint8_t slot, char* rowText65, char* options65);
    ~CpulseApp() override;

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
    // "\Pulse.cfg" and "\Pulse.dat"; false (nothing taken) when missing,
    // short, of another app type or of a later version.
    virtual bool ReadConfig();
    virtual bool ReadData();

    // One second of accumulation at local time now.
    void Accumulate(uint32_t now);

    // Off: no "Pulse Accumulator" thread is started (a test steps the apps).
    static void SetOwnThread(bool on);

private:
    bool ReadBlock(const char* file, void* block);
    std::string FilePath(const char* file) const;
    void ScheduleIfChanged();
    void LongTermReset(uint32_t now);
    void FullReset(uint32_t now);
    // Records a change of register array.index (old and new raw values).
    void LogChange(uint8_t array, uint16_t index, const void* oldValue, const void* newValue, uint32_t size);
    uint8_t* SettingField(uint8_t array, uint16_t index, bool* config);

    PulseConfig m_cfg{};
    PulseData m_data{};
    bool m_cfgChanged = false;
    bool m_dataChanged = false;
    bool m_writeRequested = false;
    uint8_t m_holdActive = 0;
};

// One pass of the "Pulse Accumulator" thread at local time now: every pulse
// accumulator from the first one on that is not stopping accumulates a
// second. The apps stepped (0 ends the thread).
uint32_t RunPulseAccumulatorPass(uint32_t now);

CqxBaseApp* CreatePulseApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
