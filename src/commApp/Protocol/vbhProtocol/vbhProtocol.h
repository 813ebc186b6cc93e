// Vb-Frame host (protocol code 13): polls other units of the family over a
// serial line with the 'X' block session of the own protocol, reading
// ranges of their registers into local ones and writing local ones to
// them. The client over TCP (code 14) is CvbnProtocol (vbnProtocol/).
//
// What is polled: the request-block files ("*.xrb") of the protocol's
// folder (register 3.0, default app directory + "\Blocks"), reloaded when
// the folder changes; requests a pointer register yields; or the list the
// owning app's PollCycle hands over each cycle. Settings live in "vbh.cfg"
// of the app directory (VbhConfig). docs/comm-apps.md describes it all.
//
// The request files, the schedule, the attempts and what follows a failed
// request are the request engine's (RequestEngine.h).
//
// Threads: the protocol thread owns the port and the records. One request
// at a time goes over the line (the exchange lock), so an app may run an
// "*Inherit*" request of its own from another thread (RunOnDemand).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/RequestEngine/RequestEngine.h"
#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "qxFile/qxFile.h"

#pragma pack(push, 1)
// "vbh.cfg" of the app directory.
struct VbhConfig {
    char folder[65];       // 3.0
    uint8_t retries;       // 0.13, extra attempts per request
    uint16_t saved1;       // 1.1, kept for hosts, not used here
    uint16_t saved2;       // 1.2
    uint8_t wakeups;       // 0.17, repetitions of the wake-up header
    uint8_t reserved;
    uint8_t pollEnabled;   // 0.25
    uint8_t continuous;    // 0.52: no trigger check, no wait for the next second
};
#pragma pack(pop)
static_assert(sizeof(VbhConfig) == 74);
static_assert(offsetof(VbhConfig, retries) == 65);
static_assert(offsetof(VbhConfig, wakeups) == 70);
static_assert(offsetof(VbhConfig, pollEnabled) == 72);

// One request record: a file's, or one an app made ("*Inherit*").
struct VbRequestRecord : RequestRecord {
    uint16_t entriesSize = 0;  // bytes of the entries
    vbRequest request;
};

// When a request is due by its trigger (offset 42); an unknown trigger
// never.
RequestSchedule VbSchedule(const VbRequestHeader& head);

constexpr const char* kVbInheritName = "*Inherit*";

class CvbhProtocol : public CProtocol {
public:
    static constexpr uint32_t kRevision = 1;
    // Requests one pointer register may chain in one cycle.
    static constexpr int kChainLimit = 256;

    // With the app's configuration (settings from "vbh.cfg"); the thread
    // starts at Launch.
    CvbhProtocol(CcommApp* owner, OSAL_FILE configFile);
    // For apps that build their own requests: no file is read or made,
    // polling enabled.
    struct NoFiles {};
    CvbhProtocol(CcommApp* owner, NoFiles);
    ~CvbhProtocol() override;

    bool ReleaseFiles() override;
    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;
    // Opens the named port without storing the name in the settings.
    bool OpenPort(const char* name) override;

    // ---- Slots for derived frame protocols (in this order) ----
    // End of a cycle begun at startMs: activity off, cycle times.
    virtual void EndTransaction(uint32_t startMs);
    // The echoed header of an answer: 0, vbTIMEOUT or vbCRCERR.
    virtual uint8_t ReceiveHeader();
    // A received record into the local destination registers of the
    // entry; false refuses it (another range, a Pointer destination).
    virtual bool StoreBlockValues(const uint8_t head[kVbRecordHead], const vbRecord& entry, const uint8_t* data,
                                  uint32_t dataLength);
    // count local registers from reg, read by the type code into slots of
    // their own size; the bytes produced, -1 when they would pass capacity.
    virtual int LoadBlockValues(const Register& reg, uint16_t count, uint8_t type, uint8_t* buffer, uint32_t capacity);
    // Takes the codes this class serves (a change restarts the protocol).
    virtual bool SetProtocolCode(uint8_t code);
    // One due request: retries + 1 attempts, status, statistics; the last
    // attempt's result.
    virtual uint8_t ExecuteRequest(VbRequestRecord& record, vbRequest& request);
    // The 10-character station identifier the header carries.
    virtual void GetStationIdText(const vbRequest& request, char out10[10]);

    // An app's own request made now, from any thread (waits for the line).
    uint8_t RunOnDemand(VbRequestRecord& record);

    VbhConfig GetConfig() const;
    const std::vector<VbRequestRecord>& Records() const { return m_records; }
    // 2.4 attempts, 2.5 failed attempts (and connections), 2.6, 2.8-2.10
    // the cycles.
    const RequestCounters& Counters() const { return m_engine.Counters(); }

protected:
    void Init(OSAL_FILE configFile, bool withFiles);
    void PollLoop();
    // The due check of a request's trigger.
    bool IsDue(const VbRequestHeader& head, const RequestState& state, uint32_t now);
    // A record: its own request, or what its pointer register yields.
    // False when the pass is to end (no connection).
    bool RunRecord(VbRequestRecord& record, uint32_t now);
    void ReloadRequests();
    void EnsureFolder();
    uint8_t ReadExchange(const vbRequest& request);
    uint8_t WriteExchange(const vbRequest& request);
    void WakeUp(const vbRequest& request, uint32_t repetitions, bool sync);
    uint8_t ReceiveAck();
    uint8_t Attempts(VbRequestRecord& record, vbRequest& request);
    // One attempt of a request: the exchange, its status and bookkeeping.
    RequestTry Attempt(vbRequest& request);
    void ApplyReconfigure();
    uint8_t Code() const;
    // The counter of a register of array 2 (null for none).
    std::atomic<uint32_t>* Statistic(uint16_t index);

    mutable std::mutex m_cfgLock;
    VbhConfig m_cfg{};
    bool m_withFiles = true;
    bool m_configLoaded = false;
    std::recursive_mutex m_exchangeLock;

    CRequestEngine m_engine;
    std::atomic<uint32_t> m_connections{0};  // 2.7
    std::atomic<uint32_t> m_lastFailure{0};  // 2.41
    std::atomic<uint32_t> m_lastSuccess{0};  // 2.42
    std::atomic<uint32_t> m_linkTimeout{10}; // 2.43

    std::vector<VbRequestRecord> m_records;
};
