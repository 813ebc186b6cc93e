// The Alarm System app: construction, its files and older layouts, the
// definitions array.
#include "ramsApp/ramsApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/BoundedString.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// Used when the slot has no options string of its own; the constructor also writes them back to
// the slot.
constexpr const char* kDefaultOptions = "wait=1.0,delay=2";
constexpr uint32_t kWriteDelayMs = 200;
constexpr uint32_t kDefaultCount = 20;
constexpr uint32_t kDefaultCapacity = 100;
constexpr uint32_t kDefaultInhibitSeconds = 600;
constexpr uint32_t kDefsHeaderSize = 8;
// One definition record in the old Excepts.cfg; ConvertExcepts widens each into an
// AlarmDefinition.
constexpr uint32_t kExceptRecordSize = 125;

// Older "\Alarms.cfg" (versions 1 to 6).
constexpr uint32_t kOldCfgSize = 18088;
// Version 7 matches the front of the present AlarmSystemConfig, so this many bytes are read
// straight into it.
constexpr uint32_t kOldCfg7Size = 42224;
constexpr uint32_t kOldDefs = 255;
// Older "\Alarms.dat".
constexpr uint32_t kOldDatSize = 7412;
constexpr uint32_t kDat7Size = 155028;

// Reads a value at a byte offset in an old file image, so the old layouts need no struct of their
// own and odd offsets cause no alignment trouble.
template <typename T>
T At(const uint8_t* p, uint32_t offset)
{
    return LoadLe<T>(p, offset);
}

Register Widen(const CompactRef& r)
{
    return Register{r.app, r.array, r.index};
}

// Clears the target first, so the bytes of the wider entry that have no source in the compact one
// are zero and not left over from earlier contents.
void WidenEventEntry(const AlarmEventEntryCompact& c, AlarmEventEntry* out)
{
    std::memset(out, 0, sizeof *out);
    out->index = c.index;
    out->alarmNumber = c.alarmNumber;
    out->code = c.code;
    std::memcpy(out->value, c.value, 4);
    out->input = Register{c.app, c.array, c.regIndex};
    out->time1980 = c.time1980;
    std::memcpy(out->ident, c.ident, sizeof c.ident);
}

}  // namespace

CqxBaseApp* CreateRamsApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CramsApp(slot, rowText65, options65);
}

// ---- Construction ------------------------------------------------------------------------

CramsApp::CramsApp(uint8_t appNo, char* rowText65, char* options65)
    : CqxApp(appNo, rowText65, options65),
      m_config(new AlarmSystemConfig()),
      m_data(new AlarmSystemData()),
      m_inputValue(new double[kMaxDefinitions]()),
      m_outputValue(new double[kMaxDefinitions]()),
      m_limitValue(new double[kMaxDefinitions]()),
      m_clearCounter(new int32_t[kMaxDefinitions]()),
      m_enabledNow(new uint8_t[kMaxDefinitions]()),
      m_largestRaw(new uint8_t[kMaxDefinitions][8]()),
      m_firstTripRaw(new uint8_t[kMaxDefinitions][8]()),
      m_slotIndex(new uint16_t[kEventSlots]()),
      m_logCache(new uint8_t[kLogCacheRecords * sizeof(AlarmSystemLogRecord)]())
{
    m_type = kAlarmSystemType;
    m_version = kAlarmSystemVersion;
    // The instance number decides the directory below: instance 0 gets "\Alarms" itself, later
    // ones a directory made from that name and their number.
    AssignInstance();
    if (m_appDir == nullptr) {
        if (m_instance == 0)
            SetAppDir("\\Alarms", rowText65);
        else
            MakeAppDir("Alarms", m_instance, rowText65);
    }
    // Missing or empty options are replaced by the defaults, both in the slot and in this object,
    // so the two agree.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kDefaultOptions);
        SetSlotOptions(opts, appNo);
        m_options = NVX_String(opts);
    }
    // The fallback covers a directory that could not be set above. All file paths hang on this
    // one, so they must be built before LoadConfig opens any of them.
    const char* dir = m_appDir != nullptr ? m_appDir : "\\Alarms";
    std::snprintf(m_dirPath, sizeof m_dirPath, "%s", dir);
    PathJoinN(m_cfgPath, sizeof m_cfgPath, dir, "Alarms.cfg");
    PathJoinN(m_datPath, sizeof m_datPath, dir, "Alarms.dat");
    PathJoinN(m_defsPath, sizeof m_defsPath, dir, "AlmPages.cfg");
    PathJoinN(m_logPath, sizeof m_logPath, dir, "AlarmLog.alm");
    PathJoinN(m_exceptsPath, sizeof m_exceptsPath, dir, "Excepts.cfg");
    PathJoinN(m_tempLogPath, sizeof m_tempLogPath, dir, "TempAlarmLog.alm");
    if (!DirExists(m_dirPath))
        DirCreate(m_dirPath);
    // The data block starts zeroed, but an empty marker is kNoMarker, so both marker arrays need
    // filling explicitly. ReadDataFile and ResetStates restore the same empty state.
    for (uint32_t i = 0; i < kMaxDefinitions; ++i) {
        m_data->currentMarkers[i] = kNoMarker;
        m_data->previousMarkers[i] = kNoMarker;
    }
    // False covers both a missing file and a refused one; either way the app starts from the
    // defaults.
    if (!LoadConfig())
        SetConfigDefaults();
    m_firstRun = 1;
    // m_cfgChanged is left alone here on purpose of the check below: loading may have set it for
    // defaults, a converted file or a new stamp, and clearing it would lose that write.
    m_dataChanged = 0;
    m_defsChanged = 0;
    m_cacheCount = 0;
    m_logQueue.SetCapacity(static_cast<int>(kLogQueueCapacity));
    // Comes after the settings and the log queue are ready, because the shared thread evaluates
    // this app from its own context.
    HoldAlarmSystemThread();
    m_writeTick = 0;
    if (m_cfgChanged != 0 || m_defsChanged != 0)
        ScheduleWrite();
}

CramsApp::~CramsApp()
{
    m_defs.reset();
    m_defsAllocated = 0;
    // The last alarm app stops the shared thread.
    m_stop.store(1);
    ReleaseAlarmSystemThread();
    DropQueuedRecords();
}

// Builds a complete default configuration: 20 definitions, a log of 100 records and a 600 second
// inhibit time. The memset means that a field not named here is zero.
void CramsApp::SetConfigDefaults()
{
    std::memset(m_config.get(), 0, sizeof *m_config);
    m_config->enabled = 1;
    m_config->inhibitSeconds = kDefaultInhibitSeconds;
    std::snprintf(m_config->notifyApp, sizeof m_config->notifyApp, "%s", "None");
    // Taking the process-wide stamp now keeps LoadConfig from seeing a mismatch when it reads this
    // file back.
    m_config->stamp = FormatStamp();
    ResizeLog(kDefaultCapacity);
    // Only the count is stored. The 20 zeroed definitions themselves appear when LoadDefinitions
    // allocates the array from Count().
    m_config->count = static_cast<int32_t>(kDefaultCount);
    m_cfgChanged = 1;
}

// Asks for WriteConfig after a short delay. The flags must be set before this call, since
// WriteConfig writes only the blocks whose flag is up.
void CramsApp::ScheduleWrite()
{
    // Static, so all alarm apps in the process share one threshold. Hit() runs only after a failed
    // request, so successful ones do not count towards it.
    static ReportThreshold reports;
    if (!ScheduleWriteCfg(this, kWriteDelayMs) && reports.Hit()) {
        QX_LOCATION();
        PrintDebugString("Failed to schedule write\n");
    }
}

void CramsApp::MarkDefs()
{
    m_defsChanged = 1;
    ScheduleWrite();
}

void CramsApp::MarkConfig()
{
    m_cfgChanged = 1;
    ScheduleWrite();
}

// ---- Names ------------------------------------------------------------------------------

int CramsApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold hold(this);
    // Without a name of its own the app answers with the base class name.
    if (m_config->name[0] == 0)
        return CqxBaseApp::GetName(out65);
    // At most 31 characters are taken. The caller's buffer must hold 65 bytes, because all of it
    // is cleared, and that also terminates the copy.
    const size_t n = strnlen(m_config->name, 31);
    std::memset(out65, 0, 65);
    std::memcpy(out65, m_config->name, n);
    return static_cast<int>(n);
}
int CramsApp::SetName(const char* text) { return StoreText(m_config->name, text); }
bool CramsApp::GetText(char* out) { return CopyText(m_config->text, out) > 0; }
int CramsApp::SetText(const char* text) { return StoreText(m_config->text, text); }

// ---- "\Alarms.cfg" --------------------------------------------------------------------------

bool CramsApp::ConvertOldConfig(OSAL_FILE f, uint16_t version)
{
    AlarmSystemConfig& c = *m_config;
    // Older files lack some of the present fields; clearing first gives those fields zero. A
    // failed read leaves the block half filled, and LoadConfig then restores its snapshot.
    std::memset(&c, 0, sizeof c);
    if (version == 7) {
        if (FileRead(f, &c, kOldCfg7Size) != kOldCfg7Size)
            return false;
        c.stamp = FormatStamp();
        return true;
    }
    // Versions 1 to 6 are laid out differently, so the image goes into a buffer and each field is
    // picked out by its byte offset.
    std::unique_ptr<uint8_t[]> old(new uint8_t[kOldCfgSize]());
    if (FileRead(f, old.get(), kOldCfgSize) != kOldCfgSize)
        return false;
    const uint8_t* p = old.get();
    // The 32nd byte stays zero from the memset and ends the string.
    std::memcpy(c.name, p, 31);
    // One byte in the old layout, so a converted file brings at most 255 definitions.
    c.count = p[2132];
    c.notifyLimit = p[2133];
    c.reserved67[0] = p[2134];
    c.reserved67[1] = p[2136];
    c.consumeAfterRead = p[2137];
    c.setting70 = p[2138];
    c.mode = p[2139];
    // Clamped here, because LoadConfig refuses a configuration whose capacity is above the limit
    // and would then drop the whole converted file.
    c.capacity = std::min(At<uint32_t>(p, 2152), kMaxLogCapacity);
    c.enabled = p[2156];
    c.inhibitSeconds = At<uint32_t>(p, 2160);
    c.setting72 = p[15978];
    std::memcpy(c.notifyApp, p + 15979, 64);
    c.settleSeconds = At<uint32_t>(p, 16044);
    // Only the first 255 elements have old values; the rest stay zero. The two arrays take 1020
    // bytes each: 16048 to 17068, then 17068 to 18088, which is the end of the file image.
    std::memcpy(c.deadband, p + 16048, kOldDefs * 4);
    std::memcpy(c.clearDelay, p + 17068, kOldDefs * 4);
    std::memcpy(c.spare, p + 2068, sizeof c.spare);
    c.stamp = FormatStamp();
    return true;
}

// Turns the old definition file Excepts.cfg into AlmPages.cfg. It relies on Count(), so the
// configuration must already be loaded and checked, and it deletes the old file only after the new
// one is written.
void CramsApp::ConvertExcepts()
{
    if (!FileExists(m_exceptsPath))
        return;
    const uint32_t count = Count();
    // Reads no more than the configured count needs. With 20 definitions that is 2500 bytes, and
    // anything beyond them in the file is ignored.
    const uint32_t want = count * kExceptRecordSize;
    std::unique_ptr<uint8_t[]> old(new uint8_t[want + 1]());
    OSAL_FILE f = FileOpen(m_exceptsPath);
    uint32_t got = 0;
    if (FileHandleValid(f)) {
        got = want != 0 ? FileRead(f, old.get(), want, 0) : 0;
        FileClose(f);
    }
    // A read that ends inside a record is not trusted and the old file stays. A whole number of
    // records is accepted even if short: 1250 bytes convert 10 records and leave the other 10 of
    // 20 zeroed.
    if (got % kExceptRecordSize != 0)
        return;
    std::unique_ptr<AlarmDefinition[]> defs(new AlarmDefinition[count == 0 ? 1 : count]());
    for (uint32_t i = 0; i < got / kExceptRecordSize; ++i) {
        const uint8_t* e = old.get() + i * kExceptRecordSize;
        AlarmDefinition& d = defs[i];
        auto* raw = reinterpret_cast<uint8_t*>(&d);
        std::memcpy(raw, e, 4);
        AlarmDefinitionCompact c{};
        // The compact struct overlays the start of the record; its short register references are
        // widened one by one into the full form.
        std::memcpy(&c, e, sizeof c);
        d.input = Widen(c.input);
        d.limit = Widen(c.limit);
        d.output = Widen(c.output);
        d.enableMode = c.enableMode;
        d.enableReg = Widen(c.enableReg);
        // The wide registers push the rest back by 4 bytes. Old bytes 17 to 120 land at 21 to 124
        // through this copy and the next, new bytes 125 to 128 stay zero, and the last four go to
        // 129.
        std::memcpy(raw + 21, e + 17, 100);
        std::memcpy(raw + 121, e + 117, 4);
        std::memcpy(raw + 129, e + 121, 4);
    }
    // The same 8 byte header that WriteDefinitions puts in front of the records.
    const uint16_t header[4] = {8, 4, 133, 0};
    std::string bytes(reinterpret_cast<const char*>(header), kDefsHeaderSize);
    bytes.append(reinterpret_cast<const char*>(defs.get()), count * sizeof(AlarmDefinition));
    // The order matters: if the write fails, the old file is still there and nothing is lost.
    if (FileWriteAtomic(m_defsPath, bytes.data(), static_cast<uint32_t>(bytes.size())))
        FileDelete(m_exceptsPath);
}

// Loads and checks Alarms.cfg, converting older versions in memory. Returns false with the
// settings unchanged if the file is missing, short or out of range.
bool CramsApp::LoadConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_cfgPath, &h);
    if (!FileHandleValid(f))
        return false;
    // A file refused below leaves the settings as they were (a later
    // reload must not run on what the file said).
    const AlarmSystemConfig before = *m_config;
    // Puts the snapshot back and yields false, so each check below can return it directly.
    const auto refuse = [&] {
        *m_config = before;
        return false;
    };
    bool ok = false;
    bool converted = false;
    // Version 0 and versions from 8 up are read as the present layout; 1 to 7 go through the
    // conversion.
    if (h.version == 0 || h.version >= 8) {
        ok = FileRead(f, m_config.get(), sizeof *m_config) == sizeof *m_config;
    } else {
        ok = ConvertOldConfig(f, h.version);
        converted = ok;
    }
    FileClose(f);
    if (!ok)
        return refuse();
    // The per-definition arrays are allocated for kMaxDefinitions elements, so a larger count
    // would let later loops run past them.
    if (m_config->count < 0 || m_config->count > static_cast<int32_t>(kMaxDefinitions) ||
        m_config->capacity > kMaxLogCapacity || m_config->mode >= 3)
        return refuse();
    // A file stamped 1 switches the whole process to stamp 1. Any other mismatch goes the opposite
    // way: a file with 0 under a process stamp of 1 is changed to 1 and marked for writing.
    if (m_config->stamp == 1)
        SetFormatStamp(1);
    else if (m_config->stamp != FormatStamp()) {
        m_config->stamp = FormatStamp();
        m_cfgChanged = 1;
    }
    // The strings come raw from the file and might fill their fields, so a terminator is forced
    // into each last byte.
    m_config->name[31] = 0;
    m_config->text[31] = 0;
    m_config->notifyApp[64] = 0;
    // Done after the range checks, since ConvertExcepts sizes its buffers by the count. The mark
    // gets the file rewritten in the present layout.
    if (converted) {
        m_cfgChanged = 1;
        ConvertExcepts();
    }
    return true;
}

// ---- "\Alarms.dat" --------------------------------------------------------------------------

bool CramsApp::ReadDataFile()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_datPath, &h);
    if (!FileHandleValid(f))
        return false;
    // The reads below go straight into the live block, so a failure on the way can leave it partly
    // overwritten; the failure branch clears it again.
    AlarmSystemData& d = *m_data;
    bool ok = false;
    if (h.version == 8) {
        ok = FileRead(f, &d, sizeof d) == sizeof d;
    } else if (h.version == 7) {
        std::unique_ptr<uint8_t[]> old(new uint8_t[kDat7Size]());
        if (FileRead(f, old.get(), kDat7Size) == kDat7Size) {
            // The first 28 bytes are the same in both layouts. The events that follow are compact
            // and must be widened one at a time.
            std::memcpy(&d, old.get(), 28);
            for (uint32_t s = 0; s < kEventSlots; ++s) {
                AlarmEventEntryCompact c{};
                std::memcpy(&c, old.get() + 28 + s * sizeof c, sizeof c);
                WidenEventEntry(c, &d.events[s]);
            }
            std::memcpy(d.unacked, old.get() + 130028, sizeof d.unacked);
            std::memcpy(d.currentMarkers, old.get() + 135028, sizeof d.currentMarkers);
            std::memcpy(d.previousMarkers, old.get() + 145028, sizeof d.previousMarkers);
            ok = true;
        }
    } else if (h.version >= 1 && h.version <= 6) {
        std::unique_ptr<uint8_t[]> old(new uint8_t[kOldDatSize]());
        if (FileRead(f, old.get(), kOldDatSize) == kOldDatSize) {
            const uint8_t* p = old.get();
            // The old file holds only 255 events and 255 unacked bytes, so the remaining slots
            // have to be cleared.
            std::memset(&d, 0, sizeof d);
            d.nextSequence = At<uint32_t>(p, 0);
            d.readCounter = p[5];
            for (uint32_t s = 0; s < kOldDefs; ++s) {
                AlarmEventEntryCompact c{};
                std::memcpy(&c, p + 6 + s * sizeof c, sizeof c);
                WidenEventEntry(c, &d.events[s]);
            }
            d.undeliveredStart = p[7146];
            d.undeliveredLength = p[7147];
            d.windowStart = p[7148];
            d.windowLength = p[7149];
            d.highCount = At<uint16_t>(p, 7150);
            d.mediumCount = At<uint16_t>(p, 7152);
            std::memcpy(d.unacked, p + 7154, kOldDefs);
            // No markers are taken from the old file, so every definition starts without one.
            for (uint32_t i = 0; i < kMaxDefinitions; ++i)
                d.currentMarkers[i] = d.previousMarkers[i] = kNoMarker;
            ok = true;
        }
    }
    FileClose(f);
    if (!ok) {
        // Back to an empty event list, including any part that a short read had already replaced.
        std::memset(&d, 0, sizeof d);
        for (uint32_t i = 0; i < kMaxDefinitions; ++i)
            d.currentMarkers[i] = d.previousMarkers[i] = kNoMarker;
        return false;
    }
    // Runs and lengths stay inside the ring whatever the file said.
    if (d.undeliveredLength > kEventSlots)
        d.undeliveredLength = kEventSlots;
    // The undelivered run has priority and the window gets what is left. With 5000 slots, 3000
    // undelivered and a window of 3000, the window is cut to 2000.
    if (d.windowLength + d.undeliveredLength > kEventSlots)
        d.windowLength = kEventSlots - d.undeliveredLength;
    // m_slotIndex is not part of the file, so it is rebuilt from the entries.
    for (uint32_t s = 0; s < kEventSlots; ++s)
        m_slotIndex[s] = d.events[s].index;
    // Marks the converted data so that the next WriteConfig stores it in the present layout.
    if (h.version != 8)
        m_dataChanged = 1;
    return true;
}

// ---- Definitions ----------------------------------------------------------------------------

void CramsApp::LoadDefinitions()
{
    const uint32_t n = Count();
    // Value-initialized, so definitions that a missing or short file does not supply are all zero.
    m_defs.reset(n != 0 ? new AlarmDefinition[n]() : nullptr);
    m_defsAllocated = n;
    if (n != 0) {
        OSAL_FILE f = FileOpen(m_defsPath);
        if (FileHandleValid(f)) {
            // Read to move the file position on to the first record. Only its length is checked,
            // not its contents.
            uint8_t header[kDefsHeaderSize];
            if (FileRead(f, header, sizeof header, 0) == sizeof header)
                FileRead(f, m_defs.get(), n * static_cast<uint32_t>(sizeof(AlarmDefinition)));
            FileClose(f);
        }
        for (uint32_t i = 0; i < n; ++i)
            m_defs[i].name[64] = 0;
    }
    // An inhibit set before the last save does not survive a reload.
    ClearInhibitFlags();
    // Opens the way for WriteConfig to save definitions. Until then it leaves m_defsChanged
    // standing, so that an array never loaded cannot replace the file.
    m_defsLoaded = 1;
}

void CramsApp::ClearInhibitFlags()
{
    for (uint32_t i = 0; i < m_defsAllocated; ++i)
        m_defs[i].flags &= static_cast<uint8_t>(~kDefInhibited);
}

// Reallocates the array for n definitions, clamped to the maximum, and returns the size used. It
// does not touch m_config->count: the caller stores the result there. Pointers into the old array
// become invalid.
uint32_t CramsApp::SetDefinitionCount(uint32_t n)
{
    n = std::min(n, kMaxDefinitions);
    // Nothing to do if the size fits and the array exists. With the same count but no array yet,
    // it goes on and allocates one.
    if (n == Count() && (n == 0 || m_defs))
        return n;
    if (n == 0) {
        m_defs.reset();
    } else {
        std::unique_ptr<AlarmDefinition[]> next(new AlarmDefinition[n]());
        // Growing from 20 to 30 keeps 20 and leaves 10 zeroed; shrinking to 5 keeps the first 5.
        const uint32_t keep = std::min(m_defsAllocated, n);
        if (keep != 0)
            std::memcpy(next.get(), m_defs.get(), keep * sizeof(AlarmDefinition));
        m_defs = std::move(next);
    }
    m_defsAllocated = n;
    MarkDefs();
    return n;
}

// Opens a zeroed definition at p and moves the later ones up. A position at or past the end is
// refused, so this cannot append, and so is a full array.
void CramsApp::InsertDefinition(uint32_t p)
{
    const uint32_t count = Count();
    if (p >= count || count >= kMaxDefinitions || !m_defs)
        return;
    // The array must grow before the move. With 5 definitions and p = 2 it becomes 6 long, entries
    // 2 to 4 move to 3 to 5, and entry 2 is cleared.
    m_config->count = static_cast<int32_t>(SetDefinitionCount(count + 1));
    std::memmove(&m_defs[p + 1], &m_defs[p], (count - p) * sizeof(AlarmDefinition));
    std::memset(&m_defs[p], 0, sizeof(AlarmDefinition));
    MarkDefs();
    MarkConfig();
}

void CramsApp::DeleteDefinition(uint32_t p)
{
    const uint32_t count = Count();
    if (p >= count || !m_defs)
        return;
    // Here the move comes first, because shrinking keeps only the leading entries and would cut
    // off the last one. With 5 definitions and p = 1, entries 2 to 4 move to 1 to 3, then 4 are
    // kept.
    std::memmove(&m_defs[p], &m_defs[p + 1], (count - 1 - p) * sizeof(AlarmDefinition));
    m_config->count = static_cast<int32_t>(SetDefinitionCount(count - 1));
    MarkDefs();
    MarkConfig();
}

void CramsApp::ResetDefinition(uint32_t i)
{
    if (i >= m_defsAllocated)
        return;
    // Drops a set delay in progress along with the remembered state, so the next pass judges the
    // definition afresh.
    m_defs[i].setCounter = kCounterIdle;
    m_defs[i].previousState = 0.0f;
    m_defs[i].state = 0;
}

void CramsApp::ResetStates()
{
    for (uint32_t i = 0; i < m_defsAllocated; ++i)
        ResetDefinition(i);
    AlarmSystemData& d = *m_data;
    // Empties both runs of the ring by their bounds alone; the event entries themselves are not
    // cleared.
    d.undeliveredStart = d.undeliveredLength = d.windowStart = d.windowLength = 0;
    for (uint32_t i = 0; i < kMaxDefinitions; ++i)
        d.currentMarkers[i] = d.previousMarkers[i] = kNoMarker;
    m_notifyCounter = 0;
}

// Mode 0 multiplies by the unit: 2.5 with scale 1 gives 150 seconds. Mode 1 takes hundredths of a
// factor: 50 with scale 2 gives 50 * 3600 / 100 = 1800. Other modes, and a scale above 3 in mode
// 0, give 0.
int32_t CramsApp::ConvertDelay(AlarmDefinition& d, float delay)
{
    static const int32_t kFactors[4] = {1, 60, 3600, 86400};
    float product = 0.0f;
    if (d.unitMode == 0) {
        if (d.scale > 3)
            return 0;
        product = delay * static_cast<float>(kFactors[d.scale]);
    } else if (d.unitMode == 1) {
        // Stores the unit's factor in the definition as a side effect. With a scale above 3 the
        // factor already there is used.
        if (d.scale <= 3)
            d.factor = kFactors[d.scale];
        product = static_cast<float>(static_cast<double>(delay) * d.factor / 100.0);
    } else {
        return 0;
    }
    // Saturated: a large delay holds for the longest count, never wraps.
    if (!(product == product))
        return 0;
    // This is the largest float below 2^31. Converting anything higher to int32_t would be
    // undefined, so the limit is tested before the cast, which otherwise drops the fraction.
    if (product >= 2147483520.0f)
        return INT32_MAX;
    if (product <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(product);
}

// To be called after a change to the delay or its units. The index is not checked here, and a
// count in progress starts over.
void CramsApp::RecomputeSetCount(uint32_t i)
{
    AlarmDefinition& d = m_defs[i];
    d.setCount = ConvertDelay(d, d.setDelay);
    d.setCounter = kCounterIdle;
}

// ---- WriteConfig ----------------------------------------------------------------------------

void CramsApp::WriteDefinitions()
{
    std::string bytes;
    uint32_t count = 0;
    {
        // Held only while the records are copied, so the slow file write does not block register
        // access or the pass.
        AppLockHold hold(this);
        // The smaller of the two keeps the copy inside the array if count and allocation differ
        // for a moment.
        count = m_defs ? std::min(Count(), m_defsAllocated) : 0;
        const uint16_t header[4] = {8, 4, 133, 0};
        bytes.assign(reinterpret_cast<const char*>(header), kDefsHeaderSize);
        if (count != 0)
            bytes.append(reinterpret_cast<const char*>(m_defs.get()), count * sizeof(AlarmDefinition));
    }
    // No definitions means no file, rather than one with a bare header.
    bool ok = count == 0 ? FileDelete(m_defsPath)
                         : FileWriteAtomic(m_defsPath, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Raises the flag again, so the next WriteConfig retries.
    if (!ok) {
        AppLockHold hold(this);
        m_defsChanged = 1;
    }
}

void CramsApp::WriteConfig()
{
    uint32_t capacity = 0;
    uint8_t data = 0, cfg = 0, defs = 0, base = 0, loaded = 0;
    {
        AppLockHold hold(this);
        capacity = m_config->capacity;
        data = m_dataChanged;
        cfg = m_cfgChanged;
        defs = m_defsChanged;
        base = m_configChanged;
        loaded = m_defsLoaded;
        // Flags are read and cleared under one hold. An edit that arrives while the files are
        // being written raises its flag again and is saved by the next call.
        m_dataChanged = m_cfgChanged = 0;
        if (loaded)
            m_defsChanged = 0;
        m_configChanged = 0;
    }
    // Gives up every hold the caller has on the app lock for the file work and remembers how many,
    // so that the relock at the end restores the same depth.
    const int holds = AccessUnlockAll(this, nullptr);
    // Queued log records at their slots.
    if (capacity > 0 && !m_logQueue.IsEmpty()) {
        if (!FileExists(m_logPath)) {
            // Created at its full size, one place for each record of the capacity, since records
            // are written by position and not appended.
            OSAL_FILE c = FileCreateAllocated(m_logPath, int64_t{capacity} * sizeof(AlarmSystemLogRecord));
            FileClose(c);
        }
        OSAL_FILE f = FileExists(m_logPath) ? FileOpen(m_logPath) : OSAL_INVALID_FILE;
        if (FileHandleValid(f)) {
            // A record leaves the queue only after it has been written. On a failed write the loop
            // stops and the record stays at the front for the next call; one of the wrong size is
            // dropped.
            while (CFileBuffer* b = m_logQueue.Front()) {
                if (b->GetSize() == sizeof(AlarmSystemLogRecord)) {
                    uint32_t seq = 0;
                    std::memcpy(&seq, b->GetData() + offsetof(AlarmSystemLogRecord, sequence), 4);
                    // The log is circular by sequence number: with a capacity of 100, sequence 250
                    // goes to place 50 and overwrites sequence 150. The 64-bit product keeps large
                    // offsets from overflowing.
                    const int64_t at = int64_t{seq % capacity} * sizeof(AlarmSystemLogRecord);
                    if (FileWrite(f, b->GetData(), b->GetSize(), at) != b->GetSize())
                        break;
                }
                delete m_logQueue.Pop();
            }
            FileClose(f);
        }
    }
    // Definitions edited while the evaluation was off are kept too.
    if (defs != 0 && loaded != 0)
        WriteDefinitions();
    const FileHeader3 h{kAlarmSystemType, kAlarmSystemVersion};
    if (data != 0) {
        // Copied under the lock, written without it. The copy is on the heap because the block
        // holds thousands of entries.
        std::unique_ptr<AlarmSystemData> copy(new AlarmSystemData());
        {
            AppLockHold hold(this);
            *copy = *m_data;
        }
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char*>(copy.get()), sizeof *copy);
        if (!FileWriteAtomic(m_datPath, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
            AppLockHold hold(this);
            m_dataChanged = 1;
        }
    }
    // A change flagged by the base class also rewrites Alarms.cfg.
    if (cfg != 0 || base != 0) {
        std::unique_ptr<AlarmSystemConfig> copy(new AlarmSystemConfig());
        {
            AppLockHold hold(this);
            *copy = *m_config;
            copy->stamp = FormatStamp();
            // The live settings get the same stamp as the file, so memory and disk agree.
            m_config->stamp = copy->stamp;
        }
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char*>(copy.get()), sizeof *copy);
        if (!FileWriteAtomic(m_cfgPath, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
            AppLockHold hold(this);
            m_cfgChanged = 1;
        }
    }
    AccessRelock(this, holds, nullptr);
}
