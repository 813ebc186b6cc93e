/*
 * Brings a plunger app into service and keeps its settings on disk. Construction fills the
 * configuration block m_c with defaults, lets "Plunger.cfg" override them, links the inputs to a
 * measurement app, loads the logs and then attaches to the one shared thread. Code that changes
 * settings marks m_cfgDirty; WriteConfig later turns the block into tagged file blocks under the
 * app lock and writes them after releasing it. ReadConfig walks the same blocks by tag, so the
 * block table ties both directions together.
 */
#include "plungerApp/PlungerApp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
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
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kDefaultOptions = "wait=1.0";
constexpr int kThreadPriority = 22;
constexpr uint8_t kRevision = 9;

// The surface plunger app counts as a plunger app; the start gate waits until
// the first one is unlocked.
ControlAppThread& PlungerThread()
{
    // Allocated once and never deleted, so the object stays usable for app destructors that run
    // late in process exit.
    static ControlAppThread* thread = new ControlAppThread("Plunger", kPlungerAppType, kThreadPriority,
                                                           RunPlungerPass, kSuPlungerAppType, true);
    return *thread;
}

}  // namespace

uint32_t RunPlungerPass()
{
    return PlungerThread().StepApps<CplungerApp>([](CplungerApp& app) { app.RunSecond(); });
}

CqxBaseApp* CreatePlungerApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CusPlungerApp(slot, rowText65, options65);
}

void CplungerApp::SetOwnThread(bool on)
{
    PlungerThread().SetOwnThread(on);
}

// ---- Construction ------------------------------------------------------------------------

CplungerApp::CplungerApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65) {}

CusPlungerApp::CusPlungerApp(uint8_t slot, char* rowText65, char* options65)
    : CplungerApp(slot, rowText65, options65)
{
    // Type and version must be set before InitPlunger: ReadConfig rejects a file whose type
    // differs from m_type and compares its version with m_version.
    m_type = kPlungerAppType;
    m_version = kPlungerVersion;
    // Missing and empty options are treated alike: the default goes both to the slot and to this
    // object's own m_options.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kDefaultOptions);
        SetSlotOptions(opts, slot);
        m_options = NVX_String(opts);
    }
    InitPlunger("Plunger");
}

void CplungerApp::InitPlunger(const char* stem)
{
    AssignInstance();
    if (m_appDir == nullptr) {
        char row[65] = {};
        MakeAppDir(stem, 0, row);
    }
    if (m_appDir != nullptr && !DirExists(m_appDir))
        DirCreate(m_appDir);
    {
        AppLockHold lock(this);
        std::memset(&m_c, 0, sizeof m_c);
        // Set before SetDefaults, which copies T(73) into T(71) and keeps T(73) itself across its
        // clearing.
        T(73) = CoperApp::Now();
        SetDefaults();
        if (!ReadConfig())
            m_cfgDirty = true;
        FindMeter();
        // Forced after the read, so values for these two bytes in the file have no effect.
        B(28) = 1;
        B(38) = 1;
        // The logs follow ReadConfig because W(0), the cap Records() applies to the cycle log, may
        // come from the file.
        ResizeCycleLog(0);
        ResizeEventLog(0);
        ReadCycleLog();
        ReadEventLog();
        m_firstPass = true;
    }
    // SetDefaults left m_cfgDirty set, so this write stores the configuration even after a
    // successful read.
    ScheduleWriteCfg(this, 0);
    // Attaching comes last, once the configuration and both logs are loaded.
    PlungerThread().Attach();
}

CplungerApp::~CplungerApp()
{
    m_stop.store(1);
    PlungerThread().Detach(this);
}

// Each array is saved, zeroed, given back its listed registers and then its nonzero defaults. A
// register in neither group therefore becomes 0. The register links, name and text are not
// touched.
void CplungerApp::SetDefaults()
{
    // Registers without a default keep their value.
    static const uint8_t kNoByteDefault[] = {5,  11, 12, 13, 14, 16,  17,  19,  21,  22,  25,  29,  31,  32, 34, 40,
                                             42, 46, 48, 50, 94, 101, 104, 117, 119, 122, 125, 126, 127, 133, 135};
    static const uint8_t kNoTimeDefault[] = {1, 2, 4, 7, 9, 12, 23, 24, 30, 32, 62, 63, 71, 72, 73, 74, 75};
    static const uint8_t kNoFloatDefault[] = {0,  1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,
                                              17, 18,  19,  20,  21,  22,  24,  25,  50,  92,  93,  94,  95,  102,
                                              103, 107, 108, 118, 119, 125, 126, 135, 136, 151, 152, 153, 154};
    uint8_t bytes[kPlBytes];
    std::memcpy(bytes, m_c.b, sizeof bytes);
    std::memset(m_c.b, 0, sizeof m_c.b);
    for (uint8_t i : kNoByteDefault)
        m_c.b[i] = bytes[i];
    B(18) = 1;
    B(23) = 1;
    B(28) = 1;
    B(37) = 3;
    B(38) = 1;
    B(51) = 1;
    B(84) = 1;
    B(136) = 1;

    // Among the words only 3 and 4 survive the reset.
    const uint16_t w3 = W(3), w4 = W(4);
    std::memset(m_c.w, 0, sizeof m_c.w);
    W(3) = w3;
    W(4) = w4;
    W(0) = 30;
    W(1) = 5;
    W(2) = 22;
    W(7) = 10;
    W(19) = 100;

    uint32_t times[kPlTimes];
    std::memcpy(times, m_c.t, sizeof times);
    std::memset(m_c.t, 0, sizeof m_c.t);
    for (uint8_t i : kNoTimeDefault)
        m_c.t[i] = times[i];
    T(3) = 30;
    T(8) = 60;
    // T(25) to T(28) bound the arrival classes in OnArrived. With these values 20 s is too fast,
    // 45 s fast, 600 s normal and 2000 s slow.
    T(25) = 2400;
    T(26) = 1800;
    T(27) = 60;
    T(28) = 30;
    T(29) = 600;
    T(37) = 60;
    T(41) = 60;
    T(55) = 60;
    T(57) = 60;
    T(59) = 300;
    T(61) = 600;
    T(71) = T(73);

    float floats[kPlFloats];
    std::memcpy(floats, m_c.f, sizeof floats);
    std::memset(m_c.f, 0, sizeof m_c.f);
    for (uint8_t i : kNoFloatDefault)
        m_c.f[i] = floats[i];
    F(23) = 0.433f;
    // F(27), F(114), F(116) and F(156) repeat row 1 of SetTubingSize and must stay in step with
    // B(136) = 1.
    F(27) = 1.995f;
    F(28) = 1.5f;
    F(40) = 1.0f;
    F(56) = 1.0f;
    F(57) = 1.0f;
    F(61) = 10.0f;
    F(62) = 1.0f;
    F(63) = 10.0f;
    F(64) = 10.0f;
    F(65) = 1.0f;
    F(66) = 1.0f;
    F(84) = 1.0f;
    F(85) = 1.0f;
    for (int i = 109; i <= 112; ++i)
        F(i) = 1.0f;
    F(113) = 5.0f;
    F(114) = 165.0f;
    F(116) = 33500.0f;
    F(127) = 67.0f;
    F(128) = 0.6f;
    F(132) = 2.699f;
    F(133) = 5.321f;
    F(134) = 3.067f;
    F(156) = 2.375f;
    m_cfgDirty = true;
}

void CplungerApp::Schedule(uint32_t delayMs)
{
    // Static, so all plunger apps share one report limit; Hit() is reached only when scheduling
    // failed.
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, delayMs) && reports.Hit())
        PrintDebugString("Failed to schedule write\n");
}

// Without an app directory the result is empty, which ReadConfig and WriteConfig take as having no
// file.
std::string CplungerApp::FilePath(const char* file) const
{
    return m_appDir != nullptr ? std::string(m_appDir) + "\\" + file : std::string();
}

int CplungerApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

int CplungerApp::GetName(char* out65)
{
    return ControlAppName(*this, m_c.name, sizeof m_c.name, out65);
}
int CplungerApp::SetName(const char* text) { return StoreText(m_c.name, text); }
bool CplungerApp::GetText(char* out) { return CopyText(m_c.text, out) > 0; }
int CplungerApp::SetText(const char* text) { return StoreText(m_c.text, text); }

void CplungerApp::SaveConfigToCold()
{
    // Written at once, so the cold copy also holds changes whose scheduled write has not run yet.
    WriteConfig();
    if (m_appDir != nullptr)
        CopyToCold(NVX_String(m_appDir), L"Plunger.cfg", false);
}

// Keeps driving the outputs for W(1) + 1 rounds, 6 with the default W(1) of 5, so valve work under
// way can go on. Without an own thread one round is made; a WaitTOS result of 0 also ends the
// loop.
void CplungerApp::EnterSleep()
{
    uint32_t seconds = 0;
    {
        AppLockHold lock(this);
        seconds = W(1) + 1u;
    }
    for (uint32_t i = 0; i < seconds; ++i) {
        WriteOutputs();
        if (!PlungerThread().OwnThread() || WaitTOS(0) == 0)
            break;
    }
    ScheduleWriteCfg(this, 0);
}

// ---- "Plunger.cfg" ----------------------------------------------------------------------

namespace {

// Describes one piece of PlungerConfig as it lies in the file. The table order is the write order,
// while reading finds a block by tag. The block starting at name also takes in text, so the two
// must stay adjacent.
struct CfgBlock {
    uint8_t tag;
    uint32_t offset;
    uint32_t length;
};
// Tags without their top bit: 100 name/text, 1-5 arrays 1-5, 0 the string.
constexpr CfgBlock kCfgBlocks[7] = {
    {228, offsetof(PlungerConfig, name), 65},
    {129, offsetof(PlungerConfig, b), kPlBytes},
    {130, offsetof(PlungerConfig, w), 2 * kPlWords},
    {131, offsetof(PlungerConfig, r), 4 * kPlRegs},
    {132, offsetof(PlungerConfig, t), 4 * kPlTimes},
    {133, offsetof(PlungerConfig, f), 4 * kPlFloats},
    {128, offsetof(PlungerConfig, string), 65},
};

}  // namespace

bool CplungerApp::ReadConfig()
{
    const std::string path = FilePath("Plunger.cfg");
    if (path.empty())
        return false;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(path.c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    if (h.type != m_type) {
        FileClose(f);
        return false;
    }
    // Work goes on in a copy of the current values, so blocks the file lacks keep their defaults.
    PlungerConfig c = m_c;
    auto* base = reinterpret_cast<uint8_t*>(&c);
    int64_t pos = 3;
    bool migrate = false;
    while (true) {
        FileHeader7 bh{};
        // A short block header is the normal end of the file.
        if (FileRead(f, &bh, sizeof bh, pos) != sizeof bh)
            break;
        const uint8_t tag = bh.type & 0x7F;
        const uint32_t length = bh.length;  // the header is packed
        const CfgBlock* dest = nullptr;
        for (const CfgBlock& b : kCfgBlocks)
            if ((b.tag & 0x7F) == tag)
                dest = &b;
        if (dest != nullptr) {
            // A block shorter than the array leaves the remaining registers at their defaults; the
            // surplus of a longer one is skipped.
            const uint32_t take = std::min(length, dest->length);
            // A short payload ends the loop, but what was read up to then is still taken over.
            if (take > 0 && FileRead(f, base + dest->offset, take, pos + 7) != take)
                break;
            if (tag == 2 && h.version == 8)
                migrate = true;
        }
        // Steps by the length in the file, not by the amount taken, so unknown tags are passed
        // over. A 65-byte block at 3 puts the next one at 75.
        pos += 7 + static_cast<int64_t>(length);
    }
    FileClose(f);
    // The texts come straight from disk, so their terminators are set here.
    c.name[31] = 0;
    c.text[31] = 0;
    c.string[64] = 0;
    // Version 8 files supply word 23 from word 11, but only if their word block was read.
    if (migrate)
        c.w[23] = c.w[11];
    m_c = c;
    // A file of another version is marked for rewriting in the current one.
    if (h.version != m_version)
        m_cfgDirty = true;
    return true;
}

// Saves the logs that changed, then the configuration if it is dirty. The logs are handled before
// the early return, so they are saved even when the configuration is unchanged.
void CplungerApp::WriteConfig()
{
    std::vector<uint8_t> bytes;
    std::string path;
    {
        AppLockHold lock(this);
        if (m_cycleDirty)
            WriteCycleLog();
        if (m_eventDirty)
            WriteEventLog();
        if (!(m_cfgDirty || m_configChanged != 0))
            return;
        // Cleared under the lock together with taking the snapshot, so a change made during the
        // file write marks the configuration dirty again.
        m_cfgDirty = false;
        m_configChanged = 0;
        // kPlungerCfgFileSize must equal 3 plus 7 + length for each table entry; changing the
        // table means changing it too, or the copies below leave the buffer.
        bytes.resize(kPlungerCfgFileSize);
        const FileHeader3 h{m_type, m_version};
        std::memcpy(bytes.data(), &h, 3);
        size_t at = 3;
        const auto* base = reinterpret_cast<const uint8_t*>(&m_c);
        for (const CfgBlock& b : kCfgBlocks) {
            const FileHeader7 bh{b.tag, 0, b.length};
            std::memcpy(bytes.data() + at, &bh, 7);
            std::memcpy(bytes.data() + at + 7, base + b.offset, b.length);
            at += 7 + b.length;
        }
        path = FilePath("Plunger.cfg");
    }
    if (path.empty() || !FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        PrintDebugString("Failed to open/create File %s\n", "Plunger.cfg");
}

// ---- Meter and valve defaults ------------------------------------------------------------

namespace {

bool IsOrificeFamily(uint8_t t)
{
    return t == 4 || t == 20 || t == 27 || t == 31 || t == 33 || t == 69 || t == 70 || t == 72;
}
bool IsPulseFamily(uint8_t t) { return t == 5 || t == 21 || t == 28 || t == 34 || t == 35; }

}  // namespace

// Links R(23) and R(24) to the first valve app when B(24) is 1 or the first PID app when it is 2.
// Any other value, or no such app, leaves both null.
void CplungerApp::ApplyValveDefaults()
{
    const uint8_t count = GetAppCount();
    R(23) = Register{};
    R(24) = Register{};
    if (B(24) == 1) {
        const uint8_t v = FindValveAppSlot(0);
        if (v < count) {
            R(23) = Register{v, 1, 2};
            R(24) = Register{v, 1, 0};
        }
    } else if (B(24) == 2) {
        const uint8_t p = FindPidAppSlot(0);
        if (p < count) {
            R(23) = Register{p, 250, 19};
            R(24) = Register{p, 251, 17};
        }
    }
    m_cfgDirty = true;
    ApplyMeterDefaults();
}

// Links the inputs to the measurement app in slot B(133); a slot out of range or of another kind
// changes nothing. Four links are common to all meters, the rest depend on the family, and a type
// in neither family gets just the four.
void CplungerApp::ApplyMeterDefaults()
{
    const uint8_t m = B(133);
    const uint8_t type = GetAppType(m);
    if (m >= GetAppCount() || !IsMeasurementAppType(type))
        return;
    R(1) = Register{m, 3, 0};
    R(4) = Register{m, 3, 3};
    R(7) = Register{m, 3, 16};
    R(16) = Register{m, 2, 3};
    if (IsOrificeFamily(type)) {
        R(2) = Register{m, 7, 0};
        R(3) = Register{m, 7, 19};
        R(8) = Register{m, 7, 21};
        R(30) = Register{m, 7, 22};
        R(31) = Register{m, 7, 23};
        R(15) = Register{m, 7, 31};
    } else if (IsPulseFamily(type)) {
        // Pulse meters leave R(2) null, and R(8) and R(30) read the same register.
        R(2) = Register{};
        R(3) = Register{m, 7, 6};
        R(8) = Register{m, 7, 8};
        R(30) = Register{m, 7, 8};
        R(31) = Register{m, 7, 9};
        R(15) = Register{m, 7, 39};
    }
    m_cfgDirty = true;
}

// Chooses a meter only while B(133) is 0, so an earlier choice stands. It tries the apps already
// linked in R(1) and R(8), then the measurement app numbered m_instance, then the first one.
void CplungerApp::FindMeter()
{
    if (B(133) != 0)
        return;
    const uint8_t count = GetAppCount();
    // slot equal to count means nothing found yet.
    uint8_t slot = count;
    for (int i : {1, 8})
        if (slot == count && !IsRegisterNull(&R(i)) && R(i).app < count && IsMeasurementAppType(GetAppType(R(i).app)))
            slot = R(i).app;
    if (slot == count)
        slot = FindMeasurementAppSlot(m_instance);
    if (slot >= count)
        slot = FindMeasurementAppSlot(0);
    if (slot >= count)
        return;
    B(133) = slot;
    ApplyMeterDefaults();
}

// size is the 1-based row and must be 1 to 3. Size 2 gives F(27) = 2.441, F(156) = 2.875, F(114) =
// 102 and F(116) = 45000.
void CplungerApp::SetTubingSize(uint8_t size)
{
    static const float kRows[3][4] = {
        {1.995f, 2.375f, 165.0f, 33500.0f}, {2.441f, 2.875f, 102.0f, 45000.0f}, {2.992f, 3.5f, 63.0f, 57600.0f}};
    const float* row = kRows[size - 1];
    B(136) = size;
    F(27) = row[0];
    F(156) = row[1];
    F(114) = row[2];
    F(116) = row[3];
    m_cfgDirty = true;
}
