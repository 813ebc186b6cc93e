/*
 * Serves Coriolis transmitters as app registers: the array number picks a device, its main or user
 * map and a part, and RegisterGet and RegisterSet pass the access on to the map, statistics,
 * control or management handlers. Those handlers expect the app lock to be held and DeviceAt to
 * have accepted the device. Changed settings mark the device or m_cfgDirty, and m_writeScheduled
 * lets one delayed WriteConfig gather several changes. WriteConfig copies what is marked under the
 * lock and writes the files afterwards. Initialize runs the other way: device count, device
 * objects, their files, the protocol, then the first requests.
 */
#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace Coriolis {

namespace {

constexpr uint32_t kPartNumber = 2105109;
constexpr uint32_t kRevision = 1;
// Body of CorData.dat: the request block followed by the statistics. WriteCorData and ReadCorData
// copy both with no length test, so their sizes together must not exceed this number.
constexpr uint32_t kCorDataBytes = 52;
constexpr uint32_t kStructLimit = 8192;
// Names of user map items are cut to this many characters, both when SetManage adds one and when
// ReadDeviceFiles loads one.
constexpr uint32_t kUserNameLimit = 24;
constexpr uint32_t kManageNameSize = 65;

std::atomic<ClockFn> g_clock{nullptr};

// Array a -> device index, main map, units digit; false for other arrays.
bool DecodeArray(uint8_t a, uint8_t* d, bool* main, uint8_t* part)
{
    // Arrays 10..89 address user maps and 110..189 main maps: 23 gives device 1, user map, part 3,
    // and 123 gives the same device and part in the main map. 100..109 are not reduced by 100 and
    // fail the range test, which leaves 101 and 107 free for app-wide registers.
    uint32_t v = a;
    *main = v >= 110;
    if (*main)
        v -= 100;
    if (v < 10 || v > 89)
        return false;
    *d = static_cast<uint8_t>(v / 10 - 1);
    *part = static_cast<uint8_t>(v % 10);
    return true;
}

// Takes the widest unsigned value that fits, so a size of 3 reads two bytes and a size of 8 the
// first four. The pointer is not tested; RegisterSet turns null away before it calls this.
uint32_t ValueFrom(const void* in, uint32_t size)
{
    if (size >= 4) return ValueAt<uint32_t>(in);
    if (size >= 2) return ValueAt<uint16_t>(in);
    if (size >= 1) return ValueAt<uint8_t>(in);
    return 0;
}

}  // namespace

void SetClock(ClockFn fn) { g_clock.store(fn); }

uint32_t NowMs()
{
    // The pointer is loaded once into a local, so a SetClock(nullptr) from another thread between
    // test and call cannot lead to a call through null.
    const ClockFn fn = g_clock.load();
    return fn != nullptr ? fn() : OSAL_get_time_ms();
}

CCorDataApp::CCorDataApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    m_type = kType;
    m_version = kVersion;
    // Must come before MakeAppDir, which takes m_instance. A directory that is already set is
    // kept.
    AssignInstance();
    m_configFile = "\\CorComm.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("COR", m_instance, rowText65);
}

CCorDataApp::~CCorDataApp()
{
    AppLockHold lock(this);
    m_devices.clear();
    m_requests.clear();
    // An area of 0 means that none is held, so there is nothing to give back.
    if (m_current.area != 0)
        MbhAreaRelease(m_current.area);
}

int CCorDataApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

// ---- Devices ------------------------------------------------------------------------------------

void CCorDataApp::ReportIndexProblem(uint8_t d, uint8_t array, uint16_t index)
{
    // Every problem is counted, but only some are printed: after a report at 10 errors the next
    // comes at 100. The largest count still multiplied is 0x19999998, whose tenfold fits in 32
    // bits; from 0x19999999 on the threshold is pinned to the maximum instead of risking a wrap to
    // a small number.
    ++m_indexErrors;
    if (m_indexErrors < m_nextReport)
        return;
    // Thinned: each report waits for ten times as many errors as the last.
    m_nextReport = m_indexErrors >= 0x19999999u ? 0xFFFFFFFFu : m_indexErrors * 10;
    QX_LOCATION();
    PrintDebugString("%d app[%d] Attempted device[%d] index problem. (array[%d].reg[%d]", m_indexErrors, m_appNo, d,
                     array, index);
}

// Tests the vector and the pointer besides the count, because ReadCorData sets m_count from the
// file before Initialize has made the objects. The result may be used only while the app lock is
// held, since RemoveLastDevice frees the object.
Device* CCorDataApp::DeviceAt(uint8_t d, uint8_t array, uint16_t index)
{
    if (d >= m_count || d >= m_devices.size() || !m_devices[d]) {
        ReportIndexProblem(d, array, index);
        return nullptr;
    }
    return m_devices[d].get();
}

// DirtyDevice replaces any level, while the others only fill an empty mark: DirtyUser followed by
// DirtyDevice ends as DirtyDevice, and so does the reverse order. WriteConfig sets the mark back
// to DirtyNone.
void CCorDataApp::MarkDirty(Device& dev, uint8_t level)
{
    // Levels name what changed; every level writes all the device's files,
    // so a later change of one kind never hides an earlier of another.
    if (dev.state.dirty == DirtyNone || level == DirtyDevice)
        dev.state.dirty = level;
}

// Clears the main map first, so all values it held are lost; anything to be kept must be stored
// after this call. A kind other than Kind1 and Kind2 leaves the map empty.
void CCorDataApp::LoadKind(Device& dev, uint8_t kind)
{
    dev.cfg.kind = kind;
    dev.main.Clear();
    if (kind == Kind1)
        dev.main.LoadRanges(kCorKind1Ranges, 16);
    else if (kind == Kind2)
        dev.main.LoadRanges(kCorKind2Ranges, 26);
}

// Address 0 and a full device list are ignored without a report. The new device takes the next
// index, and its DirtyDevice mark makes the next WriteConfig create its files.
void CCorDataApp::AddDevice(uint8_t address)
{
    if (address == 0 || m_count >= kMaxDevices)
        return;
    auto dev = std::make_unique<Device>();
    dev->cfg.address = address;
    dev->cfg.failureLimit = 10;
    dev->cfg.retrySeconds = 60;
    // The highest value stands for no time measured yet, since a running minimum has to start
    // above every real time.
    dev->data.minMs = 0xFFFFFFFFu;
    dev->data.ident = kUnknownIdent;
    // Detection is switched on for a device with a real address; 255 leaves it off.
    dev->state.detect = address != 255 ? 1 : 0;
    dev->state.dirty = DirtyDevice;
    // The vector grows only when needed: RemoveLastDevice empties an element but does not shrink
    // the vector, so that element is used again here.
    if (m_devices.size() <= m_count)
        m_devices.resize(m_count + 1);
    m_devices[m_count] = std::move(dev);
    ++m_count;
    m_cfgDirty = true;
}

// Only the last device can go, because arrays, requests and file names all use the index and the
// remaining devices must keep theirs.
void CCorDataApp::RemoveLastDevice()
{
    if (m_count == 0)
        return;
    const uint8_t d = static_cast<uint8_t>(m_count - 1);
    for (const char* suffix : {".cfg", ".dat", ".map", "-user.map"}) {
        const std::string path = DeviceFile(d, suffix);
        if (!path.empty())
            FileDelete(path.c_str());
    }
    // Requests carry the device index, so those left behind would be applied to whichever device
    // is added next under the same index.
    m_requests.erase(std::remove_if(m_requests.begin(), m_requests.end(),
                                    [d](const CorRequestItem& r) { return r.device == d; }),
                     m_requests.end());
    if (d < m_devices.size())
        m_devices[d].reset();
    m_count = d;
    if (m_currentDevice >= m_count)
        m_currentDevice = 0;
    // The device count in CorData.cfg is now out of date; this mark makes WriteConfig store the
    // new one.
    m_cfgDirty = true;
}

// Clears the app's counters and the counters and times of each device. The last result and the
// start time stay, and the minimum goes back to its highest value rather than to 0.
void CCorDataApp::ResetStatistics()
{
    std::memset(m_stats, 0, sizeof m_stats);
    for (uint8_t d = 0; d < m_count && d < m_devices.size(); ++d) {
        if (!m_devices[d])
            continue;
        DeviceData& x = m_devices[d]->data;
        x.consecutive = x.good = x.failures = x.late = 0;
        x.lastMs = x.maxMs = x.lastMs2 = x.totalMs = x.averageMs = 0;
        x.minMs = 0xFFFFFFFFu;
    }
}

uint8_t CCorDataApp::DeviceCount()
{
    AppLockHold lock(this);
    return m_count;
}

// This and the next two getters return copies made under the lock, so the caller holds nothing
// that can change or be freed. An index without a device gives a default object.
DeviceConfig CCorDataApp::Config(uint8_t d)
{
    AppLockHold lock(this);
    return d < m_count && m_devices[d] ? m_devices[d]->cfg : DeviceConfig{};
}

DeviceState CCorDataApp::StateOf(uint8_t d)
{
    AppLockHold lock(this);
    return d < m_count && m_devices[d] ? m_devices[d]->state : DeviceState{};
}

DeviceData CCorDataApp::DataOf(uint8_t d)
{
    AppLockHold lock(this);
    return d < m_count && m_devices[d] ? m_devices[d]->data : DeviceData{};
}

MbhBlockSpec CCorDataApp::InheritedBlock()
{
    AppLockHold lock(this);
    return m_inherited;
}

size_t CCorDataApp::PendingRequests()
{
    AppLockHold lock(this);
    return m_requests.size();
}

// ---- Registers ----------------------------------------------------------------------------------

int CCorDataApp::RegisterType(uint8_t array, uint16_t index)
{
    if (array == kPointerArray)
        return RegTypePointer;
    if (array == 101)
        return index == 0 ? RegTypeUCHAR : RegTypeUINT;
    if (array == 107)
        return RegTypeULONG;
    uint8_t d = 0, part = 0;
    bool main = false;
    if (!DecodeArray(array, &d, &main, &part))
        return CcommApp::RegisterType(array, index);
    // For parts 1 to 6 the digit is also the value type in the register map. The one-byte types 1
    // and 2 are shown to callers as 16-bit values, which is why they fall under the default.
    switch (part) {
    case 4: case 7: return RegTypeULONG;
    case 5: return RegTypeFLOAT;
    case 6: return RegTypeDOUBLE;
    case 9: return RegTypeSTRUCT;
    default: return RegTypeUINT;
    }
}

int CCorDataApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == kPointerArray)
        return static_cast<int>(sizeof(MbhBlockSpec));
    if (array == 101)
        return index == 0 ? 1 : 2;
    if (array == 107)
        return 4;
    uint8_t d = 0, part = 0;
    bool main = false;
    if (!DecodeArray(array, &d, &main, &part))
        return CcommApp::RegisterSize(array, index);
    switch (part) {
    case 4: case 5: case 7: return 4;
    case 6: return 8;
    case 9: {
        AppLockHold lock(this);
        if (d >= m_count || !m_devices[d])
            return 0;
        // Both maps are counted whichever of the two arrays is asked, so a device with empty maps
        // gives 24 + 24 = 48 bytes. The lock is needed because a register write can change the
        // maps meanwhile.
        const uint32_t n = m_devices[d]->main.SerializedSize() + m_devices[d]->user.SerializedSize();
        return static_cast<int>(std::min(n, kStructLimit));
    }
    default: return 2;
    }
}

int CCorDataApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this);
    if (array == kPointerArray) {
        // The pointer array is how the app polls itself: reading register 0 hands out the next
        // request. A host is refused, as its read would take a request out of that sequence.
        if (access.FromHost() || index != 0)
            return 0;
        return NextRequest(out, access);
    }
    if (array == 101)
        return index == 0 ? RegPutValue(out, access, m_count) : 0;
    if (array == 107)
        return index < StatCount ? RegPutValue(out, access, m_stats[index]) : 0;
    uint8_t d = 0, part = 0;
    bool main = false;
    if (!DecodeArray(array, &d, &main, &part))
        return CcommApp::RegisterGet(array, index, out, access);
    // The shared word belongs to the app, so it is answered before DeviceAt and can be read
    // through a device number that has no device.
    if (part == PartShared)
        return RegPutValue(out, access, m_sharedWord);
    Device* dev = DeviceAt(d, array, index);
    if (dev == nullptr)
        return 0;
    if (part >= 1 && part <= 6)
        return GetMapValue(*dev, main, part, index, out, access);
    if (main && part == PartStats)
        return GetStat(*dev, index, out, access);
    if (main && part == PartControl)
        return GetControl(*dev, index, out, access);
    if (!main && part == PartManage)
        return GetManage(*dev, index, out, access);
    return 0;
}

int CCorDataApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Arrays of the base class are finished here, before the lock is taken. They do not touch
    // m_writeScheduled, so each successful set asks for its own write after a delay of 250.
    if (array != 101 && array != 107 && array != kPointerArray) {
        uint8_t d = 0, part = 0;
        bool main = false;
        if (!DecodeArray(array, &d, &main, &part)) {
            const int r = CcommApp::RegisterSet(array, index, in, access);
            if (r > 0 && !ScheduleWriteCfg(this, 250))
                PrintDebugString("Failed to schedule write\n");
            return r;
        }
    }
    if (in == nullptr || access.size == 0)
        return 0;
    int taken = 0;
    bool schedule = false;
    {
        AppLockHold lock(this);
        const uint32_t size = access.size;
        const uint32_t v = ValueFrom(in, size);
        uint8_t d = 0, part = 0;
        bool main = false;
        if (array == kPointerArray) {
            return 0;
        } else if (array == 101) {
            if (index == 1 || index == 2) {
                // A nonzero write to register 1 adds a device with that address and one to
                // register 2 removes the last device; 0 in either only creates missing objects.
                // The address is cut to its low byte, so 0x0105 adds address 5. The write counts
                // as taken even if the device list did not change.
                if (v == 0) {
                    // Objects of stored devices that lack one.
                    for (uint8_t k = 0; k < m_count; ++k)
                        if (k < m_devices.size() && !m_devices[k])
                            m_devices[k] = std::make_unique<Device>();
                } else if (index == 1) {
                    AddDevice(static_cast<uint8_t>(v));
                } else {
                    RemoveLastDevice();
                }
                taken = static_cast<int>(std::min<uint32_t>(size, 2));
            } else if (index == 3) {
                if ((v & 0xFFFF) == 1)
                    ResetStatistics();
                taken = static_cast<int>(std::min<uint32_t>(size, 2));
            }
        } else if (array == 107) {
            // Statistics are stored as whole 32-bit values, so a shorter write is refused instead
            // of being widened.
            if (index < StatCount && size >= 4) {
                m_stats[index] = v;
                taken = 4;
            }
        } else if (DecodeArray(array, &d, &main, &part)) {
            if (part == PartShared) {
                m_sharedWord = static_cast<uint16_t>(v);
                taken = static_cast<int>(std::min<uint32_t>(size, 2));
            } else if (DeviceAt(d, array, index) != nullptr) {
                // DeviceAt has just accepted d, and the setters below depend on it: they use
                // m_devices[d] directly. Each returns what it took, and 0 means refused.
                if (part >= 1 && part <= 6)
                    taken = SetMapValue(d, main, part, index, in, size);
                else if (main && part == PartStats)
                    taken = SetStat(d, index, v) ? static_cast<int>(std::min<uint32_t>(size, 4)) : 0;
                else if (main && part == PartControl)
                    taken = SetControl(d, index, v) ? static_cast<int>(std::min<uint32_t>(size, 2)) : 0;
                else if (!main && part == PartControl && index == 0)
                    taken = Queue(d, static_cast<uint16_t>(v), true, true) ? 2 : 0;
                else if (!main && part == PartManage)
                    taken = SetManage(d, index, static_cast<const uint8_t*>(in), size);
            }
        }
        // Only an accepted set looks for changes to save. With a write already pending nothing
        // more is scheduled, so a burst of sets ends in one WriteConfig, which clears
        // m_writeScheduled again.
        if (taken > 0) {
            bool dirty = m_cfgDirty;
            for (uint8_t k = 0; k < m_count && !dirty; ++k)
                dirty = m_devices[k] && m_devices[k]->state.dirty != DirtyNone;
            if (dirty && !m_writeScheduled) {
                m_writeScheduled = true;
                schedule = true;
            }
        }
    }
    // The decision was made under the lock, but the call waits until it is released.
    if (schedule && !ScheduleWriteCfg(this, 1000))
        PrintDebugString("Failed to schedule write\n");
    return taken;
}

int CCorDataApp::GetMapValue(Device& dev, bool main, uint8_t type, uint16_t reg, void* out, const RegAccess& access)
{
    CorDataRegisterMap& map = main ? dev.main : dev.user;
    if (type >= 4 && (reg & 1) == 0)
        return 0;  // 32- and 64-bit values sit at odd registers
    const auto& listed = map.ListedRegisters();
    // A register must be typed or listed to be readable. Without this test GetTypedValue would add
    // every number a caller probes. The search relies on the listed registers being in ascending
    // order.
    if (map.GetType(reg) == 0 && !std::binary_search(listed.begin(), listed.end(), reg))
        return 0;
    // A read can change the map: a listed register, or one held with another type, is made anew
    // with the type asked for and gives 0. Reading a type 3 register through part 5 therefore
    // drops its old value.
    const uint8_t* slot = map.GetTypedValue(reg, type);
    if (slot == nullptr)
        return 0;
    switch (type) {
    case 1: case 2: return RegPutValue(out, access, static_cast<uint16_t>(slot[0]));
    case 3: return RegPutValue(out, access, ValueAt<uint16_t>(slot));
    case 4: return RegPutValue(out, access, ValueAt<uint32_t>(slot));
    case 5: return RegPutValue(out, access, ValueAt<float>(slot));
    default: return RegPutValue(out, access, ValueAt<double>(slot));
    }
}

int CCorDataApp::SetMapValue(uint8_t d, bool main, uint8_t type, uint16_t reg, const void* in, uint32_t size)
{
    Device& dev = *m_devices[d];
    if (type >= 4 && (reg & 1) == 0)
        return 0;
    // Types 1 to 3 travel as 16 bits, though a single byte is also accepted for them: 0x12 written
    // to a type 3 register is stored as 0x0012. Wider types need all their bytes.
    const uint32_t width = type == 6 ? 8 : type >= 4 ? 4 : 2;
    if (size < width && !(width == 2 && size == 1))
        return 0;
    uint8_t bytes[8] = {};
    // Types 1 and 2 keep only the low byte, so a 16-bit write of 0x1234 stores 0x34.
    if (type <= 2) {
        bytes[0] = static_cast<uint8_t>(ValueFrom(in, size));
    } else if (type == 3) {
        const uint16_t w = static_cast<uint16_t>(ValueFrom(in, size));
        std::memcpy(bytes, &w, 2);
    } else {
        std::memcpy(bytes, in, width);
    }
    // Unlike a read, a write needs no existing register: GetTypedValue creates it, or changes its
    // type, before the bytes are copied.
    auto store = [&](CorDataRegisterMap& map) {
        uint8_t* slot = map.GetTypedValue(reg, type);
        if (slot != nullptr)
            std::memcpy(slot, bytes, CorTypeWidth(type));
    };
    if (main) {
        store(dev.main);
        // On kind 1 the value slot two places of two registers after the marker's index is
        // special: with index 3 this is register kSlotValues + 8. Its low 16 bits are cleared
        // after storing, so 0x3F9D70A4 is kept as 0x3F9D0000.
        if (dev.cfg.kind == Kind1 && reg == kSlotValues + 2 + 2 * dev.cfg.markerIndex) {
            uint8_t* slot = dev.main.GetValue(reg);
            if (slot != nullptr) {
                const uint32_t kept = ValueAt<uint32_t>(slot) & 0xFFFF0000u;
                std::memcpy(slot, &kept, 4);
            }
        }
        // Runs after the store and the clearing above, so the map already holds the final value
        // when these two look at the register.
        ForwardSlotValue(dev, reg);
        NoteResetWrite(dev, reg);
    } else {
        store(dev.user);
        // A value written to the user map is mirrored only where the main map has a typed
        // register. If its type there differs, the store changes it to the written type.
        if (dev.main.GetType(reg) != 0)
            store(dev.main);
    }
    // A 16-bit value reports 1 or 2 bytes as given; wider types report their own width even when
    // the caller offered more.
    return static_cast<int>(width == 2 ? std::min<uint32_t>(size, 2) : width);
}

int CCorDataApp::GetStat(Device& dev, uint16_t item, void* out, const RegAccess& access)
{
    const DeviceData& x = dev.data;
    uint32_t v = 0;
    switch (item) {
    case 0: v = x.result; break;
    case 1: v = dev.cfg.failureLimit; break;
    case 2: v = dev.cfg.retrySeconds; break;
    case 3: v = x.good; break;
    case 4: v = x.failures; break;
    case 5: v = x.late; break;
    case 6: v = x.startMs; break;
    case 7: v = x.lastMs; break;
    case 8: v = x.minMs; break;
    case 9: v = x.maxMs; break;
    case 10: v = x.lastMs2; break;
    case 11: v = x.totalMs; break;
    case 12: v = x.averageMs; break;
    case 13: v = kAddressCommand; break;
    case 14: v = dev.state.serial; break;
    case 15: v = dev.state.newAddress; break;
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

// Items match GetStat except 13, a constant that cannot be written. Only the two limits mark the
// device for saving; the counters and times reach the .dat file with the next write that something
// else causes.
int CCorDataApp::SetStat(uint8_t d, uint16_t item, uint32_t v)
{
    Device& dev = *m_devices[d];
    DeviceData& x = dev.data;
    switch (item) {
    // Writing the result is an event, not a plain store: HandleResult processes the outcome of a
    // request for this device.
    case 0: HandleResult(d, v); return 1;
    case 1: dev.cfg.failureLimit = v; MarkDirty(dev, DirtyDevice); return 1;
    case 2: dev.cfg.retrySeconds = v; MarkDirty(dev, DirtyDevice); return 1;
    case 3: x.good = v; return 1;
    case 4: x.failures = v; return 1;
    case 5: x.late = v; return 1;
    case 6: x.startMs = v; return 1;
    case 7: x.lastMs = v; return 1;
    case 8: x.minMs = v; return 1;
    case 9: x.maxMs = v; return 1;
    case 10: x.lastMs2 = v; return 1;
    case 11: x.totalMs = v; return 1;
    case 12: x.averageMs = v; return 1;
    case 14: dev.state.serial = v; return 1;
    case 15:
        // The new address is only noted here together with a flag; the configured address stays as
        // it is until the change is carried out.
        dev.state.newAddress = v;
        dev.state.addressChange = 1;
        return 1;
    default: return 0;
    }
}

int CCorDataApp::GetControl(Device& dev, uint16_t item, void* out, const RegAccess& access)
{
    const DeviceState& s = dev.state;
    uint16_t v = 0;
    switch (item) {
    case 0: case 8: case 13: v = 0; break;
    case 1: v = s.writing; break;
    case 2: v = s.queued; break;
    case 3: v = dev.cfg.kind; break;
    case 4: v = dev.cfg.address; break;
    case 5: v = dev.cfg.state; break;
    case 6: v = dev.cfg.markerIndex; break;
    case 7: v = s.detect; break;
    // Reading this item has a side effect: it clears the count of failures since the cycle. A
    // caller who wants that count must read item 12 first.
    case 9:
        v = s.fullRequested;
        dev.state.failedSinceCycle = 0;
        break;
    case 10: v = dev.data.slotsPresent; break;
    case 11: v = s.verifyFailed; break;
    case 12: v = s.failedSinceCycle; break;
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

int CCorDataApp::SetControl(uint8_t d, uint16_t item, uint32_t v)
{
    Device& dev = *m_devices[d];
    DeviceState& s = dev.state;
    switch (item) {
    case 0:
        // Both marks are set before Queue is asked. If it refuses, the set counts as not taken and
        // schedules nothing, but the marks remain and go out with the next write.
        MarkDirty(dev, DirtyDevice);
        m_cfgDirty = true;
        return Queue(d, static_cast<uint16_t>(v), true, false) ? 1 : 0;
    case 1: s.writing = static_cast<uint16_t>(v); return 1;
    case 2: s.queued = static_cast<uint16_t>(v); return 1;
    // Changes only the stored kind; the main map keeps its present registers. The matching range
    // table is loaded when ReadDeviceFiles runs at the next start.
    case 3: dev.cfg.kind = static_cast<uint8_t>(v); MarkDirty(dev, DirtyDevice); return 1;
    case 4: dev.cfg.address = static_cast<uint8_t>(v); MarkDirty(dev, DirtyDevice); return 1;
    case 5:
        dev.cfg.state = static_cast<uint8_t>(v);
        // Going online starts with a clean failure run and no waiting or slot programming. Any
        // other state resets the last, highest, average and lowest times, but leaves the total and
        // the counters.
        if (v == StateOnline) {
            dev.data.consecutive = 0;
            s.waiting = 0;
            s.programSlots = 0;
        } else {
            dev.data.lastMs = dev.data.maxMs = dev.data.averageMs = 0;
            dev.data.minMs = 0xFFFFFFFFu;
        }
        MarkDirty(dev, DirtyDevice);
        return 1;
    case 6:
        // The index is tested before anything moves, because slot registers are computed from it
        // and a too large one would reach into other registers.
        if (!MarkerIndexValid(v))
            return 0;
        MoveMarkers(d, static_cast<uint8_t>(v));
        return 1;
    case 7: Detect(d, static_cast<uint8_t>(v)); return 1;
    case 8: case 11: return 1;
    case 9:
        if (v == 1)
            s.fullRequested = 1;
        s.failedSinceCycle = 0;
        return 1;
    case 10: dev.data.slotsPresent = static_cast<uint8_t>(v); return 1;
    case 13: return Queue(d, static_cast<uint16_t>(v), false, false) ? 1 : 0;
    default: return 0;
    }
}

int CCorDataApp::GetManage(Device& dev, uint16_t item, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    uint8_t* buffer = static_cast<uint8_t*>(out);
    if (item == 0) {
        // The room is limited to the caller's buffer and to what the map needs; a section that
        // does not fit is written as a size of 0 instead of being cut.
        const uint32_t room = std::min(access.size, dev.user.SerializedSize());
        return static_cast<int>(dev.user.WriteValues(buffer, room));
    }
    if (item == 4)
        return static_cast<int>(dev.user.WriteItems(buffer, access.size));
    return 0;
}

int CCorDataApp::SetManage(uint8_t d, uint16_t item, const uint8_t* in, uint32_t size)
{
    Device& dev = *m_devices[d];
    // The buffer is zeroed and takeName copies at most 64 of its 66 bytes, so the name is
    // terminated even if the input is not. Input that ends before the name leaves it empty.
    char name[kManageNameSize + 1] = {};
    auto takeName = [&](uint32_t at, uint32_t limit) {
        if (size > at)
            std::memcpy(name, in + at, std::min({size - at, limit, kManageNameSize - 1}));
    };
    int taken = 0;
    switch (item) {
    // Input is {u16 register, u8 type, name}; the value starts at zero because none is passed.
    // Items 2 and 3 start with the register too, item 3 with the name right after it.
    case 1:
        if (size < 3)
            return 0;
        takeName(3, kManageNameSize - 1);
        if (in[2] > 6)
            return 0;
        dev.user.SetRegister(ValueAt<uint16_t>(in), in[2], name, nullptr);
        taken = static_cast<int>(size);
        break;
    case 2:
        if (size < 2)
            return 0;
        dev.user.RemoveRegister(d, ValueAt<uint16_t>(in));
        taken = static_cast<int>(size);
        break;
    case 3:
        if (size < 2)
            return 0;
        takeName(2, kManageNameSize - 1);
        dev.user.SetName(ValueAt<uint16_t>(in), name);
        taken = static_cast<int>(size);
        break;
    case 5: case 6: case 7: {
        // {u8 device, u8 type, u16 register, u8 flags, 8-byte value, name}
        constexpr uint32_t kHead = 13;
        if (size < kHead || in[1] > 6)
            return 0;
        const uint16_t reg = ValueAt<uint16_t>(in + 2);
        // Item 5 sets the write-every flag (mode 1), item 6 clears it (mode 0) and item 7 sets
        // write-once (mode 2).
        const uint8_t mode = item == 5 ? 1 : item == 6 ? 0 : 2;
        // The mode only applies to an item that exists. Otherwise a new one is added, with the
        // flags from byte 4, the value from bytes 5 to 12 and the name from byte 13. The device
        // byte at the front is not used; d decides.
        if (!dev.user.SetItemFlags(d, reg, mode)) {
            takeName(kHead, kUserNameLimit);
            dev.user.AddItem(d, in[1], reg, ValueAt<uint64_t>(in + 5), in[4], name);
        }
        taken = static_cast<int>(size);
        break;
    }
    default:
        return 0;
    }
    MarkDirty(dev, DirtyUser);
    return taken;
}

// ---- Files and life cycle -----------------------------------------------------------------------

std::string CCorDataApp::DeviceFile(uint8_t d, const char* suffix) const
{
    char name[32];
    // File names count from 1, so device 0 has \CorDev1.cfg. MakeAppPath can give an empty path,
    // which the callers test before using it.
    std::snprintf(name, sizeof name, "\\CorDev%d%s", d + 1, suffix);
    return MakeAppPath(name);
}

// Takes the device count and the statistics from their files. True when at least one file was read
// to its full stated length; a missing file leaves the present values alone.
bool CCorDataApp::ReadCorData()
{
    bool whole = false;
    uint8_t count = 0;
    uint32_t stats[StatCount] = {};
    bool gotCount = false, gotStats = false;
    auto readFile = [&](const char* file, void* into, uint32_t limit, bool* got) {
        const std::string path = MakeAppPath(file);
        if (path.empty() || !FileExists(path.c_str()))
            return;
        uint32_t stated = 0;
        if (FileRead(path.c_str(), &stated, 4, 0) != 4)
            return;
        // Both files start with a u32 length. It is limited to the size of the target, so a larger
        // stated length cannot overrun it, but such a file then does not count as whole.
        const uint32_t want = std::min(stated, limit);
        std::vector<uint8_t> bytes(limit, 0);
        const uint32_t n = want == 0 ? 0 : FileRead(path.c_str(), bytes.data(), want, 4);
        std::memcpy(into, bytes.data(), std::min(n, limit));
        *got = n > 0;
        whole |= n == stated;
    };
    readFile("\\CorData.cfg", &count, 1, &gotCount);
    uint8_t block[kCorDataBytes] = {};
    readFile("\\CorData.dat", block, kCorDataBytes, &gotStats);
    // The stored request block named the app's slot when it was written;
    // after a slot move it would poll another app, so only the statistics
    // are taken and the block stays the one made from this app's number.
    std::memcpy(stats, block + sizeof(MbhBlockSpec), sizeof stats);
    AppLockHold lock(this);
    // Whatever the file says, the count stays within kMaxDevices, because Initialize makes one
    // object per counted device.
    if (gotCount)
        m_count = std::min<uint8_t>(count, kMaxDevices);
    if (gotStats)
        std::memcpy(m_stats, stats, sizeof m_stats);
    return whole;
}

void CCorDataApp::WriteCorData()
{
    // The first four bytes are the length 1 in little-endian order and the fifth is the device
    // count, as ReadCorData expects.
    uint8_t cfg[5] = {1, 0, 0, 0, 0};
    uint8_t dat[4 + kCorDataBytes] = {};
    {
        AppLockHold lock(this);
        cfg[4] = m_count;
        const uint32_t n = kCorDataBytes;
        std::memcpy(dat, &n, 4);
        std::memcpy(dat + 4, &m_inherited, sizeof m_inherited);
        std::memcpy(dat + 4 + sizeof m_inherited, m_stats, sizeof m_stats);
    }
    AppLockReleased released(this);
    const std::string cfgPath = MakeAppPath("\\CorData.cfg");
    const std::string datPath = MakeAppPath("\\CorData.dat");
    if (!cfgPath.empty())
        FileWriteAtomic(cfgPath.c_str(), cfg, sizeof cfg);
    if (!datPath.empty())
        FileWriteAtomic(datPath.c_str(), dat, sizeof dat);
}

// Without an app config file the CorData files are not read either: the count stays at the 0 set
// by Initialize, which then fills in default settings.
bool CCorDataApp::LoadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    FileClose(f);
    ReadCorData();
    return true;
}

// Restores one device from its four files. The order matters: the kind comes from .cfg and loads
// the main map, and only then can the slot addresses from .map be put into it. The object of d
// must exist.
void CCorDataApp::ReadDeviceFiles(uint8_t d)
{
    Device& dev = *m_devices[d];
    auto readBlock = [&](const char* suffix, void* into, uint32_t size) {
        const std::string path = DeviceFile(d, suffix);
        uint32_t stated = 0;
        if (path.empty() || !FileExists(path.c_str()) || FileRead(path.c_str(), &stated, 4, 0) != 4)
            return;
        std::vector<uint8_t> bytes(size, 0);
        // A file shorter than the struct overwrites only its first n bytes, so fields past them
        // keep the values the object was made with.
        const uint32_t n = FileRead(path.c_str(), bytes.data(), std::min(stated, size), 4);
        std::memcpy(into, bytes.data(), n);
    };
    readBlock(".cfg", &dev.cfg, sizeof dev.cfg);
    readBlock(".dat", &dev.data, sizeof dev.data);
    if (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2)
        LoadKind(dev, dev.cfg.kind);
    // The .cfg block is taken byte for byte, so the index must be tested before it is used to
    // compute registers.
    if (!MarkerIndexValid(dev.cfg.markerIndex))
        dev.cfg.markerIndex = 0;

    // Slot map: u8 marker index, u8 kind, u16 slot addresses.
    std::string path = DeviceFile(d, ".map");
    int64_t size = path.empty() ? 0 : FileGetSize(path.c_str());
    if (size >= 2) {
        // This file has no length in front and is read from offset 0. At most 66 bytes are taken:
        // the two header bytes and 32 addresses.
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min<int64_t>(size, 2 + 2 * 32)));
        const uint32_t n = FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        if (n >= 2) {
            // An index past the slots would write addresses over the values
            // from 687: such a file keeps the index the device had.
            if (MarkerIndexValid(bytes[0]))
                dev.cfg.markerIndex = bytes[0];
            // The kind in .map wins over the one in .cfg. Changing it to kind 1 or 2 reloads the
            // main map, so it has to happen before the addresses are stored.
            if (bytes[1] != dev.cfg.kind && bytes[1] <= Kind3) {
                if (bytes[1] == Kind1 || bytes[1] == Kind2)
                    LoadKind(dev, bytes[1]);
                else
                    dev.cfg.kind = bytes[1];
            }
            // Every address the file holds is taken, up to the slots the
            // device programs; the first index + 1 are written back now.
            for (uint32_t i = 0; i <= static_cast<uint32_t>(dev.cfg.markerIndex) + 2; ++i) {
                const uint16_t reg = static_cast<uint16_t>(kSlotAddresses + i);
                // Address i lies at offset 2 + 2 * i. With index 2 the loop covers i = 0..4: a
                // kind 1 file has 12 bytes and fills all five, while a kind 2 file has 8 and ends
                // after i = 2.
                if (2 + 2 * i + 2 <= n) {
                    uint8_t* slot = dev.main.GetTypedValue(reg, 3);
                    if (slot != nullptr)
                        std::memcpy(slot, bytes.data() + 2 + 2 * i, 2);
                }
                if (i <= dev.cfg.markerIndex)
                    Queue(d, reg, true, false);
            }
            dev.state.queued = 1;
        }
    }

    // User map: u16 count, items {u8 device, u8 type, u16 register, u8 flags,
    // 8-byte value, u8 name length, name}.
    path = DeviceFile(d, "-user.map");
    size = path.empty() ? 0 : FileGetSize(path.c_str());
    // The limit of 1 MiB keeps a damaged file from causing a huge allocation. Unlike .cfg and
    // .dat, the file starts with an item count, not a length.
    if (size >= 2 && size <= (1 << 20)) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        const uint32_t n = FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        const uint32_t count = n >= 2 ? ValueAt<uint16_t>(bytes.data()) : 0;
        uint32_t at = 2;
        constexpr uint32_t kHead = 14;
        for (uint32_t k = 0; k < count && at + kHead <= n; ++k) {
            const uint8_t* item = bytes.data() + at;
            // The name length must be checked against the bytes really read before the name is
            // copied. A cut-off item ends the loop, and the items before it are kept.
            const uint32_t nameLen = item[13];
            if (at + kHead + nameLen > n)
                break;
            char name[kUserNameLimit + 1] = {};
            std::memcpy(name, item + kHead, std::min(nameLen, kUserNameLimit));
            // Steps over the full stored name, even if only 24 characters were kept: a name of 30
            // moves on by 44 bytes. Doing it before the owner test lets a refused item be skipped
            // without losing the next.
            at += kHead + nameLen;
            // An item goes to the device it names, which need not be d. Items of a device that
            // does not exist or with a type above 6 are passed over.
            const uint8_t owner = item[0];
            if (owner >= m_count || owner >= m_devices.size() || !m_devices[owner] || item[1] > 6)
                continue;
            m_devices[owner]->user.AddItem(owner, item[1], ValueAt<uint16_t>(item + 2), ValueAt<uint64_t>(item + 5),
                                           item[4], name);
        }
    }
}

// Builds the .map file that ReadDeviceFiles reads. For kind 1 with index 2 that is 2 + 5 * 2 = 12
// bytes, for kind 2 with the same index 8; other kinds give just the two header bytes.
std::vector<uint8_t> CCorDataApp::SlotMapBytes(const Device& dev)
{
    std::vector<uint8_t> out = {dev.cfg.markerIndex, dev.cfg.kind};
    // Kind 2 keeps its addresses too: without them a start would program
    // its slots with zeros.
    if (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2) {
        // The slots the device programs (kind 1 up to the third marker).
        const uint32_t last = dev.cfg.markerIndex + (dev.cfg.kind == Kind1 ? 2u : 0u);
        for (uint32_t i = 0; i <= last; ++i) {
            // A register that is absent or not of type 3 is stored as 0 rather than left out,
            // since the position in the file tells which slot an address belongs to.
            const uint8_t* v = dev.main.GetValue(static_cast<uint16_t>(kSlotAddresses + i));
            const uint16_t a = v != nullptr && dev.main.GetType(static_cast<uint16_t>(kSlotAddresses + i)) == 3
                                   ? ValueAt<uint16_t>(v)
                                   : 0;
            out.push_back(static_cast<uint8_t>(a));
            out.push_back(static_cast<uint8_t>(a >> 8));
        }
    }
    return out;
}

std::vector<uint8_t> CCorDataApp::UserMapBytes(const Device& dev)
{
    const std::vector<CorMapItem>& items = dev.user.Items();
    // Sized for the worst case, a 14-byte head and a full name per item, so that WriteItems does
    // not stop early. Without items the result is just a count of 0.
    std::vector<uint8_t> out(2 + items.size() * (14 + kCorNameSize));
    const uint32_t n = dev.user.WriteItems(out.data() + 2, static_cast<uint32_t>(out.size() - 2));
    const uint16_t count = static_cast<uint16_t>(items.size());
    std::memcpy(out.data(), &count, 2);
    // WriteItems gives {device, type, register, lo, hi, flags, len, name};
    // the file keeps the flags before the value.
    std::vector<uint8_t> file(out.begin(), out.begin() + 2);
    uint32_t at = 2;
    for (uint32_t k = 0; k < count && at + 14 <= 2 + n; ++k) {
        const uint8_t* it = out.data() + at;
        const uint32_t len = it[13];
        // Bytes 0..3 stay in place, the flags move from offset 12 to 4 and the value from 4..11 to
        // 5..12. The name length stays at 13, so an item keeps its size.
        file.insert(file.end(), it, it + 4);
        file.push_back(it[12]);
        file.insert(file.end(), it + 4, it + 12);
        file.push_back(it[13]);
        file.insert(file.end(), it + 14, it + 14 + len);
        at += 14 + len;
    }
    return file;
}

void CCorDataApp::Initialize()
{
    {
        AppLockHold lock(this);
        // Made from this app's own number and needed by CreateProtocol, so it must be set before
        // SetProtocol runs below.
        m_inherited = MbhPointerSpec(Register{m_appNo, kPointerArray, 0});
        m_currentDevice = 0;
        m_count = 0;
    }
    const bool loaded = LoadAppConfig();
    uint8_t code = ProtocolModbusHostRtu;
    {
        AppLockHold lock(this);
        CommSettings& s = Settings();
        // The defaults apply only when no config file was found. Loaded settings are kept, apart
        // from a priority above 29, which goes back to 27.
        if (!loaded) {
            std::memset(&s, 0, sizeof s);
            std::snprintf(s.portName, sizeof s.portName, "%s", "None");
            s.protocol = ProtocolModbusHostRtu;
            s.baudCode = 3;
            s.dataBits = 8;
            s.parity = 2;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.keepLink = 1;
            s.linePowerMode = 2;
            s.timeoutMs = 125;
            s.responseDelayMs = 5;
            s.priority = 27;
            s.option = 33;
        } else if (s.priority > 29) {
            s.priority = 27;
        }
        s.constant4 = 4;
        s.constant9 = 9;
        code = s.protocol;
        // All objects are made before any device file is read, because an item in one device's
        // user map file may belong to a device with a higher index.
        m_devices.clear();
        for (uint8_t d = 0; d < m_count; ++d) {
            m_devices.push_back(std::make_unique<Device>());
            m_devices[d]->data.ident = kUnknownIdent;
        }
        for (uint8_t d = 0; d < m_count; ++d)
            ReadDeviceFiles(d);
        // Has the CorData files rewritten at each start, so that the stored request block names
        // the app's present slot.
        m_cfgDirty = true;
    }
    SetProtocol(code, OSAL_INVALID_FILE);
    {
        AppLockHold lock(this);
        for (uint8_t d = 0; d < m_count; ++d) {
            Device& dev = *m_devices[d];
            if (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2) {
                // One first read is queued for a device of a known kind, register 451 for kind 1
                // and 127 for kind 2. The verify flag is set only if the request was accepted, as
                // otherwise no answer would come to check.
                if (Queue(d, dev.cfg.kind == Kind1 ? 451 : 127, false, false)) {
                    dev.state.verify = 1;
                    dev.state.queued = 1;
                }
            }
        }
        // Set before the write is scheduled, so register sets arriving in the meantime rely on
        // this write instead of scheduling their own.
        m_writeScheduled = true;
    }
    if (!ScheduleWriteCfg(this, 3000))
        PrintDebugString("Failed to schedule write\n");
    // Comes last, when devices, settings and protocol are in place for the base class to work
    // with.
    CcommApp::Initialize();
}

CProtocol* CCorDataApp::CreateProtocol(uint8_t code, OSAL_FILE)
{
    return m_protocolCarry.Create(this, code, m_inherited);
}

bool CCorDataApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    return m_protocolCarry.SetProtocol(this, code, configFile);
}

void CCorDataApp::Stop()
{
    // Without a protocol no final write is asked for. The request uses a delay of 0 and goes out
    // before the base class stops.
    if (GetProtocol())
        ScheduleWriteCfg(this, 0);
    CcommApp::Stop();
}

void CCorDataApp::WriteConfig()
{
    struct Pending {
        uint8_t d;
        uint8_t level;
        DeviceConfig cfg;
        DeviceData data;
        std::vector<uint8_t> slots;
        std::vector<uint8_t> user;
    };
    std::vector<Pending> files;
    bool cfgDirty = false;
    {
        AppLockHold lock(this);
        // Marks are cleared while the copies are made, not after the files are written. A change
        // that arrives during the writing thus sets its mark again and schedules another write,
        // instead of being wiped out.
        m_writeScheduled = false;
        cfgDirty = m_cfgDirty;
        m_cfgDirty = false;
        if (cfgDirty)
            m_configChanged = 1;
        for (uint8_t d = 0; d < m_count && d < m_devices.size(); ++d) {
            if (!m_devices[d] || m_devices[d]->state.dirty == DirtyNone)
                continue;
            Device& dev = *m_devices[d];
            // Everything is copied or serialized here, so the file work below needs no Device
            // object and a register access is not held up by it.
            Pending p{d, dev.state.dirty, dev.cfg, dev.data, SlotMapBytes(dev), UserMapBytes(dev)};
            dev.state.dirty = DirtyNone;
            files.push_back(std::move(p));
        }
    }
    CcommApp::WriteConfig();
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->SaveConfig(OSAL_INVALID_FILE);
    if (cfgDirty)
        WriteCorData();
    AppLockReleased released(this);
    for (const Pending& p : files) {
        // With counted set the block gets a u32 length in front, which readBlock expects for .cfg
        // and .dat. The two map files go without it, since their readers start at offset 0.
        auto write = [&](const char* suffix, const void* block, uint32_t size, bool counted) {
            const std::string path = DeviceFile(p.d, suffix);
            if (path.empty())
                return;
            std::vector<uint8_t> bytes;
            if (counted) {
                bytes.resize(4);
                std::memcpy(bytes.data(), &size, 4);
            }
            const uint8_t* b = static_cast<const uint8_t*>(block);
            bytes.insert(bytes.end(), b, b + size);
            FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        };
        write(".cfg", &p.cfg, sizeof p.cfg, true);
        write(".dat", &p.data, sizeof p.data, true);
        write(".map", p.slots.data(), static_cast<uint32_t>(p.slots.size()), false);
        write("-user.map", p.user.data(), static_cast<uint32_t>(p.user.size()), false);
    }
}

}  // namespace Coriolis

CqxBaseApp* CreateLiquidCorDataApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new Coriolis::CCorDataApp(slot, rowText65, options65);
}
