/*
 * Reads end in AppRegisterGet and writes in AppRegisterSetNoCheck, and both hold a PinnedApp
 * across the call into the app so that the app table cannot free it meanwhile. A write first waits
 * for a slot whose app is being re-created, and a successful one notes the slot;
 * CommitRegisterWrites later has each noted app store its configuration. The fixed-width setters,
 * the Register forms and the broadcasts are layers over these functions, so the padding and the
 * notes apply to them too. Pin counts are shared by all threads, but nesting depth and write notes
 * are per thread, so a commit must run on the thread that wrote.
 */
#include "qxBaseApp/qxRegister.h"

#include <atomic>
#include <bitset>
#include <cstring>

#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"

namespace {

// One entry for each value a uint8_t slot can take, so a slot number can index the pin arrays
// without a range test.
constexpr int kSlotCount = 256;
constexpr uint32_t kSlotWaitRounds = 600;
constexpr uint32_t kDefaultWaitStepMs = 100;
constexpr uint8_t kIoInterfaceType = 1;
constexpr uint8_t kIoMirrorArray = 11;
constexpr uint8_t kSystemMirrorArray = 7;
constexpr uint16_t kSystemMirrorIndex = 42;
constexpr uint8_t kSystemAppType = 0;
constexpr uint8_t kDtuAppType = 114;
constexpr uint8_t kType41 = 41;

// Counts the threads that hold a slot, not their pins: a thread adds one with its outermost pin
// and takes it off with its last release.
std::atomic<uint32_t> g_pins[kSlotCount];
// Pins this thread holds per slot: nested pins (a register read inside a
// range the caller pinned) leave the shared count alone, which stays
// raised by the outermost one.
thread_local uint32_t t_pins[kSlotCount];
std::atomic<uint32_t> g_waitStepMs{kDefaultWaitStepMs};

// For these indexes the dispatch calls CqxBaseApp's own version and bypasses the app's override.
// Lower indexes of the same array still reach the app.
bool IsTimingRegister(CqxBaseApp* app, uint8_t array, uint16_t index)
{
    return array == app->GetTimingArray() && index >= kTimingIndexFirst;
}


// The slot of the System app: the first record of its type.
uint8_t SystemSlot()
{
    return FindAppSlot(kSystemAppType, 0);
}

// Each write overwrites the result, so three apps answering 4, 4 and 0 give 0: a return of 0 does
// not prove that no app took the value. The type is read without a pin; AppRegisterSet then waits
// for the slot and pins it itself.
template <typename Match>
int Broadcast(uint8_t array, uint16_t index, const void* data, uint32_t length, Match match)
{
    int result = 0;
    for (uint8_t slot = 0; slot < GetAppCount(); ++slot) {
        const uint8_t type = GetAppType(slot);
        if (type != kEmptyAppType && match(type))
            result = AppRegisterSet(slot, array, index, data, length);
    }
    return result;
}

}  // namespace

bool HostMayRead(int type) { return type != RegTypePointer; }
// Differs from the read test in TUBECALSTRUC alone: a host may read such a register but not write
// it.
bool HostMayWrite(int type) { return type != RegTypePointer && type != RegTypeTUBECALSTRUC; }

// ---- Pins -----------------------------------------------------------------------------

PinnedApp::PinnedApp(uint8_t slot) : m_slot(slot), m_pinned(false), m_app(nullptr)
{
    // Leaves m_pinned false, so the destructor does not lower a count that was never raised.
    if (slot >= GetAppCount())
        return;
    // Pin first, then look: the table clears the slot before it waits for
    // the pins, so either the app seen here is waited for or none is seen.
    if (t_pins[slot]++ == 0)
        g_pins[slot].fetch_add(1);
    // Set even when the slot turns out to hold no app, because the count was raised and the
    // destructor has to lower it.
    m_pinned = true;
    m_app = GetApp(slot);
}

PinnedApp::~PinnedApp()
{
    // With two nested pins the inner destructor only brings the depth from 2 to 1 and the shared
    // count stays up. The depth is thread_local, so a pin must be destroyed on the thread that
    // made it.
    if (m_pinned && --t_pins[m_slot] == 0)
        g_pins[m_slot].fetch_sub(1);
}

// Polls once a millisecond. The count is tested before the time, so an unpinned slot gives true
// even with a timeout of 0. A caller that holds a pin on the slot itself would wait out the whole
// timeout.
bool WaitAppSlotUnpinned(uint8_t slot, uint32_t timeoutMs)
{
    const uint32_t start = OSAL_get_time_ms();
    while (g_pins[slot].load() != 0) {
        if (OSAL_DeltaTime(start) >= timeoutMs)
            return false;
        OSAL_sleep(1);
    }
    return true;
}

// ---- Dispatch -----------------------------------------------------------------------

int AppRegisterGet(uint8_t app, uint8_t array, uint16_t index, void* buf, uint32_t capacity, RegOrigin origin)
{
    if (buf == nullptr || capacity == 0)
        return 0;
    PinnedApp target(app);
    if (!target)
        return 0;
    const RegAccess access(capacity, origin);
    if (IsTimingRegister(target.get(), array, index))
        return target->CqxBaseApp::RegisterGet(array, index, buf, access);
    if (origin == RegOrigin::Host && !HostMayRead(target->RegisterType(array, index)))
        return 0;
    // A declared size of 0 or less does not refuse the read; the length the app returns is tested
    // after the call instead.
    const int declared = target->RegisterSize(array, index);
    if (declared > 0 && static_cast<uint32_t>(declared) > capacity)
        return 0;
    if (capacity >= kRegValueMax) {
        const int n = target->RegisterGet(array, index, buf, access);
        return n > 0 && static_cast<uint32_t>(n) <= capacity ? n : 0;
    }
    // A buffer below the standard size: the app works in a full-size copy
    // (it may carry input, such as a request), and an answer that does not
    // fit is refused instead of overrunning the caller.
    uint8_t area[kRegValueMax] = {};
    std::memcpy(area, buf, capacity);
    const int n = target->RegisterGet(array, index, area, access);
    if (n < 0 || static_cast<uint32_t>(n) > capacity)
        return 0;
    // Copies the whole capacity and not just n bytes: with capacity 4 and n 2, all 4 bytes come
    // back as the app left them. A refused answer never gets here, so the caller's buffer then
    // stays as it was.
    std::memcpy(buf, area, capacity);
    return n;
}

int AppRegisterSet(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length, RegOrigin origin)
{
    if (app >= GetAppCount())
        return 0;
    return AppRegisterSetNoCheck(app, array, index, data, length, origin);
}

namespace {

// The apps this thread wrote since its last commit.
thread_local std::bitset<256> t_written;

}  // namespace

bool RegisterWritesNoted()
{
    return t_written.any();
}

bool CommitRegisterWrites(uint32_t timeoutMs)
{
    if (t_written.none())
        return true;
    // Copied and cleared before the commits run, so writes made inside CommitConfig do not change
    // the set being walked.
    const std::bitset<256> apps = t_written;
    t_written.reset();
    bool ok = true;
    for (uint32_t slot = 0; slot < apps.size(); ++slot) {
        if (!apps.test(slot))
            continue;
        PinnedApp target(static_cast<uint8_t>(slot));
        // One failure does not stop the rest from being committed, and a slot that no longer holds
        // an app does not count as a failure. The timeout is passed whole to each app, so it does
        // not bound the call as a whole.
        if (target && !target->CommitConfig(timeoutMs))
            ok = false;
    }
    // Writes a commit made itself (a linked register) are its own.
    t_written.reset();
    return ok;
}

int AppRegisterSetNoCheck(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length,
                          RegOrigin origin)
{
    if (data == nullptr)
        return 0;
    // Done before the pin is taken: the table waits for a slot's pins before it frees the old app,
    // so a pin held here would delay the very re-creation being waited for.
    WaitAppSlotReady(app);
    PinnedApp target(app);
    if (!target)
        return 0;
    // Values shorter than the standard size are zero-padded, so an app
    // reading its register's width never reads past the caller's bytes.
    uint8_t area[kRegValueMax] = {};
    const void* in = data;
    if (length < kRegValueMax) {
        std::memcpy(area, data, length);
        in = area;
    }
    // Carries the caller's length, not the padded one: for a 2-byte value the app sees length 2,
    // with zeros after the two bytes.
    const RegAccess access(length, origin);
    int result = 0;
    if (IsTimingRegister(target.get(), array, index)) {
        result = target->CqxBaseApp::RegisterSet(array, index, in, access);
    } else {
        if (origin == RegOrigin::Host && !HostMayWrite(target->RegisterType(array, index)))
            return 0;
        result = target->RegisterSet(array, index, in, access);
    }
    // Runs whatever the first write returned. Slot 0 is noted for the commit without looking at
    // the result of the copy.
    if (array == kIoMirrorArray && target->GetType() == kIoInterfaceType) {
        PinnedApp system(0);
        if (system)
            system->RegisterSet(kSystemMirrorArray, kSystemMirrorIndex, in, access);
        t_written.set(0);
    }
    if (result > 0)
        t_written.set(app);
    return result;
}

int AppRegisterGetType(uint8_t app, uint8_t array, uint16_t index)
{
    PinnedApp target(app);
    if (!target)
        return 0;
    // Holds for the whole array, also below kTimingIndexFirst, although reads and writes there
    // still go to the app.
    if (array == target->GetTimingArray())
        return RegTypeULONG;
    return target->RegisterType(array, index);
}

int AppRegisterGetSize(uint8_t app, uint8_t array, uint16_t index)
{
    PinnedApp target(app);
    if (!target)
        return 0;
    if (array == target->GetTimingArray())
        return 4;
    return target->RegisterSize(array, index);
}

int AppRegisterGetUnits(uint8_t app, uint8_t array, uint16_t index, void* unitInfo)
{
    PinnedApp target(app);
    return target ? target->GetRegUnits(array, index, unitInfo) : 0;
}

int AppRegisterSetU8(uint8_t app, uint8_t array, uint16_t index, uint8_t value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetU16(uint8_t app, uint8_t array, uint16_t index, uint16_t value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetU32(uint8_t app, uint8_t array, uint16_t index, uint32_t value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetFloat(uint8_t app, uint8_t array, uint16_t index, float value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetI64(uint8_t app, uint8_t array, uint16_t index, int64_t value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetU64(uint8_t app, uint8_t array, uint16_t index, uint64_t value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

int AppRegisterSetDouble(uint8_t app, uint8_t array, uint16_t index, double value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value);
}

// ---- Raw access by Register ----------------------------------------------------------

int GetRegRaw(const Register* reg, RegValueBuf& buf, RegOrigin origin)
{
    std::memset(buf, 0, sizeof buf);
    if (IsRegisterNull(reg))
        return -1;
    // The type is asked for under a second pin, so an app removed between the two calls gives type
    // 0 and not -1, with the value already in buf.
    if (AppRegisterGet(reg->app, reg->array, reg->index, buf, sizeof buf, origin) <= 0)
        return -1;
    return AppRegisterGetType(reg->app, reg->array, reg->index);
}

int SetRegRaw(const Register* reg, const void* data, uint32_t length, RegOrigin origin)
{
    if (IsRegisterNull(reg) || data == nullptr)
        return 0;
    return AppRegisterSet(reg->app, reg->array, reg->index, data, length, origin);
}

void* GetRegPointer(const Register* reg)
{
    if (IsRegisterNull(reg) || AppRegisterGetType(reg->app, reg->array, reg->index) != RegTypePointer)
        return nullptr;
    void* value = nullptr;
    // Only an answer of exactly one pointer's width is accepted, so a shorter value is never used
    // as an address.
    if (AppRegisterGet(reg->app, reg->array, reg->index, &value, sizeof value) != sizeof value)
        return nullptr;
    return value;
}

void* GetRegPointer(uint8_t app, uint8_t array, uint16_t index)
{
    const Register reg{app, array, index};
    return GetRegPointer(&reg);
}

int SetRegPointer(const Register* reg, const void* value)
{
    if (IsRegisterNull(reg) || AppRegisterGetType(reg->app, reg->array, reg->index) != RegTypePointer)
        return 0;
    // The bytes written are those of the pointer itself, taken from the local parameter, and not
    // those of the object it points to.
    return AppRegisterSet(reg->app, reg->array, reg->index, &value, sizeof value);
}

Register GetRegRegister(const Register* reg)
{
    Register out = kNullRegister;
    if (reg == nullptr)
        return out;
    RegValueBuf buf;
    // The result can be ignored because buf is zero-filled first: a 2-byte register fills the
    // first two bytes of out and leaves the others zero.
    GetRegRaw(reg, buf);
    std::memcpy(&out, buf, sizeof out);
    return out;
}

Register GetRegRegister(uint8_t app, uint8_t array, uint16_t index)
{
    const Register reg{app, array, index};
    return GetRegRegister(&reg);
}

// ---- Slots being re-created -------------------------------------------------------------

void SetAppSlotWaitStepMs(uint32_t ms)
{
    g_waitStepMs.store(ms != 0 ? ms : kDefaultWaitStepMs);
}

void WaitAppSlotReady(uint8_t slot)
{
    if (slot >= GetAppCount() || GetAppRecordType(slot) == kEmptyAppType || AppExiting.load() != 0)
        return;
    // 600 rounds of 100 ms make 60 s; a step of 1 ms shortens that to 0.6 s. Running out of rounds
    // is not reported, so the caller has to pin the slot and look whether an app is there.
    for (uint32_t round = 0; round < kSlotWaitRounds; ++round) {
        // Read anew in each round, since the record may be emptied or changed during the wait.
        const uint8_t recordType = GetAppRecordType(slot);
        if (recordType == kEmptyAppType || AppExiting.load() != 0)
            return;
        if (GetAppType(slot) == recordType)
            return;
        const uint32_t stepMs = g_waitStepMs.load();
        // The pin keeps the System app, and with it the lock, alive while the lock is let go. The
        // number of holds released is kept so that the same number is taken again.
        PinnedApp system(SystemSlot());
        if (system) {
            // The re-creating thread needs the System app's lock.
            const int holds = AccessUnlockAll(system.get(), nullptr);
            OSAL_sleep(stepMs);
            AccessRelock(system.get(), holds, nullptr);
        } else {
            OSAL_sleep(stepMs);
        }
    }
}

// ---- Broadcasts ---------------------------------------------------------------------------

int SetRegisterAllMeasurementApps(uint8_t array, uint16_t index, const void* data, uint32_t length)
{
    if (array == kCalEventArray && index == 0) {
        // Only the in-process register form of a calibration event.
        if (data == nullptr || length != sizeof(TubeCalRef))
            return 0;
        // Copied because the caller's bytes need not be aligned for a TubeCalRef.
        TubeCalRef event;
        std::memcpy(&event, data, sizeof event);
        return SetRegisterAllMeasurementApps(event);
    }
    return Broadcast(array, index, data, length, IsMeasurementAppType);
}

int SetRegisterAllMeasurementApps(const TubeCalRef& event)
{
    TUBECALSTRUC flat;
    // An event that cannot be flattened stops here, before the System app or a measurement app has
    // seen it.
    if (flat.Assign(event) == 0)
        return 0;
    const uint8_t system = SystemSlot();
    // Without a System app the flat copy is left out, but the event still goes to the measurement
    // apps.
    if (system < GetAppCount())
        AppRegisterSet(system, kSystemCalEventArray, 0, &flat, sizeof flat);
    return Broadcast(kCalEventArray, 0, &event, sizeof event, IsMeasurementAppType);
}

int SetRegisterAllDtuApps(uint8_t array, uint16_t index, const void* data, uint32_t length)
{
    return Broadcast(array, index, data, length, [](uint8_t t) { return t == kDtuAppType; });
}

int SetRegisterAllAppsOfType(uint8_t array, uint16_t index, const void* data, uint32_t length, uint8_t type)
{
    return Broadcast(array, index, data, length, [type](uint8_t t) { return t == type; });
}

int SetRegisterAllType41Apps(uint8_t array, uint16_t index, const void* data, uint32_t length)
{
    return Broadcast(array, index, data, length, [](uint8_t t) { return t == kType41; });
}
