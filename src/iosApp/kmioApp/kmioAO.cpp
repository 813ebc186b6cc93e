/*
 * Drives four analog outputs and keeps them consistent with leases, fail-safe state and
 * calibration. Register writes, calibration steps and fail-safe values reach an output through
 * WriteOutput, which checks the lease and records what was sent in m_last. The module also keeps
 * its own block of fail-safe counts; when Scan sees a restart, or a finished calibration changes a
 * count, m_rewrite makes Service send that block again. Scaling and enables are loaded by
 * LoadConfig and stored by the delayed config write, while one CAOCalibration object is shared by
 * the four channels.
 */
#include "iosApp/kmioApp/kmioAO.h"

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

constexpr uint8_t kAoGroup = 3;
constexpr uint8_t kAoSpeedCode = 3;
constexpr uint32_t kAfterFailSafeMs = 65;
constexpr uint32_t kWriteDelayMs = 100;

// Odd-array index ranges.
constexpr uint16_t kItems = 16, kItemsEnd = 80, kDerived = 80, kDerivedEnd = 100;

float FloatAt(const void* p)
{
    return LoadLe<float>(p);
}

// Four bytes or more are read as a full word; a size of 1 to 3 takes the first byte, and 0 gives 0
// without touching the data.
uint32_t UlongAt(const void* p, uint32_t size)
{
    if (size >= 4) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    return size >= 1 ? *static_cast<const uint8_t*>(p) : 0;
}

}  // namespace

Ckmio6417312::Ckmio6417312(CkmioApp& app) : m_app(app)
{
    SetIdRegister(kKmioIdRegister);
    SetControlRegister(kKmioControlRegister);
    SetExpectedPartNumber(kAoPartNumber);
    m_configVersion = kAoFileVersion;
}

CKmioPort* MakeKmioAnalogOutput(CkmioApp& app, uint8_t) { return new Ckmio6417312(app); }

std::string Ckmio6417312::CalPath(int channel) const
{
    char name[160];
    std::snprintf(name, sizeof name, "%s\\%u-%u-AO%d.cal", m_app.CalibrationDir().c_str(), kAoPartNumber, Position(),
                  channel + 1);
    return name;
}

std::string Ckmio6417312::ConfigPath(int channel) const
{
    char name[64];
    std::snprintf(name, sizeof name, "\\%u-%u-AO%d.cfg", kAoPartNumber, Position(), channel + 1);
    const char* dir = m_app.GetAppDir();
    return std::string(dir ? dir : "") + name;
}

uint16_t Ckmio6417312::FailSafeCounts(int channel)
{
    std::lock_guard<std::mutex> g(m_data);
    // The mask keeps the index within the four entries for whatever channel is passed.
    return m_failSafe[channel & 3];
}

bool Ckmio6417312::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    SetSpeedCode(kAoSpeedCode);  // what the open sends
    return CKmioPort::Open(mode, address, bus) && StartUp();
}

bool Ckmio6417312::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    SetSpeedCode(kAoSpeedCode);
    return CKmioPort::Attach(handle, mode, address, bus) && StartUp();
}

// Runs right after the port is open. It takes over what the module holds, then puts the outputs at
// their fail-safe counts. If either block can't be read in full, the port is closed again and the
// open fails.
bool Ckmio6417312::StartUp()
{
    uint8_t out[1 + 2 * kAoChannels] = {}, fs[1 + 2 * kAoChannels] = {};
    if (ReadAt16(kAoOutputRegister, out, sizeof out) < static_cast<int>(sizeof out) ||
        ReadAt16(kAoFailSafeRegister, fs, sizeof fs) < static_cast<int>(sizeof fs)) {
        Close();
        return false;
    }
    for (int c = 0; c < kAoChannels; ++c) {
        // Byte 0 of a block is skipped; after it each channel has two bytes, low byte first, so
        // channel 2 sits in bytes 5 and 6.
        const uint16_t o = static_cast<uint16_t>(out[1 + 2 * c] | out[2 + 2 * c] << 8);
        uint16_t f = static_cast<uint16_t>(fs[1 + 2 * c] | fs[2 + 2 * c] << 8);
        // A count above 4095 is not taken over. The value read here lasts only if the write below
        // is refused or fails, since a sent write replaces it.
        if (o <= kAoTopCount)
            m_last[c] = o;
        if (f > kAoTopCount)
            f = 0;
        {
            std::lock_guard<std::mutex> g(m_data);
            m_failSafe[c] = f;
        }
        WriteOutput(c, f);
    }
    // Mode 2 switches fail-safe on for the four channels and mode 0 switches it off. In other
    // modes the enables stay as they are.
    const uint32_t mode = m_app.FailSafeMode();
    if (mode == 2)
        EnableFailSafe(1);
    else if (mode == 0)
        EnableFailSafe(0);
    return true;
}

bool Ckmio6417312::WriteOutput(int c, uint16_t counts)
{
    // A lease held by someone else stops the write before any bus traffic.
    if (m_lease[c].IsHeldByOther(static_cast<uint32_t>(c)))
        return false;
    // Channel 2 at 3000 counts (0BB8 hex) is sent as 68, 0, B8, 0B: register 64 + 2 * 2, then the
    // count with its low byte first.
    const uint8_t b[4] = {static_cast<uint8_t>(kAoOutputRegister + 2 * c), 0, static_cast<uint8_t>(counts & 0xFF),
                          static_cast<uint8_t>(counts >> 8)};
    if (!LockPort(kKmioPortLockMs))
        return false;
    const bool sent = Write(b, sizeof b) == static_cast<int>(sizeof b);
    UnlockPort();
    // m_last follows only a complete write, so the percent and engineering readbacks show the last
    // value really sent.
    if (sent)
        m_last[c] = counts;
    return sent;
}

// Tells whether fail-safe keeps normal writes away: the channel has to be enabled and the app's
// LED state 1, which SuperviseFailSafe sets on a lost heartbeat. With leaseLets, a held lease
// lifts the block; raw count writes pass false and stay blocked.
bool Ckmio6417312::OutputBlocked(int c, bool leaseLets)
{
    if (m_enable[c] == 0 || m_app.LedState() != 1)
        return false;
    return !(leaseLets && m_lease[c].IsHeld(static_cast<uint32_t>(c)));
}

// Looks at the status byte alone, as there are no inputs to read. The repair is left to Service on
// the output pass, which the signal wakes.
void Ckmio6417312::Scan()
{
    uint8_t status = 0;
    if (!LockPort(kKmioPortLockMs))
        return;
    const int n = ReadBlock(&status, 1);
    UnlockPort();
    if (n < 1 || (status & 0x08) == 0)
        return;
    // The module restarted and lost its fail-safe block.
    {
        std::lock_guard<std::mutex> g(m_data);
        m_rewrite = true;
    }
    AddStatusEvent();
    m_app.SignalOutput();
}

void Ckmio6417312::Service()
{
    bool rewrite;
    uint16_t fs[kAoChannels];
    {
        std::lock_guard<std::mutex> g(m_data);
        rewrite = m_rewrite;
        m_rewrite = false;
        // The counts are copied together with the flag, so the data mutex is not held through the
        // bus writes and the pause.
        std::memcpy(fs, m_failSafe, sizeof fs);
    }
    if (rewrite && LockPort(kKmioPortLockMs)) {
        // One write carries the register number and the four counts, low byte first, so the block
        // is replaced as a whole.
        uint8_t block[2 + 2 * kAoChannels] = {static_cast<uint8_t>(kAoFailSafeRegister), 0};
        for (int c = 0; c < kAoChannels; ++c) {
            block[2 + 2 * c] = static_cast<uint8_t>(fs[c] & 0xFF);
            block[3 + 2 * c] = static_cast<uint8_t>(fs[c] >> 8);
        }
        Write(block, sizeof block);
        // The port stays locked across the pause, which keeps other traffic on this port from
        // coming between the block and the write that follows it.
        KmioPause(kAfterFailSafeMs);
        const uint8_t after[4] = {static_cast<uint8_t>(kAoAfterFailSafeRegister), 0, 5, 0};
        Write(after, sizeof after);
        UnlockPort();
    }
    CKmioPort::Service();
}

// Works from the stored percent through the present scaling, not from m_failSafe. Channels with
// their enable at 0 keep their output, and WriteOutput still refuses one leased by someone else.
void Ckmio6417312::ApplyFailSafe(uint8_t on)
{
    // Off writes nothing: the next output writes restore the outputs.
    if (on != 1)
        return;
    for (int c = 0; c < kAoChannels; ++c)
        if (m_enable[c] != 0)
            WriteOutput(c, m_ao[c].PercentToCounts(m_ao[c].set.failSafePercent));
}

void Ckmio6417312::EnableFailSafe(uint8_t on)
{
    for (uint32_t& e : m_enable)
        e = on;
    m_app.MarkModuleConfigChanged(kAoGroup);
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
}

// Reads two files per channel; a missing one changes nothing. The set is read into a copy and
// taken over after the checks, so a bad file can't leave half of it in m_ao.
void Ckmio6417312::LoadConfig()
{
    for (int c = 0; c < kAoChannels; ++c) {
        FileHeader3 h{};
        OSAL_FILE f = m_app.OpenHeader3(CalPath(c).c_str(), &h);
        if (FileHandleValid(f)) {
            AOCalSet s = m_ao[c].set;
            const uint32_t got = FileRead(f, &s, sizeof s);
            FileClose(f);
            // The current version must fill the whole set. Older files need at least 24 bytes, and
            // fields past their end keep the values already in the copy.
            const bool read = h.version == kAoFileVersion ? got == sizeof s : got >= 24;
            // The derived values are used as they are: a set that makes no
            // output line is not taken.
            if (read && CAOData::DerivedValid(s)) {
                m_ao[c].set = s;
            } else if (read) {
                QX_LOCATION();
                PrintDebugString("AO cal %s has no usable scaling; defaults used", CalPath(c).c_str());
                m_ao[c].SetDefaults();
            }
        }
        f = m_app.OpenHeader3(ConfigPath(c).c_str(), &h);
        if (FileHandleValid(f)) {
            uint32_t en[kAoChannels];
            const uint32_t got = FileRead(f, en, sizeof en);
            FileClose(f);
            // Every channel's file holds the four enables together, so the last complete file read
            // decides them.
            if (h.version == kAoFileVersion && got == sizeof en)
                std::memcpy(m_enable, en, sizeof en);
        }
    }
}

// Either deletes or writes: after a delete request both files of each channel are removed and
// nothing is written in their place.
void Ckmio6417312::SaveConfig()
{
    bool del;
    {
        std::lock_guard<std::mutex> g(m_data);
        del = m_deleteFiles != 0;
        m_deleteFiles = 0;
    }
    char text[224];
    for (int c = 0; c < kAoChannels; ++c) {
        if (del) {
            if (FileDelete(CalPath(c).c_str())) {
                std::snprintf(text, sizeof text, "Deleted Calibration File %s", CalPath(c).c_str());
                LogSystemEvent(text);
            }
            if (FileDelete(ConfigPath(c).c_str())) {
                std::snprintf(text, sizeof text, "Deleted Configuration File %s", ConfigPath(c).c_str());
                LogSystemEvent(text);
            }
            continue;
        }
        uint8_t cal[3 + sizeof(AOCalSet)] = {m_app.GetType(), kAoFileVersion, 0};
        std::memcpy(cal + 3, &m_ao[c].set, sizeof(AOCalSet));
        uint8_t cfg[3 + sizeof m_enable] = {m_app.GetType(), kAoFileVersion, 0};
        std::memcpy(cfg + 3, m_enable, sizeof m_enable);
        // The config file is written only after the calibration file succeeded, and a failure of
        // either gives the same message.
        if (!FileWriteAtomic(CalPath(c).c_str(), cal, sizeof cal) ||
            !FileWriteAtomic(ConfigPath(c).c_str(), cfg, sizeof cfg)) {
            QX_LOCATION();
            PrintDebugString("AO cfg Write not Successful");
        }
    }
}

void Ckmio6417312::SetDefaults()
{
    for (CAOData& d : m_ao)
        d.SetDefaults();
    // A calibration in progress is abandoned, because its steps belong to the scaling just
    // replaced.
    m_cal.Clear();
    m_workChannel = -1;
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
        m_rewrite = true;
    }
    // The enables go on only in mode 2; in mode 1 they start at 0 and can then be set one by one
    // through the registers.
    EnableFailSafe(m_app.FailSafeMode() == 2 ? 1 : 0);
    m_app.MarkModuleConfigChanged(kAoGroup);
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
    m_app.SignalOutput();
    char text[64];
    std::snprintf(text, sizeof text, "Reset AO.%d to default configuration", Position());
    LogSystemEvent(text);
}

// Sets no group mark: a module parked as removed is saved by SavePendingModuleFiles whatever the
// marks say, and that call does the deleting.
void Ckmio6417312::DeleteConfig()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
    }
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
}

NVX_String Ckmio6417312::GetDescription()
{
    return Describe(L"AO");
}

// Runs one calibration step for item k of a channel. Items 8 to 13 are refused. The return is 4
// for an accepted step and 0 for a refused one.
int Ckmio6417312::Command(int c, int k, float value)
{
    if (!std::isfinite(value) || (k > 7 && k < 14))
        return 0;  // before a calibration starts on it
    if (m_lease[c].IsHeldByOther(static_cast<uint32_t>(c)))
        return 0;
    CAOData& d = m_ao[c];
    // The calibration object works for one channel at a time, so a command for another channel
    // begins afresh there.
    if (c != m_workChannel) {
        m_cal.Begin(d);
        m_workChannel = c;
    }
    uint16_t counts = 0;
    switch (m_cal.Command(d, k, value, &counts)) {
    case CAOCalibration::Refused:
        if (k == 15) {
            QX_LOCATION();
            PrintDebugString("AO.%d channel %d: calibration not stored", Position(), c + 1);
        }
        return 0;
    case CAOCalibration::Taken:
        // When the step ended the calibration, the channel is forgotten, and the next command
        // begins a new one.
        if (!m_cal.Running())
            m_workChannel = -1;
        return 4;
    case CAOCalibration::Drive:
        // The step needs the output at a given count, for instance to have its current measured;
        // the calibration stays open.
        WriteOutput(c, counts);
        return 4;
    case CAOCalibration::Committed: break;
    }
    m_workChannel = -1;
    WriteOutput(c, counts);
    // New scaling can turn the same fail-safe percent into other counts. The module's block is
    // resent only when they differ.
    const uint16_t fs = d.PercentToCounts(d.set.failSafePercent);
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(m_data);
        if (fs != m_failSafe[c]) {
            m_failSafe[c] = fs;
            m_rewrite = changed = true;
        }
    }
    // The signal is given after the data mutex is released, and Service picks the flag up.
    if (changed)
        m_app.SignalOutput();
    m_app.MarkModuleConfigChanged(kAoGroup);
    return 4;
}

int Ckmio6417312::ItemGet(int c, int k, void* out, const RegAccess& access)
{
    float v;
    return m_ao[c].Item(k, &v) ? RegPutValue(out, access, v) : 0;
}

int Ckmio6417312::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    if (!odd) {
        uint32_t v;
        if (index < 4)
            v = m_ao[index].set.mask;
        else if (index < 8)
            v = m_last[index - 4];
        else if (index < 12)
            v = m_lease[index - 8].IsHeldByOther(index - 8u) ? 1 : 0;
        else if (index < 16)
            v = m_enable[index - 12];
        else
            return 0;
        return RegPutValue(out, access, v);
    }
    float v;
    if (index < 4) {
        // Percent, like the engineering value below, is worked out from the last count sent,
        // without asking the module.
        v = m_ao[index].CountsToPercent(m_last[index]);
    } else if (index < 8) {
        v = m_ao[index - 4].CountsToEng(m_last[index - 4]);
    } else if (index >= kItems && index < kItemsEnd) {
        // Sixteen items per channel from index 16: index 37 is 21 past the start, so item 5 of
        // channel 1.
        return ItemGet((index - kItems) / 16, (index - kItems) % 16, out, access);
    } else if (index >= kDerived && index < kDerivedEnd) {
        // Five derived values per channel: index 87 is 7 past the start, so value 2 of channel 1.
        v = m_ao[(index - kDerived) / 5].Derived((index - kDerived) % 5);
    } else {
        return 0;
    }
    return RegPutValue(out, access, v);
}

int Ckmio6417312::ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || access.size == 0)
        return 0;
    if (!odd) {
        const uint32_t v = UlongAt(in, access.size);
        // The mask can't be set from here; the write is accepted and has no effect.
        if (index < 4)
            return 4;
        if (index < 8) {
            const int c = index - 4;
            if (OutputBlocked(c, false))
                return 0;
            return WriteOutput(c, m_ao[c].ClampCounts(v)) ? 4 : 0;
        }
        // A nonzero value takes the channel's lease and zero gives it back.
        if (index < 12) {
            const int c = index - 8;
            if (v != 0)
                return m_lease[c].Acquire(static_cast<uint32_t>(c)) ? 4 : 0;
            m_lease[c].Release(static_cast<uint32_t>(c));
            // A lease may have let values through while fail-safe was active. Giving it back
            // therefore drives the enabled channels to their fail-safe values again.
            if (m_enable[c] != 0 && m_app.LedState() == 1)
                ApplyFailSafe(1);
            return 4;
        }
        if (index < 16) {
            // Single enables can be changed only in mode 1, since modes 0 and 2 set the four
            // together.
            if (m_app.FailSafeMode() != 1)
                return 0;
            m_enable[index - 12] = v;
            m_app.MarkModuleConfigChanged(kAoGroup);
            ScheduleWriteCfg(&m_app, kWriteDelayMs);
            return 4;
        }
        return 0;
    }
    if (access.size < 4)
        return 0;
    const float v = FloatAt(in);
    // Indexes 0-3 take percent and 4-7 engineering units, so index 6 is channel 2 in engineering
    // units.
    if (index < 8) {
        const int c = index & 3;
        // NaN and infinity are turned away before the conversion, as they have no meaningful
        // count.
        if (!std::isfinite(v) || OutputBlocked(c, true))
            return 0;
        const uint16_t counts = index < 4 ? m_ao[c].PercentToCounts(v) : m_ao[c].EngToCounts(v);
        return WriteOutput(c, counts) ? 4 : 0;
    }
    if (index >= kItems && index < kItemsEnd)
        return Command((index - kItems) / 16, (index - kItems) % 16, v);
    return 0;
}
