/*
 * Serves the units conversion engine through numbered register arrays and keeps configurable lists
 * of conversions, one file per definition. The constructor loads the units table, reads or creates
 * the configuration and then reads or creates each definition, so that m_defs[n] belongs to the
 * file DefPath(n). An entry names a register, a source unit and a target unit; reading its value
 * resolves both units, reads the register and passes the number through Cnvrt. Entry changes go to
 * the file first and to memory after it, so a failed write leaves the entries as they were. The
 * app lock guards m_cfg, m_defs and m_work, and is released before an entry's register is read.
 */
#include "cnvrtApp/CnvrtApp.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

// A row's position is its definition number, so Pressure, at position 1, is the file CVRT01.cvr.
// The entry counts apply only when the whole configuration is created anew; a single definition
// replaced later gets its kind and name from here but no entries.
const CvrtDefault kCvrtDefaults[kCnvrtDefaultDefinitions] = {
    {1, 0, "Dimensional"},      {2, 5, "Pressure"},          {3, 5, "Temperature"},    {4, 0, "Mass"},
    {5, 5, "Volume"},           {6, 0, "Energy"},            {7, 0, "Uncorrected Volume"}, {8, 0, "Mass Flow Rate"},
    {9, 5, "Volume Flow Rate"}, {10, 0, "Energy Flow Rate"}, {11, 0, "UVol Flow Rate"}, {12, 0, "Voltage"},
    {13, 0, "Date/Time"},       {14, 0, "Density"},          {15, 0, "Velocity"},      {16, 0, "Decibel"},
    {17, 3, "Input Density"},   {18, 4, "Output Density"},
};

namespace {

constexpr uint32_t kTextArea = 65;
// The largest definition file, used as the read limit: the header followed by the full number of
// entry records.
constexpr uint32_t kDefFileMax = sizeof(CvrtDefHeader) + kCnvrtMaxEntries * sizeof(CvrtFileEntry);

// Entries being evaluated by this thread: an entry whose register leads
// back to an entry (directly or through other apps) is not followed.
thread_local int t_entryDepth = 0;

// Counts up for the lifetime of a scope, so the early returns in EntryValue and EntryLabel also
// bring the depth back.
struct EntryDepth {
    EntryDepth() { ++t_entryDepth; }
    ~EntryDepth() { --t_entryDepth; }
};

// A text of at most 64 characters in a zero-filled 65-byte area.
void CopyText64(char* out65, const void* in)
{
    // Zeroing first gives the terminator: the loop stops at 64 characters, so byte 64 stays 0 even
    // for a longer text. The source is not read past its NUL and may be shorter than 65 bytes, but
    // it must not overlap the output.
    std::memset(out65, 0, kTextArea);
    const auto* s = static_cast<const char*>(in);
    size_t n = 0;
    while (n < kTextArea - 1 && s[n] != 0)
        ++n;
    std::memcpy(out65, s, n);
}

void PutText(char* area, const char* text, size_t size)
{
    // A null text leaves the area empty; a longer one is cut to size - 1 so that the last byte
    // remains the terminator.
    std::memset(area, 0, size);
    if (text != nullptr)
        std::memcpy(area, text, std::min(std::strlen(text), size - 1));
}

// A unit spec packs the group in bits 24-31, the unit in bits 16-23 and the modifier word in bits
// 0-15. For example 0x02052000 is group 2, unit 5 with modifier word 0x2000, the prefix flag with
// prefix entry 0.
uint8_t SpecGroup(uint32_t spec) { return static_cast<uint8_t>(spec >> 24); }
uint8_t SpecUnit(uint32_t spec) { return static_cast<uint8_t>(spec >> 16); }
uint16_t SpecMods(uint32_t spec) { return static_cast<uint16_t>(spec); }

// A register value taken by copy: the packed records' fields may lie at
// any address, and a reference to one would be misaligned.
template <typename T>
int PutCopy(void* out, const RegAccess& access, T value)
{
    return RegPutValue(out, access, value);
}

float FloatOf(const CnvrtRequest& r)
{
    float f = 0;
    // The converted float lies in the first bytes of a char array inside a packed record, so it is
    // copied out rather than read through a float pointer.
    std::memcpy(&f, r.result, sizeof f);
    return f;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

CCnvrtApp::CCnvrtApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    // One Units Conversion app per device.
    if (CountAppsOfType(kCnvrtAppType) > 0) {
        m_type = kCnvrtAppType;
        // A second app of this type stops here with start code 1: it has no folder, configuration
        // or definitions, so its entry registers answer 0.
        m_startCode = 1;
        return;
    }
    m_type = kCnvrtAppType;
    m_version = kCnvrtAppVersion;
    AssignInstance();
    // Every file of the app is in "\Suconvert", whatever the row says.
    delete[] m_appDir;
    // The pointer is cleared as soon as its memory is freed, so SetAppDir does not meet a stale
    // one.
    m_appDir = nullptr;
    SetAppDir(kCnvrtAppDir, rowText65);
    // Must come before the configuration is filled in below, which takes the table's
    // identification and counts from the loaded engine.
    Cnvrt.Load();

    // ReadConfig and WriteConfig take this lock again while it is held here, so it has to be one
    // that the same thread can enter repeatedly.
    AppLockHold lock(this);
    const UnitTableIdent ident = Cnvrt.IsLoaded() ? Cnvrt.Header().ident
                                                  : UnitTableIdent{kUnitSoftwarePartNumber, kUnitSoftwareRevision};
    // These are the values of a new configuration. ReadConfig replaces the whole record when it
    // succeeds and leaves it alone when it fails, so after a failure these defaults are what gets
    // written.
    m_cfg.type = kCnvrtAppType;
    m_cfg.version = kCnvrtAppVersion;
    m_cfg.ident = ident;
    m_cfg.ident2 = ident;
    m_cfg.groups = Cnvrt.GroupCount();
    m_cfg.elements = Cnvrt.ElementCount();
    PutText(m_cfg.name, "Units Conversion", sizeof m_cfg.name);
    m_cfg.definitions = kCnvrtDefaultDefinitions;

    // Fresh means no usable configuration file. Definition files that may still exist are then not
    // read but overwritten with the defaults.
    const bool fresh = !FileExists(CfgPath().c_str()) || !ReadConfig();
    if (fresh)
        WriteConfig();
    // One object is added per number, even when its file cannot be written, because the registers
    // use the position in m_defs as the definition number.
    for (uint16_t n = 0; n < m_cfg.definitions; ++n) {
        std::unique_ptr<Definition> d = fresh ? nullptr : ReadDefinition(n);
        if (d == nullptr) {
            const bool known = n < kCnvrtDefaultDefinitions;
            // A definition whose file is missing or not ours starts anew, empty.
            d = MakeDefinition(n, known ? kCvrtDefaults[n].kind : 0, known ? kCvrtDefaults[n].name : "",
                               fresh && known ? kCvrtDefaults[n].entries : 0);
        }
        m_defs.push_back(std::move(d));
    }
    // Taken last, after a possible WriteConfig, so the times are those of the files as they now
    // stand and not the ones stored in the record that was read.
    m_cfg.tableTime = FileGetWriteTime(kUnitTabPath);
    m_cfg.cfgTime = FileGetWriteTime(CfgPath().c_str());
}

CCnvrtApp::~CCnvrtApp() = default;

std::string CCnvrtApp::CfgPath() const
{
    return std::string(m_appDir ? m_appDir : kCnvrtAppDir) + "\\" + kCnvrtCfgFile;
}

std::string CCnvrtApp::DefPath(uint32_t n) const
{
    char name[24];
    // The number is written as two hexadecimal digits: definition 10 is CVRT0A.cvr and definition
    // 17 is CVRT11.cvr.
    std::snprintf(name, sizeof name, "\\CVRT%02X.cvr", static_cast<unsigned>(n));
    return std::string(m_appDir ? m_appDir : kCnvrtAppDir) + name;
}

uint16_t CCnvrtApp::GetDefinitionCount()
{
    AppLockHold lock(this);
    return static_cast<uint16_t>(m_defs.size());
}

CnvrtConfig CCnvrtApp::GetConfig()
{
    AppLockHold lock(this);
    return m_cfg;
}

// ---- Configuration ------------------------------------------------------------------------

bool CCnvrtApp::ReadConfig()
{
    OSAL_FILE f = FileOpenRead(CfgPath().c_str());
    if (!FileHandleValid(f))
        return false;
    // Room for the header and the record. A file that holds the record alone gives fewer bytes,
    // which is how the two layouts are told apart below.
    uint8_t bytes[sizeof(FileHeader3) + sizeof(CnvrtConfig)] = {};
    const uint32_t got = FileRead(f, bytes, sizeof bytes, 0);
    FileClose(f);
    FileHeader3 h{};
    std::memcpy(&h, bytes, sizeof h);
    // A file without its header (an older one) holds the record from its start.
    size_t at = 0;
    if (got >= sizeof bytes && h.type == kCnvrtAppType)
        at = sizeof h;
    else if (got < sizeof(CnvrtConfig))
        return false;
    CnvrtConfig c{};
    std::memcpy(&c, bytes + at, sizeof c);
    // The texts come from a file and may fill their fields, so both are terminated before other
    // code treats them as strings.
    c.name[sizeof c.name - 1] = 0;
    c.text[sizeof c.text - 1] = 0;
    // A count above the limit is not cut to the limit but dropped to 0, so the constructor then
    // reads no definitions.
    if (c.definitions > kCnvrtMaxDefinitions)
        c.definitions = 0;
    AppLockHold lock(this);
    // The member is assigned only after every check has passed; each earlier return leaves m_cfg
    // unchanged.
    m_cfg = c;
    return true;
}

void CCnvrtApp::WriteConfig()
{
    AppLockHold lock(this);
    m_cfg.type = m_type;
    m_cfg.version = m_version;
    uint8_t bytes[sizeof(FileHeader3) + sizeof(CnvrtConfig)];
    const FileHeader3 h{m_type, m_version};
    std::memcpy(bytes, &h, sizeof h);
    std::memcpy(bytes + sizeof h, &m_cfg, sizeof m_cfg);
    m_configChanged = 0;
    if (!FileWriteAtomic(CfgPath().c_str(), bytes, sizeof bytes)) {
        QX_LOCATION();
        PrintDebugString("App %d: %s not written", m_appNo, kCnvrtCfgFile);
    }
}

int CCnvrtApp::GetName(char* out65)
{
    // The inner block below ends before the base class is asked for the default name, so the lock
    // taken here is not held during that call.
    if (out65 == nullptr)
        return 0;
    {
        AppLockHold lock(this);
        // An empty name is the type's default name (CopyNameOrDefault would
        // ask this function again).
        if (m_cfg.name[0] != 0)
            return CopyNameOrDefault(m_cfg.name, out65, true);
    }
    return CqxApp::GetName(out65) + 1;
}

int CCnvrtApp::SetName(const char* text)
{
    return StoreName(m_cfg.name, text);
}

bool CCnvrtApp::GetText(char* out)
{
    return CopyText(m_cfg.text, out) > 0;
}

int CCnvrtApp::SetText(const char* text)
{
    return StoreText(m_cfg.text, text);
}

void CCnvrtApp::SaveConfigToCold()
{
    if (m_appDir != nullptr)
        CopyToCold(NVX_String(m_appDir), L"*.*", false);
}

// ---- Definitions ----------------------------------------------------------------------------

CvrtDefHeader CCnvrtApp::NewHeader(uint16_t n, uint8_t kind, const char* name) const
{
    // The record starts as zeros, so the entry count is 0 until the caller sets it. The second
    // identification is the one ReadDefinition compares when it decides whether a file belongs to
    // this configuration.
    CvrtDefHeader h{};
    h.type = kCnvrtAppType;
    h.version = kCnvrtAppVersion;
    h.ident = m_cfg.ident;
    h.ident2 = m_cfg.ident2;
    PutText(h.name, name, sizeof h.name);
    h.enable = 1;
    h.number = n;
    h.kind = kind;
    return h;
}

// Writes the whole file with head.count entries and then rebuilds d.entries from the bytes
// written. With keep, entries are carried over from the old file, because their names are stored
// there and not in memory. Going from 3 to 5 entries copies 0-2 and leaves 3 and 4 zero; going
// from 5 to 3 drops the last two. Without keep all entries become zero.
bool CCnvrtApp::WriteDefinition(Definition& d, bool keep)
{
    const std::string path = DefPath(d.head.number);
    std::vector<uint8_t> old;
    if (keep) {
        old.resize(kDefFileMax);
        // Shrunk to the bytes actually read, so the bounds test in the loop below compares against
        // what the file really held.
        old.resize(FileRead(path.c_str(), old.data(), kDefFileMax, 0));
    }
    d.head.type = kCnvrtAppType;
    d.head.version = kCnvrtAppVersion;
    d.head.ident = m_cfg.ident;
    d.head.ident2 = m_cfg.ident2;
    const uint16_t count = d.head.count;
    std::vector<uint8_t> bytes(sizeof d.head + count * sizeof(CvrtFileEntry), 0);
    std::memcpy(bytes.data(), &d.head, sizeof d.head);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = sizeof d.head + i * sizeof(CvrtFileEntry);
        // Only a record that lies completely inside the old file is copied; a new or cut-off one
        // stays zero.
        if (at + sizeof(CvrtFileEntry) <= old.size())
            std::memcpy(&bytes[at], &old[at], sizeof(CvrtFileEntry));
    }
    if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        return false;
    // Reached only after the file is written, so on failure the entries in memory still match the
    // earlier state. SetEntryCount and SetKind put the header field they changed back themselves.
    d.entries.assign(count, CvrtEntry{});
    // A file entry begins with the three words of CvrtEntry and continues with its name; only the
    // words are kept in memory.
    for (uint16_t i = 0; i < count; ++i)
        std::memcpy(&d.entries[i], &bytes[sizeof d.head + i * sizeof(CvrtFileEntry)], sizeof(CvrtEntry));
    return true;
}

std::unique_ptr<CCnvrtApp::Definition> CCnvrtApp::MakeDefinition(uint16_t n, uint8_t kind, const char* name,
                                                                  uint16_t count)
{
    auto d = std::make_unique<Definition>();
    d->head = NewHeader(n, kind, name);
    d->head.count = count;
    // Nothing is kept from a file already at this path, since it was missing, rejected or is being
    // replaced by defaults.
    if (!WriteDefinition(*d, false)) {
        QX_LOCATION();
        PrintDebugString("App %d: definition file %s not written", m_appNo, DefPath(n).c_str());
        // No file, no definition: its registers answer nothing.
        d->head.count = 0;
        d->entries.clear();
    }
    return d;
}

// Returns null for a file that is too short, of another type or version, written under another
// second identification, or whose count is over the limit or larger than the data present. The
// constructor then puts an empty definition in its place.
std::unique_ptr<CCnvrtApp::Definition> CCnvrtApp::ReadDefinition(uint16_t n)
{
    std::vector<uint8_t> bytes(kDefFileMax);
    bytes.resize(FileRead(DefPath(n).c_str(), bytes.data(), kDefFileMax, 0));
    if (bytes.size() < sizeof(CvrtDefHeader))
        return nullptr;
    auto d = std::make_unique<Definition>();
    std::memcpy(&d->head, bytes.data(), sizeof d->head);
    const CvrtDefHeader& h = d->head;
    // The count is checked against the limit and the file size before it is used to copy entries;
    // a count of 3 needs the header and three full records.
    if (h.type != kCnvrtAppType || h.version != kCnvrtAppVersion ||
        std::memcmp(&h.ident2, &m_cfg.ident2, sizeof h.ident2) != 0 || h.count > kCnvrtMaxEntries ||
        bytes.size() < sizeof h + h.count * sizeof(CvrtFileEntry))
        return nullptr;
    d->head.name[sizeof d->head.name - 1] = 0;
    // The number from the file name wins over the stored one, because WriteDefinition builds its
    // path from head.number and would otherwise write to another definition's file.
    d->head.number = n;
    d->entries.assign(h.count, CvrtEntry{});
    for (uint16_t i = 0; i < h.count; ++i)
        std::memcpy(&d->entries[i], &bytes[sizeof h + i * sizeof(CvrtFileEntry)], sizeof(CvrtEntry));
    return d;
}

// Grows or shrinks the list at its end only, so the remaining definitions keep their numbers and
// files. Added definitions start without entries, the built-in ones with their kind and name. It
// takes no lock for m_defs; RegisterSet holds it around the call.
bool CCnvrtApp::SetDefinitionCount(uint32_t n)
{
    if (n > kCnvrtMaxDefinitions)
        return false;
    while (m_defs.size() < n) {
        const uint16_t k = static_cast<uint16_t>(m_defs.size());
        const bool known = k < kCnvrtDefaultDefinitions;
        m_defs.push_back(MakeDefinition(k, known ? kCvrtDefaults[k].kind : 0, known ? kCvrtDefaults[k].name : "", 0));
    }
    while (m_defs.size() > n) {
        // The file goes first, while the size of the list still gives its number: with 18
        // definitions the last file is number 17.
        FileDelete(DefPath(static_cast<uint32_t>(m_defs.size() - 1)).c_str());
        m_defs.pop_back();
    }
    m_cfg.definitions = static_cast<uint16_t>(n);
    WriteConfig();
    return true;
}

bool CCnvrtApp::SetEntryCount(uint16_t def, uint32_t n)
{
    if (def >= m_defs.size())
        return false;
    Definition& d = *m_defs[def];
    const uint16_t before = d.head.count;
    // A count over the limit is lowered to the limit and still succeeds, unlike
    // SetDefinitionCount, which refuses it.
    d.head.count = static_cast<uint16_t>(std::min<uint32_t>(n, kCnvrtMaxEntries));
    if (!WriteDefinition(d, true)) {
        d.head.count = before;
        return false;
    }
    return true;
}

bool CCnvrtApp::SetKind(uint16_t def, uint8_t kind)
{
    if (def >= m_defs.size())
        return false;
    Definition& d = *m_defs[def];
    // Writing the kind it already has must not clear the entries, so this returns before the file
    // is touched.
    if (d.head.kind == kind)
        return true;
    const uint8_t before = d.head.kind;
    d.head.kind = kind;
    // Another kind of quantity: the same number of entries, all cleared.
    if (!WriteDefinition(d, false)) {
        d.head.kind = before;
        return false;
    }
    return true;
}

// Changes one of an entry's three words in place: 0 the register, 1 the source spec, 2 the target
// spec. The name behind them is not touched.
bool CCnvrtApp::WriteEntryWord(uint16_t def, uint16_t entry, uint32_t word, uint32_t value)
{
    if (def >= m_defs.size() || entry >= m_defs[def]->entries.size())
        return false;
    // Word 1 of entry 2, for example, lies at the header size plus two file entries plus 4 bytes.
    const int64_t at = static_cast<int64_t>(sizeof(CvrtDefHeader) + entry * sizeof(CvrtFileEntry) + word * 4);
    // The file is written before the copy in memory, so a short write leaves the entry working
    // with its old word.
    if (FileWrite(DefPath(def).c_str(), &value, sizeof value, at) != sizeof value)
        return false;
    CvrtEntry& e = m_defs[def]->entries[entry];
    switch (word) {
    case 0: std::memcpy(&e.reg, &value, sizeof value); break;
    case 1: e.fromSpec = value; break;
    default: e.toSpec = value; break;
    }
    return true;
}

// Names are read from the file on each call. An entry without one, or whose name cannot be read,
// gets its position counted from 1, right-aligned in five columns: entry 0 gives four spaces and a
// 1.
bool CCnvrtApp::ReadEntryName(uint16_t def, uint16_t entry, char* out65)
{
    std::memset(out65, 0, kTextArea);
    if (def >= m_defs.size() || entry >= m_defs[def]->entries.size())
        return false;
    char name[kTextArea] = {};
    const int64_t at =
        static_cast<int64_t>(sizeof(CvrtDefHeader) + entry * sizeof(CvrtFileEntry) + sizeof(CvrtEntry));
    FileRead(DefPath(def).c_str(), name, kTextArea, at);
    CopyText64(out65, name);
    if (out65[0] == 0)
        std::snprintf(out65, kTextArea, "%5d", entry + 1);
    return true;
}

bool CCnvrtApp::WriteEntryName(uint16_t def, uint16_t entry, const char* text)
{
    if (def >= m_defs.size() || entry >= m_defs[def]->entries.size())
        return false;
    char name[kTextArea];
    CopyText64(name, text);
    const int64_t at =
        static_cast<int64_t>(sizeof(CvrtDefHeader) + entry * sizeof(CvrtFileEntry) + sizeof(CvrtEntry));
    return FileWrite(DefPath(def).c_str(), name, kTextArea, at) == kTextArea;
}

bool CCnvrtApp::WriteDefinitionName(uint16_t def, const char* text)
{
    if (def >= m_defs.size())
        return false;
    char name[kTextArea];
    CopyText64(name, text);
    // Only the name field of the header is overwritten, so the count, kind and entries in the file
    // stay as they are.
    if (FileWrite(DefPath(def).c_str(), name, kTextArea, offsetof(CvrtDefHeader, name)) != kTextArea)
        return false;
    std::memcpy(m_defs[def]->head.name, name, kTextArea);
    return true;
}

// ---- Entries -------------------------------------------------------------------------------

bool CCnvrtApp::GetEntry(uint16_t index, CvrtEntry* out)
{
    // The register index carries both numbers: index 258 (0x0102) is entry 2 of definition 1.
    const uint16_t def = index >> 8;
    const uint16_t entry = index & 0xFF;
    if (def >= m_defs.size() || entry >= m_defs[def]->entries.size())
        return false;
    *out = m_defs[def]->entries[entry];
    return true;
}

bool CCnvrtApp::AcceptableSpec(uint32_t spec) const
{
    // Zero marks a side as not set, and kCnvrtOwnUnits takes the units of the entry's register
    // when it is read. Other specs have to exist in the loaded table.
    return spec == 0 || spec == kCnvrtOwnUnits || Cnvrt.IsValidUnit(SpecGroup(spec), SpecUnit(spec), SpecMods(spec));
}

bool CCnvrtApp::AcceptableEntryRegister(const Register& reg) const
{
    // An entry reading its own value or labels would never end.
    return !(reg.app == m_appNo && (reg.array == 0 || reg.array == 1 || reg.array == 7));
}

bool CCnvrtApp::EntryUnits(const CvrtEntry& e, bool target, Units* out)
{
    // Both sides must be set even when only one is asked for, so a half-configured entry counts as
    // having no units.
    if (e.fromSpec == 0 || e.toSpec == 0)
        return false;
    const uint32_t spec = target ? e.toSpec : e.fromSpec;
    if (spec == kCnvrtOwnUnits) {
        // The descriptor begins with the register's unit record; room for
        // more than that, whatever the app writes.
        RegValueBuf info{};
        if (AppRegisterGetUnits(e.reg.app, e.reg.array, e.reg.index, info) <= 0)
            return false;
        UnitRecord r{};
        std::memcpy(&r, info, sizeof r);
        out->group = r.group;
        out->unit = r.unit;
        out->mods = r.mods;
        return true;
    }
    out->group = SpecGroup(spec);
    out->unit = SpecUnit(spec);
    out->mods = SpecMods(spec);
    return true;
}

// Returns the bytes put out, or 0 when the entry cannot be evaluated: a nested evaluation, a
// register of its own kind, units of different groups or a refused conversion. An entry with unset
// or unreadable units instead answers successfully with 0.0.
int CCnvrtApp::EntryValue(const CvrtEntry& e, void* out, const RegAccess& access)
{
    if (t_entryDepth > 0 || !AcceptableEntryRegister(e.reg))
        return 0;
    EntryDepth depth;
    CnvrtRequest r{};
    Units from, to;
    if (!EntryUnits(e, false, &from) || !EntryUnits(e, true, &to))
        return PutCopy(out, access, 0.0f);
    // A request has a single group field for both units, so a pair from two groups cannot be
    // expressed and is refused here.
    if (to.group != from.group)
        return 0;
    r.group = from.group;
    r.fromUnit = from.unit;
    r.fromMods = from.mods;
    r.toUnit = to.unit;
    r.toMods = to.mods;
    if (r.group == kGroupDateTime) {
        // Seconds since 1970, as they are.
        const uint32_t seconds = GetRegU32(&e.reg);
        return PutCopy(out, access, seconds);
    }
    r.value = GetRegFloat(&e.reg);
    if (Cnvrt.Convert(&r) != kCnvrtDone)
        return 0;
    return PutCopy(out, access, FloatOf(r));
}

// Gives the text of the source or the target unit. When the units cannot be resolved the request
// stays zero, and the label is that of group 0, unit 0.
int CCnvrtApp::EntryLabel(const CvrtEntry& e, bool target, void* out, const RegAccess& access)
{
    if (t_entryDepth > 0 || !AcceptableEntryRegister(e.reg))
        return 0;
    EntryDepth depth;
    CnvrtRequest r{};
    char text[kTextArea] = {};
    Units u;
    if (EntryUnits(e, target, &u)) {
        r.group = u.group;
        r.fromUnit = u.unit;
        r.fromMods = u.mods;
    }
    if (r.group == kGroupDateTime) {
        // The modifier word plays no part for date and time. The unit is checked first because it
        // is then handed to FormatDateTime, and the label is the register's own time as text.
        if (!Cnvrt.IsValidUnit(r.group, r.fromUnit, 0))
            return 0;
        FormatDateTime(GetRegU32(&e.reg), 1, r.fromUnit, nullptr, text);
    } else {
        if (Cnvrt.GetUnitText(&r) != 0)
            return 0;
        // Copies 64 bytes; the last byte of text is still 0 from its initialisation.
        std::memcpy(text, r.result, kTextArea - 1);
    }
    return RegPut(out, access, text, kTextArea);
}

// ---- Registers --------------------------------------------------------------------------------

int CCnvrtApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 0: case 238: case 239: case 245: return RegTypeFLOAT;
    case 1: case 5: case 7: case 8: case 229: case 235: case 237: case 246: case 247: case 251:
        return RegTypeSTRING;
    case 2: return RegTypeREGISTER;
    case 3: case 4: case 230: return RegTypeULONG;
    case 231: case 232: case 240: case 242: case 244: case 255: return RegTypeUINT;
    case 233: case 234: case 236: return RegTypeSTRUCT;
    case 241: case 243: case 252: case 254: return RegTypeUCHAR;
    case 248: return RegTypeSINT;
    default: return array == GetTimingArray() ? CqxApp::RegisterType(array, index) : RegTypeInvalid;
    }
}

int CCnvrtApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 0: case 2: case 3: case 4: case 230: case 232: case 238: case 239: case 245: return 4;
    case 1: case 5: case 7: case 8: case 229: case 235: case 246: case 247: case 251: return kTextArea;
    case 231: case 240: case 242: case 244: case 248: case 255: return 2;
    // The configuration and the work area one after the other, just as RegisterGet packs them.
    case 233: return sizeof(CnvrtConfig) + sizeof(CnvrtWorkArea);
    case 234: return sizeof(CnvrtRequest);
    case 236: return sizeof(TABLE_ELEMENT);
    case 237: return kUnitNameSize;
    case 241: case 243: case 252: case 254: return 1;
    default: return array == GetTimingArray() ? CqxApp::RegisterSize(array, index) : 0;
    }
}

// Arrays 0-8 address entries by definition and entry number; the higher ones give the units table,
// the configuration, the stored request and the definition headers. The result is the bytes put
// out, or 0 for a refused index or a value not available.
int CCnvrtApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    if (array == GetTimingArray())
        return CqxApp::RegisterGet(array, index, out, access);
    if (array <= 8) {
        CvrtEntry e{};
        {
            // The entry is copied under the lock and the lock released at the end of this block,
            // so the evaluation below works on its own copy even if the entry is changed
            // meanwhile.
            AppLockHold lock(this);
            if (!GetEntry(index, &e))
                return 0;
            if (array == 8) {
                char name[kTextArea];
                ReadEntryName(index >> 8, index & 0xFF, name);
                return RegPut(out, access, name, kTextArea);
            }
        }
        // Other apps' registers are read without this app's lock held.
        switch (array) {
        case 0: return EntryValue(e, out, access);
        case 1: return EntryLabel(e, false, out, access);
        case 2: return PutCopy(out, access, e.reg);
        case 3: return PutCopy(out, access, e.fromSpec);
        case 4: return PutCopy(out, access, e.toSpec);
        case 5: {
            char text[kTextArea] = {};
            // The address of this entry's source label, array 1 at the same index: app 12 and
            // index 258 give 12.1.258.
            std::snprintf(text, sizeof text, "%d.1.%d", m_appNo, index);
            return RegPut(out, access, text, kTextArea);
        }
        case 7: return EntryLabel(e, true, out, access);
        default: return 0;
        }
    }

    // Everything below reads the app's own records, so the lock is held to the end.
    AppLockHold lock(this);
    CnvrtRequest& res = m_work.request;
    switch (array) {
    case 229: {
        char name[kTextArea];
        if (index >= Cnvrt.GroupCount())
            return 0;
        Cnvrt.GetGroupName(index, name);
        return RegPut(out, access, name, kTextArea);
    }
    case 230:
        if (index == 0)
            return PutCopy(out, access, m_cfg.ident.partNumber);
        return index == 1 ? PutCopy(out, access, m_cfg.cfgTime) : 0;
    case 231: return index == 0 ? PutCopy(out, access, m_cfg.ident.revision) : 0;
    case 232:
        if (index > 1)
            return 0;
        return PutCopy(out, access, static_cast<uint32_t>(index == 0 ? m_cfg.groups : m_cfg.elements));
    case 233: {
        if (index != 0)
            return 0;
        uint8_t bytes[sizeof m_cfg + sizeof m_work];
        std::memcpy(bytes, &m_cfg, sizeof m_cfg);
        std::memcpy(bytes + sizeof m_cfg, &m_work, sizeof m_work);
        return RegPut(out, access, bytes, sizeof bytes);
    }
    case 234: {
        // The buffer is both input and output here, and its size is checked before a whole request
        // is copied from it. The conversion works on a local copy, so a refusal leaves the
        // caller's buffer unchanged.
        if (access.size < sizeof(CnvrtRequest))
            return 0;
        CnvrtRequest r{};
        std::memcpy(&r, out, sizeof r);
        if (Cnvrt.Convert(&r) != kCnvrtDone)
            return 0;
        return RegPut(out, access, &r, sizeof r);
    }
    case 235: {
        // The request comes in the buffer, the label goes out in it.
        if (access.size < sizeof(CnvrtRequest))
            return 0;
        CnvrtRequest r{};
        std::memcpy(&r, out, sizeof r);
        if (Cnvrt.GetUnitText(&r) != 0)
            return 0;
        char text[kTextArea];
        CopyText64(text, r.result);
        return RegPut(out, access, text, kTextArea);
    }
    case 236: {
        TABLE_ELEMENT e{};
        if (Cnvrt.GetElement(index, &e) == 0)
            return 0;
        return RegPut(out, access, &e, sizeof e);
    }
    case 237: {
        char name[kUnitNameSize];
        // Indexes run through the table as a whole, not within a group: 0 to 220 for the built-in
        // table.
        if (index >= Cnvrt.ElementCount())
            return 0;
        Cnvrt.GetElementName(index, name);
        return RegPut(out, access, name, sizeof name);
    }
    case 238: return 0;
    case 239: return PutCopy(out, access, res.value);
    case 240: return PutCopy(out, access, static_cast<uint16_t>(res.group));
    case 241: return PutCopy(out, access, res.fromUnit);
    case 242: return PutCopy(out, access, res.fromMods);
    case 243: return PutCopy(out, access, res.toUnit);
    case 244: return PutCopy(out, access, res.toMods);
    // Converts the request built up through arrays 239 to 244, so those are written first. A copy
    // is used because Convert puts its result into the request it is given.
    case 245: {
        CnvrtRequest r = res;
        if (Cnvrt.Convert(&r) != kCnvrtDone)
            return 0;
        return PutCopy(out, access, FloatOf(r));
    }
    case 246: {
        if (index > 1)
            return 0;
        CnvrtRequest r = res;
        // GetUnitText looks only at the source unit, so for the target label the target fields are
        // moved into the source fields of the copy.
        if (index == 1) {
            r.fromUnit = res.toUnit;
            r.fromMods = res.toMods;
        }
        if (Cnvrt.GetUnitText(&r) != 0)
            return 0;
        char text[kTextArea];
        CopyText64(text, r.result);
        return RegPut(out, access, text, kTextArea);
    }
    case 247: {
        if (index > 1)
            return 0;
        char text[kTextArea] = {};
        FormatDateTime(m_cfg.tableTime, 0, 0, index == 0 ? "M/D/Y" : "h:m:s", text);
        return RegPut(out, access, text, kTextArea);
    }
    case 248:
        return index < 3 ? PutCopy(out, access, static_cast<int16_t>(m_work.words[index])) : 0;
    case 251: {
        if (index >= m_defs.size())
            return 0;
        char text[kTextArea];
        CopyText64(text, m_defs[index]->head.name);
        // An empty name is answered as a single space, so the text is never empty.
        if (text[0] == 0)
            text[0] = ' ';
        return RegPut(out, access, text, kTextArea);
    }
    case 252:
        return index < m_defs.size() ? PutCopy(out, access, static_cast<uint8_t>(m_defs[index]->head.number)) : 0;
    case 254: return index < m_defs.size() ? PutCopy(out, access, m_defs[index]->head.kind) : 0;
    case 255:
        // Index 255 gives the number of definitions; the other indexes give the entry count of
        // that definition.
        if (index == 255)
            return PutCopy(out, access, static_cast<uint16_t>(m_defs.size()));
        return index < m_defs.size() ? PutCopy(out, access, m_defs[index]->head.count) : 0;
    default: return 0;
    }
}

// Returns the bytes taken, or 0 when the value is refused or could not be stored. The lock is held
// throughout, which the definition methods called here rely on. The stored request of arrays 239
// to 244 is kept in memory only, as WriteConfig saves just m_cfg.
int CCnvrtApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    if (array == GetTimingArray())
        return CqxApp::RegisterSet(array, index, in, access);
    AppLockHold lock(this);
    const uint16_t def = index >> 8;
    const uint16_t entry = index & 0xFF;
    CnvrtRequest& res = m_work.request;
    switch (array) {
    case 2: {
        const Register reg = ValueAt<Register>(in);
        if (!AcceptableEntryRegister(reg))
            return 0;
        // WriteEntryWord takes plain 32-bit words, so the register address is passed on as its
        // four bytes and copied back the same way.
        uint32_t word = 0;
        std::memcpy(&word, &reg, sizeof word);
        return WriteEntryWord(def, entry, 0, word) ? 4 : 0;
    }
    case 3:
    case 4: {
        const uint32_t spec = ValueAt<uint32_t>(in);
        if (!AcceptableSpec(spec))
            return 0;
        return WriteEntryWord(def, entry, array == 3 ? 1 : 2, spec) ? 4 : 0;
    }
    case 8: return WriteEntryName(def, entry, static_cast<const char*>(in)) ? static_cast<int>(kTextArea) : 0;
    case 230:
    case 231: {
        if (index != 0)
            return 0;
        if (array == 230)
            m_cfg.ident.partNumber = ValueAt<uint32_t>(in);
        else
            m_cfg.ident.revision = ValueAt<uint16_t>(in);
        // Only the first identification changes. The definition files are matched by the second
        // one, so they stay readable after this.
        m_configChanged = 1;
        ScheduleWriteCfg(this, 0);
        return array == 230 ? 4 : 2;
    }
    case 239: res.value = ValueAt<float>(in); return 4;
    case 240: {
        const uint16_t g = ValueAt<uint16_t>(in);
        // The register is 16 bits wide but the group is a byte; without this test 256 would be
        // stored as group 0.
        if (g > 0xFF)
            return 0;
        res.group = static_cast<uint8_t>(g);
        return 2;
    }
    case 241: res.fromUnit = ValueAt<uint8_t>(in); return 1;
    case 242: res.fromMods = ValueAt<uint16_t>(in); return 2;
    case 243: res.toUnit = ValueAt<uint8_t>(in); return 1;
    case 244: res.toMods = ValueAt<uint16_t>(in); return 2;
    case 251: return WriteDefinitionName(index, static_cast<const char*>(in)) ? static_cast<int>(kTextArea) : 0;
    case 254: return SetKind(index, ValueAt<uint8_t>(in)) ? 1 : 0;
    case 255: {
        const uint16_t n = ValueAt<uint16_t>(in);
        // Index 255 sets the number of definitions, and lowering it deletes the files at the end.
        // The other indexes set one definition's entry count and keep the entries that still fit.
        if (index == 255)
            return SetDefinitionCount(n) ? 2 : 0;
        return SetEntryCount(index, n) ? 2 : 0;
    }
    default: return 0;
    }
}
