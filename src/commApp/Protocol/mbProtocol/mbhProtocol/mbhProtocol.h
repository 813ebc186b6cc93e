// Modbus host (master) on a serial line (protocol codes 8 ASCII and 9 RTU)
// and the Modbus/TCP client built on it (code 11, CmbClientProtocol in
// mbClientProtocol.h). What is polled comes from request blocks: the
// ".MRB" files of the protocol's folder (register 3.0, default app
// directory + "\Modbus"), reloaded when the folder changes, and an optional
// block an app hands over ("*Inherit*"). Once per top of second the due
// requests are made in order; each writes its status byte (MbhRequest.h)
// to the status register it names. A request larger than one Modbus
// request may carry goes out as several that fit. Settings live in
// "\Mbh.cfg" of the app directory (MbhConfig). docs/modbus.md describes it
// all. The block files, the schedule, the attempts and what follows a
// failed request are the request engine's (RequestEngine.h).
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
#include "commApp/Protocol/RequestEngine/RequestEngine.h"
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

// One request block: a file's, or the one an app handed over (named
// "*Inherit*").
struct MbhBlock : RequestRecord {
    uint16_t areaSize = 0;    // bytes of the reference area (24 for the inherited block)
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

    // A block file's bytes: header checked, references taken. A block
    // whose values do not fit one request is logged (it goes out as
    // several, or reports 254 when not even one value fits); the file is
    // never written.
    virtual bool LoadBlockFile(const std::string& name, const std::vector<uint8_t>& bytes, MbhBlock* block);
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
    virtual bool IsDue(const MrbHeader& req, const RequestState& state, uint32_t now);
    // The last serial request and answer as they were on the line
    // (checksums included); an answer that did not come or was garbled is
    // empty. Range logs of instrument apps quote them.
    void LastTraffic(std::string* request, std::string* answer) const;

    // One request made now: in parts that fit one Modbus request each
    // (the first that fails ends it), frames, attempts, answers stored; the
    // status. state (when given) keeps the runs.
    uint8_t Execute(MrbHeader& req, std::vector<uint8_t>& area, RequestState* state = nullptr);

    MbhConfig GetConfig() const;
    const std::vector<MbhBlock>& Blocks() const { return m_blocks; }
    // 2.4 requests made (runs), 2.5 failed requests, 2.6, 2.8-2.10 cycles.
    const RequestCounters& Counters() const { return m_engine.Counters(); }

protected:
    void Init(OSAL_FILE configFile, bool withFile);
    // The loop of Run.
    void PollLoop();
    // retries + 1 attempts; the status and the answer.
    uint8_t Transact(const MbhFrame& frame, uint8_t* answer, uint32_t* answerLen, RequestState& state);
    // One part that fits a Modbus request: frame, attempts, answer stored.
    uint8_t ExecutePiece(MrbHeader& req, std::vector<uint8_t>& area, RequestState& state);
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
    CRequestEngine m_engine;
    std::atomic<uint32_t> m_loopStarts{0};   // 2.7
    bool m_configLoaded = false;
    bool m_folderOwned = false;  // the protocol made the folder (or it is the default)
    uint8_t m_lastPowerMode = 0;

    std::vector<MbhBlock> m_blocks;

    // The framed bytes of the last request (resent by retries).
    std::vector<uint8_t> m_wire;

    // The counter of a register of array 2 (null for none).
    std::atomic<uint32_t>* Statistic(uint16_t index);

private:
    bool SendFrame(const uint8_t* frame, uint32_t len, bool first);
    int ReceiveFrame(uint8_t* answer, uint32_t capacity, uint32_t expected);

    mutable std::mutex m_trafficLock;
    std::string m_lastRequest;
    std::string m_lastAnswer;
};
