/*
 * Builds a gas lift app, fills its default settings and keeps its configuration, live values and
 * two logs in files. The constructor lays the stored configuration and then the warm data over the
 * defaults before it attaches the app to the shared thread, which reaches RunSecond through
 * RunGasLiftPass. The arrays m_u, m_f and m_r hold the numbered settings and results; code that
 * changes them sets a dirty flag, and WriteConfig turns the flags into file writes. For writing,
 * data is copied under the app lock and goes to the file after the lock is released.
 */
#include "GasLiftApp/GasLiftApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "GasLiftApp/GasLiftGroupTable.h"
#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0,delay=1";
constexpr int kThreadPriority = 22;
constexpr uint8_t kRevision = 9;
constexpr uint8_t kPlungerType = 56;

// Created on first use and never deleted, so no static destructor can take the thread object away
// while an app still refers to it at process exit.
ControlAppThread& GasLiftThread()
{
    static ControlAppThread* thread =
        new ControlAppThread("GasLift", kGasLiftAppType, kThreadPriority, RunGasLiftPass, kGasLiftAppType, true);
    return *thread;
}

// nth counts from 0 and is decremented only at a slot of the right type, because && skips it
// elsewhere. With type 56 in slots 2 and 5 and nth = 1, slot 2 lowers nth to 0 and slot 5 is
// returned. The slot count is returned when there is no such app.
uint8_t FindTypeSlot(uint8_t type, uint8_t nth)
{
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        if (GetAppType(s) == type && nth-- == 0)
            return s;
    return count;
}

}  // namespace

// The value is a NaN, which compares unequal even to itself, so test for it with GlIsSet and not
// with ==.
float GlNotSet()
{
    float v;
    SetFloatNaN(&v);
    return v;
}

bool GlIsSet(float v) { return !std::isnan(v); }

uint32_t RunGasLiftPass()
{
    return GasLiftThread().StepApps<cGas_Lift_App>([](cGas_Lift_App& app) { app.RunSecond(); });
}

CqxBaseApp* CreateGasLiftApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new cGas_Lift_App(slot, rowText65, options65);
}

void cGas_Lift_App::SetOwnThread(bool on) { GasLiftThread().SetOwnThread(on); }

// ---- Construction ------------------------------------------------------------------------

cGas_Lift_App::cGas_Lift_App(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kGasLiftAppType;
    m_version = kGasLiftVersion;
    // Without options the slot gets the default text, stored both in the slot and in m_options so
    // that the two agree.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kDefaultOptions);
        SetSlotOptions(opts, slot);
        m_options = NVX_String(opts);
    }
    // The instance number must be known before SetDefaults, which uses it to pick the meters and
    // the plunger app.
    AssignInstance();
    if (m_appDir == nullptr) {
        char row[65] = {};
        MakeAppDir("GasLift", 0, row);
    }
    if (m_appDir != nullptr && !DirExists(m_appDir))
        DirCreate(m_appDir);
    {
        AppLockHold lock(this);
        // Defaults come first because a failed ReadConfig changes none of the settings and the app
        // then runs on these values.
        SetDefaults();
        if (ReadConfig()) {
            // Values from the file are limited before use: U(3) sizes the state log allocated
            // below, and U(47) counts steps in tables of ten entries.
            U(3) = std::min(U(3), kGlMaxLogSize);
            U(47) = std::min<uint32_t>(U(47), 10);
            U(90) = std::min<uint32_t>(U(90), 10);
            ReadChangeLog();
        } else {
            // The stored log is loaded before the new record is added, since loading replaces the
            // list. Parameter 2 records a start without a readable configuration.
            ReadChangeLog();
            const uint32_t zero = 0;
            LogChange(2, RegTypeULONG, &zero, 4, &zero, 4);
            // Clears the step rate test plan: on times U(50..59), off or stabilizing times
            // U(60..69), step marks U(70..79) and the step rates F(60..69).
            for (int i = 50; i < 80; ++i)
                U(i) = 0;
            for (int i = 60; i < 70; ++i)
                F(i) = 0;
            m_cfgDirty = true;
        }
        const uint32_t zero = 0;
        // Warm data overwrites some of the registers that ReadConfig filled, so it has to be read
        // after it. The record tells the outcome: parameter 1 when warm data was restored, 3 when
        // not.
        LogChange(ReadWarmData() ? 1 : 3, RegTypeULONG, &zero, 4, &zero, 4);
        // ReadGasLog takes its size limit from m_log, so the log gets its length first.
        ResizeStateLog(U(3));
        ReadGasLog();
        // With no shutdown register there is no input behind the status, so a stored 0 (stop) is
        // replaced by 1 (run).
        if (IsRegisterNull(&R(38)))
            U(22) = 1;
        m_firstPass = true;
    }
    // Requested after the lock is released, because WriteConfig takes the same lock. The thread is
    // attached last, when the registers and logs are loaded.
    ScheduleWriteCfg(this, 0);
    GasLiftThread().Attach();
}

// The body runs before the members are destroyed, so the shared thread is told to let go of the
// app while its registers and logs still exist.
cGas_Lift_App::~cGas_Lift_App()
{
    m_stop.store(1);
    GasLiftThread().Detach(this);
}

// Floats start as not set and only those listed below get a number. The app begins in mode 3 with
// 60 passes each of cleanup (U(4)) and afterflow (U(6)), no evaluation time (U(8) = 0), and a
// state log of 30 records.
void cGas_Lift_App::SetDefaults()
{
    std::memset(m_u, 0, sizeof m_u);
    std::memset(m_r, 0, sizeof m_r);
    for (float& f : m_f)
        f = GlNotSet();
    std::memset(&m_w, 0, sizeof m_w);
    U(0) = 3;
    U(3) = 30;
    U(4) = 60;
    U(6) = 60;
    U(13) = U(15) = 3;
    U(26) = 1;
    U(48) = 10;
    U(82) = 1;
    U(106) = U(108) = 3;
    U(109) = 1;
    U(22) = 1;
    for (int i : {20, 28, 29, 42, 59, 110, 116, 126, 127})
        F(i) = 0;
    for (int i = 60; i < 70; ++i)
        F(i) = 0;
    // F(21) is the percentage that RunPlunger tunes by F(22) within F(23) to F(24). The step of 0
    // means tuning changes nothing until F(22) is set.
    F(21) = 100;
    F(22) = 0;
    F(23) = 80;
    F(24) = 120;
    F(26) = 67;
    F(27) = 0.6f;
    F(31) = 2.699f;
    F(32) = 5.321f;
    F(33) = 3.067f;
    F(43) = 0;
    F(44) = 80;
    F(45) = 120;
    F(115) = 9999;
    F(210) = 100;
    // -1 is neither stop (0) nor run (1), so the first pass of the intermittent cycle or the step
    // rate test treats the present command as a change and acts on it.
    m_w.lastRunStop = -1;
    m_w.lastSrtState = -1;
    m_w.prevSetpoint = GlNotSet();

    const uint8_t n = m_instance;
    const uint8_t count = GetAppCount();
    // Turns a search without a result into slot 0, which ApplySlotDefaults takes as no app.
    auto found = [count](uint8_t s) -> uint8_t { return s < count ? s : 0; };
    // Each instance takes a pair of measurement apps: instance 0 asks for numbers 0 and 1,
    // instance 1 for 2 and 3, production first and injection second.
    ApplySlotDefaults(12, found(FindMeasurementAppSlot(static_cast<uint8_t>(2 * n))));
    ApplySlotDefaults(14, found(FindMeasurementAppSlot(static_cast<uint8_t>(2 * n + 1))));
    ApplySlotDefaults(16, found(FindTypeSlot(kPlungerType, n)));
    R(22) = Register{GetAppNo(), 3, 118};
    m_changes.clear();
    m_cfgDirty = true;
    m_warmDirty = true;
}

namespace {

// The two families keep their flow values at different register indexes. A type in neither family
// gets no flow addresses, and the registers cleared by ApplySlotDefaults stay null.
bool IsOrificeFamily(uint8_t t)
{
    return t == 4 || t == 20 || t == 27 || t == 31 || t == 33 || t == 69 || t == 70 || t == 72;
}
bool IsPulseFamily(uint8_t t) { return t == 5 || t == 21 || t == 28 || t == 34 || t == 35; }

// The flow rate, volume, today and yesterday of a meter by its family.
void MeterFlowAddresses(uint8_t m, uint8_t type, Register* fr, Register* vol, Register* today, Register* yest)
{
    if (IsOrificeFamily(type)) {
        *fr = {m, 7, 4};
        *vol = {m, 7, 21};
        *today = {m, 7, 22};
        *yest = {m, 7, 23};
    } else if (IsPulseFamily(type)) {
        *fr = {m, 7, 23};
        *vol = {m, 7, 8};
        *today = {m, 7, 8};
        *yest = {m, 7, 9};
    }
}

}  // namespace

// which: the array-1 index of the slot (12 production, 14 injection, 16
// plunger, 20 output, 36 shutdown, 105 oil, 107 water).
void cGas_Lift_App::ApplySlotDefaults(int which, uint8_t s)
{
    // The choice is stored even when the app there is of an unsuitable type. The registers that
    // belong to it are cleared first, so that no address of the previously chosen app survives.
    U(which) = s;
    // Slot 0 and slots past the end get type 255, which matches none of the type tests below.
    const uint8_t type = s != 0 && s < GetAppCount() ? GetAppType(s) : 255;
    auto clear = [this](std::initializer_list<int> idx) {
        for (int i : idx)
            R(i) = Register{};
    };
    switch (which) {
    case 12:
        clear({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 39, 40});
        if (s == 0 || !IsMeasurementAppType(type))
            break;
        R(0) = {s, 3, 0};
        R(3) = {s, 3, 3};
        R(4) = {s, 3, 16};
        R(7) = {s, 2, 3};
        R(40) = {s, 0, 42};
        R(39) = {s, 5, 2};
        // The common addresses are set above for both families; only the flow addresses depend on
        // the family. For an orifice type in slot 5, R(2) becomes {5, 7, 4}; for a pulse type it
        // becomes {5, 7, 23}.
        if (IsOrificeFamily(type)) {
            R(1) = {s, 7, 0};
            R(2) = {s, 7, 4};
            R(5) = {s, 7, 21};
            R(8) = {s, 7, 22};
            R(9) = {s, 7, 23};
            R(6) = {s, 7, 31};
        } else if (IsPulseFamily(type)) {
            R(2) = {s, 7, 23};
            R(5) = {s, 7, 8};
            R(8) = {s, 7, 7};
            R(9) = {s, 7, 9};
            R(6) = {s, 7, 39};
        }
        break;
    case 14:
        clear({10, 11, 12, 13, 20, 41, 42});
        if (s == 0 || !IsMeasurementAppType(type))
            break;
        R(20) = {s, 3, 0};
        R(41) = {s, 5, 2};
        R(42) = {s, 0, 42};
        MeterFlowAddresses(s, type, &R(10), &R(11), &R(12), &R(13));
        break;
    case 16:
        clear({14, 15, 19, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37});
        if (type != kPlungerType)
            break;
        R(14) = {s, 5, 6};
        R(15) = {s, 5, 5};
        R(19) = {s, 4, 26};
        R(27) = {s, 5, 26};
        R(28) = {s, 5, 27};
        R(29) = {s, 1, 93};
        R(30) = {s, 1, 4};
        R(31) = {s, 1, 18};
        R(32) = {s, 1, 25};
        R(33) = {s, 1, 22};
        R(34) = {s, 4, 1};
        R(35) = {s, 4, 2};
        R(36) = {s, 1, 138};
        R(37) = {s, 4, 24};
        break;
    case 20:
        clear({16, 17, 18, 25});
        if (type == 9) {
            R(16) = {s, 1, 2};
            R(17) = {s, 1, 0};
            R(18) = {s, 2, 14};
            R(25) = {s, 1, 18};
        } else if (type == 63) {
            R(16) = {s, 250, 19};
            R(17) = {s, 251, 17};
            R(18) = {s, 252, 0};
            R(25) = {s, 252, 23};
        }
        break;
    case 36:
        clear({38});
        if (type == 59)
            R(38) = {s, 3, 0};
        break;
    case 105:
    case 107: {
        // Oil and water use the same layout of six registers from different bases: oil fills R(43)
        // to R(48), water R(50) to R(55), with the four flow addresses first.
        const int b = which == 105 ? 43 : 50;
        clear({b, b + 1, b + 2, b + 3, b + 4, b + 5});
        if (s == 0 || !IsMeasurementAppType(type))
            break;
        MeterFlowAddresses(s, type, &R(b), &R(b + 1), &R(b + 2), &R(b + 3));
        R(b + 4) = {s, 5, 2};
        R(b + 5) = {s, 0, 42};
        break;
    }
    default: break;
    }
    m_cfgDirty = true;
}

void cGas_Lift_App::Schedule(uint32_t delayMs)
{
    // The threshold is static, so all gas lift apps share it. Hit is called only after a failed
    // request, since && stops at a successful one.
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, delayMs) && reports.Hit())
        PrintDebugString("%s(%d)\nFailed to schedule write\n", "GasLiftApp.cpp", __LINE__);
}

std::string cGas_Lift_App::FilePath(const char* file) const
{
    // An empty string means the app has no directory; the callers test for it and skip the file.
    return m_appDir != nullptr ? std::string(m_appDir) + "\\" + file : std::string();
}

int cGas_Lift_App::GetPartNumber(char* out65) { return ControlAppPartNumber(m_type, kRevision, out65); }
int cGas_Lift_App::GetName(char* out65) { return ControlAppName(*this, m_name, sizeof m_name, out65); }
int cGas_Lift_App::SetName(const char* text)
{
    m_cfgDirty = true;
    return StoreText(m_name, text);
}
bool cGas_Lift_App::GetText(char* out) { return CopyText(m_text, out) > 0; }
int cGas_Lift_App::SetText(const char* text)
{
    m_cfgDirty = true;
    return StoreText(m_text, text);
}

uint32_t cGas_Lift_App::GetMeterUnitRecord(uint8_t, void* out)
{
    // Returns the record length of 11 with a null buffer too, so a caller can ask for the size
    // alone.
    if (out != nullptr)
        std::memset(out, 0, 11);
    return 11;
}

void cGas_Lift_App::Stop()
{
    GasLiftGroupTable::ClearRow(GetAppNo());
    ScheduleWriteCfg(this, 0);
    CqxApp::Stop();
}

void cGas_Lift_App::EnterSleep()
{
    {
        // Marking the configuration dirty makes WriteConfig store the warm data as well, so the
        // live values are on file before the sleep. The lock is dropped before the write is
        // requested.
        AppLockHold lock(this);
        m_cfgDirty = true;
    }
    Schedule(0);
}

// ---- Files ---------------------------------------------------------------------------------

bool cGas_Lift_App::ReadFile(const char* name, std::vector<uint8_t>& bytes, size_t max) const
{
    // Returns true only with at least one byte read. A file longer than max is cut, not refused:
    // with max 100 and 250 bytes on disk the caller gets the first 100. A short read shrinks the
    // buffer to what arrived.
    const std::string path = FilePath(name);
    if (path.empty() || !FileExists(path.c_str()))
        return false;
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return false;
    bytes.resize(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(max))));
    const uint32_t got = FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    bytes.resize(got);
    return got > 0;
}

// Takes no lock itself, so the caller must hold it. The record is zeroed first so that no stray
// bytes reach the file.
void cGas_Lift_App::FillConfig(GasLiftConfig& c) const
{
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.name, m_name, sizeof c.name);
    std::memcpy(c.text, m_text, sizeof c.text);
    std::memcpy(c.freeText, m_free, sizeof c.freeText);
    std::memcpy(c.member, m_member, sizeof c.member);
    std::memcpy(c.u, m_u, sizeof c.u);
    std::memcpy(c.r, m_r, sizeof c.r);
    std::memcpy(c.f, m_f, sizeof c.f);
}

bool cGas_Lift_App::ReadConfig()
{
    // Decodes into a local record and copies it to the members only on success, so a missing or
    // bad file leaves the defaults whole.
    std::vector<uint8_t> bytes;
    GasLiftConfig c{};
    if (!ReadFile("GasLift.cfg", bytes, kGasLiftCfgFileSize) || !DecodeGasLiftConfig(bytes.data(), bytes.size(), &c))
        return false;
    std::memcpy(m_name, c.name, sizeof m_name);
    std::memcpy(m_text, c.text, sizeof m_text);
    std::memcpy(m_free, c.freeText, sizeof m_free);
    std::memcpy(m_member, c.member, sizeof m_member);
    std::memcpy(m_u, c.u, sizeof m_u);
    std::memcpy(m_r, c.r, sizeof m_r);
    std::memcpy(m_f, c.f, sizeof c.f);
    // Byte 1 of the file holds its version. When it differs from the current one, the
    // configuration counts as changed and is written again in the current form.
    m_cfgDirty = bytes[1] != static_cast<uint8_t>(kGasLiftVersion);
    return true;
}

void cGas_Lift_App::FillWarm(GasLiftWarm& w) const
{
    // The index lists tie entry i of the record to a register number. ReadWarmData walks the same
    // lists, so their order is part of the file layout and must not change on its own.
    std::memset(&w, 0, sizeof w);
    w.work = m_w;
    const auto& ui = GasLiftWarmU32Index();
    for (size_t i = 0; i < ui.size(); ++i)
        w.live[i] = m_u[ui[i]];
    const auto& fi = GasLiftWarmFloatIndex();
    for (size_t i = 0; i < fi.size(); ++i)
        w.results[i] = m_f[fi[i]];
}

bool cGas_Lift_App::ReadWarmData()
{
    std::vector<uint8_t> bytes;
    GasLiftWarm w{};
    // Filled with the present values first, so a field the decoder leaves alone keeps its value
    // when the record is copied back.
    FillWarm(w);
    if (!ReadFile("GasWarm.dat", bytes, kGasWarmFileSize) || !DecodeGasWarm(bytes.data(), bytes.size(), &w))
        return false;
    m_w = w.work;
    // The test step indexes the step tables.
    if (m_w.step >= 10)
        m_w.step = 0;
    const auto& ui = GasLiftWarmU32Index();
    for (size_t i = 0; i < ui.size(); ++i)
        m_u[ui[i]] = w.live[i];
    const auto& fi = GasLiftWarmFloatIndex();
    for (size_t i = 0; i < fi.size(); ++i)
        m_f[fi[i]] = w.results[i];
    return true;
}

void cGas_Lift_App::WriteWarmData()
{
    GasLiftWarm w{};
    std::string path;
    {
        // The flag is cleared in the same locked section that takes the copy. A change made during
        // the file write sets it again and is saved next time.
        AppLockHold lock(this);
        FillWarm(w);
        m_warmDirty = false;
        path = FilePath("GasWarm.dat");
    }
    const std::vector<uint8_t> bytes = EncodeGasWarm(w);
    if (path.empty() || !FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        PrintDebugString("Failed to open/create File %s\n", "GasWarm.dat");
}

void cGas_Lift_App::ResizeStateLog(uint32_t logSize)
{
    // One entry more than the log size, because entry 0 stays blank and records start at 1. A size
    // of 30 gives 31 entries, the newest at 1 and the oldest at 30. Size 0 leaves only the blank
    // entry and has WriteGasLog delete the file.
    m_log.resize(logSize + 1u);
    m_log[0] = GasLiftStateRecord{};
    m_logDirty = true;
    m_deleteLog = logSize == 0;
}

void cGas_Lift_App::ReadGasLog()
{
    std::vector<uint8_t> bytes;
    // The limit follows the configured log length, so a longer file from a larger setting is cut.
    // Entry 0 is blanked again after decoding.
    if (!ReadFile("GasLog.cfg", bytes, GasLogFileSize(static_cast<uint32_t>(m_log.size()))))
        return;
    if (DecodeGasLog(bytes.data(), bytes.size(), m_log))
        m_log[0] = GasLiftStateRecord{};
}

void cGas_Lift_App::WriteGasLog()
{
    std::vector<GasLiftStateRecord> copy;
    std::string path;
    bool remove = false;
    {
        AppLockHold lock(this);
        copy = m_log;
        remove = m_deleteLog || U(3) == 0;
        m_logDirty = false;
        path = FilePath("GasLog.cfg");
    }
    if (path.empty())
        return;
    if (remove) {
        if (FileExists(path.c_str()))
            FileDelete(path.c_str());
        return;
    }
    const std::vector<uint8_t> bytes = EncodeGasLog(copy);
    if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        PrintDebugString("Failed to open/create File %s\n", "GasLog.cfg");
}

void cGas_Lift_App::ReadChangeLog()
{
    std::vector<uint8_t> bytes;
    bool rewrite = false;
    if (!ReadFile("GasChange.dat", bytes, kGasChangeFileSize) ||
        !DecodeGasChange(bytes.data(), bytes.size(), m_changes, &rewrite)) {
        // U(92) is not updated on this path; the constructor adds a record right afterwards, and
        // LogChange sets the count.
        m_changes.clear();
        return;
    }
    if (rewrite)
        m_changeDirty = true;
    U(92) = static_cast<uint32_t>(m_changes.size());
}

void cGas_Lift_App::WriteConfig()
{
    std::vector<uint8_t> cfg, changes;
    bool log = false, warm = false;
    std::string dir;
    {
        // Decides under one lock what has to be written. Configuration and changes are encoded
        // here, and an empty vector later means nothing to write. The state log and warm data are
        // left to their own methods, which lock for themselves and clear their own flags. A
        // configuration write always takes the warm data with it.
        AppLockHold lock(this);
        if (m_cfgDirty || m_configChanged != 0) {
            GasLiftConfig c{};
            FillConfig(c);
            cfg = EncodeGasLiftConfig(c);
            m_cfgDirty = false;
            m_configChanged = 0;
            warm = true;
        }
        if (m_changeDirty) {
            changes = EncodeGasChange(m_changes);
            m_changeDirty = false;
        }
        log = m_logDirty;
        warm = warm || m_warmDirty;
    }
    if (!cfg.empty()) {
        const std::string path = FilePath("GasLift.cfg");
        if (path.empty() || !FileWriteAtomic(path.c_str(), cfg.data(), static_cast<uint32_t>(cfg.size())))
            PrintDebugString("Failed to open/create File %s\n", "GasLift.cfg");
    }
    if (log)
        WriteGasLog();
    if (warm)
        WriteWarmData();
    if (!changes.empty()) {
        const std::string path = FilePath("GasChange.dat");
        if (path.empty() || !FileWriteAtomic(path.c_str(), changes.data(), static_cast<uint32_t>(changes.size())))
            PrintDebugString("Failed to open/create File %s\n", "GasChange.dat");
    }
}

// ---- Change log and state log ---------------------------------------------------------------

void cGas_Lift_App::LogChange(uint32_t parameter, int type, const void* oldValue, uint32_t oldSize,
                              const void* newValue, uint32_t newSize)
{
    // The record starts zeroed, so short values are padded. At most 64 bytes of each value are
    // kept, hence a text passed as 65 bytes loses its last byte, the terminator.
    GasLiftChangeRecord r{};
    r.time = CoperApp::Now();
    r.parameter = parameter;
    r.valueType = static_cast<uint32_t>(type);
    std::memcpy(r.oldValue, oldValue, std::min<uint32_t>(oldSize, 64));
    std::memcpy(r.newValue, newValue, std::min<uint32_t>(newSize, 64));
    // The oldest record, at the back, is dropped before the new one goes to the front, so the list
    // does not grow past its capacity here.
    if (m_changes.size() >= kGlChangeCapacity)
        m_changes.pop_back();
    m_changes.insert(m_changes.begin(), r);
    U(92) = static_cast<uint32_t>(m_changes.size());
    m_changeDirty = true;
}

void cGas_Lift_App::LogChangeU32(uint32_t parameter, uint32_t oldValue, uint32_t newValue)
{
    LogChange(parameter, RegTypeULONG, &oldValue, 4, &newValue, 4);
}

void cGas_Lift_App::LogChangeYesNo(uint32_t parameter, uint32_t oldValue, uint32_t newValue)
{
    LogChangeText(parameter, oldValue != 0 ? "Yes" : "No", newValue != 0 ? "Yes" : "No");
}

void cGas_Lift_App::LogChangeFloat(uint32_t parameter, float oldValue, float newValue)
{
    LogChange(parameter, RegTypeFLOAT, &oldValue, 4, &newValue, 4);
}

void cGas_Lift_App::LogChangeText(uint32_t parameter, const char* oldText, const char* newText)
{
    char a[65] = {}, b[65] = {};
    std::snprintf(a, sizeof a, "%s", oldText);
    std::snprintf(b, sizeof b, "%s", newText);
    LogChange(parameter, RegTypeSTRING, a, 65, b, 65);
}

void cGas_Lift_App::LogChangeRegister(uint32_t parameter, const Register& oldValue, const Register& newValue)
{
    LogChange(parameter, RegTypeREGISTER, &oldValue, 4, &newValue, 4);
}

void cGas_Lift_App::AddStateLog()
{
    // A log of size 0 has only the blank entry, so there is nothing to store into.
    if (m_log.size() < 2)
        return;
    // Moves the records back by one, starting at the end so that none is overwritten before it is
    // copied. With 31 entries, 29 goes to 30 and finally 1 to 2, and the former entry 30 is lost.
    for (size_t i = m_log.size() - 1; i > 1; --i)
        m_log[i] = m_log[i - 1];
    GasLiftStateRecord& r = m_log[1];
    r = GasLiftStateRecord{};
    // Stores the bits of the float in the integer word without converting the number. Word 16 gets
    // no value and stays 0.
    auto put = [&r](int w, float v) { std::memcpy(&r.w[w], &v, 4); };
    r.w[0] = CoperApp::Now();
    r.w[1] = U(29);
    r.w[2] = U(18);
    put(3, F(3));
    put(4, F(8));
    put(5, F(17));
    put(6, F(35));
    put(7, F(12));
    put(8, F(113));
    put(9, F(13));
    put(10, F(137));
    put(11, F(132));
    put(12, F(133));
    put(13, F(134));
    put(14, F(136));
    put(15, F(135));
    r.w[17] = U(0);
    m_logDirty = true;
}
