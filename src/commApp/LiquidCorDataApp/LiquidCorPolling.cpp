// The request list, the device management step, detection, slot
// programming and the result handling of the liquid Coriolis interface.
#include <algorithm>
#include <cstring>

#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"

namespace Coriolis {

namespace {

constexpr uint8_t kFnReadCoils = 2;  // discrete inputs
constexpr uint8_t kFnReadHolding = 3;
constexpr uint8_t kFnWriteCoil = 5;
constexpr uint8_t kFnWriteCoils = 15;
constexpr uint8_t kFnWriteRegisters = 16;
constexpr uint8_t kFnReportSlaveId = 17;
constexpr uint16_t kAddressChangeRegister = 65521;
constexpr uint8_t kIdKind1 = 26;
constexpr uint8_t kIdKind2 = 145;
// The position in this table is the slot index: entry 0 goes to register 655. The markers 365, 366
// and 367 sit at indexes 5 to 7, which is why Detect sets the marker index to 5; in the Kind2
// table 244 sits at index 6. A changed table needs a matching index there.
constexpr uint16_t kKind1Slots[] = {247, 253, 251, 249, 291, 365, 366, 367};
constexpr uint16_t kKind2Slots[] = {246, 252, 250, 248, 290, 421, 244};
constexpr uint16_t kKind1Marker = 365;
constexpr uint16_t kKind2Marker = 244;
// First register of the last value pair. Values take two registers each, so slot i is at 687 + 2 *
// i, and 749 belongs to slot 31, whose address is register 686.
constexpr uint16_t kSlotValueLast = 749;

// The device index is zero-based here while the array's tens digit starts at 1: index 0 gives 117.
uint8_t StatsArray(uint8_t d) { return static_cast<uint8_t>(100 + 10 * (d + 1) + PartStats); }
uint8_t ControlArray(uint8_t d) { return static_cast<uint8_t>(100 + 10 * (d + 1) + PartControl); }
// For device index 1 and type 3 this gives 123 in the main map and 23 in the user map.
uint8_t ValueArray(uint8_t d, bool user, uint8_t type)
{
    return static_cast<uint8_t>((user ? 0 : 100) + 10 * (d + 1) + type);
}

uint16_t IdentRegister(uint8_t kind) { return kind == Kind1 ? 451 : 127; }
// For Kind2 this is 686, the last of the slot address registers.
uint16_t SlotSetupRegister(uint8_t kind) { return kind == Kind1 ? 782 : 686; }

// A register without a value reads as 0, so callers cannot tell a missing register from a zero
// one. Narrow types leave the upper bytes 0, and of a type wider than four bytes just the first
// four are taken.
uint32_t U32Of(const CorDataRegisterMap& map, uint16_t reg)
{
    const uint8_t* v = map.GetValue(reg);
    if (v == nullptr)
        return 0;
    const uint32_t w = CorTypeWidth(map.GetType(reg));
    uint32_t out = 0;
    std::memcpy(&out, v, std::min<uint32_t>(w, 4));
    return out;
}

// A listed register can have type 0, so the type alone does not settle it. The binary search
// relies on the list being sorted in ascending order.
bool InMap(const CorDataRegisterMap& map, uint16_t reg)
{
    if (map.GetType(reg) != 0)
        return true;
    const auto& listed = map.ListedRegisters();
    return std::binary_search(listed.begin(), listed.end(), reg);
}

// Registers a full read leaves to the slot polling.
bool SlotValueRange(uint8_t kind, uint16_t reg)
{
    if (reg >= kSlotValues && reg <= kSlotValueLast)
        return kind == Kind1 || kind == Kind2;
    return kind == Kind1 && reg >= 783 && reg <= 845;
}

// The returned 0x10 is a bit of the request flags, above the type in the low four bits.
// BuildFromItem uses it to choose the coil functions for type 1 registers.
uint8_t CoilMark(uint8_t kind, uint16_t reg)
{
    return (kind == Kind1 && reg >= 2000) || (kind == Kind2 && reg == 82) ? 0x10 : 0;
}

// Kind1 also polls the slot after the marker. Marker index 5 gives 7 slots for Kind1 and index 6
// gives 7 for Kind2, in both cases the values 687 to 699.
uint32_t SlotsPolled(const Device& dev)
{
    return static_cast<uint32_t>(dev.cfg.markerIndex) + (dev.cfg.kind == Kind1 ? 2 : 1);
}

}  // namespace

// Returns false and leaves the list alone when the map does not have the register. Otherwise the
// queued flag makes NextRequest drain the list before it calls Management for this device again.
bool CCorDataApp::Queue(uint8_t d, uint16_t reg, bool write, bool user)
{
    Device& dev = *m_devices[d];
    const CorDataRegisterMap& map = user ? dev.user : dev.main;
    if (!InMap(map, reg))
        return false;
    uint8_t flags = map.GetType(reg);
    flags |= user ? kCorReqUserMap : 0;
    flags |= write ? kCorReqWrite : 0;
    flags |= CoilMark(dev.cfg.kind, reg);
    m_requests.push_back({d, flags, reg, 0});
    m_unsorted = true;
    dev.state.queued = 1;
    return true;
}

// Starts at type 1, so registers of type 0 are not read. The slot value ranges are skipped in the
// main map but not in the user map.
void CCorDataApp::QueueFullRead(uint8_t d)
{
    Device& dev = *m_devices[d];
    const uint8_t before = dev.cfg.state;
    dev.cfg.state = StateOffline;
    for (uint8_t t = 1; t < kCorTypeCount; ++t) {
        for (uint16_t reg : dev.main.Registers(t))
            if (!SlotValueRange(dev.cfg.kind, reg))
                m_requests.push_back({d, static_cast<uint8_t>(t | CoilMark(dev.cfg.kind, reg)), reg, 0});
        for (uint16_t reg : dev.user.Registers(t))
            m_requests.push_back({d, static_cast<uint8_t>(t | kCorReqUserMap | CoilMark(dev.cfg.kind, reg)), reg, 0});
    }
    // A suspect device comes out online, but an offline one stays offline until HandleResult sees
    // a nonzero identification from this read.
    dev.cfg.state = before == StateOffline ? StateOffline : StateOnline;
    m_unsorted = true;
    dev.state.failedSinceCycle = 0;
    dev.state.fullQueued = 1;
    dev.state.queued = 1;
}

// Kind1 has three consecutive markers, so two slots after the marker index are written too: index
// 5 covers 655 to 662. The loop bound keeps a large index from writing into the values at 687.
void CCorDataApp::QueueSlotWrites(uint8_t d)
{
    Device& dev = *m_devices[d];
    const uint32_t last = dev.cfg.markerIndex + (dev.cfg.kind == Kind1 ? 2u : 0u);
    for (uint32_t i = 0; i <= last && kSlotAddresses + i < kSlotValues; ++i)
        Queue(d, static_cast<uint16_t>(kSlotAddresses + i), true, false);
    dev.state.queued = 1;
    // Clearing both flags keeps Management from queueing the same writes again once the list is
    // drained. The device counts as online before any of the writes is answered.
    dev.state.waiting = 0;
    dev.state.programSlots = 0;
    dev.cfg.state = StateOnline;
}

// Fills m_current, which NextRequest then copies out. The refs are the app registers the data goes
// to or comes from, in request order, and the status register leads the result back to the
// device's statistics item 0.
void CCorDataApp::StartRequest(uint8_t d, uint8_t slave, uint8_t function, uint16_t start, uint16_t count,
                               uint8_t format, const std::vector<Register>& refs)
{
    MbhBlockSpec& s = m_current;
    s.request.kind = kMrbKind;
    s.request.version = kMrbVersion;
    s.request.trigger = MrbEveryCycle;
    s.request.status = Register{m_appNo, StatsArray(d), 0};
    s.request.flags = kMrbChain;
    s.request.slave = slave;
    s.request.function = function;
    s.request.start = start;  // one-based numbers (the format's bit 6)
    s.request.count = count;
    s.request.dataType = format;
    s.area = MbhAreaCreate(refs.data(), static_cast<uint32_t>(refs.size() * sizeof(Register)));
    const uint32_t now = NowMs();
    // A start time of 0 means that no request is being timed, so a clock reading of exactly 0 is
    // stored as 1.
    m_devices[d]->data.startMs = now != 0 ? now : 1;
}

// Called by BuildFromItem for each register it takes, to note what the coming answer will carry.
// HandleResult acts on these marks and clears them, so they hold for one request.
void CCorDataApp::PassHooks(uint8_t d, const CorRequestItem& item)
{
    Device& dev = *m_devices[d];
    const bool main = (item.flags & kCorReqUserMap) == 0;
    if (!main)
        return;
    if (dev.cfg.kind == Kind1 && item.reg == 33) {
        // The map already holds a different usable address, so register 33 is queued once more
        // without the write flag. HandleResult can then adopt the address from the answer. Values
        // outside 1 to 247 are ignored.
        const uint32_t v = U32Of(dev.main, 33);
        if (v != dev.cfg.address && v >= 1 && v <= 247) {
            m_requests.push_back({d, dev.main.GetType(33), 33, 0});
            m_unsorted = true;
            MarkDirty(dev, DirtyDevice);
        }
    }
    if (dev.state.verify && item.reg == IdentRegister(dev.cfg.kind))
        dev.state.verifyRead = 1;
    // Limited to a full read: an identification polled at other times must not bring the device
    // online or replace the stored one.
    if (dev.state.fullQueued && (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2)) {
        if (item.reg == IdentRegister(dev.cfg.kind))
            dev.state.idRead = 1;
        if (item.reg == SlotSetupRegister(dev.cfg.kind))
            dev.state.slotRead = 1;
    }
}

void CCorDataApp::BuildFromItem(size_t first)
{
    // A copy, because the erase below and the push_back in PassHooks can both move the elements of
    // the list.
    const CorRequestItem head = m_requests[first];
    const uint8_t d = head.device;
    Device& dev = *m_devices[d];
    const uint8_t type = head.flags & 0x0F;
    const bool write = (head.flags & kCorReqWrite) != 0;
    const bool user = (head.flags & kCorReqUserMap) != 0;
    const bool coil = (head.flags & 0x10) != 0;
    // Registers one value occupies. The limits beside it keep a request to 64 registers: 16 values
    // of 4, 32 of 2 or 64 of 1.
    const uint32_t step = type == 6 ? 4 : (type == 4 || type == 5) ? 2 : 1;
    const uint32_t limit = type == 6 ? 16 : (type == 4 || type == 5) ? 32 : 64;
    size_t end = first + 1;
    uint32_t expect = head.reg + step;
    // Joins neighbours into one request, which works because TakeQueued sorts first. Type 5 items
    // at 247, 249 and 251 become one read from 247; an item at 255 instead of 253 would end the
    // run.
    while (end < m_requests.size() && end - first < limit) {
        const CorRequestItem& n = m_requests[end];
        if (n.device != d || (n.flags & 0x0F) != type || ((n.flags & kCorReqWrite) != 0) != write || n.reg != expect)
            break;
        expect += step;
        ++end;
    }
    std::vector<CorRequestItem> taken(m_requests.begin() + static_cast<std::ptrdiff_t>(first),
                                      m_requests.begin() + static_cast<std::ptrdiff_t>(end));
    m_requests.erase(m_requests.begin() + static_cast<std::ptrdiff_t>(first),
                     m_requests.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<Register> refs;
    for (size_t i = 0; i < taken.size(); ++i) {
        // In a run of type 0 the first reference is the item's own register and the later ones all
        // refer to index 8 of the same array.
        const uint16_t reg = type == 0 && i > 0 ? 8 : taken[i].reg;
        refs.push_back(Register{m_appNo, ValueArray(d, user, type), reg});
        PassHooks(d, taken[i]);
    }
    // Counts values, not registers: three floats give 3, although they occupy six registers.
    const uint16_t count = static_cast<uint16_t>(taken.size());
    uint8_t function = kFnReadHolding;
    // Type 0 goes out as a write whether or not the item has the write flag.
    if (write || type == 0) {
        function = type == 1 && coil ? (count > 1 ? kFnWriteCoils : kFnWriteCoil) : kFnWriteRegisters;
        dev.state.writing = 1;
    } else {
        function = type == 1 && coil ? kFnReadCoils : kFnReadHolding;
        dev.state.writing = 0;
    }
    const uint8_t format = type == 5 ? MrbFloat : type == 6 ? MrbDouble : type == 4 ? MrbU32 : MrbU16;
    if ((dev.cfg.kind == Kind1 && head.reg == 33) || (dev.cfg.kind == Kind2 && head.reg == 313))
        dev.state.reportedAddress = 1;  // adopted from the answer
    StartRequest(d, dev.cfg.address, function, head.reg, count, format, refs);
}

// Hands out one request per call and leaves the rest for the next reads. Returns false once the
// device has nothing left, which is also where a full read ends.
bool CCorDataApp::TakeQueued(uint8_t d)
{
    if (m_unsorted) {
        CorSortRequests(&m_requests);
        m_unsorted = false;
    }
    for (size_t i = 0; i < m_requests.size(); ++i) {
        if (m_requests[i].device == d) {
            BuildFromItem(i);
            return true;
        }
    }
    Device& dev = *m_devices[d];
    dev.state.queued = 0;
    dev.state.collected = 0;
    dev.state.writing = 0;
    // The full read request is cleared here and not when it was queued. Until then the queued flag
    // keeps Management from running, so the same request cannot start a second read.
    if (dev.state.fullQueued) {
        dev.state.fullQueued = 0;
        dev.state.fullRequested = 0;
        MarkDirty(dev, DirtyDevice);
        m_cfgDirty = true;
    }
    return false;
}

// The order of the steps is a priority: address change, detection, the delayed reset, slot writes,
// then the full read. A step that returns early holds back the ones below it until a later pass.
int CCorDataApp::Management(uint8_t d)
{
    Device& dev = *m_devices[d];
    DeviceState& s = dev.state;
    if (s.addressChange) {
        const std::vector<Register> refs = {Register{m_appNo, StatsArray(d), 13}, Register{m_appNo, StatsArray(d), 14},
                                            Register{m_appNo, StatsArray(d), 15}};
        // Slave 0 is the Modbus broadcast address, which devices do not answer. The new address is
        // therefore taken over at once, and HandleResult follows up with a detection that goes to
        // it.
        StartRequest(d, 0, kFnWriteRegisters, kAddressChangeRegister, 3, MrbU32, refs);
        dev.cfg.address = static_cast<uint8_t>(s.newAddress);
        MarkDirty(dev, DirtyDevice);
        return 1;
    }
    const bool retryDue = RetryDue(dev);
    if (s.detect) {
        // A detection that goes unanswered is tried again as any request:
        // at the next poll, until the failure limit, then after the retry
        // interval.
        if (s.waiting && !retryDue)
            return 0;
        if (LimitReached(dev)) {
            TakeOffline(dev);
            return 0;
        }
        s.waiting = 0;
        // The first of the 30 references is control item 7; the other 29 all refer to item 8.
        std::vector<Register> refs(30, Register{m_appNo, ControlArray(d), 8});
        refs[0].index = 7;
        StartRequest(d, dev.cfg.address, kFnReportSlaveId, 0, 30, MrbBit, refs);
        s.detectRead = 1;
        return 1;
    }
    const uint32_t now = NowMs();
    // The unsigned difference stays right when the millisecond clock wraps. 1800000 ms is 30
    // minutes, counted from the write that NoteResetWrite saw. The map values are zeroed before
    // the request is built because it refers to those registers.
    if (s.resetPending && dev.cfg.kind == Kind1 && now - s.resetArmedMs >= kResetWaitMs) {
        for (uint16_t reg : {uint16_t{69}, uint16_t{70}})
            if (uint8_t* v = dev.main.GetTypedValue(reg, 1))
                *v = 0;
        s.resetPending = 0;
        const std::vector<Register> refs = {Register{m_appNo, ValueArray(d, false, 1), 69},
                                            Register{m_appNo, ValueArray(d, false, 1), 70}};
        StartRequest(d, dev.cfg.address, kFnWriteRegisters, 69, 2, MrbU16, refs);
        dev.state.writing = 1;
        return 1;
    }
    // Slot writes come before a full read. After a detection both are requested: the first pass
    // queues the slot writes and clears programSlots, and when these are drained the next pass
    // gets here and queues the full read.
    if (!retryDue && !s.programSlots) {
        if (s.fullRequested) {
            s.verifyFailed = 0;
            s.failedSinceCycle = 0;
            QueueFullRead(d);
            return 2;
        }
        return 0;
    }
    if (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2) {
        QueueSlotWrites(d);
        return 2;
    }
    // Other kinds have no slots to program, so a due retry just puts the device back online and
    // the caller goes on to poll it in the same pass.
    s.waiting = 0;
    s.programSlots = 0;
    dev.cfg.state = StateOnline;
    return 0;
}

// Returns the next request, or 0 at the end of a cycle after the last device. The current device
// is not advanced when a request is handed out, so one device is drained over several reads before
// the next gets its turn.
int CCorDataApp::NextRequest(void* out, const RegAccess& access)
{
    // The area of the previous request lives until this point; it must not be used after the next
    // request is asked for.
    if (m_current.area != 0)
        MbhAreaRelease(m_current.area);
    m_current = MbhBlockSpec{};
    // Each device gets a few passes (management, collection); the bound
    // keeps a device that keeps queueing nothing from holding the thread.
    uint32_t passes = 0;
    bool collectedOnce = false;
    while (passes++ < 16u * kMaxDevices) {
        if (m_currentDevice >= m_count || m_currentDevice >= m_devices.size()) {
            m_currentDevice = 0;
            return 0;
        }
        const uint8_t d = m_currentDevice;
        if (!m_devices[d]) {
            ++m_currentDevice;
            continue;
        }
        Device& dev = *m_devices[d];
        auto next = [&] {
            ++m_currentDevice;
            collectedOnce = false;
        };
        if (dev.state.queued || dev.state.collected) {
            if (TakeQueued(d))
                return RegPutValue(out, access, m_current);
            next();
            continue;
        }
        // Must come before the offline test below, since this is where an offline device gets its
        // retry, its detection or a requested full read.
        const int managed = Management(d);
        if (managed == 1)
            return RegPutValue(out, access, m_current);
        if (managed == 2)
            continue;
        if (dev.cfg.state == StateOffline) {
            next();
            continue;
        }
        if (LimitReached(dev)) {
            TakeOffline(dev);
            next();
            continue;
        }
        if (dev.state.waiting) {
            next();
            continue;
        }
        if (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2) {
            // Looks at the values left by earlier polls. The third pass that finds the polled
            // slots all 0 has the slots programmed again, which Management does on the next turn
            // of the loop.
            bool allZero = true;
            const uint32_t n = SlotsPolled(dev);
            for (uint32_t i = 0; i < n && allZero; ++i)
                allZero = U32Of(dev.main, static_cast<uint16_t>(kSlotValues + 2 * i)) == 0;
            if (allZero && ++dev.state.zeroPolls >= 3) {
                dev.state.zeroPolls = 0;
                dev.state.programSlots = 1;
                continue;
            }
        }
        if (!collectedOnce) {
            uint32_t n = dev.main.CollectRequests(m_appNo, d, &m_requests, 0);
            n += dev.user.CollectRequests(m_appNo, d, &m_requests, 1);
            // A verification not answered yet is asked again with each poll.
            if (dev.state.verify && (dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2) &&
                Queue(d, IdentRegister(dev.cfg.kind), false, false))
                ++n;
            if (n > 0) {
                dev.state.collected = 1;
                m_unsorted = true;
                collectedOnce = true;
                continue;
            }
        }
        // Nothing to ask this device for. The last time is zeroed so that an old value does not
        // stay in the app's sum.
        dev.data.lastMs = 0;
        if (dev.cfg.kind == Kind3)
            dev.data.result = 0;
        next();
    }
    m_currentDevice = 0;
    return 0;
}

// Has to run before HandleResult gets the result of the same request: clearing the detect flag
// here is what makes that answer count as good.
void CCorDataApp::Detect(uint8_t d, uint8_t id)
{
    Device& dev = *m_devices[d];
    dev.state.lastId = id;
    // 0 identifies nothing: the detection stays pending and its answer
    // counts as none.
    if (id == 0)
        return;
    const uint16_t* slots = nullptr;
    size_t n = 0;
    if (id == kIdKind1) {
        LoadKind(dev, Kind1);
        slots = kKind1Slots;
        n = std::size(kKind1Slots);
        dev.cfg.markerIndex = 5;
    } else if (id == kIdKind2) {
        LoadKind(dev, Kind2);
        slots = kKind2Slots;
        n = std::size(kKind2Slots);
        dev.cfg.markerIndex = 6;
    }
    if (slots != nullptr) {
        for (size_t i = 0; i < n; ++i)
            if (uint8_t* v = dev.main.GetTypedValue(static_cast<uint16_t>(kSlotAddresses + i), 3))
                std::memcpy(v, &slots[i], 2);
        // The list is rebuilt with the seven values 687 to 699, the same ones SlotsPolled gives
        // for the marker indexes set above.
        dev.main.ClearItems();
        for (uint16_t reg = kSlotValues; reg <= 699; reg = static_cast<uint16_t>(reg + 2))
            dev.main.AddRequestItem(d, reg, 0);
        dev.state.programSlots = 1;
        dev.state.fullRequested = 1;
    } else {
        // Any other nonzero identification becomes Kind3. It has no slots, goes online at once and
        // is exempt from the failure limit.
        dev.cfg.kind = Kind3;
        dev.main.ClearItems();
        dev.cfg.state = StateOnline;
    }
    dev.state.detect = 0;
    MarkDirty(dev, DirtyDevice);
    m_cfgDirty = true;
}

// Derives the marker index and the polled values from the slot addresses in the map. For Kind1
// with the first 365 at register 658, the index is 3, five slots are polled and the list becomes
// 687 to 695. Without a marker the old index stays.
void CCorDataApp::SlotSetup(uint8_t d)
{
    Device& dev = *m_devices[d];
    if (dev.cfg.kind != Kind1 && dev.cfg.kind != Kind2)
        return;
    const uint16_t marker = dev.cfg.kind == Kind1 ? kKind1Marker : kKind2Marker;
    for (uint32_t i = 0; kSlotAddresses + i < kSlotValues; ++i) {
        if (U32Of(dev.main, static_cast<uint16_t>(kSlotAddresses + i)) == marker) {
            // A marker past the last usable slot keeps the old index.
            if (MarkerIndexValid(i))
                dev.cfg.markerIndex = static_cast<uint8_t>(i);
            break;
        }
    }
    // The stored values were read under the earlier slot addresses and are dropped, so none is
    // shown for a slot that now means another register.
    for (uint16_t reg = kSlotValues; reg <= kSlotValueLast; reg = static_cast<uint16_t>(reg + 2))
        if (dev.main.GetType(reg) == 4)
            std::memset(dev.main.GetValue(reg), 0, 4);
    dev.main.ClearItems();
    const uint32_t n = SlotsPolled(dev);
    for (uint32_t i = 0; i < n; ++i)
        dev.main.AddRequestItem(d, static_cast<uint16_t>(kSlotValues + 2 * i), 0);
    MarkDirty(dev, DirtySlots);
}

// Does not check the index itself; MarkerIndexValid gives the bound. With 14 the last Kind1 marker
// lands on 671, well below the values. The device gets the new addresses when Management sees
// programSlots.
void CCorDataApp::MoveMarkers(uint8_t d, uint8_t index)
{
    Device& dev = *m_devices[d];
    if (dev.cfg.kind == Kind1) {
        for (uint16_t k = 0; k < 3; ++k)
            if (uint8_t* v = dev.main.GetTypedValue(static_cast<uint16_t>(kSlotAddresses + index + k), 3)) {
                const uint16_t a = static_cast<uint16_t>(kKind1Marker + k);
                std::memcpy(v, &a, 2);
            }
    } else if (dev.cfg.kind == Kind2) {
        if (uint8_t* v = dev.main.GetTypedValue(static_cast<uint16_t>(kSlotAddresses + index), 3))
            std::memcpy(v, &kKind2Marker, 2);
    }
    SlotSetup(d);
    dev.state.programSlots = 1;
}

// Copies a polled slot value to the register its slot stands for. For Kind1, value 691 is slot 2;
// if 657 holds 251, the four bytes go to 251 unconverted. The second register of a pair and a slot
// with address 0 are ignored.
void CCorDataApp::ForwardSlotValue(Device& dev, uint16_t reg)
{
    if (reg < kSlotValues || reg > kSlotValueLast || ((reg - kSlotValues) & 1) != 0)
        return;
    if (dev.cfg.kind != Kind1 && dev.cfg.kind != Kind2)
        return;
    const uint16_t i = static_cast<uint16_t>((reg - kSlotValues) / 2);
    const uint32_t address = U32Of(dev.main, static_cast<uint16_t>(kSlotAddresses + i));
    if (address == 0)
        return;
    const uint32_t value = U32Of(dev.main, reg);
    if (dev.cfg.kind == Kind1) {
        const uint8_t type = address == 465 ? 4 : 5;
        // A null result means the map has no register of that type at the address; the value then
        // stays in its slot alone.
        if (uint8_t* v = dev.main.GetTypedValue(static_cast<uint16_t>(address), type))
            std::memcpy(v, &value, 4);
    } else if (address == 421) {
        // For address 421 the lower 16 bits go to register 422 as type 3. Other Kind2 addresses
        // store the value as type 5 one register higher, so slot address 246 fills 247.
        const uint16_t low = static_cast<uint16_t>(value);
        if (uint8_t* v = dev.main.GetTypedValue(422, 3))
            std::memcpy(v, &low, 2);
    } else if (address + 1 <= 0xFFFF) {
        if (uint8_t* v = dev.main.GetTypedValue(static_cast<uint16_t>(address + 1), 5))
            std::memcpy(v, &value, 4);
    }
}

void CCorDataApp::NoteResetWrite(Device& dev, uint16_t reg)
{
    if (dev.cfg.kind != Kind1 || (reg != 69 && reg != 70))
        return;
    const bool any = U32Of(dev.main, 69) != 0 || U32Of(dev.main, 70) != 0;
    // A further nonzero write while the reset is pending does not restart the wait. Writing both
    // registers back to 0 cancels it.
    if (any && !dev.state.resetPending) {
        dev.state.resetPending = 1;
        dev.state.resetArmedMs = NowMs();
    } else if (!any) {
        dev.state.resetPending = 0;
    }
}

// Takes the status of the request handed out last, where 0 is a good answer. It settles the
// counters and the state first, then acts on what the answer carried, and updates the times last.
void CCorDataApp::HandleResult(uint8_t d, uint32_t w)
{
    Device& dev = *m_devices[d];
    DeviceData& x = dev.data;
    DeviceState& s = dev.state;
    const uint32_t elapsed = x.startMs != 0 ? NowMs() - x.startMs : 0;
    const bool known = dev.cfg.kind == Kind1 || dev.cfg.kind == Kind2;
    // An identification of 0 is none: a detection answered so (Detect left
    // it pending) and a verification read of 0 count as unanswered.
    const bool detection = s.detectRead != 0 && s.detect != 0;
    // Only the answer that carried the identification can verify it; an
    // earlier answer (the slot writes of a start) finds the map's value not
    // yet read.
    const bool verification = s.verify && s.verifyRead && known;
    const uint32_t ident = known ? U32Of(dev.main, IdentRegister(dev.cfg.kind)) : 0;
    const bool unanswered = w != 0 || detection || (verification && ident == 0);
    x.result = w;
    if (unanswered) {
        ++x.failures;
        ++m_stats[StatFailures];
        if (detection || w == 0)
            x.result = 255;
        // NoteFailure moves just an online device to suspect. This line does it from offline too
        // while the device is being detected.
        if (detection && !s.waiting)
            dev.cfg.state = StateSuspect;
        NoteFailure(dev);
        if (s.fullQueued)
            s.failedSinceCycle = 1;
    } else {
        // An answer after exactly 500 ms is still in time; 501 ms is late.
        if (x.startMs != 0 && elapsed > kLateMs) {
            // Late: its values are kept and the state stays, but it counts
            // toward the failure limit as a missing answer does.
            x.result = kResultLate;
            ++x.late;
            ++m_stats[StatLate];
            ++x.consecutive;
        } else {
            ++x.good;
            ++m_stats[StatGood];
            x.consecutive = 0;
            if (dev.cfg.state == StateSuspect) {
                dev.cfg.state = StateOnline;
                // The answer that ends a suspect state is left out of the times: with no start
                // time the block at the end is skipped.
                x.startMs = 0;
            }
        }
        if (verification) {
            s.verify = 0;
            // Nothing stored to compare with (all ones): what it reports is
            // its identification.
            if (x.ident == kUnknownIdent || ident == x.ident) {
                x.ident = ident;
                s.fullRequested = 1;
            } else {
                // A different device answered. It stays offline until a full read is requested,
                // which clears verifyFailed and, through idRead below, takes over the new
                // identification.
                s.verifyFailed = 1;
                dev.cfg.state = StateOffline;
            }
        }
        if (s.idRead && known && ident != 0) {
            x.ident = ident;
            s.verifyFailed = 0;
            s.waiting = 0;
            s.programSlots = 0;
            dev.cfg.state = StateOnline;
            MarkDirty(dev, DirtyDevice);
        }
        if (s.slotRead)
            SlotSetup(d);
        if (s.reportedAddress) {
            const uint32_t a = U32Of(dev.main, dev.cfg.kind == Kind1 ? 33 : 313);
            if (a >= 1 && a <= 247 && a != dev.cfg.address) {
                dev.cfg.address = static_cast<uint8_t>(a);
                MarkDirty(dev, DirtyDevice);
            }
        }
    }
    // These marks describe the request just finished. They are cleared after a failure as well, or
    // the next answer would be taken for one that carried the same data.
    s.detectRead = 0;
    s.reportedAddress = 0;
    s.verifyRead = 0;
    s.idRead = 0;
    s.slotRead = 0;
    // Done whatever the result was, since a broadcast brings no answer that could confirm the
    // change. The detection finds out whether the device responds at its new address.
    if (s.addressChange) {
        s.addressChange = 0;
        s.detect = 1;
    }
    if (dev.cfg.kind == Kind1)
        x.slotsPresent = U32Of(dev.main, static_cast<uint16_t>(kSlotValues + 2 * dev.cfg.markerIndex)) != 0 ||
                         U32Of(dev.main, static_cast<uint16_t>(kSlotValues + 2 + 2 * dev.cfg.markerIndex)) != 0;
    else if (dev.cfg.kind == Kind2)
        x.slotsPresent = U32Of(dev.main, 699) != 0;
    if (x.startMs != 0) {
        x.lastMs = x.lastMs2 = elapsed;
        x.minMs = std::min(x.minMs, elapsed);
        x.maxMs = std::max(x.maxMs, elapsed);
        x.totalMs += elapsed;
        // Failures and late answers are timed too, so they belong in the divisor.
        const uint32_t answers = x.good + x.failures + x.late;
        x.averageMs = answers != 0 ? x.totalMs / answers : 0;
        x.startMs = 0;
    }
    ApplyAppStatistics();
}

void CCorDataApp::NoteFailure(Device& dev)
{
    ++dev.data.consecutive;
    if (dev.cfg.state == StateOnline)
        dev.cfg.state = StateSuspect;
}

// A limit of 0 switches the check off. Late answers raise the same counter, so they alone can
// reach the limit.
bool CCorDataApp::LimitReached(const Device& dev) const
{
    return dev.cfg.failureLimit != 0 && dev.data.consecutive >= dev.cfg.failureLimit && dev.cfg.kind != Kind3;
}

void CCorDataApp::TakeOffline(Device& dev)
{
    dev.cfg.state = StateOffline;
    // Starting again from 0 gives the device its full number of failures after the retry;
    // otherwise the next check would take it offline at once.
    dev.data.consecutive = 0;
    dev.state.waiting = 1;
    dev.data.limitMarkMs = NowMs();
}

bool CCorDataApp::RetryDue(const Device& dev) const
{
    const uint32_t interval = dev.cfg.retrySeconds * 1000u;
    // With 60 seconds the retry is due 60000 ms after TakeOffline set the mark. An interval of 0
    // makes it due at the next pass.
    return dev.state.waiting && (interval == 0 || NowMs() - dev.data.limitMarkMs >= interval);
}

void CCorDataApp::ApplyAppStatistics()
{
    uint32_t last = 0, min = 0, max = 0, total = 0, answers = 0;
    for (uint8_t d = 0; d < m_count && d < m_devices.size(); ++d) {
        if (!m_devices[d] || m_devices[d]->cfg.state == StateOffline)
            continue;
        const DeviceData& x = m_devices[d]->data;
        last += x.lastMs;
        // All ones means that no time has been measured yet; it counts as 0 so that it does not
        // swamp the sum.
        min += x.minMs == 0xFFFFFFFFu ? 0 : x.minMs;
        max += x.maxMs;
        total += x.totalMs;
        answers += x.good + x.failures + x.late;
    }
    // Last, minimum and maximum are sums over the devices that are not offline, while the average
    // is weighted by answers: 1000 ms in 10 answers and 9000 ms in 30 give 10000 / 40 = 250.
    m_stats[StatLastSum] = last;
    m_stats[StatMinSum] = min;
    m_stats[StatMaxSum] = max;
    // No online device has answered yet: no average rather than a division by 0.
    m_stats[StatAverage] = answers != 0 ? total / answers : 0;
}

}  // namespace Coriolis
