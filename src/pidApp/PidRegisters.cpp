// Register arrays 249-254 of the PID control app and their write rules:
// a change answers the size and logs its event with the old and new value,
// a write of the current value answers the size and does nothing, a
// refused write answers 0 and changes nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "pidApp/PidApp.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"

namespace {

// Names for the values of a setting; the value is the row number, so the order of the rows must
// follow the numbering in PidConfig.
struct TextTable {
    const char* const* rows;
    uint32_t count;
};
const char* const kTypeRows[] = {"Primary Only", "Override Only", "Primary w/ Override"};
const char* const kOutputRows[] = {"Analog", "Digital"};
const char* const kReturnRows[] = {"Manual", "Automatic", "Retain", "Retain w/Output"};
const char* const kHoldRows[] = {"Disabled", "Zero", "Non Zero", "System Cal", "Tube"};
constexpr TextTable kTypes{kTypeRows, 3};
constexpr TextTable kOutputs{kOutputRows, 2};
constexpr TextTable kReturns{kReturnRows, 4};
constexpr TextTable kHolds{kHoldRows, 5};

// Writes the name of a value into a buffer of 65 bytes. A value past the table still gives a
// readable event text: 5 in a table of three rows becomes "5=?".
void RowText(const TextTable& t, uint32_t v, char* out65)
{
    if (v < t.count)
        std::snprintf(out65, 65, "%s", t.rows[v]);
    else
        std::snprintf(out65, 65, "%ld=?", static_cast<long>(v));
}

// Names a remote command for its event. SetByte stores only 0, 4, 22 or 23, but the ranges here
// also name the raw values it folds into 0 and 4; a value such as 3 comes out as "3=?".
void RemoteText(uint32_t v, char* out65)
{
    if (v <= 2)
        std::snprintf(out65, 65, "Remote Man");
    else if (v >= 4 && v <= 7)
        std::snprintf(out65, 65, "Remote Auto");
    else if (v == 22)
        std::snprintf(out65, 65, "Remote Open");
    else if (v == 23)
        std::snprintf(out65, 65, "Remote Close");
    else
        std::snprintf(out65, 65, "%ld=?", static_cast<long>(v));
}

// An address counts as set when one of its three parts is nonzero; all zero means that no register
// is configured.
bool IsSetReg(const Register& r)
{
    return r.app != 0 || r.array != 0 || r.index != 0;
}

// Compares the stored bits, not the numbers: a NaN written again equals itself and logs no second
// event, while 0.0 and -0.0 count as different.
bool SameBits(float a, float b)
{
    return std::memcmp(&a, &b, 4) == 0;
}

// How array 252 keeps a float: the block it lives in, where, and what its
// write does (one row serves the read and the write).
enum PidFloatBlock : uint8_t { kInCfg, kInPrimary, kInOverride, kInWarm };
enum PidFloatRule : uint8_t {
    kFloatLogged,  // a change logs its event and asks for a configuration write
    kFloatQuiet,   // a change asks for a configuration write, no event
    kFloatWarm,    // a change asks for a warm-data write
    kFloatRead,    // read only
};
// One float register: offset counts bytes from the start of the block that FloatBlock answers for
// block. The code matters only with kFloatLogged and is 0 in the other rows.
struct PidFloatRow {
    uint16_t index;
    uint8_t block;
    uint16_t offset;
    uint8_t rule;
    uint16_t code;
};
// Indexes 21 to 23, 26 and 27 have no row because GetFloat computes them. A new row is read and
// written without further code, so its rule decides whether a write is refused, logged or only
// stored.
constexpr PidFloatRow kFloatRows[] = {
    {0, kInCfg, offsetof(PidConfig, primarySetPoint), kFloatQuiet, 0},
    {1, kInPrimary, offsetof(PidBlock, deadBand), kFloatLogged, 40},
    {2, kInPrimary, offsetof(PidBlock, proportional), kFloatLogged, 41},
    {3, kInPrimary, offsetof(PidBlock, integral), kFloatLogged, 42},
    {4, kInPrimary, offsetof(PidBlock, derivative), kFloatLogged, 43},
    {5, kInCfg, offsetof(PidConfig, overrideSetPoint), kFloatQuiet, 0},
    {6, kInOverride, offsetof(PidBlock, deadBand), kFloatLogged, 60},
    {7, kInOverride, offsetof(PidBlock, proportional), kFloatLogged, 61},
    {8, kInOverride, offsetof(PidBlock, integral), kFloatLogged, 62},
    {9, kInOverride, offsetof(PidBlock, derivative), kFloatLogged, 63},
    {10, kInCfg, offsetof(PidConfig, primaryLow), kFloatLogged, 44},
    {11, kInCfg, offsetof(PidConfig, primaryHigh), kFloatLogged, 45},
    {12, kInCfg, offsetof(PidConfig, overrideLow), kFloatLogged, 64},
    {13, kInCfg, offsetof(PidConfig, overrideHigh), kFloatLogged, 65},
    {14, kInCfg, offsetof(PidConfig, primaryRamp), kFloatLogged, 46},
    {15, kInCfg, offsetof(PidConfig, overrideRamp), kFloatLogged, 66},
    {16, kInCfg, offsetof(PidConfig, outputLow), kFloatLogged, 17},
    {17, kInCfg, offsetof(PidConfig, outputHigh), kFloatLogged, 18},
    {18, kInCfg, offsetof(PidConfig, doGain), kFloatLogged, 23},
    {19, kInPrimary, offsetof(PidBlock, lastPv), kFloatRead, 0},
    {20, kInOverride, offsetof(PidBlock, lastPv), kFloatRead, 0},
    {28, kInCfg, offsetof(PidConfig, overrideThreshold), kFloatLogged, 30},
    {29, kInPrimary, offsetof(PidBlock, interval), kFloatLogged, 29},
    {30, kInPrimary, offsetof(PidBlock, scale), kFloatLogged, 49},
    {31, kInPrimary, offsetof(PidBlock, filter), kFloatLogged, 47},
    {32, kInPrimary, offsetof(PidBlock, deadBandFactor), kFloatLogged, 48},
    {33, kInOverride, offsetof(PidBlock, scale), kFloatLogged, 69},
    {34, kInOverride, offsetof(PidBlock, filter), kFloatLogged, 67},
    {35, kInOverride, offsetof(PidBlock, deadBandFactor), kFloatLogged, 68},
    {36, kInCfg, offsetof(PidConfig, zeroLimit), kFloatLogged, 10},
    {37, kInCfg, offsetof(PidConfig, shutdownForce), kFloatLogged, 28},
    {38, kInPrimary, offsetof(PidBlock, filtered), kFloatRead, 0},
    {39, kInOverride, offsetof(PidBlock, filtered), kFloatRead, 0},
    {40, kInPrimary, offsetof(PidBlock, lastError), kFloatRead, 0},
    {41, kInOverride, offsetof(PidBlock, lastError), kFloatRead, 0},
    {42, kInWarm, offsetof(PidWarmData, primaryOutput), kFloatRead, 0},
    {43, kInWarm, offsetof(PidWarmData, primaryPv), kFloatWarm, 0},
    {44, kInWarm, offsetof(PidWarmData, overridePv), kFloatWarm, 0},
    {45, kInWarm, offsetof(PidWarmData, overrideOutput), kFloatRead, 0},
};

const PidFloatRow* FloatRow(uint16_t index)
{
    return FindIndexRow(kFloatRows, index);
}

// Floats of array 252 with a rule of their own.
enum PidFloat : uint16_t {
    // Those from 21 to 27 are computed on a read. The others here have a row as well, and SetFloat
    // checks or adjusts their value before the row is applied.
    kFloatDeadBand = 1,
    kFloatDoGain = 18,
    kFloatPrimaryOutput = 21,
    kFloatOverrideOutput = 22,
    kFloatAppliedOutput = 23,
    kFloatPrimarySetPoint = 26,
    kFloatOverrideSetPoint = 27,
    kFloatInterval = 29,
    kFloatZeroLimit = 36,
    kFloatShutdownForce = 37,
};

// How a byte change is logged.
enum class ByteEvent { Bytes, Texts, YesNo };

// A byte setting of array 250 kept in the configuration: one row serves
// its read and its write.
struct PidByteRow {
    uint16_t index;
    uint16_t offset;  // in PidConfig
    uint16_t code;    // the change's event
    ByteEvent kind;
    // Must point to a table in a Texts row, where ChangeByte dereferences it; the other kinds
    // leave it null.
    const TextTable* texts;
    // Checked only in rows without flag, since a flag row turns its value into 0 or 1 instead of
    // refusing it.
    uint8_t max;  // the highest value taken
    bool flag;    // any nonzero value is stored as 1
};
// The fields named here must be single bytes, because reads and writes go through a byte pointer
// at the offset. The override type is 32 bits wide and is therefore handled apart. Row 26 stops at
// 2, which keeps "Retain w/Output" out of the hold mode although its text table has that name.
constexpr PidByteRow kByteRows[] = {
    {1, offsetof(PidConfig, controllerType), 25, ByteEvent::Texts, &kTypes, 2, false},
    {6, offsetof(PidConfig, outputType), 19, ByteEvent::Texts, &kOutputs, 1, true},
    {7, offsetof(PidConfig, resetMode), 13, ByteEvent::Texts, &kReturns, 3, false},
    {8, offsetof(PidConfig, manualTracking), 12, ByteEvent::YesNo, nullptr, 1, true},
    {9, offsetof(PidConfig, doModule), 24, ByteEvent::Bytes, nullptr, 7, false},
    {12, offsetof(PidConfig, shutdownEnable), 6, ByteEvent::YesNo, nullptr, 1, true},
    {17, offsetof(PidConfig, contractHour), 16, ByteEvent::Bytes, nullptr, 23, false},
    {18, offsetof(PidConfig, eventOverrideThreshold), 15, ByteEvent::Bytes, nullptr, 255, false},
    {20, offsetof(PidConfig, shutdownSlot), 7, ByteEvent::Bytes, nullptr, 254, false},
    {23, offsetof(PidConfig, holdTypePrimary), 50, ByteEvent::Texts, &kHolds, 4, false},
    {24, offsetof(PidConfig, holdTypeOverride), 70, ByteEvent::Bytes, nullptr, 4, false},
    {25, offsetof(PidConfig, shutdownMode), 9, ByteEvent::Texts, &kReturns, 3, false},
    {26, offsetof(PidConfig, holdMode), 14, ByteEvent::Texts, &kReturns, 2, false},
};

const PidByteRow* ByteRow(uint16_t index)
{
    return FindIndexRow(kByteRows, index);
}

// Bytes of array 250 with a rule of their own.
enum PidByte : uint16_t {
    // Indexes 6, 7, 9, 18 and 25 also have a row: SetByte applies their extra rule and then goes
    // on to the row, while the others here are handled completely in the switches.
    kByteInControl = 0,
    kByteControllerMode = 2,
    kBytePrimaryReverse = 3,
    kByteOverrideReverse = 4,
    kByteOverrideType = 5,
    kByteOutputType = 6,
    kByteResetMode = 7,
    kByteDoModule = 9,
    kByteBoard = 10,
    kByteState = 13,
    kByteLastMode = 15,
    kByteShutdownInput = 16,
    kByteEventOverrideThreshold = 18,
    kByteRemoteCommand = 19,
    kBytePrimaryHold = 21,
    kByteOverrideHold = 22,
    kByteShutdownMode = 25,
    kByteHoldValuePrimary = 27,
    kByteHoldValueOverride = 28,
    kByteLastSettled = 29,
};

}  // namespace

// ---- Types ---------------------------------------------------------------------------------------

int CpidApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kPidRawArray: return RegTypeInvalid;
    case kPidByteArray: return RegTypeUCHAR;
    case kPidLongArray: return RegTypeULONG;
    case kPidFloatArray: return RegTypeFLOAT;
    case kPidTextArray: return RegTypeSTRING;
    case kPidRegArray: return RegTypeREGISTER;
    default: return CoperApp::RegisterType(array, index);
    }
}

// Sizes in bytes. RegisterSet also uses them as the least buffer a caller must bring, so a size
// must not be smaller than what the write path reads.
int CpidApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case kPidRawArray: return 65;
    case kPidByteArray: return 1;
    case kPidLongArray: case kPidFloatArray: case kPidRegArray: return 4;
    case kPidTextArray: return 65;
    default: return CoperApp::RegisterSize(array, index);
    }
}

// ---- Reads ---------------------------------------------------------------------------------------

int CpidApp::GetByte(uint16_t index, void* out, const RegAccess& access)
{
    uint8_t v = 0;
    switch (index) {
    case kByteInControl: v = m_inControl; break;
    case kByteControllerMode: v = m_cfg.controllerMode; break;
    // The direction is not stored as a flag of its own here; it is derived from the sign of the
    // block, with 1 for a negative one.
    case kBytePrimaryReverse: v = PidBlockSign(m_blk[0]) < 0 ? 1 : 0; break;
    case kByteOverrideReverse: v = PidBlockSign(m_blk[1]) < 0 ? 1 : 0; break;
    case kByteOverrideType: v = static_cast<uint8_t>(m_cfg.overrideType); break;
    case kByteBoard: {
        const uint32_t board = GetBoardType();
        // Board type 4 reads as 0, type 7 as 2 and the remaining types as 1.
        v = board == 4 ? 0 : board == 7 ? 2 : 1;
        break;
    }
    case kByteState: v = m_state; break;
    case kByteLastMode: v = m_warm.lastMode; break;
    case kByteShutdownInput: v = m_warm.shutdownInput; break;
    case kByteRemoteCommand: v = m_warm.remoteCommand; break;
    case kBytePrimaryHold: v = m_warm.primaryHold; break;
    case kByteOverrideHold: v = m_warm.overrideHold; break;
    case kByteHoldValuePrimary: v = m_warm.holdValuePrimary; break;
    case kByteHoldValueOverride: v = m_warm.holdValueOverride; break;
    case kByteLastSettled: v = m_warm.lastSettled; break;
    default: {
        const PidByteRow* r = ByteRow(index);
        if (r == nullptr)
            return 0;
        v = reinterpret_cast<const uint8_t*>(&m_cfg)[r->offset];
        break;
    }
    }
    return RegPutValue(out, access, v);
}

int CpidApp::GetLong(uint16_t index, void* out, const RegAccess& access)
{
    uint32_t v = 0;
    // The thousands choose the field and the rest the event: 1005 is the code of event 5, 2005 its
    // time and 3005 its type. A type of -1 reads as 4294967295.
    if (index >= 1000 && index < 4000) {
        const uint32_t n = index % 1000;
        if (n >= m_eventCount)
            return 0;
        const PidEventRecord& e = m_events[n];
        v = index < 2000 ? e.code : index < 3000 ? e.time : static_cast<uint32_t>(e.type);
        return RegPutValue(out, access, v);
    }
    switch (index) {
    case 0: v = m_cfg.minControllerTime; break;
    case 1: v = m_cfg.doRest; break;
    case 2: v = m_cfg.doStepOff; break;
    // A negative pulse reads as its two's complement, -200 as 4294967096; SetLong turns it back
    // the same way.
    case 3: v = static_cast<uint32_t>(m_pulse); break;
    case 4: v = m_warm.takeOversToday; break;
    case 5: v = m_warm.takeOversYesterday; break;
    case 6: v = m_warm.overrideSecondsToday; break;
    case 7: v = m_warm.overrideSecondsYesterday; break;
    case 8: v = kPidEventCapacity; break;
    case 9: v = m_eventCount; break;
    case 17: v = m_cfg.spare; break;
    case 18: v = m_cycles; break;
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

// Answers the start of the block a float row lives in, as bytes, so that GetFloat and SetFloat can
// add the row's offset. A block value other than the first three means the warm data.
uint8_t* CpidApp::FloatBlock(uint8_t block)
{
    switch (block) {
    case kInCfg: return reinterpret_cast<uint8_t*>(&m_cfg);
    case kInPrimary: return reinterpret_cast<uint8_t*>(&m_blk[0]);
    case kInOverride: return reinterpret_cast<uint8_t*>(&m_blk[1]);
    default: return reinterpret_cast<uint8_t*>(&m_warm);
    }
}

int CpidApp::GetFloat(uint16_t index, void* out, const RegAccess& access)
{
    const PidBlock& p = m_blk[0];
    const PidBlock& o = m_blk[1];
    // Outputs are held in output units and shown in ms of pulse when the output is digital: 2.5
    // units with a doGain of 100 read as 250. An analog output is shown unscaled.
    const float gain = m_cfg.outputType == 1 ? m_cfg.doGain : 1.0f;
    const bool automatic = m_cfg.controllerMode != 0;
    float v = 0.0f;
    switch (index) {
    case kFloatPrimaryOutput: v = p.output * gain; break;
    case kFloatOverrideOutput: v = o.output * gain; break;
    case kFloatAppliedOutput: v = m_applied * gain; break;
    // In automatic this is the set point held by the loop block, in manual the configured one;
    // index 0 reads the configured one in both modes.
    case kFloatPrimarySetPoint: v = automatic ? p.setPoint : m_cfg.primarySetPoint; break;
    case kFloatOverrideSetPoint: v = automatic ? o.setPoint : m_cfg.overrideSetPoint; break;
    default: {
        const PidFloatRow* r = FloatRow(index);
        if (r == nullptr)
            return 0;
        // Copying the bytes avoids reading a float through a cast byte pointer, which would depend
        // on alignment and aliasing.
        std::memcpy(&v, FloatBlock(r->block) + r->offset, sizeof v);
        break;
    }
    }
    return RegPutValue(out, access, v);
}

int CpidApp::GetTextReg(uint16_t index, void* out, const RegAccess& access)
{
    char text[65] = {};
    // Here 1000 and up give the old value, 2000 and up the new value and 3000 and up the event's
    // description. An event of type -1 has no values, so its text stays empty from the
    // initialisation above.
    if (index >= 1000 && index < 4000) {
        const uint32_t n = index % 1000;
        if (n >= m_eventCount)
            return 0;
        const PidEventRecord& e = m_events[n];
        if (index >= 3000)
            PidEventText(e.code, text);
        else if (e.type >= 0)
            FormatRegValue(e.type, index < 2000 ? e.oldValue : e.newValue, text);
        return RegPut(out, access, text, sizeof text);
    }
    const char* field = nullptr;
    switch (index) {
    case 0: field = m_cfg.freeText; break;
    case 1: field = m_cfg.primaryUnits; break;
    case 2: field = m_cfg.overrideUnits; break;
    case 3: field = m_cfg.outputUnits; break;
    case 4: field = m_cfg.primaryTrend; break;
    case 5: field = m_cfg.overrideTrend; break;
    default: return 0;
    }
    // Only 64 bytes are taken, so the last byte of text stays 0 and the answer ends even when the
    // stored field is full.
    std::memcpy(text, field, 64);
    return RegPut(out, access, text, sizeof text);
}

int CpidApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Lower arrays go to the base class before this method takes the lock.
    if (array < kPidRawArray)
        return CoperApp::RegisterGet(array, index, out, access);
    if (out == nullptr)
        return 0;
    AppLockHold lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case kPidRawArray: {
        // Raw event values exist only from 1000 to 2999, old ones first and new ones after; an
        // event number at or past the count answers 0.
        if (index < 1000 || index >= 3000 || index % 1000 >= m_eventCount)
            return 0;
        const PidEventRecord& e = m_events[index % 1000];
        return RegPut(out, access, index < 2000 ? e.oldValue : e.newValue, 65);
    }
    case kPidByteArray: return GetByte(index, out, access);
    case kPidLongArray: return GetLong(index, out, access);
    case kPidFloatArray: return GetFloat(index, out, access);
    case kPidTextArray: return GetTextReg(index, out, access);
    case kPidRegArray: {
        // The position is the register index. SetRegisterField lists the same fields and must keep
        // the same order, or a write would land in another field than the read shows.
        const Register regs[6] = {m_cfg.primaryPv, m_cfg.overridePv,  m_cfg.analogOutput,
                                  m_cfg.chain,     m_cfg.holdPrimary, m_cfg.holdOverride};
        if (index >= 6)
            return 0;
        return RegPutValue(out, access, regs[index]);
    }
    default: return CoperApp::RegisterGet(array, index, out, access);
    }
}

// ---- Writes --------------------------------------------------------------------------------------

// A byte setting changed by a write: its event in its form, then the
// value; answers 1.
int CpidApp::ChangeByte(uint16_t code, int kind, const void* texts, uint8_t& field, uint8_t value)
{
    if (field == value)
        return 1;
    // The event is added before the field is assigned, since its old value is taken from the field
    // itself.
    if (static_cast<ByteEvent>(kind) == ByteEvent::Bytes) {
        AddEvent(code, RegTypeUCHAR, &field, &value, 1);
    } else if (static_cast<ByteEvent>(kind) == ByteEvent::YesNo) {
        AddTextEvent(code, field ? "Yes" : "No", value ? "Yes" : "No");
    } else {
        const TextTable& t = *static_cast<const TextTable*>(texts);
        char o[65], n[65];
        RowText(t, field, o);
        RowText(t, value, n);
        AddTextEvent(code, o, n);
    }
    field = value;
    m_cfgDirty = true;
    return 1;
}

// Values with a rule of their own are finished in the switch or leave it by break to go on to
// their row. The caller holds the lock and schedules the storing afterwards; here only the dirty
// marks are set.
int CpidApp::SetByte(uint16_t index, uint8_t v)
{
    const uint32_t board = GetBoardType();
    switch (index) {
    case kByteInControl:
        if (v > 1)
            return 0;
        // Neither logged nor marked for storing, unlike the settings below.
        m_inControl = v;
        return 1;
    case kByteControllerMode:
        // The mode can be switched only from the manual or automatic state; in another state the
        // write is refused, so it cannot interrupt what the controller is doing.
        if (m_state != kPidManual && m_state != kPidAutomatic)
            return 0;
        SetControllerState(v != 0 ? kPidAutomatic : kPidManual);
        return 1;
    case kByteOverrideType: {
        // The field is 32 bits wide while ChangeByte works on a byte, so a copy is changed and
        // written back. A nonzero value counts as 1.
        uint8_t t = static_cast<uint8_t>(m_cfg.overrideType);
        const int r = ChangeByte(11, static_cast<int>(ByteEvent::Bytes), nullptr, t, v != 0 ? 1 : 0);
        m_cfg.overrideType = t;
        return r;
    }
    case kByteOutputType:
        // On board type 4 the write is answered as done, but the output type stays as it is.
        if (board == 4)
            return 1;
        break;
    case kByteDoModule:
        if (board == 4 || board == 5)
            return 0;
        // The serving I/O app is looked up again once the lock is released.
        if (v <= 7)
            m_ioLookup = true;
        break;
    case kByteShutdownInput:
        // The input can be written only while no shutdown slot is configured.
        if (m_cfg.shutdownSlot != 0)
            return 0;
        if (m_warm.shutdownInput != v) {
            m_warm.shutdownInput = v;
            m_warmDirty = true;
        }
        return 1;
    case kByteEventOverrideThreshold:
        // The row knows only an upper limit, so 0 has to be refused here.
        if (v < 1)
            return 0;
        break;
    case kByteRemoteCommand: {
        uint8_t c;
        // Commands are folded to the four stored values: 0 to 2 become 0, 4 to 7 become 4, and 22
        // and 23 stay. Others, such as 3 or 8, are refused before anything is touched.
        if (v <= 2)
            c = 0;
        else if (v >= 4 && v <= 7)
            c = 4;
        else if (v == 22 || v == 23)
            c = v;
        else
            return 0;
        if (c != m_warm.remoteCommand) {
            char o[65], n[65];
            RemoteText(m_warm.remoteCommand, o);
            RemoteText(c, n);
            AddTextEvent(5, o, n);
            m_warm.remoteCommand = c;
            m_warmDirty = true;
        }
        // A command is an action: given again it is applied again.
        m_remotePending = true;
        return 1;
    }
    case kByteHoldValuePrimary:
    case kByteHoldValueOverride: {
        // With a hold register configured the value cannot be written from outside; only an unset
        // address leaves it open to a write.
        if (IsSetReg(index == kByteHoldValuePrimary ? m_cfg.holdPrimary : m_cfg.holdOverride))
            return 0;
        uint8_t& f = index == kByteHoldValuePrimary ? m_warm.holdValuePrimary : m_warm.holdValueOverride;
        if (f != v) {
            f = v;
            m_warmDirty = true;
        }
        return 1;
    }
    default: break;
    }
    const PidByteRow* r = ByteRow(index);
    if (r == nullptr)
        return 0;
    // A flag row takes 5 as 1, while a row without flag refuses a value above its maximum.
    if (r->flag)
        v = v != 0 ? 1 : 0;
    else if (v > r->max)
        return 0;
    // Retain w/Output needs the analog output; both modes keep the rest.
    if (v == 3 && ((index == kByteResetMode && m_cfg.outputType == 1) || index == kByteShutdownMode))
        v = 2;
    uint8_t& field = reinterpret_cast<uint8_t*>(&m_cfg)[r->offset];
    return ChangeByte(r->code, static_cast<int>(r->kind), r->texts, field, v);
}

int CpidApp::SetLong(uint16_t index, uint32_t v)
{
    // Compares the value after its limit was applied: writing 5 to a rest time that is already 20
    // changes nothing and logs nothing. The event comes first because it needs the old value.
    auto change = [this](uint32_t& field, uint32_t value, uint32_t code) {
        if (field != value) {
            AddU32Event(code, field, value);
            field = value;
            m_cfgDirty = true;
        }
        return 4;
    };
    switch (index) {
    // Values that are too small are raised, not refused: a minimum time of 0 is stored as 1, and a
    // rest of 5 as 20 in the next case.
    case 0: return change(m_cfg.minControllerTime, v == 0 ? 1 : v, 27);
    case 1: return change(m_cfg.doRest, v < 20 ? 20 : v, 22);
    case 2: return change(m_cfg.doStepOff, v, 21);
    case 3:
        // A manual jog: the driver takes at most 65535 ms either way.
        if (m_cfg.controllerMode == 0 && m_doRunning.load()) {
            m_pulse = std::clamp(static_cast<int32_t>(v), -kDoRequestMax, kDoRequestMax);
            WakeDigitalOutput();
        }
        return 4;
    case 17:
        // Stored without an event, unlike the three settings above.
        if (m_cfg.spare != v) {
            m_cfg.spare = v;
            m_cfgDirty = true;
        }
        return 4;
    default: return 0;
    }
}

// The switch checks or adjusts special values, then the row says where the value goes and what
// follows from a change. Only the applied output is completed inside the switch, as it has no row.
int CpidApp::SetFloat(uint16_t index, float v)
{
    switch (index) {
    // A negative dead band is stored as its magnitude, -0.5 as 0.5.
    case kFloatDeadBand: v = std::fabs(v); break;
    case kFloatDoGain:
        // Written as a negation so that a NaN is refused together with zero and negative values.
        if (!(v > 0.0f))
            return 0;
        break;
    case kFloatAppliedOutput: {
        // The applied output can be set by hand only in manual mode.
        if (m_cfg.controllerMode != 0)
            return 0;
        float stored = v;
        // The inverse of the scaling in GetFloat: 250 ms with a doGain of 100 is kept as 2.5
        // units. The test for zero avoids a division by zero.
        if (m_cfg.outputType == 1 && m_cfg.doGain != 0.0f)
            stored = v / m_cfg.doGain;
        if (!SameBits(m_applied, stored)) {
            AddEvent(20, RegTypeFLOAT, &m_applied, &stored, 4);
            m_applied = stored;
        }
        return 4;
    }
    case kFloatInterval:
        // The allowed value is what gets compared and logged below, not the one written. The
        // second block is set directly, so the change leaves one event, that of the primary row.
        v = PidIntervalAllowed(v);
        m_blk[1].interval = v;  // both loops run at one interval
        break;
    case kFloatZeroLimit:
    case kFloatShutdownForce:
        // A negative value is ignored but still answered with the size, so the caller does not see
        // a refusal.
        if (v < 0.0f)
            return 4;
        break;
    default: break;
    }
    const PidFloatRow* r = FloatRow(index);
    if (r == nullptr || r->rule == kFloatRead)
        return 0;
    uint8_t* field = FloatBlock(r->block) + r->offset;
    float old = 0.0f;
    std::memcpy(&old, field, sizeof old);
    if (SameBits(old, v))
        return 4;
    if (r->rule == kFloatLogged)
        AddEvent(r->code, RegTypeFLOAT, &old, &v, 4);
    std::memcpy(field, &v, sizeof v);
    // Loop block values are marked with the configuration, because both blocks are stored in the
    // configuration file.
    if (r->rule == kFloatWarm)
        m_warmDirty = true;
    else
        m_cfgDirty = true;
    return 4;
}

// Reads 64 bytes from the input whatever the text's length; RegisterSet has made sure that the
// buffer holds at least 65.
int CpidApp::SetTextReg(uint16_t index, const char* in)
{
    char text[65];
    std::memcpy(text, in, 64);
    // A text without its NUL ends at 64 characters.
    text[64] = 0;
    char* field = nullptr;
    uint32_t code = 0;
    switch (index) {
    // The free text keeps code 0 and so changes without an event.
    case 0: field = m_cfg.freeText; break;
    case 1: field = m_cfg.primaryUnits; code = 88; break;
    case 2: field = m_cfg.overrideUnits; code = 89; break;
    case 3: field = m_cfg.outputUnits; code = 90; break;
    case 4: field = m_cfg.primaryTrend; code = 92; break;
    case 5: field = m_cfg.overrideTrend; code = 93; break;
    default: return 0;
    }
    // All 65 bytes are compared, so a difference behind the NUL also counts as a change.
    if (std::memcmp(field, text, 65) == 0)
        return 65;
    if (code != 0)
        AddEvent(code, RegTypeSTRING, field, text, 65);
    std::memcpy(field, text, 65);
    m_cfgDirty = true;
    return 65;
}

// The index must be below 6, which RegisterSet checks; it selects the field without a further test
// here.
int CpidApp::SetRegisterField(uint16_t index, Register r)
{
    Register* fields[6] = {&m_cfg.primaryPv, &m_cfg.overridePv,  &m_cfg.analogOutput,
                           &m_cfg.chain,     &m_cfg.holdPrimary, &m_cfg.holdOverride};
    Register& f = *fields[index];
    if (std::memcmp(&f, &r, sizeof r) == 0)
        return 4;
    // The event code follows the index, 80 for the primary input up to 85 for the override hold,
    // so the order of the fields also fixes the codes.
    AddEvent(80 + index, RegTypeREGISTER, &f, &r, 4);
    f = r;
    m_cfgDirty = true;
    return 4;
}

// Register addresses take a path of their own, since they are tried out before the change. The
// other arrays are changed under the lock by the Set method of their type, and a new module number
// is followed by a lookup after that lock has been given up.
int CpidApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < kPidRawArray)
        return CoperApp::RegisterSet(array, index, in, access);
    if (in == nullptr)
        return 0;
    const int size = RegisterSize(array, index);
    // A buffer shorter than the register is refused, as the code below reads the full size from
    // it. The raw array skips this test and is refused in the switch.
    if (array != kPidRawArray && access.size < static_cast<uint32_t>(size))
        return 0;
    if (array == kPidRegArray) {
        if (index >= 6)
            return 0;
        const Register r = ValueAt<Register>(in);
        // The address must be readable; an all-zero one switches the input off.
        bool readable = true;
        if (IsSetReg(r)) {
            // The trial read may reach into another app, so this app's lock is released for its
            // duration and taken afterwards for the change.
            AppLockReleased released(this);
            RegValueBuf buf{};
            readable = GetRegRaw(&r, buf) != -1;
        }
        AppLockHold lock(this);
        if (!lock)
            return 0;
        if (!readable) {
            const uint32_t bad = 31 + index;
            // A refusal is logged only when the newest event does not have the same code, so a
            // client that keeps retrying cannot fill the log. Index 2, for example, uses code 33.
            if (m_eventCount == 0 || m_events[0].code != bad) {
                AddEvent(bad, RegTypeREGISTER, &r, &r, 4);
                ScheduleIfDirty();
            }
            return 0;
        }
        const int n = SetRegisterField(index, r);
        ScheduleIfDirty();
        return n;
    }
    // These carry the result and the lookup request out of the locked block below.
    int n = 0;
    uint8_t module = 0;
    bool lookup = false;
    {
        AppLockHold lock(this);
        if (!lock)
            return 0;
        switch (array) {
        case kPidByteArray: n = SetByte(index, ValueAt<uint8_t>(in)); break;
        case kPidLongArray: n = SetLong(index, ValueAt<uint32_t>(in)); break;
        case kPidFloatArray: n = SetFloat(index, ValueAt<float>(in)); break;
        case kPidTextArray: n = SetTextReg(index, static_cast<const char*>(in)); break;
        default: return 0;
        }
        if (n > 0)
            ScheduleIfDirty();
        // The mark is taken and cleared under the lock, so one write of the module number leads to
        // one lookup. The module is copied as well, because the field may change once the lock is
        // gone.
        lookup = m_ioLookup;
        m_ioLookup = false;
        module = m_cfg.doModule;
    }
    if (lookup) {
        // Registers of other apps are read without this app's lock held.
        uint8_t slot = 0;
        {
            AppLockReleased released(this);
            slot = FindIoAppForModule(module);
        }
        AppLockHold lock(this);
        // Another write may have changed the module during the lookup: if 3 was looked up and the
        // setting is now 5, the slot found for 3 is not stored.
        if (lock && m_cfg.doModule == module)
            m_ioSlot = slot;
    }
    return n;
}
