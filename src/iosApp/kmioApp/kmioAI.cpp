/*
 * Serves eight analog channels through register calls, from raw bytes to calibrated values. Scan
 * copies a whole block of readings into m_raw, and Counts and Value decode and calibrate it at the
 * time of the call. Mask changes just alter a byte and raise a write flag; Service sends the bytes
 * later from the output pass. Calibration commands go to m_cal, and a change leaves a group mark,
 * so that the delayed config write reaches SaveConfig. Position() is part of the file names, so an
 * open has to come before files are loaded or saved.
 */
#include "iosApp/kmioApp/kmioAI.h"

#include <cstdio>
#include <cstring>

#include "iosApp/kmioApp/kmioApp.h"
#include "osal/osal_time.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint8_t kAiGroup = 5;
constexpr uint8_t kAiConfigVersion = 3;
constexpr uint32_t kMaskSettleMs = 25;
constexpr uint32_t kRequestBytes = 64;

// Odd-array index ranges.
constexpr uint16_t kCalItems = 16, kCalItemsEnd = 144;
constexpr uint16_t kRawPoints = 144, kSlopes = 184, kOffsets = 216, kRangeEnds = 248, kRangeEndsEnd = 264;

float FloatAt(const uint8_t* p)
{
    return LoadLe<float>(p);
}

// The copy through memcpy lets the block have any alignment.
uint32_t WordAt(const uint8_t* p, int word)
{
    uint32_t v;
    std::memcpy(&v, p + 4 * word, sizeof v);
    return v;
}

}  // namespace

// Bits 0-2 of the first byte are the lowest three, the second byte counts in steps of 8 and the
// third in steps of 2048, so the positive part reaches 7 + 2040 + 522240 = 524287.
int32_t DecodeAiReading(const uint8_t* b)
{
    int32_t v = (b[0] & 7) + 8 * b[1] + 2048 * b[2];
    // Bit 3 is the sign and weighs 2^19. The bytes 0F FF FF give 524287 - 524288 = -1.
    if (b[0] & 0x08)
        v -= 524288;
    return v;
}

Ckmio6417305::Ckmio6417305(CkmioApp& app) : m_app(app)
{
    SetIdRegister(kKmioIdRegister);
    SetControlRegister(kKmioControlRegister);
    SetExpectedPartNumber(kAiPartNumber);
    m_configVersion = kAiConfigVersion;
    // Packs the type into bits 0-7, the low version byte into bits 8-15 and the app number into
    // bits 24-31; bits 16-23 stay zero.
    m_cal.SetAppId(static_cast<uint32_t>(app.GetType()) | (static_cast<uint32_t>(app.GetVersion() & 0xFF) << 8) |
                   (static_cast<uint32_t>(app.GetAppNo()) << 24));
}

CKmioPort* MakeKmioAnalogInput(CkmioApp& app, uint8_t) { return new Ckmio6417305(app); }

void Ckmio6417305::NameFiles()
{
    for (int ch = 0; ch < kAiChannels; ++ch) {
        char name[160];
        std::snprintf(name, sizeof name, "%s\\%u-%u-AI%d.cal", m_app.CalibrationDir().c_str(), kAiPartNumber,
                      Position(), ch + 1);
        m_cal.SetCalFileName(name, ch);
    }
    std::lock_guard<std::mutex> g(m_data);
    // A fresh open starts with both masks at zero without asking for a write; LoadConfig or
    // SetDefaults, which Reopen calls next, sets the values and the flags.
    m_maskA = m_maskB = 0;
}

bool Ckmio6417305::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    if (!CKmioPort::Open(mode, address, bus))
        return false;
    NameFiles();
    return true;
}

bool Ckmio6417305::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    if (!CKmioPort::Attach(handle, mode, address, bus))
        return false;
    NameFiles();
    return true;
}

std::string Ckmio6417305::ConfigPath() const
{
    char name[64];
    std::snprintf(name, sizeof name, "\\%u-%u.cfg", kAiPartNumber, Position());
    const char* dir = m_app.GetAppDir();
    return std::string(dir ? dir : "") + name;
}

void Ckmio6417305::Scan()
{
    uint8_t buf[kAiRawBytes] = {};
    // A short read leaves the previous readings in place, so values stay at the last complete
    // block.
    if (ReadAt16(kAiRawRegister, buf, sizeof buf) < static_cast<int>(sizeof buf))
        return;
    if (buf[0] & 0x08) {
        // The module restarted and lost its masks.
        {
            std::lock_guard<std::mutex> g(m_data);
            // Both flags go up whatever the masks hold. The readings of this block are dropped,
            // and the signal below wakes the output thread to resend the masks.
            m_writeA = m_writeB = true;
        }
        AddStatusEvent();
        m_app.SignalOutput();
        return;
    }
    std::lock_guard<std::mutex> g(m_data);
    // The status byte is left out, so channel n starts at 3 * n in m_raw and the reference at 24.
    std::memcpy(m_raw, buf + 1, sizeof m_raw);
}

// The flags are taken and cleared together with the mask values, then the data mutex is free
// before the slow bus work. A mask changed during the sends raises its flag again and goes out on
// the next pass.
void Ckmio6417305::Service()
{
    bool a, b;
    uint8_t ma, mb;
    {
        std::lock_guard<std::mutex> g(m_data);
        a = m_writeA, b = m_writeB, ma = m_maskA, mb = m_maskB;
        m_writeA = m_writeB = false;
    }
    const auto send = [this](uint16_t reg, uint8_t mask) {
        // The register number goes first, low byte before high, followed by the mask: register 51
        // with mask 5 is sent as 33 00 05 in hex.
        const uint8_t out[3] = {static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8), mask};
        if (LockPort(kKmioPortLockMs)) {
            Write(out, sizeof out);
            UnlockPort();
        }
        // The wait comes after the port lock is given back, so other users of the port are not
        // held up by it.
        OSAL_sleep(kMaskSettleMs);
    };
    if (a)
        send(kAiMaskARegister, ma);
    if (b)
        send(kAiMaskBRegister, mb);
    CKmioPort::Service();
}

int32_t Ckmio6417305::Counts(int channel)
{
    if (channel < 0 || channel >= kAiChannels)
        return 0;
    std::lock_guard<std::mutex> g(m_data);
    // Both readings are decoded under one lock, so they come from the same scan. A channel at 1000
    // with the reference at 40 gives 960; the result is negative when the reference is larger.
    return DecodeAiReading(m_raw + 3 * channel) - DecodeAiReading(m_raw + 24);
}

float Ckmio6417305::Value(int channel) { return m_cal.Calibrated(channel, Scaled(channel)); }

uint8_t Ckmio6417305::MaskA()
{
    std::lock_guard<std::mutex> g(m_data);
    return m_maskA;
}

uint8_t Ckmio6417305::MaskB()
{
    std::lock_guard<std::mutex> g(m_data);
    return m_maskB;
}

// Calibrations load first and do not depend on the config file. Without a usable file the masks
// keep the values they had.
void Ckmio6417305::LoadConfig()
{
    for (int ch = 0; ch < kAiChannels; ++ch)
        m_cal.LoadCal(ch);
    FileHeader3 h{};
    OSAL_FILE f = m_app.OpenHeader3(ConfigPath().c_str(), &h);
    if (!FileHandleValid(f))
        return;
    uint8_t bytes[2] = {};
    const uint32_t got = FileRead(f, bytes, sizeof bytes);
    FileClose(f);
    // The current version must hold both mask bytes. An older one may hold a single byte, and mask
    // B is then 0 because the buffer starts zeroed.
    if (h.version == kAiConfigVersion ? got != 2 : got == 0)
        return;
    std::lock_guard<std::mutex> g(m_data);
    m_maskA = bytes[0];
    m_maskB = bytes[1];
    m_writeA = m_writeB = true;
}

void Ckmio6417305::SaveCalibrations()
{
    for (int ch = 0; ch < kAiChannels; ++ch)
        if (m_cal.IsSavePending(ch))
            m_cal.SaveCal(ch);
}

// The delete flag is consumed under the lock, so one request deletes once. It concerns the
// calibration files; the config file with the masks is written in both cases.
void Ckmio6417305::SaveConfig()
{
    uint8_t ma, mb;
    bool del;
    {
        std::lock_guard<std::mutex> g(m_data);
        ma = m_maskA, mb = m_maskB;
        del = m_deleteFiles != 0;
        m_deleteFiles = 0;
    }
    if (del) {
        for (int ch = 0; ch < kAiChannels; ++ch)
            if (!m_cal.CalFileName(ch).empty())
                FileDelete(m_cal.CalFileName(ch).c_str());
    } else {
        SaveCalibrations();
    }
    // Three header bytes come first, then the masks in the order in which LoadConfig reads them
    // back.
    const uint8_t bytes[5] = {m_app.GetType(), kAiConfigVersion, 0, ma, mb};
    if (!FileWriteAtomic(ConfigPath().c_str(), bytes, sizeof bytes)) {
        QX_LOCATION();
        PrintDebugString("AI cfg Write not Successful");
    }
}

// Resets the memory at once and leaves the files to the delayed write: the group mark leads it to
// SaveConfig, where the delete flag removes the old calibration files before a later load could
// bring them back.
void Ckmio6417305::SetDefaults()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_maskA = m_maskB = 0;
        m_writeA = m_writeB = true;
        m_deleteFiles = 1;
    }
    for (int ch = 0; ch < kAiChannels; ++ch)
        m_cal.ReadDefaultCal(ch);
    m_app.MarkModuleConfigChanged(kAiGroup);
    ScheduleWriteCfg(&m_app, 100);
    m_app.SignalOutput();
    char text[96];
    std::snprintf(text, sizeof text, "Reset AI.%d to default configuration. Consider calibrating AIs again.",
                  Position());
    LogSystemEvent(text);
}

// Only requests the deletion. PresenceScan calls this just before it parks a module, and the files
// go when the write service runs SaveConfig on the parked object.
void Ckmio6417305::DeleteConfig()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
    }
    m_app.MarkModuleConfigChanged(kAiGroup);
    ScheduleWriteCfg(&m_app, 100);
}

NVX_String Ckmio6417305::GetDescription()
{
    return Describe(L"AI");
}

Register Ckmio6417305::EventRegister(int channel) const
{
    return Register{m_app.GetAppNo(), static_cast<uint8_t>(Address() + 1), static_cast<uint16_t>(channel)};
}

void Ckmio6417305::PostEvents()
{
    MpCalEvent e;
    // ref points into e, which the next turn overwrites, so the store has to be finished within
    // the call.
    while (m_cal.TakeEvent(&e)) {
        const TubeCalRef ref{&e.before, &e.after, e.reg};
        // Every measurement app takes its own lock to store the event.
        m_app.WithoutLocks(kAiGroup, [&ref] { SetRegisterAllMeasurementApps(ref); });
    }
}

// Leaves a mark without scheduling a write; CkmioApp::ScheduleIfChanged is what turns such marks
// into one.
void Ckmio6417305::AfterCommand(int channel)
{
    if (m_cal.IsSavePending(channel))
        m_app.MarkModuleConfigChanged(kAiGroup);
    PostEvents();
}

int Ckmio6417305::Command(int cmd, int channel, float value)
{
    // Command 0 works from the current value, so the new zero shift is
    // value - current value + the old one.
    const float raw = cmd == 0 ? Value(channel) : Scaled(channel);
    const int n = m_cal.ApplyCalCommand(cmd, EventRegister(channel), channel, value, raw);
    AfterCommand(channel);
    return n;
}

// Sets one end of a channel's range without a measured signal: even indexes set point 1 at raw 0,
// odd ones point 5 at the fixed high raw value. Index 251 gives (251 - 248) / 2 = 1 and is odd, so
// it is the high end of channel 1.
int Ckmio6417305::RangeEnd(uint16_t index, float value)
{
    const int c = (index - kRangeEnds) / 2;
    const Register reg = EventRegister(c);
    int n;
    if ((index & 1) == 0) {
        n = m_cal.ApplyCalCommand(1, reg, c, value, 0.0f);
    } else {
        n = m_cal.ApplyCalCommand(5, reg, c, value, kAiRangeHighRaw);
        // 17 is 1 + 16, the bits of points 1 and 5. With another set of points entered, the low
        // end is put in again from its current value, so that command 15 finds both ends.
        if ((m_cal.GetCalState(c) & kCalPointBits) != 17) {
            float low = 0.0f;
            m_cal.GetCalValue(1, &low, c);
            m_cal.ApplyCalCommand(1, reg, c, low, 0.0f);
        }
        // Command 15 finishes the calibration and runs only if the high point was taken; otherwise
        // the result is 0.
        n = n ? m_cal.ApplyCalCommand(15, reg, c, 0.0f, 0.0f) : 0;
    }
    AfterCommand(c);
    return n;
}

// The channel must be 0 to 7, since the bit has to fit into one byte; the register call ensures it
// with index & 7. The byte is sent by Service, not here.
void Ckmio6417305::SetMask(bool b, int channel, bool on)
{
    {
        std::lock_guard<std::mutex> g(m_data);
        uint8_t& m = b ? m_maskB : m_maskA;
        const uint8_t bit = static_cast<uint8_t>(1u << channel);
        m = on ? static_cast<uint8_t>(m | bit) : static_cast<uint8_t>(m & ~bit);
        (b ? m_writeB : m_writeA) = true;
    }
    m_app.MarkModuleConfigChanged(kAiGroup);
    m_app.SignalOutput();
}

int Ckmio6417305::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    if (!odd) {
        uint32_t v;
        if (index < 8)
            v = m_cal.GetCalState(index);
        else if (index < 16)
            v = static_cast<uint32_t>(Counts(index - 8));
        else if (index < 24)
            v = (MaskA() >> (index - 16)) & 1;
        else if (index < 32)
            v = (MaskB() >> (index - 24)) & 1;
        else
            return 0;
        return RegPutValue(out, access, v);
    }
    float v;
    if (index < 8) {
        v = Value(index);
    } else if (index < kCalItems) {
        return 0;  // beyond the eight channels
    } else if (index < kCalItemsEnd) {
        // Sixteen indexes per channel, starting at 16: index 37 is item 37 % 16 = 5 of channel 37
        // / 16 - 1 = 1.
        if (m_cal.GetCalValue(index % 16, &v, index / 16 - 1) == 0)
            return 0;
    } else if (index < kSlopes) {
        // Five points per channel: index 151 is 7 past the start, so point 2 of channel 1.
        v = m_cal.GetRawPoint((index - kRawPoints) % 5, (index - kRawPoints) / 5);
    } else if (index < kOffsets) {
        // Four segments per channel. index & 3 works without subtracting the start because 184,
        // like 216 below, is a multiple of four.
        v = m_cal.GetSegmentSlope(index & 3, (index - kSlopes) / 4);
    } else if (index < kRangeEnds) {
        v = m_cal.GetSegmentOffset(index & 3, (index - kOffsets) / 4);
    } else if (index < kRangeEndsEnd) {
        m_cal.GetCalValue((index & 1) ? 5 : 1, &v, (index - kRangeEnds) / 2);
    } else {
        return 0;
    }
    return RegPutValue(out, access, v);
}

int Ckmio6417305::ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(in);
    if (!odd) {
        if (index < 8) {
            // The mode is a 16-bit value, so two bytes are enough here, though success is reported
            // as 4.
            if (access.size < 2)
                return 0;
            uint16_t mode;
            std::memcpy(&mode, p, sizeof mode);
            const int done = m_cal.SetCalMode(EventRegister(index), mode, index);
            AfterCommand(index);
            return done ? 4 : 0;
        }
        if (index >= 16 && index < 32 && access.size >= 1) {
            SetMask(index >= 24, index & 7, p[0] != 0);
            return 4;
        }
        return 0;
    }
    if (access.size < 4)
        return 0;
    const float v = FloatAt(p);
    if (index >= kCalItems && index < kCalItemsEnd)
        return Command(index % 16, index / 16 - 1, v);
    if (index >= kRangeEnds && index < kRangeEndsEnd)
        return RangeEnd(index, v);
    return 0;
}

// Takes a whole calibration in one 64-byte block: address in word 1, channel in word 2, finish
// flag in word 3, number of points in word 5. The raw values come from the block and not from the
// present reading, unlike in Command.
int Ckmio6417305::SetCalibrationRequest(uint16_t, const void* block64)
{
    if (block64 == nullptr)
        return 0;
    const uint8_t* b = static_cast<const uint8_t*>(block64);
    const uint32_t channel = WordAt(b, 2) & 0xFFFF;
    if (channel >= kAiChannels)
        return 0;
    const int c = static_cast<int>(channel);
    const Register reg{m_app.GetAppNo(), static_cast<uint8_t>(WordAt(b, 1) & 0xFF), static_cast<uint16_t>(c)};
    const uint32_t m = WordAt(b, 5);
    // Pairs of value and raw start at byte 24, eight bytes apart. Point 5 has its value at 56 and
    // its raw at 60, which ends exactly at byte 64.
    const auto pair = [b](int point, float* value, float* raw) {
        *value = FloatAt(b + 24 + 8 * (point - 1));
        *raw = FloatAt(b + 28 + 8 * (point - 1));
    };
    float v, r;
    if (m == 1) {
        pair(1, &v, &r);
        m_cal.ApplyCalCommand(0, reg, c, v, r);
        PostEvents();
    } else if (m > 1) {
        // Two or more points include both ends of the range. A count of 2 stops there, 3 adds the
        // middle point, and more than 3 adds points 4, 3 and 2.
        pair(1, &v, &r);
        m_cal.ApplyCalCommand(1, reg, c, v, r);
        pair(5, &v, &r);
        m_cal.ApplyCalCommand(5, reg, c, v, r);
        if (m > 3)
            for (int point : {4, 3, 2}) {
                pair(point, &v, &r);
                m_cal.ApplyCalCommand(point, reg, c, v, r);
            }
        if (m == 3) {
            pair(3, &v, &r);
            m_cal.ApplyCalCommand(3, reg, c, v, r);
        }
    }
    // Finishing is separate from entering points, so a block can enter points and leave the
    // calibration open, or carry no points and just finish it.
    if (WordAt(b, 3) & 1) {
        m_cal.ApplyCalCommand(15, reg, c, 0.0f, 0.0f);
        PostEvents();
    }
    if (m_cal.IsSavePending(c))
        m_app.MarkModuleConfigChanged(kAiGroup);
    return static_cast<int>(kRequestBytes);
}
