/*
 * Serves the base board's own inputs, pulse counters, supply voltages, digital points and memories
 * next to the module bus handled by the base class. Initialize loads settings and factors, opens
 * the drivers and starts a thread; each pass of it reads the drivers without the app lock and
 * publishes the results under it. Register calls take the same lock and compute values from the
 * published counts with the stored calibration or factors. Points and memories are accessed
 * directly in the call instead. A changed setting raises m_cfgChangedBoard, from which the thread
 * schedules the file write that WriteConfig carries out.
 */
#include "iosApp/pkdioApp/pkdIosBaseApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osal/osal_boardio.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/AppQueries.h"
#include "qxFile/qxFile.h"
#include "sysApp/sysApp.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint32_t kBoardPartNumber = 2102001;
constexpr uint32_t kThreadStopMs = 10000;
constexpr uint32_t kEepromRecord = 16;
// Compared with the raw converter count, not with the difference from the reference record.
constexpr int32_t kOverRange = 36000;
constexpr uint16_t kEepromWriteEnableIndex = 65535;
constexpr uint32_t kFeramRecord = 64;
constexpr uint16_t kFeramRecords = 16;
// FeRAM indexes from here up select the hex form; the record is the index modulo 1000.
constexpr uint16_t kFeramHexIndex = 1000;
constexpr uint16_t kEepromIdRecord = 12;
// 64 characters and a NUL, the fixed size of the text registers.
constexpr uint32_t kTextBytes = 65;

// Seek to a record start; false (and the reason printed) when not there.
bool SeekRecord(OSAL_DRIVER d, uint32_t pos)
{
    int64_t got = -1;
    // The position reached is compared too, because a driver may report success for a seek that
    // ended elsewhere, and the following write would then hit another record.
    if (OSAL_driverSeek(d, pos, 0, &got) == OSAL_OK && got == static_cast<int64_t>(pos))
        return true;
    QX_LOCATION();
    PrintDebugString("Failed to set File Pointer %d != %d", static_cast<int>(got), static_cast<int>(pos));
    return false;
}

bool ReadRecord(OSAL_DRIVER d, uint32_t pos, void* buf, uint32_t n)
{
    if (!SeekRecord(d, pos))
        return false;
    uint32_t got = 0;
    if (OSAL_driverRead(d, buf, n, &got) == OSAL_OK && got == n)
        return true;
    QX_LOCATION();
    PrintDebugString("Failed to read FeRAM");
    return false;
}

// A one-byte point: true when the driver answered.
bool PointRead(OSAL_DRIVER d, uint32_t code, uint8_t* v)
{
    uint32_t got = 0;
    return d != nullptr && OSAL_ioctl(d, code, nullptr, 0, v, 1, &got) == OSAL_OK && got == 1;
}

// A driver that did not open is a null handle and gives false, so the register call answers 0
// instead of reaching the driver.
bool PointWrite(OSAL_DRIVER d, uint32_t code, uint8_t v)
{
    uint32_t got = 0;
    return d != nullptr && OSAL_ioctl(d, code, &v, 1, nullptr, 0, &got) == OSAL_OK;
}

// Control 555 of the board service driver, opened around the use.
bool ServiceValue(uint32_t code, uint32_t* v)
{
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_IOBUS, 0);
    if (d == nullptr)
        return false;
    // The four bytes are put together low byte first, whatever the byte order of the host. On
    // failure *v is left as it was.
    uint8_t b[4] = {};
    uint32_t got = 0;
    const bool ok = OSAL_ioctl(d, code, nullptr, 0, b, sizeof b, &got) == OSAL_OK && got == 4;
    OSAL_driverClose(d);
    if (ok)
        *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
             (static_cast<uint32_t>(b[3]) << 24);
    return ok;
}

template <typename T>
T At(const void* p)
{
    return LoadLe<T>(p);
}

}  // namespace

cPkdIosBaseApp::cPkdIosBaseApp(uint8_t slot, char* rowText65, char* options65) : CkmioApp(slot, rowText65, options65)
{
    m_version = kIosAppVersion;
    m_defaultFailSafeMode = 255;
    // Packs the identity into one word: type in the low byte, the low byte of the version above
    // it, the app number in the top byte.
    m_cal.SetAppId(static_cast<uint32_t>(m_type) | (static_cast<uint32_t>(m_version & 0xFF) << 8) |
                   (static_cast<uint32_t>(m_appNo) << 24));
    // File numbers start at 1 while the channels start at 0: channel 0 uses 2102001-AI1.cal. The
    // names must be set before Initialize calls LoadCal.
    for (int n = 0; n < kBoardInputs; ++n) {
        char name[96];
        std::snprintf(name, sizeof name, "%s%u-AI%d.cal", kBoardCalDir, kBoardPartNumber, n + 1);
        m_cal.SetCalFileName(name, n);
    }
}

// The stop flag goes up first so the thread can leave its loop within the 10 seconds allowed. The
// drivers are closed only after that, because the thread uses their handles. The exchange takes
// the handle out of m_thread, so no register call finds it afterwards.
cPkdIosBaseApp::~cPkdIosBaseApp()
{
    m_boardStop.store(1);
    OSAL_THREAD t = m_thread.exchange(nullptr);
    if (t)
        ThreadDelete(&t, kThreadStopMs);
    CloseDrivers();
}

// An open that fails leaves a null handle and does not stop the others. The third switched output
// sits on the GPIO driver but is driven with the same control code as the other two.
void cPkdIosBaseApp::OpenDrivers()
{
    m_counter[0] = OSAL_driverOpen(OSAL_DEV_COUNTER, 1);
    m_counter[1] = OSAL_driverOpen(OSAL_DEV_COUNTER, 2);
    for (uint32_t u = 0; u < 3; ++u)
        m_voltage[u] = OSAL_driverOpen(OSAL_DEV_VOLTAGE, u);
    m_converter = OSAL_driverOpen(OSAL_DEV_CONVERTER, 0);
    for (uint32_t u = 0; u < 4; ++u)
        m_din[u] = OSAL_driverOpen(OSAL_DEV_DIGITAL_IN, u + 1);
    for (uint32_t u = 0; u < 4; ++u)
        m_dout[u] = OSAL_driverOpen(OSAL_DEV_DIGITAL_OUT, u + 1);
    m_switched[0] = OSAL_driverOpen(OSAL_DEV_SWITCHED_OUT, 1);
    m_switched[1] = OSAL_driverOpen(OSAL_DEV_SWITCHED_OUT, 2);
    m_switched[2] = OSAL_driverOpen(OSAL_DEV_GPIO, 1);
    m_point11 = OSAL_driverOpen(OSAL_DEV_BOARD_POINT, 1);
    m_input14 = OSAL_driverOpen(OSAL_DEV_BOARD_INPUT, 1);
    m_feram = OSAL_driverOpen(OSAL_DEV_FERAM, 0);
    m_eeprom = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);
}

// Needs the settings record to be loaded already, since output 10 starts at its saved value; the
// other outputs start at 0.
void cPkdIosBaseApp::InitialOutputs()
{
    PointWrite(m_switched[0], OSAL_IOCTL_SWITCHED_WRITE, 0);
    PointWrite(m_switched[1], OSAL_IOCTL_SWITCHED_WRITE, 0);
    PointWrite(m_switched[2], OSAL_IOCTL_SWITCHED_WRITE, m_ios.output10);
    for (OSAL_DRIVER d : m_dout)
        PointWrite(d, OSAL_IOCTL_DIGITAL_OUT_WRITE, 0);
}

// Asleep the switched outputs are off; output 10 comes back from the record.
void cPkdIosBaseApp::EnterSleep()
{
    // Writes straight to the drivers, so m_ios.output10 keeps the value to return to.
    AppLockHold lock(this);
    for (OSAL_DRIVER d : m_switched)
        PointWrite(d, OSAL_IOCTL_SWITCHED_WRITE, 0);
}

void cPkdIosBaseApp::CloseDrivers()
{
    // Clearing the handle makes a second call harmless, and turns later point reads and writes
    // into plain failures.
    const auto close = [](OSAL_DRIVER* d) {
        if (*d) {
            OSAL_driverClose(*d);
            *d = nullptr;
        }
    };
    for (OSAL_DRIVER* d : {&m_counter[0], &m_counter[1], &m_voltage[0], &m_voltage[1], &m_voltage[2], &m_converter,
                           &m_switched[0], &m_switched[1], &m_switched[2], &m_point11, &m_input14, &m_feram, &m_eeprom})
        close(d);
    for (int i = 0; i < 4; ++i) {
        close(&m_din[i]);
        close(&m_dout[i]);
    }
}

// The order matters. The settings come before InitialOutputs, which needs output 10, and the
// calibration directory is restored before LoadCal reads from it. The thread starts last because
// it uses the drivers. A second call runs only the base class part.
void cPkdIosBaseApp::Initialize()
{
    CkmioApp::Initialize();
    if (m_initialized)
        return;
    m_initialized = true;
    // Without a usable file the current record is flagged as changed, so the thread has a new file
    // written.
    if (!ReadIosConfig())
        m_cfgChangedBoard.store(1);
    OpenDrivers();
    InitialOutputs();
    // The factors come from three sources, each overriding the one before: the built-in constants,
    // the EEPROM records, and the pair saved by a voltage calibration. The pair from the file does
    // not touch m_boardDefault, which is how registers can tell a calibrated factor from the
    // board's own.
    m_factor[0] = kVoltageFactor1;
    m_factor[1] = kVoltageFactor2;
    ReadFactorsFromEeprom();
    if (!DirExists(kBoardCalDir)) {
        DirCreate(kBoardCalDir);
        CopyFromCold(NVX_String(kBoardCalDir), true);
    }
    float f[2];
    // The pair is used only if both floats were read; a short file leaves the earlier factors in
    // place.
    if (FileRead(kVoltageCalFile, f, sizeof f) == sizeof f) {
        m_factor[0] = f[0];
        m_factor[1] = f[1];
    }
    for (int n = 0; n < kBoardInputs; ++n)
        m_cal.LoadCal(n);
    m_sampling.store(1);
    if (AppThreadsEnabled.load() != 0 && m_thread.load() == nullptr) {
        m_boardStop.store(0);
        OSAL_THREAD t = ThreadCreate("I/O Interface", 0, 0, &cPkdIosBaseApp::ThreadMain, this, 0, nullptr);
        if (t) {
            SetThreadPriority(t, 95);
            m_thread.store(t);
        }
    }
}

void cPkdIosBaseApp::Stop()
{
    m_boardStop.store(1);
    CkmioApp::Stop();
}

bool cPkdIosBaseApp::IsCalibrating() { return m_cal.IsCalibrating() || CkmioApp::IsCalibrating(); }

int cPkdIosBaseApp::GetPartNumber(char* out65)
{
    // The length returned includes the NUL: seven digits, a dash and a three-digit version make 11
    // characters, so the answer is 12.
    return std::snprintf(out65, 65, "%07u-%03u", kBoardPartNumber, static_cast<unsigned>(kIosAppVersion)) + 1;
}

int cPkdIosBaseApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // The name is copied out so that the lock is not held while the base class is asked. An empty
    // stored name means the base class name applies; either way the NUL is counted in the result.
    char stored[sizeof m_ios.name];
    {
        AppLockHold lock(this);
        if (!lock)
            return 0;
        std::memcpy(stored, m_ios.name, sizeof stored);
    }
    if (stored[0] == 0)
        return CqxApp::GetName(out65) + 1;
    std::snprintf(out65, 65, "%.31s", stored);
    return static_cast<int>(std::strlen(out65)) + 1;
}

int cPkdIosBaseApp::SetName(const char* text)
{
    char stored[sizeof m_ios.name] = {};
    const int n = StoreText(stored, text);
    AppLockHold lock(this);
    std::memcpy(m_ios.name, stored, sizeof stored);
    m_cfgChangedBoard.store(1);
    return n;
}

bool cPkdIosBaseApp::GetText(char* out)
{
    char stored[sizeof m_ios.text];
    {
        AppLockHold lock(this);
        std::memcpy(stored, m_ios.text, sizeof stored);
    }
    CopyText(stored, out);
    return true;
}

int cPkdIosBaseApp::SetText(const char* text)
{
    char stored[sizeof m_ios.text] = {};
    const int n = StoreText(stored, text);
    AppLockHold lock(this);
    std::memcpy(m_ios.text, stored, sizeof stored);
    m_cfgChangedBoard.store(1);
    return n;
}

// Copies the base class name into the record, cut to fit, rather than leaving the record empty.
// From then on GetName answers from the record.
void cPkdIosBaseApp::ResetName()
{
    char name[65] = {};
    CqxApp::GetName(name);
    AppLockHold lock(this);
    std::memset(m_ios.name, 0, sizeof m_ios.name);
    std::snprintf(m_ios.name, sizeof m_ios.name, "%s", name);
    m_cfgChangedBoard.store(1);
}

// The board's files and the module bus's: a module's calibration is a
// setting a technician made, and a cold start must bring it back.
void cPkdIosBaseApp::SaveConfigToCold()
{
    if (m_appDir != nullptr)
        CopyToCold(NVX_String(m_appDir), L"*.*", false);
    CopyToCold(NVX_String(kBoardCalDir), L"*.*", true);
    CkmioApp::SaveConfigToCold();
}

IosConfig cPkdIosBaseApp::BoardConfig()
{
    AppLockHold lock(this);
    return m_ios;
}

// ---- Files ------------------------------------------------------------------------------------

bool cPkdIosBaseApp::ReadIosConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(kIosConfigFile, &h);
    if (!FileHandleValid(f))
        return false;
    if (h.type != kAppType) {
        FileClose(f);
        return false;
    }
    // Files up to version 2 have no length word and hold 100 bytes. Later ones store the length in
    // four bytes ahead of the record, and a length of 0 is rejected.
    uint32_t n = 100;
    if (h.version > 2) {
        uint32_t len = 0;
        if (FileRead(f, &len, sizeof len) != sizeof len || len == 0) {
            FileClose(f);
            return false;
        }
        n = len;
    }
    // The record is 104 bytes: a longer length word is not followed.
    const uint32_t want = std::min(n, kIosConfigBytes);
    uint8_t bytes[kIosConfigBytes] = {};
    const uint32_t got = FileRead(f, bytes, want);
    FileClose(f);
    if (got != want)
        return false;
    AppLockHold lock(this);
    IosConfig& c = m_ios;
    // Each group is taken only if the record reaches its end. A 100-byte record brings name, text
    // and words, while reserved100 and output10 keep their current values. The last byte of both
    // texts is forced to 0, so a damaged file cannot leave them unterminated.
    if (want >= 64) {
        std::memcpy(c.name, bytes, sizeof c.name);
        std::memcpy(c.text, bytes + 32, sizeof c.text);
        c.name[sizeof c.name - 1] = 0;
        c.text[sizeof c.text - 1] = 0;
    }
    if (want >= 100)
        std::memcpy(c.words, bytes + 68, sizeof c.words);
    if (want >= 101)
        c.reserved100 = bytes[100];
    if (want >= 102)
        c.output10 = bytes[101];
    return true;
}

void cPkdIosBaseApp::WriteConfig()
{
    IosConfig copy;
    {
        // Copying the record and clearing the flag happen under one lock. A change made during the
        // file write raises the flag again and gets its own write, and so does a write that fails.
        AppLockHold lock(this);
        copy = m_ios;
        m_cfgChangedBoard.store(0);
    }
    std::memset(copy.reserved64, 0, sizeof copy.reserved64);
    std::memset(copy.reserved102, 0, sizeof copy.reserved102);
    // The layout ReadIosConfig expects: a 3-byte header, the 4-byte length and the record, 3 + 4 +
    // 104 = 111 bytes.
    uint8_t bytes[3 + 4 + kIosConfigBytes];
    const FileHeader3 h{kAppType, kIosAppVersion};
    std::memcpy(bytes, &h, 3);
    const uint32_t len = kIosConfigBytes;
    std::memcpy(bytes + 3, &len, 4);
    std::memcpy(bytes + 7, &copy, sizeof copy);
    if (!FileWriteAtomic(kIosConfigFile, bytes, sizeof bytes))
        m_cfgChangedBoard.store(1);
    for (int n = 0; n < kBoardInputs; ++n)
        if (m_cal.IsSavePending(n))
            m_cal.SaveCal(n);
    CkmioApp::WriteConfig();
}

// Each factor is stored as text such as 0.0025 at record number times 16, so records 8, 9 and 10
// start at bytes 128, 144 and 160. Failure of any of the three prints one message, and the factor
// concerned keeps its earlier value.
void cPkdIosBaseApp::ReadFactorsFromEeprom()
{
    OSAL_DRIVER e = OSAL_driverOpen(OSAL_DEV_EEPROM, 1);
    bool error = false;
    for (uint32_t r : {8u, 9u, 10u}) {
        // One byte more than the record and zeroed, so strtod finds an end even when all 16
        // characters are used.
        char rec[kEepromRecord + 1] = {};
        int64_t pos = -1;
        uint32_t got = 0;
        if (e == nullptr || OSAL_driverSeek(e, r * kEepromRecord, 0, &pos) != 0 || pos != r * kEepromRecord ||
            OSAL_driverRead(e, rec, kEepromRecord, &got) != 0 || got != kEepromRecord || rec[1] != '.') {
            error = true;
            continue;
        }
        const float v = static_cast<float>(std::strtod(rec, nullptr));
        // Written as a negated range test so that NaN is rejected together with values outside 0
        // to 0.1.
        if (!(v > 0.0f && v < 0.1f))
            continue;
        // The records are crossed with the factors: record 9 belongs to factor 1 and record 10 to
        // factor 0. Record 8 is checked but its value is not stored.
        if (r == 9)
            m_factor[1] = m_boardDefault[1] = v;
        else if (r == 10)
            m_factor[0] = m_boardDefault[0] = v;
    }
    if (e)
        OSAL_driverClose(e);
    if (error) {
        QX_LOCATION();
        PrintDebugString("Board weighting factors not found");
    }
}

// ---- The thread -------------------------------------------------------------------------------

uint32_t cPkdIosBaseApp::ThreadMain(void* arg)
{
    static_cast<cPkdIosBaseApp*>(arg)->Thread();
    return 0;
}

// The first pass runs before the wait for startup, so voltages and a counter baseline are taken
// early. The loop ends on either stop flag or when WaitTOS answers 0.
void cPkdIosBaseApp::Thread()
{
    WaitAppUnlocked(this);
    FirstBoardPass();
    WaitStartupComplete(0);
    while (m_boardStop.load() == 0 && AppExiting.load() == 0) {
        BoardPass();
        if (WaitTOS(0) == 0)
            break;
    }
}

// A unit that fails, or is skipped because of a stop, leaves value 0 with status 0; a good reading
// has status 64. The two bytes are a signed number, high byte first: FF 38 is -200.
void cPkdIosBaseApp::ReadVoltages(Reading* r)
{
    static constexpr uint32_t kCode[3] = {OSAL_IOCTL_VOLTAGE_UNIT0, OSAL_IOCTL_VOLTAGE_UNIT1, OSAL_IOCTL_VOLTAGE_UNIT2};
    static constexpr uint32_t kArg[3] = {2, 1, 1};
    for (int u = 0; u < 3; ++u) {
        r[u] = {0, 0};
        if (m_boardStop.load() != 0)
            continue;
        uint8_t b[2] = {};
        uint32_t got = 0;
        if (OSAL_ioctl(m_voltage[u], kCode[u], &kArg[u], 4, b, 2, &got) == 0 && got == 2)
            r[u] = {static_cast<int16_t>((b[0] << 8) | b[1]), 64};
    }
}

bool cPkdIosBaseApp::ReadCounters(uint16_t* raw)
{
    // The result starts as the last raw counts. A unit that cannot be read therefore repeats its
    // old numbers and ProcessCounters sees no movement.
    std::memcpy(raw, m_lastRaw, sizeof m_lastRaw);
    if (m_counter[0] == nullptr || m_counter[1] == nullptr)
        return false;
    for (int u = 0; u < 2; ++u) {
        uint16_t c[2];
        uint32_t got = 0;
        if (OSAL_ioctl(m_counter[u], OSAL_IOCTL_COUNTER_READ, nullptr, 0, c, sizeof c, &got) == 0 && got == 4) {
            raw[2 * u] = c[0];
            raw[2 * u + 1] = c[1];
        }
    }
    return true;
}

// Call with the app lock held. The 16-bit subtraction carries over a counter wrap: from 65530 to 4
// gives 10. A channel that moves 65536 counts or more between two readings loses whole turns, so
// readings must come often enough.
void cPkdIosBaseApp::ProcessCounters(const uint16_t* raw)
{
    std::memcpy(m_prevDelta, m_delta, sizeof m_delta);
    for (int k = 0; k < 4; ++k) {
        // The first reading only primes: counts from before this start are
        // no movement of ours.
        m_delta[k] = m_countersPrimed ? static_cast<uint16_t>(raw[k] - m_lastRaw[k]) : 0;
        m_total[k] += m_delta[k];
        m_lastRaw[k] = raw[k];
    }
    m_countersPrimed = true;
}

void cPkdIosBaseApp::RefreshVoltageRecords()
{
    // The voltages are already differences, so the reference count is added here and taken off
    // again by Diff: value -200 with reference 1000 is stored as 800 and reads back as -200. A new
    // image brings another reference and overwrites records 5 and 6, so this has to follow each
    // replacement of m_sample.
    const uint32_t ref = m_sample.rec[7].count;
    m_sample.rec[6].count = static_cast<uint32_t>(m_volt[0].value) + ref;
    m_sample.rec[6].status = m_volt[0].status;
    m_sample.rec[5].count = static_cast<uint32_t>(m_volt[1].value) + ref;
    m_sample.rec[5].status = m_volt[1].status;
}

void cPkdIosBaseApp::FirstBoardPass()
{
    Reading v[3];
    ReadVoltages(v);
    uint16_t raw[4];
    ReadCounters(raw);
    AppLockHold lock(this);
    std::memcpy(m_volt, v, sizeof m_volt);
    RefreshVoltageRecords();
    ProcessCounters(raw);
}

// Driver calls are made with the lock released, so register calls wait only for the short copies.
// Voltages are read at the end and reach the records on the next pass. With sampling off, the
// converter and the counters are not read but the voltages still are.
void cPkdIosBaseApp::BoardPass()
{
    if (m_sampling.load() != 0) {
        IosSampleBlock image{};
        uint32_t got = 0;
        const bool read = OSAL_ioctl(m_converter, OSAL_IOCTL_CONV_IMAGE, nullptr, 0, &image, sizeof image, &got) == 0;
        OSAL_ioctl(m_converter, OSAL_IOCTL_CONV_NEXT, nullptr, 0, nullptr, 0, nullptr);
        {
            AppLockHold lock(this);
            if (lock) {
                // An image counts as new only when it is complete and its sequence number is
                // higher than the last one taken.
                if (read && got == sizeof image && image.sequence > m_lastSequence) {
                    for (int k = 0; k < 5; ++k)
                        image.rec[k].status |= 1;
                    m_sample = image;
                    m_stale = false;
                    m_lastSequence = image.sequence;
                } else {
                    // Without a new image the old counts stay readable, but records 0 to 4 lose
                    // bits 1 and 64, and m_stale takes the fresh bit out of StatusWord.
                    for (int k = 0; k < 5; ++k)
                        m_sample.rec[k].status &= static_cast<uint8_t>(~(1 | 64));
                    m_stale = true;
                }
                RefreshVoltageRecords();
                // Counts the reading taken on the previous pass, so the totals run one pass
                // behind. If the lock was missed on a pass, nothing is lost: the next difference
                // is still taken from m_lastRaw and covers both passes.
                if (m_pendingReading)
                    ProcessCounters(m_reading);
            }
        }
        uint16_t raw[4];
        ReadCounters(raw);
        {
            AppLockHold lock(this);
            std::memcpy(m_reading, raw, sizeof raw);
            m_pendingReading = true;
        }
    } else {
        AppLockHold lock(this);
        RefreshVoltageRecords();
    }
    Reading v[3];
    ReadVoltages(v);
    {
        AppLockHold lock(this);
        std::memcpy(m_volt, v, sizeof m_volt);
    }
    // The flag is lowered by WriteConfig, not here, so the request is repeated on each pass until
    // the record has been copied for writing.
    if (m_cfgChangedBoard.load() != 0)
        ScheduleWriteCfg(this, 100);
}

// ---- Values -----------------------------------------------------------------------------------

int32_t cPkdIosBaseApp::Diff(int rec) const
{
    return static_cast<int32_t>(m_sample.rec[rec].count - m_sample.rec[7].count);
}

uint16_t cPkdIosBaseApp::StatusWord(int rec) const
{
    // Bits 3 to 7 come from the record and the low three are rebuilt. A fresh record with status
    // 65 gives 64 + 1 = 65, and 69 when its raw count is above 36000.
    uint16_t s = m_sample.rec[rec].status & 248;
    if (!m_stale)
        s |= 1;
    if (static_cast<int32_t>(m_sample.rec[rec].count) > kOverRange)
        s |= 4;
    return s;
}

// A multi-point calibration takes precedence over a zero shift, which is added to the plainly
// scaled difference. Without either the value is the difference times the board scale.
float cPkdIosBaseApp::ValueOf(int c) const
{
    const float x = static_cast<float>(Diff(c));
    const uint16_t s = m_cal.GetStoredCalState(c);
    if (s & kCalMultiPoint)
        return m_cal.Apply(c, x);
    if (s & kCalZeroShift)
        return m_cal.GetZeroShift(c) + x * kBoardCountScale;
    return x * kBoardCountScale;
}

// Voltage 0 is in record 6 and voltage 1 in record 5, in reverse order.
float cPkdIosBaseApp::VoltageOf(int n) const
{
    return static_cast<float>(Diff(n == 0 ? 6 : 5)) * m_factor[n];
}

float cPkdIosBaseApp::InputValue(int c)
{
    AppLockHold lock(this);
    return c >= 0 && c < kBoardInputs ? ValueOf(c) : 0.0f;
}

float cPkdIosBaseApp::Voltage(int n)
{
    AppLockHold lock(this);
    return n == 0 || n == 1 ? VoltageOf(n) : 0.0f;
}

float cPkdIosBaseApp::Factor(int n) { return n == 0 || n == 1 ? m_factor[n] : 0.0f; }

uint32_t cPkdIosBaseApp::CounterTotal(int k)
{
    AppLockHold lock(this);
    return k >= 0 && k < 4 ? m_total[k] : 0;
}

// Computes the factor that makes the present count difference read as v: 24.0 at a difference of
// 12000 gives 0.002. The file takes both factors, because Initialize accepts it only as a pair.
int cPkdIosBaseApp::VoltageCalibration(int n, float v)
{
    const int32_t d = Diff(n == 0 ? 6 : 5);
    const float f = static_cast<float>(v / static_cast<double>(d));
    // No count difference: no factor to compute; the stored pair stays.
    if (d == 0 || !std::isfinite(f))
        return 0;
    m_factor[n] = f;
    if (!FileWriteAtomic(kVoltageCalFile, m_factor, sizeof m_factor))
        return 0;
    return 4;
}

// Reads the parameter block, replaces word (when set is given), writes it back.
int cPkdIosBaseApp::ConverterWord(int word, const uint32_t* set, uint32_t* out)
{
    // The driver is given the parameter block as a whole, so one word is changed by reading all
    // ten, replacing it and writing them back. The caller's app lock keeps two such changes from
    // overwriting each other. word must be 0 to 9, and out is filled only on a plain read.
    uint32_t block[10] = {};
    uint32_t got = 0;
    if (OSAL_ioctl(m_converter, OSAL_IOCTL_CONV_PARAMS_READ, nullptr, 0, block, sizeof block, &got) != 0 ||
        got != sizeof block)
        return 0;
    if (set == nullptr) {
        *out = block[word];
        return 4;
    }
    block[word] = *set;
    if (OSAL_ioctl(m_converter, OSAL_IOCTL_CONV_PARAMS_WRITE, block, sizeof block, nullptr, 0, nullptr) != 0)
        return 0;
    return 4;
}

// ---- Calibration ------------------------------------------------------------------------------

void cPkdIosBaseApp::PostEvents()
{
    MpCalEvent e;
    while (m_cal.TakeEvent(&e)) {
        const TubeCalRef ref{&e.before, &e.after, e.reg};
        const int holds = AccessUnlockAll(this, nullptr);
        SetRegisterAllMeasurementApps(ref);
        if (holds > 0)
            AccessRelock(this, holds, nullptr);
    }
}

void cPkdIosBaseApp::AfterCalibration(int c)
{
    PostEvents();
    if (m_cal.IsSavePending(c))
        m_cfgChangedBoard.store(1);
}

int cPkdIosBaseApp::CalCommand(int c, int cmd, float v)
{
    // Command 0 is given the value now shown, in engineering units; the other commands are given
    // the bare count difference.
    const float raw = cmd == 0 ? ValueOf(c) : static_cast<float>(Diff(c));
    const int n = m_cal.ApplyCalCommand(cmd, Register{m_appNo, 4, static_cast<uint16_t>(c)}, c, v, raw);
    AfterCalibration(c);
    return n;
}

// Sets one end of a two-point calibration from a typed value, without a live signal: the low end
// at raw 0, the high end at kBoardRangeHighRaw.
int cPkdIosBaseApp::RangeEnd(int c, bool high, float v)
{
    const Register reg{m_appNo, 4, static_cast<uint16_t>(c)};
    int n;
    if (!high) {
        n = m_cal.ApplyCalCommand(1, reg, c, v, 0.0f);
    } else {
        n = m_cal.ApplyCalCommand(5, reg, c, v, kBoardRangeHighRaw);
        // 17 is bits 0 and 4, the marks of points 1 and 5. With any other set of points the low
        // end is entered as well, using its present value at raw 0, so that the pair is complete
        // before command 15.
        if ((m_cal.GetCalState(c) & kCalPointBits) != 17) {
            float low = 0.0f;
            m_cal.GetCalValue(1, &low, c);
            m_cal.ApplyCalCommand(1, reg, c, low, 0.0f);
        }
        n = n ? m_cal.ApplyCalCommand(15, reg, c, 0.0f, 0.0f) : 0;
    }
    AfterCalibration(c);
    return n;
}

// Carries out a 64-byte request: flags at byte 12, the point count at 20, then five pairs of value
// and raw reading from byte 24. Pair 5 lies at 56 and 60 and ends exactly at 64, so the caller
// must have checked the size.
int cPkdIosBaseApp::CalRequest(int c, const uint8_t* b)
{
    const Register reg{m_appNo, 4, static_cast<uint16_t>(c)};
    const uint32_t m = At<uint32_t>(b + 20);
    const auto cmd = [&](int command, int point) {
        const float v = point ? At<float>(b + 24 + 8 * (point - 1)) : 0.0f;
        const float r = point ? At<float>(b + 28 + 8 * (point - 1)) : 0.0f;
        m_cal.ApplyCalCommand(command, reg, c, v, r);
        PostEvents();
    };
    // One point is sent as command 0. Two points use pairs 1 and 5, three add pair 3, and four or
    // more send all five pairs, the ends first. A count of 0 sends no point.
    if (m == 1) {
        cmd(0, 1);
    } else if (m > 1) {
        cmd(1, 1);
        cmd(5, 5);
        if (m >= 4)
            for (int p : {4, 3, 2})
                cmd(p, p);
        else if (m == 3)
            cmd(3, 3);
    }
    // Bit 0 of the flags asks for command 15, which has to follow the points.
    if (At<uint32_t>(b + 12) & 1)
        cmd(15, 0);
    AfterCalibration(c);
    return 64;
}

// ---- Registers --------------------------------------------------------------------------------

int cPkdIosBaseApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 0: return RegTypeULONG;
    case 1: return RegTypeUINT;
    case 2: return RegTypeUCHAR;
    case 3: return RegTypeFLOAT;
    case 4: return RegTypeAISTRUCT;
    case 6: case 11: case 12: case 13: return RegTypeSTRING;
    default: return CkmioApp::RegisterType(array, index);
    }
}

// Must agree with RegisterType and with what the array functions put out: array 4 is a 4-byte
// float followed by a 2-byte status, and the texts take 65 bytes.
int cPkdIosBaseApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 0: case 3: return 4;
    case 1: return 2;
    case 2: return 1;
    case 4: return 6;
    case 6: case 11: case 12: case 13: return 65;
    default: return CkmioApp::RegisterSize(array, index);
    }
}

int cPkdIosBaseApp::Array0Get(uint16_t index, void* out, const RegAccess& access)
{
    uint32_t v;
    // Counter channels come in fours: the last difference at 100, the one before at 104, the
    // running total at 108 and the raw count at 120. Index 106 is the earlier difference of
    // channel 2.
    if (index >= 100 && index <= 103)
        v = m_delta[index - 100];
    else if (index >= 104 && index <= 107)
        v = m_prevDelta[index - 104];
    else if (index >= 108 && index <= 111)
        v = m_total[index - 108];
    else if (index >= 120 && index <= 123)
        v = m_lastRaw[index - 120];
    else if (index >= 200 && index <= 209) {
        if (ConverterWord(index - 200, nullptr, &v) == 0)
            return 0;
    } else if (index == 60000 || index == 60001)
        v = 0;
    else
        return 0;
    return RegPutValue(out, access, v);
}

int cPkdIosBaseApp::Array1Get(uint16_t index, void* out, const RegAccess& access)
{
    uint16_t v;
    if (index <= 4)
        v = m_cal.GetCalState(index);
    else if (index <= 9)
        v = static_cast<uint16_t>(Diff(index - 5));
    else if (index == 10)
        v = static_cast<uint16_t>(Diff(5));
    else if (index == 11)
        v = static_cast<uint16_t>(Diff(6));
    else if (index == 12)
        v = static_cast<uint16_t>(m_sample.rec[7].count);
    else if (index == 13)
        v = static_cast<uint16_t>(Diff(8));
    else if (index <= 22)
        v = StatusWord(index - 14);
    else if (index <= 24)
        v = m_factor[index - 23] == m_boardDefault[index - 23] ? 128 : 64;
    else
        return 0;
    return RegPutValue(out, access, v);
}

int cPkdIosBaseApp::Array3Get(uint16_t index, void* out, const RegAccess& access)
{
    float v = 0.0f;
    if (index < 5) {
        v = ValueOf(index);
    } else if (index == 5 || index == 99) {
        v = VoltageOf(0);
    } else if (index == 6) {
        v = VoltageOf(1);
    } else if (index < 16) {
        return 0;
    } else if (index < 96) {
        // Sixteen items per channel, the first channel starting at 16: index 37 is item 5 of
        // channel 1, because 37 / 16 - 1 = 1 and 37 % 16 = 5.
        if (m_cal.GetCalValue(index % 16, &v, index / 16 - 1) == 0)
            return 0;
    } else if (index < 99) {
        v = 0.0f;
    } else if (index < 125) {
        // The three tables hold five points per channel: index 107 is point 2 of channel 1.
        v = m_cal.GetRawPoint((index - 100) % 5, (index - 100) / 5);
    } else if (index < 150) {
        v = m_cal.GetSegmentOffset((index - 125) % 5, (index - 125) / 5);
    } else if (index < 175) {
        v = m_cal.GetSegmentSlope((index - 150) % 5, (index - 150) / 5);
    } else if (index < 180) {
        v = kBoardCountScale;
    } else if (index < 182) {
        v = m_factor[index - 180];
    } else if (index < 185) {
        return 0;
    } else if (index < 190) {
        // The scaled difference without any calibration, to compare with the calibrated value at
        // index 0 to 4.
        v = static_cast<float>(Diff(index - 185)) * kBoardCountScale;
    } else if (index < 200) {
        // 190 to 194 show point 1, the low end, and 195 to 199 show point 5, the high end. v stays
        // 0 if the calibration has no such value.
        m_cal.GetCalValue(index < 195 ? 1 : 5, &v, (index - 190) % 5);
    } else {
        return 0;
    }
    return RegPutValue(out, access, v);
}

int cPkdIosBaseApp::Array3Set(uint16_t index, float v)
{
    if (index == 5 || index == 6)
        return VoltageCalibration(index - 5, v);
    if (index >= 16 && index < 96)
        return CalCommand(index / 16 - 1, index % 16, v);
    // Index 197 is the high end of channel 2: (197 - 190) % 5 = 2 and 197 is at least 195.
    if (index >= 190 && index < 200)
        return RangeEnd((index - 190) % 5, index >= 195, v);
    return 0;
}

int cPkdIosBaseApp::Array2Get(uint16_t index, void* out, const RegAccess& access)
{
    // A point that cannot be read makes the call answer 0 bytes, so a client can tell it from a
    // point that is off. Index 19 is different: it reports the value 0 when the service driver
    // fails.
    uint8_t v = 0;
    bool ok = true;
    if (index <= 3) {
        ok = PointRead(m_din[index], OSAL_IOCTL_DIGITAL_IN_READ, &v);
    } else if (index <= 7) {
        ok = PointRead(m_dout[index - 4], OSAL_IOCTL_DIGITAL_OUT_READ, &v);
    } else if (index <= 10) {
        ok = PointRead(m_switched[index - 8], OSAL_IOCTL_SWITCHED_READ, &v);
    } else if (index == 11) {
        ok = PointRead(m_point11, OSAL_IOCTL_BOARD_POINT_READ, &v);
    } else if (index == 12 || index == 13) {
        CsysApp* sys = GetSysApp();
        if (sys == nullptr)
            return 0;
        v = index == 12 ? sys->ReadAuxStatusFlag() : sys->GetSecuritySwitchState();
    } else if (index == 14) {
        ok = PointRead(m_input14, OSAL_IOCTL_BOARD_INPUT_READ, &v);
    } else if (index == 17) {
        OSAL_THREAD t = m_thread.load();
        if (t == nullptr)
            return 0;
        v = static_cast<uint8_t>(GetThreadPriority(t));
    } else if (index == 18) {
        v = m_sampling.load();
    } else if (index == 19) {
        uint32_t w = 0;
        v = ServiceValue(OSAL_IOCTL_SERVICE_VALUE2, &w) ? static_cast<uint8_t>(w) : 0;
    } else if (index == kEepromWriteEnableIndex) {
        v = m_eepromWriteEnable;
    } else {
        return 0;
    }
    return ok ? RegPutValue(out, access, v) : 0;
}

int cPkdIosBaseApp::Array2Set(uint16_t index, uint8_t v)
{
    bool ok = false;
    if (index >= 4 && index <= 7) {
        ok = PointWrite(m_dout[index - 4], OSAL_IOCTL_DIGITAL_OUT_WRITE, v);
    } else if (index == 8 || index == 9) {
        ok = PointWrite(m_switched[index - 8], OSAL_IOCTL_SWITCHED_WRITE, v);
    } else if (index == 10) {
        // The wanted state goes into the record before the output is driven, so InitialOutputs
        // restores it at the next start. Writing the same value again does not cause a file write.
        if (m_ios.output10 != v) {
            m_ios.output10 = v;
            m_cfgChangedBoard.store(1);
        }
        ok = PointWrite(m_switched[2], OSAL_IOCTL_SWITCHED_WRITE, v);
    } else if (index == 11) {
        ok = PointWrite(m_point11, OSAL_IOCTL_BOARD_POINT_WRITE, v);
    } else if (index == 17) {
        OSAL_THREAD t = m_thread.load();
        ok = t != nullptr && SetThreadPriority(t, v) != 0;
    } else if (index == 18) {
        m_sampling.store(v != 0 ? 1 : 0);
        ok = true;
    } else if (index == kEepromWriteEnableIndex) {
        // Opens or closes EEPROM writing. EepromSet refuses while this is 0.
        m_eepromWriteEnable = v;
        ok = true;
    }
    return ok ? 1 : 0;
}

int cPkdIosBaseApp::EepromGet(uint16_t index, void* out, const RegAccess& access)
{
    if (m_eeprom == nullptr)
        return 0;
    // The buffer is larger than the 16-byte record and zeroed, so a record without a NUL still
    // ends properly.
    char text[kTextBytes] = {};
    uint8_t rec[kEepromRecord];
    if (!ReadRecord(m_eeprom, index * kEepromRecord, rec, sizeof rec))
        return 0;
    // The identity record is binary and is shown as hex: the bytes 01 02 03 34 12 read as
    // 01-02-03-1234, the last two being a word with the low byte first.
    if (index == kEepromIdRecord)
        std::snprintf(text, sizeof text, "%02X-%02X-%02X-%04X", rec[0], rec[1], rec[2],
                      static_cast<unsigned>(rec[3] | (rec[4] << 8)));
    else
        std::memcpy(text, rec, sizeof rec);
    return RegPut(out, access, text, sizeof text);
}

int cPkdIosBaseApp::EepromSet(uint16_t index, const void* in, const RegAccess& access)
{
    if (m_eeprom == nullptr || m_eepromWriteEnable == 0)
        return 0;
    char text[kTextBytes] = {};
    // At most 64 bytes are copied, which keeps the last byte 0 for sscanf whatever size the client
    // gives. Of plain text only the first 16 characters reach the record.
    std::memcpy(text, in, std::min<uint32_t>(access.size, kTextBytes - 1));
    uint8_t rec[kEepromRecord];
    std::memcpy(rec, text, sizeof rec);
    unsigned f[4];
    // The reverse of the hex form in EepromGet. The 11 bytes behind the identity are filled with
    // 255; text that does not match the pattern is stored as it stands.
    if (index == kEepromIdRecord && std::sscanf(text, "%02X-%02X-%02X-%04X", &f[0], &f[1], &f[2], &f[3]) == 4) {
        std::memset(rec, 255, sizeof rec);
        for (int i = 0; i < 3; ++i)
            rec[i] = static_cast<uint8_t>(f[i]);
        rec[3] = static_cast<uint8_t>(f[3]);
        rec[4] = static_cast<uint8_t>(f[3] >> 8);
    }
    if (!SeekRecord(m_eeprom, index * kEepromRecord))
        return 0;
    uint32_t got = 0;
    OSAL_ioctl(m_eeprom, OSAL_IOCTL_EEPROM_WRITE_BEGIN, nullptr, 0, nullptr, 0, &got);
    if (OSAL_driverWrite(m_eeprom, rec, sizeof rec, &got) != OSAL_OK || got != sizeof rec) {
        QX_LOCATION();
        PrintDebugString("Failed to write Eeprom");
        return 0;
    }
    OSAL_ioctl(m_eeprom, OSAL_IOCTL_EEPROM_WRITE_END, nullptr, 0, nullptr, 0, &got);
    return static_cast<int>(kTextBytes);
}

// Records 0-15; from 1000 up the same records as hex text, as much as the
// register holds (the first 32 bytes).
int cPkdIosBaseApp::FeramGet(uint16_t index, void* out, const RegAccess& access)
{
    if (m_feram == nullptr)
        return 0;
    char text[kTextBytes] = {};
    // Index 3 and index 1003 name the same record, the first as bytes and the second as hex.
    const uint16_t r = index % kFeramHexIndex;
    uint8_t rec[kFeramRecord];
    if (r >= kFeramRecords) {
        std::snprintf(text, sizeof text, "Invalid Reg %d", index);
    } else if (!SeekRecord(m_feram, r * kFeramRecord)) {
        std::snprintf(text, sizeof text, "Invalid PTR %d @%d", r, index);
    } else {
        uint32_t got = 0;
        if (OSAL_driverRead(m_feram, rec, sizeof rec, &got) != OSAL_OK || got != sizeof rec) {
            QX_LOCATION();
            PrintDebugString("Failed to read FeRAM");
            std::snprintf(text, sizeof text, "Invalid read %d", index);
        } else if (index < kFeramHexIndex) {
            std::memcpy(text, rec, sizeof rec);
            return RegPut(out, access, text, sizeof text);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            // Stops after 32 bytes, which give 64 digits, and leaves the last character as the
            // NUL.
            for (uint32_t i = 0; 2 * i + 1 < kTextBytes - 1; ++i) {
                text[2 * i] = kHex[rec[i] >> 4];
                text[2 * i + 1] = kHex[rec[i] & 15];
            }
            return RegPut(out, access, text, sizeof text);
        }
    }
    // On an error the explanation is still put into the client's buffer, but the answer is 0, so
    // the call counts as failed.
    RegPut(out, access, text, sizeof text);
    return 0;
}

// Takes the plain record numbers 0 to 15 only; the hex form cannot be written. Input shorter than
// 64 bytes is filled up with zeros, so old content does not remain behind it.
int cPkdIosBaseApp::FeramSet(uint16_t index, const void* in, const RegAccess& access)
{
    if (m_feram == nullptr || index >= kFeramRecords)
        return 0;
    uint8_t rec[kFeramRecord] = {};
    std::memcpy(rec, in, std::min<uint32_t>(access.size, sizeof rec));
    if (!SeekRecord(m_feram, index * kFeramRecord))
        return 0;
    uint32_t got = 0;
    if (OSAL_driverWrite(m_feram, rec, sizeof rec, &got) != OSAL_OK || got != sizeof rec) {
        QX_LOCATION();
        PrintDebugString("Failed to write FeRAM");
        return 0;
    }
    return static_cast<int>(kTextBytes);
}

// The board service text for the u16 index; at most 64 characters and a NUL
// whatever length the driver reports.
int cPkdIosBaseApp::ServiceTextGet(uint16_t index, void* out, const RegAccess& access)
{
    OSAL_DRIVER d = OSAL_driverOpen(OSAL_DEV_IOBUS, 0);
    if (d == nullptr)
        return 0;
    // The driver may fill up to 128 bytes and the last one stays 0. Everything from the cut at 64
    // on is then cleared, so no tail of a longer text goes out.
    char text[kTextBytes + 64] = {};
    uint32_t got = 0;
    const bool ok =
        OSAL_ioctl(d, OSAL_IOCTL_SERVICE_TEXT, &index, sizeof index, text, sizeof text - 1, &got) == OSAL_OK;
    OSAL_driverClose(d);
    if (!ok || got == 0)
        return 0;
    const uint32_t n = std::min<uint32_t>(got, kTextBytes - 1);
    std::memset(text + n, 0, sizeof text - n);
    RegPut(out, access, text, kTextBytes);
    // The answer is the length of the text without the NUL, although 65 bytes are put out.
    return static_cast<int>(n);
}

int cPkdIosBaseApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    switch (array) {
    // Arrays that are not the board's go to the base class before the lock is taken here.
    case 0: case 1: case 2: case 3: case 4: case 6: case 11: case 12: case 13: break;
    default: return CkmioApp::RegisterGet(array, index, out, access);
    }
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: return Array0Get(index, out, access);
    case 1: return Array1Get(index, out, access);
    case 2: return Array2Get(index, out, access);
    case 11: return EepromGet(index, out, access);
    case 12: return FeramGet(index, out, access);
    case 13: return ServiceTextGet(index, out, access);
    case 3: return Array3Get(index, out, access);
    case 4: {
        uint8_t v[6] = {};
        float f;
        uint16_t s;
        if (index < 5) {
            f = ValueOf(index), s = StatusWord(index);
        } else if (index == 5 || index == 6) {
            const int n = index - 5;
            f = VoltageOf(n);
            // A voltage just read well at the board's own factor shows 64 + 1 + 128 = 193; after a
            // calibration it shows 65.
            s = static_cast<uint16_t>(StatusWord(n == 0 ? 6 : 5) | (m_factor[n] == m_boardDefault[n] ? 128 : 64));
        } else if (index >= 16 && index < 96) {
            // Calibration items have no status, so in this range array 4 answers with the bare
            // float of array 3.
            return Array3Get(index, out, access);
        } else {
            return 0;
        }
        std::memcpy(v, &f, 4);
        std::memcpy(v + 4, &s, 2);
        return RegPut(out, access, v, sizeof v);
    }
    case 6: {
        if (index >= kBoardInputs)
            return 0;
        char text[65] = {};
        m_cal.GetCalFileName(index, text, sizeof text);
        return RegPut(out, access, text, sizeof text);
    }
    }
    return 0;
}

int cPkdIosBaseApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Array 250 is shared: the indexes of the board's inputs are calibration requests handled
    // here, the higher ones go to the base class.
    const bool mine = array == 0 || array == 1 || array == 2 || array == 3 || array == 4 || array == 6 ||
                      array == 11 || array == 12 || array == 13 ||
                      (array == 250 && index < kBoardInputs);
    if (!mine)
        return CkmioApp::RegisterSet(array, index, in, access);
    AppLockHold lock(this);
    if (!lock || in == nullptr)
        return 0;
    switch (array) {
    case 0: {
        if (access.size < 4)
            return 0;
        const uint32_t v = At<uint32_t>(in);
        // Totals can be preset or set to zero. Counting goes on from the new value, because the
        // differences are taken from the raw counts and not from the total.
        if (index >= 108 && index <= 111) {
            m_total[index - 108] = v;
            return 4;
        }
        if (index >= 200 && index <= 209) {
            uint32_t unused;
            return ConverterWord(index - 200, &v, &unused);
        }
        return 0;
    }
    case 1: {
        if (access.size < 2)
            return 0;
        const uint16_t v = At<uint16_t>(in);
        if (index <= 4) {
            // SetCalMode may queue events, so AfterCalibration runs whether or not the mode was
            // accepted, and it lets go of the lock while posting them.
            const int done = m_cal.SetCalMode(Register{m_appNo, 4, index}, v, index);
            AfterCalibration(index);
            return done ? 2 : 0;
        }
        if (index == 23 || index == 24) {
            // Writing 128 puts the board's own factor back in use. Other values are accepted
            // without effect.
            if (v == 128)
                m_factor[index - 23] = m_boardDefault[index - 23];
            return 2;
        }
        return 0;
    }
    case 2:
        return access.size >= 1 ? Array2Set(index, *static_cast<const uint8_t*>(in)) : 0;
    case 11:
        return EepromSet(index, in, access);
    case 12:
        return FeramSet(index, in, access);
    case 3:
    case 4:
        return access.size >= 4 ? Array3Set(index, At<float>(in)) : 0;
    case 250:
        // The size check is what allows CalRequest to read the fifth pair without checking again.
        return access.size >= 64 ? CalRequest(index, static_cast<const uint8_t*>(in)) : 0;
    default:
        return 0;
    }
}
