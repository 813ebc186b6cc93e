/*
 * Decides when a client protocol's requests are due, books the outcome of their runs and puts new
 * line settings on the port. A cycle goes from BeginCycle through IsDue and the tries of a run,
 * each booked by NoteTry, to Finish and EndCycle; the list of fired registers lasts until the next
 * BeginCycle. FolderChanged, List and ReadFile serve the header's Reload template, which reads the
 * files only when FolderChanged says so. Finish may request a reconfigure, which ApplyReconfigure
 * carries out in a later call.
 */
#include "commApp/Protocol/RequestEngine/RequestEngine.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/TimeUtils.h"
#include "osal/osal_time.h"

namespace {

constexpr uint32_t kRequestFileFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_LAST_WRITE | OSAL_NOTIFY_SIZE;
constexpr uint32_t kSlowCycleMs = 1000;

bool SameRegister(const Register& a, const Register& b)
{
    return a.app == b.app && a.array == b.array && a.index == b.index;
}

// Interval 60 with a last run at second 130 is due from second 180 on, not at 190.
bool IntervalDue(uint32_t interval, const RequestState& state, uint32_t now)
{
    return interval != 0 && IntervalBoundaryPassed(now, state.lastRun, interval);
}

// A trigger register that reads non-zero fires (and is reset to 0); one
// that fired in this pass fires for every request that names it.
bool Fired(const Register& r, std::vector<Register>* fired)
{
    if (IsRegisterNull(&r))
        return false;
    // The first request to find the register set has already reset it to 0, so the list is what
    // lets later requests naming it run too. Without a list only that first request fires.
    if (fired != nullptr &&
        std::any_of(fired->begin(), fired->end(), [&](const Register& f) { return SameRegister(f, r); }))
        return true;
    if (GetRegDouble(&r) == 0.0)
        return false;
    if (fired != nullptr)
        fired->push_back(r);
    SetRegU32(&r, 0u);
    return true;
}

}  // namespace

// The same four bytes are copied out both as a number and as a register, and the trigger byte
// picks which copy counts.
RequestSchedule RequestFileSchedule(uint8_t trigger, const uint8_t data[4])
{
    uint32_t interval = 0;
    Register reg{};
    std::memcpy(&interval, data, 4);
    std::memcpy(&reg, data, 4);
    switch (trigger) {
    case 0: return RequestSchedule{RequestTrigger::Interval, interval, {}};
    case 1: return RequestSchedule{RequestTrigger::IntervalRegister, 0, reg};
    case 2: return RequestSchedule{RequestTrigger::Register, 0, reg};
    case 3: return RequestSchedule{RequestTrigger::EveryCycle, 0, {}};
    default: return RequestSchedule{};
    }
}

bool RequestDue(const RequestSchedule& s, const RequestState& state, uint32_t now, std::vector<Register>* fired)
{
    switch (s.trigger) {
    case RequestTrigger::Interval:
        return IntervalDue(s.interval, state, now);
    case RequestTrigger::IntervalRegister:
        return IntervalDue(IsRegisterNull(&s.reg) ? 0 : GetRegU32(&s.reg), state, now);
    case RequestTrigger::Register:
        return Fired(s.reg, fired);
    case RequestTrigger::EveryCycle:
        return true;
    case RequestTrigger::IntervalOrRegister:
        if (s.interval == 0)
            return false;
        // The interval is asked first. When it is due the register is neither read nor reset, so a
        // set trigger still stands at the next check.
        return IntervalDue(s.interval, state, now) || Fired(s.reg, fired);
    case RequestTrigger::Never:
    default:
        return false;
    }
}

void NoteRequestRun(RequestState& state, const RequestTry& last, uint32_t endedAt)
{
    // The end of the run counts, not its start: with an interval of 10, a run from second 20 to 31
    // is next due at 40, and the multiple at 30 is passed over.
    state.lastRun = endedAt;
    state.ran = true;
    state.lastResult = last.result;
    ++state.runs;
    if (last.answered) {
        state.consecutiveFailures = 0;
    } else {
        ++state.failures;
        ++state.consecutiveFailures;
    }
}

// ---- Engine -------------------------------------------------------------------------------

CRequestEngine::CRequestEngine(CProtocol* protocol, const char* extension, uint32_t maxFileBytes)
    : m_protocol(protocol), m_extension(extension != nullptr ? extension : ""), m_maxFileBytes(maxFileBytes)
{
}

CRequestEngine::~CRequestEngine()
{
    StopWatch();
}

void CRequestEngine::StopWatch()
{
    DirChanged(m_watch, "", false, 0);
}

// Used for folders and for file names, so a folder spelled in another case keeps its watch.
bool CRequestEngine::SameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool CRequestEngine::FolderChanged(const std::string& folder)
{
    // The mark is taken before any file is read, so a MarkReload arriving during the load holds
    // for the next call. Until a first Reload has finished, m_loaded forces a read.
    bool reload = m_reload.exchange(0) != 0 || !m_loaded;
    if (!SameName(folder, m_watchedFolder)) {
        StopWatch();
        m_watchedFolder = folder;
        reload = true;
    }
    if (folder.empty())
        return reload;
    if (!reload && !DirChanged(m_watch, folder.c_str(), true, kRequestFileFilter))
        return false;
    // Watched again before the files are read: a change made while they
    // are read is seen at the next call.
    DirChanged(m_watch, folder.c_str(), true, kRequestFileFilter);
    return true;
}

std::vector<std::string> CRequestEngine::List(const std::string& folder) const
{
    return MbListFolder(folder, m_extension.c_str());
}

bool CRequestEngine::ReadFile(const std::string& path, std::vector<uint8_t>* out) const
{
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f))
        return false;
    const int64_t size = FileGetSize(f);
    // The limit is applied in 64 bits, so a huge size cannot wrap in the cast. Bytes beyond the
    // limit are never seen: a change only there leaves Reload's byte comparison equal, and the
    // record is kept.
    const uint32_t want = size <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, m_maxFileBytes));
    out->assign(want, 0);
    const uint32_t n = want != 0 ? FileRead(f, out->data(), want, 0) : 0;
    // A short read leaves only the bytes that arrived; an empty file still answers true, with no
    // bytes.
    out->resize(n);
    FileClose(f);
    return true;
}

uint32_t CRequestEngine::BeginCycle()
{
    {
        std::lock_guard<std::mutex> g(m_firedLock);
        // A register left in the list would count as fired in every later cycle without being
        // read.
        m_fired.clear();
    }
    m_cycleSecond.store(GetLocalSeconds());
    return OSAL_get_time_ms();
}

void CRequestEngine::EndCycle(uint32_t startMs)
{
    // Unsigned subtraction stays right when the millisecond clock wraps: from 0xFFFFFFF0 to 0x10
    // gives 32.
    const uint32_t d = OSAL_get_time_ms() - startMs;
    m_counters.lastCycleMs.store(d);
    if (d < m_counters.minCycleMs.load())
        m_counters.minCycleMs.store(d);
    if (d > m_counters.maxCycleMs.load())
        m_counters.maxCycleMs.store(d);
    if (d >= kSlowCycleMs)
        m_counters.slowCycles.fetch_add(1);
    m_counters.lastCycleSecond.store(m_cycleSecond.load());
    m_counters.cycles.fetch_add(1);
}

void CRequestEngine::ResetCounters()
{
    // The counts of cycles and reconfigurations and the last cycle's second are left as they are.
    for (auto* c : {&m_counters.runs, &m_counters.failedRuns, &m_counters.attempts, &m_counters.failedAttempts,
                    &m_counters.slowCycles, &m_counters.lastCycleMs, &m_counters.maxCycleMs})
        c->store(0);
    m_counters.minCycleMs.store(0xFFFFFFFFu);
}

bool CRequestEngine::IsDue(const RequestSchedule& schedule, const RequestState& state, uint32_t now)
{
    if (schedule.trigger != RequestTrigger::Register && schedule.trigger != RequestTrigger::IntervalOrRegister)
        return RequestDue(schedule, state, now);
    // The lock spans the look in the list, the register read and its reset, so two threads asking
    // about one register both see it fire.
    std::lock_guard<std::mutex> g(m_firedLock);
    return RequestDue(schedule, state, now, &m_fired);
}

bool CRequestEngine::Stopping() const
{
    return m_protocol != nullptr && m_protocol->ShouldStop();
}

bool CRequestEngine::PortClosed() const
{
    return m_protocol != nullptr && m_protocol->IsPortClosed();
}

void CRequestEngine::NoteTry(RequestState& state, const RequestTry& t)
{
    ++state.attempts;
    m_counters.attempts.fetch_add(1);
    if (!t.answered) {
        ++state.failedAttempts;
        m_counters.failedAttempts.fetch_add(1);
    }
}

void CRequestEngine::Finish(RequestState& state, const RequestTry& last, bool heard)
{
    NoteRequestRun(state, last, GetLocalSeconds());
    m_counters.runs.fetch_add(1);
    if (!last.answered)
        m_counters.failedRuns.fetch_add(1);
    // A garbled answer makes the run a failure but still counts as heard, which allows another
    // reconfigure at the next silence.
    if (heard) {
        m_lineSilent.store(false);
        return;
    }
    // Silence on every attempt: the line's settings once more, and not
    // again until something is heard.
    if (m_silenceReconfigures.load() && !m_lineSilent.exchange(true) && m_protocol != nullptr)
        m_protocol->RequestReconfigure();
}

// Leaves the attempt counters and the silent-line flag alone, since nothing was sent.
void CRequestEngine::NoteFailedRun(RequestState& state, uint8_t result)
{
    RequestTry t;
    t.result = result;
    NoteRequestRun(state, t, GetLocalSeconds());
    m_counters.runs.fetch_add(1);
    m_counters.failedRuns.fetch_add(1);
}

bool CRequestEngine::ApplyReconfigure()
{
    if (m_protocol == nullptr)
        return false;
    // Cleared before the settings are applied, so a request made meanwhile is kept for the next
    // call.
    m_protocol->ClearReconfigure();
    m_counters.reconfigurations.fetch_add(1);
    std::shared_ptr<CPort> port = m_protocol->GetPort();
    if (!port)
        return false;
    if (port->IsNetwork())
        return true;
    // The settings go to the open port; closing it would hang up a peer
    // (a pseudo-terminal's other end) for nothing.
    if (port->IsReady() && m_protocol->ConfigurePort())
        return true;
    m_protocol->ClosePort();
    if (m_protocol->OpenAppPort()) {
        m_protocol->SetPortClosed(false);
        return true;
    }
    // With the flag set, Pass hands out no further records.
    m_protocol->SetPortClosed(true);
    return false;
}
