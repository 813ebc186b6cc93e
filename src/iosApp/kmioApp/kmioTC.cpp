/*
 * Holds the readings, offsets and configuration of a four-channel temperature module and ties them
 * to the calibration records in m_cal. Scan reads the module and hands the result to Store;
 * register writes change the copy in memory, set a flag and signal, and Service then sends the
 * values out. Offsets are kept in Celsius for the module and in Fahrenheit in the calibration
 * record, and OffsetSet keeps the two together. m_data guards the copy and is not held while
 * m_cal, the port or the files are used.
 */
#include "iosApp/kmioApp/kmioTC.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/kmioApp/kmioApp.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint8_t kTcGroup = 6;
constexpr uint32_t kWriteDelayMs = 100;
constexpr float kFPerC = 1.8f;
// Odd-array index ranges.
constexpr uint16_t kItems = 16, kRawPoints = 80, kSegOffsets = 100, kSlopes = 120, kApplied = 140, kEnd = 160;

float FloatAt(const void* p)
{
    return LoadLe<float>(p);
}

// A size of 1 to 3 gives the first byte alone, and size 0 gives 0.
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

cKMIO_TC::cKMIO_TC(CkmioApp& app) : m_app(app)
{
    SetIdRegister(kTcIdRegister);
    SetControlRegister(kTcControlRegister);
    SetExpectedPartNumber(kTcPartNumber);
    // Type in the low byte, version in the next and app number in the top one: type 2, version 5,
    // app 1 give 0x01000502.
    m_cal.SetAppId(static_cast<uint32_t>(app.GetType()) | (static_cast<uint32_t>(app.GetVersion() & 0xFF) << 8) |
                   (static_cast<uint32_t>(app.GetAppNo()) << 24));
}

CKmioPort* MakeKmioThermocouple(CkmioApp& app, uint8_t) { return new cKMIO_TC(app); }

// Channels count from 1 in the name, so channel 0 of an RTD module at position 2 ends in
// "6417367-2-RTD1.cal". PartNumber and KindText are virtual, which gives each kind its own files.
std::string cKMIO_TC::CalPath(int channel) const
{
    char name[160];
    std::snprintf(name, sizeof name, "%s\\%lu-%d-%s%d.cal", m_app.CalibrationDir().c_str(),
                  static_cast<unsigned long>(PartNumber()), Position(), KindText(), channel + 1);
    return name;
}

void cKMIO_TC::NameFiles()
{
    for (int ch = 0; ch < kTcChannels; ++ch)
        m_cal.SetCalFileName(CalPath(ch).c_str(), ch);
}

float cKMIO_TC::Celsius(int channel)
{
    std::lock_guard<std::mutex> g(m_data);
    return m_celsius[channel & 3];
}

float cKMIO_TC::Offset(int channel)
{
    std::lock_guard<std::mutex> g(m_data);
    return m_offset[channel & 3];
}

bool cKMIO_TC::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Open(mode, address, bus) && StartUp();
}

// Takes over the configuration and offsets the module already has, so the first write sends back
// its own values where nothing was changed. If either read is short, the port is closed and the
// open fails.
bool cKMIO_TC::StartUp()
{
    NameFiles();
    uint8_t c[2] = {}, o[1 + 17] = {};
    if (ReadAt16(kTcConfigRegister, c, sizeof c) < static_cast<int>(sizeof c) ||
        ReadAt16(kTcOffsetRegister, o, sizeof o) < static_cast<int>(sizeof o)) {
        Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_data);
        m_config = c[1];
        // Byte 0 is the status, 1-16 the four offsets and 17 the second configuration byte.
        std::memcpy(m_offset, o + 1, sizeof m_offset);
        m_config2 = o[17];
    }
    Scan();
    return true;
}

// Common end of the scans of both kinds. A restart takes precedence: its readings are dropped even
// if complete, and the module gets its settings back first.
void cKMIO_TC::Store(uint8_t status, bool complete, const Readings& r)
{
    if (status & 0x08) {
        // Restarted: offsets and configuration go out again.
        {
            std::lock_guard<std::mutex> g(m_data);
            m_writeOffsets = m_writeConfig = true;
        }
        AddStatusEvent();
        m_app.SignalOutput();
        return;
    }
    // An incomplete scan leaves the previous readings standing rather than mixing old and new
    // ones.
    if (!complete)
        return;
    std::lock_guard<std::mutex> g(m_data);
    for (int k = 0; k < kTcChannels; ++k) {
        m_celsius[k] = r.celsius[k];
        // 25 degrees Celsius give 32 + 25 x 1.8 = 77 Fahrenheit.
        m_fahrenheit[k] = 32.0f + r.celsius[k] * kFPerC;
    }
    std::memcpy(m_raw, r.raw, sizeof m_raw);
    std::memcpy(m_words, r.words, sizeof m_words);
}

void cKMIO_TC::Scan()
{
    uint8_t c[1 + 16] = {}, raw[1 + 24] = {}, w[1 + 8] = {};
    const bool okC = ReadAt16(kTcCelsiusRegister, c, sizeof c) == static_cast<int>(sizeof c);
    const bool okR = ReadAt16(kTcRawRegister, raw, sizeof raw) == static_cast<int>(sizeof raw);
    if (!LockPort(kKmioPortLockMs))
        return;
    const bool okW = ReadAt16(kTcWordRegister, w, sizeof w) == static_cast<int>(sizeof w);
    Readings r{};
    std::memcpy(r.celsius, c + 1, sizeof r.celsius);
    std::memcpy(r.raw, raw + 1, sizeof r.raw);
    if (okW) {
        std::memcpy(r.words, w + 1, sizeof r.words);
    } else {
        // The words may lag behind: if their read fails, the last ones are kept and the scan still
        // counts. The lock ends with this block, since Store takes the same mutex, which cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> g(m_data);
        std::memcpy(r.words, m_words, sizeof r.words);
    }
    // The status byte of a short read is left out, as it may never have been filled.
    Store(static_cast<uint8_t>((okC ? c[0] : 0) | (okR ? raw[0] : 0) | (okW ? w[0] : 0)), okC && okR, r);
    UnlockPort();
}

// Sends offsets first and the configuration byte last, because that byte is what puts the new
// offsets into effect.
void cKMIO_TC::Service()
{
    bool offsets, config;
    float off[kTcChannels];
    uint8_t c, c2;
    {
        std::lock_guard<std::mutex> g(m_data);
        offsets = m_writeOffsets, config = m_writeConfig;
        // Cleared together with taking the copy, so a change made during the writes is sent by the
        // next call.
        m_writeOffsets = m_writeConfig = false;
        std::memcpy(off, m_offset, sizeof off);
        c = m_config, c2 = m_config2;
    }
    if (offsets) {
        for (int k = 0; k < kTcChannels; ++k) {
            // Each offset is four bytes wide, so channel 2 lies 8 registers after the first. Every
            // one goes out as its own write, with the register number ahead of the value, low byte
            // first.
            const uint16_t reg = static_cast<uint16_t>(kTcOffsetRegister + 4 * k);
            uint8_t b[6] = {static_cast<uint8_t>(reg & 0xFF), static_cast<uint8_t>(reg >> 8)};
            std::memcpy(b + 2, &off[k], 4);
            Write(b, sizeof b);
        }
        const uint8_t b[3] = {static_cast<uint8_t>(kTcConfig2Register & 0xFF),
                              static_cast<uint8_t>(kTcConfig2Register >> 8), c2};
        Write(b, sizeof b);
    }
    // Also needed when only offsets changed, since the module applies them on bit 7.
    if ((offsets || config) && LockPort(kKmioPortLockMs)) {
        // Bit 7 makes the module apply its settings.
        const uint8_t b[3] = {static_cast<uint8_t>(kTcConfigRegister & 0xFF),
                              static_cast<uint8_t>(kTcConfigRegister >> 8), static_cast<uint8_t>(c | 0x80)};
        Write(b, sizeof b);
        // The port lock stays held over the pause, so others who take it wait until the module has
        // had time to apply.
        KmioPause(kTcApplyPauseMs);
        UnlockPort();
    }
    CKmioPort::Service();
}

void cKMIO_TC::LoadConfig()
{
    // The names have to be set before the load, as LoadCal is given only a channel number.
    NameFiles();
    for (int ch = 0; ch < kTcChannels; ++ch)
        m_cal.LoadCal(ch);
}

void cKMIO_TC::SaveCalibrations()
{
    NameFiles();  // the names follow the address and the bus's directory
    for (int ch = 0; ch < kTcChannels; ++ch)
        if (m_cal.IsSavePending(ch))
            m_cal.SaveCal(ch);
}

// Either deletes or saves, never both: after SetDefaults the pending records are not written by
// this call, and the files go instead.
void cKMIO_TC::SaveConfig()
{
    bool del;
    {
        std::lock_guard<std::mutex> g(m_data);
        del = m_deleteFiles != 0;
        m_deleteFiles = 0;
    }
    if (!del) {
        SaveCalibrations();
        return;
    }
    for (int ch = 0; ch < kTcChannels; ++ch)
        FileDelete(CalPath(ch).c_str());
}

// Clears the offsets and returns each channel to its default calibration. The configuration bits
// are left as they are.
void cKMIO_TC::SetDefaults()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        for (float& o : m_offset)
            o = 0.0f;
        m_deleteFiles = 1;
        m_writeOffsets = true;
    }
    for (int ch = 0; ch < kTcChannels; ++ch)
        m_cal.ReadDefaultCal(ch);
    m_app.MarkModuleConfigChanged(kTcGroup);
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
    m_app.SignalOutput();
    char text[64];
    std::snprintf(text, sizeof text, "Reset RTD/TC.%d to default configuration", Position());
    LogSystemEvent(text);
}

void cKMIO_TC::DeleteConfig()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
    }
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
}

NVX_String cKMIO_TC::GetDescription()
{
    return Describe(L"TC");
}

// The odd array is addressed as the module address plus 1; calibration events name their register
// this way.
Register cKMIO_TC::OddRegister(uint16_t index) const
{
    return Register{m_app.GetAppNo(), static_cast<uint8_t>(Address() + 1), index};
}

// Empties the queue of events that calibration commands leave in m_cal, and passes each to the
// measurement apps.
void cKMIO_TC::PostEvents()
{
    MpCalEvent e;
    while (m_cal.TakeEvent(&e)) {
        // The reference points into e, so it is good only until the next event is taken.
        const TubeCalRef ref{&e.before, &e.after, e.reg};
        // Every measurement app takes its own lock to store the event.
        m_app.WithoutLocks(kTcGroup, [&ref] { SetRegisterAllMeasurementApps(ref); });
    }
}

// Indexes 8-11 take the offset in Fahrenheit and 12-15 in Celsius; the low two bits are the
// channel. Updates the module's offset and the calibration record, then tells the measurement
// apps.
int cKMIO_TC::OffsetSet(uint16_t index, float value)
{
    if (!std::isfinite(value))
        return 0;  // never sent to the module nor stored as a zero shift
    const int k = index & 3;
    const bool fahrenheit = index < 12;
    // An offset is a difference, so only the factor 1.8 applies and not the 32: 3.6 at index 8
    // becomes 2.0 Celsius, and 2.0 at index 12 becomes a shift of 3.6 Fahrenheit.
    const float celsius = fahrenheit ? value / kFPerC : value;
    const float shift = fahrenheit ? value : value * kFPerC;
    {
        std::lock_guard<std::mutex> g(m_data);
        m_offset[k] = celsius;
        m_writeOffsets = true;
    }
    const MpCalRecord before = m_cal.GetRecord(k);
    MpCalRecord rec = before;
    rec.zeroShift = shift;
    rec.state = kCalZeroShift;
    if (m_cal.SetRecord(k, rec))
        m_cal.SetSavePending(k, true);
    // Read back rather than taken from rec, so the event carries what m_cal really holds, even if
    // it refused the record.
    const MpCalRecord after = m_cal.GetRecord(k);
    // One event for each register listed: for channel 2 these are 142, 2 (Fahrenheit reading) and
    // 6 (Celsius reading).
    for (uint16_t reg : {static_cast<uint16_t>(kApplied + k), static_cast<uint16_t>(k), static_cast<uint16_t>(k + 4)}) {
        const TubeCalRef ref{&before, &after, OddRegister(reg)};
        m_app.WithoutLocks(kTcGroup, [&ref] { SetRegisterAllMeasurementApps(ref); });
    }
    m_app.MarkModuleConfigChanged(kTcGroup);
    m_app.SignalOutput();
    return 4;
}

// Hands a calibration write to m_cal together with the channel's present Celsius reading, and then
// posts the events it produced. The answer is the one from m_cal.
int cKMIO_TC::Command(int c, int item, float value)
{
    if (!std::isfinite(value))
        return 0;
    const int n = m_cal.ApplyCalCommand(item, OddRegister(static_cast<uint16_t>(kApplied + c)), c, value, Celsius(c));
    if (m_cal.IsSavePending(c))
        m_app.MarkModuleConfigChanged(kTcGroup);
    PostEvents();
    return n;
}

int cKMIO_TC::EvenGet(uint16_t index, void* out, const RegAccess& access)
{
    uint32_t v;
    // Served before m_data is taken, so that m_cal is not called under it.
    if (index >= 16 && index < 20)
        return RegPutValue(out, access, static_cast<uint32_t>(m_cal.GetCalState(index - 16)));
    std::lock_guard<std::mutex> g(m_data);
    if (index < 4)
        v = m_raw[index];
    else if (index < 8)
        v = m_words[index - 4];
    else if (index < 12)
        v = IsRtd() ? 2 : (m_config >> (index - 8)) & 1;
    else if (index == 12)
        v = (m_config >> 4) & 1;
    else if (index == 13)
        v = m_config2;
    else
        return 0;
    return RegPutValue(out, access, v);
}

// Values are changed in memory and sent later by Service. An RTD module accepts indexes 8-11 with
// the usual answer 4 but leaves its bits alone.
int cKMIO_TC::EvenSet(uint16_t index, const void* in, const RegAccess& access)
{
    const uint32_t v = UlongAt(in, access.size);
    if (index >= 16 && index < 20) {
        m_cal.SetCalState(static_cast<uint16_t>(v), index - 16);
    } else if (index >= 8 && index <= 13) {
        std::lock_guard<std::mutex> g(m_data);
        if (index == 13) {
            m_config2 = static_cast<uint8_t>(v);
            m_writeOffsets = true;  // the byte goes with the offsets
        } else if (!IsRtd() || index == 12) {
            // Indexes 8-12 are bits 0-4 of the configuration byte, so index 12 is 0x10.
            const uint8_t bit = static_cast<uint8_t>(1u << (index - 8));
            m_config = v ? static_cast<uint8_t>(m_config | bit) : static_cast<uint8_t>(m_config & ~bit);
            m_writeConfig = true;
        }
    } else {
        return 0;
    }
    m_app.MarkModuleConfigChanged(kTcGroup);
    m_app.SignalOutput();
    return 4;
}

// The odd array holds floats: readings and offsets below 16, calibration items up to 79, and
// values worked out from the calibration up to 159.
int cKMIO_TC::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    if (!odd)
        return EvenGet(index, out, access);
    float v;
    if (index < kItems) {
        std::lock_guard<std::mutex> g(m_data);
        const int k = index & 3;
        switch (index / 4) {
        case 0: v = m_fahrenheit[k]; break;
        case 1: v = m_celsius[k]; break;
        case 2: v = m_offset[k] * kFPerC; break;
        default: v = m_offset[k]; break;
        }
    } else if (index < kRawPoints) {
        // Sixteen items per channel: index 53 is 37 past the start, which is channel 2, item 5.
        if (m_cal.GetCalValue((index - kItems) % 16, &v, (index - kItems) / 16) == 0)
            return 0;
    } else if (index < kEnd) {
        // Twenty indexes per table, five per channel: 87 and 147 both give c = 1, j = 2.
        const int c = (index % 20) / 5, j = index % 5;
        if (index < kSegOffsets) {
            v = m_cal.GetRawPoint(j, c);
        } else if (index < kSlopes) {
            // Five raw points bound four segments, so the fifth place has no segment and reads 0.
            v = j == 4 ? 0.0f : m_cal.GetSegmentOffset(j, c);
        } else if (index < kApplied) {
            v = j == 4 ? 0.0f : m_cal.GetSegmentSlope(j, c);
        } else {
            float x;
            {
                std::lock_guard<std::mutex> g(m_data);
                // Places 0-3 run the Celsius reading of channel j through the calibration of
                // channel c; place 4 uses the Fahrenheit reading of channel 0. The value is copied
                // out so that Apply runs without the lock.
                x = j == 4 ? m_fahrenheit[0] : m_celsius[j];
            }
            v = m_cal.Apply(c, x);
        }
    } else {
        return 0;
    }
    return RegPutValue(out, access, v);
}

int cKMIO_TC::ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || access.size == 0)
        return 0;
    if (!odd)
        return EvenSet(index, in, access);
    // Odd values are floats, so fewer than four bytes are refused before they are read.
    if (access.size < 4)
        return 0;
    const float v = FloatAt(in);
    if (index >= 8 && index < kItems)
        return OffsetSet(index, v);
    if (index >= kItems && index < kRawPoints)
        return Command((index - kItems) / 16, (index - kItems) % 16, v);
    // Readings (0-7) and the calculated tables from 80 on cannot be written.
    return 0;
}
