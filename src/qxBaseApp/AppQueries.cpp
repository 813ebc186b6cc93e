/*
 * Answers questions about the app table for the rest of the process and holds app threads back
 * until start-up is over. Finders and counters walk the slots with a type test and go by the live
 * app, while the accessors and the annunciator look at the slot's record first or as a fallback.
 * Apps reached for a call are mostly held through a PinnedApp for its duration, because a deletion
 * may empty the slot meanwhile. The start gates wait in whole seconds, give up early on exit or a
 * stop request, and end by setting the running flag that other gates poll.
 */
#include "qxBaseApp/AppQueries.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "osal/osal_debug.h"
#include "osal/osal_thread.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"

namespace {

// These three count tops of second, not milliseconds.
constexpr uint32_t kDefaultStartDelay = 3;
constexpr uint32_t kMaxStartDelay = 30;
constexpr uint32_t kTargetWaits = 60;

using TypeTest = bool (*)(uint8_t type);

// Each type list becomes a plain function of its own, so its address can be passed as a TypeTest.
template <uint8_t... Types>
bool OneOf(uint8_t type)
{
    return ((type == Types) || ...);
}

// The count is read once, so the loop bound and the "none" answer agree. With live types 8, 41, 8
// and a test for 8, nth 1 passes slot 0 (seen becomes 1) and answers slot 2; nth 2 answers 3, the
// count.
uint8_t FindNth(TypeTest test, uint8_t nth)
{
    uint8_t seen = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s) {
        if (!test(GetAppTypeOfSlot(s)))
            continue;
        if (seen++ == nth)
            return s;
    }
    return count;
}

uint8_t CountOf(TypeTest test)
{
    uint32_t n = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t s = 0; s < count; ++s)
        n += test(GetAppTypeOfSlot(s)) ? 1 : 0;
    return static_cast<uint8_t>(n > 255 ? 255 : n);
}

// One top of second; false when the waiting thread should give up (the
// process is exiting or the thread was asked to stop).
bool OneTos()
{
    // Tested before the wait so that a stopping thread does not sleep another second, and again
    // after it because shutdown wakes the waiters early: such a wake must not pass for a second.
    if (AppExiting.load() || OSAL_thread_stopRequested())
        return false;
    WaitTOSEvent(0);
    return !AppExiting.load() && !OSAL_thread_stopRequested();
}

void WaitForStartupDone()
{
    // Waits at least one second even when start-up is long over, as for an app started at run
    // time. Giving up is not reported; the callers' own OneTos loops then end at once.
    do {
        if (!OneTos())
            return;
    } while (!StartupDone.load());
}

bool KeepsRemoteOption0(uint8_t type)
{
    // The same types as KeepsRemoteOptions in AppTable.cpp, which decides what survives a
    // start-up; a change to one list belongs in the other too.
    return OneOf<0, 1, 11, 12, 15, 57, 58, 109, 116>(type);
}

bool SlotOfIndex(uint8_t appNo1, uint8_t* slot)
{
    // Zero is turned away first, since 0 - 1 would wrap to slot 255. On false the caller's slot is
    // left untouched.
    if (appNo1 == 0 || appNo1 > GetAppCount())
        return false;
    *slot = static_cast<uint8_t>(appNo1 - 1);
    return true;
}

}  // namespace

// ---- Type sets ----------------------------------------------------------------------------

bool IsMeasurementAppType(uint8_t type)
{
    return OneOf<4, 5, 6, 20, 21, 22, 23, 24, 27, 28, 30, 31, 33, 34, 35, 53, 55, 69, 70, 72, 106, 107>(type);
}

bool IsTrendFileAppType(uint8_t type)
{
    return OneOf<7, 41, 49>(type) || IsMeasurementAppType(type);
}

bool IsCommAppType(uint8_t type)
{
    return OneOf<3, 11, 12, 14, 15, 16, 42, 47, 57, 58, 60, 61, 67, 98, 99, 105, 109, 115>(type);
}

// The sets overlap: a live app of type 41 is found as a trend app, an alarm app and a type 41 app,
// so adding up the counters of different sets can count it twice.
uint8_t FindMeasurementAppSlot(uint8_t nth) { return FindNth(IsMeasurementAppType, nth); }
uint8_t FindTrendAppSlot(uint8_t nth) { return FindNth(IsTrendFileAppType, nth); }
uint8_t FindCommAppSlot(uint8_t nth) { return FindNth(IsCommAppType, nth); }
uint8_t FindAlarmAppSlot(uint8_t nth) { return FindNth(OneOf<8, 41>, nth); }
uint8_t FindAlarmSystemAppSlot(uint8_t nth) { return FindNth(OneOf<8>, nth); }
uint8_t FindValveAppSlot(uint8_t nth) { return FindNth(OneOf<9, 36>, nth); }
uint8_t FindThermsAppSlot(uint8_t nth) { return FindNth(OneOf<11, 14>, nth); }
uint8_t FindType42Or46AppSlot(uint8_t nth) { return FindNth(OneOf<42, 46>, nth); }
uint8_t FindTankGaugeAppSlot(uint8_t nth) { return FindNth(OneOf<15>, nth); }
uint8_t FindUnitsConversionAppSlot(uint8_t nth) { return FindNth(OneOf<26>, nth); }
uint8_t FindType40AppSlot(uint8_t nth) { return FindNth(OneOf<40>, nth); }
uint8_t FindType41AppSlot(uint8_t nth) { return FindNth(OneOf<41>, nth); }
uint8_t FindType43AppSlot(uint8_t nth) { return FindNth(OneOf<43>, nth); }
uint8_t FindType45AppSlot(uint8_t nth) { return FindNth(OneOf<45>, nth); }
uint8_t FindType47AppSlot(uint8_t nth) { return FindNth(OneOf<47>, nth); }
uint8_t FindPidAppSlot(uint8_t nth) { return FindNth(OneOf<63>, nth); }
uint8_t FindType99AppSlot(uint8_t nth) { return FindNth(OneOf<99>, nth); }

// Counters share their test with the finder of the same set, so nth from 0 to count - 1 finds a
// slot as long as no app comes or goes in between.
uint8_t CountMeasurementApps() { return CountOf(IsMeasurementAppType); }
uint8_t CountTrendApps() { return CountOf(IsTrendFileAppType); }
uint8_t CountCommApps() { return CountOf(IsCommAppType); }
uint8_t CountAlarmApps() { return CountOf(OneOf<8, 41>); }
uint8_t CountAlarmSystemApps() { return CountOf(OneOf<8>); }
uint8_t CountThermsApps() { return CountOf(OneOf<11, 14>); }
uint8_t CountType42Or46Apps() { return CountOf(OneOf<42, 46>); }
uint8_t CountTankGaugeApps() { return CountOf(OneOf<15>); }
uint8_t CountUnitsConversionApps() { return CountOf(OneOf<26>); }
uint8_t CountType40Apps() { return CountOf(OneOf<40>); }
uint8_t CountType41Apps() { return CountOf(OneOf<41>); }
uint8_t CountType43Apps() { return CountOf(OneOf<43>); }
uint8_t CountType45Apps() { return CountOf(OneOf<45>); }
uint8_t CountType47Apps() { return CountOf(OneOf<47>); }
uint8_t CountType99Apps() { return CountOf(OneOf<99>); }

void NotifyAppsIdentityChanged()
{
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        // The pin lasts through SettingsChanged. A deletion waits only 5 s for pins and then
        // leaves the app unfreed, so that call has to be short.
        PinnedApp app(s);
        if (app)
            app->SettingsChanged();
    }
}

// ---- Start gates -------------------------------------------------------------------------------

void WaitStartupComplete(uint32_t tosCount, CqxBaseApp* app)
{
    if (!AppExiting.load()) {
        WaitForStartupDone();
        for (uint32_t i = 0; i < tosCount && OneTos(); ++i) {
        }
    }
    // Set even when the wait was cut short: the flag says that the thread has passed its gate, not
    // that start-up completed.
    if (app != nullptr)
        app->SetRunning(true);
}

void CqxBaseApp::WaitStartupComplete(uint32_t tosCount)
{
    ::WaitStartupComplete(tosCount, this);
}

StartGateOptions ParseStartGate(const char* options)
{
    StartGateOptions g{kDefaultStartDelay, false, 0, false};
    char value[65] = {};
    if (GetKeyValue(options, "delay", value, sizeof value) > 0) {
        unsigned long d = 0;
        // A delay that is present but not a number means 0; the default of 3 holds only when the
        // key is absent.
        if (std::sscanf(value, "%lu", &d) != 1)
            d = 0;
        g.delay = d > kMaxStartDelay ? kMaxStartDelay : static_cast<uint32_t>(d);
    }
    if (GetKeyValue(options, "wait", value, sizeof value) > 0) {
        unsigned long a = 0, b = 0;
        char sep = 0;
        // "2.0" gives three items and means the first record of type 2. "5" gives one item and
        // means slot 5; "5." and "5,1" also end as slot 5, because only a full number, point,
        // number counts as type.n.
        const int items = std::sscanf(value, "%lu%c%lu", &a, &sep, &b);
        if (items == 3 && sep == '.') {
            // The range is tested before narrowing, or 258.0 would be looked up as type 2.
            const uint8_t slot = a <= 255 && b <= 255 ? FindAppSlot(static_cast<uint8_t>(a), static_cast<uint8_t>(b))
                                                      : GetAppCount();
            if (slot < GetAppCount()) {
                g.target = slot;
                // Slot 0 is no target to wait for, whether named directly or reached through
                // type.n.
                g.hasTarget = slot != 0;
            } else {
                g.targetMissing = true;
            }
        } else if (items >= 1) {
            // Where unsigned long has 64 bits, 4294967296 would otherwise narrow to 0 and read as
            // no target.
            g.target = a > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(a);
            g.hasTarget = g.target != 0;
        }
    }
    return g;
}

void CqxBaseApp::WaitStartupOptions(const NVX_String& options)
{
    // Parsed before the wait, so type.n is resolved against the records as they stand now; the
    // live app is fetched only once start-up is done.
    const StartGateOptions g = ParseStartGate(options.Narrow().c_str());
    WaitForStartupDone();
    if (g.hasTarget) {
        CqxBaseApp* target = g.target < GetAppCount() ? GetApp(static_cast<uint8_t>(g.target)) : nullptr;
        if (target == nullptr) {
            PrintDebugString("App Slot %ld empty!\n", static_cast<long>(g.target));
        } else {
            uint32_t waits = 0;
            // Two apps that wait for each other both get on after 60 seconds at the latest. The
            // flag is tested again below so that a target which started on the last tick is not
            // reported as timed out.
            while (!target->IsRunning() && waits < kTargetWaits && OneTos())
                ++waits;
            if (waits >= kTargetWaits && !target->IsRunning())
                PrintDebugString("Timed out waiting for System Init Completion");
        }
    }
    for (uint32_t i = 0; i < g.delay && OneTos(); ++i) {
    }
    // Reached on every path, a missing target or a time-out included, so that apps waiting for
    // this one are not held up by its own failed wait.
    SetRunning(true);
}

// Needs 11 bytes: "tank1" becomes "TANK1" and five spaces, longer text is cut at 10, and a null
// text gives ten spaces.
void CqxBaseApp::FormatId(char* out11, const char* text)
{
    if (out11 == nullptr)
        return;
    size_t i = 0;
    for (; text != nullptr && text[i] != 0 && i < 10; ++i)
        out11[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    for (; i < 10; ++i)
        out11[i] = ' ';
    out11[10] = 0;
}

// ---- Directories ---------------------------------------------------------------------------------

bool IsAppDirFree(const char* dir)
{
    if (dir == nullptr)
        return true;
    const NVX_String wanted(dir);
    // Only live apps count: the directory of a slot whose record has no running app is not seen
    // here.
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        PinnedApp app(s);
        if (app && app->GetAppDir() != nullptr && NVX_String(app->GetAppDir()).CompareNoCase(wanted) == 0)
            return false;
    }
    return true;
}

// ---- Annunciator -----------------------------------------------------------------------------------

void ForwardAnnunciator(CqxBaseApp*, uint8_t appNo, uint8_t code)
{
    const uint8_t slot = FindAppSlot(2, 0);
    if (slot >= GetAppCount())
        return;
    PinnedApp display(slot);
    // A record of type 2 may have no live app; the cast of a null pointer is null, so that case
    // and an app without this interface end alike.
    auto* lcd = dynamic_cast<AnnunciatorDisplay*>(display.get());
    if (lcd != nullptr && lcd->AnnunciatorsReady())
        lcd->ShowAnnunciator(appNo, code);
}

// ---- App-table accessors ------------------------------------------------------------------------------

int AppTableGetType(uint8_t appNo1, uint8_t* out)
{
    if (out == nullptr)
        return 0;
    if (appNo1 == 0) {
        *out = GetAppCount();
        return 1;
    }
    uint8_t slot = 0;
    if (!SlotOfIndex(appNo1, &slot))
        return 0;
    WaitAppSlotReady(slot);
    *out = GetAppRecordType(slot);
    return 1;
}

int AppTableGetName(uint8_t appNo1, char* out65, bool noWait)
{
    if (out65 == nullptr)
        return 0;
    if (appNo1 == 0)
        return std::snprintf(out65, 65, "%d", GetAppCount());
    uint8_t slot = 0;
    // An empty slot is refused before the wait. The type is read again further down because the
    // slot may have been cleared in the meantime.
    if (!SlotOfIndex(appNo1, &slot) || GetAppRecordType(slot) == kEmptyAppType)
        return 0;
    if (!noWait)
        WaitAppSlotReady(slot);
    {
        // The inner scope drops the pin before the catalog lookup, so a deletion is not held up by
        // it.
        PinnedApp app(slot);
        if (app) {
            const int n = app->GetName(out65);
            if (n > 0)
                return n;
        }
    }
    const uint8_t type = GetAppRecordType(slot);
    AppTypeDescriptor d{};
    if (type == kEmptyAppType || !GetAppTypeDescriptor(type, &d))
        return 0;
    // Bounds the name at 31 characters for %s; with "-1" it still fits 65 bytes, so the returned
    // length is what was stored.
    d.name[31] = 0;
    if (CountTableAppsOfType(type) >= 2)
        return std::snprintf(out65, 65, "%s-%d", d.name, 1);
    return std::snprintf(out65, 65, "%s", d.name);
}

int AppTableGetPartNumber(uint8_t appNo1, char* out65)
{
    if (out65 == nullptr)
        return 0;
    if (appNo1 == 0)
        return std::snprintf(out65, 65, "%d", GetAppCount());
    uint8_t slot = 0;
    if (!SlotOfIndex(appNo1, &slot))
        return 0;
    WaitAppSlotReady(slot);
    {
        PinnedApp app(slot);
        if (app) {
            const int n = app->GetPartNumber(out65);
            if (n > 0)
                return n;
        }
    }
    const uint8_t type = GetAppRecordType(slot);
    AppTypeDescriptor d{};
    if (type == kEmptyAppType || !GetAppTypeDescriptor(type, &d))
        return 0;
    // Part number 12345 with revision 7 reads "0012345-007".
    return std::snprintf(out65, 65, "%07lu-%03u", static_cast<unsigned long>(d.partNumber),
                         static_cast<unsigned>(d.revision));
}

int AppTableSetName(uint8_t appNo1, const char* name)
{
    uint8_t slot = 0;
    if (name == nullptr || !SlotOfIndex(appNo1, &slot) || GetApp(slot) == nullptr)
        return 0;
    WaitAppSlotReady(slot);
    // Looked up again under a pin, since the app seen before the wait may have been deleted during
    // it.
    PinnedApp app(slot);
    return app ? app->SetName(name) : 0;
}

int AppTableSetRemoteOption0(uint8_t appNo1, uint8_t value)
{
    AppRemoteOptions entry{};
    if (AppTableGetRemoteOptions(appNo1, &entry) == 0)
        return 0;
    const uint8_t slot = static_cast<uint8_t>(appNo1 - 1);
    // A refusal still writes the entry. Value 5 for type 11 stores {0, 1} and answers 0; for type
    // 4 it stores {0, 255} and answers 1. The value itself is not stored, and the remaining bytes
    // stay as read.
    const bool refused = value != 0 && KeepsRemoteOption0(GetAppRecordType(slot));
    entry.bytes[0] = 0;
    entry.bytes[1] = refused ? 1 : 255;
    AppTableSetRemoteOptions(appNo1, &entry);
    return refused ? 0 : 1;
}
