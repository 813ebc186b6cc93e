// The System app's register map: every array with its type, size, read and
// write rules. The platform part (CsysOSAL) answers first for the registers
// that go to a device; whatever it does not answer comes here.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/qxStartup.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/SecurityRights.h"
#include "sysApp/sysApp.h"

namespace {

// Register types of arrays 0..46; larger arrays have none (255).
constexpr uint8_t kNone = 255;
// The array number is the position in this table, so inserting an entry shifts the type of each
// array after it. The fixed length of 47 makes a surplus entry fail to compile, but a forgotten
// one at the end would quietly become 0.
constexpr uint8_t kArrayTypes[47] = {
    RegTypeSTRING, RegTypeUCHAR,    RegTypeSTRING, RegTypeUCHAR,  RegTypeSTRING, RegTypeSTRING,  // 0-5
    RegTypeSTRING, RegTypeUCHAR,    RegTypeUINT,   RegTypeULONG,  RegTypeFLOAT,  RegTypeSTRING,  // 6-11
    RegTypeSTRING, RegTypeREGISTER, RegTypeULONG,  RegTypeSTRING, RegTypeFLOAT,  RegTypeULONG,   // 12-17
    RegTypeULONG,  RegTypeSTRUCT,   RegTypeULONG,  RegTypeUCHAR,  kNone,         RegTypeSTRING,  // 18-23
    RegTypeUINT,   RegTypeULONG,    RegTypeFLOAT,  RegTypeSTRUCT, RegTypeSTRUCT, RegTypeSTRUCT,  // 24-29
    kNone,         RegTypeULONG,    RegTypeULONG,  RegTypeSTRUCT, RegTypeULONG,  RegTypeULONG,   // 30-35
    kNone,         RegTypeULONG,    RegTypeUCHAR,  RegTypeDOUBLE, RegTypeULONG,  RegTypeUCHAR,   // 36-41
    RegTypeUCHAR,  RegTypeUCHAR,    RegTypeSTRING, RegTypeSTRING, RegTypeUCHAR,                  // 42-46
};

// The building account of register 0.38: a fixed 33-character text.
constexpr const char* kBuildAccount = "quorralix-build@armhf-builder-01.";
// The assert measures a second copy of the literal, 33 characters plus the terminator, so a change
// of the account text has to be made in both places.
static_assert(sizeof("quorralix-build@armhf-builder-01.") == 34);

// A text register answers with this whole area, zero-filled behind the text, whatever the length
// of the text.
constexpr uint32_t kTextArea = kRegValueMax;  // 65
constexpr uint32_t kStatCountPairs = 215;
constexpr uint32_t kBuildTimeSeconds = 1645010367;  // 2022-02-16 11:19:27
constexpr uint32_t kStatCountMagic = 7628115;
// Three hours (3 * 3600). It applies only while wakeMode is 0, and both ways of reaching that
// state enforce it: writing the mode (7.14) and writing the setting (9.11).
constexpr uint32_t kWakeFloorSeconds = 10800;
// A write to array 7 at this index, the highest a 16-bit index can hold, permits one later change
// to profile 2; see ByteWrite.
constexpr uint16_t kProfileUnlockIndex = 65535;
// The length of the fixed header. It is also stored in the single byte b[0], so it must stay below
// 256.
constexpr uint32_t kAppInfoHeader = 138;
// 32 bytes of name followed by 12 bytes of part number.
constexpr uint32_t kAppInfoRecord = 44;
// One code byte followed by 32 bytes of name.
constexpr uint32_t kTypeInfoRecord = 33;

// The written text, at most 64 characters, terminated.
void TakeText(const void* in, const RegAccess& access, char out65[65])
{
    // Clearing all 65 bytes supplies the terminator, because the loop below copies characters
    // only.
    std::memset(out65, 0, 65);
    const char* s = static_cast<const char*>(in);
    // The caller's size bounds the read, so a text without a terminator is not read past its
    // buffer: with a size of 10, at most 10 characters are looked at. A size of 0 gives an empty
    // text.
    const uint32_t limit = access.size < kRegTextMax ? access.size : kRegTextMax;
    for (uint32_t i = 0; i < limit && s[i] != 0; ++i)
        out65[i] = s[i];
}

// Copies at most width characters of a field that may fill its width.
void CopyField(char* out65, const char* field, uint32_t width)
{
    // The zero fill ends the text even when the field uses its full width and has no terminator of
    // its own.
    std::memset(out65, 0, 65);
    for (uint32_t i = 0; i < width && i < kRegTextMax && field[i] != 0; ++i)
        out65[i] = field[i];
}

// The field needs width + 1 bytes, since the terminator goes to field[width]. With a width of 24,
// "PUMP" becomes 4 letters, 20 blanks and a zero at position 24; a longer text is cut at 24
// characters.
void PadInto(char* field, uint32_t width, const char* text)
{
    uint32_t i = 0;
    for (; text[i] != 0 && i < width; ++i)
        field[i] = text[i];
    for (; i < width; ++i)
        field[i] = ' ';
    field[width] = 0;
}

// The first line of a flash file (at most 64 characters); false when the
// file cannot be read.
bool FirstLine(const wchar_t* path, char* out65)
{
    std::memset(out65, 0, 65);
    NVX_String p(path);
    char buf[65] = {};
    // At most 64 of the 65 zeroed bytes are filled, so buf stays terminated.
    const uint32_t n = FileRead(p, buf, 64, 0, true);
    // Reading 0 bytes can mean an empty file or none at all, and the existence check tells them
    // apart: an empty file gives true with an empty text. The path string is built anew for the
    // check, so it does not depend on what FileRead left in p.
    if (n == 0 && !FileExists(p = NVX_String(path), true))
        return false;
    // The line ends at CR, LF or a zero byte, whichever comes first: "1.2\r\nabc" gives "1.2".
    for (uint32_t i = 0; i < n && buf[i] != '\r' && buf[i] != '\n' && buf[i] != 0; ++i)
        out65[i] = buf[i];
    return true;
}

bool IsLiveRegister(const Register& reg)
{
    // The range test comes before the pin, so no slot number outside the app table is pinned.
    if (IsRegisterNull(&reg) || reg.app >= GetAppCount())
        return false;
    // An app number in range is not enough: the slot may be empty, and only a successful pin shows
    // that an app is there. The pin is released on return, so the answer holds for this moment
    // only.
    PinnedApp app(reg.app);
    return static_cast<bool>(app);
}

}  // namespace

// ---- Types and sizes ------------------------------------------------------------------------

int CsysApp::RegisterType(uint8_t array, uint16_t)
{
    // 0 from the platform means no answer. Any other value wins over the types below.
    const int own = PlatformRegisterType(array);
    if (own != 0)
        return own;
    if (array == 24)
        return RegTypeUINT;
    if (array == 29)
        return RegTypeSTRUCT;
    if (array == kSysThrottleArray)
        return RegTypeULONG;
    if (array == kSysCollectorUserArray)
        return RegTypeSTRING;
    // The entries are one byte wide, so sizeof is also their number. Array 47 and above fall out
    // here as kNone unless one of the tests above named them.
    return array < sizeof kArrayTypes ? kArrayTypes[array] : kNone;
}

int CsysApp::RegisterSize(uint8_t array, uint16_t index)
{
    // These arrays are answered before the type lookup because their size does not follow from the
    // type: records, blocks of changing length, and array 47, which has no entry in the type
    // table.
    switch (array) {
    case 19: {
        std::vector<uint8_t> block;
        // The length depends on the installed apps and the type rows, so the block is really built
        // to measure it. A later read builds it again and may find another length.
        BuildAppInfoBlock(&block);
        return static_cast<int>(block.size());
    }
    case 27:
        return kEventRecordSize;
    case 28:
        return static_cast<int>(AllEventRecordsSize());
    case 29:
        return 0;
    case 33:
        return static_cast<int>(SystemLogRecordSize());
    case 47:
        return sizeof(TUBECALSTRUC);
    default:
        break;
    }
    const int type = RegisterType(array, index);
    // kNone has no width, so an array without a type reports size 0.
    if (type == kNone)
        return 0;
    return static_cast<int>(RegTypeWidth(type));
}

// These defaults answer 0, meaning "not mine", which sends RegisterGet, RegisterSet and
// RegisterType on to the handling in this class.
int CsysApp::PlatformRegisterGet(uint8_t, uint16_t, void*, const RegAccess&) { return 0; }
int CsysApp::PlatformRegisterSet(uint8_t, uint16_t, const void*, const RegAccess&) { return 0; }
int CsysApp::PlatformRegisterType(uint8_t) { return 0; }

// ---- Dispatch -----------------------------------------------------------------------------------

int CsysApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr || IsDisabled())
        return 0;
    // The lock covers the platform part as well as the app part, so both read the members in one
    // consistent state. Without the lock nothing is read and the answer is 0 bytes.
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return 0;
    // The return value is the byte count, and 0 doubles as "not answered". A platform read that
    // fails with 0 is therefore tried again by AppRegisterRead.
    int n = PlatformRegisterGet(array, index, out, access);
    if (n == 0)
        n = AppRegisterRead(array, index, out, access);
    AccessUnlockOwn(this, true);
    return n;
}

int CsysApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || IsDisabled())
        return 0;
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return 0;
    int n = PlatformRegisterSet(array, index, in, access);
    if (n == 0)
        n = AppRegisterWrite(array, index, in, access);
    // Branches only mark what changed; the scheduling happens here, still under the lock, and only
    // for a positive count. A branch that marks something dirty must therefore return more than 0
    // to have it scheduled by this write.
    if (n > 0)
        ScheduleIfDirty();
    AccessUnlockOwn(this, true);
    return n;
}

// ---- Reads --------------------------------------------------------------------------------------

int CsysApp::AppRegisterRead(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Each branch returns the number of bytes put into out, or 0 when the register does not exist
    // or its source has no value at present.
    switch (array) {
    case 0: {
        char text[65] = {};
        if (TextRead(index, text) == 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 1: {
        uint8_t v = 0;
        return AppTypeTableGetCode(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 2: {
        char text[65] = {};
        return AppTypeTableGetName(index, text) > 0 ? RegPut(out, access, text, kTextArea) : 0;
    }
    case 3: {
        // The app table is addressed with one byte. Without this test the cast would fold index
        // 257 onto row 1, and the same holds for the other tests against 255 below.
        if (index > 255)
            return 0;
        uint8_t v = 0;
        return AppTableGetType(static_cast<uint8_t>(index), &v) ? RegPutValue(out, access, v) : 0;
    }
    case 4: {
        char text[65] = {};
        if (index > 255 || AppTableGetName(static_cast<uint8_t>(index), text, false) <= 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 5: {
        char text[65] = {};
        if (index > 255 || AppTableGetPartNumber(static_cast<uint8_t>(index), text) <= 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 6: {
        char text[65] = {};
        if (index > 255 || AppTableGetRowText(static_cast<uint8_t>(index), text) <= 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 7: {
        uint8_t v = 0;
        return ByteRead(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 8: {
        uint16_t v = 0;
        return U16Read(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 9: {
        uint32_t v = 0;
        return U32Read(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 10: {
        float v = 0.0f;
        // The first two values are measured and can fail, which answers 0 bytes. The two
        // thresholds come from the settings and can be written through the same indexes.
        switch (index) {
        case 0: if (!GetCpuUsage(&v, false)) return 0; break;
        case 1: if (!GetAverageCpuUsage(&v)) return 0; break;
        case 2: v = m_settings.lowSupplyVolts; break;
        case 3: v = m_settings.shutdownVolts; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 11: {
        char text[65] = {};
        if (index > 255 || AppTableGetOptions(static_cast<uint8_t>(index), text) <= 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 12: {
        char text[65] = {};
        return AppTypeTableGetPartNumber(index, text) > 0 ? RegPut(out, access, text, kTextArea) : 0;
    }
    case 13:
        // The two stored references steer other registers: reference 0 is tested by 7.20, while
        // reference 1 is the register behind 0.25, 9.18, 9.19 and 9.52. A reader selects it here
        // first and then reads those.
        return index < 2 ? RegPutValue(out, access, m_refs[index]) : 0;
    case 14: {
        int32_t tid = 0;
        return ThreadQuery(3, static_cast<uint32_t>(index), &tid) ? RegPutValue(out, access, static_cast<uint32_t>(tid))
                                                                 : 0;
    }
    case 15: {
        char text[65] = {};
        return ThreadQuery(2, static_cast<uint32_t>(index), text) ? RegPut(out, access, text, kTextArea) : 0;
    }
    case 16: {
        float v = 0.0f;
        return ThreadQuery(4, static_cast<uint32_t>(index), &v) ? RegPutValue(out, access, v) : 0;
    }
    case 17: {
        int pri = 0;
        // A thread index without an answer gives 0 bytes, which stays distinct from a thread whose
        // priority is unknown: that one reads as 0xFFFFFFFF.
        if (!ThreadQuery(5, static_cast<uint32_t>(index), &pri))
            return 0;
        // The platform answers 0 for a priority it cannot tell.
        const uint32_t v = pri > 0 ? static_cast<uint32_t>(pri) : 0xFFFFFFFFu;
        return RegPutValue(out, access, v);
    }
    case 18: {
        uint32_t v = 0;
        return ThreadQuery(6, static_cast<uint32_t>(index), &v) ? RegPutValue(out, access, v) : 0;
    }
    case 19: {
        std::vector<uint8_t> block;
        // Built fresh for each read while the lock is held, so the block shows the settings as
        // they are now.
        BuildAppInfoBlock(&block);
        return RegPut(out, access, block.data(), static_cast<uint32_t>(block.size()));
    }
    case 21: {
        uint8_t v = 0;
        return GetColdUpdateState(&v) ? RegPutValue(out, access, v) : 0;
    }
    case 23: {
        char text[65] = {};
        if (index > 255 || AppTableGetAppText(static_cast<uint8_t>(index), text) <= 0)
            return 0;
        return RegPut(out, access, text, kTextArea);
    }
    case 27:
        return ReadEventRecord(index, out, access);
    case 28:
        return ReadAllEventRecords(out, access);
    case 31: {
        // Only a full 4-byte answer counts; a shorter one is treated as no value, so no
        // half-filled register goes out.
        uint8_t v[4] = {};
        return ReadBoardRegister(index, v) == 4 ? RegPut(out, access, v, 4) : 0;
    }
    case 32: {
        // The platform counts thread times in milliseconds already.
        uint64_t ms = 0;
        // The register is 32 bits wide and carries the low half of the 64-bit time, which starts
        // again at 0 after 4294967296 ms, about 49.7 days of thread time.
        return ThreadQuery(7, static_cast<uint32_t>(index), &ms) ? RegPutValue(out, access, static_cast<uint32_t>(ms))
                                                                 : 0;
    }
    case 33: {
        uint8_t record[kSystemLogRecordSize];
        const uint32_t n = ReadSystemLogRecord(index, record, sizeof record);
        return n != 0 ? RegPut(out, access, record, n) : 0;
    }
    // Both arrays accept indexes 0 to 214 and refuse 215 and above, so a reader walking the table
    // finds its full length.
    case 34:
    case 35:
        // The platform keeps no such table: its pairs read 0.
        return index < kStatCountPairs ? RegPutValue(out, access, uint32_t{0}) : 0;
    case 37: {
        uint32_t v = 0;
        return CycleRegister(index, &v) ? RegPutValue(out, access, v) : 0;
    }
    case 38: {
        uint8_t v = 0;
        return index <= 255 && AppTableGetStatus(static_cast<uint8_t>(index), &v) ? RegPutValue(out, access, v) : 0;
    }
    case 41:
    case 42: {
        AppRemoteOptions r{};
        if (index > 255 || !AppTableGetRemoteOptions(static_cast<uint8_t>(index), &r))
            return 0;
        // Both arrays read the same option record: 41 takes byte 0 and 42 takes byte 1.
        return RegPutValue(out, access, r.bytes[array == 41 ? 0 : 1]);
    }
    case 43: {
        uint8_t v = 0;
        const int n = GetFeatureByte(index, &v);
        if (n == 0)
            return 0;
        // Past the last feature byte: a byte count of 1, no value.
        if (index > kFeatureByteCount)
            return 1;
        return RegPutValue(out, access, v);
    }
    case 46:
        // Valid indexes are 0 to 254, the same range the write accepts.
        return index <= 254 ? RegPutValue(out, access, m_pendingBytes[index].load()) : 0;
    case 47:
        return RegPut(out, access, &m_calRecord, sizeof m_calRecord);
    case kSysThrottleArray:
    case kSysCollectorUserArray:
        return SecuritySettingRead(array, index, out, access);
    default:
        return 0;
    }
}

// The return value is a flag and not a length: 1 means the text is valid, even when empty, and 0
// means there is no such text. The caller sends the full text area in either valid case.
int CsysApp::TextRead(uint16_t index, char* out65)
{
    std::memset(out65, 0, 65);
    switch (index) {
    case 0: CopyField(out65, m_settings.platformNumber2, sizeof m_settings.platformNumber2); return 1;
    case 1: CopyField(out65, kExePartNumber, 11); return 1;
    case 2: CopyField(out65, kFlashDescription, 64); return 1;
    case 3: return GetDateTimeText(out65) > 0 ? 1 : 0;
    case 4: CopyField(out65, m_settings.stationId, 10); return 1;
    case 5: CopyField(out65, m_settings.description, 24); return 1;
    case 8: CopyField(out65, m_settings.text8, 64); return 1;
    case 9: CopyField(out65, m_settings.text9, 64); return 1;
    case 10: CopyField(out65, m_settings.text10, 64); return 1;
    case 11: CopyField(out65, m_settings.text11, 64); return 1;
    case 15: return GetHostName(out65) > 0 ? 1 : 0;
    case 20: return GetAuxAppText(out65) > 0 ? 1 : 0;
    case 21: CopyField(out65, m_text21, 64); return 1;
    case 23:
    case 24: {
        char full[65] = {};
        if (GetDateTimeText(full) <= 0)
            return 0;
        // The date and time text is split at its last blank. From "16.02.22 11:19:27", index 23
        // gives "11:19:27" and index 24 gives "16.02.22". A text without a blank is returned whole
        // for both.
        const char* blank = std::strrchr(full, ' ');
        if (blank == nullptr) {
            std::memcpy(out65, full, sizeof full);
        } else if (index == 23) {
            std::snprintf(out65, 65, "%s", blank + 1);
        } else {
            // No terminator is copied here; the zero fill at the top of the method supplies it.
            std::memcpy(out65, full, static_cast<size_t>(blank - full));
        }
        return 1;
    }
    case 25:
        // Reads the register that reference 1 points at, as text. The answer counts as valid
        // whatever that register held.
        GetRegString(&m_refs[1], out65);
        return 1;
    case 26:
        // The "0" stands in only for a file that cannot be read. A file that exists but is empty
        // gives an empty text.
        if (!FirstLine(L"\\Flash\\QxExeInfo\\Web\\Version.txt", out65))
            std::snprintf(out65, 65, "0");
        return 1;
    case 27:
        if (!FirstLine(L"\\Flash\\App\\web\\version.txt", out65))
            std::snprintf(out65, 65, "0.0");
        return 1;
    case 28: CopyField(out65, m_settings.text28, 64); return 1;
    case 29: CopyField(out65, m_settings.text29, 64); return 1;
    case 30: CopyField(out65, m_settings.location, 24); return 1;
    case 31: return GetMacAddress(out65) > 0 ? 1 : 0;
    case 32: CopyField(out65, m_settings.platformNumber1, sizeof m_settings.platformNumber1); return 1;
    case 36:
        if (GetSerialNumber(out65) <= 0) {
            // Cleared again so that nothing a failed call may have left in the buffer survives
            // behind "unknown".
            std::memset(out65, 0, 65);
            std::snprintf(out65, 65, "unknown");
        }
        return 1;
    case 37: std::snprintf(out65, 65, "armhf-cortex-a8"); return 1;
    case 38: std::snprintf(out65, 65, "%s", kBuildAccount); return 1;
    case 39: std::snprintf(out65, 65, "4.5.0-6"); return 1;
    default:
        // 6 and 7 (the security codes) are never read back.
        return 0;
    }
}

int CsysApp::ByteRead(uint16_t index, uint8_t* out)
{
    switch (index) {
    case 0: *out = m_chargerFault.load(); return 1;
    case 1: *out = m_sleepCount.load(); return 1;
    case 3:
        // Read now: a switch turned on since the monitor's last look counts.
        *out = ReadSecuritySwitch();
        return 1;
    case 7: *out = 0; return 1;
    case 8: *out = m_supplyDisable.load(); return 1;
    case 9: *out = IsWatchdogActive() ? 1 : 0; return 1;
    case 10: *out = ReadAuxStatusFlag(); return 1;
    case 11: *out = static_cast<uint8_t>(GetFactoryConfigFlag()); return 1;
    case 13: *out = static_cast<uint8_t>(GetSlowMode()); return 1;
    case 14: *out = m_settings.wakeMode; return 1;
    case 15: *out = m_settings.dateOrder; return 1;
    case 16: *out = m_settings.dateSeparator; return 1;
    case 17: *out = m_settings.timeSeparator; return 1;
    case 18: {
        *out = 0;
        // Answers 1 as soon as one other app is calibrating. The System app's own slot is skipped,
        // and each app is pinned only while it is asked.
        for (uint8_t s = 0; s < GetAppCount() && *out == 0; ++s) {
            if (s == m_appNo)
                continue;
            PinnedApp app(s);
            if (app && app->IsCalibrating())
                *out = 1;
        }
        return 1;
    }
    // Tells whether reference 0 names an app that is present; it does not check that the array and
    // index exist.
    case 20: *out = IsLiveRegister(m_refs[0]) ? 1 : 0; return 1;
    case 22: *out = m_settings.chargerCheckOff; return 1;
    case 24: *out = m_clockStatus.load(); return 1;
    case 26: *out = m_settings.byte7_26; return 1;
    case 27: *out = m_settings.ftpEnable; return 1;
    case 28: *out = m_settings.telnetEnable; return 1;
    case 29: *out = m_settings.serverEnable; return 1;
    case 30: *out = m_settings.bluetoothMode; return 1;
    case 31: *out = m_settings.cpuMonitor; return 1;
    case 32:
    case 33:
    case 34: *out = 0; return 1;
    case 39: *out = m_appProfile; return 1;
    // All three must hold for a 1: startup is complete, the queue is idle and no app update is
    // still marked dirty. Checking only the queue would report ready while an update is still
    // waiting.
    case 41:
        *out = m_startupComplete.load() != 0 && m_queueIdle.load() != 0 && !IsDirty(kDirtyAppUpdate) ? 1 : 0;
        return 1;
    case 99: *out = static_cast<uint8_t>(GetMaxApps()); return 1;
    case 100: *out = m_timeLossStatus; return 1;
    case 130: *out = m_settings.byte7_130; return 1;
    default: return 0;
    }
}

// Returns the byte count, 2 for the values set here. The clock and setting 13 pass on the result
// of their own functions.
int CsysApp::U16Read(uint16_t index, uint16_t* out)
{
    switch (index) {
    case 0:
    case 7:
    case 18: *out = 0; return 2;
    case 1: case 2: case 3: case 4: case 5: case 6: case 31:
        return GetClockComponent(index, out);
    case 8: *out = m_settings.lowSupplyDelay; return 2;
    case 10: *out = m_settings.value8_10; return 2;
    case 11: case 20: case 21: case 22: *out = 1; return 2;
    case 12: *out = m_settings.eventLogSize; return 2;
    case 13: return GetU16Setting13(out);
    case 14: *out = 8; return 2;
    case 15: *out = static_cast<uint16_t>(GetBoardType()); return 2;
    case 23: *out = 2; return 2;
    case 24: *out = 32767; return 2;
    default: return 0;
    }
}

int CsysApp::U32Read(uint16_t index, uint32_t* out)
{
    switch (index) {
    case 0: *out = GetLocalSeconds(); return 4;
    case 1: return GetFreeMemory(out);
    case 2: return GetFreeSpaceVolume2(out);
    case 3: return GetFreeSpaceVolume0(out);
    case 4: return GetFreeSpaceVolume1(out);
    case 5: *out = GetStartupTime(); return 4;
    case 6: *out = OSAL_get_time_ms(); return 4;
    case 9: *out = ThreadCount(); return 4;
    case 10: *out = kBuildTimeSeconds; return 4;
    case 11: *out = m_settings.wakeSetting; return 4;
    case 17: *out = m_settings.value9_17; return 4;
    // Registers 18 and 19 give the type and the size of the register behind reference 1, so a
    // reader can learn both before fetching the value itself with index 52.
    case 18: *out = static_cast<uint32_t>(AppRegisterGetType(m_refs[1].app, m_refs[1].array, m_refs[1].index)); return 4;
    case 19: *out = static_cast<uint32_t>(AppRegisterGetSize(m_refs[1].app, m_refs[1].array, m_refs[1].index)); return 4;
    case 21: *out = m_counters.clearedTime; return 4;
    case 22: *out = m_counters.generalResets; return 4;
    case 23: *out = m_counters.operatorResets; return 4;
    case 24: *out = m_counters.buttonResets; return 4;
    case 25: *out = m_counters.totalResets; return 4;
    case 26: *out = m_counters.generalTime; return 4;
    case 27: *out = m_counters.operatorTime; return 4;
    case 28: *out = m_counters.buttonTime; return 4;
    case 29: *out = m_settings.value9_29; return 4;
    case 32: *out = kStatCountMagic; return 4;
    case 33: return GetBoardOption(out);
    case 34: return GetCpuFrequency(out);
    // Indexes 35 to 39 map to words 0 to 4 of the backup statistics, and 40 jumps to word 7: index
    // 37 reads word 2.
    case 35: case 36: case 37: case 38: case 39: case 40: {
        uint32_t stats[kBackupStatsWords] = {};
        BackupGetStats(stats);
        *out = stats[index == 40 ? 7 : index - 35];
        return 4;
    }
    case 41: *out = m_settings.backupMinutes; return 4;
    case 42: return GetMaxCpuFrequency(out);
    case 52: *out = GetRegU32(&m_refs[1]); return 4;
    default:
        // Three sensor records with three 4-byte words each. For index 47, 47 - 43 = 4, so the
        // record is 4 / 3 = 1 and the word is 4 % 3 = 1, at bytes 4 to 7. Bytes 12 to 15 of a
        // record are not reachable here.
        if (index >= 43 && index <= 51) {
            uint8_t record[16] = {};
            if (!GetBoardSensorRecord(static_cast<uint8_t>((index - 43) / 3), record))
                return 0;
            std::memcpy(out, record + 4 * ((index - 43) % 3), 4);
            return 4;
        }
        if (index >= 60 && index <= 75) {
            // Byte offsets into the status block for indexes 60 to 64, which follow no pattern.
            // Indexes 65 to 74 run on from 112 in steps of 4, and 75 goes back to 48. The highest
            // offset is 112 + 4 * 9 = 148, whose word ends exactly at the block's 152 bytes.
            static constexpr uint8_t kFirst[5] = {92, 108, 52, 56, 60};
            const uint32_t offset = index < 65 ? kFirst[index - 60] : index == 75 ? 48 : 112 + 4 * (index - 65);
            uint8_t block[152] = {};
            if (!GetBoardStatusBlock(block))
                return 0;
            // memcpy is used because the block is a plain byte array with no promised alignment
            // for a 32-bit read.
            std::memcpy(out, block + offset, 4);
            return 4;
        }
        // Top-of-second statistics, and 0 for every other index.
        return GetTosStatistic(index, out);
    }
}

// ---- Writes ------------------------------------------------------------------------------------

int CsysApp::AppRegisterWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    switch (array) {
    case 0: {
        char text[65];
        // The raw input is first turned into a terminated text of at most 64 characters, so
        // TextWrite can use the string functions on it.
        TakeText(in, access, text);
        return TextWrite(index, text);
    }
    // The arrays that write to the app table share one method, which checks the index once and
    // looks up the current type before any change.
    case 3: case 4: case 6: case 11: case 20: case 23: case 38: case 41: case 42:
        return AppTableRegisterWrite(array, index, in, access);
    case 7:
        return ByteWrite(index, ValueAt<uint8_t>(in));
    case 8:
        return U16Write(index, ValueAt<uint16_t>(in));
    case 9:
        return U32Write(index, ValueAt<uint32_t>(in));
    case 10: {
        const float v = ValueAt<float>(in);
        // The thresholds are voltages: no number (a NaN threshold would count
        // every second toward sleep), an infinity or a negative is refused.
        if (!std::isfinite(v) || v < 0.0f)
            return 0;
        // Only the two thresholds can be written; indexes 0 and 1 are measured values and are
        // refused, without marking the settings dirty.
        if (index == 2)
            m_settings.lowSupplyVolts = v;
        else if (index == 3)
            m_settings.shutdownVolts = v;
        else
            return 0;
        MarkDirty(kDirtySettings);
        return 4;
    }
    case 13:
        if (index >= 2)
            return 0;
        // The reference is stored as given, without a test that it names a live register, and
        // nothing is marked dirty for it. Register 7.20 makes that test for reference 0.
        m_refs[index] = ValueAt<Register>(in);
        return 4;
    case 17:
        return ThreadQuery(11, static_cast<uint32_t>(index), static_cast<int>(ValueAt<uint32_t>(in))) ? 4 : 0;
    case 21:
        return SetColdUpdateMode(ValueAt<uint8_t>(in));
    case 27:
        return WriteEventRegister(in, access);
    case 31:
        // Accepted with the full byte count, but the value is not used.
        return 4;
    case 37:
        // Only the request is recorded here. The survey starts at the next CycleSurveyStep or at a
        // read of index 12, whichever comes first.
        RequestCycleSurvey();
        return 4;
    case 46:
        if (index > 254)
            return 0;
        m_pendingBytes[index].store(ValueAt<uint8_t>(in));
        return 1;
    case 47:
        // The copy of the last calibration event comes from the meter runs
        // of this process; a host does not write it.
        if (access.FromHost() || access.size < sizeof m_calRecord)
            return 0;
        std::memcpy(&m_calRecord, in, sizeof m_calRecord);
        return sizeof m_calRecord;
    case kSysThrottleArray:
    case kSysCollectorUserArray:
        return SecuritySettingWrite(array, index, in, access);
    default:
        return 0;
    }
}

// Fixed-width fields return their stored width with the terminator, such as 11 or 25, whatever
// length was sent; free texts return their own length plus one. 0 means refused.
int CsysApp::TextWrite(uint16_t index, const char* text)
{
    switch (index) {
    case 0:
        return RestartDevice(text) ? static_cast<int>(std::strlen(text)) + 1 : 0;
    case 3:
        return SetDateTimeText(text);
    case 4: {
        char id[11];
        // The id is brought into its fixed 10-character form first, so the settings and the
        // measurement apps receive the same 11 bytes.
        FormatId(id, text);
        std::memcpy(m_settings.stationId, id, sizeof id);
        MarkDirty(kDirtySettings);
        // The new id goes into register 5.39 of the measurement apps before the identity change is
        // announced, so an app reacting to the notice can already find it there.
        SetRegisterAllMeasurementApps(5, 39, id, sizeof id);
        NotifyAppsIdentityChanged();
        return 11;
    }
    case 5:
    case 30:
        // Indexes 5 and 30 each write both fields, so description and location stay equal after
        // either write.
        PadInto(m_settings.description, 24, text);
        PadInto(m_settings.location, 24, text);
        MarkDirty(kDirtySettings);
        return 25;
    case 6:
    case 7: {
        // Taken only while the security switch is off; read fresh, so a
        // switch turned on a moment ago is honoured.
        if (ReadSecuritySwitch() != 0)
            return 0;
        char* code = index == 6 ? m_settings.readCode : m_settings.writeCode;
        // All 5 bytes are cleared first, so a shorter code leaves no tail of the old one: "56"
        // over "1234" becomes "56". Input beyond 4 characters is dropped, so "12345" is stored as
        // "1234".
        std::memset(code, 0, 5);
        std::memcpy(code, text, std::strlen(text) < 4 ? std::strlen(text) : 4);
        MarkDirty(kDirtySettings);
        return 5;
    }
    case 8: case 9: case 10: case 11: case 28: case 29: {
        char* field = index == 8 ? m_settings.text8 : index == 9 ? m_settings.text9 : index == 10 ? m_settings.text10
                    : index == 11 ? m_settings.text11 : index == 28 ? m_settings.text28 : m_settings.text29;
        // Clearing the whole field keeps remains of a longer earlier text out of the stored bytes
        // behind the terminator.
        std::memset(field, 0, 65);
        std::snprintf(field, 65, "%s", text);
        MarkDirty(kDirtySettings);
        return 65;
    }
    case 15: {
        // The apps are told only when the name was accepted; a refusal passes back the result of
        // SetHostName unchanged.
        const int n = SetHostName(text);
        if (n > 0)
            NotifyAppsIdentityChanged();
        return n;
    }
    case 19:
        LogSystemEvent(text);
        return static_cast<int>(std::strlen(text)) + 1;
    case 21:
        // This text lives outside the settings, so no dirty mark is set for it.
        std::memset(m_text21, 0, sizeof m_text21);
        std::snprintf(m_text21, sizeof m_text21, "%s", text);
        return 65;
    default:
        return 0;
    }
}

int CsysApp::ByteWrite(uint16_t index, uint8_t value)
{
    switch (index) {
    case 4:
        OperatorShutdown();
        return 1;
    case 5:
        OperatorRestart();
        return 1;
    // Accepted without effect, matching the read, which gives 0 for this index.
    case 7:
        return 1;
    case 8:
        m_supplyDisable.store(value);
        return 1;
    case 9:
        if (value != 0)
            StartWatchDog(true);
        else
            StopWatchDog();
        return 1;
    case 11:
        SetFactoryConfigFlag(value);
        return 1;
    case 13:
        return SetSlowMode(value) ? 1 : 0;
    case 14:
        // Mode 0 brings the three-hour floor with it: a wakeSetting of 600 is raised to 10800. Any
        // other value is stored as 1 and leaves wakeSetting alone, so writing 5 reads back as 1.
        if (value == 0) {
            m_settings.wakeMode = 0;
            if (m_settings.wakeSetting < kWakeFloorSeconds)
                m_settings.wakeSetting = kWakeFloorSeconds;
        } else {
            m_settings.wakeMode = 1;
        }
        MarkDirty(kDirtySettings);
        return 1;
    case 15: m_settings.dateOrder = value; MarkDirty(kDirtySettings); return 1;
    case 16: m_settings.dateSeparator = value; MarkDirty(kDirtySettings); return 1;
    case 17: m_settings.timeSeparator = value; MarkDirty(kDirtySettings); return 1;
    case 22: m_settings.chargerCheckOff = value; MarkDirty(kDirtySettings); return 1;
    case 26: m_settings.byte7_26 = value; MarkDirty(kDirtySettings); return 1;
    // The byte is stored as sent, while the service only distinguishes zero from nonzero: a 5
    // switches it on and reads back as 5. Telnet and the server below work the same way.
    case 27: m_settings.ftpEnable = value; EnableFtpService(value != 0); MarkDirty(kDirtySettings); return 1;
    case 28: m_settings.telnetEnable = value; EnableTelnetService(value != 0); MarkDirty(kDirtySettings); return 1;
    case 29: m_settings.serverEnable = value; EnableQxServer(value != 0); MarkDirty(kDirtySettings); return 1;
    case 30: {
        // Compared before the new value is stored, since afterwards the two would be equal. The
        // service is called even for an unchanged value; only the dirty mark depends on the
        // difference.
        const bool changed = m_settings.bluetoothMode != value;
        m_settings.bluetoothMode = value;
        // The service restart may take long: not under the app lock.
        const int holds = AccessUnlockAll(this, nullptr);
        SetBluetoothMode(value);
        // Takes back as many holds as were given up, so the single unlock at the end of
        // RegisterSet still balances. Other threads may have changed members in between, so values
        // read before the release may be out of date here.
        AccessRelock(this, holds, nullptr);
        if (changed)
            MarkDirty(kDirtySettings);
        return 1;
    }
    case 31:
        m_settings.cpuMonitor = value != 0 ? 1 : 0;
        MarkDirty(kDirtySettings);
        // Called for 0 as well as 1, after the new cpuMonitor value is in place.
        StartWatchDog(true);
        return 1;
    case 39:
        // Profiles 0 and 1 are taken directly. Profile 2 needs an earlier write to index 65535,
        // and values above 2 are refused. A refused write leaves the permission as it was.
        if (value > 2 || (value == 2 && !m_profileLockOpen))
            return 0;
        m_appProfile = value;
        // The permission is used up by any accepted profile change, including one to 0 or 1, so
        // each change to profile 2 needs its own unlock.
        m_profileLockOpen = false;
        MarkDirty(kDirtyAppProfile);
        OperatorRestart();
        return 1;
    case 42:
        // The MAC address is read again at the next use.
        m_macValid = false;
        return 0;
    case 45: {
        const int holds = AccessUnlockAll(this, nullptr);
        RestartBluetoothService(1);
        // As for the Bluetooth mode, the same number of holds is taken back, so that RegisterSet
        // can release its own.
        AccessRelock(this, holds, nullptr);
        return 1;
    }
    case 130:
        m_settings.byte7_130 = value;
        MarkDirty(kDirtySettings);
        return 1;
    case kProfileUnlockIndex:
        m_profileLockOpen = true;
        return 1;
    default:
        // 6 and everything not listed are refused.
        return 0;
    }
}

int CsysApp::U16Write(uint16_t index, uint16_t value)
{
    switch (index) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        return SetClockComponent(index, value);
    case 8:
        m_settings.lowSupplyDelay = value;
        MarkDirty(kDirtySettings);
        return 2;
    case 12:
        return SetEventLogSize(value);
    case 13:
        return SetU16Setting13(&value);
    default:
        return 0;
    }
}

int CsysApp::U32Write(uint16_t index, uint32_t value)
{
    switch (index) {
    case 0:
        // A refused time (outside the two-digit-year range) is a failed write.
        return SetSystemTime(value) ? 4 : 0;
    case 1:
        return SetMemoryDivision(&value);
    case 2:
        return SetRamFileSpace(&value);
    case 9:
        // Asks for a fresh thread list; the written value is not used.
        ThreadRefreshOSThreads();
        return 4;
    case 11:
        // The floor applies in mode 0 only: 600 becomes 10800 there but stays 600 in mode 1.
        // ByteWrite applies the same rule when the mode returns to 0, so both places must change
        // together.
        m_settings.wakeSetting = (m_settings.wakeMode == 0 && value < kWakeFloorSeconds) ? kWakeFloorSeconds : value;
        MarkDirty(kDirtySettings);
        return 4;
    case 12: case 13: case 14: case 15: case 16: case 30: case 31:
        return ResetTosStatistic(index);
    case 17:
        m_settings.value9_17 = value;
        MarkDirty(kDirtySettings);
        return 4;
    case 20:
        m_counters.generalResets = m_counters.operatorResets = m_counters.buttonResets = 0;
        m_counters.totalResets = 0;
        m_counters.generalTime = m_counters.operatorTime = m_counters.buttonTime = 0;
        // The clearing time is taken once and copied to updateTime, so both stamps are the same
        // second and counting resumes from the moment of clearing.
        m_counters.clearedTime = GetLocalSeconds();
        m_counters.updateTime = m_counters.clearedTime;
        MarkDirty(kDirtyCounters);
        return 4;
    case 29:
        m_settings.value9_29 = value;
        MarkDirty(kDirtySettings);
        return 4;
    case 32:
        // The platform keeps no statistics table to clear.
        return 4;
    case 33:
        // The board has to accept the option before it is stored, so a refused value does not
        // reach the settings.
        if (!SetBoardOption(&value))
            return 0;
        m_settings.boardOption = value;
        MarkDirty(kDirtySettings);
        return 4;
    case 34: {
        // The frequency is fixed: any value sets 300 MHz.
        const uint32_t mhz = 300;
        SetCpuFrequency(&mhz);
        // The fixed frequency is stored, not the value that was written.
        m_settings.cpuMhz = mhz;
        MarkDirty(kDirtySettings);
        return 4;
    }
    case 36:
        BackupGetStats(nullptr);
        return 4;
    case 41: {
        // 0 keeps the period: the backup restarts with the one it has.
        const uint32_t minutes = value > 60 ? 60 : value;
        // Values above 60 have been cut to 60 by now. A 0 leaves backupMinutes untouched and is
        // handed to BackupStart as it is.
        if (minutes != 0) {
            m_settings.backupMinutes = minutes;
            MarkDirty(kDirtySettings);
        }
        // A stop waits for the backup's last pass: not under the app lock.
        const int holds = AccessUnlockAll(this, nullptr);
        if (BackupRunning())
            BackupStop();
        // The period is passed in seconds: a written 90 is cut to 60 minutes and starts with 3600.
        // The start also happens when no backup was running before.
        BackupStart(minutes * 60);
        AccessRelock(this, holds, nullptr);
        return 4;
    }
    default:
        return 0;
    }
}

void CsysApp::OperatorShutdown()
{
    // The watchdog goes first, so it is not left watching an app that is being taken down on
    // purpose.
    StopWatchDog();
    LogSystemEvent("Operator Shutting Down System");
    Shutdown();
}

void CsysApp::OperatorRestart()
{
    StopWatchDog();
    LogSystemEvent("Operator Reseting System");
    // The flag is written before the restart is requested, so it is in place when the application
    // comes up again. Besides the restart register 7.5, a change of profile takes this path too.
    SetRegistryFlag("BootFlag", 0);
    RestartApplication();
}

// ---- App-table arrays ------------------------------------------------------------------------

int CsysApp::AppTableRegisterWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (index > 255)
        return 0;
    const auto n = static_cast<uint8_t>(index);
    uint8_t current = kEmptyAppType;
    // The type before any change is needed by the checks below and travels with each queued
    // update. If it cannot be read, current stays kEmptyAppType and haveType is false.
    const bool haveType = AppTableGetTypeNow(n, &current) != 0;
    switch (array) {
    case 3: {
        const uint8_t type = ValueAt<uint8_t>(in);
        // Slot 0 is the System app's (index 1): never re-typed by a host.
        if (n <= 1 || !haveType || type == current)
            return 0;
        // The limit matters only when an empty row is being filled; re-typing or clearing an
        // existing app does not raise the number of apps.
        if (current == kEmptyAppType && type != kEmptyAppType && IsMaxAppsReached())
            return 0;
        if (!AppTableSetTypeByte(n, type))
            return 0;
        // An update carries its kind, the table row, the new type and the old type. Kind 0 is the
        // only one here where the two types differ; the others repeat the current type. The table
        // is changed first, and the update follows only if that worked.
        QueueAppUpdate({0, n, type, current});
        return 1;
    }
    case 4: {
        char text[65];
        TakeText(in, access, text);
        // The name is written to the table only; no app update is queued for it.
        return AppTableSetName(n, text);
    }
    case 6: {
        char text[65];
        TakeText(in, access, text);
        if (!AppTableSetRowText(n, text))
            return 0;
        QueueAppUpdate({1, n, current, current});
        return 65;
    }
    case 11: {
        char text[65];
        TakeText(in, access, text);
        if (!AppTableSetOptions(n, text))
            return 0;
        QueueAppUpdate({3, n, current, current});
        return 65;
    }
    case 20:
        // Never the System app (indexes 0 and 1).
        if (n <= 1 || !haveType || current == kEmptyAppType)
            return 0;
        // This array stores nothing: the written value is ignored and the write itself asks for
        // update kind 2 on a filled row.
        QueueAppUpdate({2, n, current, current});
        return 4;
    case 23: {
        char text[65];
        TakeText(in, access, text);
        return AppTableSetAppText(n, text);
    }
    case 38:
        if (!AppTableSetStatus(n, ValueAt<uint8_t>(in)))
            return 0;
        QueueAppUpdate({4, n, current, current});
        return 1;
    case 41:
        if (!AppTableSetRemoteOption0(n, ValueAt<uint8_t>(in)))
            return 0;
        // The option is stored for any row the table accepts, but rows 0 and 255 queue no update.
        if (n >= 1 && n <= 254)
            QueueAppUpdate({5, n, current, current});
        return 1;
    case 42:
        return AppTableCheckRemoteOption1(n, ValueAt<uint8_t>(in));
    default:
        return 0;
    }
}

// ---- Array 19: app information block ---------------------------------------------------------

void CsysApp::BuildAppInfoBlock(std::vector<uint8_t>* out)
{
    // The block is a 138-byte header, one type byte per slot, a 44-byte record per filled slot,
    // one code byte per type row and a 33-byte record per selected type. With 3 slots, 2 of them
    // filled, and 3 type rows, one selected, that is 138 + 3 + 88 + 3 + 33 = 265 bytes.
    std::vector<uint8_t>& b = *out;
    // Replaces whatever the vector held, and leaves the header bytes not set below at zero.
    b.assign(kAppInfoHeader, 0);
    const uint8_t slots = GetAppCount();
    const int32_t rows = GetAppTypeCount();
    b[0] = static_cast<uint8_t>(kAppInfoHeader);
    b[10] = slots;
    b[12] = ' ';
    b[13] = 12;
    // Row 0 of the type table is not listed, so the count is one less than the rows, and 0 for an
    // empty table.
    b[14] = static_cast<uint8_t>(rows > 0 ? rows - 1 : 0);
    b[16] = ' ';
    std::memcpy(&b[17], m_settings.description, 24);
    // Up to 12 characters go to bytes 82 to 93. A shorter number leaves zeros behind it, and the
    // station id follows directly at 94.
    for (uint32_t i = 0; i < 12 && m_settings.platformNumber2[i] != 0; ++i)
        b[82 + i] = static_cast<uint8_t>(m_settings.platformNumber2[i]);
    std::memcpy(&b[94], m_settings.stationId, 10);

    // The types are remembered so that the records below match the type bytes already written,
    // even if a lookup would answer differently a moment later.
    std::vector<uint8_t> types(slots, kEmptyAppType);
    uint8_t appRecords = 0;
    for (uint8_t s = 0; s < slots; ++s) {
        types[s] = GetAppRecordType(s);
        b.push_back(types[s]);
    }
    for (uint8_t s = 0; s < slots; ++s) {
        if (types[s] == kEmptyAppType)
            continue;
        char name[65] = {};
        char part[65] = {};
        // Slots count from 0 but table rows from 1, so slot 0 is row 1. Both buffers start zeroed,
        // so a failed lookup yields an empty field.
        AppTableGetName(static_cast<uint8_t>(s + 1), name, true);
        AppTableGetPartNumber(static_cast<uint8_t>(s + 1), part);
        // Growing the vector may move its memory, so the record is addressed by offset and not
        // through a pointer kept from before.
        const size_t at = b.size();
        b.resize(at + kAppInfoRecord, 0);
        std::memcpy(&b[at], name, 32);
        std::memcpy(&b[at + 32], part, 12);
        ++appRecords;
    }
    std::vector<uint8_t> codes;
    for (int32_t r = 1; r < rows; ++r) {
        uint8_t code = 0;
        AppTypeTableGetCode(static_cast<uint32_t>(r), &code);
        b.push_back(code);
        codes.push_back(code);
    }
    uint8_t typeRecords = 0;
    for (uint32_t i = 0; i < codes.size(); ++i) {
        const uint8_t code = codes[i];
        // Each code is in the byte list above, but only 13 and 50 to 254 get a named record: 49 is
        // skipped, 50 is kept and 255 is skipped.
        if (code != 13 && (code < 50 || code == 255))
            continue;
        char name[65] = {};
        // codes starts with type row 1, so entry i belongs to row i + 1.
        AppTypeTableGetName(i + 1, name);
        const size_t at = b.size();
        b.resize(at + kTypeInfoRecord, 0);
        b[at] = code;
        std::memcpy(&b[at + 1], name, 32);
        ++typeRecords;
    }
    // The record counts and the total length are known only now, so they are patched into the
    // header last. The total includes the header and is stored in the machine's own byte order.
    b[11] = appRecords;
    b[15] = typeRecords;
    const auto total = static_cast<uint32_t>(b.size());
    std::memcpy(&b[4], &total, 4);
}

// ---- Array 37: cycle statistics of the slowest apps ----------------------------------------------

int CsysApp::CycleRegister(uint16_t index, uint32_t* out)
{
    if (index == 0) {
        *out = kCycleRows;
        return 4;
    }
    if (index > kCycleRows * 13)
        return 0;
    // Index 0 is the row count, and each row then takes 13 indexes: fields 0 to 11 and the app
    // number. Index 13 is the app number of row 0; index 16 gives 15 / 13 = 1 and 15 % 13 = 2,
    // field 2 of row 1.
    const uint32_t row = (index - 1u) / 13;
    const uint32_t field = (index - 1u) % 13;
    // Reading index 12 with a request pending starts the survey at once. That clears the rows, so
    // this read returns 0. The state then moves to 2, and further reads do not restart it.
    if (index == 12 && m_cycleState == 1)
        StartCycleSurvey();
    const CycleRow& r = m_cycleRows[row];
    // An unused row shows app number 255, since 0 is a real slot, and zeros in its fields.
    if (field == 12)
        *out = r.used ? r.appNo : 255;
    else
        *out = r.used ? r.fields[field] : 0;
    return 4;
}

void CsysApp::RequestCycleSurvey()
{
    // State 1 means requested and 2 means running. A request during a running survey makes it
    // start over with empty rows.
    m_cycleState = 1;
}

void CsysApp::StartCycleSurvey()
{
    // Both callers hold the app lock. The published rows are cleared along with the work rows, so
    // results from before the restart are not mixed with new ones.
    for (uint32_t i = 0; i < kCycleRows; ++i) {
        m_cycleRows[i] = CycleRow{};
        m_cycleWork[i] = CycleRow{};
    }
    const uint32_t restart = 1;
    for (uint8_t s = 0; s < GetAppCount(); ++s) {
        // Each app present is told to restart its timing. The call names the base class, so an
        // app's own override of RegisterSet is bypassed.
        PinnedApp app(s);
        if (app)
            app->CqxBaseApp::RegisterSet(app->GetTimingArray(), kTimingIndexFirst, &restart, RegAccess(4));
    }
    m_cycleNext = 0;
    m_cycleState = 2;
}

void CsysApp::CycleSurveyStep()
{
    if (!AccessLockOwn(this, true, kLockWaitForever))
        return;
    // Each call handles one slot, so a full pass takes as many calls as there are slots and the
    // lock is held only briefly each time.
    if (m_cycleState == 1)
        StartCycleSurvey();
    if (m_cycleState != 2 || GetAppCount() == 0) {
        AccessUnlockOwn(this, true);
        return;
    }
    const uint8_t slot = m_cycleNext;
    CycleRow row;
    bool have = false;
    {
        // The inner block ends the pin before the rows are sorted, so the app is held only while
        // its timing is read.
        PinnedApp app(slot);
        if (app) {
            const uint8_t timing = app->GetTimingArray();
            const RegAccess access(4);
            uint32_t v[12] = {};
            // The first value decides whether the slot has timing data; without its 4 bytes the
            // work rows stay as they are.
            have = app->CqxBaseApp::RegisterGet(timing, 0xFFF0, &v[0], access) == 4;
            // Field 1 is left out here and worked out below. With a start of 100 and parts of
            // 700000 and 600000, the sum 1300000 divided by 1000000 gives 1, so the end is 101.
            // The sum is made in 64 bits so that two large parts cannot overflow.
            for (uint32_t f = 2; have && f < 12; ++f)
                app->CqxBaseApp::RegisterGet(timing, static_cast<uint16_t>(0xFFF0 + f), &v[f], access);
            // The end time is not kept apart: start plus the cycle's length.
            v[1] = v[0] + static_cast<uint32_t>((static_cast<uint64_t>(v[2]) + v[3]) / 1000000u);
            std::memcpy(row.fields, v, sizeof v);
            row.appNo = slot;
            row.used = true;
        }
    }
    if (have) {
        // The app's own older row goes; the new one is put before the first
        // row that crossed fewer seconds or ended earlier.
        CycleRow rows[kCycleRows];
        uint32_t count = 0;
        for (const CycleRow& r : m_cycleWork)
            if (r.used && r.appNo != slot)
                rows[count++] = r;
        // count means that no row has to make way and the new one goes to the end.
        uint32_t at = count;
        for (uint32_t i = 0; i < count; ++i) {
            // Either comparison is enough. With field 7 at 9 and 4 and a new row at 6, the new row
            // goes before the 4, provided field 11 of the first row is not smaller than its own.
            // Both tests are strict, so on a full tie the older row stays ahead.
            if (rows[i].fields[7] < row.fields[7] || rows[i].fields[11] < row.fields[11]) {
                at = i;
                break;
            }
        }
        CycleRow merged[kCycleRows];
        uint32_t m = 0;
        // The new row is slipped in at its place and the rest move down one. When the table is
        // full, the last row drops out; the second size test covers an insertion that has just
        // filled it.
        for (uint32_t i = 0; i < count && m < kCycleRows; ++i) {
            if (i == at)
                merged[m++] = row;
            if (m < kCycleRows)
                merged[m++] = rows[i];
        }
        // Appends only if there is room, so a new row that beats none of the others is dropped
        // from a full table.
        if (at == count && m < kCycleRows)
            merged[m++] = row;
        // Places beyond the merged rows are reset, so no copy of a moved row stays behind.
        for (uint32_t i = 0; i < kCycleRows; ++i)
            m_cycleWork[i] = i < m ? merged[i] : CycleRow{};
    }
    // The work rows are published only after the last slot, so a reader sees the outcome of a
    // whole pass and not a half-updated order. They are kept for the next pass, where each app's
    // newer row replaces its older one.
    if (++m_cycleNext >= GetAppCount()) {
        m_cycleNext = 0;
        for (uint32_t i = 0; i < kCycleRows; ++i)
            m_cycleRows[i] = m_cycleWork[i];
    }
    AccessUnlockOwn(this, true);
}
