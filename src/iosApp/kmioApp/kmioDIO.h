// The digital in/out module (part 6417336, addresses 0x20-0x2E and
// 0x40-0x4E): eight points, each an input with an edge counter and a
// drivable output, with per-point inversion, fail-safe enable and state,
// a module-side fail-safe time-out, and "6417336-<pos>.cfg" (group 2) or
// "6417336-2-<pos>.cfg" (group 0) in the app directory. Point i is bit
// 7 - i of the module's bit bytes and its counter 7 - i.
//
// Register calls, the fail-safe operations, the open and the file work
// come with the group mutex held; the module's data mutex (a leaf lock)
// guards what the scanner and the output thread share with them.
//
// Counters: the module's counters run on while the program is away, so
// the first good scan after an open, a configuration load (every return
// to service), a failed read and a restart report only takes the
// counters as they are and counts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

constexpr uint32_t kDioPartNumber = 6417336;
constexpr uint8_t kDioPoints = 8;
constexpr uint16_t kDioIdRegister = 80;
constexpr uint16_t kDioControlRegister = 52;
constexpr uint16_t kDioInputRegister = 53;
constexpr uint16_t kDioOutputRegister = 71;
constexpr uint16_t kDioSettingsRegister = 73;
constexpr uint32_t kDioMinFailSafeMs = 1500;

class Ckmio6417336 : public CKmioPort {
public:
    explicit Ckmio6417336(CkmioApp& app);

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
    void UpdateFailSafeTimeout(uint16_t ms) override;
    NVX_String GetDescription() override;
    int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access) override;
    int ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access) override;

    // Views (tests).
    uint8_t OutputMask();
    uint8_t EnableMask();
    uint16_t TimeoutUnits();
    bool Verifying() const { return m_verify.load(); }
    uint32_t Revision() const { return m_revision; }
    uint8_t Position() const { return static_cast<uint8_t>((Address() >> 1) & 7); }
    std::string ConfigPath() const;

private:
    struct Point {
        uint32_t pulsesLast, pulsesBefore, accumulated, edgesLast, totalEdges;
        uint16_t lastRaw, carry;
    };
    bool StartUp();
    // The timeout a module takes for ms (the app's in modes 0 and 2).
    void SetTimeout(uint32_t ms);
    void Changed();
    static uint8_t Bit(int point) { return static_cast<uint8_t>(0x80u >> point); }

    CkmioApp& m_app;
    uint32_t m_revision = 0;
    std::atomic<bool> m_verify{false};  // set at the open, read by the output thread
    // Guards everything below.
    std::mutex m_data;
    uint8_t m_inputs = 0;
    uint8_t m_enable = 0, m_state = 0, m_setting75 = 0, m_outputs = 0, m_invert = 0;
    uint16_t m_timeout = 0, m_value78 = 0;
    bool m_writeOutputs = false, m_writeSettings = false;
    // Clear: the next good scan takes the counters without counting.
    bool m_primed = false;
    Point m_points[kDioPoints] = {};
};

CKmioPort* MakeKmioDigital(CkmioApp& app, uint8_t address);
