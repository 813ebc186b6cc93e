/*
 * Adds up pulse volumes and serves the totals as registers. A shared control thread runs
 * RunPulseAccumulatorPass, which has each running app turn its pulse reading into volume, add it
 * to the window, day and long term totals, and close the window and day at their boundaries. Hosts
 * change settings and trigger resets through RegisterSet, which works on the same configuration
 * and data under the app lock. Changes only set flags: ScheduleIfChanged requests a delayed write,
 * and WriteConfig then saves the flagged blocks to Pulse.cfg and Pulse.dat.
 */
#include "pulseApp/PulseApp.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0";
constexpr int kThreadPriority = 22;
constexpr uint8_t kRevision = 2;
constexpr uint16_t kDefaultWindow = 60;

ControlAppThread& PulseThread()
{
    // One thread object serves all pulse apps. It is created on first use and not deleted, so a
    // destructor running late can still detach from it.
    static ControlAppThread* thread = new ControlAppThread(
        "Pulse Accumulator", kPulseAppType, kThreadPriority, [] { return RunPulseAccumulatorPass(CoperApp::Now()); });
    return *thread;
}

// Names a register in the event log. A register made settable in SettingField needs a row here
// too, or LogChange writes its address without a name.
struct ChangeText {
    uint8_t array;
    uint16_t index;
    const char* text;
};
const ChangeText kChangeTexts[] = {
    {0, 0, "PulseAccum Contract Hour"},
    {0, 2, "PulseAccum Reset Long Term Accum"},
    {0, 3, "PulseAccum Reset Long Term Day and Window"},
    {0, 4, "PulseAccum Hold Accum but Read PI"},
    {0, 5, "PulseAccum Hold Polarity"},
    {0, 6, "PulseAccum Actual Hold Status"},
    {0, 7, "PulseAccum K factor type (Pulses/Volume or Volume/Pulses"},
    {1, 0, "PulseAccum Pulse Window in Seconds"},
    {3, 0, "PulseAccum Kfactor Volume/Pulse"},
    {4, 0, "PulseAccum Pulse Input register PI"},
    {4, 1, "PulseAccum Hold Input register DI"},
};

// The register arrays, named by what they hold.
enum PulseArray : uint8_t {
    kPulseBytes = 0,
    kPulseWords = 1,
    kPulseCounts = 2,  // seconds and pulses
    kPulseFloats = 3,
    kPulseReferences = 4,
    kPulseTimes = 5,
};

// Bytes of array 0.
enum PulseByte : uint16_t {
    kByteContractHour = 0,
    kByteLongTermReset = 2,
    kByteFullReset = 3,
    kByteHoldValue = 4,
    kByteHoldPolarity = 5,
    kByteKFactorType = 7,
};

int ArrayType(uint8_t array)
{
    switch (array) {
    case kPulseBytes: return RegTypeUCHAR;
    case kPulseWords: return RegTypeUINT;
    case kPulseCounts: case kPulseTimes: return RegTypeULONG;
    case kPulseFloats: return RegTypeFLOAT;
    case kPulseReferences: return RegTypeREGISTER;
    default: return RegTypeInvalid;
    }
}

uint32_t ArraySize(uint8_t array)
{
    // Listed in the order of PulseArray. RegisterSet uses these sizes as copy lengths into a
    // 4-byte buffer, so a wider type would need a larger buffer there.
    static const uint32_t kSizes[6] = {1, 2, 4, 4, 4, 4};
    return array < 6 ? kSizes[array] : 0;
}

}  // namespace

uint32_t RunPulseAccumulatorPass(uint32_t now)
{
    // Counts only the apps that were stepped; stopped ones are left out.
    uint32_t stepped = 0;
    const uint8_t first = PulseThread().FirstSlot();
    const uint8_t count = GetAppCount();
    for (uint8_t slot = first; slot < count && !AppExiting.load(); ++slot) {
        PinnedApp pin(slot);
        auto* app = dynamic_cast<CpulseApp*>(pin.get());
        if (app == nullptr) {
            // The first slot must hold a pulse app, otherwise the whole pass ends. Later slots
            // with other apps, or with none, are merely skipped.
            if (slot == first)
                return 0;
            continue;
        }
        if (app->IsStopped())
            continue;
        ++stepped;
        app->CycleStart();
        app->Accumulate(now);
        app->CycleEnd();
    }
    return stepped;
}

// The factor type decides between multiplying and dividing: 250 pulses give 25 with a factor of
// 0.1 and type 0, or with a factor of 10 and another type. Dividing by a factor of 0 gives
// infinity or NaN, which is returned as 0 so that it cannot spoil the running totals.
float PulseVolume(uint32_t pulses, float kFactor, uint8_t kFactorType)
{
    const float n = static_cast<float>(pulses);
    const float v = kFactorType != 0 ? n * (1.0f / kFactor) : n * kFactor;
    return std::isfinite(v) ? v : 0.0f;
}

CqxBaseApp* CreatePulseApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CpulseApp(slot, rowText65, options65);
}

void CpulseApp::SetOwnThread(bool on)
{
    PulseThread().SetOwnThread(on);
}

// ---- Construction ------------------------------------------------------------------------

CpulseApp::CpulseApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kPulseAppType;
    m_version = kPulseVersion;
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("Pulse", 0, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    {
        AppLockHold lock(this);
        // The data is loaded only when the configuration was readable. Otherwise the app starts
        // with a 60-second window and a factor of 1, and the flag lets the first Accumulate
        // schedule a write of these defaults.
        if (ReadConfig()) {
            ReadData();
        } else {
            m_cfg.windowSeconds = kDefaultWindow;
            m_cfg.kFactor = 1.0f;
            m_cfgChanged = true;
        }
    }
    // Attached last, when the configuration and data are in place for the thread to use.
    PulseThread().Attach();
}

CpulseApp::~CpulseApp()
{
    m_stop.store(1);
    PulseThread().Detach(this);
}

void CpulseApp::Stop()
{
    CqxApp::Stop();
}

int CpulseApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int CpulseApp::GetName(char* out65)
{
    return ControlAppName(*this, m_cfg.name, sizeof m_cfg.name, out65);
}
int CpulseApp::SetName(const char* text) { return StoreText(m_cfg.name, text); }
bool CpulseApp::GetText(char* out) { return CopyText(m_cfg.text, out) > 0; }
int CpulseApp::SetText(const char* text) { return StoreText(m_cfg.text, text); }

// ---- Files ------------------------------------------------------------------------------

std::string CpulseApp::FilePath(const char* file) const
{
    // Without a directory the path is empty, which ReadBlock and WriteConfig treat as a failure.
    return m_appDir != nullptr ? std::string(m_appDir) + file : std::string();
}

// Reads into a local buffer first, so a missing, foreign or short file leaves the caller's block
// unchanged. The block must have room for kPulseBlockSize bytes.
bool CpulseApp::ReadBlock(const char* file, void* block)
{
    const std::string path = FilePath(file);
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint8_t bytes[kPulseBlockSize];
    const bool ok = h.type == kPulseAppType && h.version < 3 && FileRead(f, bytes, sizeof bytes) == sizeof bytes;
    FileClose(f);
    if (ok)
        std::memcpy(block, bytes, sizeof bytes);
    return ok;
}

bool CpulseApp::ReadConfig()
{
    PulseConfig c{};
    if (!ReadBlock("\\Pulse.cfg", &c))
        return false;
    // The texts come from a file and may lack their terminator, so it is forced before the block
    // replaces m_cfg.
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    m_cfg = c;
    return true;
}

bool CpulseApp::ReadData()
{
    return ReadBlock("\\Pulse.dat", &m_data);
}

// Copies both blocks under the lock and writes the files after releasing it, so slow file access
// does not hold up Accumulate or the register calls.
void CpulseApp::WriteConfig()
{
    uint8_t cfg[kPulseFileSize], data[kPulseFileSize];
    bool writeCfg = false, writeData = false;
    std::string cfgPath, dataPath;
    {
        AppLockHold lock(this);
        const FileHeader3 h{kPulseAppType, kPulseVersion};
        std::memcpy(cfg, &h, 3);
        std::memcpy(cfg + 3, &m_cfg, kPulseBlockSize);
        std::memcpy(data, &h, 3);
        std::memcpy(data + 3, &m_data, kPulseBlockSize);
        writeCfg = m_cfgChanged || m_configChanged != 0;
        writeData = m_dataChanged;
        // The flags are cleared together with the copy. A change made while the files are being
        // written sets its flag again and leads to another write.
        m_cfgChanged = m_dataChanged = m_writeRequested = false;
        m_configChanged = 0;
        cfgPath = FilePath("\\Pulse.cfg");
        dataPath = FilePath("\\Pulse.dat");
    }
    // An empty path is reported in the same way as a failed write.
    if (writeData && (dataPath.empty() || !FileWriteAtomic(dataPath.c_str(), data, sizeof data)))
        PrintDebugString("Failed to open/create File %s\n", "Pulse.dat");
    if (writeCfg && (cfgPath.empty() || !FileWriteAtomic(cfgPath.c_str(), cfg, sizeof cfg)))
        PrintDebugString("Failed to open/create File %s\n", "Pulse.cfg");
}

void CpulseApp::ScheduleIfChanged()
{
    // A request already waiting covers later changes too, since WriteConfig copies the blocks only
    // when it runs; it also clears m_writeRequested.
    if (!(m_dataChanged || m_cfgChanged) || m_writeRequested)
        return;
    static ReportThreshold reports;
    // If scheduling fails the flag stays false, and the next call, at the latest from the next
    // Accumulate, tries again. The report counter is static and so shared by all pulse apps.
    m_writeRequested = ScheduleWriteCfg(this, kPulseWriteDelayMs);
    if (!m_writeRequested && reports.Hit())
        PrintDebugString("Failed to schedule write\n");
}

// ---- The second --------------------------------------------------------------------------

void CpulseApp::Accumulate(uint32_t now)
{
    // The references are copied under the lock, because a host can change them through RegisterSet
    // while this runs.
    Register pulseInput{}, holdInput{};
    {
        AppLockHold lock(this);
        pulseInput = m_cfg.pulseInput;
        holdInput = m_cfg.holdInput;
    }
    // Other apps' registers are read without this app's lock.
    const uint32_t reading = IsRegisterNull(&pulseInput) ? 0 : GetRegU32(&pulseInput);
    const bool holdSet = !IsRegisterNull(&holdInput);
    const uint8_t holdValue = holdSet ? GetRegU8(&holdInput) : 0;

    AppLockHold lock(this);
    PulseData& d = m_data;
    // The three time counters advance during a hold as well, so a held second still counts in the
    // rates.
    ++d.periodSeconds;
    ++d.daySeconds;
    ++d.windowSeconds;
    // Without a hold input, holdValue stays as a host last set it through byte 4, so the hold can
    // be operated by hand.
    if (holdSet)
        d.holdValue = holdValue;
    // Polarity 1 holds on a nonzero value and polarity 2 on zero; with another polarity there is
    // no hold.
    bool hold = false;
    if (d.holdPolarity == 1)
        hold = d.holdValue != 0;
    else if (d.holdPolarity == 2)
        hold = d.holdValue == 0;
    m_holdActive = hold ? 1 : 0;
    // Pulses read during a hold are discarded, not added later.
    if (hold) {
        d.lastPulses = 0;
        d.lastVolume = 0.0f;
    } else {
        // The reading is added whole, without subtracting an earlier one, so the input must
        // deliver the pulses of one pass. A running count would be added again in each second.
        d.lastPulses = reading;
        d.lastVolume = PulseVolume(reading, m_cfg.kFactor, m_cfg.kFactorType);
        d.window += d.lastVolume;
        d.day += d.lastVolume;
        d.longTerm += d.lastVolume;
    }
    if (IntervalBoundaryReached(now, d.windowStart, m_cfg.windowSeconds)) {
        d.windowStart = now;
        d.lastWindow = d.window;
        d.window = 0.0f;
        if (d.windowSeconds != 0) {
            // Uses the seconds actually counted, not the configured length: a volume of 5 in 60
            // seconds gives 300 per hour and 7200 per day. The double keeps the large product
            // exact enough.
            d.ratePerHour = static_cast<float>(static_cast<double>(d.lastWindow) * 3600.0 / d.windowSeconds);
            d.ratePerDay = static_cast<float>(static_cast<double>(d.lastWindow) * 86400.0 / d.windowSeconds);
        }
        d.windowSeconds = 0;
    }
    // The contract hour is passed as seconds: hour 7 becomes 25200. The day total closes
    // independently of the window.
    if (DayBoundaryPassed(now, d.dayCloseTime, m_cfg.contractHour * 3600u)) {
        d.dayCloseTime = now;
        d.prevDaySeconds = d.daySeconds;
        d.prevDay = d.day;
        d.daySeconds = 0;
        d.day = 0.0f;
    }
    // Marks the data for saving on full minutes only, such as now = 120 or 180. A pass that misses
    // that second leaves the save to a later full minute.
    if (IntervalBoundaryReached(now, d.minuteSaveTime, 60) && now % 60 == 0) {
        d.minuteSaveTime = now;
        m_dataChanged = true;
    }
    ScheduleIfChanged();
}

// The caller must hold the app lock. The totals move to the previous-period fields before they are
// cleared, so one earlier period stays readable; the day and the window are not touched.
void CpulseApp::LongTermReset(uint32_t now)
{
    PulseData& d = m_data;
    d.prevLongTerm = d.longTerm;
    d.prevPeriodSeconds = d.periodSeconds;
    d.resetTime = now;
    d.longTerm = 0.0f;
    d.periodSeconds = 0;
    d.longTermFlag = 0;
    m_dataChanged = true;
}

// Closes the long term, the day and the window together. The unfinished day and window become the
// previous ones, and both intervals start again at now. The caller must hold the app lock.
void CpulseApp::FullReset(uint32_t now)
{
    LongTermReset(now);
    PulseData& d = m_data;
    d.prevDaySeconds = d.daySeconds;
    d.prevDay = d.day;
    d.lastWindow = d.window;
    d.window = 0.0f;
    d.day = 0.0f;
    d.daySeconds = 0;
    d.fullFlag = 0;
    d.ratePerHour = d.ratePerDay = 0.0f;
    d.dayCloseTime = d.windowStart = now;
}

// ---- Registers --------------------------------------------------------------------------

int CpulseApp::RegisterType(uint8_t array, uint16_t index)
{
    // Arrays 0 to 5 belong to this class; higher ones are passed to the base class here and in the
    // three methods below.
    return array < 6 ? ArrayType(array) : CqxApp::RegisterType(array, index);
}

int CpulseApp::RegisterSize(uint8_t array, uint16_t index)
{
    return array < 6 ? static_cast<int>(ArraySize(array)) : CqxApp::RegisterSize(array, index);
}

// Picks the value from a local table in register order, so the order of each list is the register
// map hosts rely on. An index beyond the list returns 0.
int CpulseApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array >= 6)
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    const PulseConfig& c = m_cfg;
    const PulseData& d = m_data;
    switch (array) {
    case 0: {
        // Bytes 1 and 6, the instance and the active hold, can only be read: SettingField has no
        // row for them.
        const uint8_t bytes[8] = {c.contractHour, GetInstance(), d.longTermFlag, d.fullFlag,
                                  d.holdValue,    d.holdPolarity, m_holdActive,  c.kFactorType};
        return index < 8 ? RegPutValue(out, access, bytes[index]) : 0;
    }
    case 1: {
        const uint16_t window = c.windowSeconds;
        return index == 0 ? RegPutValue(out, access, window) : 0;
    }
    case 2: {
        const uint32_t v[5] = {d.prevPeriodSeconds, d.prevDaySeconds, d.lastPulses, d.periodSeconds, d.daySeconds};
        return index < 5 ? RegPutValue(out, access, v[index]) : 0;
    }
    case 3: {
        const float v[10] = {c.kFactor, d.prevLongTerm, d.prevDay,   d.longTerm,    d.day,
                             d.lastVolume, d.window,   d.lastWindow, d.ratePerHour, d.ratePerDay};
        return index < 10 ? RegPutValue(out, access, v[index]) : 0;
    }
    case 4: {
        // Copied out: the packed fields are not aligned.
        const Register r = index == 0 ? Register(c.pulseInput) : Register(c.holdInput);
        // The index is checked here, after the choice above, so an index of 2 or more returns 0
        // although a reference was picked.
        return index < 2 ? RegPutValue(out, access, r) : 0;
    }
    default: {
        const uint32_t v[3] = {d.resetTime, d.windowStart, d.dayCloseTime};
        return index < 3 ? RegPutValue(out, access, v[index]) : 0;
    }
    }
}

// Must be called with the app lock held, and size must fit the 65-byte buffers; RegisterSet passes
// 4 at most.
void CpulseApp::LogChange(uint8_t array, uint16_t index, const void* oldValue, const void* newValue, uint32_t size)
{
    const char* entry = "";
    for (const ChangeText& t : kChangeTexts)
        if (t.array == array && t.index == index)
            entry = t.text;
    char text[96] = {};
    std::snprintf(text, sizeof text, "%s (%d.%d.%d)", entry, m_appNo, array, index);
    char o[65] = {}, n[65] = {};
    std::memcpy(o, oldValue, size);
    std::memcpy(n, newValue, size);
    // The lock is given up for the event log call, so the app's data may change before this
    // returns. The record therefore uses only the local copies.
    AppLockReleased released(this);
    AddEventLogRecord(m_appNo, index, text, static_cast<uint16_t>(ArrayType(array)), static_cast<uint16_t>(size), o,
                      n);
}

// The field of a setting a host writes as a plain value, in the
// configuration (config) or the data; null for any other register.
uint8_t* CpulseApp::SettingField(uint8_t array, uint16_t index, bool* config)
{
    struct Setting {
        uint8_t array;
        uint16_t index;
        bool config;
        uint16_t offset;
    };
    // Maps a register to its place in one of the two blocks. The field must be as wide as
    // ArraySize says for its array, since RegisterSet copies that many bytes, and the config
    // member decides which file is written.
    static constexpr Setting kSettings[] = {
        {kPulseBytes, kByteContractHour, true, offsetof(PulseConfig, contractHour)},
        {kPulseBytes, kByteHoldValue, false, offsetof(PulseData, holdValue)},
        {kPulseBytes, kByteHoldPolarity, false, offsetof(PulseData, holdPolarity)},
        {kPulseBytes, kByteKFactorType, true, offsetof(PulseConfig, kFactorType)},
        {kPulseWords, 0, true, offsetof(PulseConfig, windowSeconds)},
        {kPulseFloats, 0, true, offsetof(PulseConfig, kFactor)},
        {kPulseReferences, 0, true, offsetof(PulseConfig, pulseInput)},
        {kPulseReferences, 1, true, offsetof(PulseConfig, holdInput)},
    };
    for (const Setting& s : kSettings) {
        if (s.array != array || s.index != index)
            continue;
        *config = s.config;
        // Points straight into the live block, so it may be used only while the lock is held.
        return (s.config ? reinterpret_cast<uint8_t*>(&m_cfg) : reinterpret_cast<uint8_t*>(&m_data)) + s.offset;
    }
    return nullptr;
}

// Returns the number of bytes stored, or 0 when the write is refused. A value narrower than the
// register is refused, because the copy would read past its end.
int CpulseApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array >= 6)
        return CqxApp::RegisterSet(array, index, in, access);
    const uint32_t size = ArraySize(array);
    if (in == nullptr || access.size < size)
        return 0;
    AppLockHold lock(this);
    uint8_t old[4] = {};
    if (array == kPulseBytes && (index == kByteLongTermReset || index == kByteFullReset)) {
        // A reset: the flag read back is the one before it.
        old[0] = index == kByteLongTermReset ? m_data.longTermFlag : m_data.fullFlag;
        // The written value is not tested: writing to either byte starts the reset, and the value
        // goes only to the log.
        if (index == kByteLongTermReset)
            LongTermReset(CoperApp::Now());
        else
            FullReset(CoperApp::Now());
    } else {
        bool config = false;
        uint8_t* field = SettingField(array, index, &config);
        // Read-only and unknown registers end here, before anything is stored, scheduled or
        // logged.
        if (field == nullptr)
            return 0;
        std::memcpy(old, field, size);
        std::memcpy(field, in, size);
        (config ? m_cfgChanged : m_dataChanged) = true;
    }
    // Comes before LogChange, which releases the lock for a while; by then the change and its
    // write request are complete.
    ScheduleIfChanged();
    LogChange(array, index, old, in, size);
    return static_cast<int>(size);
}
