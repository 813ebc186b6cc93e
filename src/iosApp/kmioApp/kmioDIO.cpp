/*
 * Keeps a copy of the module's eight points in memory: Scan brings input bits and counters in,
 * Service sends outputs and settings out, and the register calls work on the copy without touching
 * the port. A change sets m_writeOutputs or m_writeSettings and signals the output side, so that
 * Service picks the values up. StartUp has to succeed first, since it takes the revision, the
 * present outputs and the first counters from the module. The copy lies under m_data, which Scan
 * and Service release before each call to the port or the app.
 */
#include "iosApp/kmioApp/kmioDIO.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iosApp/kmioApp/kmioApp.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

// One byte of input bits and eight 16-bit counters: 1 + 8 x 2 = 17. The read buffers are one byte
// longer because the status byte comes first.
constexpr uint32_t kInputBytes = 17;     // registers 53-69
constexpr uint32_t kSettingsBytes = 8;   // registers 73-80
constexpr uint32_t kConfigBytes = 8;
constexpr uint32_t kWriteDelayMs = 100;
constexpr uint32_t kMaxTimeoutMs = 65535;

// A size of 1 to 3 gives just the first byte, so 0x05DC passed as two bytes, low byte first, reads
// as 0xDC; size 0 gives 0. The copy by memcpy puts no alignment demand on the caller's buffer.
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

Ckmio6417336::Ckmio6417336(CkmioApp& app) : m_app(app)
{
    SetIdRegister(kDioIdRegister);
    SetControlRegister(kDioControlRegister);
    SetExpectedPartNumber(kDioPartNumber);
    m_configVersion = 1;
}

CKmioPort* MakeKmioDigital(CkmioApp& app, uint8_t) { return new Ckmio6417336(app); }

// Addresses 0x26 and 0x46 both give position 3, so the extra "-2-" of group 0 is what keeps the
// two modules' files apart.
std::string Ckmio6417336::ConfigPath() const
{
    char name[64];
    if (KmioGroupOf(Address()) == 0)
        std::snprintf(name, sizeof name, "\\%u-2-%u.cfg", kDioPartNumber, Position());
    else
        std::snprintf(name, sizeof name, "\\%u-%u.cfg", kDioPartNumber, Position());
    const char* dir = m_app.GetAppDir();
    return std::string(dir ? dir : "") + name;
}

uint8_t Ckmio6417336::OutputMask()
{
    std::lock_guard<std::mutex> g(m_data);
    return m_outputs;
}

uint8_t Ckmio6417336::EnableMask()
{
    std::lock_guard<std::mutex> g(m_data);
    return m_enable;
}

uint16_t Ckmio6417336::TimeoutUnits()
{
    std::lock_guard<std::mutex> g(m_data);
    return m_timeout;
}

bool Ckmio6417336::Open(uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Open(mode, address, bus) && StartUp();
}

bool Ckmio6417336::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Attach(handle, mode, address, bus) && StartUp();
}

// Both ways of opening end here. It settles what the module can do from its revision, applies the
// app's fail-safe mode, then takes over the outputs and counters. A failed output read closes the
// port again and answers false.
bool Ckmio6417336::StartUp()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_primed = false;
    }
    // The revision is decimal text from offset 8 of the id block; text that is no number gives 0
    // and so counts as an old module.
    m_revision = static_cast<uint32_t>(std::strtoul(reinterpret_cast<const char*>(IdBlock()) + 8, nullptr, 10));
    m_verify.store(m_revision >= 7);
    m_configVersion = m_verify.load() ? 3 : 1;
    if (m_verify.load()) {
        // Mode 2 enables all points with the app's time-out and mode 0 disables all; in other
        // modes the per-point mask stays as it was.
        const uint32_t mode = m_app.FailSafeMode();
        if (mode == 2) {
            EnableFailSafe(1);
            UpdateFailSafeTimeout(m_app.FailSafeTimeoutMs());
        } else if (mode == 0) {
            EnableFailSafe(0);
        }
    }
    if (KmioGroupOf(Address()) == 0) {
        SetIdByte(8, '1');
        // Group 0 files carry their own version numbers: 103 for a module of revision 7 or later,
        // 101 for an older one.
        m_configVersion = static_cast<uint8_t>(m_configVersion + 100);
    }
    uint8_t b[2] = {};
    if (ReadAt16(kDioOutputRegister, b, sizeof b) < static_cast<int>(sizeof b)) {
        Close();
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_data);
        // The outputs start from what the module is driving. Later writes change single bits of
        // this byte but send all of it, so a wrong start value would switch the other points.
        m_outputs = b[1];
    }
    // With m_primed clear, the first good scan takes only the counters' starting values; the
    // second can already count from them.
    Scan();
    Scan();
    return true;
}

// One read gives status, input bits and counters; on modules of revision 7 on, a second read
// checks that the module still holds our settings. A short first read changes nothing but
// m_primed.
void Ckmio6417336::Scan()
{
    uint8_t b[1 + kInputBytes] = {};
    bool pending;
    if (ReadAt16(kDioInputRegister, b, sizeof b) < static_cast<int>(sizeof b)) {
        // Away from the bus: what its counters did meanwhile is not known.
        std::lock_guard<std::mutex> g(m_data);
        m_primed = false;
        return;
    }
    if (b[0] & 0x08) {
        // Restarted: settings lost, and its counters started again.
        {
            std::lock_guard<std::mutex> g(m_data);
            m_writeOutputs = m_writeSettings = true;
            m_primed = false;
        }
        AddStatusEvent();
        m_app.SignalOutput();
    } else {
        std::lock_guard<std::mutex> g(m_data);
        m_inputs = b[1];
        for (int i = 0; i < kDioPoints; ++i) {
            Point& p = m_points[i];
            // The counters lie in reverse order: point 0 uses k = 7, bytes 16 and 17, and point 7
            // uses k = 0, bytes 2 and 3.
            const int k = 7 - i;
            const uint16_t raw = static_cast<uint16_t>(b[2 + 2 * k] | b[3 + 2 * k] << 8);
            // Moved before the priming test, so a priming scan also passes the last count on and
            // then shows 0 as the latest.
            p.pulsesBefore = p.pulsesLast;
            if (!m_primed) {
                p.lastRaw = raw;
                p.carry = 0;
                p.pulsesLast = p.edgesLast = 0;
                continue;
            }
            // The cast to 16 bits carries the difference over the counter's wrap: from 65534 to 3
            // gives 5 edges. This holds as long as fewer than 65536 edges fall between two scans.
            const uint32_t edges = static_cast<uint16_t>(raw - p.lastRaw);
            // Two edges make one pulse, and an odd edge waits in carry. With carry 0, 5 edges add
            // 2 pulses and leave carry 1; 3 more edges then give c = 2, add 1 + 1 pulses and clear
            // it, so 8 edges make 4 pulses.
            const uint32_t c = (edges & 1) + p.carry;
            const uint32_t before = p.accumulated;
            p.accumulated += edges / 2 + (c == 2 ? 1 : 0);
            p.carry = static_cast<uint16_t>(c & 1);
            p.pulsesLast = p.accumulated - before;
            p.totalEdges += edges;
            p.edgesLast = edges;
            p.lastRaw = raw;
        }
        m_primed = true;
    }
    {
        std::lock_guard<std::mutex> g(m_data);
        pending = m_writeSettings;
    }
    // While a settings write is waiting the module still has the old values, and reading them back
    // would overwrite m_value78 before it is sent.
    if (pending || !m_verify.load())
        return;
    uint8_t s[1 + kSettingsBytes] = {};
    if (ReadAt16(kDioSettingsRegister, s, sizeof s) < static_cast<int>(sizeof s))
        return;
    bool differ;
    {
        std::lock_guard<std::mutex> g(m_data);
        const uint16_t timeout = static_cast<uint16_t>(s[4] | s[5] << 8);
        // Enable mask, state mask and time-out are compared. This is also how values from
        // LoadConfig reach the module, as the load itself queues no write.
        differ = s[1] != m_enable || s[2] != m_state || timeout != m_timeout;
        m_value78 = static_cast<uint16_t>(s[6] | s[7] << 8);
        if (differ)
            m_writeSettings = true;
    }
    if (differ)
        m_app.SignalOutput();
}

// Takes flags and values in one locked step and does the slow port writes afterwards, so register
// calls need not wait for the bus.
void Ckmio6417336::Service()
{
    bool outputs, settings;
    uint8_t o, block[2 + 7];
    {
        std::lock_guard<std::mutex> g(m_data);
        outputs = m_writeOutputs;
        // Older modules get no settings block; their request is dropped here along with the flag.
        settings = m_writeSettings && m_verify.load();
        // Cleared before the writes go out: a change made during them sets its flag again and is
        // sent by the next call.
        m_writeOutputs = m_writeSettings = false;
        o = m_outputs;
        // Register number, low byte first, then the contents of registers 73 to 79; the two 16-bit
        // values also go low byte first.
        const uint8_t b[sizeof block] = {static_cast<uint8_t>(kDioSettingsRegister), 0, m_enable, m_state, m_setting75,
                                         static_cast<uint8_t>(m_timeout & 0xFF), static_cast<uint8_t>(m_timeout >> 8),
                                         static_cast<uint8_t>(m_value78 & 0xFF), static_cast<uint8_t>(m_value78 >> 8)};
        std::memcpy(block, b, sizeof block);
    }
    if ((outputs || settings) && LockPort(kKmioPortLockMs)) {
        if (outputs) {
            const uint8_t w[3] = {static_cast<uint8_t>(kDioOutputRegister), 0, o};
            Write(w, sizeof w);
        }
        if (settings)
            Write(block, sizeof block);
        UnlockPort();
    }
    CKmioPort::Service();
}

void Ckmio6417336::Changed() { m_app.MarkModuleConfigChanged(KmioGroupOf(Address())); }

// Acts on 1 alone. There is no way back from here: the former outputs are overwritten and have to
// be written anew.
void Ckmio6417336::ApplyFailSafe(uint8_t on)
{
    if (on != 1)
        return;
    {
        std::lock_guard<std::mutex> g(m_data);
        // Enabled points take their fail-safe state and the others keep their output: outputs
        // 0xF0, enable 0x0F and state 0x05 give 0xF5.
        m_outputs = static_cast<uint8_t>((m_outputs & ~m_enable) | (m_state & m_enable));
        m_writeOutputs = true;
    }
    m_app.SignalOutput();
}

// Switches all eight points together; single points are set through even indexes 24-31.
void Ckmio6417336::EnableFailSafe(uint8_t on)
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_enable = on ? 0xFF : 0;
        m_writeSettings = true;
    }
    Changed();
    m_app.SignalOutput();
}

// The limits also apply to the app's own value, since it replaces the argument first. 0 passes
// through unchanged.
void Ckmio6417336::SetTimeout(uint32_t ms)
{
    const uint32_t mode = m_app.FailSafeMode();
    if (mode == 0 || mode == 2)
        ms = m_app.FailSafeTimeoutMs();
    ms = std::min(ms, kMaxTimeoutMs);
    // A short but non-zero time is raised, so 400 ms becomes 1500 ms, or 15 units.
    if (ms != 0 && ms < kDioMinFailSafeMs)
        ms = kDioMinFailSafeMs;
    {
        std::lock_guard<std::mutex> g(m_data);
        // The module counts in units of 100 ms and the rest is cut off: 2570 ms is stored as 25
        // and reads back as 2500. The cap above keeps the result at 655 or less.
        m_timeout = static_cast<uint16_t>(ms / 100);
        m_writeSettings = true;
    }
    Changed();
    m_app.SignalOutput();
}

void Ckmio6417336::UpdateFailSafeTimeout(uint16_t ms) { SetTimeout(ms); }

// A file that is absent or too short leaves the present settings in place.
void Ckmio6417336::LoadConfig()
{
    // Loaded at every return to service (a re-plug keeps the port open):
    // the counters are taken afresh.
    {
        std::lock_guard<std::mutex> g(m_data);
        m_primed = false;
    }
    FileHeader3 h{};
    OSAL_FILE f = m_app.OpenHeader3(ConfigPath().c_str(), &h);
    if (!FileHandleValid(f))
        return;
    uint8_t b[kConfigBytes] = {};
    const uint32_t got = FileRead(f, b, sizeof b);
    FileClose(f);
    // A file of the current version must bring all 8 bytes. One of another version needs just the
    // four single-byte settings, and a time-out or m_value78 it lacks keeps its present value.
    if (h.version == m_configVersion ? got != kConfigBytes : got < 4)
        return;
    std::lock_guard<std::mutex> g(m_data);
    m_invert = b[0];
    m_enable = b[1];
    m_state = b[2];
    m_setting75 = b[3];
    if (got >= 6)
        m_timeout = static_cast<uint16_t>(b[4] | b[5] << 8);
    if (got >= 8)
        m_value78 = static_cast<uint16_t>(b[6] | b[7] << 8);
}

// Builds the bytes under the lock and does the file work after it, so a slow disk does not hold up
// the scanner.
void Ckmio6417336::SaveConfig()
{
    uint8_t bytes[3 + kConfigBytes];
    bool del;
    {
        std::lock_guard<std::mutex> g(m_data);
        del = m_deleteFiles != 0;
        // The delete request is used up here: this call removes the file and a later one writes it
        // again.
        m_deleteFiles = 0;
        const uint8_t b[sizeof bytes] = {m_app.GetType(), m_configVersion, 0, m_invert, m_enable, m_state, m_setting75,
                                         static_cast<uint8_t>(m_timeout & 0xFF), static_cast<uint8_t>(m_timeout >> 8),
                                         static_cast<uint8_t>(m_value78 & 0xFF), static_cast<uint8_t>(m_value78 >> 8)};
        std::memcpy(bytes, b, sizeof bytes);
    }
    if (del) {
        FileDelete(ConfigPath().c_str());
        return;
    }
    if (!FileWriteAtomic(ConfigPath().c_str(), bytes, sizeof bytes)) {
        QX_LOCATION();
        PrintDebugString("DI/DO cfg Write not Successful");
    }
}

// Resets the copy in memory and queues it for the module. The file is removed by the next
// SaveConfig, not here.
void Ckmio6417336::SetDefaults()
{
    const uint8_t fill = m_app.FailSafeMode() == 2 ? 0xFF : 0;
    {
        std::lock_guard<std::mutex> g(m_data);
        m_outputs = m_invert = 0;
        m_enable = m_state = m_setting75 = fill;
        m_timeout = m_value78 = static_cast<uint16_t>(fill ? 0xFFFF : 0);
        for (Point& p : m_points)
            p = Point{};
        // The points now have lastRaw 0. Were they still primed, a module counter standing at 500
        // would be counted as 500 new edges.
        m_primed = false;
        // Only modules of revision 7 on take the fail-safe block.
        m_writeOutputs = m_writeSettings = true;
        m_deleteFiles = 1;
    }
    Changed();
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
    m_app.SignalOutput();
    char text[64];
    std::snprintf(text, sizeof text, "Reset DIO.%d to default configuration", Position());
    LogSystemEvent(text);
}

void Ckmio6417336::DeleteConfig()
{
    {
        std::lock_guard<std::mutex> g(m_data);
        m_deleteFiles = 1;
    }
    ScheduleWriteCfg(&m_app, kWriteDelayMs);
}

NVX_String Ckmio6417336::GetDescription()
{
    return Describe(L"DIO");
}

// Each group of eight indexes is one quantity and the low three bits are the point: even index 10
// is point 2 of the outputs, bit 0x20. Unknown indexes answer 0.
int Ckmio6417336::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    std::unique_lock<std::mutex> g(m_data);
    if (!odd) {
        if (index >= 40)
            return 0;
        const int i = index & 7;
        const uint8_t bit = Bit(i);
        uint8_t mask;
        bool logical = true;
        switch (index / 8) {
        case 0: mask = m_inputs; break;
        case 1: mask = m_outputs; break;
        case 2: mask = m_invert, logical = false; break;
        case 3: mask = m_enable, logical = false; break;
        default: mask = m_state; break;
        }
        uint8_t v = (mask & bit) ? 1 : 0;
        // Inputs, outputs and fail-safe states are shown as the user sees them, after inversion;
        // the invert and enable masks are shown as stored.
        if (logical && (m_invert & bit))
            v ^= 1;
        // Released before the value is handed over, as v is already a private copy.
        g.unlock();
        return RegPutValue(out, access, v);
    }
    uint32_t v;
    if (index < 40) {
        const Point& p = m_points[index & 7];
        switch (index / 8) {
        case 0: v = p.pulsesLast; break;
        case 1: v = p.pulsesBefore; break;
        case 2: v = p.accumulated; break;
        case 3: v = p.totalEdges & 0xFFFF; break;
        default: v = p.edgesLast; break;
        }
    } else if (index == 40) {
        v = static_cast<uint16_t>(m_timeout * 100u);
    } else if (index == 41) {
        v = static_cast<uint16_t>(m_value78 * 100u);
    } else {
        return 0;
    }
    g.unlock();
    return RegPutValue(out, access, v);
}

// Changes the copy and leaves the sending to Service. Answers 0 for whatever is read-only, unknown
// or refused at the moment.
int Ckmio6417336::ModuleRegisterSet(bool odd, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || access.size == 0)
        return 0;
    if (odd) {
        const uint32_t v = UlongAt(in, access.size);
        if (index == 40) {
            SetTimeout(v);
            return 4;
        }
        // Of the counters, accumulated pulses (16-23) and total edges (24-31) can be preset; the
        // per-scan figures cannot.
        if (index < 16 || index >= 32)
            return 0;
        {
            std::lock_guard<std::mutex> g(m_data);
            Point& p = m_points[index & 7];
            (index < 24 ? p.accumulated : p.totalEdges) = v;
        }
        m_app.SignalOutput();
        return 4;
    }
    // Indexes 0-7 are the inputs and cannot be written.
    if (index < 8 || index >= 40)
        return 0;
    const bool on = *static_cast<const uint8_t*>(in) != 0;
    const uint8_t bit = Bit(index & 7);
    const auto put = [bit](uint8_t& mask, bool value) {
        mask = value ? static_cast<uint8_t>(mask | bit) : static_cast<uint8_t>(mask & ~bit);
    };
    const uint32_t mode = index / 8 == 3 ? m_app.FailSafeMode() : 0;
    bool config = true;
    {
        std::lock_guard<std::mutex> g(m_data);
        const bool inverted = (m_invert & bit) != 0;
        switch (index / 8) {
        case 1:
            if ((m_enable & bit) && m_app.LedState() == 1)
                return 0;  // held at its fail-safe state
            // The counterpart of the inversion in ModuleRegisterGet: writing 1 to an inverted
            // point clears its bit, and it reads back as 1.
            put(m_outputs, on != inverted);
            m_writeOutputs = true;
            config = false;
            break;
        // The output bit stays as it is, so the point's logical value flips as soon as its
        // inversion changes.
        case 2: put(m_invert, on); break;
        case 3:
            // In the other modes the mask follows the app as a whole, so single points are
            // refused.
            if (mode != 1 && mode != 255)
                return 0;
            put(m_enable, on);
            m_writeSettings = true;
            break;
        default:
            put(m_state, on != inverted);
            m_writeSettings = true;
            break;
        }
    }
    // Output changes skip this because the configuration file does not hold the outputs.
    if (config)
        Changed();
    m_app.SignalOutput();
    return 1;
}
