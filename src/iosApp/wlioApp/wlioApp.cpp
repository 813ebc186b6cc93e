/*
 * Polls wireless I/O devices over Modbus and offers their values, outputs and calibrations as
 * numbered register arrays. Reading register 254.0 runs PollCycle, which turns m_step into one
 * request for one device; the request names the registers that trigger it, carry its data and take
 * its result. Replies come back through AppSet, and a write to array 206 runs PollResult, which
 * acts on the request still held in m_request. Device state lives in m_devices under the app lock.
 * That lock is left for file writes and calibration events, so references into m_devices must be
 * looked up again afterwards.
 */
#include "iosApp/wlioApp/wlioApp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "iosApp/calibration/MultiPointCal.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kPartNumber = 2102057;
constexpr uint32_t kRevision = 1;
constexpr uint8_t kDefaultPriority = 27;
// The index is the channel number and the text becomes part of the calibration file name, so
// changing an entry makes CalPath look for a different file. Entry 7, the analog output, follows
// the seven input channels.
const char* const kChannelNames[8] = {"RTD1", "RTD2", "AI1", "AI2", "AI3", "AI4", "BTV", "AO1"};
// calSource packs two bits for each channel at 2 * channel. The analog output is channel 7, hence
// bit 14.
constexpr uint16_t kOutputSourceShift = 14;
// Shared by the instances of this app, so a replaced clock applies to the whole process.
std::atomic<uint32_t (*)()> g_seconds{nullptr};

// The pointer is loaded once, so the null test and the call see the same function even if
// SetSecondsSource runs in between.
uint32_t Now()
{
    uint32_t (*s)() = g_seconds.load();
    return s != nullptr ? s() : GetLocalSeconds();
}

template <typename T>
T In(const void* p)
{
    return ValueAt<T>(p);
}

// A single NaN or infinity among the ten points or in the zero shift rejects the record. NaN would
// also break the ordering that std::sort needs, which is why Segments asks this first.
bool Finite(const MpCalRecord& r)
{
    for (int k = 0; k < 5; ++k)
        if (!std::isfinite(r.refPoints[k]) || !std::isfinite(r.rawPoints[k]))
            return false;
    return std::isfinite(r.zeroShift);
}

// The segments of the five points: references in their own direction, raw
// points ascending. False (rec unchanged) when they make no curve.
bool Segments(MpCalRecord& rec)
{
    MpCalRecord r = rec;
    if (!Finite(r))
        return false;
    // The first and last reference decide the direction: 0 to 100 sorts upwards, 100 to 0
    // downwards. References and raw points are sorted separately, so pairs are formed by rank and
    // not by the order in which they were entered.
    if (r.refPoints[0] < r.refPoints[4])
        std::sort(r.refPoints, r.refPoints + 5);
    else
        std::sort(r.refPoints, r.refPoints + 5, [](float a, float b) { return a > b; });
    // ComputeValues picks a segment by comparing with raw points 1, 2 and 3 in turn, which works
    // only on ascending raw points.
    std::sort(r.rawPoints, r.rawPoints + 5);
    if (!C_Multi_MP_Cal_Base::CalcSegments(r))
        return false;
    rec = r;
    return true;
}

// References equal raw points, so the curve is the identity. The state is set to kCalDefault,
// which makes ComputeValues pass by the segments altogether.
MpCalRecord DefaultInputCal()
{
    MpCalRecord r;
    const float points[5] = {0.0f, 2.5f, 5.0f, 7.5f, 10.0f};
    std::memcpy(r.refPoints, points, sizeof points);
    std::memcpy(r.rawPoints, points, sizeof points);
    Segments(r);
    r.state = kCalDefault;
    return r;
}

// Puts a point half way between two others, on both axes. References 0 and 100 with raw 0.1 and
// 9.9 give 50 at raw 5.0.
void Mid(MpCalRecord& r, int to, int a, int b)
{
    r.refPoints[to] = (r.refPoints[a] + r.refPoints[b]) / 2.0f;
    r.rawPoints[to] = (r.rawPoints[a] + r.rawPoints[b]) / 2.0f;
}

// Extended-read bit of an input channel (BTV has none).
int ExtBit(int ch) { return ch < 6 ? ch : -1; }

}  // namespace

// Leading spaces from byte 9 are skipped and reading stops at the first non-digit: " 12" gives 12,
// "5" followed by a zero byte gives 5. A block without digits there, such as a zeroed one, gives
// 0, which PollCycle takes as not identified. Three digits at most keep the result below 1000.
int WlioIdentNumber(const uint8_t* block)
{
    int n = 0;
    uint32_t i = 9;
    while (i < kWlioIdentSize && block[i] == ' ')
        ++i;
    for (; i < kWlioIdentSize && block[i] >= '0' && block[i] <= '9'; ++i)
        n = n * 10 + (block[i] - '0');
    return n;
}

CqxBaseApp* CreateWlioApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CwlioApp(slot, rowText65, options65);
}

CwlioApp::CwlioApp(uint8_t slot, char* rowText65, char* options65)
    : CmbhPollApp(slot, rowText65, options65)
{
    m_type = kAppType;
    m_version = kAppVersion;
    AssignInstance();
    m_configFile = "\\WLIO.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("WLIO", m_instance, rowText65);
    m_dataPath = MakeAppPath("\\wlio_Data.cfg");
    // Room for eight register references of four bytes each, the same 32 bytes that Request and
    // PollCycle write. The area belongs to this object and is released in the destructor.
    m_request.area = MbhAreaCreate(std::vector<uint8_t>(32, 0).data(), 32);
}

CwlioApp::~CwlioApp()
{
    Stop();
    AppLockHold lock(this);
    m_devices.clear();
    MbhAreaRelease(m_request.area);
}

// A null pointer puts GetLocalSeconds back in charge.
void CwlioApp::SetSecondsSource(uint32_t (*seconds)()) { g_seconds.store(seconds); }

int CwlioApp::GetPartNumber(char* out65) { return FormatPartNumber(out65, kPartNumber, kRevision); }

void CwlioApp::SaveConfigToCold()
{
    CcommApp::SaveConfigToCold();
    // Device and calibration files are named in capitals.
    if (m_appDir != nullptr) {
        CopyToCold(NVX_String(m_appDir), L"*.CFG", false);
        CopyToCold(NVX_String(m_appDir), L"*.CAL", false);
    }
}

// Devices count from 0 in the code and from 1 in file names: d = 0 gives \WLIO1.CFG. The result
// can be empty, and callers test for that before they touch a file.
std::string CwlioApp::DevicePath(uint8_t d) const
{
    char name[24];
    std::snprintf(name, sizeof name, "\\WLIO%d.CFG", d + 1);
    return MakeAppPath(name);
}

// Channel 7 of device 0 gives \WLIO1-AO1.CAL. ch indexes kChannelNames directly and must lie in 0
// to 7.
std::string CwlioApp::CalPath(uint8_t d, int ch) const
{
    char name[32];
    std::snprintf(name, sizeof name, "\\WLIO%d-%s.CAL", d + 1, kChannelNames[ch]);
    return MakeAppPath(name);
}

uint8_t CwlioApp::DeviceCount()
{
    AppLockHold lock(this);
    return static_cast<uint8_t>(m_devices.size());
}

void CwlioApp::Saved(uint32_t ms) { ScheduleWriteCfg(this, ms); }

// ---- Files ------------------------------------------------------------------------------

bool CwlioApp::LoadAppData(OSAL_FILE configFile)
{
    uint8_t data[4] = {};
    if (ReadAppData(configFile, data, sizeof data) != sizeof data)
        return false;
    AppLockHold lock(this);
    m_deviceCount = data[0];
    return true;
}

// Stores the number of devices that exist, not m_deviceCount. The lock covers just the copy and is
// gone before the write.
bool CwlioApp::SaveAppData()
{
    uint8_t data[4] = {};
    {
        AppLockHold lock(this);
        data[0] = static_cast<uint8_t>(m_devices.size());
    }
    return WriteAppData(data, sizeof data);
}

// Overlays the stored record on the defaults InitDevices has set. A missing file, or one that is
// not exactly the size of the record, leaves those defaults standing.
void CwlioApp::LoadDeviceConfig(uint8_t d)
{
    const std::string path = DevicePath(d);
    WlioDeviceFile file{};
    bool read = false;
    if (!path.empty()) {
        read = FileExists(path.c_str()) && FileRead(path.c_str(), &file, sizeof file, 0) == sizeof file;
    }
    if (d >= m_devices.size())
        return;
    WlioDevice& dev = m_devices[d];
    if (path.empty()) {
        dev.file.pollEnable = 1;
        return;
    }
    if (read) {
        // The stored name may fill its 65 bytes without a terminator, and later readers treat it
        // as text.
        file.name[sizeof file.name - 1] = 0;
        dev.file = file;
    }
}

// Copies the record under the lock and writes it with the lock released, so a slow disk does not
// hold up the poll. The device list can change meanwhile; callers in AppSet return straight
// afterwards without using their device reference again.
void CwlioApp::SaveDeviceConfig(uint8_t d)
{
    WlioDeviceFile file{};
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return;
        file = m_devices[d].file;
    }
    const std::string path = DevicePath(d);
    if (path.empty())
        return;
    AppLockReleased released(this);
    FileWriteAtomic(path.c_str(), &file, sizeof file);
}

// Replaces the channel's calibration with the one on file, or with the default when the file is
// missing, has another size or makes no curve. The source bits follow: those saved with a good
// record, or 3 for the default.
void CwlioApp::LoadInputCal(WlioDevice& dev, uint8_t d, int ch)
{
    MpCalRecord rec;
    const std::string path = CalPath(d, ch);
    uint32_t n = 0;
    {
        n = !path.empty() && FileExists(path.c_str()) ? FileRead(path.c_str(), &rec, sizeof rec, 0) : 0;
    }
    // Two source bits for each channel: channel 3 uses bits 6 and 7, the mask 0xC0. They are
    // cleared first because the new source is ORed in.
    const uint16_t bits = static_cast<uint16_t>(3u << (2 * ch));
    dev.calSource = static_cast<uint16_t>(dev.calSource & ~bits);
    // A record whose points make no curve is not taken.
    MpCalRecord checked = rec;
    if (n == sizeof rec && Segments(checked)) {
        // WriteInputCalFile stores the source in bits 8 and 9 of the state. They move to calSource
        // here, and the state in memory becomes plain kCalMultiPoint.
        dev.calSource |= static_cast<uint16_t>(((rec.state >> 8) & 3u) << (2 * ch));
        rec.state = kCalMultiPoint;
        dev.cal[ch] = rec;
    } else {
        dev.cal[ch] = DefaultInputCal();
        dev.calSource |= bits;
    }
}

// The output counterpart of LoadInputCal. The source travels in bits 5 and 6 of the stored mask,
// and the mask in memory is set to kAOMaskIdle to show that no calibration is in progress.
void CwlioApp::LoadOutputCal(WlioDevice& dev, uint8_t d)
{
    AOCalSet set{};
    const std::string path = CalPath(d, 7);
    uint32_t n = 0;
    {
        n = !path.empty() && FileExists(path.c_str()) ? FileRead(path.c_str(), &set, sizeof set, 0) : 0;
    }
    const uint16_t bits = static_cast<uint16_t>(3u << kOutputSourceShift);
    dev.calSource = static_cast<uint16_t>(dev.calSource & ~bits);
    if (n == sizeof set && CAOData::DerivedValid(set)) {
        dev.calSource |= static_cast<uint16_t>(((set.mask >> 5) & 3u) << kOutputSourceShift);
        dev.ao.set = set;
        dev.ao.set.mask = kAOMaskIdle;
    } else {
        dev.ao.SetDefaults();
        dev.calSource |= bits;
    }
}

// Brings the device list to n entries, or refuses n outside 1 to kWlioMaxDevices. Existing devices
// below n keep their state. Callers hold the lock.
bool CwlioApp::InitDevices(uint8_t n)
{
    if (n < 1 || n > kWlioMaxDevices)
        return false;
    const uint32_t now = Now();
    // Shrinking deletes the device files of the dropped entries but leaves their .CAL files, so a
    // device added again at that index starts from its former calibration. m_step needs no reset
    // here, since PollCycle wraps when it points past the list.
    if (m_devices.size() == m_deviceCount && n < m_devices.size()) {
        std::vector<std::string> gone;
        for (uint8_t d = n; d < m_devices.size(); ++d)
            gone.push_back(DevicePath(d));
        m_devices.resize(n);
        m_deviceCount = n;
        // A calibration session on a removed device ends here, otherwise its index would point
        // past the list.
        if (m_calDevice >= n)
            m_calDevice = -1;
        if (m_aoDevice >= n)
            m_aoDevice = -1;
        AppLockReleased released(this);
        for (const std::string& p : gone)
            if (!p.empty())
                FileDelete(p.c_str());
        return true;
    }
    for (uint8_t i = static_cast<uint8_t>(m_devices.size()); i < n; ++i) {
        m_devices.emplace_back();
        WlioDevice& dev = m_devices.back();
        // Defaults come first and LoadDeviceConfig may overwrite them. The third device, i = 2,
        // becomes "Wireless 3" at address 34.
        std::snprintf(dev.file.name, sizeof dev.file.name, "Wireless %d", i + 1);
        dev.file.address = static_cast<uint8_t>(32 + i);
        for (int ch = 0; ch < kWlioChannels; ++ch)
            LoadInputCal(m_devices[i], i, ch);
        LoadOutputCal(m_devices[i], i);
        LoadDeviceConfig(i);
        WlioDevice& loaded = m_devices[i];
        // Bit 7 stands for the read of register 144, which brings the units flag, so that read is
        // pending for a new device whatever the configuration says.
        loaded.extPending = static_cast<uint16_t>(loaded.file.extConfigured | 0x80);
        // An interval of 0 means not set. The default grows with the number of devices: 1 for one
        // to three devices, 3 for eight.
        if (loaded.file.pollInterval == 0)
            loaded.file.pollInterval = n / 4u + 1;
        // Sets the last poll back by a whole interval, which makes the first poll due at once.
        loaded.lastPoll = now - loaded.file.pollInterval;
        // An option byte of 0 counts as not set and becomes 7, which turns on the three bits that
        // arrays 217 to 228 show.
        for (uint8_t& o : loaded.file.options)
            if (o == 0)
                o = 7;
    }
    m_deviceCount = n;
    m_step = 0;
    return true;
}

// ---- Life cycle ----------------------------------------------------------------------------

void CwlioApp::Initialize()
{
    const bool loaded = ReadAppConfig();
    uint8_t code = ProtocolModbusHostRtu;
    {
        AppLockHold lock(this);
        CommSettings& s = Settings();
        SettingsDefaults(loaded, 500, kDefaultPriority);
        if (!loaded)
            m_deviceCount = 1;
        if (s.portName[0] == 0)
            std::snprintf(s.portName, sizeof s.portName, "None");
        if (m_deviceCount == 0 || m_deviceCount > kWlioMaxDevices)
            m_deviceCount = 1;
        code = s.protocol;
        const uint8_t count = m_deviceCount;
        // With m_deviceCount at 0 InitDevices cannot take its shrinking branch, which deletes
        // device files: that branch needs the list length to equal m_deviceCount and to exceed the
        // new count.
        m_deviceCount = 0;
        InitDevices(count);
        for (WlioDevice& dev : m_devices) {
            // The output starts at its fail-safe value. SetOutputPercent also marks it as changed,
            // so the first round of PollCycle writes the output block.
            SetOutputPercent(dev, dev.ao.set.failSafePercent);
            // Drops the extended reads InitDevices had marked. They become pending again when a
            // device reports a restart or a register from 139 to 147 is set.
            dev.extPending = 0;
        }
    }
    SetProtocol(code, OSAL_INVALID_FILE);
    if (!loaded)
        SetFreshProtocolDefaults(5, 0);
    CcommApp::Initialize();
    Saved(3000);
}

// Tells whether register numbers go out one higher, as bit 64 of protocol register 0.12 says.
// Without a protocol, with a client protocol, or with one that is not a CmbhProtocol, the answer
// is no. The shared pointer keeps the protocol alive while the lock is released for the read.
bool CwlioApp::FirstRegisterPlusOne()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    if (!p || dynamic_cast<CmbClientProtocol*>(p.get()) != nullptr ||
        dynamic_cast<CmbhProtocol*>(p.get()) == nullptr)
        return false;
    uint8_t format = 0;
    {
        AppLockReleased released(this);
        p->RegisterGet(0, 12, &format, RegAccess(1));
    }
    return (format & 64) != 0;
}

bool CwlioApp::IsCalibrating()
{
    AppLockHold lock(this);
    return m_calDevice >= 0 || (m_aoDevice >= 0 && m_aoWork.mask != kAOMaskIdle);
}

// ---- Poll cycle --------------------------------------------------------------------------

void CwlioApp::Request(uint8_t fn, uint16_t reg, uint16_t count, uint8_t type, Register trigger, Register result,
                       uint8_t refArray, uint16_t refFirst)
{
    MrbHeader& r = m_request.request;
    r.trigger = MrbTriggerRegister;
    MrbSetTriggerRegister(&r, trigger);
    r.status = result;
    r.function = fn;
    r.start = static_cast<uint16_t>(reg + (FirstRegisterPlusOne() ? 1 : 0));
    r.count = count;
    r.dataType = type;
    std::vector<uint8_t> area(32, 0);
    // Several floats go to neighbouring arrays at the same index, so the six floats from register
    // 111 use 131 to 136. Other requests name a single array. The limit of 8 matches the 32 bytes
    // of the area.
    for (uint16_t k = 0; k < count && k < 8; ++k) {
        const Register ref = type == MrbFloat && count > 1 ? Own(static_cast<uint8_t>(refArray + k), refFirst)
                                                           : Own(refArray, refFirst);
        std::memcpy(area.data() + 4 * k, &ref, 4);
    }
    MbhAreaWrite(m_request.area, area);
}

// With a last poll at 100 and an interval of 5 the due time is 105, so nothing before 105 is a
// miss. From there on IntervalBoundaryReached decides.
bool CwlioApp::MissedPoll(const WlioDevice& dev, uint32_t now) const
{
    // Only a whole interval without a poll counts: a poll still due within
    // its interval is no miss, though the boundary test takes a clock that
    // is behind the due time as passed.
    const uint32_t due = dev.lastPoll + dev.file.pollInterval;
    return now >= due && IntervalBoundaryReached(now, due, dev.file.pollInterval);
}

// m_step holds device * kWlioSteps + step. Step 0 asks for the identification, 1 writes outputs, 2
// reads inputs and the steps from 3 on are extended reads. Steps with nothing to do fall through
// within a call, so a write or a poll is not delayed by them. Reading register 254.0 therefore
// moves the cycle on.
int CwlioApp::PollCycle(void* out, const RegAccess& access)
{
    const uint32_t now = Now();
    for (;;) {
        const uint32_t d = m_step / kWlioSteps;
        uint32_t t = m_step % kWlioSteps;
        // The end of a round: an empty request is handed out and the next call starts with device
        // 0 again.
        if (d >= m_devices.size()) {
            m_step = 0;
            m_request.request = MrbHeader{};
            MbhAreaWrite(m_request.area, std::vector<uint8_t>(32, 0));
            return RegPutValue(out, access, m_request);
        }
        WlioDevice& dev = m_devices[d];
        MrbHeader& r = m_request.request;
        // Starts from a blank header, so nothing of the previous device's request leaks into a
        // step that issues none of its own.
        r = MrbHeader{};
        r.kind = kMrbKind;
        r.version = kMrbVersion;
        r.trigger = MrbTriggerRegister;
        MrbSetTriggerRegister(&r, Own(0, 0));
        r.status = Own(0, 0);
        r.flags = kMrbChain;
        r.slave = dev.file.address;
        MbhAreaWrite(m_request.area, std::vector<uint8_t>(32, 0));
        const Register result = Own(206, d);
        if (t == 0) {
            // Asked again in each round until a good reply sets identDone. The step count of 3
            // keeps extended reads out of the rounds in which the device is still unknown.
            if (!dev.identDone) {
                if (MissedPoll(dev, now))
                    ++dev.missed;
                Request(4, 1, 1, MrbRawBytes, Own(203, d), result, 122, static_cast<uint16_t>(d));
                dev.steps = 3;
                m_step = d * kWlioSteps + 1;
                return RegPutValue(out, access, m_request);
            }
            if (dev.extPending != 0) {
                dev.steps = 11;
                // A zeroed identification, as left by setting arrays 139 to 147, sends the device
                // back to step 0 in the next round. PollResult then decides by the number whether
                // the extended reads stay pending.
                if (WlioIdentNumber(dev.ident) == 0)
                    dev.identDone = false;
            } else {
                dev.steps = 3;
            }
            t = 1;
        }
        if (t == 1) {
            // flags[0] collects the changes noted in the other three, so one test decides whether
            // the output block must be written.
            for (int k = 1; k < 4; ++k)
                dev.flags[0] |= dev.flags[k];
            if (dev.flags[0] != 0) {
                // The request is triggered by array 103, which shows this field; it must be set
                // before the protocol looks there.
                dev.writePending = 1;
                Request(16, 5, 1, MrbRawBytes, Own(103, d), result, 123, static_cast<uint16_t>(d));
                m_step = d * kWlioSteps + 2;
                return RegPutValue(out, access, m_request);
            }
            t = 2;
        }
        if (t == 2) {
            if (IntervalBoundaryPassed(now, dev.lastPoll, dev.file.pollInterval)) {
                // The miss is counted before lastPoll moves on, because MissedPoll measures from
                // the old value.
                if (MissedPoll(dev, now))
                    ++dev.missed;
                dev.lastPoll = now;
                Request(4, 4, 1, MrbRawBytes, Own(203, d), result, 124, static_cast<uint16_t>(d));
            }
            // A step count of 3 gives d * kWlioSteps + kWlioSteps, which is step 0 of the next
            // device, so the extended reads are passed over. A larger count enters them.
            m_step = d * kWlioSteps + 3 + (kWlioSteps - dev.steps);
            return RegPutValue(out, access, m_request);
        }
        const uint16_t di = static_cast<uint16_t>(d);
        switch (t) {
        case 3:
            Request(4, 101, 1, MrbFloat, Own(179, d), result, 125, di);
            break;
        case 4:
            Request(4, 102, 1, MrbFloat, Own(180, d), result, 126, di);
            break;
        case 5: case 6: case 7: case 8:
            // Four calibration sets lie two registers apart: step 7 reads register 108, is
            // triggered by 183 and delivers to 129, which is AI3.
            Request(4, static_cast<uint16_t>(104 + 2 * (t - 5)), 1, MrbRawBytes, Own(static_cast<uint8_t>(176 + t), d),
                    result, static_cast<uint8_t>(122 + t), di);
            break;
        case 9:
            Request(4, 111, 6, MrbFloat, Own(185, d), result, 131, di);
            break;
        // The last extended step reads the word whose lowest bit becomes the units flag.
        default:
            Request(4, 144, 1, MrbU16, Own(186, d), result, 138, di);
            break;
        }
        m_step = d * kWlioSteps + t + 1;
        return RegPutValue(out, access, m_request);
    }
}

// Runs when array 123 is read, so the read has side effects: it stamps a new sequence and takes a
// snapshot of the change flags. An input block is accepted only if it returns the same low 24
// bits.
int CwlioApp::BuildOutputBlock(uint8_t d, void* out, const RegAccess& access)
{
    WlioDevice& dev = m_devices[d];
    // Bit 30 survives the new stamp, so the block still tells the device that its restart was
    // seen.
    dev.file.sequence = (Now() & 0xFFFFFFu) | (dev.file.sequence & (1u << 30));
    WlioOutputBlock b{};
    b.sequence = dev.file.sequence;
    std::memcpy(b.flags, dev.flags, 4);
    // PollResult clears just the bits noted here. A change flagged after this point keeps its bit
    // and goes out in the next round.
    std::memcpy(dev.sentFlags, dev.flags, 4);
    dev.flags[0] = 0;
    b.out03 = dev.file.out03;
    b.out47 = static_cast<uint8_t>(dev.file.out47 | 1);
    b.cfgBits = dev.file.cfgBits;
    b.mode = dev.mode;
    b.cfgNibble = dev.file.cfgNibble;
    for (int k = 0; k < 5; ++k)
        b.words[k] = dev.words[k];
    std::memcpy(b.cfgBytes, dev.file.cfgBytes, 5);
    // 40.95 counts make one per cent: 4095 counts give 100, 2047 about 49.99.
    b.aoPercent = static_cast<float>(dev.aoCounts / 40.95);
    return RegPutValue(out, access, b);
}

// Takes a block only if its sequence matches the one last sent and the restart bit 31 is clear.
// Otherwise it returns 0, marks the outputs for sending and moves the cycle back to this device's
// step 0.
int CwlioApp::InputBlock(uint8_t d, const WlioInputBlock& b)
{
    WlioDevice& dev = m_devices[d];
    uint32_t& seq = dev.file.sequence;
    // The restart acknowledgement ends with the next block that arrives; a block that reports
    // another restart sets it again just below.
    if (seq & (1u << 30))
        seq &= ~(7u << 28);
    const bool restarted = (b.sequence & (1u << 31)) != 0;
    if (restarted) {
        seq = (seq & 0xFFFFFFu) | (1u << 30);
        // After a restart the device's own calibrations are read again, but just those selected in
        // extConfigured.
        dev.extPending = dev.file.extConfigured;
    } else if ((b.sequence & 0xFFFFFFu) == (seq & 0xFFFFFFu)) {
        for (int ch = 0; ch < kWlioChannels; ++ch)
            dev.raw[ch] = b.raw[ch];
        // The first two channels in Fahrenheit plus the configured offset: a raw 100 gives 212
        // before the offset.
        for (int k = 0; k < 2; ++k)
            dev.rtdOther[k] = 32.0f + b.raw[k] * 1.8f + dev.file.rtdOffset[k];
        // A word with its flag still set was changed here and not yet confirmed as written. The
        // device's older value must not replace it.
        for (int k = 0; k < 5; ++k)
            if (!(dev.flags[2] & (1u << k)))
                dev.words[k] = b.words[k];
        // The upper four mode bits are guarded one by one by flags[1] bits 0 to 3; the lower
        // nibble as a whole by bit 4.
        for (int k = 0; k < 4; ++k) {
            const uint8_t bit = static_cast<uint8_t>(1u << (4 + k));
            if (!(dev.flags[1] & (1u << k)))
                dev.mode = static_cast<uint8_t>((dev.mode & ~bit) | (b.mode & bit));
        }
        if (!(dev.flags[1] & 0x10))
            dev.mode = static_cast<uint8_t>((dev.mode & 0xF0) | (b.mode & 0x0F));
        dev.di = b.di;
        for (int k = 0; k < 4; ++k) {
            // Unsigned subtraction stays right when a counter wraps: from 4294967290 to 4 the
            // difference is 10.
            dev.deltas[k] = static_cast<int32_t>(b.counters[k] - dev.counters[k]);
            dev.counters[k] = b.counters[k];
        }
        return sizeof b;
    }
    // Everything goes again before the device's values are trusted.
    dev.identDone = false;
    std::memset(dev.flags, 255, 4);
    m_step = d * kWlioSteps;
    return 0;
}

// Turns raw readings into values with the calibration in force. Channel 6 passes through
// unchanged, and a default calibration does more than copy just for the two RTD channels.
void CwlioApp::ComputeValues(WlioDevice& dev)
{
    for (int ch = 0; ch < kWlioChannels; ++ch) {
        const MpCalRecord& c = dev.cal[ch];
        const float x = dev.raw[ch];
        float v = x;
        if (ch == 6) {
            v = x;
        } else if (c.state == kCalDefault) {
            if (ch < 2)
                v = c.zeroShift + (dev.file.unitsFlag ? x : 32.0f + x * 1.8f);
        } else {
            // The inner raw points choose the segment. Readings below point 0 use the first
            // segment and those above point 4 the last, so the curve runs on in a straight line
            // past its ends.
            const int s = x < c.rawPoints[1] ? 0 : x < c.rawPoints[2] ? 1 : x < c.rawPoints[3] ? 2 : 3;
            v = c.zeroShift + (x - c.segments[s].offset) * c.segments[s].slope;
        }
        dev.value[ch] = v;
    }
}

// Called when the protocol writes the result to array 206; 0 means success. The finished request
// is recognised by the array of its first data reference, which is still in the request area. A
// failure is counted and leaves pending bits as they are, so those reads are tried again.
void CwlioApp::PollResult(uint8_t d, uint8_t v)
{
    WlioDevice& dev = m_devices[d];
    dev.lastResult = v;
    if (v != 0) {
        ++dev.failed;
        return;
    }
    dev.lastGood = dev.lastPoll;
    ++dev.good;
    std::vector<uint8_t> area;
    MbhAreaRead(m_request.area, &area);
    Register first{};
    if (area.size() >= 4)
        std::memcpy(&first, area.data(), 4);
    uint8_t array = first.array;
    // The six output scaling floats start at 131 but complete together, and the switch handles
    // them under 136.
    if (m_request.request.count == 6 && array == 131)
        array = 136;
    const uint32_t stamp = dev.lastPoll;
    switch (array) {
    case 122:
        // Identification numbers below 5 drop the pending extended reads: "4" clears them, "12"
        // keeps them.
        if (WlioIdentNumber(dev.ident) < 5)
            dev.extPending = 0;
        dev.identDone = true;
        break;
    case 123:
        // With 0x01 sent and 0x02 set since, 0x03 becomes 0x02, and the newer change still goes
        // out.
        for (int k = 1; k < 4; ++k)
            dev.flags[k] = static_cast<uint8_t>(dev.flags[k] & ~dev.sentFlags[k]);
        dev.writePending = 0;
        Saved(0);
        break;
    case 125: case 126: case 127: case 128: case 129: case 130: {
        // Arrays 125 to 130 map to pending bits and input channels 0 to 5. The two RTDs report
        // just a zero shift and keep their points; the four analog inputs report a whole set.
        const int bit = array - 125;
        dev.extPending = static_cast<uint16_t>(dev.extPending & ~(1u << bit));
        MpCalRecord rec = dev.cal[bit];
        if (bit < 2) {
            rec.zeroShift = dev.reportedZero[bit];
        } else {
            const WlioCalSet& set = dev.reportedSet[bit - 2];
            rec.zeroShift = set.zeroShift;
            std::memcpy(rec.refPoints, set.ref, sizeof rec.refPoints);
            std::memcpy(rec.rawPoints, set.raw, sizeof rec.rawPoints);
        }
        // Time stamp and save request come before the commit, which leaves the lock and may return
        // with this device removed.
        dev.file.extTime[bit] = stamp;
        Saved();
        CommitInput(d, bit, rec, 2);
        break;
    }
    case 136:
        dev.extPending = static_cast<uint16_t>(dev.extPending & ~(1u << 6));
        dev.file.extTime[6] = stamp;
        Saved();
        CommitOutputFromDevice(d);
        break;
    case 138:
        dev.extPending = static_cast<uint16_t>(dev.extPending & ~(1u << 7));
        dev.file.extTime[7] = stamp;
        break;
    default:
        break;
    }
    // The commits above leave the lock for the file and the event.
    if (d < m_devices.size())
        ComputeValues(m_devices[d]);
}

// ---- Input calibration -----------------------------------------------------------------------

bool CwlioApp::CanCalibrate(const WlioDevice& dev)
{
    return dev.lastResult == 0 && dev.file.pollEnable != 0 && HostRunning();
}

// Copies both records before the lock goes, since the caller's references may point into
// m_devices. The register is the channel's entry in array 205 with seven per device: device 2,
// channel 3 gives index 17.
void CwlioApp::SendCalEvent(uint8_t d, int ch, const MpCalRecord& before, const MpCalRecord& after)
{
    const MpCalRecord b = before, a = after;
    const Register reg = Own(205, 7u * d + static_cast<uint32_t>(ch));
    AppLockReleased released(this);
    SetRegisterAllMeasurementApps(TubeCalRef{&b, &a, reg});
}

// Puts the source into bits 8 and 9 of the stored state, where LoadInputCal looks for it. The
// record is copied before the lock is released.
void CwlioApp::WriteInputCalFile(uint8_t d, int ch)
{
    if (d >= m_devices.size())
        return;
    MpCalRecord rec = m_devices[d].cal[ch];
    const uint16_t source = static_cast<uint16_t>((m_devices[d].calSource >> (2 * ch)) & 3u);
    rec.state = static_cast<uint16_t>((rec.state & 0xFF) | (source << 8));
    const std::string path = CalPath(d, ch);
    if (path.empty())
        return;
    AppLockReleased released(this);
    FileWriteAtomic(path.c_str(), &rec, sizeof rec);
}

// Source 1 is a calibration entered by command, 2 one read from the device. Changes to the device
// are finished before the file is written, because from then on the lock is released in between
// and dev may no longer be valid.
bool CwlioApp::CommitInput(uint8_t d, int ch, MpCalRecord rec, uint8_t source)
{
    // Equal points, a slope of 0 or values that are not finite would feed
    // inf or NaN to the meter runs: the old calibration stays.
    if (!Segments(rec))
        return false;
    WlioDevice& dev = m_devices[d];
    const MpCalRecord before = dev.cal[ch];
    rec.state = kCalMultiPoint;
    dev.cal[ch] = rec;
    dev.calSource = static_cast<uint16_t>((dev.calSource & ~(3u << (2 * ch))) | (source << (2 * ch)));
    // A calibration entered here takes the channel off the list of extended reads. Otherwise the
    // next device restart would fetch the device's own set and overwrite it.
    if (source == 1 && ExtBit(ch) >= 0)
        dev.file.extConfigured = static_cast<uint16_t>(dev.file.extConfigured & ~(1u << ExtBit(ch)));
    ComputeValues(dev);
    const MpCalRecord after = rec;
    WriteInputCalFile(d, ch);
    SendCalEvent(d, ch, before, after);
    return true;
}

// Collects points in m_calWork and commits when they make a complete curve. Items 1 to 5 set
// points, 0 sets point 1 and commits at once if it is the sole entry, 6 is the zero shift and 15
// commits. Returns 4, the bytes taken, or 0 when refused.
int CwlioApp::InputCalCommand(uint8_t d, int ch, int item, float value, int rawFrom)
{
    WlioDevice& dev = m_devices[d];
    if (!CanCalibrate(dev))
        return 0;
    // There is one working copy for the whole app. A command for another device or channel starts
    // over from that channel's present calibration and discards the points entered so far.
    if (m_calDevice != d || m_calChannel != ch) {
        m_calDevice = d;
        m_calChannel = ch;
        m_calFlags = 0;
        m_calWork = dev.cal[ch];
    }
    // Raw value that goes with the reference: the live reading, or the fixed ends 0 and 10 used by
    // arrays 158 and 159.
    const float raw = rawFrom == 0 ? dev.raw[ch] : rawFrom == 1 ? 0.0f : 10.0f;
    if (item >= 0 && item <= 5) {
        const int k = item == 0 ? 0 : item - 1;
        m_calWork.refPoints[k] = value;
        m_calWork.rawPoints[k] = raw;
        m_calFlags = static_cast<uint8_t>(m_calFlags | (1u << k));
    } else if (item == 6) {
        m_calWork.zeroShift = value;
        m_calFlags |= 32;
    } else if (item != 15) {
        return 0;
    }
    MpCalRecord rec = m_calWork;
    const bool commit = item == 15;
    bool ready = false;
    // Bits 0 to 4 mark the points entered and bit 5 the zero shift. Paired cases such as 17 and 49
    // differ just in that bit.
    switch (m_calFlags & 63) {
    case 1:
        if (item == 0 || commit) {
            // The curve moves with point 1 and keeps its slopes.
            for (int k = 0; k < 4; ++k) {
                const float slope = dev.cal[ch].segments[k].slope;
                if (slope == 0.0f || !std::isfinite(slope))
                    return 0;
                // With slopes of 1 and points at 0, 2.5, 5, 7.5 and 10, entering 1.0 at raw 1.2
                // gives raw points 1.2, 2.7, 5.2, 7.7 and 10.2.
                rec.rawPoints[k + 1] = rec.rawPoints[k] + (rec.refPoints[k + 1] - rec.refPoints[k]) / slope;
            }
            ready = true;
        }
        break;
    // Points 1 and 5 are known, and the rest lie on the line between them. The middle must come
    // first, as the quarter points are built from it.
    case 17: case 49:
        if (commit) {
            Mid(rec, 2, 0, 4);
            Mid(rec, 1, 0, 2);
            Mid(rec, 3, 2, 4);
            ready = true;
        }
        break;
    // Points 1, 3 and 5 were entered, so just the two between them are filled in.
    case 21: case 53:
        if (commit) {
            Mid(rec, 1, 0, 2);
            Mid(rec, 3, 2, 4);
            ready = true;
        }
        break;
    case 31: case 63:
        ready = commit;
        break;
    // A zero shift on its own needs no commit command.
    case 32:
        ready = true;
        break;
    default:
        break;
    }
    // An entered point is accepted and waits for more. A commit with a combination that makes no
    // curve is refused, and the entries stay.
    if (!ready)
        return commit ? 0 : 4;
    // The session is closed before CommitInput releases the lock. If the curve is then rejected,
    // the entered points are gone and the former calibration stays in use.
    m_calDevice = m_calChannel = -1;
    m_calFlags = 0;
    if (!CommitInput(d, ch, rec, 1))
        return 0;
    Saved();
    return 4;
}

// ---- Analog output -------------------------------------------------------------------------

bool CwlioApp::SetOutputPercent(WlioDevice& dev, float p)
{
    const AOCalSet& s = dev.ao.set;
    const double x = s.count4mA + (static_cast<double>(p) + s.offsetPercent) * s.countsPerPercent;
    // A value that is not finite has no place in 0-4095.
    if (!std::isfinite(x))
        return false;
    // Clamps first, then rounds half up: 1000.6 becomes 1001 and 5000 becomes 4095. aoPercent
    // keeps the requested value unclamped.
    const double counts = std::trunc(std::clamp(x, 0.0, 4095.0) + 0.5);
    dev.aoCounts = static_cast<uint16_t>(std::min(counts, 4095.0));
    dev.aoPercent = p;
    dev.flags[3] = 255;
    return true;
}

// Runs the scaling backwards from the counts in force, so clamping and rounding show in the
// result. The test guards both divisions, and its negated form catches a NaN as well.
float CwlioApp::OutputValue(const WlioDevice& dev) const
{
    const AOCalSet& s = dev.ao.set;
    if (!(s.countsPerPercent > 0.0f) || s.percentPerUnit == 0.0f)
        return 0.0f;
    return static_cast<float>(((dev.aoCounts - static_cast<double>(s.count4mA)) / s.countsPerPercent -
                               s.offsetPercent) /
                                  s.percentPerUnit +
                              s.engLowDerived);
}

// Packs the source into bits 5 and 6 of the stored mask; LoadOutputCal takes it out again and
// restores the idle mask.
void CwlioApp::WriteOutputCalFile(uint8_t d)
{
    if (d >= m_devices.size())
        return;
    AOCalSet set = m_devices[d].ao.set;
    const uint8_t source = static_cast<uint8_t>((m_devices[d].calSource >> kOutputSourceShift) & 3u);
    set.mask = static_cast<uint8_t>((set.mask & ~0x60u) | (source << 5));
    const std::string path = CalPath(d, 7);
    if (path.empty())
        return;
    AppLockReleased released(this);
    FileWriteAtomic(path.c_str(), &set, sizeof set);
}

// Builds the scaling from the six reported floats in a copy, so a set that Recalc rejects leaves
// the device as it was. The fail-safe value arrives as a fraction: 0.25 becomes 25 per cent.
void CwlioApp::CommitOutputFromDevice(uint8_t d)
{
    WlioDevice& dev = m_devices[d];
    CAOData next = dev.ao;
    next.set.calLow = dev.reportedAo[0];
    next.set.calHigh = dev.reportedAo[1];
    next.set.engLow = dev.reportedAo[2];
    next.set.engHigh = dev.reportedAo[3];
    next.set.zeroOffset = dev.reportedAo[4];
    next.set.failSafePercent = dev.reportedAo[5] * 100.0f;
    if (!next.Recalc())
        return;
    next.set.mask = kAOMaskIdle;
    dev.ao.set = next.set;
    dev.calSource = static_cast<uint16_t>(dev.calSource | (3u << kOutputSourceShift));
    // The counts are worked out again for the same percentage, since the scaling beneath it has
    // changed.
    SetOutputPercent(dev, dev.aoPercent);
    WriteOutputCalFile(d);
}

// Collects an output calibration in m_aoWork, where the mask notes the items entered. Nothing
// reaches the scaling in use until item 15 commits. Items 0 and 3 drive the output to its lowest
// and highest count, so that the real signal can be measured and entered.
int CwlioApp::OutputCalCommand(uint8_t d, int item, float value)
{
    if (!((item >= 0 && item <= 7) || item == 14 || item == 15))
        return 0;
    WlioDevice& dev = m_devices[d];
    if (m_aoDevice != d || !dev.aoBegun) {
        dev.ao.UpdateFromDerived(false);
        dev.ao.set.mask = 0;
        m_aoWork = dev.ao.set;
        m_aoDevice = d;
        dev.aoBegun = true;
    }
    if (item == 6 || item == 7 || item == 15) {
        // Keeps a device restart from fetching the device's own output scaling over the one
        // entered here.
        dev.file.extConfigured = static_cast<uint16_t>(dev.file.extConfigured & ~(1u << 6));
        dev.calSource = static_cast<uint16_t>((dev.calSource & ~(3u << kOutputSourceShift)) |
                                              (1u << kOutputSourceShift));
    }
    switch (item) {
    case 0: case 3:
        dev.aoCounts = item == 0 ? 0 : 4095;
        dev.flags[3] = 255;
        m_aoWork.mask = static_cast<uint8_t>(m_aoWork.mask | (1u << item));
        break;
    case 1: m_aoWork.calLow = value; m_aoWork.mask |= 2; break;
    case 4: m_aoWork.calHigh = value; m_aoWork.mask |= 16; break;
    case 2: m_aoWork.engLow = value; m_aoWork.mask |= 4; break;
    case 5: m_aoWork.engHigh = value; m_aoWork.mask |= 32; break;
    case 6: m_aoWork.zeroOffset = value; m_aoWork.mask |= 64; break;
    case 7:
        m_aoWork.failSafePercent = value;
        m_aoWork.mask = 255;
        break;
    case 14:
        m_aoWork = AOCalSet{};
        dev.aoBegun = false;
        break;
    default: {
        // A mask of 1 or 8 means that one end was driven but no other item was entered, so there
        // is nothing to calculate from.
        if (m_aoWork.mask == 1 || m_aoWork.mask == 8)
            return 0;
        // k, counts per per cent and per cent per unit must come out
        // finite and non-zero, or the device keeps its scaling.
        CAOData next = dev.ao;
        next.set = m_aoWork;
        if (!next.Recalc())
            return 0;
        const float p = std::clamp(std::isfinite(dev.aoPercent) ? dev.aoPercent : 0.0f, 0.0f, 100.0f);
        next.set.mask = kAOMaskIdle;
        dev.ao.set = next.set;
        // Items 0 and 3 changed the counts but not aoPercent. This brings the output back from the
        // test level to the last percentage, held within 0 to 100.
        SetOutputPercent(dev, p);
        m_aoDevice = -1;
        m_aoWork = AOCalSet{};
        WriteOutputCalFile(d);
        break;
    }
    }
    Saved();
    return 4;
}

// ---- Registers ------------------------------------------------------------------------------

namespace {

// Items per device of a per-device array; 0 for the others.
uint32_t PerDevice(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: return 16;
    case 102: case 158: case 159: case 204: case 212: case 216: return 7;
    case 160: case 161: case 162: case 163: case 164: case 166: case 168: case 171: case 172: return 4;
    case 165: case 169: return 2;
    case 167: case 170: return 5;
    // Array 205 has two parts: seven values per device below 256, and from 256 on seven channels
    // of 16 calibration items.
    case 205: return index < 256 ? 7 : 112;
    case 209: return 112;
    case 210: return 35;
    case 211: return 56;
    case 101: case 103: case 123: case 124: case 125: case 126: case 127: case 128: case 129: case 130:
    case 131: case 132: case 133: case 134: case 135: case 136: case 138: case 139: case 140: case 141:
    case 142: case 143: case 144: case 145: case 146: case 147: case 148: case 150: case 151: case 179:
    case 180: case 181: case 182: case 183: case 184: case 185: case 186: case 193: case 194: case 195:
    case 196: case 197: case 198: case 199: case 200: case 202: case 203: case 206: case 207: case 208:
    case 213: case 214: case 217: case 218: case 219: case 220: case 221: case 222: case 223: case 224:
    case 225: case 226: case 227: case 228: case 229: case 230: case 231: case 232: case 233: case 234:
    case 235: case 236: case 237: case 239: case 240: case 241: case 242: case 243: case 244: case 245:
    case 246: case 247:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

// Must agree with what AppGet returns and AppSet reads for an array, as RegisterSize derives the
// size from it. Arrays unknown here go to the base class.
int CwlioApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 102: case 125: case 126: case 131: case 132: case 133: case 134: case 135: case 136:
    case 158: case 159: case 201: case 204: case 209: case 210: case 211:
        return RegTypeFLOAT;
    case 122: case 123: case 124: case 127: case 128: case 129: case 130:
        return RegTypeSTRUCT;
    case 138: case 151: case 168: case 169: case 212: case 213: case 237:
        return RegTypeUINT;
    case 150: case 229: case 230: case 231: case 232: case 233: case 234: case 235: case 236:
        return RegTypeULONG;
    case 170: case 171: case 172:
        return RegTypeSLONG;
    case 205:
        return index < 256 ? RegTypeAISTRUCT : RegTypeFLOAT;
    case 214:
        return RegTypeSTRING;
    case 254:
        return RegTypePointer;
    default:
        break;
    }
    if (array == 101 || array == 103 || (array >= 139 && array <= 148) || (array >= 160 && array <= 167) ||
        (array >= 179 && array <= 186) || (array >= 193 && array <= 200) || array == 202 || array == 203 ||
        (array >= 206 && array <= 208) || array == 216 || (array >= 217 && array <= 228) ||
        (array >= 239 && array <= 247) || array == 255)
        return RegTypeUCHAR;
    return CcommApp::RegisterType(array, index);
}

// Structures carry their own sizes. The upper part of 205 holds floats and leaves the switch to be
// sized by type.
int CwlioApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 122: return kWlioIdentSize;
    case 123: return sizeof(WlioOutputBlock);
    case 124: return sizeof(WlioInputBlock);
    case 127: case 128: case 129: case 130: return sizeof(WlioCalSet);
    case 254: return sizeof(MbhBlockSpec);
    case 205: if (index < 256) return sizeof(AIStruct); break;
    default: break;
    }
    return SizeByType(array, index, true);
}

void CwlioApp::CommSetDone(uint8_t array, uint16_t, const void*, const RegAccess&)
{
    if (array < 100)
        Saved();
}

// Answers reads of the app's own arrays. Two of them do more than read: 254.0 advances the poll
// cycle and 123 builds a new output block.
int CwlioApp::AppGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    if (array == 254)
        return index == 0 ? PollCycle(out, access) : 0;
    if (array == 255)
        return index == 0 ? RegPutValue(out, access, static_cast<uint8_t>(n)) : 0;
    if (array == 201)
        return index < kWlioChannels && n > 0 ? RegPutValue(out, access, m_devices[0].value[index]) : 0;
    if (array == 122) {
        // Counted from 1 here; 122.0 names no device.
        if (index < 1 || index > n)
            return 0;
        return RegPut(out, access, m_devices[index - 1u].ident, kWlioIdentSize);
    }
    const uint32_t per = PerDevice(array, index);
    if (per == 0) {
        *handled = false;
        return 0;
    }
    // Index 386 of array 205 becomes 130: device 1, item 18, which is channel 1, calibration item
    // 2.
    const uint32_t i = array == 205 && index >= 256 ? index - 256u : index;
    const uint32_t d = i / per, k = i % per;
    if (d >= n)
        return 0;
    WlioDevice& dev = m_devices[d];
    auto u8 = [&](uint32_t v) { return RegPutValue(out, access, static_cast<uint8_t>(v)); };
    auto f = [&](float v) { return RegPutValue(out, access, v); };
    const bool polling = dev.file.pollEnable != 0;
    const int ch = static_cast<int>(k);
    const bool working = m_calDevice == static_cast<int>(d);
    switch (array) {
    case 100: {
        CAOData copy = dev.ao;
        float v = 0.0f;
        copy.Item(static_cast<int>(k), &v);
        return f(v);
    }
    case 101:
        return u8(m_aoDevice == static_cast<int>(d) ? m_aoWork.mask : dev.ao.set.mask);
    case 102:
        if (k == 0)
            return f(dev.aoPercent);
        if (k == 1)
            return f(OutputValue(dev));
        return f(dev.ao.Derived(static_cast<int>(k) - 2));
    case 103:
        // Triggers the output write in PollCycle. It reads 0 while polling is off, although the
        // field itself keeps its value.
        return u8(polling ? dev.writePending : 0);
    case 123:
        return BuildOutputBlock(static_cast<uint8_t>(d), out, access);
    case 139: case 140: case 141: case 142: case 143: case 144: case 145: case 146:
        return u8(polling ? (dev.extPending >> (array - 139)) & 1u : 0);
    // The pending bits again under other numbers; PollCycle uses these as triggers for the
    // extended reads.
    case 179: case 180: case 181: case 182: case 183: case 184: case 185: case 186:
        return u8(polling ? (dev.extPending >> (array - 179)) & 1u : 0);
    case 147: case 247:
        return u8(0);
    case 148:
        return u8(dev.extPending != 0 ? 1 : 0);
    case 150:
        return RegPutValue(out, access, dev.lastGood);
    case 151:
        return RegPutValue(out, access, dev.word138);
    case 158:
        return f(dev.cal[ch].refPoints[0]);
    case 159:
        return f(dev.cal[ch].refPoints[4]);
    case 160:
        return u8((dev.di >> (4 + k)) & 1u);
    case 161:
        return u8((dev.file.out47 >> (4 + k)) & 1u);
    case 162:
        return u8((dev.mode >> (4 + k)) & 1u);
    case 163:
        return u8((dev.file.cfgBits >> (4 + k)) & 1u);
    case 164:
        return u8((dev.file.cfgBits >> k) & 1u);
    case 165:
        return u8(k == 0 ? dev.mode & 0x0Fu : dev.file.cfgNibble);
    case 166:
        return u8((dev.file.out03 >> k) & 1u);
    case 167:
        return u8(dev.file.cfgBytes[k]);
    case 168:
        return RegPutValue(out, access, dev.words[k]);
    case 169:
        return RegPutValue(out, access, dev.words[4]);
    case 170: {
        const int32_t v[5] = {static_cast<int32_t>(dev.file.sequence), dev.good, dev.failed,
                              static_cast<int32_t>(dev.file.pollInterval), dev.missed};
        return RegPutValue(out, access, v[k]);
    }
    case 171:
        return RegPutValue(out, access, dev.deltas[k]);
    case 172:
        return RegPutValue(out, access, static_cast<int32_t>(dev.counters[k]));
    case 193: case 194: case 195: {
        uint8_t any = 0;
        // Set if at least one of the four option bytes has this bit.
        for (uint8_t o : dev.file.options)
            any |= static_cast<uint8_t>((o >> (array - 193)) & 1u);
        return u8(any);
    }
    case 196: case 197: case 198: case 199:
        return u8(dev.file.options[array - 196]);
    case 200:
        return u8(dev.file.address);
    case 202: case 203:
        return u8(dev.file.pollEnable);
    case 204:
        return f(dev.raw[ch]);
    case 205:
        if (index < 256) {
            AIStruct a{};
            a.value = dev.value[ch];
            // Bit 0 is set after a good request, bit 15 when the status flag is 1.
            const uint16_t status =
                static_cast<uint16_t>((dev.lastResult == 0 ? 1 : 0) | (dev.file.statusFlag == 1 ? 0x8000 : 0));
            std::memcpy(&a.flag, &status, 2);
            return RegPutValue(out, access, a);
        }
        [[fallthrough]];
    case 209: {
        const int c = static_cast<int>(k / 16), item = static_cast<int>(k % 16);
        if (c >= kWlioChannels)
            return 0;
        // While a channel is being calibrated the entered points are shown instead of those in
        // use. Items 0 and 1 both read point 1, and items above 6 read 0.
        const MpCalRecord& r = working && m_calChannel == c ? m_calWork : dev.cal[c];
        float v = 0.0f;
        if (item <= 1)
            v = r.refPoints[0];
        else if (item <= 5)
            v = r.refPoints[item - 1];
        else if (item == 6)
            v = r.zeroShift;
        return f(v);
    }
    case 206:
        return u8(dev.lastResult);
    case 207:
        return u8(dev.file.statusFlag);
    case 208:
        return u8(dev.file.unitsFlag);
    case 210:
        return f(k / 5 < kWlioChannels ? dev.cal[k / 5].rawPoints[k % 5] : 0.0f);
    case 211: {
        const MpCalSegment& s = dev.cal[k / 8].segments[k & 3];
        // Four offsets, then four slopes for each channel: item 13 is the slope of segment 1 on
        // channel 1.
        return f((k & 4) ? s.slope : s.offset);
    }
    case 212: {
        uint16_t state = dev.cal[ch].state;
        if (working && m_calChannel == ch)
            state = static_cast<uint16_t>(m_calFlags | (m_calWork.state & ~0x3Fu));
        // During a calibration the low six bits show which points have been entered.
        return RegPutValue(out, access, state);
    }
    case 213:
        return RegPutValue(out, access, static_cast<uint16_t>(dev.ao.set.mask));
    case 214:
        return RegPut(out, access, dev.file.name, 65);
    case 216:
        return u8((dev.cal[ch].state & kCalMultiPoint) ? 1 : 0);
    case 217: case 218: case 219: case 220:
        return u8(dev.file.options[array - 217] & 1u);
    case 221: case 222: case 223: case 224:
        return u8((dev.file.options[array - 221] >> 1) & 1u);
    case 225: case 226: case 227: case 228:
        return u8((dev.file.options[array - 225] >> 2) & 1u);
    case 229: case 230: case 231: case 232: case 233: case 234: case 235: case 236:
        return RegPutValue(out, access, dev.file.extTime[array - 229]);
    case 237:
        return RegPutValue(out, access, dev.calSource);
    case 239: case 240: case 241: case 242: case 243: case 244: case 245: case 246:
        return u8(polling ? (dev.file.extConfigured >> (array - 239)) & 1u : 0);
    default:
        // Arrays only written here.
        *handled = false;
        return 0;
    }
}

// Returns the number of bytes taken, 0 for a refusal. The protocol delivers replies through the
// same path that other writers use, so both kinds of array meet in the switch.
int CwlioApp::AppSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    if (array == 254 || array == 201)
        return 0;
    if (array == 255) {
        if (index != 0 || access.size < 1 || !InitDevices(In<uint8_t>(in)))
            return 0;
        Saved();
        return 1;
    }
    const uint32_t per = PerDevice(array, index);
    if (per == 0 && array != 122) {
        *handled = false;
        return 0;
    }
    // The values in the lower part are calculated and cannot be set. The subtraction of 256 below
    // relies on this return.
    if (array == 205 && index < 256)
        return 0;
    const int size = RegisterSize(array, index);
    // The input must hold at least the whole item. The name, array 214, may be shorter.
    if (size <= 0 || access.size < static_cast<uint32_t>(array == 214 ? 1 : size))
        return 0;
    const uint32_t i = array == 205 ? index - 256u : index;
    // Identification blocks are stored by the index PollCycle put in the request, which counts
    // from 0.
    const uint32_t d = array == 122 ? index : i / per;
    const uint32_t k = array == 122 ? 0 : i % per;
    if (d >= n)
        return 0;
    WlioDevice& dev = m_devices[d];
    const uint8_t dd = static_cast<uint8_t>(d);
    const uint8_t b = In<uint8_t>(in);
    // Read as a float just for the float arrays, so that a shorter item is not read past its end.
    const float v = array == 100 || array == 102 || array == 125 || array == 126 || (array >= 131 && array <= 136) ||
                            array == 158 || array == 159 || array == 204 || array == 205 || array == 209
                        ? In<float>(in)
                        : 0.0f;
    auto setBit = [](uint8_t& field, uint32_t bit, bool on) {
        field = static_cast<uint8_t>(on ? field | (1u << bit) : field & ~(1u << bit));
    };
    const int ch = static_cast<int>(k);
    switch (array) {
    case 100:
        return OutputCalCommand(dd, static_cast<int>(k), v);
    case 102:
        if (k > 1)
            return 0;
        // Item 1 is in engineering units and is turned into per cent first. With a low end of 50
        // and 0.5 per cent per unit, 150 gives 50 per cent.
        if (!SetOutputPercent(dev, k == 0 ? v : (v - dev.ao.set.engLowDerived) * dev.ao.set.percentPerUnit))
            return 0;
        return 4;
    case 103:
        dev.writePending = b;
        return 1;
    case 122:
        std::memcpy(dev.ident, in, kWlioIdentSize);
        return kWlioIdentSize;
    case 124: {
        WlioInputBlock block{};
        std::memcpy(&block, in, sizeof block);
        return InputBlock(dd, block);
    }
    case 125: case 126:
        // A zero shift is a difference, so it takes the factor 1.8 without the 32.
        dev.reportedZero[array - 125] = dev.file.unitsFlag ? v : v * 1.8f;
        return 4;
    case 127: case 128: case 129: case 130:
        std::memcpy(&dev.reportedSet[array - 127], in, sizeof(WlioCalSet));
        return sizeof(WlioCalSet);
    case 131: case 132: case 133: case 134: case 135: case 136:
        dev.reportedAo[array - 131] = v;
        return 4;
    case 138: {
        const uint16_t w = In<uint16_t>(in);
        dev.word138 = w;
        dev.file.unitsFlag = w & 1u;
        return 2;
    }
    case 139: case 140: case 141: case 142: case 143: case 144: case 145: case 146: {
        const uint16_t bit = static_cast<uint16_t>(1u << (array - 139));
        if (b != 0) {
            // The first read to become pending wipes the identification. PollCycle then asks for
            // it again, and PollResult drops the reads if the number is below 5.
            if (dev.extPending == 0)
                std::memset(dev.ident, 0, kWlioIdentSize);
            dev.extPending |= bit;
        } else {
            dev.extPending = static_cast<uint16_t>(dev.extPending & ~bit);
        }
        return 1;
    }
    case 147:
        if (b != 0) {
            if (dev.extPending == 0)
                std::memset(dev.ident, 0, kWlioIdentSize);
            dev.extPending |= 0xFF;
        } else {
            dev.extPending = 0;
        }
        return 1;
    case 158:
        return InputCalCommand(dd, ch, 1, v, 1);
    case 159: {
        // Taken before the next command adds the bit of point 5. A value of 1 or 17 shows that
        // point 1 had already been entered.
        const uint8_t before = static_cast<uint8_t>(m_calDevice == static_cast<int>(d) && m_calChannel == ch
                                                        ? m_calFlags
                                                        : 0);
        if (InputCalCommand(dd, ch, 5, v, 2) == 0)
            return 0;
        if ((before | 16) != 17 && d < m_devices.size()) {
            const float first = m_devices[d].cal[ch].rawPoints[0];
            InputCalCommand(dd, ch, 1, first, 1);
        }
        return InputCalCommand(dd, ch, 15, 0.0f, 0);
    }
    case 161:
        setBit(dev.file.out47, 4 + k, b != 0);
        dev.flags[0] = 255;
        Saved();
        return 1;
    case 162:
        setBit(dev.mode, 4 + k, b != 0);
        // Marks the bit as changed here. It makes PollCycle write the block and stops InputBlock
        // from restoring the device's older value before then.
        dev.flags[1] = static_cast<uint8_t>(dev.flags[1] | (1u << k));
        return 1;
    case 163: case 164:
        setBit(dev.file.cfgBits, (array == 163 ? 4 : 0) + k, b != 0);
        if (array == 163)
            dev.flags[1] = static_cast<uint8_t>(dev.flags[1] | (1u << k));
        else
            dev.flags[0] = 255;
        Saved();
        return 1;
    case 165:
        if (k == 0) {
            dev.mode = static_cast<uint8_t>((dev.mode & 0xF0) | (b & 0x0F));
            dev.flags[1] |= 0x10;
            return 1;
        }
        dev.file.cfgNibble = b;
        dev.flags[0] = 255;
        Saved();
        return 1;
    case 166:
        setBit(dev.file.out03, k, b != 0);
        dev.flags[0] = 255;
        Saved();
        return 1;
    case 167:
        dev.file.cfgBytes[k] = b;
        dev.flags[0] = 255;
        Saved();
        return 1;
    case 168:
        dev.words[k] = In<uint16_t>(in);
        dev.flags[2] = static_cast<uint8_t>(dev.flags[2] | (1u << k));
        // Setting a word also turns on the mode bit that belongs to it.
        setBit(dev.mode, 4 + k, true);
        return 2;
    case 169:
        dev.words[4] = In<uint16_t>(in);
        dev.flags[2] |= 0x10;
        // Both items share word 4 and differ in the lower mode nibble: item 0 selects 3, item 1
        // selects 12.
        dev.mode = static_cast<uint8_t>((dev.mode & 0xF0) | (k == 0 ? 3 : 12));
        return 2;
    case 170: {
        const int32_t w = In<int32_t>(in);
        switch (k) {
        case 1: dev.good = w; break;
        case 2: dev.failed = w; break;
        case 3:
            // A zero or negative interval is refused. Item 0, the sequence, cannot be set and
            // falls to the default.
            if (w <= 0)
                return 0;
            dev.file.pollInterval = static_cast<uint32_t>(w);
            break;
        case 4: dev.missed = w; break;
        default: return 0;
        }
        Saved();
        return 4;
    }
    case 196: case 197: case 198: case 199:
        dev.file.options[array - 196] = b;
        Saved();
        return 1;
    case 200:
        dev.file.address = b;
        // A new address may reach a different device, so it must identify itself again and the
        // counters start from 0.
        dev.identDone = false;
        dev.good = dev.failed = dev.missed = 0;
        Saved();
        return 1;
    case 202:
        dev.file.pollEnable = b;
        SaveDeviceConfig(dd);
        return 1;
    case 204:
        dev.raw[ch] = v;
        return 4;
    case 205: case 209: {
        const int c = static_cast<int>(k / 16);
        if (c >= kWlioChannels)
            return 0;
        return InputCalCommand(dd, c, static_cast<int>(k % 16), v, 0);
    }
    case 206:
        PollResult(dd, b);
        return 1;
    case 207: case 208:
        (array == 207 ? dev.file.statusFlag : dev.file.unitsFlag) = b;
        SaveDeviceConfig(dd);
        return 1;
    case 212: case 216: {
        uint16_t state = In<uint16_t>(in);
        if (array == 216) {
            const uint16_t cur = dev.cal[ch].state;
            // Array 216 is the yes-or-no form of 212. Asking for the state already in force, or
            // while point bits are set, changes nothing and still counts as success.
            state = b == 1 ? kCalMultiPoint : kCalDefault;
            if ((cur & state) || (cur & kCalPointBits))
                return 1;
        }
        if (state != kCalMultiPoint && state != kCalDefault)
            return 0;
        const MpCalRecord before = dev.cal[ch];
        // Choosing the default leaves the file alone, so a later switch to multi-point brings the
        // stored curve back. LoadInputCal falls back to the default if that file is not usable.
        if (state == kCalMultiPoint)
            LoadInputCal(dev, dd, ch);
        else
            dev.cal[ch] = DefaultInputCal();
        if (m_calDevice == static_cast<int>(d) && m_calChannel == ch)
            m_calDevice = m_calChannel = -1;
        ComputeValues(dev);
        const MpCalRecord after = dev.cal[ch];
        Saved();
        SendCalEvent(dd, ch, before, after);
        return array == 212 ? 2 : 1;
    }
    case 213: {
        const uint16_t state = In<uint16_t>(in);
        // The idle mask reloads the stored scaling and 0 selects the defaults; other values are
        // refused. The output keeps its percentage and gets new counts.
        if (state == kAOMaskIdle)
            LoadOutputCal(dev, dd);
        else if (state == 0)
            dev.ao.SetDefaults();
        else
            return 0;
        if (m_aoDevice == static_cast<int>(d))
            m_aoDevice = -1;
        SetOutputPercent(dev, dev.aoPercent);
        Saved();
        return 2;
    }
    case 214: {
        // At most 64 bytes are copied, which leaves the last of the 65 for the terminator.
        const uint32_t len = std::min<uint32_t>(access.size, 64);
        std::memset(dev.file.name, 0, sizeof dev.file.name);
        std::memcpy(dev.file.name, in, len);
        dev.file.name[64] = 0;
        SaveDeviceConfig(dd);
        return static_cast<int>(access.size < 65 ? access.size : 65);
    }
    // Accepted without effect: these times are set by PollResult when a read completes.
    case 229: case 230: case 231: case 232: case 233: case 234: case 235: case 236:
        return 4;
    case 239: case 240: case 241: case 242: case 243: case 244: case 245: case 246: {
        const uint16_t bit = static_cast<uint16_t>(1u << (array - 239));
        dev.file.extConfigured = static_cast<uint16_t>(b ? dev.file.extConfigured | bit : dev.file.extConfigured & ~bit);
        Saved();
        return 1;
    }
    case 247:
        dev.file.extConfigured = static_cast<uint16_t>(b ? dev.file.extConfigured | 0xFF : 0);
        Saved();
        return 1;
    default:
        // Read-only here: refused.
        return 0;
    }
}
