// The thermocouple module (part 6417350, addresses 0x80-0x8E): four
// temperatures the module measures in degrees Celsius; the app adds the
// Fahrenheit values, mirrors the module's raw words, lets the user set a
// per-channel offset the module applies (each change is a zero-shift
// calibration event for the meter runs) and keeps a multi-point
// calibration per channel ("<pn>-<pos>-TC<ch>.cal").
//
// Register calls, the open and the file work come with the group mutex
// held; the module's data mutex (a leaf lock) guards what the scanner and
// the output thread share with them. Calibration events are broadcast
// with the app's locks let go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

constexpr uint32_t kTcPartNumber = 6417350;
constexpr uint8_t kTcChannels = 4;
constexpr uint16_t kTcIdRegister = 274;
constexpr uint16_t kTcControlRegister = 272;
constexpr uint16_t kTcCelsiusRegister = 160;
constexpr uint16_t kTcRawRegister = 192;
constexpr uint16_t kTcWordRegister = 216;
constexpr uint16_t kTcConfigRegister = 273;
constexpr uint16_t kTcOffsetRegister = 286;
constexpr uint16_t kTcConfig2Register = 302;
constexpr uint32_t kTcApplyPauseMs = 155;

class cKMIO_TC : public CKmioPort {
public:
    explicit cKMIO_TC(CkmioApp& app);

    bool Open(uint8_t mode, uint8_t address, uint8_t bus) override;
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

    // Views (tests).
    float Celsius(int channel);
    float Offset(int channel);
    C_Multi_MP_Cal_TC& Calibration() { return m_cal; }
    uint8_t Position() const { return static_cast<uint8_t>((Address() >> 1) & 7); }

protected:
    // The kind's part number and file text ("TC" / "RTD").
    virtual uint32_t PartNumber() const { return kTcPartNumber; }
    virtual const char* KindText() const { return "TC"; }
    virtual bool IsRtd() const { return false; }
    bool StartUp();
    // The readings of one scan, stored unless the module restarted.
    struct Readings {
        float celsius[kTcChannels];
        uint32_t raw[6];
        uint16_t words[kTcChannels];
    };
    void Store(uint8_t status, bool complete, const Readings& r);

private:
    void NameFiles();
    std::string CalPath(int channel) const;
    int EvenGet(uint16_t index, void* out, const RegAccess& access);
    int EvenSet(uint16_t index, const void* in, const RegAccess& access);
    int OffsetSet(uint16_t index, float value);
    int Command(int channel, int item, float value);
    void PostEvents();
    Register OddRegister(uint16_t index) const;

    CkmioApp& m_app;
    C_Multi_MP_Cal_TC m_cal{kTcChannels};
    // Guards everything below.
    std::mutex m_data;
    float m_celsius[kTcChannels] = {};
    float m_fahrenheit[kTcChannels] = {};
    uint32_t m_raw[6] = {};
    uint16_t m_words[kTcChannels] = {};
    float m_offset[kTcChannels] = {};
    uint8_t m_config = 0;
    uint8_t m_config2 = 0;
    bool m_writeOffsets = false, m_writeConfig = false;
};

CKmioPort* MakeKmioThermocouple(CkmioApp& app, uint8_t address);
