/*
 * Drives one valve module through a byte copy of its registers 59 to 87. Scan refreshes that copy,
 * the readings and the last output counts from the bus; register calls read the copy, and a write
 * to a bit or byte setting changes it and raises a mark. Service then sends what is marked and
 * drops the mark of a setting byte only if the byte still has the value sent. Output counts, the
 * bits of register 63 and the timers go out at once instead, through WriteNow, with the app's
 * locks let go.
 */
#include "iosApp/kmioApp/kmioVC.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/kmioApp/kmioApp.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint8_t kVcGroup = 10;
constexpr uint8_t kVcFileVersion = 3;
constexpr uint32_t kWriteDelayMs = 100;
constexpr uint16_t kStatusBits = 60, kSettingsA = 61, kSettingsB = 62, kSettingsNow = 63, kStatusAll = 59;
// Bits of registers 60 and 61 the even array shows, in index order.
constexpr uint8_t kSparseBits[6] = {7, 6, 5, 4, 2, 0};

// Four bytes or more are taken as one 32-bit value. A shorter input counts by its first byte
// alone, so the two bytes 34 12 give 0x34, and a size of zero gives 0 without touching the
// pointer.
uint32_t UlongAt(const void* p, uint32_t size)
{
    if (size >= 4) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    return size >= 1 ? *static_cast<const uint8_t*>(p) : 0;
}

float FloatAt(const void* p)
{
    return LoadLe<float>(p);
}

// Byte settings and two-byte timers interleave in steps of three: i = 0 gives the byte at 87 and
// the timer at 85-86, i = 7 the byte at 66 and the timer at 64-65. i must stay within 0 to 7,
// because the results index the mirror directly.
uint16_t ByteSettingRegister(int i) { return static_cast<uint16_t>(87 - 3 * i); }
uint16_t TimerRegister(int i) { return static_cast<uint16_t>(85 - 3 * i); }

}  // namespace

Ckmio6417343::Ckmio6417343(CkmioApp& app) : m_app(app)
{
    SetIdRegister(kKmioIdRegister);
    SetControlRegister(kKmioControlRegister);
    SetExpectedPartNumber(kVcPartNumber);
    m_configVersion = kVcFileVersion;
}

CKmioPort* MakeKmioValve(CkmioApp& app, uint8_t) { return new Ckmio6417343(app); }

std::string Ckmio6417343::CalPath() const
{
    char name[160];
    std::snprintf(name, sizeof name, "%s\\%u-%u-AO.cal", m_app.CalibrationDir().c_str(), kVcPartNumber, Position());
    return name;
}

// len counts the status byte as well as the data, so the data register of buf[1 + k] is reg + k.
// The full len is returned only when each transfer came back whole.
int Ckmio6417343::ReadAt16(uint16_t reg, uint8_t* buf, uint32_t len)
{
    if (buf == nullptr || len == 0)
        return 0;
    uint32_t done = 0;
    const uint32_t data = len - 1;
    // The loop body runs at least once, so len = 1 still fetches the status byte. The 29 mirror
    // bytes go as 17 from register 59 and then 12 from register 76.
    do {
        const uint32_t n = std::min(data - done, kVcMaxTransfer);
        uint8_t part[1 + kVcMaxTransfer] = {};
        const int got = CKmioPort::ReadAt16(static_cast<uint16_t>(reg + done), part, n + 1);
        // A short first transfer hands its own count to the caller. A later one gives 0, since buf
        // then holds only part of the range.
        if (got < static_cast<int>(n + 1))
            return done == 0 && got > 0 ? got : 0;
        if (done == 0)
            buf[0] = part[0];
        std::memcpy(buf + 1 + done, part + 1, n);
        done += n;
    } while (done < data);
    return static_cast<int>(len);
}

bool Ckmio6417343::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Open(mode, address, bus) && StartUp();
}

bool Ckmio6417343::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Attach(handle, mode, address, bus) && StartUp();
}

// The mirror and marks of an earlier session are cleared before the first Scan, so that no old
// setting is laid over what the module reports. The result is true even when that scan reads
// nothing; the values then stay zero until a later scan succeeds.
bool Ckmio6417343::StartUp()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_mark55 = m_mark61 = m_mark62 = false;
        m_byteMarks = 0;
        std::memset(m_mirror, 0, sizeof m_mirror);
        std::memset(m_readings, 0, sizeof m_readings);
    }
    m_cal.Clear();
    Scan();
    m_ao.UpdateFromDerived(true);
    return true;
}

void Ckmio6417343::Scan()
{
    uint8_t r[1 + kVcMaxTransfer] = {}, m[1 + kVcMirrorBytes] = {}, o[1 + 3] = {};
    // The three blocks are read before anything is stored. If one comes back short the whole scan
    // is dropped, and the registers keep showing the previous scan.
    if (ReadAt16(kVcReadingRegister, r, sizeof r) < static_cast<int>(sizeof r) ||
        ReadAt16(kVcMirrorRegister, m, sizeof m) < static_cast<int>(sizeof m) ||
        ReadAt16(kVcOutputRegister, o, sizeof o) < static_cast<int>(sizeof o))
        return;
    const uint32_t tick = KmioNow();
    // The bytes just read come from the restarted module, so they are not copied: the mirror still
    // holds the settings that have to be sent back. Raising the marks also makes the following
    // scans leave those settings alone until Service has sent them.
    if (r[0] & 0x08) {
        // Restarted: every setting the program owns goes out again.
        {
            std::lock_guard<std::mutex> g(m_data);
            m_scanTick = tick;
            m_mark55 = m_mark61 = m_mark62 = true;
            m_byteMarks = 0xFF;
        }
        AddStatusEvent();
        m_app.SignalOutput();
        return;
    }
    std::lock_guard<std::mutex> g(m_data);
    m_scanTick = tick;
    uint8_t* b = m + 1;
    // Settings not yet written stay as the program has them.
    if (m_mark61)
        b[kSettingsA - kVcMirrorRegister] = Mirror(kSettingsA);
    if (m_mark62)
        b[kSettingsB - kVcMirrorRegister] = Mirror(kSettingsB);
    for (int i = 0; i < 8; ++i)
        if (m_byteMarks & (1u << i))
            b[ByteSettingRegister(i) - kVcMirrorRegister] = Mirror(ByteSettingRegister(i));
    std::memcpy(m_mirror, b, sizeof m_mirror);
    std::memcpy(m_readings, r + 1, sizeof m_readings);
    // The counts arrive low byte first: 0x10 0x02 is 528. A value above the highest count of the
    // scaling is ignored and the last good one stays.
    const uint16_t counts = static_cast<uint16_t>(o[1] | o[2] << 8);
    if (counts <= m_ao.highest)
        m_last = counts;
}

// Marks and values are copied under m_data and sent with it released, because the bus writes and
// pauses are long. With everything marked there are 11 writes, so the pauses alone take 11 * 120 =
// 1320 ms, during which the port stays locked.
void Ckmio6417343::Service()
{
    bool w55, w61, w62;
    uint8_t marks, a, bb, bytes[8];
    uint16_t fs;
    {
        std::lock_guard<std::mutex> g(m_data);
        w55 = m_mark55, w61 = m_mark61, w62 = m_mark62, marks = m_byteMarks;
        m_mark55 = false;
        fs = m_failSafe;
        a = Mirror(kSettingsA), bb = Mirror(kSettingsB);
        for (int i = 0; i < 8; ++i)
            bytes[i] = Mirror(ByteSettingRegister(i));
    }
    if ((w55 || w61 || w62 || marks != 0) && LockPort(kKmioPortLockMs)) {
        // A write is the register number, low byte first, followed by the data. The buffer leaves
        // room for two data bytes at most.
        const auto send = [this](uint16_t reg, const uint8_t* v, uint32_t n) {
            uint8_t b[4] = {static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8)};
            std::memcpy(b + 2, v, n);
            Write(b, 2 + n);
            KmioPause(kVcMarkPauseMs);
        };
        if (w55) {
            const uint8_t v[2] = {static_cast<uint8_t>(fs & 0xFF), static_cast<uint8_t>(fs >> 8)};
            send(kVcFailSafeRegister, v, 2);
        }
        for (int i = 0; i < 8; ++i)
            if (marks & (1u << i))
                send(ByteSettingRegister(i), &bytes[i], 1);
        if (w62)
            send(kSettingsB, &bb, 1);
        if (w61)
            send(kSettingsA, &a, 1);
        UnlockPort();
        // A mark whose value changed meanwhile is still owed.
        std::lock_guard<std::mutex> g(m_data);
        // Example: bit 7 is set and sent, and a register call sets bit 6 during the pause. The
        // mirror now differs from the byte sent, so the mark stays up and the next Service sends
        // both bits.
        if (w61 && Mirror(kSettingsA) == a)
            m_mark61 = false;
        if (w62 && Mirror(kSettingsB) == bb)
            m_mark62 = false;
        for (int i = 0; i < 8; ++i)
            if ((marks & (1u << i)) && Mirror(ByteSettingRegister(i)) == bytes[i])
                m_byteMarks = static_cast<uint8_t>(m_byteMarks & ~(1u << i));
    }
    CKmioPort::Service();
}

// Sets only the fields of the straight-line scaling. At 6.25 percent per unit the full range spans
// 100 / 6.25 = 16 units above the low end of 4, which is 4 to 20 mA.
void Ckmio6417343::Fallback()
{
    m_ao.set.count4mA = kVcFallbackCount4mA;
    m_ao.set.countsPerPercent = kVcFallbackCountsPerPercent;
    m_ao.set.engLowDerived = 4.0f;
    m_ao.set.percentPerUnit = 6.25f;
    m_ao.set.offsetPercent = 0.0f;
    m_ao.set.mask = kAOMaskIdle;
}

void Ckmio6417343::LoadConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = m_app.OpenHeader3(CalPath().c_str(), &h);
    bool read = false;
    // The file is read into a copy of the current settings, so a rejected file leaves the live
    // ones untouched and a shorter record keeps the current values behind its end.
    AOCalSet s = m_ao.set;
    if (FileHandleValid(f)) {
        const uint32_t got = FileRead(f, &s, sizeof s);
        FileClose(f);
        // A file of the current version must hold the whole record; with another version number
        // the first 24 bytes are enough. What was read must still pass DerivedValid before it is
        // used.
        read = h.version == kVcFileVersion ? got == sizeof s : got >= 24;
    }
    if (read && CAOData::DerivedValid(s))
        m_ao.set = s;
    else
        Fallback();
}

void Ckmio6417343::SaveConfig()
{
    static uint32_t failures = 0;
    bool del;
    {
        // The delete request is taken and cleared in one step under the lock. A pass that deletes
        // does not write, otherwise it would put the file straight back.
        std::lock_guard<std::mutex> g(m_data);
        del = m_deleteFiles != 0;
        m_deleteFiles = 0;
    }
    if (del) {
        if (FileDelete(CalPath().c_str())) {
            char text[224];
            std::snprintf(text, sizeof text, "Deleted Calibration File %s", CalPath().c_str());
            LogSystemEvent(text);
        }
        return;
    }
    uint8_t bytes[3 + sizeof(AOCalSet)] = {m_app.GetType(), kVcFileVersion, 0};
    std::memcpy(bytes + 3, &m_ao.set, sizeof(AOCalSet));
    // A failing disk is reported on the first failure and then once per 5000, so that the debug
    // output is not flooded.
    if (!FileWriteAtomic(CalPath().c_str(), bytes, sizeof bytes) && failures++ % 5000 == 0) {
        QX_LOCATION();
        PrintDebugString("VC cal Write not Successful - cnt(%d)", static_cast<int>(failures));
    }
}

// The mirror is zeroed, then the bytes Service can send are set to 255 and marked, so the module
// gets them on the next pass. The delete flag makes the following SaveConfig remove the
// calibration file instead of storing the defaults.
void Ckmio6417343::SetDefaults()
{
    m_cal.Clear();
    m_ao.SetDefaults();
    {
        std::lock_guard<std::mutex> g(m_data);
        std::memset(m_mirror, 0, sizeof m_mirror);
        std::memset(m_readings, 0, sizeof m_readings);
        Mirror(kSettingsA) = Mirror(kSettingsB) = 255;
        for (int i = 0; i < 8; ++i)
            Mirror(ByteSettingRegister(i)) = 255;
        m_mark55 = m_mark61 = m_mark62 = true;
        m_byteMarks = 0xFF;
        m_deleteFiles = 1;
    }
    m_app.MarkModuleConfigChanged(kVcGroup);
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
    m_app.SignalOutput();
    char text[64];
    std::snprintf(text, sizeof text, "Reset VC.%d to default configuration", Position());
    LogSystemEvent(text);
}

// Only leaves the request; SaveConfig, run by the scheduled write, does the deleting.
void Ckmio6417343::DeleteConfig()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
    }
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
}

NVX_String Ckmio6417343::GetDescription()
{
    return Describe(L"VC");
}

// True only when the port was locked and the whole message was written. The app's locks are let go
// in between, so a caller must not hold m_data and must expect shared state to have changed on
// return.
bool Ckmio6417343::WriteNow(const uint8_t* b, uint32_t n)
{
    bool sent = false;
    // The scanner and the output thread are not held up behind the bus.
    m_app.WithoutLocks(kVcGroup, [&] {
        if (LockPort(kKmioPortLockMs)) {
            sent = Write(b, n) == static_cast<int>(n);
            UnlockPort();
        }
    });
    return sent;
}

bool Ckmio6417343::WriteOutput(uint16_t counts)
{
    if (m_lease.IsHeldByOther(kLeaseKey))
        return false;
    const uint8_t b[4] = {static_cast<uint8_t>(kVcOutputRegister), 0, static_cast<uint8_t>(counts & 0xFF),
                          static_cast<uint8_t>(counts >> 8)};
    if (!WriteNow(b, sizeof b))
        return false;
    // The counts are remembered only after the write went through, so a refused or failed write
    // leaves register 70 at the previous value.
    std::lock_guard<std::mutex> g(m_data);
    m_last = counts;
    return true;
}

int Ckmio6417343::Command(int k, float value)
{
    // Items 0 to 7, 14 and 15 are the ones accepted. An infinite value or NaN is refused before it
    // can start a calibration.
    if (!std::isfinite(value) || (k > 7 && k < 14))
        return 0;
    if (m_lease.IsHeldByOther(kLeaseKey))
        return 0;
    // The first accepted command opens the calibration, so there is no separate start command.
    if (!m_cal.Running())
        m_cal.Begin(m_ao);
    uint16_t counts = 0;
    switch (m_cal.Command(m_ao, k, value, &counts)) {
    case CAOCalibration::Refused: return 0;
    case CAOCalibration::Taken: return 4;
    case CAOCalibration::Drive: WriteOutput(counts); return 4;
    case CAOCalibration::Committed: break;
    }
    WriteOutput(counts);
    m_app.MarkModuleConfigChanged(kVcGroup);
    // A committed calibration can move the counts that stand for the same fail-safe percentage.
    // Register 55 holds counts, so it is marked for sending when the number differs.
    const uint16_t fs = m_ao.PercentToCounts(m_ao.set.failSafePercent);
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_data);
        if (fs != m_failSafe) {
            m_failSafe = fs;
            m_mark55 = changed = true;
        }
    }
    if (changed)
        m_app.SignalOutput();
    return 4;
}

int Ckmio6417343::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    if (odd) {
        float v;
        if (index == 0 || index == 1) {
            uint16_t last;
            {
                std::lock_guard<std::mutex> g(m_data);
                last = m_last;
            }
            v = index == 0 ? m_ao.CountsToPercent(last) : m_ao.CountsToEng(last);
        } else if (index >= 16 && index < 24) {
            if (!m_ao.Item(index - 16, &v))
                return 0;
        } else if (index == 31) {
            v = 0.0f;
        } else if (index >= 32 && index < 37) {
            v = m_ao.Derived(index - 32);
        } else {
            return 0;
        }
        return RegPutValue(out, access, v);
    }
    uint32_t v;
    {
        std::lock_guard<std::mutex> g(m_data);
        if (index == 0) {
            v = m_ao.set.mask;
        } else if (index < 7) {
            v = (Mirror(kStatusBits) >> kSparseBits[index - 1]) & 1;
        } else if (index < 13) {
            v = (Mirror(kSettingsA) >> kSparseBits[index - 7]) & 1;
        } else if (index < 21) {
            v = (Mirror(kStatusAll) >> (7 - (index - 13))) & 1;
        } else if (index < 29) {
            v = (Mirror(kSettingsB) >> (7 - (index - 21))) & 1;
        } else if (index < 37) {
            v = (Mirror(kSettingsNow) >> (7 - (index - 29))) & 1;
        } else if (index < 45) {
            v = Mirror(ByteSettingRegister(index - 37));
        } else if (index < 53) {
            const uint16_t reg = TimerRegister(index - 45);
            const uint32_t timer = Mirror(reg) | Mirror(static_cast<uint16_t>(reg + 1)) << 8;
            const uint32_t since = KmioNow() - m_scanTick;
            // The module's timer is carried on between scans: 5000 read at the scan shows as 3800
            // when 1200 ticks have passed, and stops at 0. The unsigned subtraction stays right
            // when the tick counter wraps.
            v = since < timer ? timer - since : 0;
        } else if (index >= 62 && index < 70) {
            // The readings run backwards: index 62 takes registers 206-207 (offset 14) and index
            // 69 takes 192-193 (offset 0), low byte first.
            const int at = 206 - 2 * (index - 62) - kVcReadingRegister;
            v = m_readings[at] | m_readings[at + 1] << 8;
        } else if (index == 70) {
            v = m_last;
        } else if (index == 71) {
            // A placeholder; the lease is asked after m_data is released, which keeps m_data a
            // leaf lock.
            v = 0;
        } else {
            return 0;
        }
    }
    if (index == 71)
        v = m_lease.IsHeldByOther(kLeaseKey) ? 1 : 0;
    return RegPutValue(out, access, v);
}

int Ckmio6417343::ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || access.size == 0)
        return 0;
    if (odd) {
        if (access.size < 4)
            return 0;
        const float v = FloatAt(in);
        if (index == 0 || index == 1) {
            if (!std::isfinite(v))
                return 0;
            return WriteOutput(index == 0 ? m_ao.PercentToCounts(v) : m_ao.EngToCounts(v)) ? 4 : 0;
        }
        if (index >= 16 && index < 24)
            return Command(index - 16, v);
        if (index == 30)
            return Command(14, v);
        if (index == 31)
            return Command(15, v);
        return 0;
    }
    const uint32_t v = UlongAt(in, access.size);
    // Only the low byte decides, so 1 and 255 switch a bit on while 256 switches it off.
    const bool on = (v & 0xFF) != 0;
    const auto put = [on](uint8_t& byte, int bit) {
        byte = on ? static_cast<uint8_t>(byte | (1u << bit)) : static_cast<uint8_t>(byte & ~(1u << bit));
    };
    if (index == 0)
        return 4;
    if ((index >= 7 && index < 13) || (index >= 21 && index < 29) || (index >= 37 && index < 45)) {
        {
            // Value and mark change under one lock, so neither Scan nor Service can see the new
            // byte without its mark.
            std::lock_guard<std::mutex> g(m_data);
            if (index < 13) {
                put(Mirror(kSettingsA), kSparseBits[index - 7]);
                m_mark61 = true;
            } else if (index < 29) {
                put(Mirror(kSettingsB), 7 - (index - 21));
                m_mark62 = true;
            } else {
                Mirror(ByteSettingRegister(index - 37)) = static_cast<uint8_t>(v);
                m_byteMarks = static_cast<uint8_t>(m_byteMarks | (1u << (index - 37)));
            }
        }
        m_app.SignalOutput();
        return 4;
    }
    // These bits have no mark. A copy of the byte is changed and written at once, and the mirror
    // follows only after success, so a failed write leaves the register reading as before.
    if (index >= 29 && index < 37) {
        uint8_t byte;
        {
            std::lock_guard<std::mutex> g(m_data);
            byte = Mirror(kSettingsNow);
        }
        put(byte, 7 - (index - 29));
        const uint8_t b[3] = {static_cast<uint8_t>(kSettingsNow), 0, byte};
        if (!WriteNow(b, sizeof b))
            return 0;
        std::lock_guard<std::mutex> g(m_data);
        Mirror(kSettingsNow) = byte;
        return 4;
    }
    if (index >= 45 && index < 53) {
        const uint16_t reg = TimerRegister(index - 45);
        // The timer has 16 bits, so a larger value is capped rather than cut: 70000 becomes 65535,
        // not 4464.
        const uint16_t t = static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF));
        const uint8_t b[4] = {static_cast<uint8_t>(reg), 0, static_cast<uint8_t>(t & 0xFF),
                              static_cast<uint8_t>(t >> 8)};
        WriteNow(b, sizeof b);
        std::lock_guard<std::mutex> g(m_data);
        Mirror(reg) = b[2];
        Mirror(static_cast<uint16_t>(reg + 1)) = b[3];
        return 4;
    }
    if (index == 70)
        return WriteOutput(m_ao.ClampCounts(v)) ? 4 : 0;
    // Any nonzero value claims the output lease and answers 0 when it cannot be had; zero releases
    // it. While another holder has the lease, WriteOutput and Command refuse.
    if (index == 71) {
        if (v != 0)
            return m_lease.Acquire(kLeaseKey) ? 4 : 0;
        m_lease.Release(kLeaseKey);
        return 4;
    }
    return 0;
}
