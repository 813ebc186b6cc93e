// Ethernet-serial pass-through (protocol code 17, app type 67): a host on
// the network talks to a device on one of the board's serial lines. Each
// request taken from the app's TCP server port goes out of "COM%d:"
// (2.19); what the device answers goes back. Mode 1 converts Modbus/TCP to
// RTU and back (the answer is found behind noise by its CRC), mode 2
// passes bytes unchanged. Settings in "\XPasThru.cfg" (XThruSettings);
// choosing an attached-device row (2.53) sets a known device's line.
// docs/comm-apps.md describes it.
//
// It is the own protocol over TCP underneath: its registers and settings
// answer what this class does not.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/XThruCodec.h"

class CSerialPort;

class CqxXThruProtocol : public CqxTcpProtocol {
public:
    static constexpr uint32_t kRevision = 1;

    CqxXThruProtocol(CcommApp* owner, OSAL_FILE configFile);
    ~CqxXThruProtocol() override;

    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    void AnnounceService() override;

    virtual bool SaveSettings();
    virtual bool LoadSettings();

    XThruSettings GetSettings() const;
    uint32_t Exchanges() const { return m_stats[kExchanges].load(); }
    uint32_t LastResult() const { return m_stats[kLastResult].load(); }

private:
    // Statistics of array 2 by index.
    enum Stat : uint16_t {
        kExchanges = 4, kFailures = 5, kLastMs = 8, kMinMs = 9, kMaxMs = 10, kState = 28, kLastResult = 32,
        kSerialOut = 33, kSerialIn = 34, kReads = 52, kNetOut = 54, kNetIn = 55, kLastSerialOut = 56,
        kLastSerialIn = 57, kLastNetOut = 58, kLastNetIn = 59, kSerialOpens = 60, kStatCount = 61
    };
    void ClearStatistics();
    void OpenSerial();
    // n from a host: taken, kept, or none.
    void SelectPort(int32_t n);
    void ApplyRow(uint32_t row);
    void ApplyPowerMode();
    void Exchange();
    // The request from the network; empty when there is none to send.
    std::vector<uint8_t> ReadRequest(bool* readAny);
    void Fail(uint32_t result);
    void Trace(uint32_t direction, const uint8_t* data, uint32_t n);
    std::string PortText() const;

    mutable std::mutex m_lock;
    XThruSettings m_cfg{};
    std::atomic<uint32_t> m_stats[kStatCount] = {};
    std::unique_ptr<CSerialPort> m_serial;
    std::atomic<bool> m_serialChanged{true};
    std::atomic<bool> m_restart{false};
    int m_lastPowerMode = -1;
    XThruMbap m_kept;
};
