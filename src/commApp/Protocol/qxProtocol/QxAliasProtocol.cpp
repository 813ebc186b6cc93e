// The own protocol's side of the old-generation alias tables: their files
// in \Shared (or the app directory), the table registers 8.x - 15.x, and
// register access of host records through the translation, with the old
// System app's arrays that old hosts read the app table by.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxAliases.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TextCompare.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint8_t kSystemApp = 0;
constexpr uint32_t kSharedWatchFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_SIZE | OSAL_NOTIFY_LAST_WRITE;

// The conversion code (GetRegAs) old hosts read a type by; -1 as stored.
int ConversionOf(int type)
{
    // The result -1 means that there is no conversion: reads then pass the stored bytes on and
    // writes are refused.
    switch (type) {
    case 0: case 1: case 2: case 14: case 15: return RegTypeUCHAR;
    case 3: return RegTypeSINT;
    case 4: return RegTypeUINT;
    case 5: return RegTypeSLONG;
    case 6: case 13: return RegTypeULONG;
    case 7: case 11: case 12: return RegTypeFLOAT;
    case 8: return RegTypeSTRING;
    case 10: return RegTypeREGISTER;
    default: return -1;
    }
}

// A count or a type code into an old host's buffer, in the width of type
// (wider values keep their low bits).
int PutAs(int type, uint32_t value, void* out, uint32_t capacity)
{
    uint8_t b[8] = {};
    uint32_t n = 0;
    // Text, register and unknown types fall into the default and get a single byte, so a value of
    // 300 would arrive there as 44.
    switch (ConversionOf(type)) {
    case RegTypeSINT:
    case RegTypeUINT: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(b, &v, 2); n = 2; break; }
    case RegTypeSLONG:
    case RegTypeULONG: std::memcpy(b, &value, 4); n = 4; break;
    case RegTypeFLOAT: { const float v = static_cast<float>(value); std::memcpy(b, &v, 4); n = 4; break; }
    default: b[0] = static_cast<uint8_t>(value); n = 1; break;
    }
    // A small buffer gets only the first bytes of the value, and the result is the count really
    // written.
    n = std::min(n, capacity);
    std::memcpy(out, b, n);
    return static_cast<int>(n);
}

// Writes a fixed text field, not just the characters: 65 bytes, zero-filled behind the text, or as
// many as the buffer holds. Longer texts are cut to 64 characters, and an empty text still returns
// 65, so callers see a successful read.
int PutText(const std::string& text, void* out, uint32_t capacity)
{
    char area[65] = {};
    std::snprintf(area, sizeof area, "%s", text.c_str());
    const uint32_t n = std::min<uint32_t>(capacity, sizeof area);
    std::memcpy(out, area, n);
    return static_cast<int>(n);
}

}  // namespace

// ---- Files ------------------------------------------------------------------------------

std::string CqxProtocol::AliasFilePath(const char* name, bool inAppDir) const
{
    if (inAppDir)
        return m_owner != nullptr && m_owner->GetAppDir() != nullptr ? std::string(m_owner->GetAppDir()) + "\\" + name
                                                                        : std::string();
    return std::string(kSharedDir) + "\\" + name;
}

// Looks for the file in the app directory first and in the shared folder second, and notes the
// place in aliasFlags. WriteAliasFile later uses that flag, so the tables go back to the place
// where a file was last found. If neither place has the file, the flag is left alone.
bool CqxProtocol::ReadAliasFile(const char* name, bool rebuild)
{
    std::string path = AliasFilePath(name, true);
    bool inAppDir = !path.empty() && FileExists(path.c_str());
    if (!inAppDir) {
        path = AliasFilePath(name, false);
        if (!FileExists(path.c_str()))
            return false;
    }
    {
        // The block limits the lock to the flag update; the file is read after this hold has
        // ended.
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_settings.aliasFlags = static_cast<uint8_t>(inAppDir ? (m_settings.aliasFlags | kAliasFileInAppDir)
                                                              : (m_settings.aliasFlags & ~kAliasFileInAppDir));
    }
    const int64_t size = FileGetSize(path.c_str());
    // Checked before the buffer is allocated, so that an empty or oversized file costs no memory
    // and does not touch the tables.
    if (size <= 0 || size > kAliasFileMax)
        return false;
    std::vector<char> text(static_cast<size_t>(size));
    const uint32_t got = FileRead(path.c_str(), text.data(), static_cast<uint32_t>(size), 0);
    return m_aliases->ParseText(text.data(), got, rebuild);
}

// Returns true only when the file was written. With aliases off or no rows it does nothing, which
// keeps an empty table from replacing an existing file.
bool CqxProtocol::WriteAliasFile()
{
    const uint8_t flags = CopyProtocolSettings().aliasFlags;
    if ((flags & kAliasesOn) == 0 || m_aliases->RowCount() == 0)
        return false;
    const std::string path = AliasFilePath(kAliasFileName, (flags & kAliasFileInAppDir) != 0);
    if (path.empty())
        return false;
    // The text is completed before the app lock is let go below, so the file gets one finished
    // state of the tables and slow file access does not hold up other users of the app.
    const std::string text = m_aliases->FormatText();
    bool ok = false;
    {
        AppLockReleased released(m_owner);
        DirCreate(kSharedDir);
        ok = FileWriteAtomic(path.c_str(), text.data(), static_cast<uint32_t>(text.size()));
    }
    // After a failed write the change mark stays, and WriteAliasFileIfChanged tries again on its
    // next call.
    if (ok)
        m_aliases->SetChanged(false);
    return ok;
}

// Reads the alias files again when a rescan was requested or the shared folder changed. Returns
// true if at least one file was parsed successfully; false also covers the cases where there was
// nothing to do.
bool CqxProtocol::ScanAliasFiles()
{
    if ((CopyProtocolSettings().aliasFlags & kAliasesOn) == 0)
        return false;
    const bool requested = m_aliases->TakeRescanRequest();
    // Asked even when a rescan was requested, so the watch has its look at the folder in either
    // case.
    const bool changed = DirChanged(m_sharedWatch, kSharedDir, true, kSharedWatchFilter);
    if (!requested && !changed)
        return false;
    const NVX_String shared = MapDataPath(kSharedDir);
    if (shared.IsEmpty())
        return false;
    std::vector<std::string> names;
    CStringSort* list = DirList(shared + L"\\*", false, false);
    for (int i = 0; list != nullptr && i < list->GetSize(); ++i) {
        std::string n = (*list)[i].Narrow();
        // The minimum of 8 characters keeps prefix and suffix from overlapping; the shortest name
        // that passes is K5K6.cfg.
        if (n.size() >= 8 && EqualsNoCase(std::string_view(n).substr(0, 4), "K5K6") &&
            EqualsNoCase(std::string_view(n).substr(n.size() - 4), ".cfg"))
            names.push_back(std::move(n));
    }
    delete list;
    // Sorting makes the reading order independent of the order in which the directory lists its
    // files.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    bool any = false;
    for (const std::string& n : names)
        any = ReadAliasFile(n.c_str(), true) || any;
    return any;
}

// Fills the shared folder from the cold copy if there is one, and otherwise builds default tables,
// but those only with aliases on. An existing folder is left alone unless force is set.
void CqxProtocol::PrepareSharedDir(bool force)
{
    if (DirExists(kSharedDir) && !force)
        return;
    NVX_String cold(kSharedDir);
    cold = MapColdPath(cold);
    if (!cold.IsEmpty() && DirExists(cold, true)) {
        DirCreate(kSharedDir);
        CopyFromCold(NVX_String(kSharedDir), true);
        return;
    }
    if ((CopyProtocolSettings().aliasFlags & kAliasesOn) == 0)
        return;
    DirCreate(kSharedDir);
    m_aliases->BuildDefaults();
}

// Without settings only a missing shared folder is prepared. With settings the files are scanned,
// and if that yields nothing while aliases are on, the folder is prepared by force and scanned a
// second time.
void CqxProtocol::PrepareAliases(bool withSettings)
{
    if (!withSettings) {
        PrepareSharedDir(false);
        return;
    }
    m_aliases->RequestRescan();
    if (!ScanAliasFiles() && (CopyProtocolSettings().aliasFlags & kAliasesOn) != 0) {
        PrepareSharedDir(true);
        // The first scan has already taken the earlier request, so the second needs its own to run
        // even if the watch reports no change.
        m_aliases->RequestRescan();
        ScanAliasFiles();
    }
}

void CqxProtocol::WriteAliasFileIfChanged()
{
    if ((CopyProtocolSettings().aliasFlags & kAliasesOn) != 0 && m_aliases->Changed())
        WriteAliasFile();
}

// ---- Table registers -----------------------------------------------------------------

int CqxProtocol::AliasTableGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    return m_aliases->Get(array, index, m_settings.aliasFlags, out, access.size);
}

// Set changes the tables and a local copy of the flags, and reports in action what is left to do
// here: prepare the folder, rescan, or nothing.
int CqxProtocol::AliasTableSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The tables as they are go to the file before a new size replaces them.
    if (array == 8 && (index == kAliasRegRows || index == kAliasRegMapSize))
        WriteAliasFile();
    uint8_t flags = m_settings.aliasFlags;
    uint32_t action = CqxAliasTables::kNone;
    const int n = m_aliases->Set(array, index, in, access.size, &flags, &action);
    // Stored before the scan below, which reads the flags from the settings; a write that has just
    // turned aliases on would otherwise find them still off and skip the scan.
    m_settings.aliasFlags = flags;
    if ((action & CqxAliasTables::kPrepare) != 0) {
        PrepareSharedDir(true);
        m_aliases->RequestRescan();
    }
    if ((action & (CqxAliasTables::kPrepare | CqxAliasTables::kRescan)) != 0)
        ScanAliasFiles();
    return n;
}

// ---- Register access of host records ----------------------------------------------------

void CqxProtocol::AliasTrace(const char* line)
{
    if (m_aliases->TraceCapacity() != 0)
        TracePacket(kTraceReceived, reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(std::strlen(line)), true);
}

// Translates one address and, when a table row matched, leaves a trace line such as
// T:5.7.3->6.7.3. Callers must still check the resulting register for null, which means that the
// original address stays in use.
AliasTranslation CqxProtocol::TranslateAlias(const Register& reg)
{
    const AliasTranslation t = m_aliases->Translate(reg, RequestAliasFlags());
    if (t.row) {
        char line[64];
        std::snprintf(line, sizeof line, "T:%d.%d.%d->%d.%d.%d", reg.app, reg.array, reg.index, t.reg.app,
                      t.reg.array, t.reg.index);
        AliasTrace(line);
    }
    return t;
}

bool CqxProtocol::AliasesOn() { return (RequestAliasFlags() & kAliasesOn) != 0; }

int CqxProtocol::PlainRegisterType(const Register& reg) { return GetAppRegisterType(reg.app, reg.array, reg.index); }

int CqxProtocol::PlainRegisterSize(const Register& reg) { return AppRegisterGetSize(reg.app, reg.array, reg.index); }

int CqxProtocol::PlainRegisterGet(const Register& reg, void* out, uint32_t capacity)
{
    return AppRegisterGet(reg.app, reg.array, reg.index, out, capacity, RegOrigin::Host);
}

int CqxProtocol::PlainRegisterSet(const Register& reg, const void* in, uint32_t length)
{
    return AppRegisterSet(reg.app, reg.array, reg.index, in, length, RegOrigin::Host);
}

// A row may give the type that old hosts expect; a negative type means that it gives none, and the
// type of the address as asked is used.
int CqxProtocol::AliasRegisterType(const Register& reg)
{
    if (!AliasesOn())
        return PlainRegisterType(reg);
    const AliasTranslation t = TranslateAlias(reg);
    return t.type >= 0 ? t.type : PlainRegisterType(reg);
}

int CqxProtocol::AliasRegisterSize(const Register& reg)
{
    if (!AliasesOn())
        return PlainRegisterSize(reg);
    // The size follows from the type reported to the host, not from the stored register, so size
    // and type agree when a row changes the type.
    return AliasTypeSize(AliasRegisterType(reg));
}

// The trace line starts with X for a read that gave bytes and with ? for one that gave none.
int CqxProtocol::AliasRegisterGet(const Register& reg, void* out, uint32_t capacity)
{
    if (!AliasesOn())
        return PlainRegisterGet(reg, out, capacity);
    const int n = OldGenerationRead(reg, out, capacity);
    char line[48];
    std::snprintf(line, sizeof line, "%c:%d.%d.%d", n > 0 ? 'X' : '?', reg.app, reg.array, reg.index);
    AliasTrace(line);
    return n;
}

// Writes to the translated register. If the row's type differs from the register's own, the value
// is converted from the old type on the way; otherwise the bytes go through unchanged.
int CqxProtocol::AliasRegisterSet(const Register& reg, const void* in, uint32_t length)
{
    if (!AliasesOn())
        return PlainRegisterSet(reg, in, length);
    const AliasTranslation t = TranslateAlias(reg);
    const Register target = IsRegisterNull(t.reg) ? reg : t.reg;
    const int own = AppRegisterGetType(target.app, target.array, target.index);
    if (!t.row || t.type == own)
        return AppRegisterSet(target.app, target.array, target.index, in, length, RegOrigin::Host);
    // A value in the old type goes into the register's own type; records and
    // addresses of the process take no converted values.
    const int code = ConversionOf(t.type);
    if (code < 0 || own == RegTypePointer || own == RegTypeBinarySTRUCT || own == RegTypeSTRUCT || own < 0)
        return 0;
    // One byte larger than the longest value and zero-filled, so text of full length still ends in
    // a zero. Input beyond kRegValueMax is cut off.
    uint8_t value[kRegValueMax + 1] = {};
    std::memcpy(value, in, std::min<uint32_t>(length, kRegValueMax));
    // The host gets back the length it sent, not the size of the converted value, which may
    // differ.
    return SetRegAs(code, value, &target) > 0 ? static_cast<int>(length) : 0;
}

// Answers a read as an old host expects it. The System app's arrays come first, with app numbers
// run through the map; what those cases don't settle goes through the general translation. Other
// apps are translated, then read in the old type or as stored bytes.
int CqxProtocol::OldGenerationRead(const Register& reg, void* out, uint32_t capacity)
{
    if (out == nullptr || capacity == 0)
        return 0;
    const uint8_t flags = RequestAliasFlags();
    const bool hide = (flags & kAliasHideUnmapped) != 0;
    if (reg.app == kSystemApp) {
        // The old System app: part numbers and the app table as old hosts know it.
        const uint32_t k = reg.index;
        // Index 0 stands for the table as a whole and apps start at 1, so k = 1 is map place 0. A
        // negative entry marks a place without an app.
        const int entry = k >= 1 ? m_aliases->MappedApp(k - 1) : -1;
        const bool inMap = k >= 1 && k - 1 < m_aliases->MapSize();
        const int type = AliasRegisterType(reg);
        switch (reg.array) {
        case 0:
            if (k == 1)
                return PutText(m_aliases->FlashText(), out, capacity);
            if (k == 0)
                return PutText(m_aliases->HardwareText(), out, capacity);
            // Indexes 9998 and 9999 still reach the real registers 0.1 and 0.0, whose usual places
            // are taken by the alias texts above.
            if (k == 9998 || k == 9999)
                return AppRegisterGet(kSystemApp, 0, static_cast<uint16_t>(k == 9998 ? 1 : 0), out, capacity,
                                      RegOrigin::Host);
            break;
        case 3:
            // Only with hiding on does the host see the map's size as the app count; otherwise the
            // read goes on to the translation below.
            if (k == 0 && hide)
                return PutAs(type, m_aliases->MapSize(), out, capacity);
            if (inMap && entry >= 0)
                return PutAs(type, GetAppType(static_cast<uint8_t>(entry)), out, capacity);
            // An empty place inside the map reads as type 255 when unmapped apps are hidden, so
            // the host's numbering keeps its gaps.
            if (inMap && hide)
                return PutAs(type, 255, out, capacity);
            break;
        case 4:
        case 6:
            if (inMap && entry >= 0)
                return AppRegisterGet(kSystemApp, reg.array, static_cast<uint16_t>(entry + 1), out, capacity,
                                      RegOrigin::Host);
            if (inMap && hide)
                return PutText(std::string(), out, capacity);
            break;
        case 5:
        case 12:
            if (inMap && entry >= 0)
                return PutText(m_aliases->TypeText(GetAppType(static_cast<uint8_t>(entry))), out, capacity);
            // Array 12 is not blanked for an empty place; it goes on to the translation.
            if (inMap && hide && reg.array == 5)
                return PutText(std::string(), out, capacity);
            break;
        default:
            break;
        }
        // Reached by every System app read that was not answered above, and read without type
        // conversion.
        const AliasTranslation t = TranslateAlias(reg);
        const Register target = IsRegisterNull(t.reg) ? reg : t.reg;
        return AppRegisterGet(target.app, target.array, target.index, out, capacity, RegOrigin::Host);
    }
    const AliasTranslation t = TranslateAlias(reg);
    const Register target = IsRegisterNull(t.reg) ? reg : t.reg;
    const int own = AppRegisterGetType(target.app, target.array, target.index);
    // A pointer is only meaningful inside this process, so the host gets nothing.
    if (own == RegTypePointer)
        return 0;
    const int type = t.type >= 0 ? t.type : own;
    const int code = ConversionOf(type);
    const uint32_t size = static_cast<uint32_t>(AliasTypeSize(type));
    // Types without a conversion or a known size, and structures, are passed on as stored.
    if (code < 0 || size == 0 || own == RegTypeBinarySTRUCT || own == RegTypeSTRUCT)
        return AppRegisterGet(target.app, target.array, target.index, out, capacity, RegOrigin::Host);
    uint8_t value[kRegValueMax + 8] = {};
    // An empty text may give no bytes and is still a valid answer: it goes out as a zero-filled
    // field of the type's size. For other types no bytes means failure.
    if (GetRegAs(code, value, &target) <= 0 && code != RegTypeSTRING)
        return 0;
    const uint32_t n = std::min(size, capacity);
    std::memcpy(out, value, n);
    return static_cast<int>(n);
}
