/*
 * Drives trend definitions from directory scan to queued file writes. A pass pins each app slot in
 * turn, and for a running trend app a cycle lists the definitions directory, finds or loads a
 * definition per listed name, samples its items into running accumulators, and then lets the
 * definition's mode decide whether a record is written. Records, mode changes and state images go
 * through the file job queue, while settings corrected at load are written directly. A cycle works
 * under the app's lock; the stop flag and clock pointer are atomics, and the pass timing has its
 * own mutex. Cycle time must be set before a record is written, and unlisted definitions are
 * purged only after a successful scan.
 */
#include "trendApp/TrendSystem.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <strings.h>
#include <cstring>
#include <mutex>
#include <string>

#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/qxFile.h"
#include "trendApp/TrendEngine.h"
#include "trendApp/TrendFileServices.h"
#include "trendApp/TrendFileWriter.h"
#include "trendApp/TrendFiles.h"
#include "trendApp/trendApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"

namespace {

constexpr int kTrendSystemPriority = 14;
constexpr uint32_t kTrendSystemStopMs = 10000;
constexpr uint32_t kStateSaveSeconds = 60;
constexpr uint32_t kDirWatchFilter = 1478;

std::atomic<FlowMeasurementClock*> g_clock{nullptr};
// Raised by StopTrendSystemThread and lowered by AppCreated; Tick checks it before each wait.
std::atomic<bool> g_stopSystem{false};
std::mutex g_timingLock;
TrendSystemTiming g_timing;

FlowMeasurementClock& Clock()
{
    // Loaded once into a local, so the pointer tested is the pointer used even if another thread
    // swaps the clock in between.
    FlowMeasurementClock* c = g_clock.load();
    return c != nullptr ? *c : DeviceFlowClock();
}

TubeThreadSlot& SystemThread()
{
    // Allocated once and never deleted, so the slot stays valid for a thread that is still ending
    // while static objects are destroyed.
    static TubeThreadSlot* slot = new TubeThreadSlot("Trend System", kTrendSystemStopMs);
    return *slot;
}

TrendValue Val(const uint8_t* p) { return TrendValueFromBytes(p); }
// Copies all 8 bytes whatever the item type. The slots are byte arrays in packed structs, so
// memcpy also avoids unaligned access.
void Put(uint8_t* p, const TrendValue& v) { std::memcpy(p, v.b, 8); }
double Dbl(const uint8_t* p) { return TrendValueAs<double>(Val(p)); }
void PutDbl(uint8_t* p, double d) { Put(p, TrendValueOf(d)); }

uint8_t ModeOf(CtrendApp* app, const TrendDefinition& def)
{
    // The mode is read through a source, so a definition can take it from a register; after
    // SetTrendMode it is a constant.
    return app->ReadTrendSource(def, kTrendU8, def.header.s.modeSource).b[0];
}

// False when the directory could not be listed: the listing of the last
// scan stays, and nothing is purged by what could not be seen.
bool ScanTrendDirs(CtrendApp* app)
{
    const std::string& dir = app->DefinitionsDir();
    if (dir.empty())
        return false;
    // A watch that saw nothing: the directory is there as it was listed
    // (its removal or a move signals the watch too), so no look at the
    // storage each second.
    if (app->Listing() != nullptr && DirWatchQuiet(app->DefinitionsWatch()))
        return true;
    // The directory is looked up again after DirCreate, so a reported creation alone does not
    // count as success.
    if (!DirExists(dir.c_str()) && (!DirCreate(dir.c_str()) || !DirExists(dir.c_str()))) {
        // Watched afresh once it is back, so it is listed again then.
        DirChanged(app->DefinitionsWatch(), dir.c_str(), false, 0);
        return false;
    }
    if (!DirChanged(app->DefinitionsWatch(), dir.c_str(), true, kDirWatchFilter) && app->Listing() != nullptr)
        return true;
    // Data and state directories are the engine's: hidden from hosts'
    // listings.
    for (const std::string* sub : {&app->DataDir(), &app->StateDir()})
        if (!DirExists(sub->c_str()) && DirCreate(sub->c_str()))
            SetDosAttributes(MapDataPath(sub->c_str()), kDosHidden);
    const NVX_String pattern = MapDataPath(NVX_String(TrendJoin(dir, "*.*").c_str()));
    CStringSort* listing = DirList(pattern, false, true);
    // A null result becomes an empty list, so Listing() is set after the first scan and the watch
    // alone decides about the next one.
    app->SetListing(listing != nullptr ? listing : new CStringSort);
    return true;
}

// Creates and reserves the data file when it does not exist.
bool OpenTrendDataFile(CtrendApp* app, TrendDefinition& def)
{
    const std::string path = TrendJoin(app->DataDir(), def.header.fileName);
    if (FileExists(path.c_str()))
        return true;
    def.header.recordCounter = 0;
    const uint64_t bytes = TrendDataBytes(def.header.s.recordCount, def.header.s.recordSize);
    OSAL_FILE f = bytes == 0 ? FileCreate(path.c_str(), kFileAttrNormal)
                             : FileCreateAllocated(path.c_str(), static_cast<int64_t>(bytes));
    if (!FileHandleValid(f)) {
        FileDelete(path.c_str());
        SetTrendMode(app, def, 0);
        return false;
    }
    FileClose(f);
    return true;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path, uint64_t cap)
{
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return {};
    const auto n = static_cast<uint32_t>(static_cast<uint64_t>(size) < cap ? size : cap);
    std::vector<uint8_t> bytes(n);
    // FileRead may deliver fewer bytes than asked for; the vector shrinks to what was read, so the
    // parsers see no padding.
    bytes.resize(FileRead(path.c_str(), bytes.data(), n, 0));
    return bytes;
}

bool LoadTrendState(CtrendApp* app, const std::string& name, uint32_t now, TrendDefinition* out)
{
    // The definition file bounds the items a state file may bring.
    uint32_t maxItems = kTrendMaxItems;
    TrendDefinitionFileHeader h{};
    // If the header cannot be read in full, the limit stays at kTrendMaxItems.
    if (FileRead(TrendJoin(app->DefinitionsDir(), name).c_str(), &h, sizeof h, 0) == sizeof h)
        maxItems = h.s.itemCount < kTrendMaxItems ? h.s.itemCount : kTrendMaxItems;
    const std::string path = TrendJoin(app->StateDir(), name);
    const std::vector<uint8_t> bytes = ReadWholeFile(path, TrendStateBytes(maxItems));
    const TrendStateResult r = ParseTrendStateFile(bytes.data(), bytes.size(), maxItems, out);
    if (r == TrendStateResult::Bad)
        return false;
    // Set before the old-layout branch, whose data file and state write take their paths from this
    // field.
    std::snprintf(out->header.fileName, sizeof out->header.fileName, "%s", name.c_str());
    // A state in the old layout is still used, but its file is deleted and queued anew in the
    // current layout, with the record interval restarted at now.
    if (r == TrendStateResult::OldLayout) {
        FileDelete(path.c_str());
        OpenTrendDataFile(app, *out);
        out->header.intervalStart = now;
        QueueTrendStateWrite(app, *out, now);
    }
    return true;
}

bool LoadTrendDefinition(CtrendApp* app, const std::string& name, uint32_t now, TrendDefinition* out)
{
    const std::string path = TrendJoin(app->DefinitionsDir(), name);
    const std::vector<uint8_t> bytes = ReadWholeFile(path, TrendDefinitionFileBytes(kTrendMaxItems));
    if (ParseTrendDefinitionFile(bytes.data(), bytes.size(), app->GetVersion(), name.c_str(), out) !=
        TrendDefinitionResult::Ok)
        return false;
    TrendDefinitionSettings& s = out->header.s;
    if (s.recordSize == 0)
        return false;
    // The capacity check may change s in place. A cut definition is kept and its reduced settings
    // are written back to the host's file; a refused one is written back with constant mode 0 and
    // is not loaded.
    const TrendCapacity c = ApplyTrendCapacity(s, GetRegU32(0, 9, 2));
    if (!c.accepted) {
        s.modeSource.kind = kTrendSrcConstI8;
        s.modeSource.data[0] = 0;
        FileWrite(path.c_str(), &s, sizeof s, kTrendSettingsOffset);
        // The needed size can exceed 32 bits, so it is capped at 0xFFFFFFFF for the %u format.
        PrintDebugString("File No Room %s/%s avail %u < need %u", app->DefinitionsDir().c_str(), name.c_str(),
                         c.available, static_cast<unsigned>(c.need > 0xFFFFFFFFu ? 0xFFFFFFFFu : c.need));
        return false;
    }
    if (c.cut)
        FileWrite(path.c_str(), &s, sizeof s, kTrendSettingsOffset);
    // Without a data file the definition still loads, now in mode 0, but no state is saved for it
    // here.
    if (OpenTrendDataFile(app, *out)) {
        out->header.intervalStart = now;
        QueueTrendStateWrite(app, *out, now);
    }
    return true;
}

// Decides whether this sample counts for the item. Trigger 0 always fires; 1 and 2 fire on an
// interval or time of day taken from compare; 3, 4, 8 and 9 test equal, unequal, greater and less.
// Triggers 5 to 7 need a change since the previous sample: 5 takes any change, 6 a change to the
// compare value, 7 a change to another value. With trigger 6 and compare 5, the samples 3, 5, 5,
// 4, 5 fire at the second and the last.
bool Fires(CtrendApp* app, TrendDefinition& def, TrendItem& item, uint32_t now, const TrendValue& cur)
{
    const uint8_t t = item.type;
    const auto compare = [&] { return app->ReadTrendSource(def, t, item.compare); };
    switch (item.trigger) {
    case 0: return true;
    case 1:
    case 2: {
        const uint32_t v = TrendValueAs<uint32_t>(app->ReadTrendSource(def, kTrendU32, item.compare));
        return item.trigger == 1 ? IntervalBoundaryPassed(now, item.lastSampleTime, v)
                                 : DayBoundaryPassed(now, item.lastSampleTime, v);
    }
    case 3: case 4: case 8: case 9: {
        const TrendValue c = compare();
        Put(item.compareValue, c);
        const int r = CompareTrendValues(t, cur, c);
        return item.trigger == 3 ? r == 0 : item.trigger == 4 ? r != 0 : item.trigger == 8 ? r > 0 : r < 0;
    }
    case 5: case 6: case 7: {
        const bool changed = CompareTrendValues(t, cur, Val(item.compareValue)) != 0;
        if (!changed)
            return false;
        // Stored before the outcome is known, so the next call compares with this sample even when
        // 6 or 7 does not fire.
        Put(item.compareValue, cur);
        if (item.trigger == 5)
            return true;
        const bool equal = CompareTrendValues(t, cur, compare()) == 0;
        return item.trigger == 6 ? equal : !equal;
    }
    default: return false;
    }
}

// Adds one sample to the item's running slots; WriteTrendRecord turns them into an output and
// resets them. A sampleCount of 0 marks the first sample of a record interval, which lets minimum,
// maximum and range ignore what the slots held before.
void Accumulate(CtrendApp* app, TrendDefinition& def, TrendItem& item, uint32_t now, const TrendValue& cur)
{
    const uint8_t t = item.type;
    const double x = TrendValueToDouble(t, cur);
    const uint32_t n = item.sampleCount;
    switch (item.statistic) {
    case kTrendStatLast: Put(item.accumulator, cur); break;
    case kTrendStatNonZeroAverage:
        // Returning here also skips sampleCount and lastSampleTime, so zeros are not counted and
        // triggers 1 and 2 keep measuring from the earlier time.
        if (x == 0.0)
            return;  // a zero sample does not count
        [[fallthrough]];
    case kTrendStatSum:
    case kTrendStatAverage: {
        TrendValue acc = Val(item.accumulator);
        AddTrendValue(t, cur, &acc);
        Put(item.accumulator, acc);
        break;
    }
    case kTrendStatSqrtAverage:
        PutDbl(item.second, x);
        // Takes the root of the magnitude and puts the sign back, so a negative sample does not
        // turn the sum into NaN: -9 adds -3 and 16 adds 4, giving 1.
        PutDbl(item.accumulator, Dbl(item.accumulator) + (x >= 0 ? std::sqrt(x) : -std::sqrt(-x)));
        break;
    // Keeps the sum in accumulator, the sum of squares in second and the newest sample in third.
    // Samples 2 and 4 leave 6, 20 and 4.
    case kTrendStatSpread:
        if (n == 0) {
            PutDbl(item.accumulator, 0.0);
            PutDbl(item.second, 0.0);
        }
        PutDbl(item.third, x);
        PutDbl(item.second, Dbl(item.second) + x * x);
        PutDbl(item.accumulator, Dbl(item.accumulator) + x);
        break;
    case kTrendStatMinimum:
    case kTrendStatMaximum: {
        const int r = CompareTrendValues(t, cur, Val(item.accumulator));
        if (n == 0 || (item.statistic == kTrendStatMinimum ? r < 0 : r > 0))
            Put(item.accumulator, cur);
        break;
    }
    case kTrendStatRange:
        if (n == 0 || CompareTrendValues(t, cur, Val(item.second)) < 0)
            Put(item.second, cur);
        if (n == 0 || CompareTrendValues(t, cur, Val(item.third)) > 0)
            Put(item.third, cur);
        break;
    case kTrendStatPercentAbove:
    case kTrendStatPercentBelow: {
        const int r = CompareTrendValues(t, cur, app->ReadTrendSource(def, t, item.compare));
        // The slot holds a plain u32 count, widened to 64 bits so the upper four bytes are
        // cleared. The reset to double 0.0 is all zero bits and reads back as count 0. Samples
        // that fail the test still raise sampleCount: 3 hits in 4 samples leave 3 and 4.
        if (item.statistic == kTrendStatPercentAbove ? r > 0 : r < 0)
            Put(item.accumulator, TrendValueOf(static_cast<uint64_t>(TrendValueAs<uint32_t>(Val(item.accumulator)) + 1u)));
        break;
    }
    // Sums weight times value in accumulator and the weights in second. Value 10 with weight 1 and
    // value 20 with weight 3 leave 70 and 4.
    case kTrendStatWeightedAverage: {
        const double w = TrendValueToDouble(t, app->ReadTrendSource(def, t, item.compare));
        PutDbl(item.compareValue, w);
        PutDbl(item.accumulator, Dbl(item.accumulator) + w * x);
        PutDbl(item.second, Dbl(item.second) + w);
        break;
    }
    default: break;
    }
    item.sampleCount = n + 1;
    item.lastSampleTime = now;
}

}  // namespace

// ---- Pieces of a cycle ------------------------------------------------------------------

TrendDefinition* FindOrLoadTrendDefinition(CtrendApp* app, const std::string& name, uint32_t now)
{
    if (TrendDefinition* d = app->FindDefinition(name.c_str()))
        return d;
    auto def = std::make_unique<TrendDefinition>();
    if (!LoadTrendState(app, name, now, def.get())) {
        // A state file that cannot be used is not left behind the new one
        // (a state write covers only the bytes of its own items).
        DropTrendFileJobs(app->StateDir(), name);
        FileDelete(TrendJoin(app->StateDir(), name).c_str());
        if (!LoadTrendDefinition(app, name, now, def.get()))
            return nullptr;
    }
    // Runs for definitions from either file. Triggers 1 and 2 measure from the interval start, and
    // trigger 5 takes the present value as its baseline, so loading is not itself seen as a
    // change.
    for (TrendItem& item : def->items) {
        if (item.trigger == 1 || item.trigger == 2)
            item.lastSampleTime = def->header.intervalStart;
        if (item.trigger == 5) {
            const TrendValue v = app->ReadTrendSource(*def, item.type, item.source);
            Put(item.current, v);
            Put(item.compareValue, v);
        }
    }
    // The list owns the definition on the heap, so the returned pointer survives growth of the
    // list and is valid until UnloadTrendDefinition erases the entry.
    app->Definitions().push_back(std::move(def));
    return app->Definitions().back().get();
}

// Reads each item, tests its trigger and accumulates the sample if it fired. The item at index
// triggerItem also drives the definition's triggerState, which ProcessTrendCycle uses for modes 3
// to 5.
void SampleTrendItems(CtrendApp* app, TrendDefinition& def, uint8_t mode, uint32_t now)
{
    for (size_t i = 0; i < def.items.size(); ++i) {
        TrendItem& item = def.items[i];
        const TrendValue cur = app->ReadTrendSource(def, item.type, item.source);
        Put(item.current, cur);
        const bool fired = Fires(app, def, item, now, cur);
        bool accumulate = fired;
        if (i == def.header.s.triggerItem) {
            if (fired) {
                def.header.triggerState = 1;
            } else if (mode != 3) {
                def.header.triggerState = 0;
                accumulate = mode == 5 || mode == 6;
            }
        }
        if (accumulate)
            Accumulate(app, def, item, now, cur);
    }
    // Moves with each sampling round, whereas an item's own lastSampleTime moves only when its
    // sample was counted.
    def.header.lastSampleTime = now;
}

void WriteTrendRecord(CtrendApp* app, TrendDefinition& def)
{
    const TrendDefinitionSettings& s = def.header.s;
    // Also keeps the modulo below from dividing by zero. Nothing is written and the counter does
    // not advance.
    if (s.recordCount == 0 || s.recordSize == 0 || s.recordSize > kTrendDataCap)
        return;
    // The data file is used as a ring: with 100 records, counter 250 goes to slot 50.
    const uint32_t slot = def.header.recordCounter % s.recordCount;
    std::vector<uint8_t> record(s.recordSize, 0);
    const uint32_t time = app->GetCycleTime();
    // The time takes the first four bytes, and only if the record has room for them.
    if (s.recordSize > 3)
        std::memcpy(record.data(), &time, 4);
    for (TrendItem& item : def.items) {
        const uint8_t k = item.statistic;
        if (k <= kTrendStatWeightedAverage) {
            // Must come before the resets below, which wipe the slots it is computed from.
            const TrendValue out = GetTrendItemStatistic(item);
            Put(item.output, out);
        }
        switch (k) {
        case kTrendStatLast: case kTrendStatSum: case kTrendStatAverage: case kTrendStatSqrtAverage:
        case kTrendStatNonZeroAverage: case kTrendStatPercentAbove: case kTrendStatPercentBelow:
            PutDbl(item.accumulator, 0.0);
            break;
        case kTrendStatSpread:
            PutDbl(item.accumulator, 0.0);
            PutDbl(item.second, 0.0);
            break;
        // Minimum, maximum and range restart from the current value rather than 0. It stands until
        // the first counted sample of the next interval replaces it.
        case kTrendStatMinimum: case kTrendStatMaximum: Put(item.accumulator, Val(item.current)); break;
        case kTrendStatRange:
            Put(item.second, Val(item.current));
            Put(item.third, Val(item.current));
            break;
        case kTrendStatWeightedAverage:
            PutDbl(item.accumulator, 0.0);
            PutDbl(item.second, 0.0);
            break;
        default: break;
        }
        // The offset comes from the definition file, so it is checked against the record size
        // before the copy; an item left out leaves its bytes at 0.
        if (TrendItemInRecord(item, s.recordSize))
            std::memcpy(record.data() + item.recordOffset, item.output, TrendItemSize(item.type));
        item.sampleCount = 0;
    }
    QueueTrendFileJob(app->DataDir(), def.header.fileName, TrendSlotOffset(slot, s.recordSize), std::move(record));
    def.header.triggerState = 0;
    def.header.intervalStart = app->GetCycleTime();
    // ProcessTrendCycle notices the changed counter and queues a state save, so the saved counter
    // follows the data file.
    def.header.recordCounter = NextTrendRecordCounter(def.header.recordCounter, s.recordCount);
}

// Replaces whatever source supplied the mode, a register included, with a constant. Memory changes
// at once and the definition file follows through the queue, where only the bytes of the source
// are rewritten.
void SetTrendMode(CtrendApp* app, TrendDefinition& def, uint8_t mode)
{
    TrendSource& m = def.header.s.modeSource;
    m.kind = kTrendSrcConstI8;
    m.data[0] = mode;
    std::vector<uint8_t> bytes(sizeof m);
    std::memcpy(bytes.data(), &m, sizeof m);
    QueueTrendFileJob(app->DefinitionsDir(), def.header.fileName, kTrendModeSourceOffset, std::move(bytes));
}

void QueueTrendStateWrite(CtrendApp* app, TrendDefinition& def, uint32_t now)
{
    // Both fields are set before the image is built, so the saved state carries them.
    def.header.stateLayout = 1;
    def.header.lastStateSave = now;
    QueueTrendFileJob(app->StateDir(), def.header.fileName, 0, TrendStateImage(def));
}

void UnloadTrendDefinition(CtrendApp* app, const char* name, bool withData)
{
    auto& defs = app->Definitions();
    for (auto it = defs.begin(); it != defs.end(); ++it) {
        // Names are matched without regard to case.
        if (strcasecmp((*it)->header.fileName, name) != 0)
            continue;
        const std::string file = (*it)->header.fileName;
        // Queued jobs are dropped before the delete, since a write carried out afterwards could
        // bring the file back.
        DropTrendFileJobs(app->StateDir(), file);
        FileDelete(TrendJoin(app->StateDir(), file).c_str());
        if (withData) {
            DropTrendFileJobs(app->DataDir(), file);
            FileDelete(TrendJoin(app->DataDir(), file).c_str());
        }
        defs.erase(it);
        break;
    }
}

void PurgeTrendDefinitions(CtrendApp* app, bool all)
{
    auto& defs = app->Definitions();
    for (size_t i = 0; i < defs.size();) {
        if (!all && defs[i]->header.seen) {
            ++i;
            continue;
        }
        // The name is copied because unloading frees the definition that holds it. The index stays
        // put, as the next entry moves into the freed place.
        const std::string name = defs[i]->header.fileName;
        UnloadTrendDefinition(app, name.c_str(), true);
    }
    // The count is a single byte, so it stops at 255.
    app->LoadedCount() = static_cast<uint8_t>(defs.size() < 255 ? defs.size() : 255);
}

void ProcessTrendCycle(CtrendApp* app, uint32_t now)
{
    AppLockHold lock(app);
    if (!lock)
        return;
    const bool listed = ScanTrendDirs(app);
    for (auto& d : app->Definitions())
        d->header.seen = 0;
    CStringSort* listing = app->Listing();
    const int names = listing != nullptr ? listing->GetSize() : 0;
    for (int n = 0; n < names; ++n) {
        const std::string name = (*listing)[n].Narrow();
        app->CurrentFileName() = name;
        TrendDefinition* def = FindOrLoadTrendDefinition(app, name, now);
        if (def == nullptr)
            continue;
        TrendStateHeader& h = def->header;
        const uint8_t mode = ModeOf(app, *def);
        if (mode == 0) {
            // Mode 0 stops sampling and recording but keeps the definition loaded, with its files,
            // through the purge.
            h.seen = 1;
            continue;
        }
        const uint32_t counter = h.recordCounter;
        // Must precede WriteTrendRecord, which takes both the record's time and the new interval
        // start from the cycle time.
        app->SetCycleTime(now);
        // Sampling comes before the record decision, so a sample taken at the boundary second
        // belongs to the record that closes there.
        if (IntervalBoundaryPassed(now, h.lastSampleTime, h.s.sampleInterval))
            SampleTrendItems(app, *def, mode, now);
        const bool interval = IntervalBoundaryPassed(now, h.intervalStart, h.s.recordInterval);
        // Mode 1 records at each interval and mode 2 at a time of day. Mode 3 records at an
        // interval end only if triggered. Modes 4, 5 and 6 form a sequence: 4 waits for the
        // trigger, 5 records at intervals while triggerState is set, and 6 adds a limited number
        // of records afterwards. A switch made here takes effect in the next cycle, since mode was
        // read above.
        switch (mode) {
        case 1:
            if (interval)
                WriteTrendRecord(app, *def);
            break;
        case 2:
            if (DayBoundaryPassed(now, h.intervalStart, h.s.recordInterval))
                WriteTrendRecord(app, *def);
            break;
        case 3:
        case 5:
            if (h.triggerState && interval) {
                WriteTrendRecord(app, *def);
            } else if (mode == 5 && !h.triggerState) {
                h.postTriggerCount = 0;
                SetTrendMode(app, *def, 6);
                WriteTrendRecord(app, *def);
            }
            break;
        case 4:
            if (h.triggerState) {
                SetTrendMode(app, *def, 5);
                WriteTrendRecord(app, *def);
            }
            break;
        case 6:
            // The record written on leaving mode 5 is not counted: with a limit of 3 it is
            // followed by three more, one per interval.
            if (h.postTriggerCount < h.s.postTriggerLimit && interval) {
                ++h.postTriggerCount;
                WriteTrendRecord(app, *def);
            }
            break;
        default: break;
        }
        // Saves after a record, and otherwise at minute boundaries so that the accumulators on
        // disk stay recent.
        if (h.recordCounter != counter || IntervalBoundaryPassed(now, h.lastStateSave, kStateSaveSeconds))
            QueueTrendStateWrite(app, *def, now);
        h.seen = 1;
    }
    app->CurrentFileName().clear();
    if (listed)
        PurgeTrendDefinitions(app, false);
}

// ---- The thread -------------------------------------------------------------------------

uint32_t RunTrendSystemPass(uint32_t now)
{
    uint32_t visited = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count && !AppExiting.load(); ++slot) {
        PinnedApp pinned(slot);
        auto* app = dynamic_cast<CtrendApp*>(pinned.get());
        if (app == nullptr || app->IsDisabled() || app->IsStopped())
            continue;
        // The cycle time stays 0 until a cycle reaches a definition with a mode other than 0, so
        // this block can run in several passes; names already loaded are then merely counted
        // again. Its lock is released before ProcessTrendCycle takes its own.
        if (app->GetCycleTime() == 0) {
            AppLockHold lock(app);
            if (lock) {
                ScanTrendDirs(app);
                uint8_t loaded = 0;
                CStringSort* listing = app->Listing();
                for (int n = 0; listing != nullptr && n < listing->GetSize(); ++n)
                    loaded += FindOrLoadTrendDefinition(app, (*listing)[n].Narrow(), now) != nullptr;
                app->LoadedCount() = loaded;
            }
        }
        ProcessTrendCycle(app, now);
        ++visited;
    }
    return visited;
}

namespace {

struct ThreadArgs {
    std::string options;
};

bool Tick()
{
    // The flags are tested first, so a requested stop does not wait for another tick.
    return !AppExiting.load() && !g_stopSystem.load() && Clock().WaitTick();
}

uint32_t TrendSystemThreadMain(void* arg)
{
    // Takes ownership of the arguments, so they are freed when the thread function returns.
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs*>(arg));
    SetThreadPriority(OSAL_thread_current(), kTrendSystemPriority);
    WaitStartupComplete(0, nullptr);
    const StartGateOptions gate = ParseStartGate(args->options.c_str());
    // The start delay is counted in clock ticks and ends early on a stop.
    for (uint32_t i = 0; i < gate.delay && Tick(); ++i) {
    }
    AllowTrendFileJobs();
    while (Tick()) {
        const uint32_t start = OSAL_get_time_ms();
        // A pass that visits no app ends the thread; AppCreated can start it again. That last pass
        // is not timed.
        if (RunTrendSystemPass(Clock().LocalSeconds()) == 0)
            break;
        const uint32_t ms = OSAL_DeltaTime(start);
        std::lock_guard<std::mutex> g(g_timingLock);
        g_timing.last = ms;
        // Starts at 0xFFFFFFFF, so the first timed pass replaces it.
        g_timing.smallest = ms < g_timing.smallest ? ms : g_timing.smallest;
        g_timing.largest = ms > g_timing.largest ? ms : g_timing.largest;
    }
    StopTrendFileWriter();
    SystemThread().EndOfThread();
    return 0;
}

class Engine : public TrendEngine {
public:
    void AppCreated(CtrendApp* app) override
    {
        AllowTrendFileJobs();
        // Cleared before the thread starts; a flag left from an earlier stop would end the new
        // thread at its first Tick.
        g_stopSystem.store(false);
        if (SystemThread().Running())
            return;
        auto* args = new ThreadArgs{app->GetOptions().Narrow()};
        SystemThread().Start(TrendSystemThreadMain, args, [](void* p) { delete static_cast<ThreadArgs*>(p); });
    }
    void LastAppGone() override { StopTrendSystemThread(); }
    int FileService(CtrendApp* app, uint16_t index, uint8_t* command82, bool) override
    {
        TrendFileCall* call = nullptr;
        // The command buffer begins with a pointer to the call. It is copied out bytewise because
        // the buffer need not be aligned for a pointer.
        std::memcpy(&call, command82, sizeof call);
        // Stays the result when the call or one of its two buffers is null. An unknown index
        // returns 0 and leaves the command unchanged.
        uint32_t result = kTrendFileSpool;
        if (call != nullptr && call->spool != nullptr && call->request != nullptr) {
            switch (index) {
            case 0: result = ListTrendFiles(app, *call); break;
            case 1: result = ReadTrendFileRequest(app, *call); break;
            case 2: result = WriteTrendFileRequest(app, *call); break;
            case 3: result = DeleteTrendFile(app, *call); break;
            default: return 0;
            }
        }
        std::memcpy(command82 + kTrendCommandResultOffset, &result, 4);
        return 82;
    }
    int Snapshot(CtrendApp* app, const char* fileName, uint8_t* out, uint32_t capacity, bool allowWide) override
    {
        return static_cast<int>(SnapshotTrendValues(app, fileName, out, capacity, false, allowWide));
    }
    void PurgeAll(CtrendApp* app) override { PurgeTrendDefinitions(app, true); }
};

Engine& TheEngine()
{
    static Engine* e = new Engine;
    return *e;
}

}  // namespace

void InstallTrendEngine()
{
    SetTrendEngine(&TheEngine());
}

void RemoveTrendEngine()
{
    // The engine is detached before the thread stops, so that apps created later do not start it
    // again through this engine.
    SetTrendEngine(nullptr);
    StopTrendSystemThread();
}

void SetTrendSystemClock(FlowMeasurementClock* clock)
{
    g_clock.store(clock);
}

bool TrendSystemThreadRunning()
{
    return SystemThread().Running();
}

void StopTrendSystemThread()
{
    // Set before Stop, so the thread finds the request at its next Tick.
    g_stopSystem.store(true);
    SystemThread().Stop();
    StopTrendFileWriter();
}

TrendSystemTiming GetTrendSystemTiming()
{
    std::lock_guard<std::mutex> g(g_timingLock);
    return g_timing;
}
