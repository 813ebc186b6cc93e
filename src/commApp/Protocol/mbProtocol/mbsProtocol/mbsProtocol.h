// Modbus slave on a serial line (protocol codes 1 ASCII and 5 RTU) and the
// Modbus/TCP server built on it (code 12, CmbServerProtocol in
// mbServerProtocol.h). There is no fixed register map: every Modbus address
// is resolved through the ".MRM" map files of the protocol's folder
// (register 3.0, default app directory + "\Modbus"), reloaded when the
// folder changes. Settings live in "\Mbs.cfg" of the app directory
// (MbsConfig). docs/modbus.md describes the settings, formats and files.
//
// Threads: the protocol thread owns the port, the maps and the receive
// buffer. Register access from other threads takes the settings lock for
// the settings and, for the values behind Modbus addresses (array 7), the
// map lock with the caller's holds on the app lock released (the protocol
// thread reads registers of its own app under the map lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/MbsService.h"
#include "qxFile/qxFile.h"

#pragma pack(push, 1)
// "\Mbs.cfg" of the app directory (no header).
struct MbsConfig {
    uint16_t rtsOnDelayMs;   // 1.1
    uint16_t rtsOffDelayMs;  // 1.2
    uint16_t timeoutMs;      // 1.3, base read time-out, at least 100
    uint8_t slaveAddress;    // 0.11
    uint8_t reserved7;
    uint16_t lockCode;       // 1.7, answer-lock code, 0 = off
    uint8_t registerFormat;  // 0.12
    char folder[65];         // 3.0
};
#pragma pack(pop)
static_assert(sizeof(MbsConfig) == 76);

constexpr uint16_t kMbsMinTimeoutMs = 100;
// Factors of the base time-out for the silent windows after the first.
constexpr uint16_t kMbsSilentFactors[7] = {2, 4, 7, 14, 28, 55, 206};
// The time-out of the next silent window after `silent` windows in a row
// (0: the base).
uint32_t MbsSilentTimeout(uint32_t baseMs, uint32_t silent);

class CmbsProtocol : public CProtocol {
public:
    static constexpr uint32_t kRevision = 1;

    // With the app's configuration file (-1: none): thread, settings.
    CmbsProtocol(CcommApp* owner, OSAL_FILE configFile);
    // For apps that own a slave and write their own maps: no thread, no
    // configuration file, serial port.
    explicit CmbsProtocol(CcommApp* owner);
    ~CmbsProtocol() override;

    bool ReleaseFiles() override;
    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    void AnnounceService() override;
    // Only marks the request (and wakes a waiting read when called from
    // another thread); the protocol thread reconfigures between frames.
    void RequestReconfigure() override;

    // Codes this class serves are taken (a change of framing restarts the
    // protocol); false for others (the app then makes another protocol).
    virtual bool SetProtocolCode(uint8_t code);
    // A complete request (address, function, data; no checksum) into buf;
    // its length, 0 when none came.
    virtual uint32_t ReceiveFrame(uint8_t* buf);
    // Frames and writes a reply of len bytes (buf has room for the frame).
    virtual void SendFrame(uint8_t* buf, uint32_t len);

    // The settings now (a copy).
    MbsConfig GetConfig() const;
    uint32_t FramesHandled() const { return m_frames.load(); }
    uint32_t ReopenCount() const { return m_reopens.load(); }
    // True while the port is open and configured and frames are awaited.
    bool IsServing() const { return m_serving.load() != 0; }
    // The service texts of the DNS-SD announcement: service type and TXT
    // entries.
    void ServiceTexts(std::string* type, std::vector<std::string>* txt);

protected:
    // Settings, statistics, receive buffer and the maps to load.
    void Init(OSAL_FILE configFile);
    // The loop of Run: until the port is closed or the protocol stops.
    void ServeRequests();
    // Steps of one received frame: answer lock, maps, reply, count.
    void ProcessFrame(uint8_t* buf, uint32_t len);
    // Reloads the maps when the folder changed (or none were loaded).
    void ReloadMaps();
    // The DNS-SD announcement of the texts through the System app.
    void Publish(const std::string& type, const std::vector<std::string>& txt);
    // Ends a read the protocol thread waits in (called on other threads).
    void WakeReader();
    // Close and reopen the port with the app's settings (counted in 2.7).
    virtual void Reconfigure();
    // Called after a frame was handled (answered or not).
    virtual void FrameDone() {}
    // Writes a framed reply: response delay, RTS on, bytes, RTS off.
    void WriteFramed(const uint8_t* data, uint32_t len, bool text);
    bool IsAscii() const;
    uint8_t ProtocolCode() const;
    // Width of one written value of the map holding a start address.
    uint32_t WidthAt(uint16_t start);

    mutable std::mutex m_cfgLock;
    MbsConfig m_cfg{};
    std::atomic<uint16_t> m_lockKey{0};
    std::atomic<uint16_t> m_archiveQuantity{0};
    std::atomic<uint32_t> m_frames{0};
    std::atomic<uint32_t> m_reopens{0};
    std::atomic<uint8_t> m_serving{0};
    bool m_receiveFailed = false;
    bool m_configLoaded = false;  // Init found settings
    std::vector<uint8_t> m_buf;  // receive buffer of the framing
    uint32_t m_bufSize = 0;
    uint16_t m_currentTimeout = kMbsMinTimeoutMs;

    std::mutex m_mapLock;
    CMbsMapSet m_maps;
    bool m_mapsLoaded = false;
    std::atomic<uint8_t> m_reloadMaps{1};
    DirWatch m_watch{nullptr};
    std::string m_watchedFolder;
    uint32_t m_lookChanges = 0;  // file change count at the last look at the watch
    uint64_t m_lookMs = 0;

private:
    uint32_t ReceiveRtu(uint8_t* buf);
    uint32_t ReceiveAscii(uint8_t* buf);
    CMbsRtuFramer m_rtu;
};
