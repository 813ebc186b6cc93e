/*
 * Polls tank gauges over a serial line and spreads their readings into registers. Run takes up the
 * port and repeats Cycle, which reloads the request files and hands the due ones to Poll; Poll
 * sends the text, checks the answer, then passes the parsed values to Store and LogChanges.
 * Settings live in m_cfg under m_lock, so the loop works on copies while register calls change
 * them. PassThrough lends the same line to a terminal: a write to register 0.6 makes Run leave,
 * and a second write gives the line back.
 */
#include "commApp/Protocol/thProtocol/thProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/FilePath.h"
#include "qxLog/qxAppLog.h"

namespace {

constexpr const char* kConfigFile = "\\Th.cfg";
constexpr const char* kFolderName = "\\Level";
// ThConfig has 78 bytes, but a file in the current layout passes from 39 on. Such a short file
// ends inside folder (offset 9) and carries no warmUpMs (offset 74).
constexpr uint32_t kMinConfigBytes = 39;
constexpr uint8_t kAnnunciateIdle = 82;  // 'R'
constexpr uint8_t kAnnunciateSend = 126;
constexpr uint8_t kAnnunciateReceive = 127;
constexpr uint32_t kCharTimeoutMs = 20;
constexpr uint32_t kSliceMs = 50;
constexpr uint32_t kErrorLogRecords = 200;
constexpr uint8_t kResultArray = 126;
// 25 bytes of head plus 64 references of 4 bytes, 281 in all. A poll writes no reference beyond
// the first eight.
constexpr uint32_t kMaxFileBytes = sizeof(TrbHeader) + 4 * 64;
constexpr uint8_t kConsoleHold = 255;
constexpr uint32_t kConsoleWaitMs = 5000;
constexpr uint32_t kConsoleLine = 40;
constexpr uint32_t kConsoleAnswerMax = 1100;
constexpr uint32_t kConsoleGapMs = 150;
constexpr int kEsc = 27;
constexpr int kBs = 8;
constexpr int kDel = 127;

// Clears the flag on each way out of Run, early returns included. It holds a reference, so the
// atomic must outlive it.
struct RunFlag {
    explicit RunFlag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~RunFlag() { flag.store(false); }
    std::atomic<bool>& flag;
};

// A null register in a request file means that the feature is not used, so callers ask here before
// they read or write one.
bool Present(const Register& r)
{
    return !IsRegisterNull(&r);
}

}  // namespace

RequestSchedule ThSchedule(const TrbHeader& head)
{
    return RequestSchedule{RequestTrigger::IntervalOrRegister, head.interval, head.trigger};
}

CthProtocol::CthProtocol(CcommApp* owner, OSAL_FILE configFile)
    : CProtocol(owner), m_engine(this, ".trb", kMaxFileBytes)
{
    // A poll that heard nothing has the line's settings applied once more.
    m_engine.SetSilenceReconfigures(true);
    std::fill(std::begin(m_lastError), std::end(m_lastError), 0);
    std::fill(std::begin(m_lastWarning), std::end(m_lastWarning), 0);
    // The load comes before the fixed values below, or the file would overwrite them.
    const bool loaded = LoadConfig(configFile);
    {
        std::lock_guard<std::mutex> g(m_lock);
        if ((!loaded || m_cfg.folder[0] == 0) && m_owner != nullptr) {
            const std::string folder = m_owner->MakeAppPath(kFolderName);
            std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
        }
        // These three do not survive a restart: a file with rtsOnMs 50 still starts with 10. The
        // retries and warmUpMs of the file are kept.
        m_cfg.rtsOnMs = 10;
        m_cfg.rtsOffMs = 10;
        m_cfg.saved = 0;
    }
    if (m_owner != nullptr) {
        // Replaces the app's framing at each construction, under the app's lock because the
        // settings are shared. Baud rate, timeout and port name stay as the app has them.
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        s.dataBits = 7;
        s.parity = 1;
        s.stopBits = 1;
        s.interfaceMode = 1;
    }
    // The request folder is made when the gauge host runs: an app that only
    // owns the object (a tank level app without the gauge host selected)
    // leaves no empty folder behind.
}

CthProtocol::~CthProtocol()
{
    // The loop goes first, because Cycle works with m_engine and the members of this class until
    // it has ended.
    Stop(true);
    m_engine.StopWatch();
}

ThConfig CthProtocol::GetConfig() const
{
    // The caller gets a copy, so a value changed by a register write in the middle of a poll
    // cannot mix with the ones already read.
    std::lock_guard<std::mutex> g(m_lock);
    return m_cfg;
}

bool CthProtocol::LoadConfig(OSAL_FILE file)
{
    ThConfig c{};
    bool oldLayout = false;
    const uint32_t n = MbLoadSettings(m_owner, kConfigFile, &c, sizeof c, file, &oldLayout);
    const bool ok = oldLayout ? n > 0 : n >= kMinConfigBytes;
    if (ok) {
        // A folder field filled to its last byte would otherwise run on into warmUpMs when read as
        // a string.
        c.folder[sizeof c.folder - 1] = 0;
        std::lock_guard<std::mutex> g(m_lock);
        m_cfg = c;
    }
    return ok;
}

bool CthProtocol::SaveConfig(OSAL_FILE)
{
    // The copy is taken first, so m_lock is not held during the file access. The file handle
    // passed in is not used; the settings go out by name.
    const ThConfig c = GetConfig();
    return MbSaveSettings(m_owner, kConfigFile, &c, sizeof c);
}

bool CthProtocol::ReleaseFiles()
{
    m_engine.StopWatch();
    return true;
}

// ---- Registers -------------------------------------------------------------------------------

int CthProtocol::RegisterType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: return RegTypeSTRING;
    case 4: return RegTypeREGISTER;
    default: return -1;
    }
}

// Must agree with RegisterType and with the byte counts RegisterSet returns. The 65 are 64
// characters of folder name and the closing zero.
int CthProtocol::RegisterSize(uint8_t array)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: case 4: return 4;
    case 3: return 65;
    default: return 0;
    }
}

int CthProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const ThConfig c = GetConfig();
    switch (array) {
    case 0:
        switch (index) {
        case 12: return RegPutValue(out, access, c.saved);
        case 13: return RegPutValue(out, access, c.retries);
        // Index 17 reads as 0 and RegisterSet accepts a write to it without keeping anything.
        case 17: return RegPutValue(out, access, static_cast<uint8_t>(0));
        default: return 0;
        }
    case 1:
        switch (index) {
        case 0: return RegPutValue(out, access, c.warmUpMs);
        case 1: return RegPutValue(out, access, c.rtsOnMs);
        case 2: return RegPutValue(out, access, c.rtsOffMs);
        default: return 0;
        }
    case 2:
        switch (index) {
        case 4: return RegPutValue(out, access, m_engine.Counters().attempts.load());
        case 5: return RegPutValue(out, access, m_engine.Counters().failedAttempts.load());
        case 6: return RegPutValue(out, access, m_spare6.load());
        case 7: return RegPutValue(out, access, m_spare7.load());
        default: return 0;
        }
    case 3:
        if (index == 0) {
            char folder[65] = {};
            std::memcpy(folder, c.folder, sizeof folder);
            return RegPut(out, access, folder, sizeof folder);
        }
        return 0;
    case 4:
        if (index == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            return RegPutValue(out, access, m_pollingRegister);
        }
        return 0;
    default:
        return 0;
    }
}

// Returns the bytes taken, or 0 for a register or value it does not take. Changes reach m_cfg in
// memory only; nothing here calls SaveConfig.
int CthProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    const auto* b = static_cast<const uint8_t*>(in);
    switch (array) {
    case 0:
        if (index == 6) {
            if (b[0] == kConsoleHold) {
                // A console takes the line: the loop ends and holds off.
                m_console.store(true);
                // Closing the port is what ends the loop in Run. The hold is set before it, or a
                // new Run could take the line up again in between.
                SetPortClosed(true);
                return 1;
            }
            if (b[0] != ProtocolTankGauge)
                return 0;  // the app changes its protocol
            // The hold is lifted first, so the next Run gets past its check. Closing the port
            // makes that Run take the line up afresh, whatever the console left set.
            m_console.store(false);
            SetPortClosed(true);
            return 1;
        }
        if (index == 17)
            return 1;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (index == 12) { m_cfg.saved = b[0]; return 1; }
            if (index == 13) { m_cfg.retries = b[0]; return 1; }
        }
        return 0;
    case 1: {
        std::lock_guard<std::mutex> g(m_lock);
        switch (index) {
        case 0: m_cfg.warmUpMs = ValueAt<uint16_t>(in); return 2;
        case 1: m_cfg.rtsOnMs = ValueAt<uint16_t>(in); return 2;
        case 2: m_cfg.rtsOffMs = ValueAt<uint16_t>(in); return 2;
        default: return 0;
        }
    }
    case 2:
        switch (index) {
        case 4: m_engine.Counters().attempts.store(ValueAt<uint32_t>(in)); return 4;
        case 5: m_engine.Counters().failedAttempts.store(ValueAt<uint32_t>(in)); return 4;
        case 6: m_spare6.store(ValueAt<uint32_t>(in)); return 4;
        case 7: m_spare7.store(ValueAt<uint32_t>(in)); return 4;
        default: return 0;
        }
    case 3:
        if (index == 0) {
            const std::string folder = MbFolderName(static_cast<const char*>(in));
            if (folder.empty() || !IsPlainDirPath(folder.c_str()))
                return 0;
            bool created = false;
            // Done before the lock is taken, so that readers of the settings do not wait for the
            // disk.
            MbEnsureFolder(folder, false, &created);
            {
                std::lock_guard<std::mutex> g(m_lock);
                // RegisterGet hands out all 65 bytes and SaveConfig writes them, so the rest of a
                // longer old name must not stay behind the new one.
                std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
                std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%.64s", folder.c_str());
            }
            m_engine.MarkReload();
            return 65;
        }
        return 0;
    case 4:
        if (index == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            std::memcpy(&m_pollingRegister, in, sizeof m_pollingRegister);
            return 4;
        }
        return 0;
    default:
        return 0;
    }
}

int CthProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolTankGauge, kRevision);
}

// ---- Requests ---------------------------------------------------------------------------------

void CthProtocol::ReloadRequests()
{
    // The callback turns a file's bytes into a record. A file shorter than 25 bytes or with
    // another kind or version gives false, and valid keeps that verdict.
    m_engine.Reload(MbFolderName(GetConfig().folder), m_records,
                    [](const std::string&, const std::vector<uint8_t>& bytes, ThRecord& r) {
                        r.valid = ThParseRequestFile(bytes.data(), static_cast<uint32_t>(bytes.size()), &r.request);
                        return r.valid;
                    });
}

uint32_t CthProtocol::TankOf(const ThRecord& r)
{
    if (r.request.refs.empty())
        return 0;
    // Three register indexes belong to one tank: 0 to 2 give tank 1, 3 to 5 give tank 2, 93 to 95
    // give tank 32. Index 96 would be tank 33 and gives 0, which means no tank.
    const uint32_t tank = r.request.refs[0].index / 3u + 1;
    return tank >= 1 && tank <= kThTanks ? tank : 0;
}

void CthProtocol::Pause(uint32_t ms)
{
    // Sleeps in slices so that a stop, a closed port or a console is noticed within about 50 ms.
    // 120 ms become 50, 50 and 20.
    for (uint32_t left = ms; left > 0 && !ShouldStop() && !IsPortClosed() && !m_console.load();) {
        const uint32_t step = std::min(left, kSliceMs);
        OSAL_sleep(step);
        left -= step;
    }
}

// ---- Poll loop ----------------------------------------------------------------------------------

void CthProtocol::Run()
{
    RunFlag running(m_inRun);
    if (m_console.load())
        return;  // a console has the line
    const CommSettings s = m_owner->CopySettings();
    // The app has been switched to another protocol, so the loop winds itself up instead of
    // polling with settings that are not its own.
    if (s.protocol != ProtocolTankGauge) {
        Pause(1000);
        Stop(false);
        return;
    }
    if (const std::string folder = MbFolderName(GetConfig().folder); !folder.empty()) {
        bool created = false;
        MbEnsureFolder(folder, false, &created);
    }
    if (!TakeUpPort(s.portType, s.priority))
        return;
    SetInterfaceMode(s.interfaceMode);
    // A console hold and a protocol change both end the loop through the closed port. They are
    // looked at between cycles; inside a cycle, Pause cuts its waits short for them.
    while (!IsPortClosed() && !ShouldStop()) {
        Cycle();
        SetAnnunciator(kAnnunciateIdle);
        WaitTOS(0);
    }
}

void CthProtocol::Cycle()
{
    const uint32_t startMs = m_engine.BeginCycle();
    ReloadRequests();
    if (IsReconfigureRequested())
        m_engine.ApplyReconfigure();
    // One time for the whole pass: each record is judged against the same second, however long the
    // polls before it took.
    const uint32_t now = GetLocalSeconds();
    bool polled = false;
    m_engine.Pass(m_records, [&](ThRecord& r) {
        if (m_engine.IsDue(ThSchedule(r.request.head), r.state, now)) {
            // The line is powered at the first due request only, so the warm-up is spent once per
            // cycle, and not at all when nothing is due.
            if (!polled) {
                SetLinePower(true);
                Pause(GetConfig().warmUpMs);
                polled = true;
            }
            Register polling{};
            {
                // The copy makes the 1 before and the 0 after the poll go to the same register,
                // even if a host changes 4.0 meanwhile. It also keeps m_lock free during the poll.
                std::lock_guard<std::mutex> g(m_lock);
                polling = m_pollingRegister;
            }
            if (Present(polling))
                SetRegU8(&polling, static_cast<uint8_t>(1));
            const uint8_t result = Poll(r);
            if (Present(r.request.head.status))
                SetRegU8(&r.request.head.status, result);
            if (Present(polling))
                SetRegU8(&polling, static_cast<uint8_t>(0));
        }
        // Also looked at between records, so that new line settings need not wait for the rest of
        // the pass.
        if (IsReconfigureRequested())
            m_engine.ApplyReconfigure();
        return true;
    });
    Pause(GetConfig().rtsOffMs);
    if (polled)
        SetLinePower(false);
    m_engine.EndCycle(startMs);
}

uint8_t CthProtocol::Poll(ThRecord& record)
{
    const TrbHeader& h = record.request.head;
    const ThConfig c = GetConfig();
    // A gauge that needs its own warm-up is switched on for the poll.
    uint32_t warmUp = 0;
    // The register is read at each poll, so a changed value counts from the next one. It holds
    // seconds: 3 gives a pause of 3000 ms, on top of the line's own warm-up in Cycle.
    if (Present(h.warmUp))
        warmUp = GetRegU32(&h.warmUp);
    if (warmUp != 0) {
        if (Present(h.power))
            SetRegU8(&h.power, static_cast<uint8_t>(1));
        Pause(warmUp * 1000);
    }
    const std::string poll = ThPollText(h.unit);
    std::string answer;
    // Retries come on top of the first try: 0 still asks once, 2 allows three tries.
    const RequestTry last = m_engine.Run(record.state, static_cast<uint32_t>(c.retries) + 1, [&](uint32_t) {
        SetAnnunciator(kAnnunciateSend);
        // RTS frames the write: raised before the first byte and dropped after the last, so that
        // the gauge can use the line for its answer.
        SetRts(true, c.rtsOnMs);
        Write(reinterpret_cast<const uint8_t*>(poll.data()), static_cast<uint32_t>(poll.size()));
        SetRts(false, c.rtsOffMs);
        SetReadTimeout(m_owner->CopySettings().timeoutMs);
        SetAnnunciator(kAnnunciateReceive);
        RequestTry t;
        t.result = Receive(&answer);
        if (t.result == kThOk)
            t.result = ThCheckAnswer(answer.data(), static_cast<uint32_t>(answer.size()), h.unit);
        TracePacket(kTraceReceived, reinterpret_cast<const uint8_t*>(answer.data()),
                    static_cast<uint32_t>(answer.size()), true);
        t.answered = t.result == kThOk;
        // Heard and answered differ: a text with a bad CRC was heard but is no answer, silence is
        // neither. The engine needs the difference to apply the line's settings again after
        // silence only.
        t.heard = !answer.empty();
        return t;
    });
    uint8_t result = last.answered ? kThOk : last.result;
    SetAnnunciator(kAnnunciateIdle);
    // Comes before any return below, so the gauge is switched off after a failed poll too.
    if (warmUp != 0 && Present(h.power))
        SetRegU8(&h.power, static_cast<uint8_t>(0));
    // References 0 and 1 tell which gauge was asked, whatever it said.
    const std::vector<Register>& refs = record.request.refs;
    const uint8_t asked[2] = {h.unit, h.byte24};
    for (uint32_t i = 0; i < 2 && i < refs.size(); ++i)
        if (Present(refs[i]))
            SetRegRaw(&refs[i], &asked[i], 1);
    ThReading reading;
    // A text can pass the unit and CRC check and still not scan. It then counts as no answer, and
    // nothing of it is stored.
    if (result == kThOk && !ThParseAnswer(answer.data(), static_cast<uint32_t>(answer.size()), &reading))
        result = kThNoAnswer;
    const uint32_t tank = TankOf(record);
    if (result != kThOk) {
        // Only a tank the table holds has a result register.
        if (tank != 0 && Present(h.status)) {
            // The register sits in the app of the status register, counted from 0: tank 5 uses
            // index 4. A good poll does not write it here.
            const Register r{h.status.app, kResultArray, static_cast<uint16_t>(tank - 1)};
            SetRegU8(&r, result);
        }
        return result;
    }
    Store(record, reading, GetLocalSeconds());
    LogChanges(record, reading);
    return result;
}

uint8_t CthProtocol::Receive(std::string* answer)
{
    answer->clear();
    // Clears what is left in the receive buffer, or a late answer to the previous try could be
    // taken for this one.
    Purge(kPurgeRxClear);
    if (!WaitForByte('U'))
        return kThNoAnswer;
    answer->push_back('U');
    const uint32_t start = OSAL_get_time_ms();
    const uint32_t limit = m_owner->CopySettings().timeoutMs;
    SetReadTimeout(kCharTimeoutMs);
    // The answer ends at LF, at 63 characters, at the timeout or at a stop. The return value says
    // only that a 'U' came; a text cut short is left to ThCheckAnswer, which misses the CR LF.
    while (answer->size() < kThAnswerMax && OSAL_get_time_ms() - start < limit && !ShouldStop()) {
        const int b = ReadByte();
        // A gap of 20 ms does not end the answer. It only lets the loop look at the time limit and
        // the stop flag again.
        if (b < 0)
            continue;
        // Keeps seven bits before the text is checked, so the CRC is computed over the masked
        // characters: 0xB5 becomes 0x35, '5'.
        answer->push_back(static_cast<char>(b & 0x7F));
        if (answer->back() == '\n')
            break;
    }
    SetReadTimeout(limit);
    return kThOk;
}

void CthProtocol::Store(const ThRecord& r, const ThReading& reading, uint32_t now)
{
    const std::vector<Register>& refs = r.request.refs;
    auto put = [&refs](uint32_t i, const void* value, uint32_t n) {
        // A request file may list fewer than eight references or leave some null; those values are
        // dropped and the others still go out.
        if (i < refs.size() && Present(refs[i]))
            SetRegRaw(&refs[i], value, n);
    };
    // Scanned as a whole number but handed on as a float, so 72 goes out as 72.0.
    const float f = static_cast<float>(reading.f);
    const int32_t error = reading.error;
    const int32_t warning = reading.warning;
    // A gauge that reports an error leaves both level references at their last values, while
    // error, warning and time are still updated. An answer with one level writes -1 to reference
    // 3.
    if (reading.error == 0) {
        put(2, &reading.level1, 4);
        put(3, &reading.level2, 4);
    }
    put(4, &f, 4);
    put(5, &error, 4);
    put(6, &warning, 4);
    put(7, &now, 4);
}

void CthProtocol::LogChanges(const ThRecord& r, const ThReading& reading)
{
    const uint32_t tank = TankOf(r);
    if (tank == 0)
        return;  // no tank of the table: nothing to compare with
    // Only a change is logged: errors 0, 5, 5, 0 give two lines, one for the 5 and one for the
    // clearing. The tables start at 0, so a first reading without error or warning logs nothing.
    const bool errorChanged = reading.error != m_lastError[tank];
    const bool warningChanged = reading.warning != m_lastWarning[tank];
    if (!errorChanged && !warningChanged)
        return;
    CqxAppLog log(NVX_String(m_owner->GetAppDir() != nullptr ? m_owner->GetAppDir() : ""), NVX_String("\\Error.log"),
                  kErrorLogRecords);
    log.Resize(kErrorLogRecords);
    char line[100];
    const int unit = r.request.head.unit;
    if (errorChanged) {
        if (reading.error == 0)
            std::snprintf(line, sizeof line, "Tank %u ID: %d Error Cleared", tank, unit);
        else
            std::snprintf(line, sizeof line, "Tank %u ID: %d Error: %d", tank, unit, reading.error);
        log.Write(line);
        // Error and warning are remembered apart, so a change of one does not log the other again.
        m_lastError[tank] = reading.error;
    }
    if (warningChanged) {
        if (reading.warning == 0)
            std::snprintf(line, sizeof line, "Tank %u ID: %d Warning Cleared", tank, unit);
        else
            std::snprintf(line, sizeof line, "Tank %u ID: %d Warning: %d", tank, unit, reading.warning);
        log.Write(line);
        m_lastWarning[tank] = reading.warning;
    }
}

// ---- Console --------------------------------------------------------------------------------

bool CthProtocol::PassThrough(CthProtocol* gauge, CProtocol* terminal, uint8_t tankApp)
{
    if (gauge == nullptr || terminal == nullptr || terminal->GetOwner() == nullptr || gauge->GetOwner() == nullptr)
        return false;
    // The terminal app's protocol decides whether a console is allowed at all and how it looks:
    // only ProtocolTerminal gets a prompt and an echo.
    const uint8_t mode = terminal->GetOwner()->CopySettings().protocol;
    if (mode != ProtocolQxLocal && mode != ProtocolTerminal)
        return false;
    const bool echo = mode == ProtocolTerminal;
    uint16_t rtsOn = 0, rtsOff = 0, firstByte = 0;
    AppRegisterGet(tankApp, 1, 1, &rtsOn, sizeof rtsOn);
    AppRegisterGet(tankApp, 1, 2, &rtsOff, sizeof rtsOff);
    AppRegisterGet(tankApp, 1, 3, &firstByte, sizeof firstByte);
    // The gauge protocol lets go of its line first.
    const uint8_t hold = kConsoleHold;
    gauge->RegisterSet(0, 6, &hold, RegAccess(1));
    // Run may be in the middle of a poll, so its end is awaited in steps of 50 ms, at most 100 of
    // them.
    for (uint32_t waited = 0; gauge->IsPolling() && waited < kConsoleWaitMs; waited += kSliceMs)
        OSAL_sleep(kSliceMs);
    const CommSettings s = gauge->GetOwner()->CopySettings();
    // The shared pointer keeps the port object alive for the whole console, even if the gauge
    // protocol lets go of it meanwhile.
    std::shared_ptr<CPort> line = gauge->GetPort();
    if (!line && gauge->CreatePort(s.portType) != nullptr)
        line = gauge->GetPort();
    if (line && !line->IsReady()) {
        char name[65] = {};
        // Copies 64 bytes into a zeroed 65, so the name has an end even when the field is full.
        std::memcpy(name, s.portName, 64);
        line->Open(name);
    }
    if (line) {
        line->Configure(s.baudCode, s.dataBits, s.parity, s.stopBits, s.interfaceMode, s.timeoutMs);
        gauge->SetLinePowerOutputs(line.get(), true, s.linePowerMode);
        line->SetPower(true);
    }
    if (echo)
        terminal->WriteString("\r\nBR>");
    std::string collected;
    for (;;) {
        if (terminal->ShouldStop() || gauge->ShouldStop() || !terminal->IsPortReady())
            break;  // the terminal's port failed: the console ends with it
        const int r = terminal->ReadByte();
        // A read that brings nothing goes back to the top, where stop requests and a failed
        // terminal port are noticed.
        if (r < 0)
            continue;
        // The gauge gets seven-bit capitals whatever is typed: "u01?" goes out as "U01?".
        const int c = std::toupper(r & 0x7F);
        if (c == kEsc)
            break;
        if (c == '\r') {
            if (line) {
                const std::string out = collected + "\r";
                line->SetRts(true, rtsOn);
                line->Write(reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
                line->SetRts(false, rtsOff);
                std::string answer;
                // The first byte may take as long as register 1.3 of the tank app says. After it,
                // 150 ms of silence or 1100 bytes end the answer, since the console knows no
                // frame.
                line->SetReadTimeout(firstByte);
                int b = line->ReadByte();
                line->SetReadTimeout(kConsoleGapMs);
                while (b >= 0 && answer.size() < kConsoleAnswerMax) {
                    answer.push_back(static_cast<char>(b));
                    b = line->ReadByte();
                }
                if (!answer.empty())
                    terminal->Write(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<uint32_t>(answer.size()));
            }
            if (echo)
                terminal->WriteString("\r\nBR>");
            collected.clear();
        } else if (c == kBs || c == kDel) {
            if (!collected.empty()) {
                collected.pop_back();
                terminal->WriteByte(kBs);
            }
        } else if (collected.size() < kConsoleLine) {
            // From the 41st character on, input is dropped and not echoed. CR, ESC and the delete
            // keys are handled before this and still work.
            collected.push_back(static_cast<char>(c));
            if (echo)
                terminal->WriteByte(static_cast<uint8_t>(c));
        }
    }
    if (echo && terminal->IsPortReady())
        terminal->WriteString("\n\r Exit Tank Pass Through\n\r");
    // Always given back: the tank app's wait, the line's power, polling.
    AppRegisterSet(tankApp, 1, 3, &firstByte, sizeof firstByte);
    if (line) {
        // Uses the power mode read at the start, so the outputs switched on are the ones switched
        // off, even if the setting changed during the console.
        gauge->SetLinePowerOutputs(line.get(), false, s.linePowerMode);
        line->SetPower(false);
    }
    const uint8_t code = ProtocolTankGauge;
    // Its own protocol code in 0.6 lifts the hold and closes the port, so the next Run starts
    // polling again.
    gauge->RegisterSet(0, 6, &code, RegAccess(1));
    return true;
}
