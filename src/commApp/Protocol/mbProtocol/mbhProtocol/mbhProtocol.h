// Modbus host (master) on a serial line (protocol codes 8 ASCII and 9 RTU)
// and the Modbus/TCP client built on it (code 11, CmbClientProtocol in
// mbClientProtocol.h). What is polled comes from request blocks: the
// ".MRB" files of the protocol's folder (register 3.0, default app
// directory + "\Modbus"), reloaded when the folder changes, and an optional
// block an app hands over ("*Inherit*"). Once per top of second the due
// requests are made in order; each writes its status byte (MbhRequest.h)
// to the status register it names. Settings live in "\Mbh.cfg" of the app
// directory (MbhConfig). docs/modbus.md describes it all.
//
// Threads: the protocol thread owns the port and the blocks. Register
// access from other threads takes the settings lock or atomics only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/MbhRequest.h"
#include "qxFile/qxFile.h"

#pragma pack(push, 1)
// "\Mbh.cfg" of the app directory (no header).
struct MbhConfig {
    uint16_t rtsOnDelayMs;   // 1.1
    uint16_t rtsOffDelayMs;  // 1.2
    uint8_t retries;         // 0.13, extra attempts per request
    uint8_t registerFormat;  // 0.12
    uint8_t trailingFF;      // 0.17, 0xFF bytes sent after each request
    char folder[65];         // 3.0
    uint16_t pollDelayMs;    // 1.14, default 100
};
#pragma pack(pop)
static_assert(sizeof(MbhConfig) == 74);

// One request block: a file's, or the one an app handed over.
struct MbhBlock {
    bool valid = false;
    uint32_t lastRun = 0;     // seconds
    uint16_t areaSize = 0;    // bytes of the reference area (24 for the inherited block)
    std::string name;         // file name, "*Inherit*" for the handed-over block
    MrbHeader request{};
    std::vector<uint8_t> area;  // the file's references
    uint32_t areaHandle = 0;    // the inherited block's area
};

constexpr const char* kMbhInheritName = "*Inherit*";

class CmbhProtocol : public CProtocol {
public:
    static constexpr uint32_t kRevision = 1;

    // With the app's configuration file (-1: none): thread, settings.
    CmbhProtocol(CcommApp* owner, OSAL_FILE configFile);
    // For apps: no thread (Start runs it); spec (may be null) becomes the
    // block "*Inherit*".
    CmbhProtocol(CcommApp* owner, const MbhBlockSpec* spec);
    ~CmbhProtocol() override;

    bool ReleaseFiles() override;
    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;

    // A block file of the folder: header checked, references read, a count
    // whose values would not fit 255 bytes cut (and written back).
    virtual bool LoadBlockFile(const std::string& name);
    // Reloads the block files when the folder changed (or none were read).
    virtual void ReloadBlocks();
    // False skips the cycle.
    virtual bool BeginCycle();
    virtual void EndCycle(uint32_t startMs);
    // Codes this class serves are taken (a change restarts the protocol);
    // false for others.
    virtual bool SetProtocolCode(uint8_t code);
    // Sends a request frame (no checksum); first: the framing is made,
    // else the last one is sent again. False when nothing went out.
    virtual bool SendRequest(const uint8_t* frame, uint32_t len, bool first);
    // The answer frame (no checksum) into answer: its length; 0 when
    // nothing came at all, -1 for a garbled answer.
    virtual int ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t expected);
    virtual bool IsDue(const MrbHeader& req, uint32_t lastRun, uint32_t now);
    // The last serial request and answer as they were on the line
    // (checksums included); an answer that did not come or was garbled is
    // empty. Range logs of instrument apps quote them.
    void LastTraffic(std::string* request, std::string* answer) const;

    // One request made now: frame, attempts, answer stored; the status.
    uint8_t Execute(MrbHeader& req, std::vector<uint8_t>& area);

    MbhConfig GetConfig() const;
    const std::vector<MbhBlock>& Blocks() const { return m_blocks; }
    uint32_t RequestsMade() const { return m_requests.load(); }
    uint32_t FailedRequests() const { return m_failed.load(); }
    uint32_t Cycles() const { return m_cycles.load(); }

protected:
    void Init(OSAL_FILE configFile, bool withFile);
    // The loop of Run.
    void PollLoop();
    // retries + 1 attempts; the status and the answer.
    uint8_t Transact(const MbhFrame& frame, uint8_t* answer, uint32_t* answerLen);
    bool IsAscii() const;
    uint8_t ProtocolCode() const;
    // Folder of the blocks: made when missing (and filled from the cold
    // store); the name kept.
    void EnsureFolder();
    void SetFolder(const std::string& folder);
    void ResetCounters();
    // Makes the blocks of one record due now (pointer requests and chains).
    void RunRecord(MbhBlock& block, uint32_t now);
    void WriteStatus(const MrbHeader& req, uint8_t status);
    // Closes and reopens the line (a pending reconfiguration).
    virtual void ApplyReconfigure();

    mutable std::mutex m_cfgLock;
    MbhConfig m_cfg{};
    std::atomic<uint8_t> m_pollEnabled{1};
    std::atomic<uint32_t> m_requests{0};     // 2.4
    std::atomic<uint32_t> m_failed{0};       // 2.5
    std::atomic<uint32_t> m_slowCycles{0};   // 2.6
    std::atomic<uint32_t> m_loopStarts{0};   // 2.7
    std::atomic<uint32_t> m_lastCycleMs{0};  // 2.8
    std::atomic<uint32_t> m_minCycleMs{0xFFFFFFFFu};  // 2.9
    std::atomic<uint32_t> m_maxCycleMs{0};   // 2.10
    std::atomic<uint32_t> m_cycles{0};
    bool m_configLoaded = false;
    bool m_folderOwned = false;  // the protocol made the folder (or it is the default)
    uint8_t m_lastPowerMode = 0;

    std::vector<MbhBlock> m_blocks;
    bool m_blocksLoaded = false;
    std::atomic<uint8_t> m_reloadBlocks{1};
    DirWatch m_watch{nullptr};
    std::string m_watchedFolder;

    // The framed bytes of the last request (resent by retries).
    std::vector<uint8_t> m_wire;

private:
    bool SendFrame(const uint8_t* frame, uint32_t len, bool first);
    int ReceiveFrame(uint8_t* answer, uint32_t capacity, uint32_t expected);

    mutable std::mutex m_trafficLock;
    std::string m_lastRequest;
    std::string m_lastAnswer;
};
