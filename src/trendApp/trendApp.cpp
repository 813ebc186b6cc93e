/*
 * Implements the trend app: it loads its name and text from a configuration file, looks after the
 * shared map file and answers register reads and writes. Construction fixes the paths first, then
 * reads the configuration, opens the map and reports to the engine. Register calls enter through
 * an outer method that deals with the disabled state and takes the app's own lock, and go on to an
 * inner method that decodes the array number and relies on that lock. File services and snapshots
 * are handed to one process-wide engine, which may be absent, so its users check the pointer
 * first.
 */
#include "trendApp/trendApp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "trendApp/TrendEngine.h"
#include "trendApp/TrendFiles.h"
#include "tubeApp/AppOwnLock.h"

namespace {

// Atomic, so the pointer can be replaced while other threads load it. It does not own the engine:
// storing a new pointer destroys nothing, and a loaded one is good just as long as the engine
// lives.
std::atomic<TrendEngine*> g_engine{nullptr};

constexpr const char* kTrendDefaultOptions = "wait=1.0,delay=2";
constexpr uint32_t kTrendCommandSize = 82;

using tubelock::OwnLock;

// Text of at most 64 characters into a read buffer; its length, 0 when it
// does not fit.
int PutText(void* out, const RegAccess& access, const char* text, size_t maxChars)
{
    char area[65] = {};
    size_t n = 0;
    while (n < maxChars && n < 64 && text[n] != 0)
        ++n;
    std::memcpy(area, text, n);
    // The terminator counts, so a 10-character text needs 11 bytes. A shorter buffer receives
    // nothing instead of a cut text. An empty text also returns 0, although its terminator is
    // written.
    if (access.size < n + 1 || out == nullptr)
        return 0;
    std::memcpy(out, area, n + 1);
    return static_cast<int>(n);
}

}  // namespace

void SetTrendEngine(TrendEngine* engine)
{
    g_engine.store(engine);
}

TrendEngine* GetTrendEngine()
{
    return g_engine.load();
}

CqxBaseApp* CreateTrendApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CtrendApp(slot, rowText65, options65);
}

// ---- Construction -------------------------------------------------------------------------

CtrendApp::CtrendApp(uint8_t appNo, const char* rowText, const char* options, BaseObject)
    : CqxApp(appNo, rowText, options)
{
    // This runs before the body of a derived constructor, so the engine gets an app whose type and
    // paths that constructor has not set yet.
    if (TrendEngine* engine = GetTrendEngine())
        engine->AppCreated(this);
}

CtrendApp::CtrendApp(uint8_t appNo, char* rowText65, char* options65)
    : CqxApp(appNo, rowText65, options65)
{
    m_type = kTrendAppType;
    m_version = kTrendAppVersion;
    AssignInstance();
    SetAppDir("\\Trend", rowText65);
    // One trend app per device: a second one is built disabled, with no
    // files and no thread.
    if (CountAppsOfType(kTrendAppType) != 0) {
        m_disabled = true;
        return;
    }
    // Default options go into the slot as well as into m_options, so that both hold the same text.
    if (options65 == nullptr || options65[0] == 0) {
        char opts[65] = {};
        std::snprintf(opts, sizeof opts, "%s", kTrendDefaultOptions);
        SetSlotOptions(opts, appNo);
        m_options = NVX_String(opts);
    }
    const std::string dir = m_appDir ? m_appDir : "\\Trend";
    SetTrendPaths(dir, TrendJoin(dir, "log"), TrendJoin(dir, "ws"), TrendJoin(dir, "Trend.cfg"));
    ReadConfig();
    OpenTrendMap();
    // Reported last, so the engine receives an app whose paths, configuration and map have been
    // set up. A disabled app has already returned above and is not reported.
    if (TrendEngine* engine = GetTrendEngine())
        engine->AppCreated(this);
}

CtrendApp::~CtrendApp()
{
    // The engine is told before the listing and the definitions are released, so LastAppGone runs
    // while they still exist.
    if (TrendEngine* engine = GetTrendEngine(); engine != nullptr && CountTrendApps() == 0)
        engine->LastAppGone();
    m_listing.reset();
    m_definitions.clear();
    if (m_watch.load() != nullptr && !m_defDir.empty())
        DirChanged(m_watch, m_defDir.c_str(), false, 0);
}

void CtrendApp::SetTrendPaths(const std::string& defDir, const std::string& dataDir, const std::string& stateDir,
                              const std::string& cfgPath)
{
    // Plain assignment: nothing is checked or created here. It has to come before ReadConfig and
    // before any access to definitions or records, which join file names onto these directories.
    m_defDir = defDir;
    m_dataDir = dataDir;
    m_stateDir = stateDir;
    m_cfgPath = cfgPath;
}

void CtrendApp::OpenTrendMap()
{
    OSAL_FILE f = FileOpen(kTrendMapPath);
    if (FileHandleValid(f)) {
        TrendMapHeader h{};
        const uint32_t n = FileRead(f, &h, sizeof h, 0);
        FileClose(f);
        if (n == sizeof h && h.appType == kTrendAppType) {
            // Entries must be at least a name and fit a register text.
            if (h.entrySize != 0 && h.entrySize <= 64)
                m_mapHeader = h;
            // A map of the right kind is left on disk even when its entry size is refused. In that
            // case m_mapHeader keeps the values it had before.
            return;
        }
    }
    // Missing, or a map of another kind: made anew.
    std::vector<uint8_t> bytes(sizeof m_mapHeader + static_cast<size_t>(kTrendMapEntrySize) * kTrendMapEntryCount, 0);
    // The header is set in memory before the file is written, so after a failed write
    // EnsureTrendMap can still build the map from it. Entries start as zero bytes, which read back
    // as empty names.
    m_mapHeader = TrendMapHeader{kTrendAppType, 2, 0, kTrendMapEntrySize, kTrendMapEntryCount};
    std::memcpy(bytes.data(), &m_mapHeader, sizeof m_mapHeader);
    if (!FileWriteAtomic(kTrendMapPath, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        QX_LOCATION();
        PrintDebugString("App %d: cannot create %s", m_appNo, kTrendMapPath);
    }
}

bool CtrendApp::EnsureTrendMap()
{
    if (FileExists(kTrendMapPath))
        return true;
    // A map that has vanished is rebuilt with the sizes in m_mapHeader and not with the default
    // constants, because the offsets of entry reads and writes are computed from that header.
    std::vector<uint8_t> bytes(sizeof m_mapHeader + static_cast<size_t>(m_mapHeader.entrySize) * m_mapHeader.entryCount,
                               0);
    std::memcpy(bytes.data(), &m_mapHeader, sizeof m_mapHeader);
    return FileWriteAtomic(kTrendMapPath, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool CtrendApp::ReadTrendMapEntry(uint16_t i, char* out65)
{
    // The buffer must hold 65 bytes. Clearing it first means that a refused index leaves an empty
    // string and no stale text.
    std::memset(out65, 0, 65);
    if (i >= m_mapHeader.entryCount || !EnsureTrendMap())
        return false;
    const uint32_t size = m_mapHeader.entrySize;
    // Entries are packed directly behind the header: with 32-byte entries, entry 3 starts 96 bytes
    // after it. The 64-bit cast keeps the product from overflowing.
    const uint32_t n = FileRead(kTrendMapPath, out65, size, sizeof(TrendMapHeader) + static_cast<int64_t>(i) * size);
    // An entry may fill its whole width without a terminator, so one is set just behind it.
    out65[size < 64 ? size : 64] = 0;
    return n == size;
}

bool CtrendApp::WriteTrendMapEntry(uint16_t i, const char* name)
{
    if (i >= m_mapHeader.entryCount)
        return false;
    OSAL_FILE f = FileOpen(kTrendMapPath);
    if (!FileHandleValid(f))
        return false;
    char entry[64] = {};
    const uint32_t size = m_mapHeader.entrySize;
    // Copies the full entry width and does not stop at a terminator, so name must have that many
    // readable bytes. The caller in TrendRegisterSet passes a zero-filled 65-byte buffer for this
    // reason. The local buffer is large enough because OpenTrendMap adopts no entry size above 64
    // from a file.
    std::memcpy(entry, name, size);
    const uint32_t n = FileWrite(f, entry, size, sizeof(TrendMapHeader) + static_cast<int64_t>(i) * size);
    FileClose(f);
    return n == size;
}

// ---- Configuration -----------------------------------------------------------------------

int CtrendApp::ReadConfig()
{
    if (m_cfgPath.empty())
        return 0;
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(m_cfgPath.c_str(), &h);
    if (!FileHandleValid(f))
        return 0;
    TrendConfigBody body{};
    const uint32_t n = FileRead(f, &body, sizeof body);
    FileClose(f);
    if (n == 0)
        return 0;
    // A short file is accepted: just the n bytes read are copied, and the rest of m_config keeps
    // its values. The last byte of both texts is then forced to zero, since the file may hold them
    // without a terminator.
    std::memcpy(&m_config, &body, n);
    m_config.name[sizeof m_config.name - 1] = 0;
    m_config.text[sizeof m_config.text - 1] = 0;
    return 1;
}

void CtrendApp::WriteConfig()
{
    if (m_disabled || m_cfgPath.empty())
        return;
    TrendConfigBody body{};
    // The configuration is copied under the lock and written after its release, so slow file
    // access does not block other users of the app.
    if (AccessLockOwn(this, true, kLockWaitForever)) {
        body = m_config;
        AccessUnlockOwn(this, true);
    }
    OSAL_FILE f = CreateHeader(m_cfgPath.c_str());
    if (!FileHandleValid(f) || FileWrite(f, &body, sizeof body) != sizeof body || !FileClose(f)) {
        if (FileHandleValid(f))
            FileDiscard(f);
        QX_LOCATION();
        PrintDebugString("App %d: cannot write %s", m_appNo, m_cfgPath.c_str());
    }
}

uint32_t CtrendApp::GetCycleTime()
{
    return m_cycleTime;
}

int CtrendApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // An app without a configured name answers with the base class name, as a disabled one does.
    if (m_disabled || m_config.name[0] == 0)
        return CqxBaseApp::GetName(out65);
    return CopyText(m_config.name, out65) - 1;
}

int CtrendApp::SetName(const char* text)
{
    if (m_disabled)
        return 0;
    return StoreText(m_config.name, text);
}

bool CtrendApp::GetText(char* out)
{
    if (m_disabled)
        return CqxBaseApp::GetText(out);
    return CopyText(m_config.text, out) > 0;
}

int CtrendApp::SetText(const char* text)
{
    if (m_disabled)
        return 0;
    return StoreText(m_config.text, text);
}

void CtrendApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CopyToCold(NVX_String(m_appDir), L"*.*", false);
    CopyToCold(NVX_String(TrendJoin(m_appDir, "cfg").c_str()), L"*.cfg", false);
}

void CtrendApp::DeleteAppDir()
{
    if (!m_cfgPath.empty() && FileExists(m_cfgPath.c_str()))
        FileDelete(m_cfgPath.c_str());
    if (m_watch.load() != nullptr && !m_defDir.empty())
        DirChanged(m_watch, m_defDir.c_str(), false, 0);
    // The marks are cleared before PurgeAll and the list is emptied after it, so the engine is
    // called while the definitions still exist. The loaded count is reset along with the list
    // because register array 240 reports it.
    for (auto& d : m_definitions)
        d->header.seen = 0;
    if (TrendEngine* engine = GetTrendEngine())
        engine->PurgeAll(this);
    m_definitions.clear();
    m_loadedCount = 0;
    CqxBaseApp::DeleteAppDir();
}

void CtrendApp::Stop()
{
    CqxBaseApp::Stop();
}

TrendDefinition* CtrendApp::FindDefinition(const char* fileName)
{
    if (fileName == nullptr)
        return nullptr;
    // Names are compared without regard to case and the first match wins. The returned pointer
    // stays owned by m_definitions and dies with its entry there.
    for (auto& d : m_definitions)
        if (strcasecmp(d->header.fileName, fileName) == 0)
            return d.get();
    return nullptr;
}

// ---- Sources ----------------------------------------------------------------------------------

TrendValue CtrendApp::ReadTrendSource(const TrendDefinition& def, uint8_t wantedType, const TrendSource& source)
{
    // An unknown source kind, or an item number beyond the list, leaves this start state in place:
    // a U32 zero, converted to the wanted type at the end.
    TrendValue value{};
    uint8_t type = kTrendU32;
    const uint8_t* d = source.data;
    switch (source.kind) {
    case kTrendSrcConstI8: value = TrendValueOf(d[0]); type = kTrendI8; break;
    case kTrendSrcConstU8: value = TrendValueOf(d[0]); type = kTrendU8; break;
    case kTrendSrcConstI16: std::memcpy(value.b, d, 2); type = kTrendI16; break;
    case kTrendSrcConstU16: std::memcpy(value.b, d, 2); type = kTrendU16; break;
    case kTrendSrcConstI32: std::memcpy(value.b, d, 4); type = kTrendI32; break;
    case kTrendSrcConstU32: std::memcpy(value.b, d, 4); type = kTrendU32; break;
    case kTrendSrcConstFloat: std::memcpy(value.b, d, 4); type = kTrendFloat; break;
    case kTrendSrcConstDouble:
        // Six data bytes for a double: bytes 1..4 are the low word, bytes
        // 5..6 the top half of the high word (sign, exponent and the leading
        // mantissa bits), so the usual constants can be written.
        std::memcpy(value.b, d, 4);
        // Bytes 4 and 5 of the value stay zero. In little-endian order 1.5 is 3FF8000000000000
        // hex, so d[4] is F8, d[5] is 3F and the first four bytes are zero.
        value.b[6] = d[4];
        value.b[7] = d[5];
        type = kTrendDouble;
        break;
    case kTrendSrcCounter: value = TrendValueOf(def.header.recordCounter); type = kTrendCounter; break;
    case kTrendSrcItemOutput: {
        uint32_t k = 0;
        std::memcpy(&k, d, 4);
        // Item numbers count from 0 here, while the register arrays count items from 1.
        if (k < def.items.size()) {
            value = TrendValueFromBytes(def.items[k].output);
            type = def.items[k].type;
        }
        break;
    }
    case kTrendSrcRegister: {
        uint16_t index = 0;
        std::memcpy(&index, d + 2, 2);
        const int mapped = TrendTypeOfRegType(AppRegisterGetType(d[0], d[1], index));
        // A register whose type has no trend equivalent is not read at all and yields zero in the
        // wanted type.
        if (mapped < 0)
            return ConvertTrendValue(kTrendU32, TrendValue{}, wantedType);
        type = static_cast<uint8_t>(mapped);
        RegValueBuf raw = {};
        // The app's locks are given up during the read and taken again afterwards, because holding
        // them while entering another app's register code could deadlock. Other threads may change
        // this app's state in between.
        const int holds = AccessUnlockAll(this, nullptr);
        const int n = AppRegisterGet(d[0], d[1], index, raw);
        AccessRelock(this, holds, nullptr);
        // All eight bytes are copied whatever n is, which works because raw starts out zeroed. A
        // failed read leaves zero in the register's mapped type.
        if (n > 0)
            std::memcpy(value.b, raw, sizeof value.b);
        break;
    }
    default: break;
    }
    return ConvertTrendValue(type, value, wantedType);
}

// ---- Registers --------------------------------------------------------------------------------

const TrendItem* CtrendApp::ItemOfArray(uint8_t array, TrendDefinition** def)
{
    // The high four bits select the definition and the low four the item, counted from 1: array 35
    // is 2 * 16 + 3, so definition 2 and its third item, items[2]. Low bits of 0 mean the time
    // column: def is set but null is returned, so callers test that case separately.
    const size_t d = array >> 4;
    const size_t k = array & 15;
    *def = d < m_definitions.size() ? m_definitions[d].get() : nullptr;
    if (*def == nullptr || k == 0 || k > (*def)->items.size())
        return nullptr;
    return &(*def)->items[k - 1];
}

int CtrendApp::TrendRegisterType(uint8_t array)
{
    // The fixed arrays are tested first because their numbers, 240 and up, would otherwise decode
    // as items of definition 15.
    switch (array) {
    case 240:
    case 243:
    case 254: return RegTypeUCHAR;
    case 241:
    case 242:
    case 246:
    case 253: return RegTypeSTRING;
    case 244: return RegTypeULONG;
    case 255: return RegTypeSTRUCT;
    default: break;
    }
    TrendDefinition* def = nullptr;
    const TrendItem* item = ItemOfArray(array, &def);
    if (def == nullptr)
        return 0;
    if ((array & 15) == 0)
        return RegTypeULONG;
    return item != nullptr ? TrendItemRegType(item->type) : 0;
}

int CtrendApp::TrendRegisterSize(uint8_t array)
{
    // The cases must stay in step with TrendRegisterType. Strings take 65 bytes, which is 64
    // characters and the terminator.
    switch (array) {
    case 240:
    case 243:
    case 254: return 1;
    case 241:
    case 242:
    case 246:
    case 253: return 65;
    case 244: return 4;
    case 255: return static_cast<int>(kTrendCommandSize);
    default: break;
    }
    TrendDefinition* def = nullptr;
    const TrendItem* item = ItemOfArray(array, &def);
    if (def == nullptr)
        return 0;
    if ((array & 15) == 0)
        return 4;
    return item != nullptr ? static_cast<int>(TrendItemSize(item->type)) : 0;
}

int CtrendApp::RegisterType(uint8_t array, uint16_t index)
{
    if (m_disabled)
        return CqxApp::RegisterType(array, index);
    OwnLock lock(this);
    if (!lock)
        return RegTypeInvalid;
    return TrendRegisterType(array);
}

int CtrendApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (m_disabled)
        return CqxApp::RegisterSize(array, index);
    OwnLock lock(this);
    if (!lock)
        return 0;
    return TrendRegisterSize(array);
}

int CtrendApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (m_disabled)
        return CqxApp::RegisterGet(array, index, out, access);
    // The lock is held until the inner method has returned, because that method uses pointers into
    // m_definitions. If it cannot be taken, the read reports 0 bytes.
    OwnLock lock(this);
    if (!lock)
        return 0;
    return TrendRegisterGet(array, index, out, access);
}

int CtrendApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (m_disabled)
        return CqxApp::RegisterSet(array, index, in, access);
    OwnLock lock(this);
    if (!lock)
        return 0;
    return TrendRegisterSet(array, index, in, access);
}

int CtrendApp::TrendRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    // For the arrays that describe a definition, index is the position in the list, and beyond its
    // end def is null and the read gives 0. Array 246 uses the same index for map entries instead.
    TrendDefinition* def = index < m_definitions.size() ? m_definitions[index].get() : nullptr;
    switch (array) {
    case 240: return RegPutValue(out, access, m_loadedCount);
    case 241: return def ? PutText(out, access, def->header.fileName, 64) : 0;
    case 242: {
        if (def == nullptr)
            return 0;
        char title[26] = {};
        const std::string path = TrendJoin(m_defDir, def->header.fileName);
        // The title is not cached: each read fetches up to 25 characters from offset 3 of the
        // definition file. The 26th byte of the buffer stays zero and ends the text.
        if (FileRead(path.c_str(), title, 25, 3) == 0)
            return 0;
        return PutText(out, access, title, 25);
    }
    case 243:
        return def ? RegPutValue(out, access, static_cast<uint8_t>(def->header.s.itemCount)) : 0;
    case 244: return def ? RegPutValue(out, access, def->header.s.recordCount) : 0;
    case 246: {
        char entry[65];
        if (!ReadTrendMapEntry(index, entry))
            return 0;
        return RegPut(out, access, entry, 65);
    }
    case 253: return RegPut(out, access, m_regText, sizeof m_regText);
    case 254: return RegPutValue(out, access, m_regByte);
    case 255: {
        // The command names objects of the process: never a host's.
        TrendEngine* engine = GetTrendEngine();
        if (engine == nullptr || access.FromHost() || index > 1 || access.size < kTrendCommandSize)
            return 0;
        return engine->FileService(this, index, static_cast<uint8_t*>(out), false);
    }
    default: return ReadItemRegister(array, index, out, access);
    }
}

int CtrendApp::TrendRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case 246: {
        char name[65] = {};
        // Input is cut at 64 bytes so that the last byte of name stays zero, and shorter input is
        // padded with zeros up to the entry width.
        std::memcpy(name, in, access.size < 64 ? access.size : 64);
        // Nothing written is answered as nothing written.
        return WriteTrendMapEntry(index, name) ? 65 : 0;
    }
    case 253:
        std::memcpy(m_regText, in, sizeof m_regText);
        m_regText[64] = 0;
        return 65;
    case 254: m_regByte = *static_cast<const uint8_t*>(in); return 1;
    case 255: {
        TrendEngine* engine = GetTrendEngine();
        if (engine == nullptr || access.FromHost() || (index != 2 && index != 3) || access.size < kTrendCommandSize)
            return 0;
        uint8_t command[kTrendCommandSize];
        // The engine works on a copy, so in the caller's buffer just bytes 8 to 11 can change.
        // That write goes through a const_cast, so the caller must pass writable memory although
        // in is declared const.
        std::memcpy(command, in, sizeof command);
        const int n = engine->FileService(this, index, command, true);
        // The result code goes back into the caller's command.
        if (n > 0)
            std::memcpy(const_cast<uint8_t*>(static_cast<const uint8_t*>(in)) + 8, command + 8, 4);
        return n;
    }
    default: return 0;
    }
}

int CtrendApp::ReadItemRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const size_t d = array >> 4;
    const size_t k = array & 15;
    if (d >= m_definitions.size())
        return 0;
    const TrendDefinition& def = *m_definitions[d];
    // Index 0 is the current value and 1 to recordCount are stored records, newest first, so
    // recordCount itself is still allowed.
    if (k > def.items.size() || index > def.header.s.recordCount)
        return 0;
    const TrendItem* item = k == 0 ? nullptr : &def.items[k - 1];
    const uint32_t size = item ? TrendItemSize(item->type) : 4;
    if (size == 0)
        return 0;
    if (index == 0) {
        if (item == nullptr)
            return RegPutValue(out, access, GetLocalSeconds());
        // With different intervals a record covers several samples, so the current value is the
        // running statistic. With equal intervals the item's last output is the value.
        const TrendValue v = def.header.s.sampleInterval != def.header.s.recordInterval
                                 ? GetTrendItemStatistic(*item)
                                 : TrendValueFromBytes(item->output);
        return RegPut(out, access, v.b, size);
    }
    const uint32_t count = def.header.s.recordCount;
    const uint32_t recSize = def.header.s.recordSize;
    const uint32_t offset = item ? item->recordOffset : 0;
    // The sum is formed in 64 bits so that it cannot wrap. The check keeps the read inside one
    // record and does not let it run into the next.
    if (count == 0 || static_cast<uint64_t>(offset) + size > recSize)
        return 0;
    // The log is a ring of count slots. With count 5 and counter 12, rem is 2 and the newest slot
    // is 1, so index 1 reads slot 1, index 2 slot 0 and index 3 slot 4. With counter 10, rem is 0
    // and the newest slot is 4. Adding count before subtracting back keeps the unsigned result
    // from going below zero.
    const uint32_t rem = def.header.recordCounter % count;
    const uint32_t newest = rem == 0 ? count - 1 : rem - 1;
    const uint32_t back = (index - 1) % count;
    const uint32_t slot = (newest + count - back) % count;
    // The sizes come from a state file: a slot whose bytes lie past any
    // file offset is no record.
    const uint64_t at = static_cast<uint64_t>(slot) * recSize + offset;
    if (at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return 0;
    uint8_t bytes[8] = {};
    const std::string path = TrendJoin(m_dataDir, def.header.fileName);
    // A log file that ends before this slot gives a short read, which is answered with 0 and not
    // with partial bytes.
    if (FileRead(path.c_str(), bytes, size, static_cast<int64_t>(at)) != size)
        return 0;
    return RegPut(out, access, bytes, size);
}

int CtrendApp::GetRegBlock(uint8_t array, uint16_t index, void* buffer)
{
    if (m_disabled || buffer == nullptr || (array != 245 && array != 247))
        return 0;
    OwnLock lock(this);
    if (!lock || index >= m_mapHeader.entryCount)
        return 0;
    TrendEngine* engine = GetTrendEngine();
    char name[65];
    if (engine == nullptr || !ReadTrendMapEntry(index, name))
        return 0;
    // No buffer size is passed in, so the caller must provide the 65536 bytes that the engine is
    // told it may fill. Arrays 245 and 247 differ just in the last argument.
    return engine->Snapshot(this, name, static_cast<uint8_t*>(buffer), 65536, array == 247);
}
