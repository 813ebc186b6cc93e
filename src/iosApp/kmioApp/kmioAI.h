// The analog-input module (part 6417305, addresses 0x70-0x7E): eight
// channels read once a second against the module's reference reading,
// each turned into a value through its own multi-point calibration, two
// option masks sent to the module, "6417305-<pos>.cfg" in the app
// directory and "6417305-<pos>-AI<ch>.cal" in the calibration directory.
//
// Register calls come with the group mutex held; the scanner stores the
// readings under the module's own data mutex (a leaf lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

constexpr uint32_t kAiPartNumber = 6417305;
constexpr uint8_t kAiChannels = 8;
constexpr uint16_t kAiRawRegister = 53;
constexpr uint16_t kAiMaskARegister = 51;
constexpr uint16_t kAiMaskBRegister = 52;
constexpr uint32_t kAiRawBytes = 28;  // status, 8 channel readings, the reference
constexpr float kAiRangeHighRaw = 75.06f;

// A 3-byte reading: a 20-bit two's complement number.
int32_t DecodeAiReading(const uint8_t* b3);

class Ckmio6417305 : public CKmioPort {
public:
    explicit Ckmio6417305(CkmioApp& app);

    bool Open(uint8_t mode, uint8_t address, uint8_t bus) override;
    bool Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus) override;
    void Scan() override;
    void Service() override;
    void LoadConfig() override;
    void SaveConfig() override;
    void SetDefaults() override;
    void SaveCalibrations() override;
    void DeleteConfig() override;
    NVX_String GetDescription() override;
    bool IsCalibrating() override { return m_cal.IsCalibrating(); }
    int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access) override;
    int ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access) override;
    int SetCalibrationRequest(uint16_t index, const void* block64) override;

    // Views (tests).
    int32_t Counts(int channel);
    float Value(int channel);
    uint8_t MaskA();
    uint8_t MaskB();
    C_Multi_MP_Cal_QXAI& Calibration() { return m_cal; }
    uint8_t Position() const { return static_cast<uint8_t>((Address() >> 1) & 7); }
    std::string ConfigPath() const;

private:
    void NameFiles();
    float Scaled(int channel) { return static_cast<float>(Counts(channel)) * kAiCountScale; }
    Register EventRegister(int channel) const;
    int Command(int cmd, int channel, float value);
    int RangeEnd(uint16_t index, float value);
    void AfterCommand(int channel);
    void PostEvents();
    void SetMask(bool b, int channel, bool on);

    CkmioApp& m_app;
    C_Multi_MP_Cal_QXAI m_cal{kAiChannels};
    // Guards the readings, the masks and their write flags.
    std::mutex m_data;
    uint8_t m_raw[kAiRawBytes - 1] = {};
    uint8_t m_maskA = 0, m_maskB = 0;
    bool m_writeA = false, m_writeB = false;
};

CKmioPort* MakeKmioAnalogInput(CkmioApp& app, uint8_t address);
