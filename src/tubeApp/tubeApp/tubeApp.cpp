// CtubeApp: construction, defaults, files, cold and warm start, identity
// and the companions. The cycle is in TubeCycle.cpp, the registers in
// TubeRegisters.cpp, the event log in TubeEvents.cpp.
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/tubeApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "osal/osal_time.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/Alarms/CalarmLog.h"
#include "tubeApp/Alarms/CalarmsApp.h"
#include "flowcalc/GasConditions.h"
#include "tubeApp/gasFactors/GasFactors.h"
#include "flowcalc/gasProps/Sgerg88.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "qxCommon/UnitConstants.h"

namespace {

constexpr const char* kTubeDefaultOptions = "wait=1.0,delay=5";
constexpr const char* kProductTag = "QuorraLix";
constexpr uint32_t kFileAttrHidden = 2;
constexpr uint32_t kChartSize = 352;
// Approval mode can be switched on (0.110) now that the statistics block it
// saves and reports is kept.
constexpr bool kApprovalModeAvailable = true;

// Cold-start stamp: the program's build time.
constexpr PackedDateTime kColdStamp{2, 16, 22, 11, 19, 27};

bool ContainsType(std::initializer_list<uint8_t> set, uint8_t type)
{
    for (uint8_t t : set)
        if (t == type)
            return true;
    return false;
}

// {3-byte header, u32 length, block} through a replacing write.
// 64-bit FNV-1a: tells a file's new content from the content saved last.
uint64_t ContentHash(const uint8_t* p, size_t n, uint64_t h = 14695981039346656037ull)
{
    // The start value is a parameter so that pieces can be chained: WriteHeadered passes header,
    // length word and block through one hash by handing each result to the next call.
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// True when the file holds exactly header, length word and block.
bool FileHoldsHeadered(const std::string& path, const FileHeader3& h, const void* block, uint32_t length)
{
    // The size is compared first, so a file that is too short or has extra bytes behind the block
    // fails without being read.
    const uint32_t size = static_cast<uint32_t>(sizeof h + sizeof length) + length;
    if (FileGetSize(path.c_str()) != static_cast<int64_t>(size))
        return false;
    std::vector<uint8_t> bytes(size);
    if (FileRead(path.c_str(), bytes.data(), size, 0) != size)
        return false;
    return std::memcmp(bytes.data(), &h, sizeof h) == 0 &&
           std::memcmp(bytes.data() + sizeof h, &length, sizeof length) == 0 &&
           std::memcmp(bytes.data() + sizeof h + sizeof length, block, length) == 0;
}

// {header, u32 length, block} replaced whole. A content that the file
// already holds is not written again (saved: the hash of each file's last
// saved content, by path; the file itself is compared, so a file changed
// or removed behind the app's back is written).
bool WriteHeadered(CqxBaseApp* app, std::map<std::string, uint64_t>& saved, const std::string& path, uint8_t type,
                   uint16_t version, const void* block, uint32_t length)
{
    const FileHeader3 h{type, version};
    uint64_t hash = ContentHash(reinterpret_cast<const uint8_t*>(&h), sizeof h);
    hash = ContentHash(reinterpret_cast<const uint8_t*>(&length), sizeof length, hash);
    hash = ContentHash(static_cast<const uint8_t*>(block), length, hash);
    auto known = saved.find(path);
    // The file is read back only if its last saved content is unknown or has the same hash. A
    // different hash already proves the content new, so the comparison is skipped and the file is
    // written.
    if ((known == saved.end() || known->second == hash) && FileHoldsHeadered(path, h, block, length)) {
        saved[path] = hash;
        return true;
    }
    OSAL_FILE f = app->CreateHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    if (FileWrite(f, &length, sizeof length) != sizeof length || FileWrite(f, block, length) != length) {
        FileDiscard(f);
        return false;
    }
    if (!FileClose(f)) {
        // After a failed close it is unknown which content the file holds. Forgetting the hash
        // makes the next save compare the file itself.
        saved.erase(path);
        return false;
    }
    saved[path] = hash;
    return true;
}

using tubelock::OwnLock;

using tubereg::SetLater;

// Attempts of a data save to find the record queues empty (records queued
// meanwhile are written first); a log that cannot be written does not hold
// the save back beyond them.
constexpr uint32_t kDataSaveAttempts = 4;

}  // namespace

// One save of the run's files at a time. The lock order is the save lock,
// then the app lock: a caller that holds the app lock (the System app's
// file thread calls WriteConfig under it) lets it go while it waits for
// the save lock, and takes it again afterwards.
class CtubeApp::SaveGuard {
public:
    explicit SaveGuard(CtubeApp* app) : m_app(app)
    {
        // SaveFiles holds a guard while it calls WriteTubeConfig and WriteTubeData, which make
        // their own, so the mutex has to let the same thread in again. When the lock is free the
        // caller keeps its app lock and m_holds stays 0.
        if (m_app->m_saveMutex.try_lock())
            return;
        // Lets go of all the caller's holds on the app lock before blocking. The thread that owns
        // the save lock needs the app lock to copy its data, so waiting with it held would stop
        // both.
        m_holds = AccessUnlockAll(m_app, nullptr);
        m_app->m_saveMutex.lock();
    }
    ~SaveGuard()
    {
        m_app->m_saveMutex.unlock();
        AccessRelock(m_app, m_holds, nullptr);
    }
    SaveGuard(const SaveGuard&) = delete;
    SaveGuard& operator=(const SaveGuard&) = delete;

private:
    CtubeApp* m_app;
    int m_holds = 0;
};

bool TubeApprovalModeAvailable()
{
    return kApprovalModeAvailable;
}

bool IsTubeAppType(uint8_t type)
{
    return IsMeasurementAppType(type);
}

bool IsSuTubeType(uint8_t type)
{
    return ContainsType({20, 21, 30, 31, 33, 34, 35, 50, 53, 55, 69, 70, 72, 106, 107}, type);
}

uint32_t TubeColdStartTime()
{
    return PackedDateToSeconds(&kColdStamp);
}

bool AtmosphericPressureAt(float elevationFt, float* psia)
{
    // The base shrinks with height: 5000 ft gives 1 - 0.0343 = 0.9657, and raised to 5.25577 about
    // 0.832 of the standard atmosphere. It reaches zero near 145,800 ft. The negated test below
    // also turns away a NaN elevation, and *psia is not written then.
    const double base = 1.0 - 6.86e-6 * static_cast<double>(elevationFt);
    if (!(base > 0.0))
        return false;
    if (psia != nullptr)
        *psia = static_cast<float>(kStandardAtmospherePsia * std::pow(base, 5.25577));
    return true;
}

// ---- Construction --------------------------------------------------------------------------

CtubeApp::CtubeApp(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version,
                   const char* className)
    : CtrendApp(appNo, rowText65, options65, BaseObject{}), m_className(className ? className : "Tube")
{
    // Counts this object in; the destructor counts it out and stops the shared threads at zero, so
    // the two calls have to stay paired.
    TubeObjectCreated();
    m_type = type;
    m_version = version;
    // The instance number is needed before the directory, because MakeAppDir gets it together with
    // the class name.
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir(m_className.c_str(), m_instance, rowText65);
    m_lprSize = m_lprFileSize = kTubeLogPeriodRecordSize;
    m_dailySize = m_dailyFileSize = kTubeDailyRecordSize;
    m_eventSize = kTubeEventRecordSize;
    m_dailyLayout = m_lprLayout = 0;
    // Empty options are replaced by the defaults in three places: the slot, this object and the
    // caller's buffer, which therefore has to hold 65 bytes.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kTubeDefaultOptions);
        SetSlotOptions(opts, appNo);
        m_options = NVX_String(opts);
        if (options65 != nullptr)
            std::memcpy(options65, opts, sizeof opts);
    }
    m_gerg.fill(0.0);
}

CtubeApp::~CtubeApp()
{
    // The last meter-run object takes the shared thread with it.
    if (TubeObjectDestroyed() == 0) {
        StopFlowMeasurementThread();
        StopFlowFileQueThread();
    }
}

// Builds the gas factors, the statistics and the alarm pair. The alarm log is made before
// CalarmsApp, which gets a plain pointer to it, and ownership moves to m_alarmLog at the end
// without changing that address. The owner's two functions capture this and read the texts when
// they are called, so a later change of station or name is seen; a failed read gives an empty
// string.
void CtubeApp::CreateCompanions()
{
    m_gasFactors = std::make_unique<CGasFactors>(this);
    m_stats = std::make_unique<TubeStatistics>();
    AlarmLogOwner owner;
    owner.type = m_type;
    owner.appNo = m_appNo;
    owner.cfgPath = MakeFilePath("AlarmLog", "cfg");
    owner.almPath = MakeFilePath("AlarmLog", "alm");
    owner.stationId = [this] {
        char text[65] = {};
        return ReadOtherRegister(0, 0, 4, text, sizeof text) > 0 ? std::string(text) : std::string();
    };
    owner.name = [this] {
        char text[65] = {};
        return GetName(text) > 0 ? std::string(text) : std::string();
    };
    auto log = std::make_unique<CalarmLog>(std::move(owner));
    m_alarms = std::make_unique<CalarmsApp>(this, log.get());
    m_alarmLog = std::move(log);
}

std::string CtubeApp::StatisticsPath() const
{
    return MakeFilePath("AxAverage", "DAT");
}

std::array<uint8_t, 3> CtubeApp::StatisticsHeader() const
{
    return {m_type, 5, 0};
}

std::string CtubeApp::MakeFilePath(const char* base, const char* ext) const
{
    std::string p = m_appDir ? m_appDir : "";
    p += "\\";
    p += base;
    p += ".";
    p += ext;
    return p;
}

// Puts configuration, state and totals into the condition of a run without files. ReadTubeConfig
// later lays the file's bytes over these values, so a default set here is also what a field gets
// when a shorter file does not contain it.
void CtubeApp::SetDefaults()
{
    std::memset(&m_cfg, 0, sizeof m_cfg);
    std::memset(&m_state, 0, sizeof m_state);
    // The atomic copy of the cycle time follows m_state.cycleTime, here and in ReadTubeData,
    // because GetCycleTime reads only the copy.
    m_cycleTimeSeen.store(0, std::memory_order_relaxed);
    std::memset(&m_totals, 0, sizeof m_totals);
    TubeConfig& c = m_cfg;
    char id[32];
    std::snprintf(id, sizeof id, "%s-%d", m_className.c_str(), m_appNo + 1);
    FormatId(c.identifier, id);
    std::snprintf(c.idBlock, sizeof c.idBlock, "%s", kProductTag);
    c.fixedPressure = kGasBasePressurePsiaF;
    c.pressureHigh = 2047.96875f;
    c.fixedTemperature = 60.0f;
    c.temperatureHigh = 420.0f;
    c.limit128 = 1.0e6f;
    c.calcPeriod = 1;
    c.logPeriod = 3600;
    // The three capacities are in records; CreateLogFiles multiplies them by the record sizes to
    // get the length of the log files.
    c.dailyCapacity = 50;
    c.logPeriodCapacity = 970;
    c.eventCapacity = 200;
    c.dayVolumeLimit = 1.0e6f;
    c.limit204 = 1.0e9f;
    c.analysisItemCount = 21;
    c.analysis.item[kGasCH4] = 100.0f;
    c.heatingValue = 1000.0f;
    c.relativeDensity = 0.6f;
    c.calcConstant[0] = 0.7745967f;
    c.calcConstant[1] = 1.3f;
    c.calcConstant[2] = 0.010268f;
    c.calcConstant[3] = 0.04237f;
    c.factor[0] = 1.0f;
    c.factor[1] = 1.0f;
    c.value356 = 7.0f;
    // Type 5 starts without bit 0x08, which the other types have set.
    c.calc.options477 = m_type == 5 ? 0x17 : 0x1F;
    c.calc.options478 = 0x17;
    c.calc.lockByte = 1;
    c.calc.atmosphericPressure = kGasBasePressurePsiaF;
    c.calc.baseTemperature = 60.0f;
    c.calc.basePressure = kGasBasePressurePsiaF;
    c.calc.value504 = 1.0f;
    c.calc.zBase = 0.99959f;
    c.calc.relativeDensity = 0.6f;
    c.calc.value524 = 9.25f;
    c.calc.value528 = 6.2f;
    c.countMissedSeconds = 1;
    c.edition2013 = 1;
    c.byte542 = 1;
    SetLater<float>(c, kCfgValue389, 0.045917f);
    SetLater<uint8_t>(c, kCfgByte0113, 1);
    SetLater<uint8_t>(c, kCfgContractDay, 1);
    ResetIntervalStats();
    ResetPrevIntervalStats();
    ResetMinuteStats();
    ResetPrevMinuteStats();
    ResetCalcPeriodStats();
    ResetPrevCalcPeriodStats();
    ResetLogPeriodStats();
    ResetPrevLogPeriodStats();
    ResetDayStats();
    ResetPrevDayStats();
    std::memcpy(m_fpv, kSgergDefaultTable, sizeof m_fpv);
}

// Sets the defaults, builds the companions and names the files, then decides between cold and warm
// start. The paths have to be complete before TubeFilesExist looks for them, and m_coldStart has
// to be settled before Initialize, which chooses ColdStart or WarmStart by it.
void CtubeApp::InitTubeDefaults()
{
    SetDefaults();
    CreateCompanions();
    m_cfgPath = MakeFilePath("Tube", "CFG");
    m_datPath = MakeFilePath("Tube", "DAT");
    m_volPath = MakeFilePath("Tube", "VOL");
    m_classCfgPath = MakeFilePath(m_className.c_str(), "CFG");
    m_classDatPath = MakeFilePath(m_className.c_str(), "DAT");
    m_classVolPath = MakeFilePath(m_className.c_str(), "VOL");
    m_dprPath = MakeFilePath(m_className.c_str(), "DPR");
    m_lprPath = MakeFilePath(m_className.c_str(), "LPR");
    m_elrPath = MakeFilePath(m_className.c_str(), "ELR");
    m_fpvPath = MakeFilePath(m_className.c_str(), "FPV");
    m_tmpPath = MakeFilePath(m_className.c_str(), "TMP");
    m_chartDir = std::string(m_appDir ? m_appDir : "") + "\\Chart\\";
    SetTrendPaths(m_chartDir, m_chartDir + "log", m_chartDir + "ws", "");
    m_tubeNumber = NextTubeNumber();
    m_coldStart = !TubeFilesExist();
    // The shared threads are started from each run's setup, in a process that lets apps start
    // threads. The destructor of the last run stops them again.
    if (AppThreadsEnabled.load()) {
        StartFlowFileQueThread();
        StartFlowMeasurementThread(m_options.Narrow().c_str());
    }
    SetupChartFiles();
}

uint8_t CtubeApp::NextTubeNumber()
{
    uint8_t candidate = 0;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        if (!IsTubeAppType(GetAppType(s)))
            continue;
        PinnedApp pin(s);
        auto* other = dynamic_cast<CtubeApp*>(pin.get());
        if (other != nullptr && other != this && other->TubeNumber() == candidate)
            ++candidate;
    }
    return candidate;
}

// Tells whether a warm start is possible: both configuration files, both data files and the three
// logs have to be there. The two volume files are treated differently, since a missing one is
// created empty on the spot and does not by itself make the start cold. Of these two, only a
// common volume file that cannot be created turns the answer to false.
bool CtubeApp::TubeFilesExist()
{
    bool all = FileExists(m_cfgPath.c_str()) && FileExists(m_datPath.c_str()) &&
               FileExists(m_classCfgPath.c_str()) && FileExists(m_classDatPath.c_str()) &&
               FileExists(m_dprPath.c_str()) && FileExists(m_lprPath.c_str()) && FileExists(m_elrPath.c_str());
    for (const std::string* p : {&m_classVolPath, &m_volPath}) {
        if (FileExists(p->c_str()))
            continue;
        OSAL_FILE f = FileCreate(p->c_str(), kFileAttrNormal);
        const bool made = FileHandleValid(f);
        FileClose(f);
        if (!made && p == &m_volPath)
            all = false;
    }
    return all;
}

// Creates the three logs at full length, capacity times record size, so it relies on the sizes in
// force at the call. 970 log period records of 189 bytes, for example, make a file of 183,330
// bytes. A log that cannot be created is reported and the others are still made.
void CtubeApp::CreateLogFiles()
{
    const struct {
        const std::string* path;
        uint32_t size;
    } logs[] = {
        {&m_dprPath, static_cast<uint32_t>(m_cfg.dailyCapacity) * m_dailySize},
        {&m_lprPath, static_cast<uint32_t>(m_cfg.logPeriodCapacity) * m_lprSize},
        {&m_elrPath, static_cast<uint32_t>(m_cfg.eventCapacity) * m_eventSize},
    };
    for (const auto& l : logs) {
        OSAL_FILE f = FileCreateAllocated(l.path->c_str(), l.size);
        if (!FileHandleValid(f)) {
            QX_LOCATION();
            PrintDebugString("App %d: cannot create %s", m_appNo, l.path->c_str());
            continue;
        }
        FileClose(f);
        FileSetAttributes(l.path->c_str(), kFileAttrHidden);
    }
    // Remembers the record sizes the files were made with; ConvertRecordFile compares against them
    // to recognise a file of this class.
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
}

// ---- Configuration files --------------------------------------------------------------------

void CtubeApp::ApplyRecordSizes()
{
    // Starts from the base sizes each time, so repeated calls do not add the extension twice.
    // Approval mode comes last and replaces the result, extension included: with the default
    // methods below the sizes are then 189 and 252 bytes.
    m_lprSize = kTubeLogPeriodRecordSize;
    m_dailySize = kTubeDailyRecordSize;
    if (m_cfg.extendedRecords != 0) {
        m_lprSize = static_cast<uint16_t>(m_lprSize + kTubeExtendedRecordBytes);
        m_dailySize = static_cast<uint16_t>(m_dailySize + kTubeExtendedRecordBytes);
    }
    if (ApprovalMode() != 0) {
        m_lprSize = GetApprovalLogPeriodSize();
        m_dailySize = GetApprovalDailySize();
    }
}

// Reads the common configuration in each layout it has had, told apart by the version and, from
// version 5 on, by the length word. The work is done on a copy, and m_cfg changes only when the
// read succeeded. Layouts that had to be converted set m_configChanged, so the next save writes
// the current form. The result also depends on the class's own file.
bool CtubeApp::ReadTubeConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_cfgPath.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // Starting from the present settings lets fields beyond the end of a shorter file keep their
    // defaults.
    TubeConfig c = m_cfg;
    auto* bytes = reinterpret_cast<uint8_t*>(&c);
    bool ok = false;
    // Files below version 5 have no length word: the block follows the header directly, and
    // whatever number of bytes is there is taken. Version 3 additionally gets two settings forced,
    // whatever its bytes held.
    if (h.version < 5) {
        ok = FileRead(f, bytes, sizeof c) > 0;
        if (ok) {
            m_configChanged = 1;
            if (h.version == 3) {
                c.byte542 = 1;
                c.edition2013 = 0;
            }
        }
    } else {
        uint32_t length = 0;
        if (FileRead(f, &length, sizeof length) == sizeof length) {
            // This layout agrees with the current one for the first 544 bytes. The other 14 are
            // two single bytes and three four-byte values (2 + 12 = 14), which are moved one by
            // one to their present offsets.
            if (h.version == 5 && length == 558) {
                uint8_t tail[14] = {};
                ok = FileRead(f, bytes, 544) == 544;
                if (ok) {
                    FileRead(f, tail, sizeof tail);
                    bytes[kCfgAnalysisSource1] = tail[0];
                    bytes[kCfgAnalysisSource2] = tail[1];
                    std::memcpy(bytes + kCfgInput49, tail + 2, 4);
                    std::memcpy(bytes + kCfgValue389, tail + 6, 4);
                    std::memcpy(bytes + kCfgValue390, tail + 10, 4);
                    m_configChanged = 1;
                }
            } else if (h.version == 5 && length == 628) {
                // Here 545 bytes are in place and 83 have to be moved: six single bytes, a run of
                // 65 and three four-byte values, 6 + 65 + 12 = 83. The single bytes do not keep
                // their order, so each has its own assignment.
                uint8_t tail[83] = {};
                ok = FileRead(f, bytes, 545) == 545;
                if (ok) {
                    FileRead(f, tail, sizeof tail);
                    bytes[552] = tail[0];
                    bytes[553] = tail[1];
                    bytes[573] = tail[2];
                    bytes[574] = tail[3];
                    bytes[560] = tail[4];
                    bytes[572] = tail[5];
                    std::memcpy(bytes + 575, tail + 6, 65);
                    std::memcpy(bytes + kCfgValue389, tail + 71, 4);
                    std::memcpy(bytes + kCfgValue390, tail + 75, 4);
                    std::memcpy(bytes + kCfgInput49, tail + 79, 4);
                    m_configChanged = 1;
                }
            } else {
                // The ordinary case takes the smaller of both lengths. A longer block loses its
                // tail, a shorter one leaves the remaining fields at their defaults, and either
                // marks the configuration for saving in the current length.
                const uint32_t want = length < sizeof c ? length : static_cast<uint32_t>(sizeof c);
                ok = FileRead(f, bytes, want) == want;
                if (ok && length != sizeof c)
                    m_configChanged = 1;
            }
        }
    }
    if (!ok)
        ReportDamagedFile(f, "length", "not read, defaults kept");
    FileClose(f);
    if (!ok)
        return false;
    // Ends the three texts whatever the file held, so later string functions stop inside their
    // fields.
    c.identifier[10] = 0;
    c.description[31] = 0;
    c.idBlock[25] = 0;
    m_cfg = c;
    const bool classOk = ReadClassConfig();
    // The sizes depend on the settings just read, so they are worked out after m_cfg has been
    // replaced.
    ApplyRecordSizes();
    return classOk;
}

bool CtubeApp::WriteTubeConfig()
{
    SaveGuard saving(this);
    // The file is written from a copy taken under the app lock, so its contents belong to one
    // moment even if the settings change during the write.
    TubeConfig copy;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        copy = m_cfg;
    }
    const bool ok = WriteHeadered(this, m_savedHash, m_cfgPath, m_type, kTubeCfgVersion, &copy, sizeof copy);
    if (!ok) {
        QX_LOCATION();
        PrintDebugString("App %d: cannot write %s", m_appNo, m_cfgPath.c_str());
    }
    // The class file is written first in this expression, so it is saved even when the common file
    // failed.
    return WriteClassConfig() && ok;
}

void CtubeApp::WriteConfig()
{
    WriteTubeConfig();
}

// Restores the state, then the totals, the class data and in approval mode the statistics. Without
// a readable state file nothing else is loaded and the result is false. A missing or damaged
// totals file is tolerated: the totals keep the zeros of SetDefaults.
bool CtubeApp::ReadTubeData()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_datPath.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    TubeState s{};
    bool ok = false;
    if (h.version < 3) {
        // The converter puts its result straight into m_state; it is copied to s so that the
        // common assignment below does not overwrite it with zeros.
        ok = ConvertOldTubeData(f) == 1;
        s = m_state;
    } else if (h.version == 3) {
        ok = FileRead(f, &s, sizeof s) == sizeof s;
    } else {
        uint32_t length = 0;
        if (FileRead(f, &length, sizeof length) == sizeof length) {
            // A shorter block from the file fills the front of s and the rest stays zero; a longer
            // one is cut.
            const uint32_t want = length < sizeof s ? length : static_cast<uint32_t>(sizeof s);
            ok = FileRead(f, &s, want) == want;
        }
    }
    if (!ok)
        ReportDamagedFile(f, "length", "not read, the state starts from zero");
    FileClose(f);
    if (!ok)
        return false;
    m_state = s;
    m_cycleTimeSeen.store(m_state.cycleTime, std::memory_order_relaxed);
    // Lets LogRecoveredTotals report the recovery; it stays silent when no state was read.
    m_dataRead = true;
    TubeTotals t{};
    OSAL_FILE v = OpenHeader3(m_volPath.c_str(), &h);
    if (FileHandleValid(v)) {
        uint32_t length = 0;
        bool read = false;
        if (FileRead(v, &length, sizeof length) == sizeof length) {
            const uint32_t want = length < sizeof t ? length : static_cast<uint32_t>(sizeof t);
            read = FileRead(v, &t, want) == want;
            if (read)
                m_totals = t;
        }
        if (!read)
            ReportDamagedFile(v, "length", "not read, the totals start from zero");
        FileClose(v);
    }
    const bool classOk = ReadClassData();
    if (ApprovalMode() != 0 && m_stats)
        m_stats->ReadFile(StatisticsPath().c_str(), StatisticsHeader().data());
    return classOk;
}

bool CtubeApp::RecordQueuesEmpty()
{
    return m_lprQue.IsEmpty() && m_dailyQue.IsEmpty() && m_eventQue.IsEmpty();
}

// Saves a snapshot of state, totals and statistics, taken under one hold of the lock so that the
// three agree. Before that it drains the record queues, and it looks at them again under the same
// hold that makes the copy: a record queued after the drain leads to another round. The drain
// itself runs outside that hold.
bool CtubeApp::WriteTubeData()
{
    SaveGuard saving(this);
    TubeState s;
    TubeTotals t;
    TubeStatistics stats;
    // The counters of the copy name only records that are in their logs:
    // what the cycle queued since the last drain goes to the logs first.
    for (uint32_t attempt = 1;; ++attempt) {
        {
            OwnLock lock(this);
            if (!lock)
                return false;
            // Attempts 1 to 3 may drain the queues and try again. The fourth copies whatever is
            // there, so a cycle that keeps queuing cannot hold up the save for good.
            if (attempt >= kDataSaveAttempts || RecordQueuesEmpty()) {
                s = m_state;
                t = m_totals;
                if (m_stats)
                    stats = *m_stats;
                break;
            }
        }
        DrainResult r;
        const bool wrote = WriteRunQueues(*this, r);
        AnnounceRecords(*this, r);
        // Setting the attempt to 3 lets the loop's increment make it 4, and the next pass then
        // takes the copy without another drain.
        if (!wrote || r.Written() + r.dropped == 0)
            attempt = kDataSaveAttempts - 1;  // a log that takes nothing: saved as it stands
    }
    bool ok = WriteHeadered(this, m_savedHash, m_datPath, m_type, kTubeDatVersion, &s, sizeof s);
    // The call stands before ok, so the totals are written even if the state was not; the class
    // data below follows the same pattern.
    ok = WriteHeadered(this, m_savedHash, m_volPath, m_type, kTubeVolVersion, &t, sizeof t) && ok;
    if (!ok) {
        QX_LOCATION();
        PrintDebugString("App %d: cannot write %s", m_appNo, m_datPath.c_str());
    }
    ok = WriteClassData() && ok;
    if (ApprovalMode() != 0 && m_stats)
        stats.WriteFile(StatisticsPath().c_str(), StatisticsHeader().data());
    // The time moves on only after a successful save. After a failure DataSaveDue therefore keeps
    // counting from the last good one.
    if (ok)
        m_dataSavedMs.store(OSAL_get_time_ms64());
    return ok;
}

void CtubeApp::SaveFiles()
{
    SaveGuard saving(this);
    // The flag is cleared before the copies are taken: a change made while
    // the files are written marks them for the next save.
    uint8_t suspended = 0, mask = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return;
        m_configChanged = 0;
        suspended = m_state.writesSuspended;
        mask = m_state.saveMask;
    }
    if (suspended != 0)
        return;
    // The counter is compared before and after the writes, which also catches failures that the
    // two calls below return but this method does not look at.
    const uint32_t failures = FileStoreFailures();
    // Bits of the save mask switch parts off: 0x04 holds back the configuration, 0x08 the data.
    // SaveData respects the same 0x08.
    if ((mask & 0x04) == 0)
        WriteTubeConfig();
    if ((mask & 0x08) == 0)
        WriteTubeData();
    // What the storage did not take is saved again at the next pass.
    if (FileStoreFailures() != failures) {
        OwnLock lock(this);
        m_configChanged = 1;
    }
}

// Commits through the base class first and then looks whether this run still has unsaved changes.
// If so it saves them in the caller's thread. The result is true only if the base succeeded and no
// storage failure was counted during that save.
bool CtubeApp::CommitConfig(uint32_t timeoutMs)
{
    const bool scheduled = CqxBaseApp::CommitConfig(timeoutMs);
    bool changed = false;
    {
        OwnLock lock(this);
        // A lock that was not obtained counts as unchanged, and the base's answer is returned
        // alone.
        changed = lock && m_configChanged != 0;
    }
    if (!changed)
        return scheduled;
    const uint32_t failures = FileStoreFailures();
    SaveFiles();
    return scheduled && FileStoreFailures() == failures;
}

void CtubeApp::SaveData()
{
    // Taken before the app lock, as in the other saves; WriteTubeData below enters the save lock a
    // second time.
    SaveGuard saving(this);
    {
        OwnLock lock(this);
        if (!lock || m_state.writesSuspended != 0 || (m_state.saveMask & 0x08) != 0)
            return;
    }
    WriteTubeData();
}

bool CtubeApp::DataSaveDue() const
{
    // Measured from the last save that succeeded, as stored by WriteTubeData.
    return OSAL_get_time_ms64() - m_dataSavedMs.load() >= kDataSaveIntervalMs;
}

// Loads the table of 117 doubles into a local array first, so a short file cannot leave m_fpv half
// replaced. If the file is missing or short, the default table is used and written out for the
// next start. False then means that defaults are in use; m_fpv is filled either way.
bool CtubeApp::ReadFpvTable()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_fpvPath.c_str(), &h);
    double table[117];
    bool ok = false;
    if (FileHandleValid(f)) {
        ok = FileRead(f, table, sizeof table) == sizeof table;
        FileClose(f);
    }
    if (ok) {
        std::memcpy(m_fpv, table, sizeof m_fpv);
        return true;
    }
    std::memcpy(m_fpv, kSgergDefaultTable, sizeof m_fpv);
    WriteFpvTable();
    return false;
}

bool CtubeApp::WriteFpvTable()
{
    const FileHeader3 h{m_type, kTubeFpvVersion};
    OSAL_FILE f = CreateHeader3(m_fpvPath.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    if (FileWrite(f, m_fpv, sizeof m_fpv) != sizeof m_fpv) {
        // The unfinished file is dropped instead of closed, so a partial table is not committed.
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}

void CtubeApp::LoadTubeFiles()
{
    // The configuration comes first because reading the data asks for the approval mode, which
    // decides whether the statistics file is loaded.
    ReadTubeConfig();
    ReadTubeData();
    ReadFpvTable();
}

// Re-cuts a log whose record size differs from the one now in force, keeping the number and
// position of the records. The old size is derived from the file: 12,600 bytes for 50 records give
// 252 each. False means the file was left alone, which includes the normal case that the size
// already fits.
bool CtubeApp::ConvertRecordFile(const std::string& path, uint16_t newSize, uint16_t count)
{
    if (count == 0 || newSize == 0)
        return false;
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0 || size % count != 0)
        return false;  // not whole records of any size: left as it stands
    const int64_t oldSize = size / count;
    if (oldSize == newSize)
        return false;
    // Only a size this log has had: a file of another length (a capacity
    // change whose setting was not saved, a resize the storage refused, a
    // cut file) holds records of the current size and is not re-cut.
    const bool lpr = path == m_lprPath;
    // Only the log period and the daily log are converted; another path is refused.
    if (!lpr && path != m_dprPath)
        return false;
    const uint16_t base = lpr ? kTubeLogPeriodRecordSize : kTubeDailyRecordSize;
    const uint16_t approval = lpr ? GetApprovalLogPeriodSize() : GetApprovalDailySize();
    // This has to be the size from before the change, so callers may update the two file sizes
    // only after converting.
    const uint16_t own = lpr ? m_lprFileSize : m_dailyFileSize;  // a class's own record size
    if (oldSize != base && oldSize != base + kTubeExtendedRecordBytes && oldSize != approval && oldSize != own)
        return false;
    OSAL_FILE src = FileOpen(path.c_str());
    if (!FileHandleValid(src))
        return false;
    std::vector<uint8_t> records(static_cast<size_t>(count) * newSize, 0);
    std::vector<uint8_t> one(static_cast<size_t>(oldSize));
    // Fields are kept from the front. Growing from 189 to 200 bytes adds 11 zero bytes to each
    // record, and shrinking cuts the end off.
    const size_t keep = static_cast<size_t>(oldSize < newSize ? oldSize : newSize);
    for (uint32_t i = 0; i < count; ++i) {
        // Cleared for each record, so a read that fails leaves zeros and not the bytes of the
        // record before.
        std::fill(one.begin(), one.end(), 0);
        FileRead(src, one.data(), static_cast<uint32_t>(oldSize), static_cast<int64_t>(i) * oldSize);
        std::memcpy(&records[static_cast<size_t>(i) * newSize], one.data(), keep);
    }
    FileClose(src);
    // Replaced whole: a crash leaves the old log or the new one.
    const bool ok = FileWriteAtomic(path.c_str(), records.data(), static_cast<uint32_t>(records.size()));
    if (ok)
        FileSetAttributes(path.c_str(), kFileAttrHidden);
    return ok;
}

bool CtubeApp::WriteHeaderedFile(const std::string& path, uint16_t version, const void* block, uint32_t length)
{
    return WriteHeadered(this, m_savedHash, path, m_type, version, block, length);
}

// Saves a class's data and volume blocks. Both are copied under one hold of the lock, so they
// describe the same moment, and both files are attempted even if the first fails.
bool CtubeApp::WriteClassBlocks(const void* data, uint32_t dataLength, uint16_t dataVersion, const void* volume,
                                uint32_t volumeLength, uint16_t volumeVersion)
{
    std::vector<uint8_t> d(dataLength), v(volumeLength);
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        std::memcpy(d.data(), data, dataLength);
        std::memcpy(v.data(), volume, volumeLength);
    }
    const bool a = WriteHeaderedFile(ClassDataPath(), dataVersion, d.data(), dataLength);
    const bool b = WriteHeaderedFile(ClassVolumePath(), volumeVersion, v.data(), volumeLength);
    return a && b;
}

// Reads a length word and then the block behind it. With a block of 100 bytes, a length of 60
// replaces the first 60 and keeps the other 40. A length of 120 is refused under
// OverlongBlock::Refuse and otherwise cut to 100. The file stays open for the caller to close, on
// failure too.
bool CtubeApp::ReadLengthAndBlock(OSAL_FILE f, void* block, uint32_t size, OverlongBlock overlong)
{
    uint32_t length = 0;
    bool ok = FileRead(f, &length, sizeof length) == sizeof length && (length <= size || overlong != OverlongBlock::Refuse);
    const uint32_t want = length < size ? length : size;
    // Into a copy: a short read leaves the block as it was.
    std::vector<uint8_t> copy(size);
    std::memcpy(copy.data(), block, size);
    ok = ok && FileRead(f, copy.data(), want) == want;
    if (!ok) {
        ReportDamagedFile(f, "length", "not read, defaults kept");
        return false;
    }
    std::memcpy(block, copy.data(), size);
    return true;
}

bool CtubeApp::ReadClassFile(const std::string& path, uint16_t minVersion, void* block, uint32_t size,
                             OverlongBlock overlong)
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // Files of an older version are the layouts of the class's converters.
    const bool ok = h.version >= minVersion && ReadLengthAndBlock(f, block, size, overlong);
    FileClose(f);
    return ok;
}

// ---- Start ----------------------------------------------------------------------------------------

void CtubeApp::ReadStartupTimes(uint32_t* startup, uint32_t* saved)
{
    GetStartupTime(startup);
    // The System app keeps the time saved before the last reset in the
    // counter group of the reset's cause.
    const uint8_t cause = GetRegU8(0, 7, 101);
    // Causes 1, 5 and 9 read index 27, cause 7 reads 28, and the others 26. The zero set below
    // remains if the register cannot be read.
    uint16_t index = 26;
    if (cause == 1 || cause == 5 || cause == 9)
        index = 27;
    else if (cause == 7)
        index = 28;
    *saved = 0;
    ReadOtherRegister(0, 9, index, saved, sizeof *saved);
}

// Sets up a run that has no usable files: empty logs, event counters and time marks. The logs are
// created and the event counters set before the first LogEvent, which relies on them. All time
// marks get the same fixed stamp, so the first period and the first day begin together.
void CtubeApp::ColdStart()
{
    CreateLogFiles();
    m_state.eventRecordCount = m_cfg.eventCapacity;
    m_state.eventSequence = LargestSequence(m_cfg.eventCapacity);
    const uint32_t stamp = TubeColdStartTime();
    m_state.lastCalcPeriodTime = stamp;
    m_state.lastDayTime = stamp;
    m_state.openLogPeriodStart = stamp;
    // The first day starts with the first log period (its record 0 is no
    // day of 1970).
    m_state.dayStartTime = stamp;
    LogEvent(650, nullptr, nullptr, 0);
    SetLater<uint8_t>(m_cfg, kCfgPendingMode, 0);
    SetLater<uint8_t>(m_cfg, kCfgByte0113, 1);
}

// Continues from the loaded files. The logs are brought to the current record size first, and then
// the events of the restart are written.
void CtubeApp::WarmStart()
{
    ConvertRecordFile(m_lprPath, m_lprSize, m_cfg.logPeriodCapacity);
    ConvertRecordFile(m_dprPath, m_dailySize, m_cfg.dailyCapacity);
    // Updated after both conversions, which still need the old sizes to recognise a file written
    // with a class's own record size.
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
    uint32_t startup = 0, saved = 0;
    ReadStartupTimes(&startup, &saved);
    const uint8_t cause = GetRegU8(0, 7, 101);
    // The cause of the reset selects the event: 1, 7 and 9 give 721, 2 to 4 give 722, 10 gives
    // 899, and the rest keep 13.
    uint16_t code = 13;
    if (cause == 1 || cause == 7 || cause == 9)
        code = 721;
    else if (cause == 2 || cause == 3 || cause == 4)
        code = 722;
    else if (cause == 10)
        code = 899;
    LogEvent(code, &startup, &saved, 4);
    const uint8_t state = GetRegU8(0, 7, 100);
    if (state == 3 || state == 4)
        LogEvent(869, &startup, &saved, 4);
    LogEvent(651, &startup, &saved, 4);
    // The same two times as in the event before, but in exchanged places.
    LogEvent(652, &saved, &startup, 4);
    LogRecoveredTotals(saved);
}

void CtubeApp::LogRecoveredTotals(uint32_t lastKeptTime)
{
    if (!m_dataRead)
        return;
    // The totals go on from the state saved last: its file's time, and
    // how long before the last time the device kept (its clock is saved
    // every second) it was taken: the flow of those seconds is not in them.
    const uint32_t savedAt = FileGetWriteTime(m_datPath.c_str());
    // If the clock was last kept at 1000 and the file was written at 940, 60 seconds are reported.
    // A file time later than the kept time gives 0, where the unsigned difference would wrap to a
    // huge number.
    const uint32_t behind = lastKeptTime > savedAt ? lastKeptTime - savedAt : 0;
    LogEvent(kTotalsRecoveredEvent, &savedAt, &behind, 4);
    char line[100];
    std::snprintf(line, sizeof line, "App %d: totals recovered from %s, saved %lu s before the stop", m_appNo,
                  m_datPath.c_str(), static_cast<unsigned long>(behind));
    LogSystemEvent(line);
    PrintDebugString("%s", line);
}

// Brings the loaded or default state into running order after the cold or warm start. It checks
// the signature, clears what belonged to the interrupted run, and derives values such as the sums
// of heavy components. On a cold start it ends by writing the first set of files.
void CtubeApp::Initialize()
{
    if (m_coldStart)
        ColdStart();
    else
        WarmStart();

    // Signature of the state block.
    const char sig[2] = {'g', 'A'};
    // The copy from the last run is saved aside before it is overwritten. If it does not match, as
    // with a freshly zeroed state, event 116 records the old and the new signature.
    const uint8_t oldSig[2] = {m_state.signatureCopy[0], m_state.signatureCopy[1]};
    std::memcpy(m_state.signature, sig, 2);
    if (std::memcmp(oldSig, sig, 2) != 0)
        LogEvent(116, oldSig, sig, 2);
    if (m_cfg.analysisItemMode != 0)
        m_state.statusFlags |= 0x08;
    // Clears bits 0x04 and 0x10 left from the last run; bit 0x08, set above, is not in the mask.
    m_state.statusFlags &= static_cast<uint8_t>(~0x14);
    // The first four bytes of the state become the copy whose first two the next start compares.
    std::memcpy(m_state.signatureCopy, &m_state, 4);

    // A cold start with an analysis source applies it (the analysis side).
    if (m_coldStart && m_cfg.analysisSourceMode >= 1 && m_cfg.analysisSourceMode <= 4)
        ApplyAnalysisSource();

    // A hold that did not come from an input would have nothing left to end it, so it is released
    // with event 165. One set by an input stays.
    if (m_state.hold != 0 && m_state.holdByInput == 0) {
        const uint8_t before = m_state.hold, after = 0;
        m_state.hold = 0;
        LogEvent(165, &before, &after, 1);
    }
    // Takes the present level of each assigned output as both current and previous level, so the
    // start itself does not look like a change. Option 0x4000 inverts the level: a register that
    // reads 0 counts as 1.
    for (int n = 0; n < 2; ++n) {
        const TubeOutputConfig& oc = m_cfg.output[n];
        if (IsRegisterNull(&oc.output))
            continue;
        uint8_t level = GetRegU8(&oc.output);
        if (oc.options & 0x4000)
            level = level ? 0 : 1;
        m_state.output[n].level = m_state.output[n].previousLevel = level;
    }
    if (m_cfg.holdDebounce == 0)
        m_cfg.holdDebounce = 7;
    m_state.recalcRequest = 1;
    m_cfg.edition2013 = 1;
    // The end-of-period flags, the pending work and the missed seconds belong to the previous run
    // and are dropped, so the first cycle does not close periods on their account.
    m_calcPeriodEnded = m_logPeriodEnded = m_minuteEnded = m_averagingEnded = false;
    m_pending.clear();
    m_state.missedSeconds = 0;
    m_state.lastPeriodMissed = 0;
    m_lastCycleMonoMs = 0;
    ResetTimingCounters();

    // 7. The units mode, for a run whose unit set is already there (the
    // selectable-units runs settle it again once they loaded theirs).
    SettleUnitMode();

    // The items are copied out: the blocks are unaligned.
    const auto sums = [](const void* items, float* c9, float* c7, float* c6) {
        float item[kGasItemCount];
        std::memcpy(item, items, sizeof item);
        *c9 = item[kGasNC9] + item[kGasNC10];
        *c7 = item[kGasNC7] + item[kGasNC8] + *c9;
        *c6 = item[kGasNC6] + *c7;
    };
    // The sums are nested, each containing the one before. With C6 0.3, C7 0.2, C8 0.1, C9 0.05
    // and C10 0.05, C9+ is 0.1, C7+ is 0.4 and C6+ is 0.7.
    float c9 = 0, c7 = 0, c6 = 0;
    sums(m_cfg.analysis.item, &c9, &c7, &c6);
    SetLater<float>(m_cfg, kCfgC9PlusSum, c9);
    m_cfg.c7PlusSum = c7;
    m_cfg.c6PlusSum = c6;
    // The sampled analysis: items 0..20 in the first group, its C6+ and
    // C7+ at 22 and 31, its C9+ at 44 of the second.
    sums(m_state.sampled, &c9, &c7, &c6);
    m_state.sampled2[44] = c9;
    m_state.sampled[31] = c7;
    m_state.sampled[22] = c6;

    // Filled only if empty, so texts saved in an earlier run survive the restart. RefreshIdentity
    // is the place that overwrites them without this test.
    if (m_state.savedName[0] == 0) {
        char name[65] = {};
        GetName(name);
        std::snprintf(m_state.savedName, sizeof m_state.savedName, "%s", name);
    }
    if (m_state.savedStationId[0] == 0) {
        char station[65] = {};
        ReadOtherRegister(0, 0, 4, station, sizeof station);
        FormatId(m_state.savedStationId, station);
    }
    if (m_coldStart) {
        // Files on the storage from the first second, not at the first
        // save of the file thread; the records the saved counters name
        // (the cold-start events) go to their logs first, so a kill in the
        // first second leaves no counter naming an empty slot.
        DrainResult written;
        WriteRunQueues(*this, written);
        // Stored with the rest of the table's start (nothing reads them
        // back before).
        std::optional<FileSyncBatch::Join> join;
        // The join lives until the end of this block and so covers SaveFiles. When the start has
        // no batch, the files are saved without one.
        if (FileSyncBatch* batch = AppStartFileBatch())
            join.emplace(*batch, m_appNo);
        SaveFiles();
    }
}

// Settles what depends on the finished start. A disabled run has its approval mode switched off,
// while a cold start in approval mode empties the alarm log and resets its companions.
void CtubeApp::PostInitialize()
{
    if (m_enable == 0 || !kApprovalModeAvailable) {
        SetLater<uint8_t>(m_cfg, kCfgApprovalMode, 0);
    } else if (m_coldStart && ApprovalMode() != 0 && m_alarmLog) {
        m_alarmLog->SetCapacityField(0);
        ResetAlarmCompanions();
    }
    // Worked out again because approval mode may just have been switched off, and that changes
    // both record sizes.
    ApplyRecordSizes();
    const uint8_t day = tubereg::Later<uint8_t>(m_cfg, kCfgContractDay);
    if (day < 1 || day > 31)
        SetLater<uint8_t>(m_cfg, kCfgContractDay, 1);
}

// ---- Identity -------------------------------------------------------------------------------------

namespace {

// Meter runs of the device, this one counted also before it is in its slot.
uint32_t MeterRunCount(CqxBaseApp* self)
{
    uint32_t n = CountMeasurementApps();
    if (GetApp(self->GetAppNo()) != self)
        ++n;
    return n;
}

}  // namespace

// A single meter run takes its name from the station text in app 0; with two or more, each uses
// its own identifier. The first case returns a fixed 10, the second the length of the text up to
// its terminator. Either way up to 11 bytes are written to the caller's buffer.
int CtubeApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    char text[65] = {};
    if (MeterRunCount(this) < 2) {
        // This read runs before any OwnLock is made here, since it gives up the app's holds for
        // its duration.
        ReadOtherRegister(0, 0, 4, text, sizeof text);
        char id[11];
        FormatId(id, text);
        std::memcpy(out65, id, sizeof id);
        return 10;
    }
    OwnLock lock(this);
    std::memcpy(out65, m_cfg.identifier, 10);
    out65[10] = 0;
    return static_cast<int>(std::strlen(out65));
}

// Stores the formatted identifier. In approval mode a real change also saves the old name in the
// state and logs event 895, which carries the CRCs of the ten characters before and after in place
// of the texts.
int CtubeApp::SetName(const char* text)
{
    char id[11];
    FormatId(id, text ? text : "");
    OwnLock lock(this);
    if (!lock)
        return 0;
    char old[11];
    // Kept before StoreText overwrites the field, because both the comparison and the event need
    // it.
    std::memcpy(old, m_cfg.identifier, sizeof old);
    const int n = StoreText(m_cfg.identifier, id);
    m_cfg.identifier[10] = 0;
    if (ApprovalMode() != 0 && std::memcmp(old, id, 10) != 0) {
        const uint16_t a = Crc16Arc(reinterpret_cast<const uint8_t*>(old), 10);
        const uint16_t b = Crc16Arc(reinterpret_cast<const uint8_t*>(id), 10);
        std::memcpy(m_state.savedName, old, sizeof m_state.savedName);
        LogEvent(895, &a, &b, 2);
    }
    return n;
}

// Chooses its source as GetName does: register 5 of app 0's array 0 for a single run, the own
// block otherwise. An empty own block is filled with the product tag on first reading, so this
// getter can change the configuration.
int CtubeApp::GetIdBlock(char* out26)
{
    if (out26 == nullptr)
        return 0;
    if (MeterRunCount(this) < 2) {
        char text[65] = {};
        ReadOtherRegister(0, 0, 5, text, sizeof text);
        std::memcpy(out26, text, 25);
        out26[25] = 0;
        return 26;
    }
    OwnLock lock(this);
    if (m_cfg.idBlock[0] == 0)
        std::snprintf(m_cfg.idBlock, sizeof m_cfg.idBlock, "%s", kProductTag);
    std::memcpy(out26, m_cfg.idBlock, 26);
    out26[25] = 0;
    return 26;
}

int CtubeApp::SetIdBlock(const char* text)
{
    OwnLock lock(this);
    if (!lock || text == nullptr)
        return 0;
    char block[26] = {};
    // At most 25 characters are copied into a zeroed buffer, so byte 25 stays the terminator and
    // the bytes behind a short text are zero. That lets the comparison and the CRCs below run over
    // all 26 bytes.
    std::strncpy(block, text, 25);
    if (ApprovalMode() != 0 && std::memcmp(block, m_cfg.idBlock, 26) != 0) {
        const uint16_t a = Crc16Arc(reinterpret_cast<const uint8_t*>(m_cfg.idBlock), 26);
        const uint16_t b = Crc16Arc(reinterpret_cast<const uint8_t*>(block), 26);
        LogEvent(894, &a, &b, 2);
    }
    std::memcpy(m_cfg.idBlock, block, sizeof block);
    m_configChanged = 1;
    return 26;
}

bool CtubeApp::GetText(char* out)
{
    return CopyText(m_cfg.description, out) > 0;
}

int CtubeApp::SetText(const char* text)
{
    return StoreText(m_cfg.description, text);
}

void CtubeApp::RefreshIdentity()
{
    char station[65] = {};
    ReadOtherRegister(0, 0, 4, station, sizeof station);
    FormatId(m_state.savedStationId, station);
    char name[65] = {};
    GetName(name);
    std::snprintf(m_state.savedName, sizeof m_state.savedName, "%s", name);
    // Taken again here because the number of runs changes when others are added or removed.
    m_multipleRuns = MeterRunCount(this) > 1;
}

void CtubeApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.cfg", false);
    CopyToCold(NVX_String(m_chartDir.c_str()), L"*.*", false);
    if (m_gasFactors)
        m_gasFactors->SaveToCold();
}

// ---- Default trend chart ------------------------------------------------------------------------------

void CtubeApp::GetDefaultTrendChart(uint8_t* chart)
{
    auto* h = reinterpret_cast<TrendDefinitionFileHeader*>(chart);
    h->appType = m_type;
    h->version = kTrendAppVersion;
    std::memset(h->title, 0, sizeof h->title);
    std::snprintf(h->title, sizeof h->title, "Trend Chart");
    // Four float averages a minute, one day deep.
    h->s.recordSize = 4 + 4 * 4;
    h->s.recordCount = 1440;
    h->s.sampleInterval = 1;
    h->s.recordInterval = 60;
    h->s.itemCount = 4;
    h->s.itemCountWanted = 4;
    h->s.recordSizeWanted = h->s.recordSize;
    h->s.triggerItem = 0;
    h->s.postTriggerLimit = 0;
    const bool pulseOrLiquid = ContainsType({5, 21, 22, 24, 28, 30, 34, 35, 55, 107}, m_type);
    const bool liquidLabel = m_type == 70 || m_type == 107;
    struct Series {
        const char* label;
        uint8_t array;
        uint16_t index;
    };
    const Series series[4] = {
        {"SP", 3, 87},
        {"TF", 3, 88},
        {liquidLabel ? "Flow Rate" : "Rate", 3, 73},
        {liquidLabel ? "Volume" : "Today", 42, 29},
    };
    auto* items = reinterpret_cast<TrendDefinitionFileItem*>(chart + kTrendDefinitionItemsOffset);
    for (int i = 0; i < 4; ++i) {
        TrendDefinitionFileItem& it = items[i];
        std::memset(&it, 0, sizeof it);
        std::snprintf(it.label, sizeof it.label, "%s", series[i].label);
        TrendItem item{};
        item.source.kind = kTrendSrcRegister;
        item.source.data[0] = m_appNo;
        // The register address is packed into the source bytes: app number, array, then the 16-bit
        // index, copied because it need not be aligned there.
        item.source.data[1] = series[i].array;
        std::memcpy(&item.source.data[2], &series[i].index, 2);
        item.type = kTrendFloat;
        item.statistic = kTrendStatAverage;
        item.trigger = 0;
        // The values sit at 4, 8, 12 and 16, which with 4 bytes each ends at the record size of
        // 20.
        item.recordOffset = 4 + 4 * static_cast<uint32_t>(i);
        // Host bytes: the unit selection and the scale of the chart.
        item.hostData[0] = pulseOrLiquid ? 1 : 0;
        item.hostData[1] = liquidLabel ? 1 : 0;
        std::memcpy(it.data, &item, kTrendItemDataSize);
    }
}

// Rewrites the chart definition at each start, so the app type, layout and register addresses
// match the running program. A file that gives fewer than kChartSize bytes counts as not there and
// gets the default mode.
void CtubeApp::SetupChartFiles()
{
    uint8_t chart[kChartSize] = {};
    const std::string path = m_chartDir + "Chart";
    const bool existed = FileRead(path.c_str(), chart, kChartSize, 0) == kChartSize;
    TrendDefinitionFileHeader before;
    // The old header is saved first, because GetDefaultTrendChart builds its result in the same
    // buffer.
    std::memcpy(&before, chart, sizeof before);
    GetDefaultTrendChart(chart);
    auto* h = reinterpret_cast<TrendDefinitionFileHeader*>(chart);
    if (existed) {
        // What the device and hosts set at run time stays.
        h->s.rewriteTime = before.s.rewriteTime;
        h->s.flags = before.s.flags;
        h->s.modeSource = before.s.modeSource;
        h->s.recordCounterAtRewrite = before.s.recordCounterAtRewrite;
    } else {
        h->s.flags = 1;  // the default definition of the directory
        h->s.modeSource.kind = kTrendSrcConstU8;
        h->s.modeSource.data[0] = 1;  // continuous
    }
    NVX_String dir(m_chartDir.c_str());
    DirCreate(dir);
    if (!FileWriteAtomic(path.c_str(), chart, kChartSize)) {
        QX_LOCATION();
        PrintDebugString("App %d: cannot write %s", m_appNo, path.c_str());
    }
}

// ---- Helpers of the calc classes ---------------------------------------------------------------------------

void CtubeApp::GetTotals(uint8_t* out768, uint8_t* out24, uint8_t* out72)
{
    if (out768)
        std::memcpy(out768, m_cfg.later, sizeof m_cfg.later);
    if (out24)
        std::memcpy(out24, &m_totals, sizeof m_totals);
    if (out72)
        std::memcpy(out72, reinterpret_cast<uint8_t*>(&m_state) + kAccumulatorBlockOffset, kAccumulatorBlockSize);
}

// Restores the totals and part of the accumulators. Of the 72 bytes, 0 to 23 and 32 to 47 are
// taken; 24 to 31 and 48 to 71 keep their present values, so this is not the full reverse of
// GetTotals. Either pointer may be null to leave its block alone.
void CtubeApp::SetTotals(const uint8_t* in24, const uint8_t* in72)
{
    if (in24)
        std::memcpy(&m_totals, in24, sizeof m_totals);
    if (in72) {
        uint8_t* acc = reinterpret_cast<uint8_t*>(&m_state) + kAccumulatorBlockOffset;
        std::memcpy(acc, in72, 8);
        std::memcpy(acc + 8, in72 + 8, 16);
        std::memcpy(acc + 32, in72 + 32, 16);
    }
}

void CtubeApp::GetCalcSnapshot(uint8_t* settings60, uint8_t* results168)
{
    if (settings60)
        std::memcpy(settings60, &m_cfg.calc, sizeof m_cfg.calc);
    if (results168)
        std::memcpy(results168, &m_state.results, sizeof m_state.results);
}

void CtubeApp::StoreCalcResults(const TubeCalcResult& r)
{
    m_state.results.statusWord = r.status;
    m_state.results.volume = r.volume;
    m_state.results.uncorrectedVolume = r.uncorrectedVolume;
    m_state.results.energy = r.energy;
    m_state.results.energy2 = r.extra[0];
    m_state.results.value576 = r.extra[1];
    // The status bytes are added to the request, so a recalculation already asked for is not lost
    // when this result has none.
    m_state.recalcRequest = static_cast<uint8_t>(m_state.recalcRequest | r.statusBytes[0] | r.statusBytes[1]);
}

// Fills three bytes: zero, the caller's value, and a code derived from the calculation method.
// Methods 2, 10, 16 and 17 give 1, methods 9 and 18 give 2, and the others 0.
void CtubeApp::FillMethodInfo(uint8_t* out3, uint8_t value)
{
    const uint8_t m = m_cfg.calc.calcMethod;
    uint8_t edition = 0;
    if (m == 2 || m == 10 || m == 16 || m == 17)
        edition = 1;
    else if (m == 9 || m == 18)
        edition = 2;
    out3[0] = 0;
    out3[1] = value;
    out3[2] = edition;
}

// Clears the whole record and sets its first two floats, so fields a caller does not fill
// afterwards read as zero.
void CtubeApp::FillTotalsRecord(uint8_t* out48, float zBase, float zFlowing)
{
    if (out48 == nullptr)
        return;
    std::memset(out48, 0, kTotalsRecordSize);
    std::memcpy(out48, &zBase, 4);
    std::memcpy(out48 + 4, &zFlowing, 4);
}

// Checks bore d against pipe D and returns 0 when usable, 1 for a bore not above zero, 2 for one
// not smaller than the pipe, and 3 for both, as with d = 0 and D = 0. Each of the last three also
// sets error 80.
int CtubeApp::CheckBetaRatio(float d, float D)
{
    int r = 0;
    if (d <= 0.0f) {
        SetCalcError(93);
        r = 1;
    }
    if (d >= D) {
        SetCalcError(94);
        r = r == 1 ? 3 : 2;
    }
    // An unusual ratio sets an error but still returns 0, so the calculation can go on. Bore 6 in
    // pipe 8 gives 0.75 and error 141, bore 2 in pipe 8 gives 0.25 and none; exactly 0.2 and 0.6
    // are also accepted.
    if (r == 0 && D > 0.0f) {
        const float beta = d / D;
        if (beta < 0.1f)
            SetCalcError(139);
        else if (beta < 0.2f)
            SetCalcError(140);
        else if (beta > 0.6f && beta <= 0.75f)
            SetCalcError(141);
        else if (beta > 0.75f)
            SetCalcError(142);
    }
    if (r != 0)
        SetCalcError(80);
    return r;
}

// The full analysis is needed if the compressibility method takes it, or if byte 1 or byte 8 of
// the settings is 1 or 4. Null settings leave the decision to the method alone.
bool CtubeApp::NeedsFullComposition(uint8_t zMethod, const uint8_t* settings)
{
    if (flowcalc::TakesFullAnalysis(zMethod))
        return true;
    return settings != nullptr && (settings[1] == 1 || settings[1] == 4 || settings[8] == 1 || settings[8] == 4);
}

void CtubeApp::LoadCompositionFractions(const GasAnalysis& analysis)
{
    LoadGergComposition(analysis, m_gerg);
}

// Falls back to 2, the mode SettleUnitMode also picks, for an app that does not carry the mode
// record.
uint8_t CtubeApp::GetSuUnitCode()
{
    UnitRecord r{};
    if (GetUnitRecordCount() >= kTubeUnitRecordsWithMode && GetUnitRecord(kUnitModeRecord, &r))
        return r.unit;
    return 2;
}

void CtubeApp::SetUnitMode(uint8_t mode)
{
    // Only an app that carries the mode record, and only for mode 2 (kPa,
    // degC) or 3 (kPa, K).
    if (!HasUnitTable() || GetUnitRecordCount() < kTubeUnitRecordsWithMode || (mode != 2 && mode != 3))
        return;
    // An unchanged mode ends here without an event. After a change the atmospheric pressure is
    // updated before the units are refreshed.
    const uint8_t before = m_unitTable[kUnitModeRecord].unit;
    if (before == mode)
        return;
    m_unitTable[kUnitModeRecord].unit = mode;
    LogEvent(862, &before, &mode, 1);
    UpdateAtmosphericPressure();
    RefreshUnits();
}

// Gives a run with a mode record a valid mode: 2 and 3 stay, and a value such as 0 becomes 2 and
// is saved with the unit set.
void CtubeApp::SettleUnitMode()
{
    if (!HasUnitTable() || GetUnitRecordCount() < kTubeUnitRecordsWithMode)
        return;
    const uint8_t mode = GetSuUnitCode();
    if (mode == 2 || mode == 3)
        return;
    SetUnitMode(2);
    SaveUnitSet(false);
}

void CtubeApp::ApplySetupRecordRegisters(const uint8_t* section)
{
    if (section == nullptr)
        return;
    // The section's first byte is not used; the five registers start at offsets 1, 2, 6, 7 and 11.
    RegisterSet(0, 74, section + 1, RegAccess(1));
    RegisterSet(0, 75, section + 6, RegAccess(1));
    RegisterSet(3, 89, section + 2, RegAccess(4));
    RegisterSet(3, 90, section + 7, RegAccess(4));
    RegisterSet(4, 9, section + 11, RegAccess(4));
}

// Replaces the atmospheric pressure by the one for the configured elevation, if elevation mode is
// 1. In another mode, or at an elevation the formula cannot take, the present pressure stays and
// the result is false.
bool CtubeApp::UpdateAtmosphericPressure()
{
    if (tubereg::Later<uint8_t>(m_cfg, kCfgElevationMode) != 1)
        return false;
    float psia = 0;
    if (!AtmosphericPressureAt(tubereg::Later<float>(m_cfg, kCfgElevation), &psia))
        return false;
    m_cfg.calc.atmosphericPressure = psia;
    return true;
}

// ---- Defaults of the virtual interface ------------------------------------------------------------

uint16_t CtubeApp::GetApprovalLogPeriodSize() { return 189; }
// The two approval sizes also serve ConvertRecordFile to recognise old logs, so a class that
// overrides them changes which files are converted.
uint16_t CtubeApp::GetApprovalDailySize() { return 252; }
void CtubeApp::OnApprovalModeChanged(uint8_t) {}
void CtubeApp::OnCalcOptionChanged(uint8_t, uint16_t) {}
void CtubeApp::PrepareMethodChange(uint8_t, uint8_t) {}
int CtubeApp::ChangeCalcMethod(uint8_t, uint8_t) { return 0; }
void CtubeApp::OnCalcSettingChanged() {}
double CtubeApp::ScaleVolume(double v) { return v; }
double CtubeApp::ScaleUncorrectedVolume(double v) { return v; }
double CtubeApp::ScaleEnergy(double v) { return v; }
uint8_t CtubeApp::GetModeCode() { return 255; }
double CtubeApp::GetPrevCalcPeriodValue() { return 0.0; }
double CtubeApp::GetLogPeriodValue() { return m_state.logPeriodValue; }
double CtubeApp::GetDayValue() { return m_state.dayValue; }
void CtubeApp::SuHook109() {}
void CtubeApp::SuHook110() {}
double CtubeApp::GetVolumeScale() { return 0.001; }
void* CtubeApp::GetInputRefBlock() { return nullptr; }
void CtubeApp::ApplyUnitSettings() {}
void CtubeApp::ClearCalcBlocks() {}
void CtubeApp::OnLogPeriodRecord(uint8_t*) {}
void CtubeApp::OnDailyRecord(uint8_t*) {}
void CtubeApp::ResetCalcPeriod() {}
double CtubeApp::CalcGasFactorValue() { return 0.0; }

double CtubeApp::GasFactorSpeedOfSound(const GasAnalysis& analysis, float flowTemp, float flowPress)
{
    auto* g = dynamic_cast<CGasFactors*>(GasFactors());
    if (g == nullptr)
        return 0.0;
    // With this method the value already held in m_gasSpeedOfSound is only converted to the run's
    // velocity unit. Other methods compute it anew from the analysis and the flowing conditions.
    if (m_cfg.calc.zMethod == kZGerg2008)
        return g->SpeedOfSoundEnabled() ? g->InRunVelocityUnit(m_gasSpeedOfSound) : 0.0;
    return g->RunSpeedOfSound(analysis, m_cfg.calc.baseTemperature, m_cfg.calc.basePressure, flowTemp, flowPress);
}
int CtubeApp::IsCycleSuspended(uint32_t) { return 0; }
uint8_t* CtubeApp::FieldAddress(uint8_t, uint16_t) { return nullptr; }
bool CtubeApp::IsCalibrating() { return m_state.hold != 0; }
void CtubeApp::UnitRecordChanged(uint16_t, const UnitRecord*) {}
// Reads the atomic copy and not m_state, so it needs no app lock.
uint32_t CtubeApp::GetCycleTime() { return m_cycleTimeSeen.load(std::memory_order_relaxed); }

void CtubeApp::ResetTubeStats()
{
    if (m_stats)
        m_stats->Reset();
}

void CtubeApp::SetRollOverLimits(double value)
{
    for (double& v : m_rollOver)
        v = value;
}

// Takes one limit off each of three totals that has reached it and keeps the remainder: with a
// limit of 1,000,000 a total of 1,000,012.5 goes on from 12.5. The subtraction happens once per
// call, and the event records the limit and zero, not the total itself.
void CtubeApp::RollOverTotals()
{
    struct Total {
        uint32_t offset;  // in TubeState (packed)
        uint16_t event;
        int limit;
    };
    constexpr uint32_t kResults = offsetof(TubeState, results);
    static constexpr Total totals[] = {{kResults + offsetof(CalcResultsBlock, uncorrectedVolume), 904, 0},
                                       {kResults + offsetof(CalcResultsBlock, value576), 907, 2},
                                       {offsetof(TubeState, dayExtensionTotal), 906, 3}};
    uint8_t* state = reinterpret_cast<uint8_t*>(&m_state);
    for (int i = 0; i < 3; ++i) {
        const double limit = m_rollOver[totals[i].limit];
        // A roll-over value of 0 (or below) would "roll" every period and
        // fill the event log without changing the total.
        if (!(limit > 0.0))
            continue;
        double v;
        // Copied in and out, because the packed state does not promise the alignment a double
        // needs.
        std::memcpy(&v, state + totals[i].offset, sizeof v);
        if (v - limit >= 0.0) {
            v -= limit;
            std::memcpy(state + totals[i].offset, &v, sizeof v);
            const float old = static_cast<float>(limit), zero = 0.0f;
            LogEvent(totals[i].event, &old, &zero, 4);
        }
    }
}

void CtubeApp::ResetAlarmCompanions()
{
    if (m_alarmLog)
        m_alarmLog->Resize(200);
    if (m_alarms)
        m_alarms->Reset();
}

// Drops pending changes, restarts the analysis state and the alarm companions, and asks for the
// open period to be closed through closeRequest. The analysis state is set before
// CheckAnalysisComplete and ApplyAnalysisMode run.
void CtubeApp::ResetMeasurement()
{
    std::memset(m_cfg.later + (kCfgPendingBytes - offsetof(TubeConfig, later)), 0, kCfgPendingByteCount);
    SetLater<uint8_t>(m_cfg, kCfgAnalysisState, (m_cfg.analysisOptions & kAnalysisOptionLive) ? 1 : 0);
    if (m_cfg.analysisOptions & kAnalysisOptionLive)
        CheckAnalysisComplete();
    ApplyAnalysisMode();
    ResetAlarmCompanions();
    // NaN marks the pressure range as not known, in the configuration and in the range in use
    // alike, so no old range carries over.
    float nan;
    SetFloatNaN(&nan);
    SetLater<float>(m_cfg, kCfgPressureRange, nan);
    m_state.rangeInUse = nan;
    m_state.closeRequest = 1;
    m_state.request02 = 1;
}

uint16_t CtubeApp::ReadRecordSequence(const char* path, uint8_t array, uint16_t index, uint16_t size,
                                      uint16_t capacity)
{
    if (capacity == 0 || size == 0)
        return 0;
    // Looks at the slot after index, wrapping at the end: index 969 of 970 leads to slot 0. In a
    // ring that has filled, that is the oldest record.
    const uint32_t slot = (static_cast<uint32_t>(index) + 1) % capacity;
    uint8_t seq[2] = {};
    const bool event = array == 83 || array == 93;
    // The sequence is two bytes, low byte first, at offset 5 in the records of arrays 83 and 93
    // and at offset 4 in the others. A failed read returns 0, which a caller cannot tell from a
    // stored 0.
    if (FileRead(path, seq, 2, static_cast<int64_t>(slot) * size + (event ? 5 : 4)) != 2)
        return 0;
    return static_cast<uint16_t>(seq[0] | (seq[1] << 8));
}

// ---- Locks around other apps -----------------------------------------------------------------------------

int CtubeApp::ReadOtherRegister(uint8_t app, uint8_t array, uint16_t index, void* buf, uint32_t capacity)
{
    // All holds on this app's lock are given up during the call, so two apps reading each other do
    // not wait in a circle. Callers must expect this app's own state to have changed when it
    // returns; the same number of holds is then taken back.
    const int holds = AccessUnlockAll(this, nullptr);
    const int n = AppRegisterGet(app, array, index, buf, capacity);
    AccessRelock(this, holds, nullptr);
    return n;
}

int CtubeApp::WriteOtherRegister(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length)
{
    // Works like the read above, so a value of this app that has to match the written one must be
    // checked again afterwards.
    const int holds = AccessUnlockAll(this, nullptr);
    const int n = AppRegisterSet(app, array, index, data, length);
    AccessRelock(this, holds, nullptr);
    return n;
}
