// Tank-gauge host (protocol code 7, "Brintor"): polls tank level gauges on
// a serial line (RS-485, 7 data bits, even parity) with "U%02d?\r\n" and
// stores each gauge's levels, error and warning codes in the registers its
// request file names. Request files: every "*.trb" of the folder (3.0,
// default the app directory + "\Level"). Settings in "\Th.cfg" (ThConfig).
// Error and warning changes go to the app's "Error.log". docs/comm-apps.md
// describes it. The request files, their schedule, the attempts and what
// follows a failed poll are the request engine's (RequestEngine.h): after a
// poll that failed the next one goes out at its interval, and neither that
// nor a settings write closes the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/RequestEngine/RequestEngine.h"
#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "qxFile/qxFile.h"

struct ThRecord : RequestRecord {
    ThRequest request;
};

// When a tank request is due: at the multiples of its interval (0: never),
// and when its trigger register reads non-zero.
RequestSchedule ThSchedule(const TrbHeader& head);

class CthProtocol : public CProtocol {
public:
    static constexpr uint32_t kRevision = 1;

    CthProtocol(CcommApp* owner, OSAL_FILE configFile);
    ~CthProtocol() override;

    bool ReleaseFiles() override;
    bool LoadConfig(OSAL_FILE file) override;
    bool SaveConfig(OSAL_FILE file) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int RegisterType(uint8_t array) override;
    int RegisterSize(uint8_t array) override;
    int GetPartNumber(char* out65) override;
    void Run() override;

    // The console: what a terminal types goes to the gauge line and the
    // gauge's answer comes back, until ESC or until the terminal's port
    // fails. The terminal's app runs protocol 0 (no echo) or 3 (echo and
    // prompt); tankApp's registers 1.1 and 1.2 are the RTS delays, 1.3 the
    // wait for an answer's first byte. The gauge protocol holds off while
    // it runs and polls again afterwards. False when it could not run.
    static bool PassThrough(CthProtocol* gauge, CProtocol* terminal, uint8_t tankApp);
    // Held off by a console (0.6 = 255).
    bool IsHeld() const { return m_console.load(); }
    bool IsPolling() const { return m_inRun.load(); }

    ThConfig GetConfig() const;
    const std::vector<ThRecord>& Records() const { return m_records; }
    const RequestCounters& Counters() const { return m_engine.Counters(); }
    // One gauge polled now: attempts, answer, references, log; the result.
    uint8_t Poll(ThRecord& record);

private:
    void ReloadRequests();
    // One cycle: the due requests polled, with the line powered for them.
    void Cycle();
    uint8_t Receive(std::string* answer);
    void Store(const ThRecord& r, const ThReading& reading, uint32_t now);
    void LogChanges(const ThRecord& r, const ThReading& reading);
    // Sleeps ms in slices, ending early on stop.
    void Pause(uint32_t ms);
    // Tank 1..32 of a request, 0 when its references name none.
    static uint32_t TankOf(const ThRecord& r);

    mutable std::mutex m_lock;
    ThConfig m_cfg{};
    // 2.4 polls sent: the engine's attempts; 2.5 its failed attempts.
    CRequestEngine m_engine;
    std::atomic<uint32_t> m_spare6{0};  // 2.6
    std::atomic<uint32_t> m_spare7{0};  // 2.7
    Register m_pollingRegister{};       // 4.0
    std::vector<ThRecord> m_records;
    std::atomic<bool> m_console{false};
    std::atomic<bool> m_inRun{false};
    int m_lastError[kThTanks + 1];
    int m_lastWarning[kThTanks + 1];
};
