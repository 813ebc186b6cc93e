// The valve-control module (part 6417343, addresses 0xC0-0xCE): one
// 4-20 mA output with the analog output's scaling and calibration, and the
// module's own status bits, setting bits, byte settings, count-down
// timers and readings mirrored as registers; "6417343-<pos>-AO.cal" in
// the calibration directory. The fail-safe value lives in the module
// (register 55), so the app's fail-safe operations do nothing here.
//
// Register calls and the file work come with the group mutex held; writes
// a register call makes on the bus let go of it meanwhile. The module's
// data mutex (a leaf lock) guards what the scanner and the output thread
// share with the register calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "iosApp/calibration/AOData.h"
#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

constexpr uint32_t kVcPartNumber = 6417343;
constexpr uint16_t kVcOutputRegister = 51;
constexpr uint16_t kVcFailSafeRegister = 55;
constexpr uint16_t kVcMirrorRegister = 59;   // 59-87
constexpr uint16_t kVcReadingRegister = 192; // 192-207
constexpr uint32_t kVcMirrorBytes = 29;
constexpr uint32_t kVcReadingBytes = 16;
constexpr uint32_t kVcMarkPauseMs = 120;
constexpr uint32_t kVcMaxTransfer = 17;  // data bytes of one read
// Scaling of a channel without a usable calibration file.
constexpr float kVcFallbackCount4mA = 39.5f;
constexpr float kVcFallbackCountsPerPercent = 39.445f;

class Ckmio6417343 : public CKmioPort {
public:
    explicit Ckmio6417343(CkmioApp& app);

    bool Open(uint8_t mode, uint8_t address, uint8_t bus) override;
    bool Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus) override;
    void Scan() override;
    void Service() override;
    void LoadConfig() override;
    void SaveConfig() override;
    void SetDefaults() override;
    void DeleteConfig() override;
    NVX_String GetDescription() override;
    bool IsCalibrating() override { return m_cal.Running(); }
    // Reads of more than 17 data bytes go as several transfers; the first
    // status byte is the one answered.
    int ReadAt16(uint16_t reg, uint8_t* buf, uint32_t len) override;
    int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access) override;
    int ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access) override;

    // Views (tests).
    const CAOData& Data() const { return m_ao; }
    uint8_t Position() const { return static_cast<uint8_t>((Address() >> 1) & 7); }
    std::string CalPath() const;

private:
    static constexpr uint32_t kLeaseKey = 0xFFFFFFFFu;
    bool StartUp();
    // A bus write made from a register call, the group mutex let go.
    bool WriteNow(const uint8_t* b, uint32_t n);
    bool WriteOutput(uint16_t counts);
    int Command(int k, float value);
    uint8_t& Mirror(uint16_t reg) { return m_mirror[reg - kVcMirrorRegister]; }
    void Fallback();

    CkmioApp& m_app;
    LeaseLock m_lease;
    CAOData m_ao;
    CAOCalibration m_cal;
    // Guards everything below.
    std::mutex m_data;
    uint16_t m_last = 0;
    uint16_t m_failSafe = 0;
    uint8_t m_mirror[kVcMirrorBytes] = {};
    uint8_t m_readings[kVcReadingBytes] = {};
    bool m_mark55 = false, m_mark61 = false, m_mark62 = false;
    uint8_t m_byteMarks = 0;  // bit i: the byte setting at 87 - 3i
    uint32_t m_scanTick = 0;
};

CKmioPort* MakeKmioValve(CkmioApp& app, uint8_t address);
