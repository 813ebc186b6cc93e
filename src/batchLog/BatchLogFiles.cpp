// The batch log app's files: "Blog.cfg", the group files and the warm
// files (layouts in BatchLogLayouts.h and docs/batch-log.md).
#include <cstdio>
#include <cstring>
#include <memory>

#include "batchLog/BatchLogApp.h"
#include "batchLog/DataSub.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

// Type in the low byte, version above it: 77 + 1 * 256 = 333.
constexpr uint32_t kHeaderWord = kBatchLogAppType | (uint32_t{kBatchLogVersion} << 8);

template <typename T>
uint8_t* Bytes(T& v)
{
    return reinterpret_cast<uint8_t*>(&v);
}

uint16_t Clamp16(uint16_t v, uint16_t max)
{
    return v > max ? max : v;
}

// Releases every hold of the app lock for a file operation.
class Unlocked {
public:
    // Takes the lock off however deep the caller holds it and keeps the count, so that the
    // destructor restores the same depth. Members guarded by the lock can change while this object
    // lives; the writers work on copies for that reason.
    explicit Unlocked(CqxBaseApp* app) : m_app(app), m_n(AccessUnlockAll(app, nullptr)) {}
    ~Unlocked() { AccessRelock(m_app, m_n, nullptr); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    CqxBaseApp* m_app;
    int m_n;
};

}  // namespace

// Reads a length word and then the body into a copy of the present settings. m_config is replaced
// only at the end, so any failure leaves it as it was.
bool cBatchLogApp::ReadAppConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = ConfigFileOpen(m_cfgPath, &h, kBatchLogAppType);
    if (!FileHandleValid(f))
        return false;
    uint32_t length = 0;
    // Fields that a shorter file lacks keep their present values: a body of 68 bytes sets
    // everything up to groupCount and leaves eventCapacity. Of a longer body only the first 72
    // bytes are read.
    BatchLogConfig c = m_config;
    bool ok = FileRead(f, &length, 4) == 4;
    const uint32_t want = length < sizeof c ? length : static_cast<uint32_t>(sizeof c);
    ok = ok && FileRead(f, &c, want) == want;
    FileClose(f);
    if (!ok)
        return false;
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    // Values out of range fall back to a default instead of the nearest limit: 12 groups become 1,
    // an event capacity of 600 becomes 100.
    if (c.groupCount < 1 || c.groupCount > kBlogGroups)
        c.groupCount = 1;
    if (c.eventCapacity < kBlogEventCapacityMin || c.eventCapacity > kBlogEventCapacityMax)
        c.eventCapacity = kBlogEventCapacityDefault;
    m_config = c;
    return true;
}

bool cBatchLogApp::WriteAppConfig()
{
    // Cleared while the lock is still held, so that a change coming in during the write can raise
    // the flag again without being wiped out afterwards.
    m_appChanged = 0;
    const BatchLogConfig copy = m_config;
    bool ok = false;
    {
        Unlocked u(this);
        OSAL_FILE f = ConfigFileCreate(m_cfgPath, kHeaderWord);
        const uint32_t length = sizeof copy;
        if (FileHandleValid(f)) {
            // The result of FileClose decides, so a failure at closing counts as a failed write
            // too.
            if (FileWrite(f, &length, 4) == 4 && FileWrite(f, &copy, sizeof copy) == sizeof copy)
                ok = FileClose(f);
            else
                FileDiscard(f);
        }
    }
    // The settings are still unsaved, so the flag goes back up for the next WriteConfig.
    if (!ok)
        m_appChanged = 1;
    return ok;
}

// Brings the counts of a group within its fixed arrays, where they serve as loop limits. When
// something had to be altered the group is marked as changed, so the corrected form gets written.
void cBatchLogApp::ClampGroupCounts(uint32_t g)
{
    BatchGroupHeader& h = m_groups[g].header;
    // The layout is packed, so memcmp sees no padding and finds real differences only.
    const BatchGroupHeader before = h;
    h.stringCount = Clamp16(h.stringCount, kBlogGroupStrings);
    h.valueCount = Clamp16(h.valueCount, kBlogGroupValues);
    h.logCount = Clamp16(h.logCount, kBlogLogs);
    h.contractTime %= kSecondsPerDay;
    bool changed = std::memcmp(&before, &h, sizeof h) != 0;
    // All ten logs, also those past logCount, as their definitions may have come from the file
    // too.
    for (auto& log : m_groups[g].logs) {
        const BatchLogDefHead b = log.head;
        log.head.columnCount = Clamp16(log.head.columnCount, kBlogColumns);
        log.head.stringCount = Clamp16(log.head.stringCount, kBlogLogStrings);
        log.head.headerCount = Clamp16(log.head.headerCount, kBlogLogHeaders);
        log.head.name[31] = log.head.description[31] = 0;
        log.head.nameFromReg[31] = log.head.descriptionFromReg[31] = 0;
        changed = changed || std::memcmp(&b, &log.head, sizeof b) != 0;
    }
    if (changed)
        m_groupChanged[g] = 1;
}

// Reads tagged blocks straight into m_groups until the end tag, the only way to success. The
// column, string and header blocks do not name their log: they belong to the log of the last
// kTagLogDef block, which is why that one has to come first.
bool cBatchLogApp::ReadGroupConfig(uint32_t g)
{
    if (g >= kBlogGroups)
        return false;
    FileHeader3 fh{};
    OSAL_FILE f = ConfigFileOpen(m_groupPath[g], &fh, kBatchLogAppType);
    if (!FileHandleValid(f))
        return false;
    BatchGroup& grp = m_groups[g];
    uint32_t log = 0;
    bool result = false;
    for (;;) {
        DataSubTag t{};
        // A file that stops before the end tag fails without a log line here; ReadWarm reports it.
        if (FileRead(f, &t, sizeof t) != sizeof t)
            break;
        if (t.tag == kDataSubEnd) {
            ClampGroupCounts(g);
            result = true;
            break;
        }
        uint32_t index = 0;
        // Stays in place for an unknown tag, which ends the read as an error.
        uint32_t code = kDataSubBadTag;
        BatchLogDefinition& def = grp.logs[log];
        switch (t.tag) {
        case kTagGroupHeader:
            code = ReadDataSUB(f, t.tag, 1, sizeof grp.header, sizeof grp.header, Bytes(grp.header), &index, 1);
            break;
        case kTagGroupValues:
            code = ReadDataSUB(f, t.tag, kBlogGroupValues, sizeof(BatchGroupValue), sizeof grp.values,
                               Bytes(grp.values), &index, 1);
            break;
        case kTagGroupStrings:
            code = ReadDataSUB(f, t.tag, kBlogGroupStrings, sizeof(BatchGroupString), sizeof grp.strings,
                               Bytes(grp.strings), &index, 1);
            break;
        case kTagLogDef:
            // Only the head is read, but the step between logs is the whole definition, so index 2
            // lands in logs[2].head and leaves its columns alone.
            code = ReadDataSUB(f, t.tag, 1, sizeof(BatchLogDefHead), sizeof(BatchLogDefinition),
                               Bytes(grp.logs[0].head), &index, kBlogLogs);
            if (code == kDataSubRead)
                log = index;
            break;
        case kTagColumns:
            code = ReadDataSUB(f, t.tag, kBlogColumns, sizeof(BatchColumn), sizeof def.columns, Bytes(def.columns),
                               &index, 1);
            break;
        case kTagLogStrings:
            code = ReadDataSUB(f, t.tag, kBlogLogStrings, sizeof(BatchLogString), sizeof def.strings,
                               Bytes(def.strings), &index, 1);
            break;
        case kTagLogHeaders:
            code = ReadDataSUB(f, t.tag, kBlogLogHeaders, sizeof(BatchLogHeader), sizeof def.headers,
                               Bytes(def.headers), &index, 1);
            break;
        default:
            break;
        }
        if (code == kDataSubRead)
            continue;
        // A refused block ends the read as well, only without an entry in the system log.
        if (code != kDataSubRefused) {
            char line[80];
            std::snprintf(line, sizeof line, "BLOG[%u] ReadGroupConfig ERROR=%u-%u", static_cast<unsigned>(m_appNo),
                          code, t.tag);
            LogSystemEvent(line);
        }
        break;
    }
    FileClose(f);
    // The blocks read before the failure are already in m_groups, so their counts need the same
    // limits.
    if (!result)
        ClampGroupCounts(g);
    return result;
}

// Nothing to write counts as success.
bool cBatchLogApp::WriteGroupConfig(uint32_t g)
{
    if (g >= kBlogGroups || m_groupChanged[g] == 0)
        return true;
    // The copy takes some 38 KB, so it goes on the heap. It lets the write run unlocked on
    // contents that hold still.
    auto copy = std::make_unique<BatchGroup>(m_groups[g]);
    char path[sizeof m_groupPath[g]];
    std::memcpy(path, m_groupPath[g], sizeof path);
    m_groupChanged[g] = 0;
    bool ok = false;
    {
        Unlocked u(this);
        const BatchGroup& c = *copy;
        OSAL_FILE f = ConfigFileCreate(path, kHeaderWord);
        if (FileHandleValid(f)) {
            const uint32_t strings = Clamp16(c.header.stringCount, kBlogGroupStrings);
            const uint32_t values = Clamp16(c.header.valueCount, kBlogGroupValues);
            const uint32_t logs = Clamp16(c.header.logCount, kBlogLogs);
            // Each array block holds only the elements in use. The chain stops at the first block
            // that fails, and the file is then discarded.
            bool w = WriteDataSUB(f, 0, 1, sizeof c.header, &c.header, kTagGroupHeader) &&
                     WriteDataSUB(f, 0, strings, sizeof(BatchGroupString), c.strings, kTagGroupStrings) &&
                     WriteDataSUB(f, 0, values, sizeof(BatchGroupValue), c.values, kTagGroupValues);
            for (uint32_t l = 0; l < logs && w; ++l) {
                const BatchLogDefinition& d = c.logs[l];
                // The definition goes ahead of its arrays and carries l as its index; the reader
                // files the blocks that follow under that log.
                w = WriteDataSUB(f, l, 1, sizeof d.head, &d.head, kTagLogDef) &&
                    WriteDataSUB(f, 0, Clamp16(d.head.columnCount, kBlogColumns), sizeof(BatchColumn), d.columns,
                                 kTagColumns) &&
                    WriteDataSUB(f, 0, Clamp16(d.head.stringCount, kBlogLogStrings), sizeof(BatchLogString),
                                 d.strings, kTagLogStrings) &&
                    WriteDataSUB(f, 0, Clamp16(d.head.headerCount, kBlogLogHeaders), sizeof(BatchLogHeader),
                                 d.headers, kTagLogHeaders);
            }
            // Without the end block ReadGroupConfig would take the file as cut short and fail.
            w = w && WriteDataSUBEnd(f);
            if (w)
                ok = FileClose(f);
            else
                FileDiscard(f);
        }
        if (!ok) {
            char line[1100];
            std::snprintf(line, sizeof line, "BLOG[%u] WriteGroupCfg unable to write %s",
                          static_cast<unsigned>(m_appNo), path);
            LogSystemEvent(line);
        }
    }
    if (!ok)
        m_groupChanged[g] = 1;
    return ok;
}

// Works like ReadGroupConfig, but the group block carries an index too, and from then on that
// index decides which entry of m_state is filled; g applies only until then.
bool cBatchLogApp::ReadWarm(uint32_t g)
{
    if (g >= kBlogGroups)
        return false;
    FileHeader3 fh{};
    OSAL_FILE f = ConfigFileOpen(m_warmPath[g], &fh, kBatchLogAppType);
    if (!FileHandleValid(f))
        return false;
    uint32_t group = g;
    uint32_t log = 0;
    bool result = false;
    for (;;) {
        DataSubTag t{};
        uint32_t code = kDataSubBadTag;
        uint32_t index = 0;
        // A short read becomes an error code with tag 0, so that it reaches the log line below.
        if (FileRead(f, &t, sizeof t) != sizeof t) {
            t.tag = 0;
            code = kDataSubShortHead;
        } else if (t.tag == kDataSubEnd) {
            result = true;
            break;
        } else {
            BatchGroupState& st = m_state[group];
            BatchLogState& ls = st.logs[log];
            switch (t.tag) {
            case kTagWarmGroup:
                code = ReadDataSUB(f, t.tag, 1, sizeof(BatchGroupStateHead), sizeof(BatchGroupState),
                                   Bytes(m_state[0].head), &index, kBlogGroups);
                if (code == kDataSubRead)
                    group = index;
                break;
            case kTagWarmValues:
                code = ReadDataSUB(f, t.tag, kBlogGroupValues, 8, sizeof st.values, Bytes(st.values), &index, 1);
                break;
            case kTagWarmLog:
                code = ReadDataSUB(f, t.tag, 1, sizeof(BatchLogStateHead), sizeof(BatchLogState),
                                   Bytes(st.logs[0].head), &index, kBlogLogs);
                if (code == kDataSubRead)
                    log = index;
                break;
            case kTagWarmColumns:
                code = ReadDataSUB(f, t.tag, kBlogColumns, sizeof(BatchColumnState), sizeof ls.columns,
                                   Bytes(ls.columns), &index, 1);
                break;
            // The head block already holds these strings, 640 of its 672 bytes; this block comes
            // after it in the file and overwrites them.
            case kTagWarmStrings:
                code = ReadDataSUB(f, t.tag, kBlogLogStrings, 32, sizeof ls.head.strings, Bytes(ls.head.strings),
                                   &index, 1);
                break;
            default:
                break;
            }
        }
        if (code == kDataSubRead)
            continue;
        if (code != kDataSubRefused) {
            char line[80];
            std::snprintf(line, sizeof line, "BLOG[%u] Read WARM File ERROR CODE=%u-%u",
                          static_cast<unsigned>(m_appNo), code, t.tag);
            LogSystemEvent(line);
        }
        break;
    }
    FileClose(f);
    return result;
}

// True when at least one group was read; each group that fails gets its own log line, numbered
// from 1.
bool cBatchLogApp::ReadAllWarm()
{
    bool any = false;
    for (uint32_t g = 0; g < GroupCount(); ++g) {
        if (ReadWarm(g)) {
            any = true;
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "BLOG[%u] ReadWarm Grp=%u Error", static_cast<unsigned>(m_appNo), g + 1);
        LogSystemEvent(line);
    }
    return any;
}

// Writes whether or not the group is marked; WriteChangedWarm does that test. The number of values
// and logs comes from the configuration and is fetched before the lock is released.
bool cBatchLogApp::WriteWarm(uint32_t g)
{
    if (g >= kBlogGroups)
        return false;
    auto copy = std::make_unique<BatchGroupState>(m_state[g]);
    const uint32_t values = Clamp16(m_groups[g].header.valueCount, kBlogGroupValues);
    const uint32_t logs = Clamp16(m_groups[g].header.logCount, kBlogLogs);
    char path[sizeof m_warmPath[g]];
    std::memcpy(path, m_warmPath[g], sizeof path);
    m_warmChanged[g] = 0;
    bool ok = false;
    {
        Unlocked u(this);
        const BatchGroupState& c = *copy;
        OSAL_FILE f = ConfigFileCreate(path, kHeaderWord);
        if (FileHandleValid(f)) {
            bool w = WriteDataSUB(f, g, 1, sizeof c.head, &c.head, kTagWarmGroup) &&
                     WriteDataSUB(f, 0, values, 8, c.values, kTagWarmValues);
            for (uint32_t l = 0; l < logs && w; ++l) {
                const BatchLogState& s = c.logs[l];
                // Columns and strings go out at full array size, 50 and 20, whatever the
                // definition uses.
                w = WriteDataSUB(f, l, 1, sizeof s.head, &s.head, kTagWarmLog) &&
                    WriteDataSUB(f, 0, kBlogColumns, sizeof(BatchColumnState), s.columns, kTagWarmColumns) &&
                    WriteDataSUB(f, 0, kBlogLogStrings, 32, s.head.strings, kTagWarmStrings);
            }
            w = w && WriteDataSUBEnd(f);
            if (w)
                ok = FileClose(f);
            else
                FileDiscard(f);
        }
    }
    if (!ok)
        m_warmChanged[g] = 1;
    return ok;
}

void cBatchLogApp::WriteChangedWarm()
{
    for (uint32_t g = 0; g < GroupCount(); ++g)
        if (m_warmChanged[g] != 0)
            WriteWarm(g);
}

// Saves the files marked as changed, then flushes the rings. The writers give the lock up during
// file work, so other code can change the state between two files.
void cBatchLogApp::WriteConfig()
{
    AppLockHold hold(this);
    // Folded into m_appChanged, which WriteAppConfig raises again if the write fails.
    if (m_configChanged != 0) {
        m_configChanged = 0;
        m_appChanged = 1;
    }
    if (m_appChanged != 0)
        WriteAppConfig();
    for (uint32_t g = 0; g < GroupCount(); ++g)
        WriteGroupConfig(g);
    WriteChangedWarm();
    // The rings under the lock: nothing deletes one while it is flushed.
    if (m_eventRing)
        m_eventRing->Flush();
    for (uint32_t g = 0; g < GroupCount(); ++g)
        for (auto& ring : m_rings[g])
            if (ring)
                ring->Flush();
}
