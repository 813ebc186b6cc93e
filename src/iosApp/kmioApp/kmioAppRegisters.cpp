// Registers of the local I/O module app: the module arrays (each module's
// address and address + 1), the module directory, port statistics,
// statistics and fail-safe, bus enable, calibration requests and bus status.
#include <algorithm>
#include <cstring>

#include "iosApp/kmioApp/kmioApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/SystemLog.h"

namespace {

// Longest wait for the app lock. RegisterGet and RegisterSet give up after it and return 0 bytes.
constexpr uint32_t kRegisterLockMs = 10000;
constexpr uint32_t kCalRequestBytes = 64;

// Each group owns sixteen array numbers from 32 on: eight even ones that are module addresses and
// the odd number after each. Group g therefore starts at 32 + 16 * g.
bool IsModuleArray(uint8_t array) { return array >= 32 && array < 32 + 16 * kKmioGroups; }

// The group picks the type pair and the low bit picks the half. Array 112 gives (112 - 32) / 16 =
// 5, so it is ULONG, and 113 is FLOAT. Array 160 gives group 8, a STRING, while 161 has no type.
// The caller must have checked IsModuleArray, since a number below 32 would make the subtraction
// negative.
int ModuleArrayType(uint8_t array)
{
    const uint8_t g = static_cast<uint8_t>((array - 32) / 16);
    const bool odd = (array & 1) != 0;
    switch (g) {
    case 0:
    case 2: return odd ? RegTypeULONG : RegTypeUCHAR;
    case 3:
    case 5:
    case 6:
    case 10: return odd ? RegTypeFLOAT : RegTypeULONG;
    case 8: return odd ? RegTypeInvalid : RegTypeSTRING;
    default: return RegTypeInvalid;
    }
}

// Groups of 255.1-7: VC, AO, AI, D1, D2, TI, CI.
constexpr uint8_t kStatusGroups[7] = {10, 3, 5, 2, 0, 6, 8};
// Holds the same seven groups as kStatusGroups, in ascending order. It serves only as a membership
// test, whereas the order of kStatusGroups decides which index reads which group.
constexpr uint8_t kClassGroups[7] = {0, 2, 3, 5, 6, 8, 10};

// Takes the full width so that a large register index cannot wrap into a valid group before the
// comparison.
bool IsClassGroup(uint32_t g) { return std::find(std::begin(kClassGroups), std::end(kClassGroups), g) != std::end(kClassGroups); }

}  // namespace

// Fixed arrays are matched first, then the module range, and the base class gets the rest. A
// module array of an untyped group answers RegTypeInvalid itself and is not passed on to the base
// class.
int CkmioApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 29: case 30:
    case 244: case 247: case 252:
        return RegTypeULONG;
    case 28: case 254:
        return RegTypeSTRING;
    case 31: case 240: case 245: case 246: case 251: case 253: case 255:
        return RegTypeUCHAR;
    case 250:
        return RegTypeSTRUCT;
    default:
        break;
    }
    if (IsModuleArray(array))
        return ModuleArrayType(array);
    return CqxApp::RegisterType(array, index);
}

// The struct array has a fixed size. Other sizes follow from the register type, so a new array
// normally needs an entry in RegisterType only.
int CkmioApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == 250)
        return static_cast<int>(kCalRequestBytes);
    // Array 190 lies inside the module range, in group (190 - 32) / 16 = 9, which has no type.
    // Without the explicit test its size would be 0 instead of the base class answer.
    if (array == 190 || (!IsModuleArray(array) && RegisterType(array, index) == RegTypeInvalid))
        return CqxApp::RegisterSize(array, index);
    const int t = RegisterType(array, index);
    return t == RegTypeInvalid ? 0 : static_cast<int>(RegTypeWidth(t));
}

// Holds the app lock for the whole read, and the handlers take the group or main lock inside it.
// The result is the number of bytes delivered, with 0 for a lock timeout, an unknown index or an
// empty slot.
int CkmioApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    if (IsModuleArray(array))
        return ModuleArrayGet(array, index, out, access);
    switch (array) {
    case 21: case 22: case 23: case 24: case 247:
        return PortStatGet(array, index, out, access);
    case 25: case 26: case 27: case 28: case 29: case 30: case 31:
        return 0;  // the I2C records: nothing fills them
    case 240: case 251: case 252: case 253: case 254:
        return DirectoryGet(array, index, out, access);
    case 244:
        return StatsGet(index, out, access);
    case 245:
        return BusEnableGet(index, out, access);
    case 246:
        return index == 0 ? RegPutValue(out, access, BusNumber()) : 0;
    case 255:
        return BusStatusGet(index, out, access);
    default:
        return CqxApp::RegisterGet(array, index, out, access);
    }
}

// Mirrors RegisterGet for writes. Handlers that change the configuration only raise m_cfgChanged,
// and the single ScheduleIfChanged at the end acts on it, so a new case must reach that call
// rather than return early. Arrays left to the base class bypass it.
int CkmioApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    AppLockHold lock(this, kRegisterLockMs);
    // The null test is made once here because the cases below read their value straight from in.
    if (!lock || in == nullptr)
        return 0;
    int n = 0;
    if (IsModuleArray(array)) {
        n = ModuleArraySet(array, index, in, access);
    } else {
        switch (array) {
        case 240: n = DirectorySet(index, in); break;
        case 244: n = StatsSet(index, ValueAt<uint32_t>(in)); break;
        case 245: n = BusEnableSet(index, ValueAt<uint8_t>(in), access); break;
        case 250: n = CalRequestSet(index, in, access); break;
        case 255: n = BusStatusSet(index, ValueAt<uint8_t>(in)); break;
        default: return CqxApp::RegisterSet(array, index, in, access);
        }
    }
    ScheduleIfChanged();
    return n;
}

// ---- Module arrays --------------------------------------------------------------------------

int CkmioApp::ModuleArrayGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Arrays without a type are turned away before any lock is taken.
    if (ModuleArrayType(array) == RegTypeInvalid)
        return 0;
    // Clearing the low bit gives the module address, so arrays 0x70 and 0x71 reach the same
    // module. The bit itself travels on as the first argument of ModuleRegisterGet.
    const uint8_t address = static_cast<uint8_t>(array & ~1u);
    const uint8_t g = KmioGroupOf(address);
    LockGroup(g);
    int n = 0;
    if (CKmioPort* m = m_current[KmioSlotOf(address)]) {
        // Declared inside the block so that the use ends before the group lock is released.
        KmioModuleUse use(m);
        n = m->ModuleRegisterGet((array & 1) != 0, index, out, access);
    }
    UnlockGroup(g);
    return n;
}

int CkmioApp::ModuleArraySet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Same path as ModuleArrayGet, but with a stricter condition: a module can be read in whatever
    // state it is, and written only while online.
    if (ModuleArrayType(array) == RegTypeInvalid)
        return 0;
    const uint8_t address = static_cast<uint8_t>(array & ~1u);
    const uint8_t g = KmioGroupOf(address);
    LockGroup(g);
    int n = 0;
    if (CKmioPort* m = m_current[KmioSlotOf(address)]; m != nullptr && m->State() == KmioStateOnline) {
        KmioModuleUse use(m);
        n = m->ModuleRegisterSet((array & 1) != 0, index, in, access);
    }
    UnlockGroup(g);
    // Even arrays of group 5, that is 112 to 126, also schedule a configuration write. This
    // happens after the group lock is released and does not depend on n.
    if (g == 5 && (array & 1) == 0)
        ScheduleWriteCfg(this, 100);
    return n;
}

int CkmioApp::CalRequestSet(uint16_t index, const void* in, const RegAccess& access)
{
    // Each module owns eight consecutive indexes from 8 to 71, and a request must bring the full
    // 64 bytes.
    if (index < 8 || index > 71 || access.size < kCalRequestBytes)
        return 0;
    // Index 19 gives 19 / 8 - 1 = 1 and so address 0x72, while the last index, 71, gives 0x7E. The
    // module still receives the whole index, so it can tell its eight registers apart.
    const uint8_t address = static_cast<uint8_t>(0x70 + 2 * (index / 8 - 1));
    const uint8_t g = KmioGroupOf(address);
    LockGroup(g);
    int n = 0;
    if (CKmioPort* m = m_current[KmioSlotOf(address)]; m != nullptr && m->State() == KmioStateOnline) {
        KmioModuleUse use(m);
        n = m->SetCalibrationRequest(index, in);
    }
    UnlockGroup(g);
    return n;
}

// ---- Module directory -----------------------------------------------------------------------

// The slot an index names: 0-31 the n-th occupied slot, 32-206 an address;
// -1 for no such index, -2 for fewer occupied slots.
int CkmioApp::SlotOfIndex(uint16_t index)
{
    if (index >= 32)
        return KmioIsAddress(index) ? KmioSlotOf(static_cast<uint8_t>(index)) : -1;
    // Counts occupied slots in slot order. With slots 3, 9 and 12 in use, index 1 passes slot 3
    // and returns 9.
    uint32_t n = 0;
    for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
        const uint8_t g = static_cast<uint8_t>(slot / 8);
        // The lock covers one slot at a time, so the result is not a snapshot across groups. A
        // caller has to look at the slot again under the lock before it uses the module.
        LockGroup(g);
        const bool used = m_current[slot] != nullptr;
        UnlockGroup(g);
        // The increment runs only for an occupied slot, because the && stops before it otherwise.
        if (used && n++ == index)
            return slot;
    }
    return -2;
}

// Serves five arrays from one slot lookup, so state, address, version, part number and ID block at
// the same index describe the same slot as long as the occupancy does not change between reads.
int CkmioApp::DirectoryGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const int slot = SlotOfIndex(index);
    if (slot == -1)
        return 0;
    // Past the last occupied slot, state and address read as an explicit 0, which lets a client
    // walking indexes 0 to 31 see the end of the list. The other arrays return no bytes.
    if (slot == -2)
        return array == 240 || array == 253 ? RegPutValue<uint8_t>(out, access, 0) : 0;
    const uint8_t g = static_cast<uint8_t>(slot / 8);
    LockGroup(g);
    // May be null even after a successful lookup: an address can have no module, and SlotOfIndex
    // has already released the lock. Hence the test of m in each case.
    CKmioPort* m = m_current[slot];
    int n = 0;
    switch (array) {
    case 240: n = RegPutValue<uint8_t>(out, access, m ? static_cast<uint8_t>(m->State()) : 0); break;
    case 253: n = RegPutValue<uint8_t>(out, access, m ? m->Address() : 0); break;
    case 251: n = m ? RegPutValue<uint8_t>(out, access, m->ConfigVersion()) : 0; break;
    case 252: n = m ? RegPutValue<uint32_t>(out, access, m->ExpectedPartNumber()) : 0; break;
    case 254: n = m ? RegPut(out, access, m->IdBlock(), kKmioIdBytes) : 0; break;
    default: break;
    }
    UnlockGroup(g);
    return n;
}

// Carries out two user decisions: 2 accepts a detected module as online, and 0 deletes a missing
// one. Other pairs of value and state leave the module alone, so 0 written to an online module
// changes nothing, yet still returns 1. The index is taken as an address, not as the ordinal that
// DirectoryGet also accepts.
int CkmioApp::DirectorySet(uint16_t index, const void* in)
{
    if (!KmioIsAddress(index))
        return 0;
    const uint8_t v = ValueAt<uint8_t>(in);
    const uint8_t slot = KmioSlotOf(static_cast<uint8_t>(index));
    const uint8_t g = static_cast<uint8_t>(slot / 8);
    // Collects the events while the group lock is held, so that logging and counting can wait
    // until it is released.
    KmioEventList ev{};
    LockGroup(g);
    if (CKmioPort* m = m_current[slot]) {
        if (v == 2 && m->State() == KmioStateDetected) {
            SetState(slot, m, KmioStateOnline, KmioEventOnlineUser, true, ev);
        } else if (v == 0 && m->State() == KmioStateMissing) {
            SetState(slot, m, KmioStateNone, KmioEventDeletedUser, true, ev);
            {
                // The inner braces end the use before MoveToRemoved takes the module out of its
                // slot.
                KmioModuleUse use(m);
                m->DeleteConfig();
            }
            MoveToRemoved(slot);
        }
    }
    UnlockGroup(g);
    LogEvents(ev);
    // The counters belong to the main lock, which is taken only after the group lock has been
    // given back.
    LockMain();
    for (uint8_t e = 0; e < kKmioEvents; ++e)
        m_stats.events[e] += ev.count[e];
    UnlockMain();
    ScheduleWriteCfg(this, 100);
    return 1;
}

// ---- Port statistics ------------------------------------------------------------------------

int CkmioApp::PortStatGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (index > 65000)
        return 0;
    // Defaults that also cover a failed lock: array 21 then reports -1 and the counters read 0.
    bool found = false;
    bool failed = false;
    uint32_t sum = 0;
    if (PortCountingLock::Lock()) {
        const jxArray<CKmioPort*>& ports = PortCountingLock::Instance().kmioPorts;
        for (int i = 0; i < ports.GetSize(); ++i) {
            CKmioPort* p = ports[i];
            // The index is a port address. Several ports may carry the same one, so the loop does
            // not stop at the first match: their counters add up, and one failing port marks the
            // address as failed.
            if (p->Address() != index)
                continue;
            found = true;
            failed = failed || p->LastStatus() != 0;
            sum += array == 22 ? p->BytesRead() : array == 23 ? p->BytesWritten() : array == 24 ? p->ErrorCount()
                                                                                              : p->StatusEvents();
        }
        PortCountingLock::Unlock();
    }
    // Array 21 is a status, not a sum: 0 needs at least one matching port and no match with a
    // nonzero last status.
    if (array == 21)
        return RegPutValue<int32_t>(out, access, !found || failed ? -1 : 0);
    return RegPutValue<uint32_t>(out, access, sum);
}

// ---- Statistics and fail-safe ---------------------------------------------------------------

int CkmioApp::StatsGet(uint16_t index, void* out, const RegAccess& access)
{
    // Copies both structures under the lock, so the values used below belong to one moment and the
    // lock is not held while the answer is written.
    LockMain();
    const Stats s = m_stats;
    const KmioConfig c = m_cfg;
    UnlockMain();
    uint32_t v;
    if (index >= 4 && index <= 12) {
        // Three trios lie end to end at 4-6, 7-9 and 10-12. Index 8 picks the module trio and (8 -
        // 4) % 3 = 1, its second counter.
        const uint32_t* trio = index <= 6 ? s.presence : index <= 9 ? s.module : s.output;
        v = trio[(index - 4) % 3];
    } else if (index >= 20 && index <= 26) {
        v = s.events[index - 20];
    } else {
        switch (index) {
        case 0: v = 0; break;
        case 1: v = s.presenceScans; break;
        case 2: v = s.modulePasses; break;
        case 3: v = s.outputPasses; break;
        // Kept in milliseconds but exchanged in seconds, as in StatsSet. The remaining time in 105
        // is rounded down, so 900 ms reads as 0.
        case 101: v = c.failSafeTimeoutMs / 1000; break;
        case 102: v = c.autoRestore; break;
        case 104: v = c.failSafeMode; break;
        case 105: v = s.remainingMs / 1000; break;
        case 106: v = s.heartbeatTime; break;
        case 107: v = s.failSafeEntries; break;
        case 108: v = m_ledState.load(); break;
        default: return 0;
        }
    }
    return RegPutValue(out, access, v);
}

// Returns 4, the width of a ULONG register, for an accepted index and 0 for others. The main lock
// is released before modules are called or events logged.
int CkmioApp::StatsSet(uint16_t index, uint32_t v)
{
    switch (index) {
    case 0:
        LockMain();
        ResetStats(m_stats);
        UnlockMain();
        return 4;
    // The write itself is the heartbeat, so the value is ignored. Tick and clock time are stored
    // under one lock and stay a pair.
    case 100:
        LockMain();
        m_stats.heartbeatTick = KmioNow();
        m_stats.heartbeatTime = GetLocalSeconds();
        UnlockMain();
        return 4;
    case 101: {
        // The limit is applied before the multiplication, so a huge value cannot overflow. It also
        // keeps the result within the uint16_t passed to the modules: 90 becomes 65, giving 65000
        // ms, while 66 seconds would no longer fit.
        const uint32_t ms = std::min<uint32_t>(v, 65) * 1000;
        LockMain();
        m_cfg.failSafeTimeoutMs = ms;
        UnlockMain();
        m_cfgChanged.store(1);
        ForEachOnline([](CKmioPort* m, uint32_t t) { m->UpdateFailSafeTimeout(static_cast<uint16_t>(t)); }, ms);
        return 4;
    }
    case 102:
        LockMain();
        m_cfg.autoRestore = v;
        UnlockMain();
        m_cfgChanged.store(1);
        return 4;
    // Only raises a request flag. Writing 0 is accepted and does not withdraw a request already
    // raised.
    case 103:
        if (v != 0)
            m_restoreRequest.store(1);
        return 4;
    case 104: {
        LockMain();
        m_cfg.failSafeMode = v;
        // Bounds the value that is narrowed to uint16_t below, without altering the stored
        // timeout.
        const uint32_t ms = std::min(m_cfg.failSafeTimeoutMs, kKmioFailSafeMaxMs);
        UnlockMain();
        m_cfgChanged.store(1);
        if (v == 0) {
            LogSystemEvent("Fail Safe Output Disabled");
            ForEachOnline([](CKmioPort* m, uint32_t) { m->EnableFailSafe(0); }, 0);
        } else if (v == 1) {
            // Mode 1 is stored and logged, but no module is called, so the modules keep the
            // fail-safe setting they had.
            LogSystemEvent("Fail Safe Output Set to Local Control");
        } else if (v == 2) {
            LogSystemEvent("Fail Safe Output Enabled");
            ForEachOnline(
                [](CKmioPort* m, uint32_t t) {
                    // The timeout goes first so that the module already has the current one when
                    // fail-safe is switched on.
                    m->UpdateFailSafeTimeout(static_cast<uint16_t>(t));
                    m->EnableFailSafe(1);
                },
                ms);
        }
        return 4;
    }
    default:
        return 0;
    }
}

// ---- Bus enable -----------------------------------------------------------------------------

int CkmioApp::BusEnableGet(uint16_t index, void* out, const RegAccess& access)
{
    // Index 0 stands for bus 1 and index 1 for bus 2, whichever app is asked.
    if (index > 1)
        return 0;
    const uint8_t bus = static_cast<uint8_t>(index + 1);
    if (BusNumber() == bus) {
        LockMain();
        const uint8_t on = m_cfg.enabled;
        UnlockMain();
        return RegPutValue(out, access, on);
    }
    // The bus belongs to another app, so look for one of the same type whose register 246 names
    // it. Forwarding ends after one hop, because that app finds its own bus number equal and
    // answers from its own configuration.
    for (uint8_t nth = 0; nth < 2; ++nth) {
        const uint8_t s = FindAppSlot(kAppType, nth);
        if (s >= GetAppCount() || s == m_appNo)
            continue;
        uint8_t other = 0;
        if (AppRegisterGet(s, 246, 0, &other, 1) == 1 && other == bus)
            return AppRegisterGet(s, 245, index, out, access.size);
    }
    return 0;  // no app serves that bus
}

int CkmioApp::BusEnableSet(uint16_t index, uint8_t v, const RegAccess& access)
{
    if (index > 1)
        return 0;
    const uint8_t bus = static_cast<uint8_t>(index + 1);
    if (BusNumber() == bus) {
        LockMain();
        // Stored as 0 or 1, so a reader gets 1 back after writing 5.
        m_cfg.enabled = v != 0 ? 1 : 0;
        UnlockMain();
        m_cfgChanged.store(1);
        return 1;
    }
    for (uint8_t nth = 0; nth < 2; ++nth) {
        const uint8_t s = FindAppSlot(kAppType, nth);
        if (s >= GetAppCount() || s == m_appNo || GetApp(s) == nullptr)
            continue;
        uint8_t otherBus = 0;
        if (AppRegisterGet(s, 246, 0, &otherBus, 1) == 1 && otherBus == bus) {
            // The other app's RegisterSet waits for that app's lock. Keeping this app's lock
            // meanwhile could leave two apps that write to each other waiting on one another. The
            // holds must be retaken before returning, because the AppLockHold in RegisterSet still
            // expects to release its own.
            const int holds = ReleaseAppHolds();
            const int n = AppRegisterSet(s, 245, index, &v, 1, access.origin);
            RetakeAppHolds(holds);
            return n;
        }
    }
    // No app serves the bus. A second I/O Interface app would serve it,
    // but the type is single (the factory refuses it), so asking the System
    // app for one would only leave a record that never starts.
    return 0;
}

// ---- Bus status -----------------------------------------------------------------------------

int CkmioApp::BusStatusGet(uint16_t index, void* out, const RegAccess& access)
{
    // Adds counts 1 to 3 of a group and leaves out count 0. It takes the group lock itself, so the
    // main lock is released before the first call.
    auto present = [this](uint8_t g) {
        LockGroup(g);
        const uint32_t n = m_groupCount[g][1] + m_groupCount[g][2] + m_groupCount[g][3];
        UnlockGroup(g);
        return n;
    };
    LockMain();
    const KmioConfig c = m_cfg;
    UnlockMain();
    uint32_t v;
    if (index == 0) {
        v = 0;
        for (uint8_t g = 0; g < kKmioGroups; ++g)
            v += present(g);
    } else if (index <= 7) {
        // Indexes 1 to 7 follow the order of kStatusGroups: index 3 reads entry 2, which is group
        // 5.
        v = present(kStatusGroups[index - 1]);
    } else if (index >= 32 && IsClassGroup((index - 32) / 16) && (index - 32) % 16 <= 4) {
        // Sixteen indexes per group from 32 on, of which the first five are used. Index 114 gives
        // 82 / 16 = 5 and 82 % 16 = 2, so count 2 of group 5; index 116 gives k = 4 and reads the
        // reload value. The class test above keeps both subscripts within known groups.
        const uint8_t g = static_cast<uint8_t>((index - 32) / 16);
        const uint8_t k = static_cast<uint8_t>((index - 32) % 16);
        if (k == 4) {
            v = c.reload[g];
        } else {
            LockGroup(g);
            v = m_groupCount[g][k];
            UnlockGroup(g);
        }
    } else {
        switch (index) {
        case 18: v = m_scanEnabled.load(); break;
        case 19: v = c.modulesRun; break;
        case 21: v = c.busSpeed; break;
        case 22: v = c.firstScanState; break;
        case 23: v = c.scanInterval; break;
        case 24: v = c.useCommitted; break;
        default: return 0;
        }
    }
    return RegPutValue<uint8_t>(out, access, static_cast<uint8_t>(v));
}

// Returns 1 for an accepted index, 0 otherwise. Settings are stored under the main lock and marked
// as changed; groups and ports are visited only after that lock is released.
int CkmioApp::BusStatusSet(uint16_t index, uint8_t v)
{
    switch (index) {
    case 18:
        m_scanEnabled.store(v != 0 ? 1 : 0);
        return 1;
    case 19: {
        LockMain();
        m_cfg.modulesRun = v;
        UnlockMain();
        m_cfgChanged.store(1);
        for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
            const uint8_t g = static_cast<uint8_t>(slot / 8);
            LockGroup(g);
            if (CKmioPort* m = m_current[slot]) {
                // Only online modules receive the new value. The rest are set to 0, so a missing
                // or merely detected module is not left running.
                m->SetRunFlag(m->State() == KmioStateOnline ? v : 0);
                m->RequestService();
            }
            UnlockGroup(g);
        }
        // Signalled once, after the flags of all slots are in place.
        SignalOutput();
        return 1;
    }
    case 20:
        m_iicResetTime.store(GetLocalSeconds());
        return 1;
    case 21: {
        // Code 0 is replaced by 1, and the replacement is what gets stored and read back.
        const uint8_t code = v == 0 ? 1 : v;
        LockMain();
        m_cfg.busSpeed = code;
        // Copied while the lock is held, so the port loop can compare buses without it.
        const uint8_t bus = m_cfg.bus;
        UnlockMain();
        m_cfgChanged.store(1);
        if (PortCountingLock::Lock()) {
            const jxArray<CKmioPort*>& ports = PortCountingLock::Instance().kmioPorts;
            for (int i = 0; i < ports.GetSize(); ++i) {
                CKmioPort* p = ports[i];
                if (p->Bus() != bus)
                    continue;
                KmioKind kind;
                const bool known = KmioKindOf(p->Address(), &kind);
                uint8_t c = code;
                // Digital modules get at least code 3 and analog outputs exactly 3, whatever was
                // asked; the stored setting keeps the requested code. Code 1 thus sends 3 to both,
                // and code 4 sends 4 to a digital module and 3 to an analog output. Testing known
                // first matters, as kind is not set for an address without a kind.
                if (known && kind == KmioKind::Digital)
                    c = code > 2 ? code : 3;
                else if (known && kind == KmioKind::AnalogOut)
                    c = 3;
                p->SetSpeedCode(c);
            }
            PortCountingLock::Unlock();
        }
        return 1;
    }
    case 22:
        // Refused before anything is stored, so the old setting stays.
        if (v > 3)
            return 0;
        LockMain();
        m_cfg.firstScanState = v;
        UnlockMain();
        m_cfgChanged.store(1);
        return 1;
    case 23:
        LockMain();
        m_cfg.scanInterval = v;
        UnlockMain();
        m_cfgChanged.store(1);
        return 1;
    case 24: {
        // Built in a local table first, one group lock at a time, and copied under the main lock
        // afterwards, so the two locks are not nested.
        uint8_t committed[kKmioSlots];
        for (uint8_t slot = 0; slot < kKmioSlots; ++slot) {
            const uint8_t g = static_cast<uint8_t>(slot / 8);
            LockGroup(g);
            committed[slot] = m_current[slot] != nullptr && m_current[slot]->State() == KmioStateOnline ? 2 : 0;
            UnlockGroup(g);
        }
        LockMain();
        m_cfg.useCommitted = v;
        // Writing 0 switches the use off but keeps the table taken earlier. Each nonzero write
        // takes a new one.
        if (v != 0)
            std::memcpy(m_cfg.committed, committed, sizeof committed);
        UnlockMain();
        m_cfgChanged.store(1);
        return 1;
    }
    default:
        break;
    }
    // Of the per-group indexes only the fifth, the reload value, can be written. Index 116 sets
    // reload[5], while index 52 falls in group 1, which is not a class group, and is refused.
    if (index >= 32 && (index - 32) % 16 == 4 && IsClassGroup((index - 32) / 16)) {
        LockMain();
        m_cfg.reload[(index - 32) / 16] = v;
        UnlockMain();
        m_cfgChanged.store(1);
        return 1;
    }
    return 0;
}
