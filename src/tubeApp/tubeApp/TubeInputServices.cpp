// The meter-run services about process inputs and outputs: what the input
// references name, the calibration points of the inputs, the unit records
// a selectable-units run pushes to its transmitter inputs and takes from a
// downloaded set-up, the volume accumulators behind the two pulse outputs
// and the flag-bit handlers of the selectable-units register maps.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "tubeApp/tubeApp/tubeApp.h"

using tubelock::OwnLock;

namespace {

// A question about a channel behind a remote I/O app; false when the app
// does not answer it.
bool AskRemote(uint8_t remoteApp, RemoteRegRequest& request)
{
    // The request struct is both question and answer: the app fills its reply fields in place, so
    // callers read result or appType only after this returns true.
    return AppRegisterGet(remoteApp, kRemoteRequestArray, kRemoteRequestIndex, &request, sizeof request) > 0;
}

bool IsModuleArray(uint8_t array) { return array >= kFirstModuleArray && array <= kLastModuleArray; }

// The boards whose I/O app lays out every array as module channels.
bool ModuleLayoutBoard()
{
    switch (GetBoardType()) {
    case 2: case 5: case 6: case 7: case 11: return true;
    default: return GetBoardPartNumber() == kModuleMapBoardPartNumber;
    }
}

// Attributes of a channel that is not a module's: the channel number in
// the low 12 bits, the top four bits kept.
uint16_t FlatAttributeIndex(const Register& ref, uint16_t attribute)
{
    // Channel 3 with top bits 0x2000 and attribute 5 gives 3 * 16 + 5 = 0x35, returned as 0x2035.
    // For channel numbers below 256 the product fits in the low 12 bits, so the OR leaves the top
    // four bits as they were.
    return static_cast<uint16_t>(((ref.index & 0x0FFFu) * 16u + attribute) | (ref.index & 0xF000u));
}

uint16_t ModuleAttributeIndex(const Register& ref, uint16_t attribute)
{
    // Module channels start one block of 16 later than flat ones: channel 0 has its attribute 1 at
    // 17, and attribute 5 of channel 2 is at 3 * 16 + 5 = 53.
    return static_cast<uint16_t>((ref.index + 1u) * 16u + attribute);
}

// Channels of these app types have their attributes read from kTransmitterAttributeArray, whether
// the app is referenced directly or reported by a remote I/O app.
bool IsTransmitterLikeType(uint8_t type) { return type == 12 || type == 57 || type == 98; }

}  // namespace

// For the local I/O app the array number alone decides. A remote app has to be asked, and a
// request it does not answer counts as no module.
bool IsIoModuleChannel(const Register& ref)
{
    switch (GetAppType(ref.app)) {
    case kLocalIoAppType: return IsModuleArray(ref.array);
    case kRemoteIoAppType: {
        RemoteRegRequest r = RemoteRegRequest::Channel(RemoteRequestKind::ModuleState, ref.array, ref.index);
        return AskRemote(ref.app, r) && r.result == 1;
    }
    default: return false;
    }
}

// Gives the index half of an attribute's address; GetChannelModuleType gives the array half. The
// two must be asked about the same reference, because the board and app decide both.
uint16_t GetChannelAttributeIndex(const Register& ref, uint16_t attribute)
{
    switch (GetAppType(ref.app)) {
    case kLocalIoAppType:
        if (IsModuleArray(ref.array) || ModuleLayoutBoard())
            return ModuleAttributeIndex(ref, attribute);
        return FlatAttributeIndex(ref, attribute);
    case kRemoteIoAppType:
        if (IsIoModuleChannel(ref)) {
            // The remote app is asked with the channel reduced to its low five bits: index 35 and
            // attribute 5 give 5 + 3 * 16 = 53. The full index still goes along in the request.
            const uint16_t asked = static_cast<uint16_t>(attribute + (ref.index & 31u) * 16u);
            RemoteRegRequest r =
                RemoteRegRequest::Channel(RemoteRequestKind::AttributeIndex, ref.array, ref.index, -1, asked);
            // A refused request, or a result that does not fit a 16-bit index, falls through to
            // the flat layout instead of being truncated.
            if (AskRemote(ref.app, r) && r.result >= 0 && r.result <= 0xFFFF)
                return static_cast<uint16_t>(r.result);
        }
        return FlatAttributeIndex(ref, attribute);
    default: return FlatAttributeIndex(ref, attribute);
    }
}

// The value is used as the register array in which ReadChannelAttribute looks for the attributes.
// 0 is what remains when no rule gives an array or the remote app does not answer.
uint8_t GetChannelModuleType(const Register& ref)
{
    const uint8_t type = GetAppType(ref.app);
    switch (type) {
    case kLocalIoAppType: {
        if (IsModuleArray(ref.array))
            return ref.array;
        switch (GetBoardType()) {
        // Both board types read from array 5, but by different index rules, since type 2 has the
        // module layout and type 10 takes it only through its part number. Attribute 5 of array 4,
        // index 1 is thus at 5.37 on type 2 and normally at 5.21 on type 10.
        case 2: case 10: return 5;
        case 5: case 6: case 7: case 11: return ref.array;
        default: return GetBoardPartNumber() == kModuleMapBoardPartNumber ? ref.array : 0;
        }
    }
    case kRemoteIoAppType: {
        RemoteRegRequest t = RemoteRegRequest::Channel(RemoteRequestKind::ChannelAppType, ref.array, ref.index);
        // 255 stands for no answer. It is not a transmitter-like type, so the second request then
        // carries -1 rather than the transmitter array.
        const uint8_t remoteType = AskRemote(ref.app, t) ? t.appType : 255;
        RemoteRegRequest m = RemoteRegRequest::Channel(RemoteRequestKind::ModuleType, ref.array, ref.index,
                                                       IsTransmitterLikeType(remoteType) ? kTransmitterAttributeArray : -1);
        // The range is tested before the cast, as a result above 255 would otherwise wrap to some
        // unrelated array number.
        if (!AskRemote(ref.app, m) || m.result < 0 || m.result > 255)
            return 0;
        return static_cast<uint8_t>(m.result);
    }
    default: return IsTransmitterLikeType(type) ? kTransmitterAttributeArray : 0;
    }
}

// Looks only at the first byte of the reference, the app number, so an unset reference is judged
// by whatever app that byte names.
bool IsAnalogSourceApp(uint32_t, const uint8_t* regRef)
{
    if (regRef == nullptr)
        return false;
    const uint8_t type = GetAppType(regRef[0]);
    return type == kTransmitterAppType || type == 100 || type == kLocalIoAppType;
}

bool HasChannelAttributes(const Register& ref)
{
    if (IsRegisterNull(&ref))
        return false;
    // The register type is tried first, so a remote app gets the module question only when the
    // type does not already settle it.
    return AppRegisterGetType(ref.app, ref.array, ref.index) == RegTypeAISTRUCT || IsIoModuleChannel(ref);
}

bool ReadChannelAttribute(const Register& ref, uint16_t attribute, float* value)
{
    // Attribute numbers must stay within the channel's block of 16 registers; 16 would already
    // address the next channel's block.
    if (value == nullptr || attribute == 0 || attribute > 15 || !HasChannelAttributes(ref))
        return false;
    const Register at{ref.app, GetChannelModuleType(ref), GetChannelAttributeIndex(ref, attribute)};
    float v = 0.0f;
    // Success is exactly the four bytes of a float. Reading into a local keeps the caller's value
    // intact on any other result.
    if (GetRegFloat(&v, &at) != 4)
        return false;
    *value = v;
    return true;
}

bool ReadChannelCalibrationPoint(const Register& ref, int point, float* value)
{
    // Point numbers are attribute numbers, so no mapping is needed. The range test keeps
    // attributes 6 to 15 from being read as calibration points.
    return point >= 1 && point <= 5 && ReadChannelAttribute(ref, static_cast<uint16_t>(point), value);
}

// ---- CtubeApp: input references --------------------------------------------------------------------------

Register CtubeApp::InputReference(uint8_t input)
{
    // The reference is returned by value, so callers can use it after the lock is gone. Without
    // the lock they get a default Register, the same as for an input above 2.
    OwnLock lock(this);
    if (!lock)
        return Register{};
    switch (input) {
    case 0: {
        // Input 0 has its reference in a block reached through GetInputRefBlock instead of a fixed
        // configuration field. It is untyped, hence the byte copy, and a null block leaves the
        // default reference.
        const void* block = GetInputRefBlock();
        Register r{};
        if (block != nullptr)
            std::memcpy(&r, block, sizeof r);
        return r;
    }
    case 1: return m_cfg.pressureInput;
    case 2: return m_cfg.temperatureInput;
    default: return Register{};
    }
}

// The answer is the input's own bit, not 1: input 0 gives 1, input 1 gives 2 and input 2 gives 4.
// Callers should test for nonzero.
uint8_t CtubeApp::InputIsLocalAnalog(uint8_t input)
{
    if (input > 2)
        return 0;
    const Register r = InputReference(input);
    return !IsRegisterNull(&r) && r.array == kLocalAnalogArray && GetAppType(r.app) == kLocalIoAppType
               ? static_cast<uint8_t>(1u << input)
               : 0;
}

// Same bit result as InputIsLocalAnalog. The two exclude each other for one reference, since each
// requires a different app type and array.
uint8_t CtubeApp::InputIsTransmitterChannel(uint8_t input)
{
    if (input > 2)
        return 0;
    const Register r = InputReference(input);
    return !IsRegisterNull(&r) && r.array == kTransmitterChannelArray && GetAppType(r.app) == kTransmitterAppType
               ? static_cast<uint8_t>(1u << input)
               : 0;
}

bool CtubeApp::ReadInputCalibrationPoint(const Register& ref, int point, float* value)
{
    // Another app's registers are read below, so the run's lock is given up entirely, including
    // holds of the callers. The returned count is needed to restore the same depth afterwards.
    const int holds = AccessUnlockAll(this, nullptr);
    const bool ok = ReadChannelCalibrationPoint(ref, point, value);
    AccessRelock(this, holds, nullptr);
    return ok;
}

// Works in three steps: copy the configuration under the lock, read the other apps without it,
// then fill in the option bytes. The caller should preset the record, because points that cannot
// be read keep their earlier contents.
void CtubeApp::GetInputCalibrationPoints(InputCalibrationRecord* out)
{
    if (out == nullptr)
        return;
    Register pressure{}, temperature{};
    uint8_t tail[3] = {};
    {
        // The inner scope ends this hold before the remote reads. If the lock is not obtained, the
        // record is left wholly untouched.
        OwnLock lock(this);
        if (!lock)
            return;
        pressure = m_cfg.pressureInput;
        temperature = m_cfg.temperatureInput;
        tail[0] = m_cfg.edition2013;
        tail[1] = m_cfg.byte542;
        tail[2] = m_cfg.calc.calcMethod;
    }
    // The scoped lock is already released here; this drops holds the caller may still have.
    const int holds = AccessUnlockAll(this, nullptr);
    if (HasChannelAttributes(pressure)) {
        float v = out->pressureLow;
        if (ReadChannelCalibrationPoint(pressure, 1, &v))
            out->pressureLow = v;
        v = out->pressureHigh;
        if (ReadChannelCalibrationPoint(pressure, 5, &v))
            out->pressureHigh = v;
    }
    if (HasChannelAttributes(temperature)) {
        // The record keeps points 1-4 in an array and point 5 in its own field, so all five are
        // gathered here first. Points that fail to read then keep the record's old value.
        float t[5];
        std::memcpy(t, out->temperature, sizeof out->temperature);
        t[4] = out->temperatureHigh;
        for (int i = 0; i < 5; ++i)
            ReadChannelCalibrationPoint(temperature, i + 1, &t[i]);
        // The copies are set from the gathered points even if no read succeeded, so they always
        // agree with points 1 and 5 of the same record.
        out->temperatureLowCopy = t[0];
        out->temperatureHighCopy = t[4];
        std::memcpy(out->temperature, t, sizeof out->temperature);
        out->temperatureHigh = t[4];
    }
    AccessRelock(this, holds, nullptr);
    out->option071 = tail[0];
    out->option072 = tail[1];
    out->calcMethod = tail[2];
}

void CtubeApp::GetTfInputRange(const Register* ref, InputRangeRecord* out)
{
    if (out == nullptr || ref == nullptr)
        return;
    // The reference is copied while the caller's holds still stand, since it may point into data
    // that can change once the lock is dropped.
    const Register r = *ref;
    const int holds = AccessUnlockAll(this, nullptr);
    if (HasChannelAttributes(r)) {
        ReadChannelCalibrationPoint(r, 1, &out->low);
        ReadChannelCalibrationPoint(r, 5, &out->high);
    }
    AccessRelock(this, holds, nullptr);
}

// ---- CtubeApp: unit records ------------------------------------------------------------------------------

namespace {

// The unit record of each input and the input it belongs to.
struct InputUnitRecord {
    // Index both into the caller's array of change flags and into the unit table.
    uint8_t record;
    uint8_t input;
};
// Temperature, primary, static pressure: the order the changes are taken in.
constexpr InputUnitRecord kInputUnitRecords[3] = {{5, 2}, {3, 0}, {2, 1}};

}  // namespace

// The flags are indexed by unit record number, so the array must reach at least index 5. Changed
// records are first handed to their inputs, then the set is saved and the run's own settings are
// recalculated. The last two steps run even when no flag is set.
int CtubeApp::UnitRecordsChanged(const uint8_t* changed)
{
    if (changed == nullptr)
        return 0;
    for (const InputUnitRecord& u : kInputUnitRecords) {
        if (changed[u.record] == 0)
            continue;
        if (InputIsLocalAnalog(u.input) != 0) {
            OwnLock lock(this);
            if (lock)
                UnitRecordChanged(u.record, m_unitTable);
        } else if (InputIsTransmitterChannel(u.input) != 0) {
            // Called without a scoped lock, because the push ends in a write to another app's
            // register.
            PushInputUnits(u.record, m_unitTable);
        }
    }
    SaveUnitSet(true);
    OwnLock lock(this);
    if (lock) {
        ApplyUnitSettings();
        UpdateAtmosphericPressure();
    }
    return 0;
}

// Here mode is the unit record number, and the switch must agree with kInputUnitRecords. Records
// that belong to no input are ignored.
void CtubeApp::PushInputUnits(int mode, UnitRecord* table)
{
    uint8_t input = 0;
    switch (mode) {
    case 3: input = 0; break;
    case 5: input = 2; break;
    case 2: input = 1; break;
    default: return;
    }
    if (InputIsTransmitterChannel(input) == 0)
        return;
    const Register target = InputReference(input);
    uint8_t bytes[5] = {};
    {
        OwnLock lock(this);
        if (!lock)
            return;
        // A table passed in replaces the run's own, but its length is judged by m_unitRecordCount,
        // so it must hold at least as many records.
        const UnitRecord* records = table != nullptr ? table : m_unitTable;
        if (records == nullptr || static_cast<uint16_t>(mode) >= m_unitRecordCount)
            return;
        // From the unit code on: code, modifiers and the two spare bytes.
        std::memcpy(bytes, reinterpret_cast<const uint8_t*>(&records[mode]) + offsetof(UnitRecord, unit), sizeof bytes);
    }
    // Sent from the local copy after the lock's scope has closed. The channel keeps its index;
    // only the array changes to the one that takes unit records.
    WriteOtherRegister(target.app, kTransmitterUnitArray, target.index, bytes, sizeof bytes);
}

uint16_t CtubeApp::SuUnitTableSize(uint16_t interfaceVersion, uint16_t count)
{
    // Interface versions up to 4 have a fixed table of 64 records whatever count says: a count of
    // 80 gives 64 for version 4 and 80 for version 5.
    return interfaceVersion <= 4 ? 64 : count;
}

uint16_t CtubeApp::SuUnitRecordCount(uint16_t interfaceVersion, uint16_t count)
{
    return SuUnitTableSize(interfaceVersion, count);
}

int CtubeApp::ConvertUnitsForGroup(uint16_t record, char* out65)
{
    if (out65 == nullptr)
        return 0;
    // 9999 is not a table index but a request for the pressure record with its gauge or absolute
    // distinction; all other numbers go straight to GetUnitText.
    if (record != 9999)
        return GetUnitText(record, out65);
    // The pressure record; a gauge pressure shows the gauge unit.
    constexpr uint16_t kPressureRecord = 2;
    constexpr uint8_t kGaugeUnit = 26;
    OwnLock lock(this);
    if (!lock || m_unitTable == nullptr || m_unitRecordCount <= kPressureRecord)
        return GetUnitText(kPressureRecord, out65);
    if ((m_cfg.optionBits & 0x02) == 0)
        return GetUnitText(kPressureRecord, out65);
    // The text is made from the table, so the gauge unit is put in for the length of one call. The
    // lock must stay held, and the old unit must be put back before any return, or the borrowed
    // code would remain in the table.
    const uint8_t kept = m_unitTable[kPressureRecord].unit;
    m_unitTable[kPressureRecord].unit = kGaugeUnit;
    const int n = GetUnitText(kPressureRecord, out65);
    m_unitTable[kPressureRecord].unit = kept;
    return n;
}

// Reads index, group and unit code in decimal and the modifiers in hexadecimal, each parted by one
// character of any kind. "5,1,12,81" sets record 5 to group 1, unit 12 and modifiers 0x81. Returns
// 7, the number of fields scanned, or 0 when nothing was stored.
int CtubeApp::ParseSuUnitRecord(const char* line, bool flag)
{
    if (line == nullptr)
        return 0;
    unsigned long index = 0, group = 0, code = 0, flags = 0;
    char s1 = 0, s2 = 0, s3 = 0;
    if (std::sscanf(line, "%lu%c%lu%c%lu%c%lx", &index, &s1, &group, &s2, &code, &s3, &flags) != 7)
        return 0;
    OwnLock lock(this);
    // Group is itself held to the table's range, like the index, before anything is written.
    if (!lock || m_unitTable == nullptr || index >= m_unitRecordCount || group >= m_unitRecordCount)
        return 0;
    UnitRecord& r = m_unitTable[index];
    r.index = static_cast<uint8_t>(index);
    r.group = static_cast<uint8_t>(group);
    r.unit = static_cast<uint8_t>(code);
    r.mods = static_cast<uint16_t>(flags);
    const uint8_t type = m_type;
    // Record 58 with flag clear is accepted for two more run types, 30 and 21. For every other
    // case only types 34 and 55 count.
    const bool accepted = (index == 58 && !flag) ? (type == 30 || type == 21 || type == 34 || type == 55)
                                                 : (type == 34 || type == 55);
    if (accepted) {
        // Drops bit 7 of the modifiers just stored, so 0x81 becomes 0x01. For run types not
        // accepted the bit stays as parsed, and the record is still kept.
        r.mods = static_cast<uint16_t>(r.mods & ~0x80u);
        // Type 21 gets here only through record 58 with flag clear, so no other line of a set-up
        // resets this register.
        if (type == 21) {
            const uint8_t zero = 0;
            RegisterSet(30, 0, &zero, RegAccess(1));
        }
    }
    return 7;
}

// The section is packed without gaps: two single bytes, two 4-byte values at offsets 2 and 6, then
// four more from offset 10. The last one, for register 32.15, starts at 22, so 26 bytes must be
// readable.
void CtubeApp::ApplySuSetupRecordRegisters(const uint8_t* section)
{
    if (section == nullptr)
        return;
    RegisterSet(0, 68, section + 0, RegAccess(1));
    RegisterSet(0, 69, section + 1, RegAccess(1));
    RegisterSet(3, 78, section + 2, RegAccess(4));
    RegisterSet(3, 4, section + 6, RegAccess(4));
    for (uint16_t i = 0; i < 4; ++i)
        RegisterSet(32, static_cast<uint16_t>(12 + i), section + 10 + 4 * i, RegAccess(4));
}

// ---- CtubeApp: outputs -----------------------------------------------------------------------------------

void CtubeApp::AccumulateOutputVolume(uint32_t output, double seconds)
{
    if (output > 1)
        return;
    const TubeOutputConfig& oc = m_cfg.output[output];
    TubeOutputState& st = m_state.output[output];
    // With bit 7 of the options clear the output is off for accumulation. Clearing the state keeps
    // an old remainder or pending pulse from appearing when the bit is set again.
    if ((oc.options & 0x80) == 0) {
        st.accumulatedVolume = 0.0f;
        st.pulseRequest = 0;
        return;
    }
    st.accumulatedVolume += static_cast<float>(m_outputRate * seconds);
    // A volume per pulse of 0 or below would ask for a pulse every call.
    if (oc.volumePerPulse > 0.0f && st.accumulatedVolume >= oc.volumePerPulse) {
        // The remainder is carried on so that no volume is lost: at 10 per pulse, 9 plus 4 makes
        // 13, asks for one pulse and leaves 3. One call asks for one pulse at most; a larger
        // surplus waits for the next calls.
        st.accumulatedVolume -= oc.volumePerPulse;
        st.pulseRequest = 1;
    }
}

// ---- CtubeApp: reset ------------------------------------------------------------------------------------

int CtubeApp::ResetLogsAndData()
{
    // Held to the end, so code that takes this lock never sees logs, statistics and totals half
    // reset.
    OwnLock lock(this);
    if (!lock)
        return 0;
    // The earlier value is kept and put back at the end, so a run that was already frozen stays
    // frozen after the reset.
    const uint8_t frozen = m_state.periodsFrozen;
    m_state.periodsFrozen = 1;
    {
        // The file thread writes no record of the old logs meanwhile.
        TubeLogFileGate& gate = LogFileGate(m_appNo);
        std::lock_guard<std::mutex> files(gate.lock);
        // Advanced while the gate is held, so a generation number noted before the reset no longer
        // matches once the queues and files are new.
        gate.generation.fetch_add(1);
        m_lprQue.Clear();
        m_dailyQue.Clear();
        // The old files must go before CreateLogFiles builds the new ones, and both happen under
        // the gate.
        for (const std::string* path : {&m_dprPath, &m_lprPath, &m_elrPath})
            FileDelete(path->c_str());
        CreateLogFiles();
    }
    std::memset(&m_state.results, 0, sizeof m_state.results);
    ResetIntervalStats();
    ResetPrevIntervalStats();
    ResetMinuteStats();
    ResetPrevMinuteStats();
    ResetCalcPeriodStats();
    ResetPrevCalcPeriodStats();
    ResetLogPeriodStats();
    ResetPrevLogPeriodStats();
    ResetDayStats();
    ResetPrevDayStats();
    m_state.dailySequence = 0;
    m_state.firstLogPeriodOfDay = 0;
    m_state.logPeriodSequence = 0;
    m_state.eventSequence = LargestSequence(m_cfg.eventCapacity);
    for (TubeOutputState& o : m_state.output) {
        o.accumulatedVolume = 0.0f;
        o.pulseRequest = 0;
    }
    std::memset(&m_totals, 0, sizeof m_totals);
    // A single clock reading serves all three times, so the log period and the day start at the
    // same second.
    const uint32_t now = GetFlowMeasurementClock()->LocalSeconds();
    m_state.openLogPeriodStart = now;
    m_state.lastDayTime = now;
    m_state.dayStartTime = now;
    m_state.closeRequest = 1;
    m_state.request02 = 1;
    ClearCalcBlocks();
    RefreshUnits();
    m_state.periodsFrozen = frozen;
    m_configChanged = 1;
    ResetTubeStats();
    return 1;
}

// ---- CtubeApp: flag-bit handlers -------------------------------------------------------------------------

int CtubeApp::SetFlagBits01(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // Block and offset of the register entry locate the byte, so one handler serves any entry with
    // this layout. A missing field or input gives 0 and changes nothing.
    uint8_t* field = FieldPtr(e.block, e.offset);
    if (field == nullptr || in == nullptr)
        return 0;
    // Only the two low bits are taken over: a field of 0xF4 written with 0x07 becomes 0xF7.
    const uint8_t v = *static_cast<const uint8_t*>(in);
    *field = static_cast<uint8_t>((*field & ~0x03u) | (v & 0x03u));
    return 1;
}

// Narrower than SetFlagBits01: bit 1 of the field survives. Writing 2 to a field of 0x07 clears
// bit 0 and gives 0x06, since only the value's lowest bit counts.
int CtubeApp::SetFlagBit0(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint8_t* field = FieldPtr(e.block, e.offset);
    if (field == nullptr || in == nullptr)
        return 0;
    const uint8_t v = *static_cast<const uint8_t*>(in);
    *field = static_cast<uint8_t>((*field & ~0x01u) | (v & 0x01u));
    return 1;
}

int CtubeApp::GetFlagBit1(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    const uint8_t* field = FieldPtr(e.block, e.offset);
    if (field == nullptr)
        return 0;
    // The bit is shifted down so that the register reads as 0 or 1, not 2; a field of 0x06 reads
    // as 1.
    const uint8_t v = static_cast<uint8_t>((*field >> 1) & 1u);
    return RegPut(out, a, &v, 1);
}

// Reads back what SetFlagBit0 stores, or the lower of the two bits of SetFlagBits01, when the
// entry names the same byte.
int CtubeApp::GetFlagBit0(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    const uint8_t* field = FieldPtr(e.block, e.offset);
    if (field == nullptr)
        return 0;
    const uint8_t v = static_cast<uint8_t>(*field & 1u);
    return RegPut(out, a, &v, 1);
}
