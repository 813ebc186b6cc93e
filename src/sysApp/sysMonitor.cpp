// The "System_Monitor" thread: the once-per-second housekeeping of the
// device (supply supervision, security switch, the lithium-battery records
// in the board's FeRAM, the CPU and Ethernet samples, the configuration
// write of changed settings).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "sysApp/FeramBlock.h"
#include "sysApp/sysOSAL.h"

namespace {

constexpr int kMonitorPriority = 11;
constexpr uint32_t kMonitorJoinMs = 10000;
constexpr uint8_t kIoInterfaceType = 1;
constexpr uint32_t kCtlPowerOutGet = 141;
constexpr uint32_t kCtlPowerOutSet = 142;
constexpr uint32_t kCtlChargerOffset = 2;
constexpr uint32_t kCtlBatteryValue = 4;
constexpr uint32_t kCtlBatteryCapacity = 5;
constexpr uint32_t kCtlBatteryPerHour = 6;
constexpr float kDefaultChargerOffset = 0.7f;
constexpr uint8_t kInputNotValid = 0x04;
// The count rises while it is at or below this limit, so it stops at 10, and Sleep is called on
// the low pass after that.
constexpr uint8_t kSleepCountLimit = 9;

// FeRAM blocks: two copies of a record of at most 20 bytes.
constexpr int64_t kBatteryAgeBlock = 384;
constexpr int64_t kBatteryChargeBlock = 448;
constexpr uint32_t kBlockSize = kFeramBlockSize;
constexpr uint32_t kRecordSize = kFeramRecordSize;
// An accumulated age with this value is frozen: the load, the hourly update and a new start time
// each test for it before changing the total.
constexpr uint32_t kStopCounting = 0xFFFFFFFFu;
// In seconds, like the accumulated age it is compared with: 94670855 / 86400 is about 1095.7 days,
// or three years. The default warning age is half of it.
constexpr uint32_t kDefaultLifetime = 94670855;
constexpr uint32_t kDefaultWarningAge = 47335427;
constexpr double kConsumptionChange = 0.0000012;

// Board event bits and the events they send.
constexpr uint32_t kEventBatteryAge = 1;
constexpr uint32_t kEventBatteryLifetime = 2;
constexpr uint32_t kEventBatteryCharge = 4;
constexpr uint16_t kEventSecuritySwitch = 681;
constexpr uint16_t kEventChargeLimit = 684;
constexpr uint16_t kEventBatteryLimit = 685;

// The records are copied with memcpy to and from buffers of kRecordSize bytes, so a field added to
// either struct must fail here rather than overrun a buffer or lose its tail.
static_assert(sizeof(CsysOSAL::BatteryAgeRecord) == kRecordSize);
static_assert(sizeof(CsysOSAL::BatteryChargeRecord) == kRecordSize);

// Reinterprets the 32 bits a board query returned as a float; no numeric conversion takes place.
// 0x3F800000 becomes 1.0, for instance.
float AsFloat(uint32_t bits)
{
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// ---- Thread ------------------------------------------------------------------------------------------

void CsysOSAL::StartMonitorThread()
{
    // The test for an existing thread and the creation share one lock hold, so two starters cannot
    // both find the handle null and create two threads.
    ThreadLock(true);
    if (m_monitorThread == nullptr && !IsStopped()) {
        m_monitorThread = ThreadCreate("System_Monitor", 0, 0, &CsysOSAL::MonitorThread, this, 0, nullptr);
        if (m_monitorThread != nullptr)
            SetThreadPriority(m_monitorThread, kMonitorPriority);
    }
    ThreadLock(false);
}

void CsysOSAL::StopMonitorThread()
{
    ThreadDelete(&m_monitorThread, kMonitorJoinMs);
}

uint32_t CsysOSAL::MonitorThread(void* self)
{
    auto* app = static_cast<CsysOSAL*>(self);
    WaitAppUnlocked(app);
    app->WaitStartupOptions(app->GetOptions());
    const bool byCaller = app->StepsByCaller();
    // When the steps are made by a caller, this thread neither loads the records nor runs
    // MonitorStep; it starts the backup and then just waits for the end. Otherwise the load has to
    // precede the first step, because BatteryAgeStep measures from the lastUpdate set there.
    if (!byCaller)
        app->LoadBatteryRecords();
    // The waits above can take long enough for a shutdown to begin, so both stop conditions are
    // tested again before the backup is started.
    if (AppExiting.load() == 0 && !app->IsStopped()) {
        uint32_t minutes = 0;
        {
            AppLockHold hold(app);
            minutes = app->m_settings.backupMinutes;
        }
        // The setting is in minutes and is passed on multiplied by 60, so 15 becomes 900. The app
        // lock is already released at this point.
        BackupStart(minutes * 60);
    }
    while (WaitTOS(0) != 0 && !app->IsStopped() && AppExiting.load() == 0) {
        if (!byCaller)
            app->MonitorStep();
    }
    ThreadDelete(&app->m_monitorThread, kMonitorJoinMs);
    return 0;
}

// One pass of the housekeeping, with the work placed between CycleStart and CycleEnd. The supply
// is judged before the battery age, and the switch is read last of the inputs.
void CsysOSAL::MonitorStep()
{
    CountDownPendingBytes();
    CycleStart();
    SampleCpuIdle();
    ReadAuxStatusFlag();
    UpdatePowerStatus();
    // The top-of-second record and RTC check; it saves the time.
    CheckTopOfSecond();
    BatteryAgeStep();
    EthernetUsageStats();
    UpdateLinkState();
    const uint8_t now = ReadSecuritySwitch();
    // The first pass reports the switch whatever its position, which puts the initial state in the
    // log; later passes report only a change.
    if (m_firstMonitorPass || now != m_lastSwitch) {
        const char* text = now != 0 ? "Security Switch ON" : "Security Switch OFF";
        LogSystemEvent(text);
        if (m_security != nullptr)
            m_security->LogEvent(text);
        // The event carries the old and the new state. On the first pass there is no old state, so
        // the new one is sent twice: a switch found at 1 gives (1, 1), and turning it off later
        // gives (1, 0). m_lastSwitch may therefore be overwritten only after this call.
        SendMeasurementEvent(kEventSecuritySwitch, m_firstMonitorPass ? now : m_lastSwitch, now);
        m_firstMonitorPass = false;
        m_lastSwitch = now;
    }
    ScheduleIfDirty();
    // The data collector's peer reported its quota reached.
    if (m_dataCollectorDev != nullptr && m_dcQuotaFlag.exchange(0) != 0)
        SetDataCollectorEnabled(false);
    CycleEnd();
    CycleSurveyStep();
}

void CsysOSAL::SendMeasurementEvent(uint16_t code, uint32_t a, uint32_t b)
{
    // {u16 code, u16 0, u32 A, u32 B}, little-endian like the device.
    uint8_t event[12] = {};
    // The fields are copied in host byte order, so the little-endian layout depends on a
    // little-endian processor. Code 681 is 0x02A9 and goes out as A9 02, followed by the two zero
    // bytes.
    std::memcpy(event, &code, 2);
    std::memcpy(event + 4, &a, 4);
    std::memcpy(event + 8, &b, 4);
    SetRegisterAllMeasurementApps(41, 0, event, sizeof event);
}

void CsysOSAL::RaiseBoardEvent(uint32_t bit, uint32_t limit, uint32_t value)
{
    // The bit in m_boardEvents remembers that the limit was reached, so the event is sent once per
    // crossing. With a limit of 100, a value of 100 sends it, 101 is silent, 90 clears the bit and
    // the next 100 sends again. A limit of 0 is reached by every value.
    const uint32_t events = m_boardEvents.load();
    if ((events & bit) == 0 && limit <= value) {
        m_boardEvents.fetch_or(bit);
        SendMeasurementEvent(bit == kEventBatteryCharge ? kEventChargeLimit : kEventBatteryLimit, limit, value);
    } else if ((events & bit) != 0 && limit > value) {
        m_boardEvents.fetch_and(~bit);
    }
}

// ---- Supply supervision ----------------------------------------------------------------------------------

int CsysOSAL::BoardValue(uint32_t code, uint32_t* out)
{
    // Success needs an open device, a zero status and exactly four bytes back; a short answer
    // counts as a failure.
    uint32_t got = 0;
    if (m_boardDev == nullptr || OSAL_ioctl(m_boardDev, code, nullptr, 0, out, sizeof *out, &got) != 0 ||
        got != sizeof *out)
        return 0;
    return 1;
}

// A missing device or a failed query reads as off, so ShedOutputs neither switches such an output
// off nor marks it for switching on again.
bool CsysOSAL::PowerOutputOn(int which)
{
    uint8_t state = 0;
    return m_powerOutDev[which] != nullptr &&
           OSAL_ioctl(m_powerOutDev[which], kCtlPowerOutGet, nullptr, 0, &state, 1, nullptr) == 0 && state != 0;
}

void CsysOSAL::SetPowerOutput(int which, uint8_t on)
{
    if (m_powerOutDev[which] != nullptr)
        OSAL_ioctl(m_powerOutDev[which], kCtlPowerOutSet, &on, 1, nullptr, 0, nullptr);
}

void CsysOSAL::UpdatePowerStatus()
{
    const uint8_t io = FindAppSlot(kIoInterfaceType, 0);
    AIStruct supply{}, charger{};
    uint8_t outputs[2] = {};
    const bool haveIo = io < GetAppCount() &&
                        AppRegisterGet(io, 3, 99, &supply, sizeof supply) == static_cast<int>(sizeof supply);
    if (haveIo) {
        // A failed read leaves a charger value of 0, which skips the charger check below and keeps
        // the last fault state.
        if (AppRegisterGet(io, 3, 6, &charger, sizeof charger) != static_cast<int>(sizeof charger))
            charger = AIStruct{};
        for (int i = 0; i < 2; ++i)
            if (AppRegisterGet(io, 2, static_cast<uint16_t>(8 + i), &outputs[i], 1) != 1)
                outputs[i] = 0;
    }
    // A supply of exactly 0 is treated as no reading, so neither the shutdown counters nor the
    // outputs change on it.
    if (haveIo && supply.value != 0.0f) {
        float lowVolts = 0.0f, shutdownVolts = 0.0f;
        uint16_t delay = 0;
        bool chargerCheckOff = false;
        {
            AppLockHold hold(this);
            lowVolts = m_settings.lowSupplyVolts;
            shutdownVolts = m_settings.shutdownVolts;
            delay = m_settings.lowSupplyDelay;
            chargerCheckOff = m_settings.chargerCheckOff != 0;
        }
        // Charger check.
        if (charger.value != 0.0f) {
            float offset = kDefaultChargerOffset;
            uint32_t bits = 0;
            if (m_boardDev != nullptr && BoardValue(kCtlChargerOffset, &bits))
                offset = AsFloat(bits);
            // Between the two thresholds the fault keeps its last state, so small swings do not
            // toggle it. With a supply of 12.5 and an offset of 0.7, a charger value of 12.5
            // clears the fault, 11.5 sets it and 12.0 changes nothing. A charger reading flagged
            // as not valid also clears it.
            if (charger.value >= supply.value || (charger.flag & kInputNotValid) != 0)
                m_chargerFault.store(0);
            else if (charger.value + offset <= supply.value)
                m_chargerFault.store(chargerCheckOff ? 0 : 1);
        }
        if ((supply.flag & kInputNotValid) == 0) {
            SuperviseSupply(supply.value, shutdownVolts, delay);
            ShedOutputs(io, supply.value, lowVolts, outputs);
        }
    }
    // Runs even without a usable supply reading. A charger fault takes precedence over the
    // auxiliary status, and 255 is sent when neither is present.
    SetAnnunciator(m_chargerFault.load() != 0 ? 4 : m_auxStatus.load() != 0 ? 3 : 255);
}

// Counts consecutive low passes in two stages before sleeping. With a delay of 30, passes 1 to 30
// raise m_lowSupplySeconds, passes 31 to 40 raise m_sleepCount to 10, and pass 41 calls Sleep. One
// reading above shutdownVolts starts both stages again.
void CsysOSAL::SuperviseSupply(float supply, float shutdownVolts, uint16_t delay)
{
    if (m_supplyDisable.load() != 0) {
        m_lowSupplySeconds = 0;
        m_sleepCount.store(0);
        return;
    }
    if (supply > shutdownVolts) {
        m_lowSupplySeconds = 0;
        m_sleepCount.store(0);
    } else if (delay > m_lowSupplySeconds) {
        // 16 bits like the delay: every delay expires.
        ++m_lowSupplySeconds;
    } else if (m_sleepCount.load() <= kSleepCountLimit) {
        m_sleepCount.fetch_add(1);
    } else if (!IsSleeping()) {
        // m_sleepCount stays at its end value while the supply is low, so each further low pass
        // arrives here; the IsSleeping test keeps Sleep from being called again during a sleep.
        Sleep();
    }
}

// m_shedOff records which outputs were switched off here: entries 0 and 1 for the I/O registers 8
// and 9, entries 2 and 3 for the power output devices. Only marked outputs are switched on again,
// so one that was already off stays off.
void CsysOSAL::ShedOutputs(uint8_t io, float supply, float lowVolts, const uint8_t outputs[2])
{
    if (supply < lowVolts) {
        const uint8_t off = 0;
        // The mark is set only after a successful write, so a failed one is tried again on the
        // next pass.
        for (int i = 0; i < 2; ++i)
            if (!m_shedOff[i] && outputs[i] != 0 && AppRegisterSet(io, 2, static_cast<uint16_t>(8 + i), &off, 1) > 0)
                m_shedOff[i] = true;
        for (int i = 0; i < 2; ++i)
            if (!m_shedOff[2 + i] && PowerOutputOn(i)) {
                SetPowerOutput(i, 0);
                m_shedOff[2 + i] = true;
            }
    } else {
        // A supply equal to lowVolts already counts as recovered.
        const uint8_t on = 1;
        for (int i = 0; i < 2; ++i)
            if (m_shedOff[i]) {
                AppRegisterSet(io, 2, static_cast<uint16_t>(8 + i), &on, 1);
                m_shedOff[i] = false;
            }
        for (int i = 0; i < 2; ++i)
            if (m_shedOff[2 + i]) {
                SetPowerOutput(i, 1);
                m_shedOff[2 + i] = false;
            }
    }
}

// ---- FeRAM records ---------------------------------------------------------------------------------------------

bool CsysOSAL::ReadFeramBlock(int64_t at, uint8_t* record20)
{
    OSAL_DRIVER feram = m_eepromDev[0];
    if (feram == nullptr)
        return false;
    uint8_t block[kBlockSize] = {};
    uint32_t got = 0;
    // A failed seek or read returns before record20 is touched, so defaults the caller placed
    // there survive. LoadBatteryRecords relies on this.
    if (OSAL_driverSeek(feram, at, 0, nullptr) != 0) {
        PrintDebugString("Failed to set FilePointer for FeRAM");
        return false;
    }
    if (OSAL_driverRead(feram, block, sizeof block, &got) != 0 || got != sizeof block) {
        PrintDebugString("Failed to read FeRAM");
        return false;
    }
    if (ParseFeramBlock(block, record20) != 0)
        return true;
    PrintDebugString("Failed FeRAM read data CRC16 check");
    return false;
}

void CsysOSAL::WriteFeramBlock(int64_t at, const uint8_t* record20)
{
    OSAL_DRIVER feram = m_eepromDev[0];
    if (feram == nullptr)
        return;
    uint8_t block[kBlockSize];
    BuildFeramBlock(record20, block);
    // The seek and the write stay under one hold, or another writer using the lock could move the
    // file position between them and the block would land at the wrong place.
    AppLockHold hold(this);
    if (OSAL_driverSeek(feram, at, 0, nullptr) != 0) {
        PrintDebugString("Failed to set File Pointer for FeRAM");
        return;
    }
    uint32_t written = 0;
    if (OSAL_driverWrite(feram, block, sizeof block, &written) != 0 || written != sizeof block)
        PrintDebugString("Failed to write to FeRAM");
}

void CsysOSAL::SaveBatteryAge()
{
    BatteryAgeRecord copy{};
    {
        // The copy gives the FeRAM a consistent record. SetBatteryRegister arrives here with the
        // app lock already held, so the lock has to allow a second hold by the same thread.
        AppLockHold hold(this);
        copy = m_batteryAge;
    }
    uint8_t bytes[kRecordSize];
    std::memcpy(bytes, &copy, sizeof bytes);
    WriteFeramBlock(kBatteryAgeBlock, bytes);
}

void CsysOSAL::SaveBatteryCharge()
{
    BatteryChargeRecord copy{};
    {
        AppLockHold hold(this);
        copy = m_batteryCharge;
    }
    uint8_t bytes[kRecordSize];
    std::memcpy(bytes, &copy, sizeof bytes);
    WriteFeramBlock(kBatteryChargeBlock, bytes);
    // The charge limit is checked after each save, so a changed capacity or a reset consumption
    // takes effect at once. The cast drops the fraction: 99.9 does not yet reach a capacity of
    // 100.
    RaiseBoardEvent(kEventBatteryCharge, copy.capacity, static_cast<uint32_t>(copy.consumed));
}

void CsysOSAL::LoadBatteryRecords()
{
    const uint32_t now = GetLocalSeconds();
    // Battery age.
    {
        BatteryAgeRecord r{now, kDefaultLifetime, kDefaultWarningAge, 0, now};
        uint8_t bytes[kRecordSize];
        // The buffer starts with the defaults, so the same copy back serves a record that was read
        // and one that was not.
        std::memcpy(bytes, &r, sizeof bytes);
        const bool valid = ReadFeramBlock(kBatteryAgeBlock, bytes);
        std::memcpy(&r, bytes, sizeof r);
        bool save = false;
        // Time spent switched off also ages the battery: a lastUpdate of 1000 and a clock of 4600
        // add 3600 seconds. A clock at or behind lastUpdate adds nothing, which avoids an unsigned
        // wrap.
        if (valid && now > r.lastUpdate) {
            if (r.accumulated != kStopCounting)
                r.accumulated += now - r.lastUpdate;
            save = true;
        }
        // Moves the reference to now, so the first BatteryAgeStep does not count the off time a
        // second time.
        r.lastUpdate = now;
        {
            AppLockHold hold(this);
            m_batteryAge = r;
            m_ageFraction = 0.0;
        }
        if (save)
            SaveBatteryAge();
    }
    // Battery charge.
    {
        // The board's values act only as defaults here; a valid FeRAM record replaces them,
        // including perHour.
        BatteryChargeRecord r{now, 0, 0, 0.0f, 0.0f};
        uint32_t bits = 0;
        bool known = BoardValue(kCtlBatteryValue, &r.value) != 0;
        // The query stands before "&& known" so that it still runs when the previous one failed.
        known = BoardValue(kCtlBatteryCapacity, &r.capacity) != 0 && known;
        if (BoardValue(kCtlBatteryPerHour, &bits))
            r.perHour = AsFloat(bits);
        else
            known = false;
        if (!known)
            LogSystemEvent("Unknown OS Please revise _LITHBAT::Recover");
        uint8_t bytes[kRecordSize];
        std::memcpy(bytes, &r, sizeof bytes);
        const bool valid = ReadFeramBlock(kBatteryChargeBlock, bytes);
        std::memcpy(&r, bytes, sizeof r);
        // The off time is charged only against a valid stored record, with a nonzero clock status
        // and a clock later than the power-down time; the subtraction below would wrap otherwise.
        const bool add = valid && m_clockStatus.load() != 0 && now > m_lastPowerDownTime;
        // perHour is a rate per hour and the difference is in seconds: 7200 seconds at 0.5 add
        // 1.0.
        if (add)
            r.consumed += static_cast<float>(static_cast<double>(now - m_lastPowerDownTime) * r.perHour / 3600.0);
        {
            AppLockHold hold(this);
            m_batteryCharge = r;
        }
        if (add)
            SaveBatteryCharge();
    }
    m_batteryLoaded.store(true);
}

void CsysOSAL::BatteryAgeStep()
{
    const uint32_t now = GetLocalSeconds();
    BatteryAgeRecord r{};
    uint32_t gap = 0;
    {
        AppLockHold hold(this);
        // Unsigned arithmetic turns a clock set back into a huge gap: from 1000 to 990 gives
        // 4294967286, which the test below discards. lastUpdate has moved by then, so counting
        // resumes from the new time on the next pass.
        gap = now - m_batteryAge.lastUpdate;
        m_batteryAge.lastUpdate = now;
        r = m_batteryAge;
    }
    // A larger gap is a clock that was set, not time the battery aged.
    if (gap > 59)
        return;
    // A start time ahead of the clock is an age of 0, not a wrapped one.
    RaiseBoardEvent(kEventBatteryAge, r.warning, now >= r.start ? now - r.start : 0);
    bool save = false;
    {
        AppLockHold hold(this);
        m_ageFraction += gap;
        // Seconds collect in memory and move to the record about once an hour, which limits the
        // FeRAM writes. From 3599 a gap of 2 gives 3601, all of which is added to the total. The
        // lifetime limit is checked only on such a pass, whereas the warning above uses the time
        // since start on each accepted pass.
        if (m_ageFraction >= 3600.0) {
            const double whole = std::floor(m_ageFraction);
            if (m_batteryAge.accumulated != kStopCounting)
                m_batteryAge.accumulated += static_cast<uint32_t>(whole);
            m_ageFraction -= whole;
            save = true;
        }
        r = m_batteryAge;
    }
    if (save) {
        SaveBatteryAge();
        RaiseBoardEvent(kEventBatteryLifetime, r.lifetime, r.accumulated);
    }
}

// Registers 25.0-25.7 and 26.0 (under the app lock: register handlers).
int CsysOSAL::GetBatteryRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Array 26 has the single index 0; any other array number is handled as 25.
    if (array == 26) {
        if (index != 0)
            return 0;
        return RegPutValue(out, access, m_batteryCharge.perHour);
    }
    uint32_t v = 0;
    switch (index) {
    case 0: v = m_batteryAge.lifetime; break;
    case 1: v = m_batteryAge.warning; break;
    case 2: v = m_batteryAge.start; break;
    case 3: v = m_batteryCharge.value; break;
    case 4: v = m_batteryCharge.capacity; break;
    case 5: v = m_batteryCharge.replaced; break;
    case 6: v = static_cast<uint32_t>(m_batteryCharge.consumed); break;
    // Adds the seconds not yet moved to the record, so the register advances between the hourly
    // saves: 7200 stored and 125 pending read as 7325.
    case 7: v = m_batteryAge.accumulated + static_cast<uint32_t>(m_ageFraction); break;
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

// Returns 4 for an accepted value and 0 for a refused one. The caller holds the app lock, so the
// fields are changed directly.
int CsysOSAL::SetBatteryRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (access.size < 4)
        return 0;
    if (array == 26) {
        if (index != 0)
            return 0;
        float v = 0.0f;
        std::memcpy(&v, in, sizeof v);
        // An infinity or NaN would spread into the consumed total at the next load, and a NaN
        // would also never compare as a change.
        if (!std::isfinite(v))
            return 0;
        // Has to be computed before the assignment. A smaller difference is still used in memory
        // but does not cause a FeRAM write by itself.
        const bool changed = std::fabs(static_cast<double>(v) - m_batteryCharge.perHour) > kConsumptionChange;
        m_batteryCharge.perHour = v;
        if (changed)
            SaveBatteryCharge();
        return 4;
    }
    uint32_t v = 0;
    std::memcpy(&v, in, sizeof v);
    switch (index) {
    case 0: case 1: {
        uint32_t& field = index == 0 ? m_batteryAge.lifetime : m_batteryAge.warning;
        // Writing the same value again costs no FeRAM write. A new warning age is applied by the
        // next BatteryAgeStep, a new lifetime at its next hourly save.
        if (field != v) {
            field = v;
            SaveBatteryAge();
        }
        return 4;
    }
    case 2:
        if (m_batteryAge.start != v) {
            const uint32_t now = GetLocalSeconds();
            m_batteryAge.start = v;
            m_batteryAge.lastUpdate = now;
            // The age is rebuilt from the new start: at a clock of 10000 a start of 4000 gives
            // 6000, and a start in the future gives 0. The pending fraction is dropped because
            // this difference already covers it.
            if (m_batteryAge.accumulated != kStopCounting)
                m_batteryAge.accumulated = now >= v ? now - v : 0;
            m_ageFraction = 0.0;
            SaveBatteryAge();
        }
        return 4;
    case 3: case 4: {
        uint32_t& field = index == 3 ? m_batteryCharge.value : m_batteryCharge.capacity;
        if (field != v) {
            field = v;
            SaveBatteryCharge();
        }
        return 4;
    }
    case 5:
        // A different replacement time means a new battery, so its consumption restarts at 0;
        // repeating the stored time leaves the total alone.
        if (m_batteryCharge.replaced != v) {
            m_batteryCharge.replaced = v;
            m_batteryCharge.consumed = 0.0f;
            SaveBatteryCharge();
        }
        return 4;
    // The consumed charge and the accumulated age are calculated here, so a write is acknowledged
    // but has no effect.
    case 6: case 7:
        return 4;
    default:
        return 0;
    }
}
