/*
 * Watches tank levels to find oil transfers, writes a ticket for each one and publishes daily,
 * level, alarm and ticket reports. One shared thread runs RunOilTransferPass, which calls Step on
 * each app; Step reads the inputs on every pass and samples the gauge, detects transfers and
 * schedules reports on the minute. Each tank's state sits in its TransferRecord, part of it saved
 * to a file and the level histories in memory only. The report registers are shared by all tanks,
 * so pending flags queue the reports. Registers and Step work under the app lock, and WriteConfig
 * copies changed records there before writing them unlocked.
 */
#include "oilTransferApp/OilXferApp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/tankApp/TankApp.h"
#include "oilTransferApp/OilXferMath.h"
#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

using namespace ox;

namespace {

constexpr const char* kDefaultOptions = "wait=1.0";
constexpr int kThreadPriority = 21;
constexpr uint8_t kRevision = 2;
constexpr uint32_t kWriteDelayMs = 100;
constexpr uint8_t kTankType = kTankAppType;
constexpr uint32_t kParamSets = 4, kParamFields = 7, kCustom = 3;
// The columns are kF0 to kF6: the average rate that counts as a rise, the steady band while
// rising, the steady band otherwise, the fall rate that starts a transfer, the height above the
// settled level needed for a rise, the number of averages tested and the filter length. The last
// row is the custom set, which SelectParameters fills from the selected one. The fall rate and the
// rise height are not copied and are taken from the custom set.
constexpr float kParamDefaults[kParamSets][kParamFields] = {
    {3, 6, 1, 50, 0.2f, 5, 5},
    {6, 5, 2, 50, 0.2f, 7, 10},
    {9, 4.5f, 7, 50, 0.2f, 10, 20},
    {3, 6, 1, 50, 0.2f, 5, 5},
};
enum { kF0, kF1, kF2, kF3, kF4, kF5, kF6 };
// Report kinds: present flag 251.k, request 251.(20 + k).
constexpr uint8_t kPendingField[4] = {bDailyPending, bLevelPending, bAlarmPending, bTicketPending};

// Atomic because it is set without an app lock while the thread reads it. Zero skips both waits in
// Step.
std::atomic<uint32_t> g_reportPauseMs{700};

ControlAppThread& OilThread()
{
    // Created at first use and never deleted, so it outlasts the apps that attach to it and detach
    // from it, even while the process exits.
    static ControlAppThread* thread = new ControlAppThread(
        "Oil Transfer", kOilXferAppType, kThreadPriority, [] { return RunOilTransferPass(CoperApp::Now()); });
    return *thread;
}

bool Set(const Register& r)
{
    return !IsRegisterNull(&r);
}

// A detection count from a host-written float: 1..20, the set's default
// when it is not a number.
float SaneCount(float v, float fallback)
{
    // NaN must be caught first: std::clamp would pass it on, and SelectParameters later casts the
    // count to an unsigned integer, which is undefined for NaN.
    if (std::isnan(v))
        return fallback;
    return std::clamp(v, 1.0f, 20.0f);
}

template <size_t N>
void Shift(float (&h)[N])
{
    // Histories run from newest to oldest. Copying from the old end keeps entries from being
    // overwritten before they move; entry 0 still holds its former value until the caller stores
    // the new one.
    for (size_t i = N - 1; i > 0; --i)
        h[i] = h[i - 1];
}
template <size_t N>
void Shift(uint32_t (&h)[N])
{
    for (size_t i = N - 1; i > 0; --i)
        h[i] = h[i - 1];
}

float Sum(const float* h, uint32_t n)
{
    // Summed in double so that small level differences are not lost to float rounding.
    double s = 0;
    for (uint32_t i = 0; i < n; ++i)
        s += h[i];
    return static_cast<float>(s);
}

}  // namespace

uint32_t RunOilTransferPass(uint32_t now)
{
    // The thread goes on while any slot holds the type, stepped or not.
    uint32_t found = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        if (GetAppType(slot) != kOilXferAppType)
            continue;
        ++found;
        PinnedApp pin(slot);
        // The slot may have changed between the type check and the pin, so the cast decides
        // whether it is really this class. The pin lasts until the end of the loop body and so
        // covers the whole step.
        auto* app = dynamic_cast<CoilxferApp*>(pin.get());
        if (app == nullptr || app->IsStopped())
            continue;
        app->CycleStart();
        app->Step(now);
        app->CycleEnd();
    }
    return found;
}

CqxBaseApp* CreateOilXferApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CoilxferApp(slot, rowText65, options65);
}

void CoilxferApp::SetOwnThread(bool on)
{
    OilThread().SetOwnThread(on);
}

void CoilxferApp::SetReportPauseMs(uint32_t ms)
{
    g_reportPauseMs.store(ms);
}

// ---- Records ------------------------------------------------------------------------

void OilXferDefaults(TransferRecord& r)
{
    // This also wipes the histories and the flags, so it suits only a new record, not one with a
    // transfer running.
    r = TransferRecord{};
    std::memcpy(r.saved + 3, "OIL", 3);
    r.SetB(bTankNumber, 1);
    r.SetB(bApiAtObs, 1);
    r.SetF(fTemp, 25.0f);
    r.SetF(fApi, 60.0f);
    r.SetF(fBsw, 40.0f);
    r.SetF(fDropLimit, 1.0f);
    r.SetF(fObsTemp, 60.0f);
    r.SetF(fHigh, 90.0f);
    r.SetF(fHighHigh, 95.0f);
    r.SetF(fReset, 88.0f);
    r.SetF(fJumpLimit, 12.0f);
    r.SetL(lStoppedLimit, 360);
    r.SetL(lRecordInterval, 60);
    r.SetL(lSettleTime, 5);
    for (uint32_t s = 0; s < kParamSets; ++s)
        for (uint32_t f = 0; f < kParamFields; ++f)
            r.SetP(s, f, kParamDefaults[s][f]);
    // With a tank app present, the inputs get the registers that SetDefaultInputs computes for
    // tank number 1. Without one they stay unassigned.
    const uint8_t tankApp = FindAppSlot(kTankType, 0);
    if (tankApp < GetAppCount()) {
        const uint8_t arrays[6] = {103, 103, 103, 103, 103, 103};
        const uint16_t index[6] = {0, 3, 1, 4, 5, 2};
        for (uint8_t i = 0; i < 6; ++i)
            r.SetR(i, Register{tankApp, arrays[i], index[i]});
        r.SetR(rError, Register{tankApp, 102, 0});
    }
}

void OilXferClearLoadFields(TransferRecord& r)
{
    // The histories are not saved, so a transfer cannot be resumed from a file. Clearing
    // bInitialised makes the next minute rebuild them with InitHistories before anything is
    // detected.
    for (uint8_t f : {bState, bActive, bInitialised, bActiveBefore})
        r.SetB(f, 0);
    std::memset(r.saved + kLoadClearFrom, 0, kLoadClearTo - kLoadClearFrom);
    r.changed = true;
}

// ---- Construction ------------------------------------------------------------------------

CoilxferApp::CoilxferApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kOilXferAppType;
    m_version = kOilXferVersion;
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("OilXfer", 0, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    {
        AppLockHold lock(this);
        OilXferConfig c{};
        if (ReadFile("\\OilXfer.cfg", &c, sizeof c)) {
            // A file may hold text that fills the whole field, so both strings are terminated
            // before use.
            c.name[sizeof c.name - 1] = 0;
            c.text[sizeof c.text - 1] = 0;
            m_cfg = c;
        } else {
            m_cfg.tankCount = 1;
            m_cfgChanged = true;
        }
        // Sizing comes before the tank files are read: it clamps the count from the file and gives
        // each record its defaults, which then remain for a tank whose file is absent or short.
        ResizeTanks(m_cfg.tankCount);
        for (uint32_t t = 0; t < m_tanks.size(); ++t) {
            char name[32];
            std::snprintf(name, sizeof name, "\\Tank-%u.cfg", t);
            TransferRecord& r = m_tanks[t];
            uint8_t bytes[kOilXferSavedBytes];
            bool old = false;
            if (ReadFile(name, bytes, sizeof bytes, &old))
                std::memcpy(r.saved, bytes, sizeof bytes);
            OilXferClearLoadFields(r);
        }
    }
    // Attached last, because from here on the thread may step the app and needs complete records.
    OilThread().Attach();
}

CoilxferApp::~CoilxferApp()
{
    m_stop.store(1);
    OilThread().Detach(this);
}

// Succeeds only when the full expected length was read; until then buffer is left untouched, so
// callers keep their defaults. A version 1 layout is accepted only for a tank record, recognised
// by its size. A size above the local buffer reads nothing and fails.
bool CoilxferApp::ReadFile(const char* name, void* buffer, uint32_t size, bool* oldLayout)
{
    if (m_appDir == nullptr)
        return false;
    const std::string path = std::string(m_appDir) + name;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint32_t want = size;
    const bool v1 = h.version == 1 && size == kOilXferSavedBytes;
    if (v1)
        want = kOilXferV1Bytes;
    uint8_t bytes[kOilXferSavedBytes] = {};
    const uint32_t got = want <= sizeof bytes ? FileRead(f, bytes, want) : 0;
    FileClose(f);
    if (got != want)
        return false;
    std::memcpy(buffer, bytes, size);  // a version 1 file: the rest zeroed
    if (oldLayout != nullptr)
        *oldLayout = v1;
    return true;
}

bool CoilxferApp::WriteFile(const char* name, const void* buffer, uint32_t size)
{
    if (m_appDir == nullptr || size > kOilXferSavedBytes)
        return false;
    // Header and data go out in one buffer, so a single atomic write replaces the file and no
    // reader meets a header without its data.
    uint8_t bytes[3 + kOilXferSavedBytes];
    const FileHeader3 h{kOilXferAppType, kOilXferVersion};
    std::memcpy(bytes, &h, 3);
    std::memcpy(bytes + 3, buffer, size);
    const std::string path = std::string(m_appDir) + name;
    return FileWriteAtomic(path.c_str(), bytes, 3 + size);
}

// Works in two phases. Under the lock it copies what changed and clears the flags; the slow file
// writes then use the copies. Because a flag is cleared together with its copy, a change made
// during the writing raises it again and is picked up by the next call.
void CoilxferApp::WriteConfig()
{
    OilXferConfig cfg{};
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tanks;
    bool writeCfg = false;
    {
        AppLockHold lock(this);
        cfg = m_cfg;
        writeCfg = m_cfgChanged || m_configChanged != 0;
        m_cfgChanged = false;
        m_configChanged = 0;
        for (uint32_t t = 0; t < m_tanks.size(); ++t) {
            if (!m_tanks[t].changed)
                continue;
            m_tanks[t].changed = false;
            tanks.emplace_back(t, std::vector<uint8_t>(m_tanks[t].saved, m_tanks[t].saved + kOilXferSavedBytes));
        }
    }
    // The block above has already ended its own hold. This gives up one the caller may still have,
    // so that registers stay reachable during the file writes.
    AppLockReleased released(this);
    if (writeCfg && !WriteFile("\\OilXfer.cfg", &cfg, sizeof cfg))
        PrintDebugString("Failed to open/create File %s\n", "OilXfer.cfg");
    for (const auto& [t, bytes] : tanks) {
        char name[32];
        std::snprintf(name, sizeof name, "\\Tank-%u.cfg", t);
        if (!WriteFile(name, bytes.data(), kOilXferSavedBytes))
            PrintDebugString("Failed to open/create File %s\n", name + 1);
    }
}

// Takes any number and brings it within 1 and kOilXferMaxTanks, so a request for 0 leaves one
// tank. An unchanged count returns early and disturbs nothing. Otherwise existing settings are
// kept, new tanks get defaults, and all tanks lose a running transfer because the shared report
// registers are wiped. Resizing can move the records, so a reference to one must not be held
// across this call.
void CoilxferApp::ResizeTanks(uint32_t n)
{
    AppLockHold lock(this);
    n = std::clamp<uint32_t>(n, 1, kOilXferMaxTanks);
    if (n == m_tanks.size())
        return;
    const size_t old = m_tanks.size();
    m_tanks.resize(n);
    for (size_t t = old; t < n; ++t)
        OilXferDefaults(m_tanks[t]);
    for (TransferRecord& r : m_tanks)
        OilXferClearLoadFields(r);
    m_cfg.tankCount = static_cast<uint8_t>(n);
    std::memset(m_r251, 0, sizeof m_r251);
    std::memset(m_r252, 0, sizeof m_r252);
    std::memset(m_r253, 0, sizeof m_r253);
    std::memset(m_r254, 0, sizeof m_r254);
    // The memset cleared the level report interval as well; 5 means a level report every fifth
    // minute.
    m_r253[12] = 5;
    ScheduleWriteCfg(this, kWriteDelayMs);
}

int CoilxferApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}
int CoilxferApp::GetName(char* out65)
{
    return ControlAppName(*this, m_cfg.name, sizeof m_cfg.name, out65);
}
int CoilxferApp::SetName(const char* text) { return StoreText(m_cfg.name, text); }
bool CoilxferApp::GetText(char* out) { return CopyText(m_cfg.text, out) > 0; }
int CoilxferApp::SetText(const char* text) { return StoreText(m_cfg.text, text); }

// ---- Registers ----------------------------------------------------------------------

namespace {

// The number of tanks (a write resizes the tank arrays).
constexpr uint8_t kTankCountArray = 255;

struct Place {
    int type = RegTypeInvalid;
    uint32_t size = 0;
};

Place ArrayPlace(uint8_t array)
{
    // Tank arrays repeat in blocks of kOilXferKinds: the quotient is the tank and the remainder
    // the kind of value. The type is given even for a tank that does not exist; RegisterField is
    // what refuses the access.
    if (array < 234) {
        const uint32_t k = array % kOilXferKinds;
        if (k <= 5)
            return {kOilXferKinds_[k].type, kOilXferKinds_[k].size};
        if (k == 11)
            return {RegTypeULONG, 4};
        return {RegTypeFLOAT, 4};
    }
    switch (array) {
    case 245: case 254: return {RegTypeULONG, 4};
    case 251: case kTankCountArray: return {RegTypeUCHAR, 1};
    case 252: return {RegTypeFLOAT, 4};
    case 253: return {RegTypeUINT, 2};
    default: return {};
    }
}

}  // namespace

int CoilxferApp::RegisterType(uint8_t array, uint16_t)
{
    return ArrayPlace(array).type;
}

int CoilxferApp::RegisterSize(uint8_t array, uint16_t)
{
    return static_cast<int>(ArrayPlace(array).size);
}

// Where a register's value lives, read and written alike: null when there
// is no such register; changed (when given) names the flag a write sets
// (null: a write is not stored with the tanks).
uint8_t* CoilxferApp::RegisterField(uint8_t array, uint16_t index, bool** changed)
{
    // The flag stays null for the histories and the report registers, which live in memory only,
    // so writing them causes no file write.
    bool* flag = nullptr;
    uint8_t* field = nullptr;
    if (array < 234) {
        const uint32_t t = array / kOilXferKinds, k = array % kOilXferKinds;
        if (t >= m_tanks.size())
            return nullptr;
        TransferRecord& r = m_tanks[t];
        if (k <= 5) {
            const int off = OilXferOffset(k, index);
            if (off >= 0) {
                field = r.saved + off;
                flag = &r.changed;
            }
        } else if (k == 12) {
            if (index < kParamSets * kParamFields) {
                field = r.saved + kParamOffset + 4 * index;
                flag = &r.changed;
            }
        } else if (index < kOilXferHistory) {
            // Kinds 6 to 10 pick one of these arrays in this order. Kind 11 holds times, not
            // floats, and so is taken separately.
            float* h[5] = {r.filtered2, r.filtered1, r.raw1, r.rate, r.avgRate};
            field = k == 11 ? reinterpret_cast<uint8_t*>(&r.times[index])
                            : reinterpret_cast<uint8_t*>(&h[k - 6][index]);
        }
    } else {
        switch (array) {
        case 245:
            if (index < 17) {
                // The header exists once, in the first tank's record, and CloseTicket copies it
                // into the ticket of whichever tank finishes. ResizeTanks keeps at least one tank,
                // so element 0 is there.
                field = m_tanks[0].saved + kHeaderOffset + 4 * index;
                flag = &m_tanks[0].changed;
            }
            break;
        case 251: field = index < 34 ? &m_r251[index] : nullptr; break;
        case 252: field = index < 71 ? reinterpret_cast<uint8_t*>(&m_r252[index]) : nullptr; break;
        case 253: field = index < 28 ? reinterpret_cast<uint8_t*>(&m_r253[index]) : nullptr; break;
        case 254: field = index < 32 ? reinterpret_cast<uint8_t*>(&m_r254[index]) : nullptr; break;
        default: break;
        }
    }
    if (changed != nullptr)
        *changed = flag;
    return field;
}

int CoilxferApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this);
    if (!lock)
        return 0;
    if (array == kTankCountArray)
        return index == 0 ? RegPutValue(out, access, m_cfg.tankCount) : 0;
    const uint8_t* field = RegisterField(array, index, nullptr);
    return field != nullptr ? RegPut(out, access, field, ArrayPlace(array).size) : 0;
}

int CoilxferApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    const Place p = ArrayPlace(array);
    // The caller's buffer must hold the whole value; a shorter one is refused, as the copy below
    // takes the full size. The result is the number of bytes taken, or 0 when refused.
    if (in == nullptr || p.size == 0 || access.size < p.size)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    if (array == kTankCountArray) {
        if (index != 0)
            return 0;
        ResizeTanks(ValueAt<uint8_t>(in));
        // ResizeTanks does not raise this flag itself, and without it WriteConfig would leave the
        // new count out of the file.
        m_cfgChanged = true;
        ScheduleWriteCfg(this, kWriteDelayMs);
        return static_cast<int>(p.size);
    }
    bool* changed = nullptr;
    uint8_t* field = RegisterField(array, index, &changed);
    if (field == nullptr)
        return 0;
    std::memcpy(field, in, p.size);
    // The write only marks the record. Step sees the mark on its next pass and schedules the file
    // write, so several writes in a row end up in one.
    if (changed != nullptr)
        *changed = true;
    return static_cast<int>(p.size);
}

// ---- The second ----------------------------------------------------------------------

bool CoilxferApp::AnyReportPresent() const
{
    return m_r251[0] || m_r251[1] || m_r251[2] || m_r251[3];
}

// One pass over all tanks. Inputs, alarms and waiting reports are handled every time; gauge
// sampling and detection run only when the time has second 0, and the contract day and drop checks
// only when the minute is 0 too. The order within a tank matters: detection needs the fresh
// reading, and scheduling needs the outcome of detection.
void CoilxferApp::Step(uint32_t now)
{
    AppLockHold lock(this);
    if (!lock)
        return;
    PackedDateTime pd{};
    SecondsToPackedDate(&pd, now);
    const bool minute = pd.second == 0;
    const bool hourly = minute && pd.minute == 0;
    const uint32_t pause = g_reportPauseMs.load();
    if (AnyReportPresent()) {
        if (pause != 0) {
            // Reports of the previous pass stay up for the pause, with the lock released so that a
            // host can read them. Clearing the present flags afterwards frees the registers for
            // the next tank in the queue.
            AppLockReleased released(this);
            OSAL_sleep(pause);
        }
        std::memset(m_r251, 0, 4);
    }
    bool anyActive = false;
    for (uint32_t t = 0; t < m_tanks.size(); ++t) {
        TransferRecord& r = m_tanks[t];
        const bool last = t + 1 == m_tanks.size();
        SetDefaultInputs(r);
        if (r.B(bEnabled) == 0) {
            // A disabled tank never reaches ScheduleReports, where the last tank restarts the
            // interval counter, so that is done here.
            if (minute && m_r253[13] >= m_r253[12] && last)
                m_r253[13] = 0;
            r.SetB(bActive, 0);
            continue;
        }
        ReadAuxInputs(r);
        CheckLevelAlarms(r);
        // Cleared on every pass, so a record is due for one pass only.
        r.SetB(bRecordDue, 0);
        if (minute) {
            r.SetL(lLastMinute, now);
            ReadGauge(r);
            CountRunTime(r);
            // Comes after ReadGauge, whose level fills the histories, and before DetectTransfer,
            // which computes rates from them.
            if (r.B(bInitialised) == 0)
                InitHistories(r, now);
            DetectTransfer(r);
            ScheduleReports(r, t);
            if (hourly) {
                CloseContractDay(r, now);
                HourlyDropCheck(r);
            }
        }
        // Runs on every pass, not just on the minute, because a tank may have to wait several
        // passes for the shared registers.
        MakeReports(r, t, now);
        anyActive = anyActive || r.B(bActive) != 0;
        // The lock is released here, so another thread may resize the tanks. The record is not
        // used after this point, and the loop reads the size again.
        if (t == 0 && AnyReportPresent() && pause != 0) {
            AppLockReleased released(this);
            WaitTOS(0);
        }
    }
    if (!anyActive && m_headerPending && !m_tanks.empty()) {
        // Once no tank is transferring, the header entries 4 to 16 are cleared so that they do not
        // carry over into the next ticket. Entries 0 to 3 stay.
        std::memset(m_tanks[0].saved + kHeaderOffset + 16, 0, 4 * 13);
        m_headerPending = false;
    }
    bool changed = m_cfgChanged || m_configChanged != 0;
    for (const TransferRecord& r : m_tanks)
        changed = changed || r.changed;
    if (changed)
        ScheduleWriteCfg(this, kWriteDelayMs);
}

// A command that clears itself once carried out; without a tank app it stays set and is tried
// again on the next pass. Tank number 3 gives n = 2 and base 12: levels 103.12 and 103.13,
// temperature 103.14, volumes 103.15 and 103.16, room 103.17 and error 102.8.
void CoilxferApp::SetDefaultInputs(TransferRecord& r)
{
    if (r.B(bDefaultInputs) != 1 || r.B(bTankNumber) == 0)
        return;  // without a tank ("none") the command waits
    const uint8_t app = FindAppSlot(kTankType, 0);
    if (app >= GetAppCount())
        return;
    const uint16_t n = static_cast<uint16_t>(r.B(bTankNumber) - 1);
    const uint16_t base = static_cast<uint16_t>(6 * n);
    r.SetR(rLevel1, Register{app, 103, base});
    r.SetR(rVolume1, Register{app, 103, static_cast<uint16_t>(base + 3)});
    r.SetR(rLevel2, Register{app, 103, static_cast<uint16_t>(base + 1)});
    r.SetR(rVolume2, Register{app, 103, static_cast<uint16_t>(base + 4)});
    r.SetR(rRoom, Register{app, 103, static_cast<uint16_t>(base + 5)});
    r.SetR(rTemp, Register{app, 103, static_cast<uint16_t>(base + 2)});
    r.SetR(rError, Register{app, 102, static_cast<uint16_t>(4 * n)});
    r.SetB(bDefaultInputs, 0);
    r.changed = true;
}

namespace {

void UpdateCapacity(TransferRecord& r)
{
    // Capacity is what is in the tank plus the room left: volumes 60 and 10 with room 30 give 100,
    // so the tank is 70 percent full.
    const float filled = r.F(fVolume1) + r.F(fVolume2);
    const float capacity = filled + r.F(fRoom);
    r.SetF(fCapacity, capacity);
    // An empty table (capacity 0) is 0 percent full.
    const float percent = capacity != 0.0f ? filled / capacity * 100.0f : 0.0f;
    r.SetF(fPercent, std::isfinite(percent) ? percent : 0.0f);
}

}  // namespace

void CoilxferApp::ReadAuxInputs(TransferRecord& r)
{
    const Register bsw = r.R(rBsw);
    // An unassigned input counts as valid, and the value set by hand stays in use. The separate
    // set flag tells the ticket code whether to average samples.
    if (!Set(bsw)) {
        r.SetB(bBswValid, 1);
        r.SetB(bBswSet, 0);
    } else {
        const float v = GetRegFloat(&bsw);
        r.SetF(fBsw, v);
        r.SetB(bBswValid, v >= 0.0f ? 1 : 0);
        r.SetB(bBswSet, 1);
    }
    const Register day = r.R(rDay);
    if (Set(day))
        r.SetF(fDay, GetRegFloat(&day));
    r.SetF(fSupply, GetSupplyVoltage(this));
    const Register density = r.R(rDensity);
    if (!Set(density)) {
        r.SetB(bDensityFlag, 1);
        r.SetB(bDensitySet, 0);
    } else {
        const float v = GetRegFloat(&density);
        r.SetB(bDensitySet, 1);
        // The same field holds a density when this input is assigned and a gravity when it is not.
        // Code that reads it must check bDensitySet first, as CloseTicket does.
        r.SetF(fApi, v);
        r.SetB(bDensityFlag, v > 990.0f && v < 1150.0f ? 1 : 0);
    }
    const std::pair<uint8_t, uint8_t> bytes[] = {
        {rRun, bRun}, {rAux, bAux}, {rContractHour, bContractHour}, {rStatusA, bStatusA}, {rStatusB, bStatusB}};
    for (auto [input, field] : bytes) {
        const Register reg = r.R(input);
        // Unassigned inputs are skipped, so a value written through the registers survives.
        if (Set(reg))
            r.SetB(field, GetRegU8(&reg));
    }
    UpdateCapacity(r);
}

// The gap down to fReset gives hysteresis. With the defaults 90, 95 and 88, a tank at 92 percent
// raises the high alarm, keeps it at 89 and drops it at 87. A tank that goes straight to 96 raises
// only the high-high bit. Falling below fReset clears both.
void CoilxferApp::CheckLevelAlarms(TransferRecord& r)
{
    const float percent = r.F(fPercent);
    if (percent > r.F(fHighHigh)) {
        r.SetStatus(kStHighHigh, true);
    } else if (percent > r.F(fHigh)) {
        r.SetStatus(kStHigh, true);
    } else if (percent < r.F(fReset)) {
        r.SetStatus(kStHigh | kStHighHigh, false);
    }
    r.SetStatus(kStInput, r.B(bStatusA) != 0 || r.B(bStatusB) != 0);
}

void CoilxferApp::ReadGauge(TransferRecord& r)
{
    r.SetL(lReads, r.L(lReads) + 1);
    const Register levelInput = r.R(rLevel1);
    const Register errorInput = r.R(rError);
    const float L = GetRegFloat(&levelInput);
    const int16_t E = GetRegI16(&errorInput);
    r.SetW(wError, static_cast<uint16_t>(E));
    // Any other reading leaves the last good levels and volumes in place, so a gauge fault or a
    // zero is not taken for a sudden fall by DetectTransfer.
    if (L > 0.0f && E == 0) {
        r.SetB(bNegative, 0);
        r.SetL(lGoodReads, r.L(lGoodReads) + 1);
        WatchLevelJump(r, L);
        r.SetF(fGaugeStatus, 0.0f);
        r.SetF(fLevel1, L);
        const Register v1 = r.R(rVolume1), l2 = r.R(rLevel2), v2 = r.R(rVolume2), room = r.R(rRoom);
        r.SetF(fVolume1, GetRegFloat(&v1));
        r.SetF(fLevel2, GetRegFloat(&l2));
        r.SetF(fVolume2, GetRegFloat(&v2));
        if (Set(room))
            r.SetF(fRoom, GetRegFloat(&room));
        UpdateCapacity(r);
        // Production is what is in the tank now plus what left today, less the stock at the start
        // of the day: 75 + 40 - 100 = 15. It is held at 0 so that gauge noise does not show as
        // negative production.
        const float oil = std::max(0.0f, r.F(fVolume1) + r.F(fOilDay) - r.F(fOilInventory));
        const float water = std::max(0.0f, r.F(fVolume2) + r.F(fWaterDay) - r.F(fWaterInventory));
        r.SetF(fOilProd, oil);
        r.SetF(fWaterProd, water);
        r.SetF(fTotalProd, oil + water);
    } else {
        if (L < 0.0f) {
            r.SetB(bNegative, 1);
            r.SetF(fGaugeStatus, -1.0f);
        } else {
            r.SetB(bNegative, 0);
            r.SetL(lGoodReads, r.L(lGoodReads) + 1);
        }
        if (E != 0) {
            r.SetW(wLastError, static_cast<uint16_t>(E));
            r.SetL(lGaugeErrors, r.L(lGaugeErrors) + 1);
            r.SetF(fGaugeStatus, static_cast<float>(E));
        }
    }
    const Register temp = r.R(rTemp);
    if (Set(temp)) {
        const float v = GetRegFloat(&temp);
        // Zero or negative temperatures are ignored and the previous one stays.
        if (v > 0.0f)
            r.SetF(fTemp, v);
    }
}

// Raises the jump alarm once per event, not once per reading. With a limit of 12 and a filtered
// level near 50, a reading of 80 raises it and is kept as the suspect. A following 52 differs from
// that suspect by 28, so it only becomes the new one; the next 52 agrees and ends the hold. Two
// consistent readings are thus needed before another alarm can be raised.
void CoilxferApp::WatchLevelJump(TransferRecord& r, float level)
{
    if (r.B(bInitialised) == 0) {
        r.SetB(bJumpHold, 0);
        return;
    }
    const float limit = r.F(fJumpLimit);
    const float d = std::fabs(level - r.filtered1[0]);
    if (d > limit) {
        if (r.B(bJumpHold) == 0) {
            r.SetStatus(kStJump, true);
            r.SetB(bJumpHold, 1);
        }
        r.SetF(fSuspect, level);
    } else if (r.B(bJumpHold) != 0 && std::fabs(level - r.F(fSuspect)) > limit) {
        r.SetF(fSuspect, level);
    } else {
        r.SetB(bJumpHold, 0);
    }
}

void CoilxferApp::CountRunTime(TransferRecord& r)
{
    // Called once a minute, so each count is in minutes. CloseContractDay resets both, which makes
    // the stopped limit a total for the contract day and not one unbroken stop.
    if (r.B(bRun) != 0)
        r.SetL(lRunMinutes, r.L(lRunMinutes) + 1);
    else
        r.SetL(lStoppedMinutes, r.L(lStoppedMinutes) + 1);
    const bool stopped = r.L(lStoppedMinutes) > r.L(lStoppedLimit);
    r.SetB(bStoppedAlarm, stopped ? 1 : 0);
    r.SetStatus(kStStopped, stopped);
    // Added in double, so two large counts cannot wrap around.
    const double run = r.L(lRunMinutes), all = run + r.L(lStoppedMinutes);
    r.SetF(fRunPercent, all > 0 ? static_cast<float>(run / all * 100.0) : 0.0f);
}

void CoilxferApp::CloseContractDay(TransferRecord& r, uint32_t now)
{
    const uint8_t state = DailyHourAt(now, r.B(bContractHour), r.B(bContractState));
    r.SetB(bContractState, state);
    // Only state 1 closes the day. The state is stored first because the next call needs it.
    if (state != 1)
        return;
    r.SetF(fPrevDay, r.F(fDay));
    r.SetF(fDay, 0.0f);
    r.SetL(lPrevRunMinutes, r.L(lRunMinutes));
    r.SetL(lRunMinutes, 0);
    r.SetL(lStoppedMinutes, 0);
    const bool active = r.B(bActive) != 0;
    // During a transfer the opening volume is carried over, since CloseTicket later books the
    // whole ticket to the new day. Opened at 200 and closed at 120, the new day shows 120 + 80 -
    // 200 = 0; carrying over 150 from mid-transfer would show 50 that was never produced.
    const float oilNow = active ? r.F(fOpenVolume1) : r.F(fVolume1);
    const float waterNow = active ? r.F(fOpenVolume2) : r.F(fVolume2);
    r.SetF(fOilPrevDay, r.F(fOilDay));
    r.SetF(fWaterPrevDay, r.F(fWaterDay));
    // Must be worked out before the day totals and inventories below are replaced, because it uses
    // their old values.
    const float oil = r.F(fOilDay) + oilNow - r.F(fOilInventory);
    const float water = r.F(fWaterDay) + waterNow - r.F(fWaterInventory);
    r.SetF(fOilProdPrev, oil);
    r.SetF(fWaterProdPrev, water);
    r.SetF(fTotalProdPrev, oil + water);
    r.SetF(fOilInventory, oilNow);
    r.SetF(fWaterInventory, waterNow);
    r.SetF(fOilDay, 0.0f);
    r.SetF(fWaterDay, 0.0f);
    r.changed = true;
    r.SetB(bDailyPending, 1);
    m_r251[20] = 1;
}

void CoilxferApp::HourlyDropCheck(TransferRecord& r)
{
    const uint8_t state = r.B(bState);
    // Catches a loss that no ticket explains: the level fell by more than the limit since the last
    // hour, no transfer is running and none closed in that hour. From 50.0 to 48.5 with limit 1.0
    // gives 49.5 < 50.0, a drop.
    const bool drop = r.F(fLevel1) + r.F(fDropLimit) < r.F(fHourLevel1) && state <= 1 && r.B(bClosedInHour) == 0;
    r.SetB(bHourlyDrop, drop ? 1 : 0);
    r.SetStatus(kStHourlyDrop, drop);
    // The reference moves every hour, alarm or not, so a slow loss is judged hour by hour.
    r.SetF(fHourLevel1, r.F(fLevel1));
    r.SetB(bClosedInHour, 0);
}

void CoilxferApp::ScheduleReports(TransferRecord& r, uint32_t t)
{
    const bool last = t + 1 == m_tanks.size();
    // Counted on the first tank and reset on the last, so all tanks of one pass compare the same
    // value and report in the same minute.
    if (t == 0)
        ++m_r253[13];
    if (m_r253[13] >= m_r253[12]) {
        m_r251[21] = 1;
        r.SetB(bLevelPending, 1);
        if (last)
            m_r253[13] = 0;
    }
    // Any status bit asks for an alarm report each minute. Bits that MakeReports does not clear,
    // such as the level alarms, therefore repeat until their cause is gone.
    if (r.W(wStatus) != 0) {
        m_r251[22] = 1;
        r.SetB(bAlarmPending, 1);
    }
    r.SetL(lSinceRecord, r.L(lSinceRecord) + 1);
    if (r.L(lSinceRecord) >= r.L(lRecordInterval)) {
        r.SetL(lSinceRecord, 0);
        r.SetB(bRecordDue, 1);
    }
    if (r.B(bActive) != 0) {
        r.SetB(bRecordDue, 1);
        r.SetB(bActiveBefore, 1);
    } else if (r.B(bActiveBefore) != 0) {
        r.SetB(bTicketPending, 1);
        m_r251[23] = 1;
        r.SetL(lSinceRecord, 0);
        r.SetB(bActiveBefore, 0);
    }
}

// Copies a tank's values into the shared registers of a report kind when it is requested, pending
// for this tank and not occupied. With two tanks pending, the first publishes now and the second
// finds the present flag up; Step clears it on the next pass and the second follows. The request
// is dropped with the last tank's report, so earlier tanks are not cut off.
void CoilxferApp::MakeReports(TransferRecord& r, uint32_t t, uint32_t now)
{
    const bool last = t + 1 == m_tanks.size();
    const auto tankNo = static_cast<uint16_t>(r.B(bTankNumber));
    for (uint8_t k = 0; k < 4; ++k) {
        if (m_r251[20 + k] == 0 || m_r251[k] != 0 || r.B(kPendingField[k]) == 0)
            continue;
        float* f = m_r252;
        uint16_t* w = m_r253;
        uint32_t* l = m_r254;
        uint8_t* b = m_r251;
        switch (k) {
        case 0: {
            w[16] = 4;
            w[7] = tankNo;
            f[17] = r.F(fLevel1);
            // A negative gauge level makes the kept volume meaningless, so the report shows -999
            // in its place.
            f[18] = r.B(bNegative) != 0 ? -999.0f : r.F(fVolume1);
            // Capped at 127 so the count also reads correctly as a signed byte.
            b[16] = static_cast<uint8_t>(std::min<uint32_t>(r.L(lGaugeErrors), 127));
            f[19] = r.F(fTemp);
            f[20] = r.F(fLevel2);
            f[21] = r.F(fPrevDay);
            f[22] = r.F(fSupply);
            w[8] = r.W(wError);
            f[23] = r.L(lReads) != 0 ? static_cast<float>(100.0 * r.L(lGoodReads) / r.L(lReads)) : 0.0f;
            b[14] = r.B(bBswValid);
            b[15] = r.B(bDensityFlag);
            b[17] = static_cast<uint8_t>(std::min<uint32_t>(r.W(wTickets), 127));
            l[18] = r.L(lHostValue);
            f[24] = r.F(fVolume2);
            f[25] = r.F(fOilPrevDay);
            f[46] = r.F(fWaterPrevDay);
            f[47] = r.F(fOilProdPrev);
            f[48] = r.F(fWaterProdPrev);
            f[49] = r.F(fTotalProdPrev);
            l[21] = now;
            // The daily report closes the counting period, so the counters restart after they have
            // been copied.
            r.SetW(wLastError, 0);
            r.SetW(wTickets, 0);
            r.SetL(lGaugeErrors, 0);
            r.SetL(lGoodReads, 0);
            r.SetL(lReads, 0);
            break;
        }
        case 1:
            w[14] = 2;
            w[4] = tankNo;
            f[7] = r.F(fLevel1);
            f[8] = r.F(fVolume1);
            f[9] = r.F(fTemp);
            f[10] = r.F(fLevel2);
            f[12] = r.F(fDay);
            f[13] = r.F(fPrevDay);
            f[15] = r.F(fSupply);
            w[6] = r.W(wError);
            b[12] = r.B(bRun);
            f[16] = r.F(fRunPercent);
            b[10] = r.B(bBswValid);
            b[11] = r.B(bDensityFlag);
            b[13] = r.B(bAux);
            l[20] = now;
            break;
        case 2:
            w[15] = 2;
            w[0] = r.W(wStatus);
            w[1] = tankNo;
            f[0] = r.F(fLevel1);
            f[1] = r.F(fVolume1);
            f[2] = r.F(fTemp);
            f[3] = r.F(fLevel2);
            b[6] = r.B(bStatusA);
            b[7] = r.B(bStatusB);
            w[2] = r.W(wError);
            f[4] = r.F(fSupply);
            b[8] = r.B(bRun);
            f[5] = r.F(fRunPercent);
            b[4] = r.B(bBswValid);
            b[5] = r.B(bDensityFlag);
            b[9] = r.B(bAux);
            l[19] = now;
            // These bits mark events and are finished once reported. The level, input and stopped
            // bits describe conditions and are cleared where those are checked.
            r.SetStatus(kStTransfer | kStCompleted | kStHourlyDrop | kStJump, false);
            break;
        default: {
            w[17] = 2;
            const uint32_t open = r.L(lOpenTime);
            // Keeps this value different from the previous ticket's when two transfers opened in
            // the same minute: a second 1000 is reported as 1001.
            l[0] = open == l[0] ? open + 1 : open;
            w[11] = tankNo;
            l[1] = r.L(lCloseTime);
            w[10] = static_cast<uint16_t>(r.L(lTransferType));
            l[2] = r.L(lHostValue);
            l[3] = r.L(lHdr2);
            l[4] = r.L(lHdr5);
            l[5] = r.L(lHdr9);
            l[6] = r.L(lHdr10);
            l[7] = r.L(lHdr8);
            l[8] = r.L(lTicketCount);
            l[9] = r.L(lHdr11);
            l[10] = r.L(lHdr12);
            l[11] = r.L(lHdr6);
            l[12] = r.L(lHdr3);
            l[17] = r.L(lHdr7);
            b[18] = r.B(bStatusA);
            b[19] = r.B(bStatusB);
            const uint8_t fields[20] = {tOpenTemp, tCloseTemp, tAvgTemp, tApi60,     tBsw,  tOpenLevel1, tCloseLevel1,
                                        tFall1,    tNsv,       tGsv,     tGross,     tWater};
            // Only the first 12 entries are filled. They go to 252.26 to 252.37, and the lines
            // below continue from 38.
            for (uint8_t i = 0; i < 12; ++i)
                f[26 + i] = r.T(fields[i]);
            f[38] = r.F(fObsTemp);
            f[39] = r.T(tCtl);
            f[40] = r.T(tOpenLevel2);
            f[41] = r.T(tCloseLevel2);
            f[42] = f[43] = 0.0f;
            f[44] = r.T(tFall2);
            f[45] = r.T(tTotal);
            break;
        }
        }
        m_r251[k] = 1;
        r.SetB(kPendingField[k], 0);
        if (last)
            m_r251[20 + k] = 0;
    }
}

// ---- Detection and tickets -------------------------------------------------------------

void CoilxferApp::InitHistories(TransferRecord& r, uint32_t now)
{
    // A flat history at the current level gives a rate of 0, so the start is not mistaken for a
    // transfer. The times are set 60 seconds apart, so rates have a full time span from the first
    // sample.
    for (uint32_t i = 0; i < kOilXferHistory; ++i) {
        r.filtered1[i] = r.raw1[i] = r.F(fLevel1);
        r.filtered2[i] = r.F(fLevel2);
        r.times[i] = now - 60 * i;
        r.rate[i] = r.avgRate[i] = 0.0f;
    }
    r.SetF(fSettled1, r.F(fLevel1));
    r.SetF(fPrevLevel1, r.F(fLevel1));
    r.SetF(fSettled2, r.F(fLevel2));
    // Today's production is counted from the stock found at this moment.
    r.SetF(fOilInventory, r.F(fVolume1));
    r.SetF(fWaterInventory, r.F(fVolume2));
    r.SetB(bState, 0);
    r.SetB(bInitialised, 1);
}

namespace {

struct Params {
    float f0, f1, f2, f5, f6;
    uint32_t n1, k, m;
};

// The custom set takes the selected set's values; counts a host wrote
// out of range are brought within 1..20.
Params SelectParameters(TransferRecord& r)
{
    // A set number above the last one selects the custom set, which is then used as it stands.
    const uint32_t set = std::min<uint32_t>(r.B(bParamSet), kCustom);
    if (set < kCustom)
        for (uint32_t f : {kF0, kF1, kF2, kF5, kF6})
            r.SetP(kCustom, f, r.P(set, f));
    r.SetP(kCustom, kF5, SaneCount(r.P(kCustom, kF5), kParamDefaults[set][kF5]));
    r.SetP(kCustom, kF6, SaneCount(r.P(kCustom, kF6), kParamDefaults[set][kF6]));
    r.SetF(fRise, r.P(kCustom, kF4));
    r.SetF(fFall, r.P(kCustom, kF3));
    Params p{r.P(kCustom, kF0), r.P(kCustom, kF1), r.P(kCustom, kF2), r.P(kCustom, kF5), r.P(kCustom, kF6), 0, 0, 0};
    p.n1 = static_cast<uint32_t>(p.f5);
    // The sums take k entries, while m is an index and must stay below the history length. A
    // length of 4.5 gives k = 5 and m = 4; a length of 5 gives 5 for both.
    p.k = std::min<uint32_t>(static_cast<uint32_t>(std::ceil(p.f6)), kOilXferHistory);
    p.m = std::min<uint32_t>(static_cast<uint32_t>(p.f6), kOilXferHistory - 1);
    return p;
}

// The slope of the filtered level in thousandths of a level unit per minute: a fall of 0.5 over 5
// minutes is -100, beyond the default fall limit of 50. The subtraction is done in double, so a
// clock set back gives a negative span and a rate of 0, not a huge unsigned number.
float RateOver(const TransferRecord& r, uint32_t m)
{
    const double minutes = (static_cast<double>(r.L(lLastMinute)) - r.times[m]) / 60.0;
    if (!(minutes > 0.0))
        return 0.0f;  // no time between the samples: no rate
    return static_cast<float>((r.filtered1[0] - r.filtered1[m]) / minutes * 1000.0);
}

void SampleLevels(TransferRecord& r, const Params& p)
{
    const float l1 = r.F(fLevel1), l2 = r.F(fLevel2);
    r.SetF(fChange, l1 - r.F(fPrevLevel1));
    r.SetF(fPrevLevel1, l1);
    Shift(r.raw1);
    r.raw1[0] = l1;
    // The new reading is averaged with earlier filtered values: five at 50.0 and a reading of 49.4
    // give 299.4 / 6 = 49.9 for length 5. Both sums must be taken before the shift, which would
    // count the newest value twice.
    const float f1 = (l1 + Sum(r.filtered1, p.k)) / (p.f6 + 1.0f);
    const float f2 = (l2 + Sum(r.filtered2, p.k)) / (p.f6 + 1.0f);
    Shift(r.filtered1);
    Shift(r.filtered2);
    Shift(r.times);
    r.filtered1[0] = f1;
    r.filtered2[0] = f2;
    r.times[0] = r.L(lLastMinute);
    // Only makes space. CalcRates stores the new rate; while transferring it leaves the average
    // alone, which then repeats the previous one.
    Shift(r.rate);
    Shift(r.avgRate);
}

void CalcAverageRate(TransferRecord& r, const Params& p)
{
    r.rate[0] = RateOver(r, p.m);
    r.avgRate[0] = Sum(r.rate, p.k) / p.f6;
}

void Bands(TransferRecord& r, float band)
{
    r.SetF(fUpper, band);
    r.SetF(fLower, -band);
}

void FillFiltered1(TransferRecord& r, float v)
{
    std::fill(std::begin(r.filtered1), std::end(r.filtered1), v);
}

void CalcRates(TransferRecord& r, const Params& p)
{
    switch (r.B(bState)) {
    case 1:
        Bands(r, p.f1);
        CalcAverageRate(r, p);
        break;
    case 2:
        // The limits are crossed on purpose. No average can be at least 1 and at most -1, so a
        // tank in state 2 is never steady and leaves that state only through the fall check.
        r.SetF(fUpper, -1.0f);
        r.SetF(fLower, 1.0f);
        // While transferring, the raw change of the last minute is used, as it shows the end of
        // the fall sooner than the filtered rate.
        r.rate[0] = r.F(fChange) * 1000.0f;
        break;
    case 3: {
        const uint32_t settle = r.L(lSettleTime);
        // A close time later than the current one counts as 0 minutes, which keeps the unsigned
        // difference from wrapping and ending the wait at once.
        const uint32_t since = r.L(lLastMinute) >= r.L(lCloseTime) ? (r.L(lLastMinute) - r.L(lCloseTime)) / 60 : 0;
        if (since >= settle) {
            r.SetB(bSettleElapsed, 1);
            // The flat history also makes the rate computed below 0, so the fall check does not
            // open a new ticket in the pass that closes this one.
            FillFiltered1(r, r.F(fPrevLevel1));
        }
        Bands(r, 3.0f * p.f2);
        CalcAverageRate(r, p);
        // Replaces the rate just stored: the averages keep the usual window, while the fall check
        // looks across the settling time.
        r.rate[0] = RateOver(r, std::min<uint32_t>(settle, kOilXferHistory - 1));
        break;
    }
    default:
        Bands(r, p.f2);
        CalcAverageRate(r, p);
        break;
    }
}

}  // namespace

float CoilxferApp::VolumeOrLevel(const TransferRecord& r, float level)
{
    // When no volume can be had, the level itself is returned, so a ticket still shows a
    // difference, in level units. The tank number must not be 0, as 1 is subtracted below;
    // OpenTicket and CloseTicket return early in that case.
    const uint8_t slot = FindAppSlot(kTankType, 0);
    if (slot >= GetAppCount())
        return level;
    PinnedApp pin(slot);
    auto* tank = dynamic_cast<CtankApp*>(pin.get());
    float v = 0.0f;
    // Taken as a register access takes it; refused: as without the app.
    if (tank == nullptr || !tank->CalcVolume(static_cast<uint32_t>(r.B(bTankNumber) - 1), level, &v))
        return level;
    return v;
}

// Runs once a minute and moves the tank between four states: 0 idle, 1 rising, 2 falling and 3
// waiting for the level to settle after a fall. The first half decides whether the level is steady
// or rising and closes a ticket that has settled; the second half looks at the latest rate alone
// to start, continue or pause a transfer. bActive stays 1 from opening to closing, through both
// states 2 and 3.
void CoilxferApp::DetectTransfer(TransferRecord& r)
{
    r.SetB(bSettleElapsed, 0);
    const Params p = SelectParameters(r);
    SampleLevels(r, p);
    CalcRates(r, p);
    const float upper = r.F(fUpper), lower = r.F(fLower);
    bool steady = p.n1 < 1;
    if (!steady) {
        // The newest n1 averages must all lie within the band; a single one outside, or a NaN,
        // means not steady.
        steady = true;
        for (uint32_t i = 0; i < p.n1 && i < kOilXferHistory; ++i)
            if (!(r.avgRate[i] >= lower && r.avgRate[i] <= upper))
                steady = false;
    }
    uint8_t state = r.B(bState);
    // The settling time ends the wait even when the averages still swing, so a ticket cannot stay
    // open for ever on a restless level.
    if (!steady && r.B(bSettleElapsed) != 0)
        steady = true;
    if (!steady) {
        // Needs both a level clearly above the settled one and n1 averages at the rise rate, so
        // one high reading is not enough.
        bool rise = r.F(fLevel1) >= r.F(fSettled1) + r.F(fRise);
        for (uint32_t i = 0; i < p.n1 && i < kOilXferHistory && rise; ++i)
            rise = r.avgRate[i] >= p.f0;
        if (rise) {
            if (state == 0 || state > 3)
                state = 1;
            else if (state == 1)
                r.SetF(fAvgRaw1, Sum(r.raw1, p.k) / p.f6);
        }
    } else {
        if (state == 0) {
            // While idle, the settled level follows slowly, the old value weighing the same as
            // each of ten filtered ones. It therefore still holds the level from before a fall
            // when OpenTicket takes it as the opening level.
            r.SetF(fSettled1, (r.F(fSettled1) + Sum(r.filtered1, 10)) / 11.0f);
            r.SetF(fSettled2, (r.F(fSettled2) + Sum(r.filtered2, 10)) / 11.0f);
        } else {
            r.SetF(fSettled2, r.F(fLevel2));
            // After movement the last three raw readings give the settled level, and the flat
            // history keeps the past movement out of the coming rates. This must come before
            // CloseTicket, which takes the settled levels as closing levels.
            const float settled = Sum(r.raw1, 3) / 3.0f;
            r.SetF(fSettled1, settled);
            FillFiltered1(r, settled);
            std::fill(std::begin(r.filtered2), std::end(r.filtered2), r.F(fLevel2));
            if (state == 2 || state == 3) {
                CloseTicket(r);
                r.SetB(bActive, 0);
                r.SetStatus(kStTransfer, false);
                r.SetStatus(kStCompleted, true);
            }
        }
        state = 0;
    }
    r.SetB(bState, state);
    // The fall check.
    const float rate = r.rate[0];
    const float T = r.F(fFall);
    // With a limit of 50, a rate of -100 is a fall. If it comes while settling, the transfer
    // resumes in state 2 on the same ticket. State 2 passes on even without a fall, so that the
    // end of the transfer can be noticed below.
    if (rate < -T) {
        if (state == 3) {
            r.SetB(bState, 2);
            return;
        }
    } else if (state != 2) {
        if (state == 3 && rate == -T)
            r.SetB(bState, 2);
        return;
    }
    // Transferring.
    if (r.B(bActive) == 0) {
        // OpenTicket must run before the state becomes 2, because it reads state 1 to choose the
        // opening level.
        OpenTicket(r);
        m_headerPending = true;
        r.SetB(bActive, 1);
        r.SetB(bState, 2);
        r.SetStatus(kStTransfer, true);
        r.SetStatus(kStCompleted, false);
    }
    const uint32_t type = r.L(lTransferType);
    // For these transfer types an active status input keeps the transfer going although the level
    // has stopped, so a pause does not start the settling.
    const bool held = (type == 2 || type == 4) && (r.B(bStatusA) == 1 || r.B(bStatusB) == 1);
    if (rate > -T && !held) {
        if (r.B(bState) != 3) {
            r.SetB(bState, 3);
            // This is the start of the settling time measured in CalcRates. CloseTicket later
            // replaces it with the final time.
            r.SetL(lCloseTime, r.L(lLastMinute));
            FillFiltered1(r, r.F(fPrevLevel1));
        }
        return;
    }
    // Samples are added only in minutes of actual transfer, so the ticket averages leave out the
    // settling time.
    r.SetW(wTempCount, static_cast<uint16_t>(r.W(wTempCount) + 1));
    r.SetF(fTempSum, r.F(fTempSum) + r.F(fTemp));
    if (r.B(bBswSet) != 0) {
        r.SetW(wBswCount, static_cast<uint16_t>(r.W(wBswCount) + 1));
        r.SetF(fBswSum, r.F(fBswSum) + r.F(fBsw));
    }
    if (r.B(bDensitySet) != 0 && r.F(fApi) != -1.0f) {
        const float api = ApiFromDensity(r.F(fApi), r.F(fTemp));
        // -1 marks a density that could not be converted; such a sample is left out of both sum
        // and count.
        if (api != -1.0f) {
            r.SetW(wApiCount, static_cast<uint16_t>(r.W(wApiCount) + 1));
            r.SetF(fApiSum, r.F(fApiSum) + api);
        }
    }
    r.SetF(fMoved, r.F(fOpenVolume1) - r.F(fVolume1));
}

void CoilxferApp::OpenTicket(TransferRecord& r)
{
    if (r.B(bTankNumber) == 0)
        return;
    for (uint8_t i = 1; i <= 16; ++i)
        r.SetT(i, 0.0f);
    for (uint8_t i : {lHdr5, lHdr10, lHdr9, lHdr8, lCloseTime, lTransferType, lHdr11, lHdr12, lHdr6, lHdr7})
        r.SetL(i, 0);
    r.SetL(lOpenTime, r.L(lLastMinute));
    r.SetT(tOpenTemp, r.F(fTemp));
    if (r.B(bState) == 1) {
        // A fall that begins while the tank is rising starts above the old settled level, so the
        // mean of the latest raw readings is used.
        r.SetF(fOpenLevel1, r.F(fAvgRaw1));
        r.SetF(fOpenLevel2, r.filtered2[0]);
    } else {
        r.SetF(fOpenLevel1, r.F(fSettled1));
        r.SetF(fOpenLevel2, r.F(fSettled2));
    }
    // The volume at the second level is the water and the volume at the first is everything, so
    // oil is the difference: 300 in total with 40 of water leaves 260. A gauge volume of 0 gives
    // 0, which also makes CloseTicket report no gross oil.
    const float water = r.F(fVolume2) > 0.0f ? VolumeOrLevel(r, r.F(fOpenLevel2)) : 0.0f;
    r.SetF(fOpenVolume2, water);
    r.SetF(fOpenVolume1, r.F(fVolume1) > 0.0f ? VolumeOrLevel(r, r.F(fOpenLevel1)) - water : 0.0f);
    for (uint8_t i : {wTempCount, wBswCount, wApiCount})
        r.SetW(i, 0);
    for (uint8_t i : {fTempSum, fBswSum, fApiSum})
        r.SetF(i, 0.0f);
    r.changed = true;
}

void CoilxferApp::CloseTicket(TransferRecord& r)
{
    if (r.B(bTankNumber) == 0)
        return;
    // Tells HourlyDropCheck that this hour's fall has a ticket.
    r.SetB(bClosedInHour, 1);
    // Header values are taken when the ticket closes, so a host may still write them while the
    // transfer runs.
    const TransferRecord& head = m_tanks[0];
    const std::pair<uint8_t, uint32_t> copies[] = {{lHdr2, 2},  {lHdr3, 3},  {lTransferType, 4}, {lHdr5, 5},
                                                   {lHdr6, 6},  {lHdr7, 7},  {lHdr8, 8},         {lHdr9, 9},
                                                   {lHdr10, 10}, {lHdr11, 11}, {lHdr12, 12}};
    for (auto [field, i] : copies)
        r.SetL(field, head.Header(i));
    r.SetL(lTicketCount, r.L(lTicketCount) + 1);
    r.SetW(wTickets, static_cast<uint16_t>(r.W(wTickets) + 1));
    r.SetL(lCloseTime, r.L(lLastMinute));
    // A ticket without samples takes the current readings.
    const uint16_t temps = r.W(wTempCount), bsws = r.W(wBswCount), apis = r.W(wApiCount);
    const float avgTemp = temps != 0 ? r.F(fTempSum) / temps : r.F(fTemp);
    r.SetT(tAvgTemp, avgTemp);
    const float bsw = r.B(bBswSet) != 0 && bsws != 0 ? r.F(fBswSum) / 100.0f / bsws : r.F(fBsw) / 100.0f;
    r.SetT(tBsw, bsw);
    if (r.B(bDensitySet) != 0) {
        if (r.F(fApi) > 0.0f) {
            if (apis != 0) {
                r.SetT(tApi60, r.F(fApiSum) / apis);
            } else {
                // No sample was collected, so the current density is converted instead; if that
                // fails, the ticket's gravity is left as it is.
                const float api = ApiFromDensity(r.F(fApi), r.F(fTemp));
                if (api != -1.0f)
                    r.SetT(tApi60, api);
            }
        }
    } else {
        // The gravity entered by hand belongs to a temperature: the observed one when bApiAtObs is
        // 1, otherwise the average of the transfer. Correcting it with the wrong one would shift
        // the result.
        const float t = r.B(bApiAtObs) == 1 ? r.F(fObsTemp) : avgTemp;
        r.SetT(tApi60, CorrectApiTo60(t, r.F(fApi)));
    }
    r.SetT(tOpenLevel1, r.F(fOpenLevel1));
    r.SetT(tCloseLevel1, r.F(fSettled1));
    // Held at 0 in case the level settled higher than it opened.
    r.SetT(tFall1, std::max(0.0f, r.F(fOpenLevel1) - r.F(fSettled1)));
    r.SetT(tOpenLevel2, r.F(fOpenLevel2));
    r.SetT(tCloseLevel2, r.F(fSettled2));
    r.SetT(tFall2, std::max(0.0f, r.F(fOpenLevel2) - r.F(fSettled2)));
    const float water = std::max(0.0f, r.F(fOpenVolume2) - VolumeOrLevel(r, r.F(fSettled2)));
    r.SetT(tWater, water);
    r.SetF(fWaterDay, r.F(fWaterDay) + water);
    float gross = 0.0f;
    if (r.F(fOpenVolume1) > 0.0f) {
        // The drop in total volume less the water that left with it: 300 - 180 - 20 = 100.
        gross = VolumeOrLevel(r, r.F(fOpenLevel1)) - VolumeOrLevel(r, r.F(fSettled1)) - water;
        r.SetF(fOilDay, r.F(fOilDay) + gross);
        gross = std::max(0.0f, gross);
    }
    r.SetT(tGross, gross);
    r.SetT(tTotal, gross + water);
    r.SetT(tCloseTemp, r.F(fTemp));
    const float api60 = r.T(tApi60);
    // The correction factor needs a positive gravity. The gross volume is then multiplied by it,
    // so 100 with a factor of 0.98 becomes 98.
    if (api60 > 0.0f)
        r.SetT(tCtl, CalcCtl(avgTemp, api60));
    const float gsv = r.T(tCtl) * gross;
    r.SetT(tGsv, gsv);
    r.SetT(tNsv, (1.0f - bsw / 100.0f) * gsv);
    r.changed = true;
}
