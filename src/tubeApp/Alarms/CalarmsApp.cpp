/*
 * Evaluates a table of alarm definitions against register values on each scan, hands set and clear
 * transitions to the alarm log, and serves definitions, run state and groups as register arrays
 * 150 to 182. Definitions, run state and status share one position: system alarms first, user
 * alarms behind them. The configuration must be loaded first, since its counts size the tables
 * that the definition file then fills. Scans and register writes change memory under the app lock
 * and raise changed flags; WritePendingFiles later turns these into files. Access to another app's
 * register gives the locks up, so a generation counter tells the evaluation whether its position
 * still holds.
 */
#include "tubeApp/Alarms/CalarmsApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "tubeApp/Alarms/CalarmLog.h"

namespace {

// Larger files are no alarm files of ours: read no further than this.
constexpr uint32_t kReadLimit = 1u << 20;

// A missing or empty file gives an empty vector, which GetHeader then refuses. The second resize
// cuts the buffer to the count FileRead returned, so a short read leaves no zero bytes that would
// pass for file content.
std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> b;
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return b;
    b.resize(static_cast<size_t>(std::min<int64_t>(size, kReadLimit)));
    b.resize(FileRead(path.c_str(), b.data(), static_cast<uint32_t>(b.size()), 0));
    return b;
}

// The test on at comes first because the sizes are unsigned: with at past the end, b.size() - at
// would wrap to a huge number and pass. After a true result callers may subtract at and the header
// size from b.size().
bool GetHeader(const std::vector<uint8_t>& b, size_t at, FileHeader7* h)
{
    if (at > b.size() || b.size() - at < sizeof *h)
        return false;
    std::memcpy(h, b.data() + at, sizeof *h);
    return true;
}

// The length is stored as given, so the caller must already count the header in it.
void PutHeader(std::vector<uint8_t>& b, uint8_t type, uint32_t length)
{
    const FileHeader7 h{type, kAlarmFileVersion, length};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    b.insert(b.end(), p, p + sizeof h);
}

template <typename T>
void Append(std::vector<uint8_t>& b, const T* data, size_t n)
{
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + n * sizeof(T));
}

// Takes at most kAlarmNameSize bytes and forces the last one to zero, so a source that fills the
// field loses its last character. The zero fill comes first so that a shorter name leaves nothing
// of the old one behind it.
void CopyName(char* dst, const void* src, uint32_t size)
{
    std::memset(dst, 0, kAlarmNameSize);
    std::memcpy(dst, src, std::min(size, kAlarmNameSize));
    dst[kAlarmNameSize - 1] = 0;
}

// The compare types that LogTransition records as kAlarmValBit64 with a zero old value: truth
// tests of one or two operands. The other types are logged as doubles.
bool IsBit64Type(uint8_t type)
{
    switch (type) {
    case 3: case 4: case 5: case 6: case 9: case 10: case 15: return true;
    default: return false;
    }
}

// Types 3, 4 and 15 test the input alone. For them ReadValues fetches no limit, and a NaN limit
// does not stop the evaluation.
bool HasLimit(uint8_t type) { return type == 1 || type == 2 || (type >= 5 && type <= 14); }

// The one table that decides which arrays exist: RegTypeInvalid makes RegisterGet and RegisterSet
// refuse the array. The value a getter puts out and the type a setter reads must agree with the
// entry here, for example array 158 with the 8-byte double in the run state.
int RegTypeOf(uint8_t array)
{
    switch (array) {
    case 150: case 151: case 154: case 156: case 157: case 161: case 164: case 165: case 167: case 168: case 169:
    case 171: case 172: case 175: case 178: case 179: case 180:
        return RegTypeUCHAR;
    case 152: case 181: case 182: return RegTypeUINT;
    case 153: return RegTypeULONG;
    case 155: return RegTypeSTRING;
    case 158: case 160: case 176: return RegTypeDOUBLE;
    case 159: case 163: case 166: case 177: return RegTypeREGISTER;
    case 162: case 170: case 173: case 174: return RegTypeFLOAT;
    default: return RegTypeInvalid;
    }
}

// Derived from RegTypeOf so that type and size cannot drift apart. RegisterSet uses it as the
// least number of input bytes, and the setters return it as the sign of an accepted write; 0 means
// no such array.
int RegSizeOf(uint8_t array)
{
    switch (RegTypeOf(array)) {
    case RegTypeUCHAR: return 1;
    case RegTypeUINT: return 2;
    case RegTypeULONG: case RegTypeFLOAT: case RegTypeREGISTER: return 4;
    case RegTypeDOUBLE: return 8;
    case RegTypeSTRING: return 65;
    default: return 0;
    }
}

// By value: the fields are packed, a reference to one may be misaligned.
template <typename T>
int Put(void* out, const RegAccess& access, T value)
{
    return RegPut(out, access, &value, sizeof value);
}

// Does no length check of its own. RegisterSet has already refused an access shorter than the
// array's type before a setter gets here.
template <typename T>
T In(const void* in)
{
    return ValueAt<T>(in);
}

// k counts from 1, so the first name is "User Alarm 01". The zero compareType keeps EvaluateAlarm
// from evaluating the alarm until a type is written, and the flag set here makes its limit come
// from fixedLimit rather than from a register.
void DefaultUserAlarm(AlarmDefinition& d, uint32_t k)
{
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.name, sizeof d.name, "User Alarm %02u", static_cast<unsigned>(k));
    d.fixedLimitFlag = 1;
}

// The group id is what ties alarms to the group: k = 1 gives 501, and an alarm joins when its own
// groupId holds 501. Id 0 stands for no group in the group registers.
void DefaultUserGroup(AlarmDefinition& g, uint32_t k)
{
    std::memset(&g, 0, sizeof g);
    std::snprintf(g.name, sizeof g.name, "User Group %02u", static_cast<unsigned>(k));
    g.groupId = static_cast<uint16_t>(500 + k);
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------------

CalarmsApp::CalarmsApp(CqxBaseApp* owner, CalarmLog* log) : CqxApp(kNoSlot, nullptr, nullptr), m_owner(owner), m_log(log)
{
    // The app number is the owner's, so IsForeign treats the registers of the owning run as own
    // ones. Without an owner the fields keep what the base constructor gave them.
    if (owner != nullptr) {
        m_type = owner->GetType();
        m_version = owner->GetVersion();
        m_appNo = owner->GetAppNo();
        m_instance = owner->GetInstance();
        m_tableText = owner->GetTableText();
        m_options = owner->GetOptions();
        if (const char* dir = owner->GetAppDir()) {
            m_appDir = new char[std::strlen(dir) + 1];
            std::strcpy(m_appDir, dir);
        }
    }
    // These defaults must stand before LoadConfig, which lays a shorter file over them and leaves
    // the rest as it is. The period is held in seconds: 600 reads as 10 in register 153, index 3.
    std::snprintf(m_cfg.name, sizeof m_cfg.name, "%s", "Alarm System");
    m_cfg.inhibitPeriod = 600;
    m_dir = m_appDir != nullptr ? m_appDir : "";
    m_cfgPath = m_dir + "\\Alarms.cfg";
    m_datPath = m_dir + "\\Alarms.dat";
    m_blkPath = m_dir + "\\AlarmBlk.cfg";
    uint32_t systemRead = 0;
    if (LoadConfig()) {
        LoadState();
        AllocateTables();
        // Under what the file holds: a cut file leaves the type's defaults,
        // not empty alarms, behind its last record.
        const uint8_t changed = m_defsChanged;
        BuildDefaults(m_type);
        // Put back so that building the defaults does not count as an edit. LoadDefinitions raises
        // the flag itself where the file falls short of the tables.
        m_defsChanged = changed;
        systemRead = LoadDefinitions();
    }
    // Zero covers a refused configuration, an unreadable definition file and one without system
    // records. In these cases the counts from the file are given up as well, and with them the
    // user alarms and groups.
    if (systemRead == 0)
        BuildDefaultTables();
    // The base hands the constructing thread its lock (uncounted).
    AccessUnlockOwn(this, false);
}

CalarmsApp::~CalarmsApp() = default;

// The counts must be set before AllocateTables, which takes the table sizes from them, and
// BuildDefaults needs the tables in place. The flag gets the new counts written at the next file
// pass.
void CalarmsApp::BuildDefaultTables()
{
    m_cfg.systemAlarms = 253;
    m_cfg.systemGroups = 8;
    m_cfg.userAlarms = 0;
    m_cfg.userGroups = 0;
    AllocateTables();
    BuildDefaults(m_type);
    m_cfgChanged = 1;
}

// Drops the former contents and keeps m_run as long as m_defs, since both are indexed by the same
// position. The new generation makes a ReadDouble or WriteDouble that is waiting without the lock
// report its caller's position as stale.
void CalarmsApp::AllocateTables()
{
    const uint32_t alarms = m_cfg.systemAlarms + m_cfg.userAlarms;
    const uint32_t groups = m_cfg.systemGroups + m_cfg.userGroups;
    m_defs.assign(alarms, AlarmDefinition{});
    for (uint32_t k = 0; k < m_cfg.userAlarms; ++k)
        DefaultUserAlarm(m_defs[m_cfg.systemAlarms + k], k + 1);
    m_run.assign(alarms, AlarmRunState{});
    m_groups.assign(groups, AlarmDefinition{});
    for (uint32_t k = 0; k < m_cfg.userGroups; ++k)
        DefaultUserGroup(m_groups[m_cfg.systemGroups + k], k + 1);
    ++m_tablesGeneration;
    m_tablesReady = true;
}

// ---- Reading the files -------------------------------------------------------------------------------
//
// Own header rules: the length words count whole files or whole blocks
// (they are written so), which the framework's header reader takes for the
// bytes behind the header and refuses. Every read is bounded by the file.

bool CalarmsApp::LoadConfig()
{
    const std::vector<uint8_t> b = ReadWholeFile(m_cfgPath);
    FileHeader7 h{};
    if (!GetHeader(b, 0, &h) || h.type != m_type)
        return false;
    const size_t have = b.size() - sizeof h;
    // Works on a copy and assigns m_cfg only at the very end, so a file refused halfway leaves the
    // constructor's defaults whole.
    AlarmsConfig c = m_cfg;
    uint32_t want = sizeof c;
    // WriteConfigFile stores the whole file size, which is larger than the structure, so such a
    // file takes the other branch and loads completely. A smaller length loads only that many
    // leading bytes, the fields behind them keep their defaults, and the file is marked for
    // rewriting. A length equal to the structure loads it whole without a mark.
    if (h.length < sizeof c + 1) {
        want = h.length;
        m_cfgChanged = h.length != sizeof c ? 1 : 0;
    } else {
        m_cfgChanged = 0;
    }
    if (have < want)
        return false;
    std::memcpy(&c, b.data() + sizeof h, want);
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    // Counts beyond the tables are no configuration of ours: defaults.
    if (c.systemAlarms > kAlarmTableMax || c.userAlarms > kAlarmTableMax ||
        c.systemAlarms + c.userAlarms > kAlarmTableMax || c.systemGroups > kAlarmTableMax ||
        c.userGroups > kAlarmTableMax || c.systemGroups + c.userGroups > kAlarmTableMax) {
        QX_LOCATION();
        PrintDebugString("App %d: Alarms.cfg counts %u/%u/%u/%u refused", m_appNo, c.systemAlarms, c.userAlarms,
                         c.systemGroups, c.userGroups);
        m_cfgChanged = 1;
        return false;
    }
    // From here on the system and user counts together stay within kAlarmTableMax.
    // SetUserAlarmCount and SetUserGroupCount rely on it when they subtract the system count from
    // the maximum; a larger count would wrap.
    m_cfg = c;
    return true;
}

bool CalarmsApp::LoadState()
{
    const std::vector<uint8_t> b = ReadWholeFile(m_datPath);
    FileHeader7 h{};
    if (!GetHeader(b, 0, &h) || h.version != kAlarmFileVersion)
        return false;
    constexpr uint32_t kTable = sizeof m_status;
    uint32_t want = kTable;
    if (h.length <= kTable) {
        want = h.length;
        m_statusChanged = h.length != kTable ? 1 : 0;
    } else {
        m_statusChanged = 0;
    }
    const size_t have = b.size() - sizeof h;
    // Bounded by both the stated length and the bytes present. A cut file still fills the leading
    // entries although the result is then false, and the entries behind it keep their former
    // values.
    std::memcpy(m_status.data(), b.data() + sizeof h, std::min<size_t>(want, have));
    return have >= want;
}

// Returns the number of system alarm records read, which the constructor takes as its measure of
// success. The four blocks follow in the order system alarms, system groups, user alarms, user
// groups, as WriteDefinitions writes them. What an absent or short block does not supply keeps the
// content the tables already had.
uint32_t CalarmsApp::LoadDefinitions()
{
    const std::vector<uint8_t> b = ReadWholeFile(m_blkPath);
    FileHeader7 h{};
    if (!GetHeader(b, 0, &h) || h.type != m_type)
        return 0;
    const uint32_t counts[4] = {m_cfg.systemAlarms, m_cfg.systemGroups, m_cfg.userAlarms, m_cfg.userGroups};
    uint32_t got[4] = {};
    std::vector<AlarmDefinition> parts[4];
    size_t at = sizeof h;
    bool readable = true;
    for (int part = 0; part < 4 && readable; ++part) {
        FileHeader7 bh{};
        uint32_t size = 0;
        // The block length must cover its own head, otherwise the subtraction below would wrap and
        // yield a huge record count.
        if (!GetHeader(b, at, &bh) || b.size() - at < kAlarmBlockHeadSize || bh.length < kAlarmBlockHeadSize) {
            readable = false;
            break;
        }
        std::memcpy(&size, b.data() + at + sizeof bh, 4);
        const size_t records = at + kAlarmBlockHeadSize;
        uint32_t n = 0;
        // The record size comes from the file, and a zero size must not reach the divisions. With
        // a configured count of 8, a block of 10 records gives n = 8 and the last two are passed
        // over; a block of 5 gives n = 5, and the table is marked for rewriting further down.
        if (size != 0) {
            // The block length counts its own head.
            n = std::min((bh.length - kAlarmBlockHeadSize) / size, counts[part]);
            const size_t have = (b.size() - records) / size;
            if (have < n) {
                n = static_cast<uint32_t>(have);
                readable = false;  // a short block ends the reading
                m_defsChanged = 1;
            }
        }
        parts[part].assign(n, AlarmDefinition{});
        // Steps by the file's record size but copies at most the size of today's structure.
        // Shorter records leave their missing tail fields as a fresh AlarmDefinition has them,
        // longer ones lose their surplus.
        for (uint32_t i = 0; i < n; ++i)
            std::memcpy(&parts[part][i], b.data() + records + static_cast<size_t>(i) * size,
                        std::min<uint32_t>(size, kAlarmDefinitionSize));
        if (size < kAlarmDefinitionSize || n != counts[part])
            m_defsChanged = 1;
        got[part] = n;
        // Moves on by the stated block length, not by the records taken, so surplus records do not
        // shift the next block. A length past the end of the file stops the loop, but the records
        // already read still count.
        if (b.size() - at < bh.length)
            readable = false;
        else
            at += bh.length;
    }
    for (uint32_t i = 0; i < got[0]; ++i)
        m_defs[i] = parts[0][i];
    for (uint32_t i = 0; i < got[1]; ++i)
        m_groups[i] = parts[1][i];
    for (uint32_t i = 0; i < got[2]; ++i)
        m_defs[m_cfg.systemAlarms + i] = parts[2][i];
    for (uint32_t i = 0; i < got[3]; ++i)
        m_groups[m_cfg.systemGroups + i] = parts[3][i];
    for (AlarmDefinition& d : m_defs) {
        // The countdown that lifts an inhibit is not stored in a file, so an inhibit flag read
        // from the file could outlast a restart with no countdown running to end it.
        d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagInhibited);
        d.name[kAlarmNameSize - 1] = 0;
    }
    for (AlarmDefinition& g : m_groups)
        g.name[kAlarmNameSize - 1] = 0;
    return got[0];
}

// ---- Writing the files -------------------------------------------------------------------------------
//
// Each file is replaced whole (the old one stays until the new one is
// complete); a failed write keeps its flag, so the next pass tries again.

void CalarmsApp::WritePendingFiles()
{
    // The common second: nothing to write, no lock taken.
    if (m_defsChanged.load() == 0 && m_statusChanged.load() == 0 && m_cfgChanged.load() == 0)
        return;
    // The flags were read above without the lock and serve only as a hint. Each of the three
    // writers tests its own flag again once it holds the lock.
    WriteDefinitions();
    WriteState();
    WriteConfigFile();
}

// Copies the tables into a buffer under the lock and writes the file after releasing it, so scans
// and register access do not wait for the disk.
bool CalarmsApp::WriteDefinitions()
{
    std::vector<uint8_t> b;
    {
        AppLockHold lock(this);
        // Without the lock the flag is still set, so returning true here loses nothing: the next
        // pass comes back to it.
        if (!lock || m_defsChanged == 0 || !m_tablesReady)
            return true;
        // Cleared before the copy and under the same lock. An edit made while the file is being
        // written sets the flag again and is written by the next pass; clearing it after the write
        // would lose that edit.
        m_defsChanged = 0;
        const uint32_t sa = m_cfg.systemAlarms, sg = m_cfg.systemGroups;
        // The user counts come from the vectors themselves, so the lengths in the headers match
        // the records appended below.
        const uint32_t ua = static_cast<uint32_t>(m_defs.size()) - sa;
        const uint32_t ug = static_cast<uint32_t>(m_groups.size()) - sg;
        b.reserve(kAlarmBlkFixedSize + kAlarmDefinitionSize * (m_defs.size() + m_groups.size()));
        PutHeader(b, m_type, kAlarmBlkFixedSize + kAlarmDefinitionSize * (sa + sg + ua + ug));
        const struct {
            const AlarmDefinition* first;
            uint32_t n;
        } blocks[4] = {{m_defs.data(), sa}, {m_groups.data(), sg}, {m_defs.data() + sa, ua}, {m_groups.data() + sg, ug}};
        for (const auto& block : blocks) {
            PutHeader(b, m_type, kAlarmBlockHeadSize + kAlarmDefinitionSize * block.n);
            // This size word is the step LoadDefinitions uses between records, which lets it read
            // files whose records are shorter or longer.
            Append(b, &kAlarmDefinitionSize, 1);
            Append(b, block.first, block.n);
        }
    }
    if (FileWriteAtomic(m_blkPath.c_str(), b.data(), static_cast<uint32_t>(b.size())))
        return true;
    AppLockHold lock(this);
    m_defsChanged = 1;
    return false;
}

// Follows the same pattern as WriteDefinitions, but needs no test for ready tables: the status
// table has a fixed size that does not depend on the alarm counts, and it is written whole.
bool CalarmsApp::WriteState()
{
    std::vector<uint8_t> b;
    {
        AppLockHold lock(this);
        if (!lock || m_statusChanged == 0)
            return true;
        m_statusChanged = 0;
        PutHeader(b, m_type, kAlarmsDatFileSize);
        Append(b, m_status.data(), m_status.size());
    }
    if (FileWriteAtomic(m_datPath.c_str(), b.data(), static_cast<uint32_t>(b.size())))
        return true;
    AppLockHold lock(this);
    m_statusChanged = 1;
    return false;
}

bool CalarmsApp::WriteConfigFile()
{
    std::vector<uint8_t> b;
    {
        AppLockHold lock(this);
        if (!lock || m_cfgChanged == 0)
            return true;
        m_cfgChanged = 0;
        PutHeader(b, m_type, kAlarmsCfgFileSize);
        Append(b, &m_cfg, 1);
    }
    // On failure the flag is raised again under the lock, so the configuration is offered to the
    // next pass.
    if (FileWriteAtomic(m_cfgPath.c_str(), b.data(), static_cast<uint32_t>(b.size())))
        return true;
    QX_LOCATION();
    PrintDebugString("Could not write complete AlarmsConfig of %d, only wrote %d", static_cast<int>(sizeof m_cfg), 0);
    AppLockHold lock(this);
    m_cfgChanged = 1;
    return false;
}

void CalarmsApp::WriteConfig()
{
    WriteConfigFile();
}

// ---- Names and texts ---------------------------------------------------------------------------------

int CalarmsApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // An empty configured name stands for no name, and the base class supplies one instead.
    if (m_cfg.name[0] == 0)
        return CqxApp::GetName(out65);
    return CopyNameOrDefault(m_cfg.name, out65, false);
}

int CalarmsApp::SetName(const char* text)
{
    const int n = StoreText(m_cfg.name, text);
    if (n > 0)
        m_cfgChanged = 1;
    return n;
}

bool CalarmsApp::GetText(char* out)
{
    return CopyText(m_cfg.text, out) > 0;
}

int CalarmsApp::SetText(const char* text)
{
    const int n = StoreText(m_cfg.text, text);
    if (n > 0)
        m_cfgChanged = 1;
    return n;
}

// ---- Registers of other apps -------------------------------------------------------------------------

bool CalarmsApp::IsForeign(const Register& r) const
{
    // A null register is not foreign, so an alarm with an unused input or output does not count as
    // reaching into another app.
    return !IsRegisterNull(&r) && r.app != m_appNo;
}

// There are two separate results. ok tells whether a value was obtained; the return value tells
// whether the tables are still the same. After false the caller must drop its positions and
// references into the tables. A null register gives 0.0, ok false and true, as nothing was
// unlocked.
bool CalarmsApp::ReadDouble(const Register& r, double* out, bool* ok)
{
    RegValueBuf scratch{};
    *out = 0.0;
    if (IsRegisterNull(&r)) {
        *ok = false;
        return true;
    }
    if (!IsForeign(r)) {
        *ok = ConvRegDouble(out, &r, scratch) == 8;
        return true;
    }
    // Taken before the locks are given up and compared after they are back, so a rebuild in
    // between shows. Both locks go because the other app takes its own lock, and holding ours
    // while waiting for it could deadlock two apps that read each other. They return in reverse
    // order, the owner's first, with the counts that AccessUnlockAll handed out.
    const uint32_t generation = m_tablesGeneration;
    const int own = AccessUnlockAll(this, nullptr);
    const int run = m_owner != nullptr ? AccessUnlockAll(m_owner, nullptr) : 0;
    *ok = ConvRegDouble(out, &r, scratch) == 8;
    if (m_owner != nullptr)
        AccessRelock(m_owner, run, nullptr);
    AccessRelock(this, own, nullptr);
    if (!*ok)
        *out = 0.0;
    return generation == m_tablesGeneration;
}

// Uses the same unlocking as ReadDouble. The return value speaks only of the tables, not of
// whether the register took the value; a null register is skipped and counts as unchanged tables.
bool CalarmsApp::WriteDouble(const Register& r, double value)
{
    if (IsRegisterNull(&r))
        return true;
    if (!IsForeign(r)) {
        SetRegDouble(&r, value);
        return true;
    }
    const uint32_t generation = m_tablesGeneration;
    const int own = AccessUnlockAll(this, nullptr);
    const int run = m_owner != nullptr ? AccessUnlockAll(m_owner, nullptr) : 0;
    SetRegDouble(&r, value);
    if (m_owner != nullptr)
        AccessRelock(m_owner, run, nullptr);
    AccessRelock(this, own, nullptr);
    return generation == m_tablesGeneration;
}

// ---- Scan ----------------------------------------------------------------------------------------------

void CalarmsApp::Reset()
{
    // Goes through the register path so that it takes the lock and has the same effects as an
    // outside write of 1: scanning is switched on, the alarms are reset and the configuration is
    // marked for writing.
    const uint8_t one = 1;
    RegisterSet(151, 0, &one, RegAccess(1));
}

// The five words are 320 condition bits, kept in m_words for register 150 and for finding changes.
// The lock is held throughout, except while an evaluation reaches into another app.
void CalarmsApp::Scan(const uint64_t words[5])
{
    AppLockHold lock(this);
    if (!lock || !m_tablesReady)
        return;
    std::memcpy(m_words, words, sizeof m_words);
    DisableForeignSystemAlarms();
    // Must run once before the first evaluation, when the status still shows what was loaded from
    // the file.
    if (m_firstScan != 0) {
        PrimeDelayCounters();
        m_firstScan = 0;
    }
    if (m_cfg.scanEnabled == 0)
        return;
    // Counts scans, and only while scanning is enabled. A step from 1 to 0 lifts the inhibit from
    // the whole table at once, which is why writing register 151, index 8, merely sets the
    // countdown to 1.
    if (m_inhibitCountdown != 0 && --m_inhibitCountdown == 0)
        for (AlarmDefinition& d : m_defs)
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagInhibited);
    // Positions below 64 and the user alarms every scan; the system alarms
    // of the extended bits when their bit changed. The table may change
    // while another app's register is read: the size is taken each time.
    for (uint32_t p = 0; p < 64 && p < m_defs.size(); ++p)
        EvaluateAlarm(p);
    for (uint32_t block = 1; block < 5; ++block) {
        const uint64_t changed = m_words[block] ^ m_previous[block];
        if (changed == 0)
            continue;
        for (uint32_t k = 0; k < 64; ++k) {
            const uint32_t p = 64 * block + k;
            if ((changed >> k & 1) != 0 && p < m_cfg.systemAlarms && p < m_defs.size())
                EvaluateAlarm(p);
        }
    }
    const uint32_t system = m_cfg.systemAlarms;
    // Starts at 64 at the earliest so that user alarms at low positions do not run twice. With 253
    // system alarms it begins at 253; with 10, positions 10 to 63 were handled by the first loop
    // and this one begins at 64.
    for (uint32_t p = std::max<uint32_t>(64, system); p < m_defs.size(); ++p)
        EvaluateAlarm(p);
    // Copied only at the end of a full scan. Bits that differ after a time with scanning disabled
    // therefore still count as changed in the first scan that runs again.
    std::memcpy(m_previous, m_words, sizeof m_previous);
}

// Switches off system alarms that refer to another app's register, before any of them is evaluated
// and even while scanning is disabled. A disabled alarm is skipped first, so the definitions are
// marked for writing once and not at each scan.
void CalarmsApp::DisableForeignSystemAlarms()
{
    const uint32_t system = m_cfg.systemAlarms;
    const uint32_t n = std::min(system, static_cast<uint32_t>(m_defs.size()));
    for (uint32_t p = 0; p < n; ++p) {
        AlarmDefinition& d = m_defs[p];
        if ((d.flags & kAlarmFlagEnabled) == 0)
            continue;
        if (IsForeign(d.input) || IsForeign(d.output) || IsForeign(d.enableCondition) || IsForeign(d.limit)) {
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagEnabled);
            m_defsChanged = 1;
        }
    }
}

// An alarm that was active when the state was saved starts with its delay already served. With a
// delay of 30 its counter becomes 30 and CheckSetDelay agrees at once, instead of making it wait
// another 30 scans. Inactive alarms start from 0.
void CalarmsApp::PrimeDelayCounters()
{
    for (uint32_t p = 0; p < m_defs.size(); ++p) {
        const int32_t d = m_defs[p].setDelaySeconds;
        m_run[p].setCounter = m_status[p].active != 0 ? (d == 0 ? 1 : d) : 0;
    }
}

// Mode 0 needs no condition, modes 1 to 3 want a readable register that is not zero, and higher
// modes disable the alarm. The result means nothing when stale is set, so the caller must test
// that first.
bool CalarmsApp::CheckEnableCondition(const AlarmDefinition& d, bool* stale)
{
    if (d.enableMode == 0)
        return true;
    if (d.enableMode > 3)
        return false;
    double v = 0.0;
    bool ok = false;
    *stale = !ReadDouble(d.enableCondition, &v, &ok);
    return ok && v != 0.0;
}

// Reads the limit before the input and stops at the first stale read, leaving w and s half filled;
// the caller must then discard both. A register that cannot be read counts as 0.0 with size 0.
void CalarmsApp::ReadValues(const AlarmDefinition& d, AlarmWork& w, AlarmRunState& s, bool* stale)
{
    bool ok = false;
    if (HasLimit(d.compareType)) {
        if (d.fixedLimitFlag != 0) {
            w.limit = d.fixedLimit;
            w.limitSize = 8;
        } else {
            double v = 0.0;
            if (!ReadDouble(d.limit, &v, &ok)) {
                *stale = true;
                return;
            }
            w.limit = ok ? v : 0.0;
            w.limitSize = ok ? 8 : 0;
        }
    }
    if (d.compareType >= 1 && d.compareType <= 15) {
        double v = 0.0;
        if (!ReadDouble(d.input, &v, &ok)) {
            *stale = true;
            return;
        }
        w.input = ok ? v : 0.0;
        w.inputSize = ok ? 8 : 0;
        s.input = w.input;
    }
    s.limit = w.limitSize != 0 ? w.limit : 0.0;
}

// Gives 1.0 or 0.0. Types 11 to 14 are true when the sum, difference, product or quotient is not
// zero, the same figures UpdateOutput puts out. The quotient is judged as a float, so 1e-50 / 1
// counts as zero, and a zero divisor is false without dividing.
float CalarmsApp::Compare(uint8_t type, double x, double y)
{
    bool t = false;
    switch (type) {
    case 1: t = x > y; break;
    case 2: t = x < y; break;
    case 3: t = x != 0.0; break;
    case 4: t = x == 0.0; break;
    case 5: t = x != 0.0 && y != 0.0; break;
    case 6: t = x != 0.0 || y != 0.0; break;
    case 7: t = x >= y; break;
    case 8: t = x <= y; break;
    case 9: t = !(x != 0.0 && y != 0.0); break;
    case 10: t = x == 0.0 && y == 0.0; break;
    case 11: t = x + y != 0.0; break;
    case 12: t = x - y != 0.0; break;
    case 13: t = x * y != 0.0; break;
    case 14: t = y != 0.0 && static_cast<float>(x / y) != 0.0f; break;
    case 15: t = x == 0.0; break;
    default: t = false; break;
    }
    return t ? 1.0f : 0.0f;
}

// Unit codes 1, 2 and 3 mean minutes, hours and days, others seconds. Scale 1 takes the value in
// hundredths of the unit: 150 with minutes gives 150 x 60 / 100 = 90. Other scales above 1 give no
// delay, and fractions of a second are cut off. With scale 1 it also stores unitSeconds in d,
// which is why d is not const.
int32_t CalarmsApp::ToSeconds(AlarmDefinition& d, float value)
{
    uint32_t u = 1;
    switch (d.delayUnit) {
    case 1: u = 60; break;
    case 2: u = 3600; break;
    case 3: u = 86400; break;
    default: u = 1; break;
    }
    float seconds = 0.0f;
    if (d.delayScale == 0) {
        seconds = value * static_cast<float>(u);
    } else if (d.delayScale == 1) {
        d.unitSeconds = u;
        seconds = value * static_cast<float>(u) / 100.0f;
    } else {
        return 0;
    }
    // A float past the i32 range saturates (a cast would be undefined).
    if (std::isnan(seconds))
        return 0;
    if (seconds >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (seconds <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(seconds);
}

// Must follow each change of the delay, its unit or its scale, since CheckSetDelay looks only at
// the seconds worked out here. The counter goes to -1, so a wait in progress starts over and the
// first scan with a true comparison merely brings it to 0.
void CalarmsApp::RecomputeSetDelay(uint32_t position)
{
    AlarmDefinition& d = m_defs[position];
    d.setDelaySeconds = ToSeconds(d, d.setDelay);
    m_run[position].setCounter = -1;
}

// Called on each evaluation with a true comparison. With a delay of 3 and the counter at 0, three
// calls raise it to 3 and return false, and the fourth returns true. A zero delay agrees at once,
// a negative one not at all. When the counter reaches 1 the input is kept as firstTrip and largest
// starts afresh; for types 1, 2, 7 and 8 largest then follows higher inputs.
bool CalarmsApp::CheckSetDelay(const AlarmDefinition& d, AlarmRunState& s, const AlarmWork& w)
{
    const int32_t delay = d.setDelaySeconds;
    const uint8_t t = d.compareType;
    if (s.setCounter <= delay && (t == 1 || t == 2 || t == 7 || t == 8) && w.input > s.largest)
        s.largest = w.input;
    if (delay == 0 || (delay > 0 && s.setCounter >= delay))
        return true;
    if (delay < 0)
        return false;
    ++s.setCounter;
    if (s.setCounter == 1)
        s.firstTrip = s.largest = w.input;
    return false;
}

// Says whether the input has moved far enough back to clear. With limit 100 and deadband 2, type 1
// (greater than) clears at 98 or below, while type 7 (greater or equal) needs less than 98. With
// no deadband, or for the other types, the false comparison is enough.
bool CalarmsApp::IsBeyondDeadband(const AlarmDefinition& d, double x, double y)
{
    const double b = d.deadband;
    if (b == 0.0)
        return true;
    switch (d.compareType) {
    case 1: return x + b <= y;
    case 2: return x - b >= y;
    case 7: return x + b < y;
    case 8: return x - b > y;
    default: return true;
    }
}

// Latch mode 2 leaves the alarm set after the comparison turns false; writing register 172 resets
// it. Otherwise clearCounter counts evaluations outside the deadband: a delay of 3 seconds clears
// at the third. The counter returns to 0 only when the comparison is true again, so a spell inside
// the deadband pauses it.
bool CalarmsApp::CheckClear(const AlarmDefinition& d, AlarmRunState& s, const AlarmWork& w)
{
    if (d.latchMode == 2 || !IsBeyondDeadband(d, w.input, w.limit))
        return false;
    if (!(d.clearDelay > 0.0f))
        return true;
    // ToSeconds may store unitSeconds in its argument, and d is const here, so it works on a copy.
    AlarmDefinition copy = d;
    if (s.clearCounter < std::numeric_limits<int32_t>::max())
        ++s.clearCounter;
    return s.clearCounter >= ToSeconds(copy, d.clearDelay);
}

// For types 11 to 14 the output is the computed figure, and the active state follows it directly.
// For the other types it is the reverse: the output mirrors the active state as 1.0 or 0.0.
void CalarmsApp::UpdateOutput(const AlarmDefinition& d, AlarmRunState& s, AlarmStatusEntry& e, const AlarmWork& w)
{
    const double x = w.input, y = w.limit;
    switch (d.compareType) {
    case 11: s.output = x + y; break;
    case 12: s.output = x - y; break;
    case 13: s.output = x * y; break;
    case 14: s.output = y == 0.0 ? 0.0 : x / y; break;
    default: s.output = e.active != 0 ? 1.0 : 0.0; return;
    }
    e.active = s.output != 0.0 ? 1 : 0;
}

// The record's state is e.active, so the caller must have set it to the new state already.
// loggedKind chooses the old value: 0 the input, 1 the limit, 2 the input at the first trip, 3 the
// largest input. The new value is the limit in force.
void CalarmsApp::LogTransition(const AlarmDefinition& d, const AlarmStatusEntry& e, const AlarmRunState& s,
                               const AlarmWork& w)
{
    if (m_log == nullptr)
        return;
    const bool bits = IsBit64Type(d.compareType);
    double oldValue = 0.0;
    switch (d.loggedKind) {
    case 0: oldValue = w.input; break;
    case 1: oldValue = d.fixedLimitFlag != 0 ? static_cast<double>(d.fixedLimit) : w.limit; break;
    case 2: oldValue = s.firstTrip; break;
    case 3: oldValue = s.largest; break;
    default: oldValue = 0.0; break;
    }
    const double newValue = d.fixedLimitFlag != 0 ? static_cast<double>(d.fixedLimit) : w.limit;
    uint8_t oldBytes[8] = {}, newBytes[8] = {};
    if (!bits)
        std::memcpy(oldBytes, &oldValue, 8);
    std::memcpy(newBytes, &newValue, 8);
    m_log->QueueAlarm(d.name, oldBytes, newBytes, bits ? kAlarmValBit64 : kAlarmValDouble, e.active, d.alarmNumber);
}

// Reads condition, limit and input, compares, applies the delays, then logs and writes the output.
// active is the state being decided, reported the one the last finished evaluation left; comparing
// against reported keeps a lasting alarm from being logged again at each scan.
void CalarmsApp::EvaluateAlarm(uint32_t p)
{
    if (p >= m_defs.size())
        return;
    // A copy: the table may be rebuilt while another app's register is
    // read; then this evaluation is dropped.
    const AlarmDefinition d = m_defs[p];
    AlarmWork w;
    bool stale = false;
    bool evaluate = d.compareType != 0 && (d.flags & kAlarmFlagEnabled) != 0 && (d.flags & kAlarmFlagInhibited) == 0;
    if (evaluate) {
        const bool enabled = CheckEnableCondition(d, &stale);
        if (stale || p >= m_run.size())
            return;
        m_run[p].enableResult = enabled ? 1 : 0;
        evaluate = enabled;
    }
    if (evaluate) {
        // Works on a copy because ReadValues may lose the lock, and a reference into m_run would
        // dangle after a rebuild. The values go back only once the read proved not stale.
        AlarmRunState probe = m_run[p];
        ReadValues(d, w, probe, &stale);
        if (stale || p >= m_run.size())
            return;
        m_run[p].input = probe.input;
        m_run[p].limit = probe.limit;
        if (HasLimit(d.compareType) && std::isnan(w.limit))
            evaluate = false;
    }
    AlarmRunState& s = m_run[p];
    AlarmStatusEntry& e = m_status[p];
    if (evaluate) {
        w.result = Compare(d.compareType, w.input, w.limit);
        bool transition = false;
        if (w.result == 1.0f) {
            s.clearCounter = 0;
            // The order matters: CheckSetDelay must run even for an alarm already reported,
            // because it also keeps the counter and the largest value up to date.
            if (CheckSetDelay(d, s, w) && e.reported == 0) {
                e.active = 1;
                transition = true;
            }
        } else {
            s.setCounter = 0;
            if (e.reported != 0 && CheckClear(d, s, w)) {
                e.active = 0;
                m_statusChanged = 1;
                // Clearing is logged only in log modes 0 and 2, while setting is logged in every
                // mode. In both cases the alarm's own logged flag must be on as well.
                transition = m_cfg.logMode == 0 || m_cfg.logMode == 2;
            }
        }
        if (transition && (d.flags & kAlarmFlagLogged) != 0) {
            LogTransition(d, e, s, w);
            e.lastLogTime = GetLocalSeconds();
            m_statusChanged = 1;
        }
        UpdateOutput(d, s, e, w);
    } else {
        // An alarm that is disabled, inhibited, without its enable condition or with a NaN limit
        // goes inactive here, with no log record. Its delay starts from 0 when evaluation resumes.
        if (e.active == 1) {
            e.active = 0;
            m_statusChanged = 1;
        }
        s.output = 0.0;
        s.setCounter = 0;
    }
    // With the output flag off, 0.0 is written rather than nothing, so the target register does
    // not keep an old alarm value. If the tables were rebuilt during the write, p may now name
    // another alarm, and its status must be left alone.
    if (!IsRegisterNull(&d.output)) {
        const double out = (d.flags & kAlarmFlagOutput) != 0 ? s.output : 0.0;
        if (!WriteDouble(d.output, out) || p >= m_defs.size())
            return;
    }
    AlarmStatusEntry& after = m_status[p];
    if (after.reported != after.active) {
        after.reported = after.active;
        m_statusChanged = 1;
    }
}

// ---- Resets and counts -------------------------------------------------------------------------------

void CalarmsApp::ResetAlarm(uint32_t p)
{
    if (p < m_run.size())
        m_run[p].setCounter = 0;
    if (p < m_status.size()) {
        m_status[p].active = 0;
        m_status[p].reported = 0;
    }
}

void CalarmsApp::ResetAll()
{
    for (uint32_t p = 0; p < m_defs.size(); ++p)
        ResetAlarm(p);
    m_statusChanged = 1;
}

// Raises or cuts the user part and keeps the alarms that fit. Going from 4 to 6 keeps the four and
// adds "User Alarm 05" and "User Alarm 06". The run state starts afresh for the system alarms too,
// so delays in progress begin again. The new generation makes an evaluation that is waiting on
// another app drop its position.
void CalarmsApp::SetUserAlarmCount(uint32_t n)
{
    const uint32_t k = std::min(n, kAlarmTableMax - m_cfg.systemAlarms);
    if (k == m_cfg.userAlarms)
        return;
    std::vector<AlarmDefinition> defs(m_cfg.systemAlarms + k);
    const uint32_t old = m_cfg.userAlarms;
    const uint32_t keep = std::min(k, old);
    std::copy(m_defs.begin(), m_defs.begin() + m_cfg.systemAlarms + keep, defs.begin());
    for (uint32_t i = keep; i < k; ++i)
        DefaultUserAlarm(defs[m_cfg.systemAlarms + i], i + 1);
    m_defs.swap(defs);
    m_run.assign(m_defs.size(), AlarmRunState{});
    m_cfg.userAlarms = k;
    m_cfgChanged = 1;
    m_defsChanged = 1;
    ++m_tablesGeneration;
}

// Works like SetUserAlarmCount, but groups have no run state to rebuild. The alarms keep their
// group ids even when the group with that id is removed.
void CalarmsApp::SetUserGroupCount(uint32_t n)
{
    const uint32_t k = std::min(n, kAlarmTableMax - m_cfg.systemGroups);
    if (k == m_cfg.userGroups)
        return;
    std::vector<AlarmDefinition> groups(m_cfg.systemGroups + k);
    const uint32_t old = m_cfg.userGroups;
    const uint32_t keep = std::min(k, old);
    std::copy(m_groups.begin(), m_groups.begin() + m_cfg.systemGroups + keep, groups.begin());
    for (uint32_t i = keep; i < k; ++i)
        DefaultUserGroup(groups[m_cfg.systemGroups + i], i + 1);
    m_groups.swap(groups);
    m_cfg.userGroups = k;
    m_cfgChanged = 1;
    m_defsChanged = 1;
    ++m_tablesGeneration;
}

// ---- Registers -----------------------------------------------------------------------------------------

int CalarmsApp::RegisterType(uint8_t array)
{
    return RegTypeOf(array);
}

int CalarmsApp::RegisterSize(uint8_t array)
{
    return RegSizeOf(array);
}

int CalarmsApp::RegisterType(uint8_t array, uint16_t)
{
    return RegTypeOf(array);
}

int CalarmsApp::RegisterSize(uint8_t array, uint16_t)
{
    return RegSizeOf(array);
}

// Indexes below the system count are positions already; user alarms start at index 500 whatever
// that count is. With 253 system alarms, index 502 is position 255. The table size is tested as
// well, so a true result can index m_defs.
bool CalarmsApp::AlarmPosition(uint16_t index, uint32_t* position) const
{
    const uint32_t system = m_cfg.systemAlarms;
    if (index < system && index < m_defs.size()) {
        *position = index;
        return true;
    }
    if (index >= 500 && index < 500 + m_cfg.userAlarms && system + (index - 500u) < m_defs.size()) {
        *position = system + (index - 500u);
        return true;
    }
    return false;
}

// System groups start at index 1000 and user groups at 1500, which keeps them apart from alarm
// indexes. With 8 system groups, index 1501 is position 9.
bool CalarmsApp::GroupPosition(uint16_t index, uint32_t* position) const
{
    const uint32_t system = m_cfg.systemGroups;
    if (index >= 1000 && index < 1000 + system && index - 1000u < m_groups.size()) {
        *position = index - 1000u;
        return true;
    }
    if (index >= 1500 && index < 1500 + m_cfg.userGroups && system + (index - 1500u) < m_groups.size()) {
        *position = system + (index - 1500u);
        return true;
    }
    return false;
}

int CalarmsApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr || RegTypeOf(array) == RegTypeInvalid)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    // Up to array 153 the index selects an item of the app itself; above that it names an alarm or
    // a group. The lock stays held through the getter, so the position found here remains valid.
    if (array <= 153)
        return GetSystemRegister(array, index, out, access);
    uint32_t p = 0;
    if (AlarmPosition(index, &p))
        return GetAlarmRegister(array, p, out, access);
    if (GroupPosition(index, &p))
        return GetGroupRegister(array, p, out, access);
    return 0;
}

int CalarmsApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || RegTypeOf(array) == RegTypeInvalid)
        return 0;
    const int size = RegSizeOf(array);
    if (array != 155 && access.size < static_cast<uint32_t>(size))
        return 0;
    // Names may come shorter than their 65 bytes, so the size test above exempts array 155. The
    // alarm and group setters still look at the first byte, so an empty write has to stop here.
    if (access.size == 0)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    if (array <= 153)
        return SetSystemRegister(array, index, in, access);
    uint32_t p = 0;
    if (AlarmPosition(index, &p))
        return SetAlarmRegister(array, p, in, access);
    if (GroupPosition(index, &p))
        return SetGroupRegister(array, p, in, access);
    return 0;
}

int CalarmsApp::GetSystemRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    switch (array) {
    case 150: {
        if (index >= kAlarmTableMax)
            return 0;
        // Shows the condition bits of the last scan that got through: index 130 is word 2, bit 2.
        const uint8_t bit = static_cast<uint8_t>(m_words[index / 64] >> (index % 64) & 1);
        return Put(out, access, bit);
    }
    case 151:
        switch (index) {
        case 0: return Put(out, access, m_cfg.scanEnabled);
        case 6: return Put(out, access, m_cfg.logMode);
        // Indexes 7 and 8 are commands that start and end an inhibit; they hold no value and read
        // as 0.
        case 7: case 8: return Put(out, access, uint8_t{0});
        default: return 0;
        }
    case 152: {
        if (index == 0)
            return Put(out, access, static_cast<uint16_t>(m_cfg.systemAlarms));
        // Counts the active alarms by priority: index 1 those from 200 up, index 2 those from 100
        // to 199. Lower priorities appear in neither count.
        if (index != 1 && index != 2)
            return 0;
        uint16_t n = 0;
        for (uint32_t p = 0; p < m_defs.size(); ++p) {
            const uint8_t prio = m_defs[p].priority;
            if (m_status[p].active != 0 && (index == 1 ? prio >= 200 : prio >= 100 && prio < 200))
                ++n;
        }
        return Put(out, access, n);
    }
    case 153:
        switch (index) {
        case 0: return Put(out, access, m_cfg.systemAlarms);
        case 1: return Put(out, access, m_cfg.userGroups);
        case 3: return Put(out, access, m_cfg.inhibitPeriod / 60);
        case 4: return Put(out, access, m_inhibitCountdown);
        case 5: return Put(out, access, m_inhibitCountdown / 60);
        case 6: return Put(out, access, m_cfg.systemGroups);
        case 7: return Put(out, access, m_cfg.userAlarms);
        default: return 0;
        }
    default: return 0;
    }
}

int CalarmsApp::SetSystemRegister(uint8_t array, uint16_t index, const void* in, const RegAccess&)
{
    switch (array) {
    case 151: {
        const uint8_t v = In<uint8_t>(in);
        switch (index) {
        case 0:
            m_cfg.scanEnabled = v;
            // Switching scanning on forgets the present states, so conditions that still hold are
            // detected and logged anew. Switching it off leaves the states as they stand.
            if (v != 0)
                ResetAll();
            m_cfgChanged = 1;
            return 1;
        case 6:
            m_cfg.logMode = v;
            ResetAll();
            m_cfgChanged = 1;
            return 1;
        case 7:
            if (v != 0)
                m_inhibitCountdown = m_cfg.inhibitPeriod;
            return 1;
        case 8:
            if (v != 0)
                m_inhibitCountdown = 1;
            return 1;
        default: return 0;
        }
    }
    case 153: {
        const uint32_t v = In<uint32_t>(in);
        switch (index) {
        case 1: SetUserGroupCount(v); return 4;
        case 3: {
            // The register is in minutes, the field in seconds. Values above 71582788 would
            // overflow 32 bits when multiplied by 60 and are held at the largest number instead.
            const uint32_t seconds = v > 0xFFFFFFFFu / 60 ? 0xFFFFFFFFu : v * 60;
            m_cfg.inhibitPeriod = seconds;
            m_inhibitCountdown = seconds;
            m_cfgChanged = 1;
            return 4;
        }
        case 7: SetUserAlarmCount(v); return 4;
        default: return 0;
        }
    }
    default: return 0;
    }
}

int CalarmsApp::GetAlarmRegister(uint8_t array, uint32_t p, void* out, const RegAccess& a)
{
    const AlarmDefinition& d = m_defs[p];
    const AlarmRunState& s = m_run[p];
    const AlarmStatusEntry& e = m_status[p];
    auto bit = [&](uint8_t mask) { return static_cast<uint8_t>((d.flags & mask) != 0 ? 1 : 0); };
    switch (array) {
    // A disabled alarm reads as inactive, even where its status has not been brought up to date by
    // a scan.
    case 154: return Put(out, a, static_cast<uint8_t>((d.flags & kAlarmFlagEnabled) != 0 ? e.active : 0));
    case 155: return RegPut(out, a, d.name, kAlarmNameSize);
    case 156: return Put(out, a, bit(kAlarmFlagEnabled));
    case 157: return Put(out, a, d.compareType);
    case 158: return Put(out, a, s.input);
    case 159: return Put(out, a, d.input);
    case 160: return Put(out, a, s.limit);
    case 161: return Put(out, a, d.fixedLimitFlag);
    case 162: return Put(out, a, d.fixedLimit);
    case 163: return Put(out, a, d.limit);
    case 164: return Put(out, a, bit(kAlarmFlagInhibited));
    case 165: return Put(out, a, d.enableMode);
    case 166: return Put(out, a, d.enableCondition);
    case 167: return Put(out, a, s.enableResult);
    case 168: return Put(out, a, d.delayScale);
    case 169: return Put(out, a, d.delayUnit);
    case 170: return Put(out, a, d.setDelay);
    case 171: return Put(out, a, d.latchMode);
    case 172: return Put(out, a, static_cast<uint8_t>(d.latchMode == 2 ? 0 : 255));
    case 173: return Put(out, a, d.clearDelay);
    case 174: return Put(out, a, d.deadband);
    case 175: return Put(out, a, bit(kAlarmFlagOutput));
    case 176: return Put(out, a, s.output);
    case 177: return Put(out, a, d.output);
    case 178: return Put(out, a, bit(kAlarmFlagLogged));
    case 179: return Put(out, a, d.priority);
    case 180: return Put(out, a, d.loggedKind);
    case 181: return Put(out, a, d.alarmNumber);
    case 182: return Put(out, a, d.groupId);
    default: return 0;
    }
}

// Returns the register size for an accepted write, even one that changes nothing, and 0 for a
// refused one. Only cases that end in changed() get the definition file rewritten.
int CalarmsApp::SetAlarmRegister(uint8_t array, uint32_t p, const void* in, const RegAccess& access)
{
    AlarmDefinition& d = m_defs[p];
    const uint8_t u8 = In<uint8_t>(in);
    const int size = RegSizeOf(array);
    auto changed = [&] {
        m_defsChanged = 1;
        return size;
    };
    switch (array) {
    case 154: case 158: case 167: case 176: return 0;
    case 155: CopyName(d.name, in, access.size); return changed();
    case 156:
        // The enabled state of a fixed alarm cannot be changed. The write still reports success,
        // as it does for the logged flag in case 178.
        if (d.flags & kAlarmFlagFixed)
            return size;
        if (u8 != 0) {
            d.flags |= kAlarmFlagEnabled | kAlarmFlagOutput;
        } else {
            const bool was = (d.flags & kAlarmFlagEnabled) != 0;
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagEnabled);
            // Only an alarm that was enabled is reset, so repeated writes of 0 do not mark the
            // status file again.
            if (was) {
                ResetAlarm(p);
                m_statusChanged = 1;
            }
        }
        return changed();
    case 157: d.compareType = u8; return changed();
    case 159: d.input = In<Register>(in); return changed();
    case 160: {
        m_cfgChanged = 1;
        const double v = In<double>(in);
        if (d.fixedLimitFlag != 0) {
            d.fixedLimit = static_cast<float>(v);
            return changed();
        }
        // The register is copied because WriteDouble may give up the lock, and d would dangle if
        // the table were rebuilt meanwhile. For the same reason d is not touched after the call.
        const Register limit = d.limit;
        WriteDouble(limit, v);
        return size;
    }
    case 161: d.fixedLimitFlag = u8; return changed();
    case 162: d.fixedLimit = In<float>(in); return changed();
    case 163: d.limit = In<Register>(in); RecomputeSetDelay(p); return changed();
    case 164:
        if (u8 != 0) {
            const bool was = (d.flags & kAlarmFlagInhibited) != 0;
            d.flags |= kAlarmFlagInhibited;
            // One countdown serves the whole table, so inhibiting another alarm also prolongs the
            // inhibits already running. The definitions are not marked for writing, as
            // LoadDefinitions drops this flag anyway.
            m_inhibitCountdown = m_cfg.inhibitPeriod;
            if (!was) {
                ResetAlarm(p);
                m_statusChanged = 1;
            }
        } else {
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagInhibited);
        }
        return size;
    case 165: d.enableMode = u8; return changed();
    case 166: d.enableCondition = In<Register>(in); return changed();
    case 168: d.delayScale = u8; RecomputeSetDelay(p); return changed();
    case 169: d.delayUnit = u8; RecomputeSetDelay(p); return changed();
    case 170: d.setDelay = In<float>(in); RecomputeSetDelay(p); return changed();
    case 171: d.latchMode = u8; return changed();
    case 172: ResetAlarm(p); m_statusChanged = 1; return size;
    case 173: d.clearDelay = In<float>(in); return changed();
    case 174: d.deadband = In<float>(in); return changed();
    case 175:
        // Turning the output on also enables the alarm; turning it off leaves the enabled state
        // alone.
        if (u8 != 0)
            d.flags |= kAlarmFlagEnabled | kAlarmFlagOutput;
        else
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagOutput);
        return changed();
    case 177: d.output = In<Register>(in); return changed();
    case 178:
        if (d.flags & kAlarmFlagFixed)
            return size;
        if (u8 != 0)
            d.flags |= kAlarmFlagLogged;
        else
            d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagLogged);
        return changed();
    case 179:
        d.priority = u8;
        ResetAlarm(p);
        m_statusChanged = 1;
        return changed();
    case 180: d.loggedKind = u8; return changed();
    case 181: d.alarmNumber = In<uint16_t>(in); return changed();
    case 182: d.groupId = In<uint16_t>(in); return changed();
    default: return 0;
    }
}

// Combines the alarms that carry the group's id. Arrays 154, 156 and 178 read 1 if one member has
// the property, with 154 counting enabled members only. Most others give the first value that is
// not zero: set delays 0, 5 and 7 read as 5. Array 168 takes the last member's scale. Group id 0
// and arrays without a rule read as zero.
int CalarmsApp::GetGroupRegister(uint8_t array, uint32_t g, void* out, const RegAccess& a)
{
    const AlarmDefinition& group = m_groups[g];
    if (array == 155)
        return RegPut(out, a, group.name, kAlarmNameSize);
    if (array == 182)
        return Put(out, a, group.groupId);
    // Eight bytes are enough, because the 65-byte name array has already returned above.
    uint8_t value[8] = {};
    const int size = RegSizeOf(array);
    const uint16_t id = group.groupId;
    if (id != 0 && array <= 178) {
        uint8_t any = 0;
        bool found = false;
        for (uint32_t p = 0; p < m_defs.size(); ++p) {
            const AlarmDefinition& d = m_defs[p];
            if (d.groupId != id)
                continue;
            const bool enabled = (d.flags & kAlarmFlagEnabled) != 0;
            switch (array) {
            case 154: any |= enabled && m_status[p].active != 0 ? 1 : 0; break;
            case 156: any |= enabled ? 1 : 0; break;
            case 178: any |= (d.flags & kAlarmFlagLogged) != 0 ? 1 : 0; break;
            case 158:
                if (!found && m_run[p].input != 0.0) {
                    std::memcpy(value, &m_run[p].input, 8);
                    found = true;
                }
                break;
            case 159:
                if (!found && !IsRegisterNull(&d.input)) {
                    std::memcpy(value, &d.input, 4);
                    found = true;
                }
                break;
            case 168: value[0] = d.delayScale; break;
            case 169:
                if (!found && d.delayUnit != 0) {
                    value[0] = d.delayUnit;
                    found = true;
                }
                break;
            case 170: case 173: case 174: {
                const float f = array == 170 ? d.setDelay : array == 173 ? d.clearDelay : d.deadband;
                if (!found && f != 0.0f) {
                    std::memcpy(value, &f, 4);
                    found = true;
                }
                break;
            }
            default: break;
            }
        }
        if (array == 154 || array == 156 || array == 178)
            value[0] = any;
    }
    return RegPut(out, a, value, static_cast<uint32_t>(size));
}

// Passes the value to the alarms with the group's id; only the name belongs to the group itself. A
// group with id 0 accepts the write without effect, as it would otherwise reach the alarms that
// belong to no group.
int CalarmsApp::SetGroupRegister(uint8_t array, uint32_t g, const void* in, const RegAccess& access)
{
    AlarmDefinition& group = m_groups[g];
    const int size = RegSizeOf(array);
    if (array == 155) {
        CopyName(group.name, in, access.size);
        m_defsChanged = 1;
        return size;
    }
    const uint16_t id = group.groupId;
    if (id == 0)
        return size;
    const uint8_t u8 = In<uint8_t>(in);
    for (uint32_t p = 0; p < m_defs.size(); ++p) {
        AlarmDefinition& d = m_defs[p];
        if (d.groupId != id)
            continue;
        switch (array) {
        case 156:
            if (u8 != 0) {
                d.flags |= kAlarmFlagEnabled | kAlarmFlagOutput;
            } else {
                const bool was = (d.flags & kAlarmFlagEnabled) != 0;
                d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagEnabled);
                if (was) {
                    ResetAlarm(p);
                    m_statusChanged = 1;
                }
            }
            break;
        case 159: d.input = In<Register>(in); break;
        case 168: d.delayScale = u8; RecomputeSetDelay(p); break;
        case 169: d.delayUnit = u8; RecomputeSetDelay(p); break;
        // The seconds are worked out per member, because unit and scale are the member's own. With
        // scale 0, a delay of 2 becomes 120 for an alarm in minutes and 7200 for one in hours.
        case 170: d.setDelay = In<float>(in); RecomputeSetDelay(p); break;
        case 173: d.clearDelay = In<float>(in); break;
        case 174: d.deadband = In<float>(in); break;
        case 178:
            if (u8 != 0)
                d.flags |= kAlarmFlagLogged;
            else
                d.flags = static_cast<uint8_t>(d.flags & ~kAlarmFlagLogged);
            break;
        // Arrays that a group cannot pass on leave at the first member, before the definitions are
        // marked as changed.
        default: return size;
        }
        m_defsChanged = 1;
    }
    return size;
}
