// The analog-output module (part 6417312, addresses 0x50-0x5E): four
// 4-20 mA outputs in converter counts, each with its own scaling
// (CAOData), fail-safe value and enable, a calibration by the currents
// measured at both ends of the converter range, and per channel
// "6417312-<pos>-AO<c>.cal" in the calibration directory and
// "6417312-<pos>-AO<c>.cfg" (the four enables) in the app directory.
//
// Register calls, the fail-safe operations, the open and the file work
// come with the group mutex held; what the scanner and the output thread
// share with them is guarded by the module's own data mutex (a leaf lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "iosApp/calibration/AOData.h"
#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

constexpr uint32_t kAoPartNumber = 6417312;
constexpr uint8_t kAoChannels = 4;
constexpr uint16_t kAoOutputRegister = 64;
constexpr uint16_t kAoFailSafeRegister = 72;
constexpr uint16_t kAoAfterFailSafeRegister = 111;
constexpr uint16_t kAoTopCount = 4095;
constexpr uint8_t kAoFileVersion = 3;

class Ckmio6417312 : public CKmioPort {
public:
    explicit Ckmio6417312(CkmioApp& app);

    bool Open(uint8_t mode, uint8_t address, uint8_t bus) override;
    bool Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus) override;
    void Scan() override;
    void Service() override;
    void LoadConfig() override;
    void SaveConfig() override;
    void SetDefaults() override;
    void DeleteConfig() override;
    void ApplyFailSafe(uint8_t on) override;
    void EnableFailSafe(uint8_t on) override;
    NVX_String GetDescription() override;
    bool IsCalibrating() override { return m_cal.Running(); }
    int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access) override;
    int ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access) override;

    // Views (tests).
    const CAOData& Data(int channel) const { return m_ao[channel & 3]; }
    uint16_t LastOutput(int channel) const { return m_last[channel & 3]; }
    uint16_t FailSafeCounts(int channel);
    uint8_t Position() const { return static_cast<uint8_t>((Address() >> 1) & 7); }
    std::string CalPath(int channel) const;
    std::string ConfigPath(int channel) const;

private:
    bool StartUp();
    // Counts to the channel's output; false when refused or not sent.
    bool WriteOutput(int channel, uint16_t counts);
    bool OutputBlocked(int channel, bool leaseLets);
    int Command(int channel, int k, float value);
    int ItemGet(int channel, int k, void* out, const RegAccess& access);

    CkmioApp& m_app;
    LeaseLock m_lease[kAoChannels];
    CAOData m_ao[kAoChannels];
    uint16_t m_last[kAoChannels] = {};
    uint32_t m_enable[kAoChannels] = {};
    CAOCalibration m_cal;
    int m_workChannel = -1;
    // Guards the fail-safe counts, the rewrite and delete flags.
    std::mutex m_data;
    uint16_t m_failSafe[kAoChannels] = {};
    bool m_rewrite = false;
};

CKmioPort* MakeKmioAnalogOutput(CkmioApp& app, uint8_t address);
