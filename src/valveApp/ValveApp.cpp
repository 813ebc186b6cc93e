/*
 * Runs one valve control: it keeps the settings and state in Valve.cfg and Valve.dat, prepares the
 * output registers of an I/O module and repeats the control cycle on a thread of its own.
 * Initialize sets defaults, lays the files over them, then reads the module, sets up the outputs
 * and starts the thread; this order matters because each step uses the m_cfg left by the one
 * before. The thread shares m_cfg and m_data with callers under the app lock, and registers of
 * other apps are accessed from copies after the lock is released. The destructor signals the stop
 * and ends the thread before the event goes.
 */
#include "valveApp/ValveApp.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "operApp/ControlAppThread.h"
#include "operApp/OperApp.h"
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
#include "valveApp/ValveControl.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0,delay=3";
constexpr uint8_t kRevision = 7;
constexpr uint16_t kFeatureWord = 0x29B3;
constexpr uint16_t kDefaultCycleMs = 3000;

// One switch for all instances. It is looked at in Initialize only, so changing it later neither
// starts nor stops a thread.
std::atomic<bool> g_ownThread{true};

const uint8_t kModeCodes[13] = {16, 20, 21, 22, 23, 4, 5, 6, 7, 12, 13, 14, 15};

}  // namespace

// An index past the table gives 0, which is not among the codes and so can't be mistaken for one.
uint8_t ValveModeCode(uint8_t index)
{
    return index < 13 ? kModeCodes[index] : 0;
}

// The inverse of ValveModeCode by linear search: code 4 gives index 5. An unknown code gives 255,
// which ValveModeCode in turn maps to 0.
uint8_t ValveModeIndex(uint8_t code)
{
    for (uint8_t i = 0; i < 13; ++i)
        if (kModeCodes[i] == code)
            return i;
    return 255;
}

CqxBaseApp* CreateValveApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CvalveApp(slot, rowText65, options65);
}

void CvalveApp::SetOwnThread(bool on)
{
    g_ownThread.store(on);
}

// ---- Construction ------------------------------------------------------------------------

CvalveApp::CvalveApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kValveAppType;
    m_version = kValveVersion;
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("Valve", 0, rowText65);
    ControlAppSetUp(*this, slot, options65, kDefaultOptions, m_options);
    m_stopEvent = OSAL_event_create(nullptr, true, false);
}

CvalveApp::~CvalveApp()
{
    m_stop.store(1);
    if (m_stopEvent != nullptr)
        OSAL_event_set(m_stopEvent);
    // The control thread may be waiting for this app's lock. The caller's holds are released so
    // that it can run to its stop check, and the same number is taken back afterwards to keep the
    // caller's unlocks balanced.
    const int holds = AccessUnlockAll(this, nullptr);
    if (m_thread != nullptr)
        ThreadDelete(&m_thread, 10000);
    if (holds > 0)
        AccessRelock(this, holds, nullptr);
    // Deleted only after the thread was dealt with, since WaitMs waits on this event.
    if (m_stopEvent != nullptr)
        OSAL_event_delete(m_stopEvent);
    SetAnnunciator(255);
}

void CvalveApp::Initialize()
{
    const uint8_t run = FindMeasurementAppSlot(GetInstance());
    const uint8_t io = ValveModuleApp();
    {
        AppLockHold lock(this);
        // Without a matching measurement app, run is not a valid slot and slot 0 is used.
        m_cfg.runApp = run < GetAppCount() ? run : 0;
        m_cfg.ioApp = io;
        m_cfg.channel = GetInstance();
        ApplyDefaultInputs();
        m_cfg.cycleTime = kDefaultCycleMs;
    }
    bool read = false;
    {
        AppLockHold lock(this);
        // A successful read replaces the whole of m_cfg, so the fixed fields below are set after
        // it. The state file is read only when the configuration was accepted.
        read = ReadConfig();
        if (read)
            ReadData();
        // The module app follows the table, whatever the file says.
        m_cfg.ioApp = io;
        m_cfg.feature = kFeatureWord;
        m_cfg.setting226 = 1;
        m_data.firstCycle = 1;
    }
    // With no usable file, the defaults are scheduled to be written.
    if (!read)
        Schedule();
    ReadModuleInfo();
    InitOutputs();
    // The check for an existing thread keeps a second Initialize from starting another one.
    if (g_ownThread.load() && AppThreadsEnabled.load() != 0 && m_thread == nullptr) {
        uint32_t tid = 0;
        m_thread = ThreadCreate("Valve Control", 0, 0, ThreadEntry, this, 0, &tid);
        if (m_thread != nullptr)
            SetThreadPriority(m_thread, 22);
    }
}

// Reads m_cfg.runApp, so that must be set first. The caller holds the lock.
void CvalveApp::ApplyDefaultInputs()
{
    const uint8_t run = m_cfg.runApp;
    const uint8_t runType = run < GetAppCount() ? GetAppType(run) : 255;
    m_cfg.pulseMeter = ValveDefaultInputs(runType, run, m_cfg.inputs) ? 255 : 0;
}

// Both bytes stay 0 unless the slot holds an app of type 1. The lock is dropped while the other
// app's registers are read.
void CvalveApp::ReadModuleInfo()
{
    uint8_t io = 0;
    {
        AppLockHold lock(this);
        io = m_cfg.ioApp;
    }
    uint8_t info[2] = {};
    if (io != kValveNoModuleApp && io < GetAppCount() && GetAppType(io) == 1) {
        const Register a{io, 255, 1}, b{io, 255, 2};
        info[0] = GetRegU8(&a);
        info[1] = GetRegU8(&b);
    }
    AppLockHold lock(this);
    m_data.moduleInfo[1] = info[0];
    m_data.moduleInfo[2] = info[1];
}

// The output address is worked out and copied under the lock; the register writes then use the
// copy. With a positioner only the two range ends are written, without one the eight setup bytes.
void CvalveApp::InitOutputs()
{
    ValveConfig c{};
    {
        AppLockHold lock(this);
        ValveConfig& w = m_cfg;
        w.positionerCopy = w.positioner != 0 ? 1 : 0;
        if (w.positioner != 0) {
            static const uint8_t kIndexes[4][3] = {{21, 18, 31}, {37, 34, 47}, {53, 50, 63}, {69, 66, 79}};
            if (w.outputType == 1) {
                w.aoApp = w.ioApp;
                // Each channel has two arrays, so channel 3 gives 87 here. The digital branches
                // start at 193 and 192 and give 199 and 198.
                w.aoArray = static_cast<uint8_t>(81 + 2 * (w.channel & 7));
                // The row is chosen by aoChannel. Its first index becomes the output; the second
                // and third are the registers set to 0 and 10000 below.
                std::memcpy(w.aoIndexes, kIndexes[w.aoChannel & 3], 3);
                w.aoIndex = w.aoIndexes[0];
            } else if (w.outputType == 0) {
                w.aoApp = w.ioApp;
                w.aoArray = static_cast<uint8_t>(193 + 2 * (w.channel & 7));
                std::memcpy(w.aoIndexes, kIndexes[0], 3);
                w.aoIndex = 0;
            } else if (w.outputType == 3) {
                w.aoApp = w.positionOutput.app;
                w.aoArray = w.positionOutput.array;
                w.aoIndex = w.positionOutput.index;
            }
        }
        c = w;
    }
    const bool module = c.ioApp != kValveNoModuleApp && c.ioApp < GetAppCount() && GetAppType(c.ioApp) == 1;
    if (c.positioner != 0) {
        if ((c.outputType == 0 || c.outputType == 1) && module) {
            const Register low{c.aoApp, c.aoArray, c.aoIndexes[1]}, high{c.aoApp, c.aoArray, c.aoIndexes[2]};
            SetRegFloat(&high, 10000.0f);
            SetRegFloat(&low, 0.0f);
        }
        return;
    }
    if (c.outputType != 0 || !module || c.channel > 7)
        return;
    const uint8_t array = static_cast<uint8_t>(192 + 2 * c.channel);
    const struct {
        uint16_t index;
        uint8_t value;
    } setup[] = {{41, 7}, {42, 6}, {43, 6}, {44, 7}, {25, 1}, {26, 1}, {27, 1}, {28, 1}};
    for (const auto& s : setup) {
        const Register r{c.ioApp, array, s.index};
        SetRegU8(&r, s.value);
    }
}

int CvalveApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int CvalveApp::GetName(char* out65)
{
    return ControlAppName(*this, m_cfg.name, sizeof m_cfg.name, out65);
}
int CvalveApp::SetName(const char* text) { return StoreText(m_cfg.name, text); }
bool CvalveApp::GetText(char* out) { return CopyText(m_cfg.description, out) > 0; }
int CvalveApp::SetText(const char* text) { return StoreText(m_cfg.description, text); }

float CvalveApp::ScaleFlowRate(float rate)
{
    return rate * 0.024f;
}

int CvalveApp::CalcLinePressureDrop(float p2, float* p1, float* drop)
{
    double up = 0.0, d = 0.0;
    // Both results are written on failure too, and are 0 if the calculation left them alone, so
    // callers must check the return value.
    const bool done = ValveLinePressureDrop(m_cfg.pipeDiameter, m_cfg.lineLength, m_data.convertedRate, p2, &up, &d);
    *p1 = static_cast<float>(up);
    *drop = static_cast<float>(d);
    return done ? 1 : 0;
}

void CvalveApp::GetUnitText(uint16_t, char* out11)
{
    std::memset(out11, 0, 11);
}

// ---- Files ------------------------------------------------------------------------------

std::string CvalveApp::FilePath(const char* file) const
{
    return m_appDir != nullptr ? std::string(m_appDir) + file : std::string();
}

// The block is changed only after the type, version and full length were accepted. The local
// buffer has kValveConfigSize bytes, so size must not exceed that.
bool CvalveApp::ReadBlock(const char* file, void* block, uint32_t size)
{
    const std::string path = FilePath(file);
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    uint8_t bytes[kValveConfigSize];
    const bool ok = h.type == kValveAppType && h.version <= kValveVersion && FileRead(f, bytes, size) == size;
    FileClose(f);
    if (ok)
        std::memcpy(block, bytes, size);
    return ok;
}

bool CvalveApp::ReadConfig()
{
    ValveConfig c{};
    if (!ReadBlock("\\Valve.cfg", &c, kValveConfigSize))
        return false;
    // Text from the file may fill its array without a terminator, so the last byte is forced to 0.
    c.name[sizeof c.name - 1] = 0;
    c.description[sizeof c.description - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    m_cfg = c;
    return true;
}

bool CvalveApp::ReadData()
{
    return ReadBlock("\\Valve.dat", &m_data, kValveDataSize);
}

// The file image is made under the lock and written after it is released, so slow storage doesn't
// hold up the control cycle.
bool CvalveApp::WriteData()
{
    uint8_t data[3 + kValveDataSize];
    std::string path;
    {
        AppLockHold lock(this);
        const FileHeader3 h{kValveAppType, kValveVersion};
        std::memcpy(data, &h, 3);
        std::memcpy(data + 3, &m_data, kValveDataSize);
        path = FilePath("\\Valve.dat");
    }
    if (path.empty() || !FileWriteAtomic(path.c_str(), data, sizeof data)) {
        PrintDebugString("Failed to open/create File %s\n", "Valve.dat");
        return false;
    }
    return true;
}

void CvalveApp::WriteConfig()
{
    uint8_t cfg[3 + kValveConfigSize];
    std::string path;
    {
        AppLockHold lock(this);
        const FileHeader3 h{kValveAppType, kValveVersion};
        std::memcpy(cfg, &h, 3);
        std::memcpy(cfg + 3, &m_cfg, kValveConfigSize);
        // Cleared in the same lock as the copy, so a change made after it sets the flag again and
        // isn't lost.
        m_configChanged = 0;
        path = FilePath("\\Valve.cfg");
    }
    if (path.empty() || !FileWriteAtomic(path.c_str(), cfg, sizeof cfg))
        PrintDebugString("Failed to open/create File %s\n", "Valve.cfg");
    WriteData();
}

void CvalveApp::Schedule()
{
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, kValveWriteDelayMs) && reports.Hit())
        PrintDebugString("Failed to schedule write\n");
}

// ---- Thread -----------------------------------------------------------------------------

uint32_t CvalveApp::ThreadEntry(void* arg)
{
    static_cast<CvalveApp*>(arg)->ThreadBody();
    return kValveAppType;
}

// True only when the full time passed with no stop; the flag is read again after the wait.
bool CvalveApp::WaitMs(uint32_t ms)
{
    return m_stop.load() == 0 && !AppExiting.load() &&
           OSAL_waitOne(m_stopEvent, ms) != OSAL_WAIT_OBJECT_0 && m_stop.load() == 0;
}

void CvalveApp::ThreadBody()
{
    WaitAppUnlocked(this);
    WaitStartupOptions(m_options);
    while (m_stop.load() == 0 && !AppExiting.load()) {
        CycleStart();
        const bool issued = ValveCycle(CoperApp::Now());
        CycleEnd();
        // A cycle that issued nothing is repeated after one second; otherwise the configured time
        // applies.
        uint32_t cycleMs = 1000;
        if (issued) {
            bool module = false;
            Register running{};
            {
                AppLockHold lock(this);
                cycleMs = m_cfg.cycleTime;
                module = ModuleOutputs();
                // Copied under the lock because the loop below polls this register without it.
                running = Register{m_cfg.ioApp, static_cast<uint8_t>(192 + 2 * (m_cfg.channel & 7)),
                                   m_data.runningIndex};
            }
            // The module runs the pulse on its own: wait for it to end.
            do {
                if (WaitTOS(0) == 0 || m_stop.load() != 0)
                    return;
            } while (module && GetRegU16(&running) != 0);
        }
        if (!WaitMs(cycleMs))
            return;
    }
}
