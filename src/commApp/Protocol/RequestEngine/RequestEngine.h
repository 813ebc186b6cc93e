// The request engine under the client protocols: the Modbus host and
// client, the Vb-Frame host and client, the tank-gauge host, and through
// them every app that polls with one of them (the instrument apps hand the
// Modbus host their requests). Each protocol keeps its own frames, files
// and rules; what polling needs besides is here, once:
//
// - Request files: the files of a folder whose names end in the protocol's
//   extension, read only (a read-only close fires no change watch, so the
//   protocol's own reads never make it reload), and loaded again only when
//   the folder changed. A file whose bytes did not change keeps its record
//   as it was; every record keeps its state by name, so a request's last
//   run and result survive any reload.
// - When a request is due: its interval (at each multiple of it), a trigger
//   register (reset to 0; every request naming it runs in that pass), every
//   cycle.
// - The run of a due request: retries + 1 attempts at most, each counted;
//   a run none of whose attempts was answered is a failure. After it the
//   request is next due at its next time (the next multiple of its
//   interval, a new trigger), never again at once, and polling goes on:
//   the port stays open. Where the protocol asks for it, a line that went
//   silent has its settings applied again once (the open port configured
//   anew, never closed, so a peer on the other end sees no hang-up), and
//   not again while it stays silent.
// - Pending reconfigurations (a settings write of a host, a silent line):
//   the open port takes the new settings; only a port that is not open, or
//   refuses them, is opened again.
// - The counters of the runs and the timing of the cycles.
//
// An app that polls by itself can use the schedule and the failure rule
// without a protocol: RequestDue and NoteRequestRun.
//
// Threads: the protocol thread loads, schedules and runs; the counters are
// atomics (hosts read and reset them); a run may also be made from another
// thread (an app's own request), the protocol keeping one request on the
// line at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"
#include "qxFile/qxFile.h"

class CProtocol;

// ---- When a request is due ---------------------------------------------------------

enum class RequestTrigger : uint8_t {
    Interval,            // at each multiple of the interval (0: never)
    IntervalRegister,    // the same, with the interval read from the register
    Register,            // when the register reads non-zero; it is then reset to 0
    EveryCycle,
    IntervalOrRegister,  // an interval of 0 never; else at its multiples, and when the register reads non-zero
    Never,               // a trigger the protocol does not know
};

struct RequestSchedule {
    RequestTrigger trigger = RequestTrigger::Never;
    uint32_t interval = 0;  // seconds
    Register reg{};         // interval or trigger register; all zero = none
};

// The trigger byte of the Modbus and Vb-Frame request files and the 4 bytes
// beside it: 0 an interval (u32 seconds), 1 an interval read from the
// register, 2 a trigger register, 3 every cycle; any other never.
RequestSchedule RequestFileSchedule(uint8_t trigger, const uint8_t data[4]);

// ---- What is kept of a request -----------------------------------------------------

struct RequestState {
    uint32_t lastRun = 0;     // device seconds at the end of the last run
    bool ran = false;
    uint8_t lastResult = 0;   // the protocol's result of the last run
    uint32_t runs = 0;
    uint32_t failures = 0;    // runs none of whose attempts was answered
    uint32_t consecutiveFailures = 0;
    uint32_t attempts = 0;
    uint32_t failedAttempts = 0;
};

// One request of a protocol: one of a request file, or one an app made
// (not from a file; such records stay first, in their order).
struct RequestRecord {
    bool valid = false;
    std::string name;  // the file's name (64 characters at most)
    RequestState state;
    bool fromFile = false;
    std::vector<uint8_t> fileBytes;  // the file as it was loaded
};

// One attempt of a request, as the protocol judged it.
struct RequestTry {
    uint8_t result = 0;     // the protocol's result code
    bool answered = false;  // the peer answered: no further attempt (a refusal too)
    bool heard = false;     // anything came back at all (a garbled answer too)
};

// True when the schedule makes a request due at now. Interval triggers:
// the next multiple of the interval after lastRun has been reached, or the
// clock went back. A trigger register that reads non-zero is reset to 0;
// fired (when given) holds the registers that fired in this pass, so that
// every request naming one runs in it.
bool RequestDue(const RequestSchedule& schedule, const RequestState& state, uint32_t now,
                std::vector<Register>* fired = nullptr);
// A run's outcome into its state (the failure rule): the last result, the
// time it ended, and a failure when no attempt was answered. The request is
// next due by its schedule from then on.
void NoteRequestRun(RequestState& state, const RequestTry& last, uint32_t endedAt);

// ---- The engine ----------------------------------------------------------------------

// Counters of the runs and the cycles; protocols show them as their
// registers (which ones is each protocol's rule) and hosts may reset them.
struct RequestCounters {
    std::atomic<uint32_t> runs{0};            // requests made
    std::atomic<uint32_t> failedRuns{0};      // requests none of whose attempts was answered
    std::atomic<uint32_t> attempts{0};
    std::atomic<uint32_t> failedAttempts{0};
    std::atomic<uint32_t> cycles{0};
    std::atomic<uint32_t> slowCycles{0};      // cycles of 1000 ms or more
    std::atomic<uint32_t> lastCycleMs{0};
    std::atomic<uint32_t> minCycleMs{0xFFFFFFFFu};
    std::atomic<uint32_t> maxCycleMs{0};
    std::atomic<uint32_t> lastCycleSecond{0}; // device second at which the last finished cycle began
    std::atomic<uint32_t> reconfigurations{0};

    // The cycle registers the Modbus host and the Vb-Frame host share:
    // 2.6 slow cycles, 2.8 the last, 2.9 the shortest, 2.10 the longest
    // cycle (ms); null for any other index.
    std::atomic<uint32_t>* CycleRegister(uint16_t index)
    {
        switch (index) {
        case 6: return &slowCycles;
        case 8: return &lastCycleMs;
        case 9: return &minCycleMs;
        case 10: return &maxCycleMs;
        default: return nullptr;
        }
    }
};

class CRequestEngine {
public:
    // extension: of the request files (".MRB"); maxFileBytes: what is read
    // of one file at most.
    CRequestEngine(CProtocol* protocol, const char* extension, uint32_t maxFileBytes);
    ~CRequestEngine();
    CRequestEngine(const CRequestEngine&) = delete;
    CRequestEngine& operator=(const CRequestEngine&) = delete;

    // ---- Files ----
    // The next Reload reads the folder whatever the watch says.
    void MarkReload() { m_reload.store(1); }
    void StopWatch();
    // Loads the request files of folder into records when the folder
    // changed since the last load (the first call always loads): records
    // not from a file stay first; then, in the order of the names (case
    // ignored), one record per file that parse accepts. A file whose bytes
    // did not change keeps its record; a new or changed one is handed to
    // parse (name, bytes, record) with the record's state kept by name.
    // True when the folder was read.
    template <class Record, class Parse>
    bool Reload(const std::string& folder, std::vector<Record>& records, Parse parse);

    // ---- Cycles ----
    // A cycle begins: the triggers fired in the last one are forgotten; the
    // start in ms.
    uint32_t BeginCycle();
    // The cycle's duration into the timing counters.
    void EndCycle(uint32_t startMs);
    // Each valid record to run (record), in order, until the protocol stops,
    // its port is closed or run answers false.
    template <class Record, class Fn>
    void Pass(std::vector<Record>& records, Fn run);

    // ---- Requests ----
    bool IsDue(const RequestSchedule& schedule, const RequestState& state, uint32_t now);
    // Runs a due request: up to attempts tries of tryOnce (attempt number)
    // until one is answered or the protocol stops, each counted; then the
    // failure rule (NoteRequestRun, the counters, the silent line). The
    // last try.
    template <class Try>
    RequestTry Run(RequestState& state, uint32_t attempts, Try tryOnce);
    // A request that failed before any attempt could go out (no connection):
    // counted as a failed run and next due by its schedule.
    void NoteFailedRun(RequestState& state, uint8_t result);
    // Whether a line that falls silent has its settings applied again once.
    void SetSilenceReconfigures(bool on) { m_silenceReconfigures.store(on); }
    // Applies a pending reconfiguration of the protocol's port: the open
    // serial port takes the settings; one that is not open or refuses them
    // is opened again. False when it cannot be opened (the port is then
    // marked closed, so the protocol starts over). A network port is left to
    // the protocol (true).
    bool ApplyReconfigure();

    RequestCounters& Counters() { return m_counters; }
    const RequestCounters& Counters() const { return m_counters; }
    // Clears the run and cycle counters (the cycle minimum to its largest
    // value).
    void ResetCounters();

private:
    void NoteTry(RequestState& state, const RequestTry& t);
    void Finish(RequestState& state, const RequestTry& last, bool heard);
    bool Stopping() const;
    bool PortClosed() const;
    // The file's first maxFileBytes bytes, read only; false when it cannot
    // be opened.
    bool ReadFile(const std::string& path, std::vector<uint8_t>* out) const;
    bool FolderChanged(const std::string& folder);
    std::vector<std::string> List(const std::string& folder) const;
    static bool SameName(const std::string& a, const std::string& b);

    CProtocol* m_protocol;
    const std::string m_extension;
    const uint32_t m_maxFileBytes;
    std::atomic<uint8_t> m_reload{1};
    bool m_loaded = false;
    DirWatch m_watch{nullptr};
    std::string m_watchedFolder;
    std::mutex m_firedLock;
    std::vector<Register> m_fired;
    std::atomic<bool> m_silenceReconfigures{false};
    std::atomic<bool> m_lineSilent{false};
    std::atomic<uint32_t> m_cycleSecond{0};
    RequestCounters m_counters;
};

// ---- Templates ----------------------------------------------------------------------

template <class Record, class Parse>
bool CRequestEngine::Reload(const std::string& folder, std::vector<Record>& records, Parse parse)
{
    if (!FolderChanged(folder))
        return false;
    std::vector<Record> next;
    std::vector<Record> old;
    for (Record& r : records)
        (r.fromFile ? old : next).push_back(std::move(r));
    for (const std::string& name : List(folder)) {
        std::vector<uint8_t> bytes;
        if (!ReadFile(folder + "\\" + name, &bytes))
            continue;
        Record* before = nullptr;
        for (Record& o : old)
            if (SameName(o.name, name))
                before = &o;
        if (before != nullptr && before->fileBytes == bytes) {
            next.push_back(std::move(*before));
            continue;
        }
        Record r;
        r.name = name.substr(0, 64);
        r.fromFile = true;
        if (before != nullptr)
            r.state = before->state;
        r.fileBytes = bytes;
        if (parse(name, r.fileBytes, r))
            next.push_back(std::move(r));
    }
    records = std::move(next);
    m_loaded = true;
    return true;
}

template <class Record, class Fn>
void CRequestEngine::Pass(std::vector<Record>& records, Fn run)
{
    for (size_t i = 0; i < records.size() && !Stopping() && !PortClosed(); ++i)
        if (records[i].valid && !run(records[i]))
            break;
}

template <class Try>
RequestTry CRequestEngine::Run(RequestState& state, uint32_t attempts, Try tryOnce)
{
    RequestTry last;
    last.result = 0xFF;
    bool heard = false;
    for (uint32_t a = 0; a < attempts && !Stopping(); ++a) {
        last = tryOnce(a);
        NoteTry(state, last);
        heard = heard || last.heard || last.answered;
        if (last.answered)
            break;
    }
    Finish(state, last, heard);
    return last;
}
