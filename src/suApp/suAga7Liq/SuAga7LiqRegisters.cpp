// Registers of the liquid meter run: bytes (35), floats (36), 32-bit values
// (38), register references (39), texts (50) and doubles (51), each field
// with its write rule and the event its write logs; the unit arrays of the
// selectable-units base; all others are the turbine run's.
#include <cmath>
#include <cstring>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

namespace {

using OwnLock = AppLockHold;

constexpr uint8_t kByteArray = 35, kFloatArray = 36, kWordArray = 38, kRefArray = 39, kTextArray = 50,
                  kDoubleArray = 51;
// Whole structures instead of single fields: 80, 81 and 82 can only be read, 90 can only be
// written.
constexpr uint8_t kDescriptorArray = 80, kCurrentValuesArray = 81, kSetupArray = 82, kDownloadArray = 90;

// Both ends belong to each range, so 214 and 234 count and 215 does not. These arrays are
// read-only floats of 4 bytes; RegisterSet refuses a write to them.
bool IsPastRecordArray(uint8_t array) { return (array >= 210 && array <= 214) || (array >= 230 && array <= 234); }

// The block a field's offset counts from. None has no block: LiquidRegisterGet would get a null
// pointer for it, so no table row may use it.
enum class Src : uint8_t { Cfg, State, Data, None };
// How the field is stored, not how it is sent. The array fixes the sent type, so an F64 row in the
// float table is narrowed when read.
enum class Kind : uint8_t { U8, F32, F64, U32 };

// One register of a table. The setters don't look at src or kind: SetLiquidByte stores one byte
// and SetLiquidFloat a 4-byte float, both into the configuration block. A writable row in kBytes
// must therefore be Cfg and U8, and one in kFloats Cfg and F32.
struct Field {
    uint16_t index;
    Src src;
    uint16_t offset;
    Kind kind;
    uint16_t event;  // 0: none
    // Checked by SetLiquidByte and SetLiquidFloat. For doubles it only describes:
    // LiquidRegisterSet names the writable indexes of array 51 itself, so a new writable double
    // needs code there as well.
    bool writable;
};

// The macros also reach into nested groups: DAT(day.mass) is 648 and DAT(day.iv) is 648 + 8 = 656,
// because the group starts with the mass.
#define CFG(f) static_cast<uint16_t>(offsetof(LiquidConfig, f))
#define ST(f) static_cast<uint16_t>(offsetof(LiquidCalcState, f))
#define DAT(f) static_cast<uint16_t>(offsetof(LiquidData, f))

// Bytes (35).
constexpr Field kBytes[] = {
    {0, Src::Cfg, CFG(MassMode), Kind::U8, 197, true},
    {1, Src::Data, DAT(massMode), Kind::U8, 0, false},
    {2, Src::Cfg, CFG(Commodity), Kind::U8, 686, true},
    {3, Src::Cfg, CFG(DensityEntered), Kind::U8, 687, true},
    {4, Src::Cfg, CFG(AlphaFromCommodity), Kind::U8, 688, true},
    {5, Src::Cfg, liqcfg::kSetting274, Kind::U8, 689, true},
    {6, Src::Cfg, CFG(DensityIsObserved), Kind::U8, 694, true},
    {7, Src::Cfg, CFG(CtlComputed), Kind::U8, 696, true},
    {8, Src::Cfg, CFG(CplComputed), Kind::U8, 697, true},
    {9, Src::Cfg, liqcfg::kSetting279, Kind::U8, 0, true},
    {10, Src::Cfg, CFG(CtlEnabled), Kind::U8, 701, true},
    {11, Src::Cfg, CFG(CplEnabled), Kind::U8, 702, true},
    {12, Src::Cfg, CFG(InputType), Kind::U8, 704, true},
    {13, Src::Cfg, CFG(DensityUnit), Kind::U8, 705, true},
    {14, Src::State, ST(PassStatus), Kind::U8, 0, false},
    {15, Src::State, ST(NotConverged), Kind::U8, 0, false},
    {16, Src::State, ST(CalcStatus), Kind::U8, 0, false},
    {17, Src::Cfg, liqcfg::kSetting333, Kind::U8, 717, true},
    {18, Src::Cfg, CFG(BaseTemperatureSelect), Kind::U8, 718, true},
    {19, Src::Cfg, CFG(SwFixed), Kind::U8, 719, true},
    {20, Src::Cfg, CFG(ExtendedRange), Kind::U8, 777, true},
    {21, Src::Cfg, liqcfg::kComponentPercentsRecorded, Kind::U8, 490, true},
    {22, Src::Cfg, liqcfg::kComponentVolumeSource, Kind::U8, 491, true},
    {23, Src::Cfg, liqcfg::kComponentVolumesRecorded, Kind::U8, 492, true},
    {49, Src::Cfg, liqcfg::kComponentSetting702, Kind::U8, 493, true},
    {76, Src::Cfg, liqcfg::kSw2Enabled, Kind::U8, 915, true},
    {77, Src::Cfg, liqcfg::kSw2Source, Kind::U8, 916, true},
    {78, Src::Cfg, liqcfg::kAuxInputEnabled, Kind::U8, 0, true},
    {79, Src::Cfg, liqcfg::kAuxAverageTime, Kind::U8, 0, true},
};

// Floats (36); doubles narrowed.
constexpr Field kFloats[] = {
    {0, Src::Data, DAT(lastMass), Kind::F64, 0, false},
    {1, Src::Data, DAT(lastIndicatedShown), Kind::F64, 0, false},
    {2, Src::Data, DAT(periodFactor), Kind::F32, 0, false},
    {3, Src::Data, DAT(periodFactor) + 4, Kind::F32, 0, false},
    {4, Src::Data, DAT(baseDensityOut), Kind::F32, 0, false},
    {5, Src::Data, DAT(flowingDensityOut), Kind::F32, 0, false},
    {7, Src::Data, DAT(day.mass), Kind::F64, 0, false},
    {8, Src::Data, DAT(prevDay.mass), Kind::F64, 0, false},
    {9, Src::Data, DAT(accumulated.mass), Kind::F64, 0, false},
    {12, Src::Cfg, CFG(PressFallbackHigh), Kind::F32, 644, true},
    {13, Src::Cfg, CFG(PressFallbackLow), Kind::F32, 645, true},
    {14, Src::Cfg, CFG(TempFallbackHigh), Kind::F32, 648, true},
    {15, Src::Cfg, CFG(TempFallbackLow), Kind::F32, 649, true},
    {18, Src::Data, DAT(dayTotalLatch), Kind::F64, 0, false},
    {19, Src::Data, DAT(prevDayMassSum), Kind::F64, 0, false},
    {20, Src::Cfg, CFG(AtmosphericPressure), Kind::F32, 690, true},
    {21, Src::Cfg, CFG(DensityForDisplay), Kind::F32, 0, false},
    {22, Src::Cfg, CFG(Alpha60), Kind::F32, 692, true},
    {23, Src::Cfg, liqcfg::kSwPercent, Kind::F32, 693, true},
    {24, Src::Cfg, CFG(FixedCtl), Kind::F32, 698, true},
    {25, Src::Cfg, CFG(FixedCpl), Kind::F32, 699, true},
    {26, Src::Data, DAT(lastIv), Kind::F64, 0, false},
    {27, Src::Data, DAT(lastIsv), Kind::F64, 0, false},
    {28, Src::Data, DAT(lastGsv), Kind::F64, 0, false},
    {29, Src::Data, DAT(lastNsv), Kind::F64, 0, false},
    {30, Src::Data, DAT(lastSw), Kind::F64, 0, false},
    {31, Src::Data, DAT(lastCsw), Kind::F64, 0, false},
    {33, Src::State, ST(Ctl), Kind::F64, 0, false},
    {34, Src::State, ST(Cpl), Kind::F64, 0, false},
    {35, Src::State, ST(Ctpl), Kind::F64, 0, false},
    {36, Src::State, ST(CompressibilityF), Kind::F64, 0, false},
    {37, Src::State, ST(Alpha60), Kind::F64, 0, false},
    {38, Src::State, ST(FlowingTemperature68), Kind::F64, 0, false},
    {39, Src::State, ST(FlowingTemperature), Kind::F64, 0, false},
    {40, Src::State, ST(BasePressurePsia), Kind::F32, 0, false},
    {41, Src::State, ST(BaseTemperatureF), Kind::F32, 0, false},
    {42, Src::Cfg, CFG(DensityValue), Kind::F32, 691, true},
    {43, Src::Cfg, liqcfg::kSetting305, Kind::F32, 706, true},
    {47, Src::Data, DAT(accumulated.iv), Kind::F64, 0, false},
    {48, Src::Data, DAT(accumulated.isv), Kind::F64, 0, false},
    {49, Src::Data, DAT(accumulated.gsv), Kind::F64, 0, false},
    {50, Src::Data, DAT(accumulated.nsv), Kind::F64, 0, false},
    {51, Src::Data, DAT(accumulated.sw), Kind::F64, 0, false},
    {52, Src::Data, DAT(day.iv), Kind::F64, 0, false},
    {53, Src::Data, DAT(day.isv), Kind::F64, 0, false},
    {54, Src::Data, DAT(day.gsv), Kind::F64, 0, false},
    {55, Src::Data, DAT(day.nsv), Kind::F64, 0, false},
    {56, Src::Data, DAT(day.sw), Kind::F64, 0, false},
    {57, Src::Data, DAT(prevDay.iv), Kind::F64, 0, false},
    {58, Src::Data, DAT(prevDay.isv), Kind::F64, 0, false},
    {59, Src::Data, DAT(prevDay.gsv), Kind::F64, 0, false},
    {60, Src::Data, DAT(prevDay.nsv), Kind::F64, 0, false},
    {61, Src::Data, DAT(prevDay.sw), Kind::F64, 0, false},
    {67, Src::State, ST(VaporPressure), Kind::F32, 0, false},
    {68, Src::State, ST(MeterFactor), Kind::F32, 0, false},
    {69, Src::State, ST(Setting305), Kind::F32, 0, false},
    {70, Src::Cfg, CFG(HighFlowLimit), Kind::F32, 0, true},
    {71, Src::Cfg, CFG(LowFlowLimit), Kind::F32, 0, true},
    {72, Src::Cfg, CFG(MassHighFlowLimit), Kind::F32, 0, true},
    {73, Src::Cfg, CFG(MassLowFlowLimit), Kind::F32, 0, true},
    {74, Src::State, 1292, Kind::F32, 0, false},
    {75, Src::State, 1296, Kind::F32, 0, false},
    {76, Src::State, ST(CompressA), Kind::F64, 0, false},
    {77, Src::State, ST(CompressB), Kind::F64, 0, false},
    {79, Src::Cfg, CFG(DensityFactor), Kind::F32, 792, true},
    {234, Src::Cfg, liqcfg::kSw2Percent, Kind::F32, 918, true},
    {235, Src::State, liqstate::kCsw2, Kind::F64, 0, false},
    {236, Src::Data, DAT(lastNet2), Kind::F64, 0, false},
    {237, Src::Data, DAT(net2Accumulated), Kind::F64, 0, false},
    {238, Src::Data, DAT(net2Day), Kind::F64, 0, false},
    {239, Src::Data, DAT(net2PrevDay), Kind::F64, 0, false},
    {244, Src::Data, DAT(lastGv), Kind::F64, 0, false},
    {245, Src::Data, DAT(gvDay), Kind::F64, 0, false},
    {246, Src::Data, DAT(gvPrevDay), Kind::F64, 0, false},
    {247, Src::Data, DAT(gvAccumulated), Kind::F64, 0, false},
};

// Doubles (51).
constexpr Field kDoubles[] = {
    {0, Src::Data, DAT(lastMass), Kind::F64, 0, false},
    {1, Src::Data, DAT(lastIndicatedShown), Kind::F64, 0, false},
    {2, Src::Data, DAT(day.mass), Kind::F64, 0, false},
    {3, Src::Data, DAT(prevDay.mass), Kind::F64, 0, false},
    {4, Src::Data, DAT(accumulated.mass), Kind::F64, 0, false},
    {7, Src::Data, DAT(dayTotalLatch), Kind::F64, 0, false},
    {8, Src::Data, DAT(prevDayMassSum), Kind::F64, 0, false},
    {9, Src::Data, DAT(lastIv), Kind::F64, 0, false},
    {10, Src::Data, DAT(lastIsv), Kind::F64, 0, false},
    {11, Src::Data, DAT(lastGsv), Kind::F64, 0, false},
    {12, Src::Data, DAT(lastNsv), Kind::F64, 0, false},
    {13, Src::Data, DAT(lastSw), Kind::F64, 0, false},
    {14, Src::Data, DAT(lastCsw), Kind::F64, 0, false},
    {15, Src::State, ST(Ctl), Kind::F64, 0, false},
    {16, Src::State, ST(Cpl), Kind::F64, 0, false},
    {17, Src::State, ST(Ctpl), Kind::F64, 0, false},
    {18, Src::State, ST(CompressibilityF), Kind::F64, 0, false},
    {19, Src::State, ST(Alpha60), Kind::F64, 0, false},
    {20, Src::Data, DAT(accumulated.nsv), Kind::F64, 0, false},
    {21, Src::Data, DAT(accumulated.sw), Kind::F64, 0, false},
    {22, Src::Data, DAT(day.iv), Kind::F64, 0, false},
    {23, Src::Data, DAT(day.isv), Kind::F64, 0, false},
    {24, Src::Data, DAT(day.gsv), Kind::F64, 0, false},
    {25, Src::Data, DAT(day.nsv), Kind::F64, 0, false},
    {26, Src::Data, DAT(day.sw), Kind::F64, 0, false},
    {27, Src::Data, DAT(prevDay.iv), Kind::F64, 0, false},
    {28, Src::Data, DAT(prevDay.isv), Kind::F64, 0, false},
    {29, Src::Data, DAT(prevDay.gsv), Kind::F64, 0, false},
    {30, Src::Data, DAT(prevDay.nsv), Kind::F64, 0, false},
    {31, Src::Data, DAT(prevDay.sw), Kind::F64, 0, false},
    {32, Src::State, ST(CompressA), Kind::F64, 0, false},
    {33, Src::State, ST(CompressB), Kind::F64, 0, false},
    {39, Src::State, liqstate::kBaseDensityOut, Kind::F64, 0, false},
    {40, Src::State, liqstate::kFlowingDensityOut, Kind::F64, 0, false},
    {41, Src::State, ST(FlowingTemperature68), Kind::F64, 0, false},
    {42, Src::State, ST(FlowingTemperature), Kind::F64, 0, false},
    {45, Src::State, liqstate::kCsw2, Kind::F64, 0, false},
    {46, Src::Data, DAT(lastNet2), Kind::F64, 0, false},
    {47, Src::Data, DAT(net2Accumulated), Kind::F64, 0, false},
    {48, Src::Data, DAT(net2Day), Kind::F64, 0, false},
    {49, Src::Data, DAT(net2PrevDay), Kind::F64, 0, false},
    {51, Src::Data, DAT(vpTestRd), Kind::F64, 0, true},
    {52, Src::Data, DAT(vpTestTemperature), Kind::F64, 0, true},
    {54, Src::Data, DAT(vpTestResult), Kind::F64, 0, false},
    {56, Src::Data, DAT(lastGv), Kind::F64, 0, false},
    {57, Src::Data, DAT(gvDay), Kind::F64, 0, false},
    {58, Src::Data, DAT(gvPrevDay), Kind::F64, 0, false},
    {59, Src::Data, DAT(gvAccumulated), Kind::F64, 0, false},
};

#undef CFG
#undef ST
#undef DAT

// Searches row by row, because the indexes have gaps and can't serve as subscripts. The first
// match wins, so a second row with the same index would never be reached. Null means only that the
// table lacks the index; LiquidRegisterGet then goes on to the computed ranges.
template <size_t N>
const Field* Find(const Field (&table)[N], uint16_t index)
{
    for (const Field& f : table)
        if (f.index == index)
            return &f;
    return nullptr;
}

// Reference registers (39) with their events.
constexpr struct {
    // The position in the list is the register index, so a new entry belongs at the end. For
    // example, 39.3 is the fourth row, SwRegister with event 720.
    uint16_t offset;
    // With 0, as for the additional input's register, a change is stored without an event.
    uint16_t event;
} kRefs[] = {
    {static_cast<uint16_t>(offsetof(LiquidConfig, DensityRegister)), 709},
    {static_cast<uint16_t>(offsetof(LiquidConfig, VolumeRegister)), 710},
    {static_cast<uint16_t>(offsetof(LiquidConfig, MassRegister)), 711},
    {static_cast<uint16_t>(offsetof(LiquidConfig, SwRegister)), 720},
    {liqcfg::kSw2Register, 917},
    {liqcfg::kAuxInputRegister, 0},
};

// Index ranges of the component tables.
constexpr uint16_t kSelectCopyFirst = 24, kSelectFlagFirst = 51;
// Each range holds 25 entries and the next begins right after it: 83-107, 108-132, 133-157,
// 158-182, 183-207. The component sums follow from 208. LiquidRegisterGet relies on this ascending
// order when it picks a range.
constexpr uint16_t kPercentFirst = 83, kInUseFirst = 108, kLogVolumeFirst = 133, kDayVolumeFirst = 158,
                   kPrevDayVolumeFirst = 183;

// Half-open test: with first = 83, index 107 is in and 108 already belongs to the next range.
bool In(uint16_t i, uint16_t first) { return i >= first && i < first + kLiqComponents; }

// 35.80-85: unit code of records 73, 74, 75, modifier of 75, code of 76,
// modifier of 76; events 920-925.
constexpr uint16_t kUnitCodeFirst = 80, kUnitCodeLast = 85;
// The caller must have checked that index lies in 80-85, as the subscript isn't tested here. Index
// 82 gives subscript 2 and 83 gives subscript 3, both record 75: the first addresses its unit
// code, the second its modifier.
uint16_t UnitCodeRecord(uint16_t index)
{
    constexpr uint16_t records[] = {73, 74, 75, 75, 76, 76};
    return records[index - kUnitCodeFirst];
}
bool UnitCodeIsModifier(uint16_t index) { return index == 83 || index == 85; }
// Records 73 and 75 belong to the volume register input (type 2), 74 and 76
// to the mass register input (type 3).
bool UnitCodeRecordInUse(uint16_t record, uint8_t inputType)
{
    // With any other input type neither pair counts as in use, and a changed unit code then queues
    // no old record.
    return (inputType == 2 && (record == 73 || record == 75)) || (inputType == 3 && (record == 74 || record == 76));
}

}  // namespace

// Own arrays are matched first, then past records, then unit arrays, and what is left goes to the
// turbine base. An array number handled here therefore hides the same number in the base. The
// three dispatchers below keep this order.
int CsuAga7LiqApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kByteArray: return RegTypeUCHAR;
    case kFloatArray: return RegTypeFLOAT;
    case kWordArray: return RegTypeULONG;
    case kRefArray: return RegTypeREGISTER;
    case kTextArray: return RegTypeSTRING;
    case kDoubleArray: return RegTypeDOUBLE;
    case kCurrentValuesArray: case kSetupArray: case kDownloadArray: return RegTypeSTRUCT;
    default:
        if (IsPastRecordArray(array))
            return RegTypeFLOAT;
        if (IsUnitArray(array))
            return UnitRegisterType(array);
        return Caga7App::RegisterType(array, index);
    }
}

// Gives the full size of one register. For the structures the answer depends on the approval mode
// at the time of the call, so a caller should not keep it across a change of mode.
int CsuAga7LiqApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case kByteArray: return 1;
    case kFloatArray: case kWordArray: case kRefArray: return 4;
    // The full buffer size. LiquidRegisterGet copies all 65 bytes out whatever the text's length,
    // so a reader must provide that much room.
    case kTextArray: return 65;
    case kDoubleArray: return 8;
    case kDescriptorArray: {
        const uint16_t count = SuUnitRecordCount(m_version, 77);
        // The smaller of the records held and the fixed maximum; the next step limits it again by
        // the count for this version. With a count of 80 and 77 records held, 5 x 77 = 385 bytes
        // follow the head.
        const uint16_t held = GetUnitRecordCount() < kUnitRecordCount ? GetUnitRecordCount() : kUnitRecordCount;
        return static_cast<int>(kLiqDescriptorHead + 5u * (count < held ? count : held));
    }
    case kCurrentValuesArray:
        return static_cast<int>(ApprovalMode() ? kLiqCurrentValuesApprovalSize : kLiqCurrentValuesSize);
    case kSetupArray: return static_cast<int>(ApprovalMode() ? kLiqSetupApprovalSize : kLiqSetupSize);
    case kDownloadArray: return static_cast<int>(ApprovalMode() ? kLiqDownloadApprovalSize : kLiqDownloadSize);
    default:
        if (IsPastRecordArray(array))
            return 4;
        if (IsUnitArray(array))
            return UnitRegisterSize(array);
        return Caga7App::RegisterSize(array, index);
    }
}

// Returns the number of bytes delivered, or 0 when the read is refused or the lock isn't obtained.
// The own, past-record and unit branches take the lock here; a call passed to the base is made
// without it.
int CsuAga7LiqApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case kByteArray: case kFloatArray: case kWordArray: case kRefArray: case kTextArray: case kDoubleArray: {
        // The lock lives until the end of the case block, so it covers the whole read, including
        // the evaluation of the returned value.
        OwnLock lock(this);
        return lock ? LiquidRegisterGet(array, index, out) : 0;
    }
    case kDescriptorArray: case kCurrentValuesArray: case kSetupArray: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        auto* o = static_cast<uint8_t*>(out);
        // The builders are given access.size along with the buffer, because these structures vary
        // in length with the mode and the number of unit records.
        return array == kDescriptorArray      ? BuildDescriptor(o, access.size)
               : array == kCurrentValuesArray ? BuildLiquidCurrentValues(o, access.size)
                                              : BuildLiquidSetup(o, access.size);
    }
    // A download can only be sent to the meter run, so there is nothing to read back.
    case kDownloadArray: return 0;
    default:
        if (IsPastRecordArray(array)) {
            OwnLock lock(this);
            return lock ? GetPastRecordField(array, index, out, access) : 0;
        }
        if (IsUnitArray(array)) {
            OwnLock lock(this);
            return lock ? UnitRegisterGet(array, index, out, access) : 0;
        }
        return Caga7App::RegisterGet(array, index, out, access);
    }
}

// Returns the number of bytes taken, or 0 when refused. For the own arrays the caller must supply
// the register's full width, since no length is passed to LiquidRegisterSet: 1, 4 or 8 bytes, and
// at least 23 for a text.
int CsuAga7LiqApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case kByteArray: case kFloatArray: case kWordArray: case kRefArray: case kTextArray: case kDoubleArray: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        const int n = LiquidRegisterSet(array, index, in);
        // Set after every accepted write, even when the value was the same or went to the state or
        // data block, as with the vapor pressure test inputs 51.51 and 51.52.
        if (n > 0)
            m_configChanged = 1;
        return n;
    }
    case kDownloadArray: {
        // The own protocol's download hands its buffer by address: only
        // from inside the process.
        if (access.FromHost() || access.size != sizeof(QxDownloadRequest))
            return 0;
        // The request carries just a pointer and a length. It is copied to a local to be
        // independent of the alignment of in; the bytes it points to stay with the caller and must
        // remain valid until this call returns.
        QxDownloadRequest d;
        std::memcpy(&d, in, sizeof d);
        if (d.bytes == nullptr)
            return 0;
        OwnLock lock(this);
        return lock ? ApplyLiquidDownload(d.bytes, d.length) : 0;
    }
    // These structures are built on each read, so a write has no target and is refused.
    case kDescriptorArray: case kCurrentValuesArray: case kSetupArray: return 0;
    default:
        if (IsPastRecordArray(array))
            return 0;
        if (IsUnitArray(array)) {
            OwnLock lock(this);
            if (!lock)
                return 0;
            // The tests after this call run from left to right: OnUnitOptionChange is asked only
            // once the write was accepted and only for the unit block array, so a refused write
            // neither saves nor refreshes units.
            const int n = UnitRegisterSet(array, index, in, access);
            // A new unit block may name other units for the flow input.
            if (n > 0 && array == kUnitBlockArray && OnUnitOptionChange()) {
                SaveUnitSet(false);
                RefreshUnits();
            }
            return n;
        }
        // Neither the lock nor m_configChanged is touched on this path.
        return Caga7App::RegisterSet(array, index, in, access);
    }
}

// RegisterGet calls this with the lock held. Each array tries its field table first and its
// computed indexes after that. The result is built in a local and copied with memcpy, so out needs
// no alignment, and it stays untouched when 0 is returned.
int CsuAga7LiqApp::LiquidRegisterGet(uint8_t array, uint16_t index, void* out)
{
    using namespace liqstate;
    const auto blockOf = [this](Src s) -> const uint8_t* {
        switch (s) {
        case Src::Cfg: return CfgBytes();
        case Src::State: return StateBytes();
        case Src::Data: return reinterpret_cast<const uint8_t*>(&m_ldata);
        default: return nullptr;
        }
    };
    // Carries each kind through a double, which holds a byte, a 32-bit integer and a float
    // exactly. Casting back to the stored type therefore loses nothing; only a stored double sent
    // as a float is rounded. Multi-byte fields go through LiqLoad because they lie in packed,
    // little-endian blocks.
    const auto value = [&](const Field& f) -> double {
        const uint8_t* b = blockOf(f.src);
        switch (f.kind) {
        case Kind::U8: return b[f.offset];
        case Kind::F32: return LiqLoad<float>(b, f.offset);
        case Kind::F64: return LiqLoad<double>(b, f.offset);
        case Kind::U32: return LiqLoad<uint32_t>(b, f.offset);
        }
        return 0.0;
    };
    switch (array) {
    case kByteArray: {
        uint8_t v = 0;
        if (const Field* f = Find(kBytes, index))
            v = static_cast<uint8_t>(value(*f));
        else if (In(index, kSelectCopyFirst))
            v = StateBytes()[kComponentSelectCopy + index - kSelectCopyFirst];
        else if (In(index, kSelectFlagFirst))
            v = CfgByte(static_cast<uint16_t>(liqcfg::kComponentSelected + index - kSelectFlagFirst));
        else if (index == 50)
            v = StateBytes()[kComponentApply];
        else if (index >= kUnitCodeFirst && index <= kUnitCodeLast) {
            // A record that can't be fetched refuses the read, so the host doesn't take a 0 for a
            // unit code.
            UnitRecord r{};
            if (!GetUnitRecord(UnitCodeRecord(index), &r))
                return 0;
            // Only the low five bits of the modifier are shown: mods of 0x63 reads as 0x03.
            v = UnitCodeIsModifier(index) ? static_cast<uint8_t>(r.mods & 0x1F) : r.unit;
        } else
            return 0;
        std::memcpy(out, &v, 1);
        return 1;
    }
    case kFloatArray: {
        float v = 0.0f;
        if (const Field* f = Find(kFloats, index)) {
            // A float holds whole numbers exactly only up to 16777216, so a larger total loses its
            // last digits here: 16777217 reads as 16777216. Register 51.4 gives the same
            // accumulated mass as 36.9 without that loss.
            v = static_cast<float>(value(*f));
        } else if (In(index, kPercentFirst)) {
            v = LiqLoad<float>(CfgBytes(), liqcfg::kComponentPercent + 4 * (index - kPercentFirst));
        } else if (In(index, kInUseFirst) || In(index, kLogVolumeFirst) || In(index, kDayVolumeFirst) ||
                   In(index, kPrevDayVolumeFirst)) {
            // The ranges adjoin and the condition above has placed index in one of them, so the
            // highest start not above index is the right one. For 36.160 that is 158; the table is
            // then kComponentDayVolume at 2092, and the value is read at 2092 + 4 x 2 = 2100.
            const uint16_t first = index >= kPrevDayVolumeFirst ? kPrevDayVolumeFirst
                                   : index >= kDayVolumeFirst   ? kDayVolumeFirst
                                   : index >= kLogVolumeFirst   ? kLogVolumeFirst
                                                                : kInUseFirst;
            const uint16_t at = first == kInUseFirst       ? kComponentInUse
                                : first == kLogVolumeFirst ? kComponentLogVolume
                                : first == kDayVolumeFirst ? kComponentDayVolume
                                                           : kComponentPrevDayVolume;
            v = LiqLoad<float>(StateBytes(), at + 4 * (index - first));
        } else if (index == 78) {
            v = static_cast<float>(m_lstate.FlowingPressure);
        } else if (index >= 62 && index <= 66) {
            // The order of this list is the register order: 62 is the IV rate and 66 the S&W rate.
            // The rates are stored per second and sent per hour, so 0.5 is read as 1800.
            const double r[5] = {m_ldata.rateIv, m_ldata.rateIsv, m_ldata.rateGsv, m_ldata.rateNsv, m_ldata.rateSw};
            v = static_cast<float>(r[index - 62] * 3600.0);
        } else if (index >= 214 && index <= 233) {
            // The 20 limits run from offset 828 for index 214 to 904 for index 233, which ends
            // just before kSw2Enabled at 908.
            v = LiqLoad<float>(CfgBytes(), liqcfg::kApprovalLimits + 4 * (index - 214));
        } else if (index >= 208 && index <= 213) {
            // Sums over the selected components, each rounded to 7 decimals.
            double sum = 0.0;
            for (int i = 0; i < kLiqComponents; ++i) {
                // Only a flag of exactly 1 counts as selected; with none selected the sum is 0.
                if (CfgByte(static_cast<uint16_t>(liqcfg::kComponentSelected + i)) != 1)
                    continue;
                float x = 0.0f;
                switch (index) {
                case 208: x = LiqLoad<float>(CfgBytes(), liqcfg::kComponentPercent + 4 * i); break;
                case 209: x = LiqLoad<float>(StateBytes(), kComponentInUse + 4 * i); break;
                case 210: x = LiqLoad<float>(StateBytes(), kComponentLogVolume + 4 * i); break;
                case 211: x = LiqLoad<float>(StateBytes(), kComponentDayVolume + 4 * i); break;
                case 212: x = LiqLoad<float>(StateBytes(), kComponentPrevDayVolume + 4 * i); break;
                // Index 213, the only one left in this range.
                default: x = m_calc.analysis[i]; break;
                }
                // The sum is kept as a double and narrowed once at the end, so the additions don't
                // pile up float rounding.
                sum += RoundDigits(7, x);
            }
            v = static_cast<float>(sum);
        } else {
            return 0;
        }
        std::memcpy(out, &v, 4);
        return 4;
    }
    case kWordArray: {
        uint32_t v = 0;
        if (index == 0)
            v = LiqLoad<uint32_t>(CfgBytes(), liqcfg::kSetting280);
        else if (index == 1)
            v = m_ldata.vpTestStatus;
        else
            return 0;
        std::memcpy(out, &v, 4);
        return 4;
    }
    case kRefArray:
        if (index >= sizeof kRefs / sizeof kRefs[0])
            return 0;
        // The reference goes out as its four stored bytes, without being resolved or checked.
        std::memcpy(out, CfgBytes() + kRefs[index].offset, 4);
        return 4;
    case kTextArray: {
        if (index > 1)
            return 0;
        // The zeroed buffer ends the text even when all 23 characters are used, so strlen below
        // stays inside it.
        char text[65] = {};
        std::memcpy(text, index == 0 ? m_liq.Text1 : m_liq.Text2, 23);
        std::memcpy(out, text, sizeof text);
        // Counts the text and its terminator, though 65 bytes were written: "ABC" returns 4.
        return static_cast<int>(std::strlen(text)) + 1;
    }
    case kDoubleArray: {
        double v = 0.0;
        if (const Field* f = Find(kDoubles, index))
            v = value(*f);
        else if (index == 43)
            v = m_running[0].value[0];
        else if (index == 55)
            v = m_atmosphericPsia;
        else if (index >= 34 && index <= 38) {
            // Same order and same hourly scaling as the float registers 62-66, here for 34-38.
            const double r[5] = {m_ldata.rateIv, m_ldata.rateIsv, m_ldata.rateGsv, m_ldata.rateNsv, m_ldata.rateSw};
            v = r[index - 34] * 3600.0;
        } else
            return 0;
        std::memcpy(out, &v, 8);
        return 8;
    }
    default: return 0;
    }
}

// Refusals and adjustments come first, then the old value is queued if needed, the byte stored,
// the event logged, and the follow-up work done. An unchanged value is also accepted and returns
// 1. Fields without a case below take any byte.
int CsuAga7LiqApp::SetLiquidByte(uint16_t index, uint8_t v)
{
    const Field* f = Find(kBytes, index);
    if (f == nullptr || !f->writable)
        return 0;
    uint8_t* at = CfgBytes() + f->offset;
    switch (index) {
    case 2:
        // The correction library knows commodities 0-8; another code would
        // select no method at all.
        if (v > kLiqLastCommodity)
            return 0;
        break;
    // An entered density goes with a factor of 1. SetLiquidFloat keeps to the same rule from its
    // side: while DensityEntered is set, a write to 36.79 stores 1. The reset logs no event of its
    // own.
    case 3:
        if (v != 0)
            m_liq.DensityFactor = 1.0f;
        break;
    // Switching the correction off sets its fixed factor to 1, which leaves a volume unchanged by
    // multiplication. A later write to 36.24 can still replace the factor. CPL below works the
    // same way with 36.25.
    case 10:
        if (v == 0)
            m_liq.FixedCtl = 1.0f;
        break;
    case 11:
        if (v == 0)
            m_liq.FixedCpl = 1.0f;
        break;
    case 13: {
        // The host writes a setting, but the field keeps the unit code: by the mapping given with
        // DensityUnitCodeOf, a written 99 is stored and read back as 1.
        const int code = DensityUnitCodeOf(v);
        if (code < 0)
            return 0;
        const uint8_t c = static_cast<uint8_t>(code);
        UnitRecord r{};
        const bool had = GetUnitRecord(kLiquidDensityInputRecord, &r);
        if (had && r.unit != c) {
            // Runs before the configuration byte is stored, so a refused code leaves both the
            // record and DensityUnit as they were.
            if (SetUnitCode(kLiquidDensityInputRecord, &c) == 0)
                return 0;
            // This method leaves DensityValue alone: its number is now taken in the new input
            // unit, and the display value is worked out again from it.
            m_liq.DensityForDisplay = static_cast<float>(
                DensityFromKgM3(m_run, kLiquidDensityOutputRecord, DensityToKgM3(m_run, kLiquidDensityInputRecord, m_liq.DensityValue)));
        }
        // From here on the comparison, the store and the event all work with the code instead of
        // the setting.
        v = c;
        break;
    }
    case 76:
    case 78:
        // Outside approval mode even a 0 is refused for these two switches.
        if (ApprovalMode() == 0 || v > 1)
            return 0;
        // The additional input is taken only with option byte 0.121 at 8.
        if (index == 78 && v == 1 && m_cfg.calc.optionByte != 8)
            return 0;
        break;
    case 77:
    case 79:
        if (v > 1)
            return 0;
        break;
    default: break;
    }
    // Kept because the store overwrites it and the steps below ask whether the value really
    // changed. QueueOldFieldValue must come before the store, since the list takes the field's
    // bytes as they stand at that moment.
    const uint8_t old = *at;
    // The running log period closes with the input it measured through.
    if ((index == 12 || index == 76) && old != v)
        QueueOldFieldValue(at, 1);
    *at = v;
    if (f->event != 0 && old != v)
        LogEvent(f->event, &old, &v, 1);
    if (index == 78 && old != v) {
        // The additional value's averages start again.
        m_avg[0].item[kAvgAux] = LiqAverage{};
        // Value, sum and weight go back to 0 together; a leftover weight would pull the new
        // average toward the old input. Only m_avg[0] is cleared.
        m_avg[0].item[kAvgAuxTime] = LiqAverage{};
    }
    // Comes after the store and only for a real change of the input type, so the unit options are
    // checked with the new type in place.
    if (index == 12 && old != v && OnUnitOptionChange()) {
        SaveUnitSet(false);
        RefreshUnits();
    }
    return 1;
}

// Queues a unit record as it was before a change that has already been made. The old contents are
// put back into the table for the length of the queueing call and then replaced by the new ones,
// so the caller must hold the lock or others could see the old unit.
void CsuAga7LiqApp::QueueOldUnitRecord(uint16_t record, const UnitRecord& before)
{
    if (m_unitTable == nullptr || record >= m_unitRecordCount)
        return;
    // The list takes a field's bytes as they are when it is queued.
    UnitRecord& slot = m_unitTable[record];
    // Must be a copy: slot is a reference, and the next step overwrites what it refers to.
    const UnitRecord after = slot;
    slot = before;
    // Passes the address of the table's own record, not that of before, which is only the caller's
    // local copy.
    QueueOldFieldValue(reinterpret_cast<uint8_t*>(&slot), sizeof slot);
    slot = after;
}

// Returns 4 for an accepted value, which may have been limited or replaced; a host that needs the
// stored number must read it back. The component percentages and approval limits are handled
// before the table because they have no rows in it.
int CsuAga7LiqApp::SetLiquidFloat(uint16_t index, float v)
{
    // The limits below wouldn't stop a NaN, because every comparison with it is false and it would
    // pass through as it is.
    if (!std::isfinite(v))
        return 0;
    if (In(index, kPercentFirst)) {
        const uint16_t at = static_cast<uint16_t>(liqcfg::kComponentPercent + 4 * (index - kPercentFirst));
        // Only a different value raises the changed flag, so a host that keeps sending the same
        // percentages doesn't start new work. The percentage is stored in the configuration, the
        // flag in the state.
        if (LiqLoad<float>(CfgBytes(), at) != v) {
            LiqStore(CfgBytes(), at, v);
            StateBytes()[liqstate::kComponentChanged] = 1;
        }
        return 4;
    }
    if (index >= 214 && index <= 233) {
        // Stored as received apart from the finite check, with no event.
        LiqStore(CfgBytes(), liqcfg::kApprovalLimits + 4 * (index - 214), v);
        return 4;
    }
    const Field* f = Find(kFloats, index);
    if (f == nullptr || !f->writable)
        return 0;
    switch (index) {
    case 42: {
        // Within the commodity's range, in kg/m3.
        const LiqDensityRange r = CommodityDensityRange(m_liq.Commodity);
        // Limiting in kg/m3 keeps low and high the right way round for units such as degrees API,
        // which fall as density rises. The value is converted back even when it was in range, so
        // its last digits may differ from those sent.
        double kg = DensityToKgM3(m_run, kLiquidDensityInputRecord, v);
        kg = kg < r.low ? r.low : (kg > r.high ? r.high : kg);
        v = static_cast<float>(DensityFromKgM3(m_run, kLiquidDensityInputRecord, kg));
        break;
    }
    // A percentage is limited, not refused: 120 is stored as 100 and -5 as 0.
    case 23: v = v < 0.0f ? 0.0f : (v > 100.0f ? 100.0f : v); break;
    case 79:
        // The write is accepted but stores 1, matching what SetLiquidByte does when DensityEntered
        // is switched on.
        if (m_liq.DensityEntered != 0)
            v = 1.0f;
        break;
    case 234:
        // While the second S&W is off only 0 is accepted; while it is on the value is limited to
        // 0-100.
        if (CfgByte(liqcfg::kSw2Enabled) != 0)
            v = v < 0.0f ? 0.0f : (v > 100.0f ? 100.0f : v);
        else if (v != 0.0f)
            return 0;
        break;
    default: break;
    }
    // Compared with v after the limits: writing 120 to a percentage that already stands at 100
    // logs nothing.
    const float old = LiqLoad<float>(CfgBytes(), f->offset);
    LiqStore(CfgBytes(), f->offset, v);
    if (f->event != 0 && old != v)
        LogEvent(f->event, &old, &v, 4);
    // Keeps register 36.21 in step with 36.42. It uses the limited v and expresses it in the unit
    // of the density output record.
    if (index == 42)
        m_liq.DensityForDisplay = static_cast<float>(
            DensityFromKgM3(m_run, kLiquidDensityOutputRecord, DensityToKgM3(m_run, kLiquidDensityInputRecord, v)));
    return 4;
}

// RegisterSet calls this with the lock held. Values are copied out of in with memcpy, so it needs
// no alignment. A return of 0 means refused.
int CsuAga7LiqApp::LiquidRegisterSet(uint8_t array, uint16_t index, const void* in)
{
    switch (array) {
    case kByteArray: {
        uint8_t v;
        std::memcpy(&v, in, 1);
        if (In(index, kSelectCopyFirst)) {
            // Writes the selection copy in the state, not the flags in the configuration. Those
            // are read at 35.51-75 and can't be written through this array; SetLiquidByte finds no
            // row for them.
            uint8_t& copy = StateBytes()[liqstate::kComponentSelectCopy + index - kSelectCopyFirst];
            if (copy != v) {
                copy = v;
                StateBytes()[liqstate::kComponentChanged] = 1;
            }
            return 1;
        }
        // Works as a trigger: the value sent is ignored, and even a 0 sets the flag to 1.
        if (index == 50) {
            StateBytes()[liqstate::kComponentApply] = 1;
            return 1;
        }
        if (index >= kUnitCodeFirst && index <= kUnitCodeLast) {
            const uint16_t rec = UnitCodeRecord(index);
            UnitRecord r{};
            if (!GetUnitRecord(rec, &r))
                return 0;
            // Old and new are both cut to the bits the register stands for, so the comparison
            // ignores the rest of mods. A modifier sent as 0x25 counts as 0x05.
            const uint8_t old = UnitCodeIsModifier(index) ? static_cast<uint8_t>(r.mods & 0x1F) : r.unit;
            const uint8_t now = UnitCodeIsModifier(index) ? static_cast<uint8_t>(v & 0x1F) : v;
            // The record of the register input in use: the running log
            // period closes in the unit it counted in.
            const UnitRecord before = r;
            // Decided before the setters run, while before still holds the record as it was.
            const bool inUse = UnitCodeRecordInUse(rec, m_liq.InputType) && old != now;
            int taken = 0;
            if (UnitCodeIsModifier(index)) {
                taken = SetModifierBits(rec, 0x1F, now, 1);
            } else {
                taken = SetUnitCode(rec, &v);
            }
            // A refused code ends here, with nothing queued and nothing logged.
            if (taken == 0)
                return 0;
            // By now the table holds the new unit, which is why QueueOldUnitRecord needs the
            // earlier copy.
            if (inUse)
                QueueOldUnitRecord(rec, before);
            // Index 83 gives 920 + 83 - 80 = 923. The event is logged for each accepted write,
            // also when the code stays the same.
            LogEvent(static_cast<uint16_t>(920 + index - kUnitCodeFirst), &old, &now, 1);
            return 1;
        }
        // Leaving source 0 for another keeps the component data; only a change away from a source
        // other than 0 clears it. SetLiquidByte has no refusal for index 22, so the clearing is
        // always followed by the new source being stored.
        if (index == 22 && v != CfgByte(liqcfg::kComponentVolumeSource) &&
            CfgByte(liqcfg::kComponentVolumeSource) != 0) {
            // Another source: what the components gathered means nothing now.
            using namespace liqstate;
            std::memset(CfgBytes() + liqcfg::kComponentPercent, 0, kLiqComponents * 4);
            std::memset(CfgBytes() + liqcfg::kComponentSelected, 0, kLiqComponents);
            std::memset(StateBytes() + kComponentSelectCopy, 0, kLiqComponents);
            // One sweep from offset 1892 up to 2321, 429 bytes. It covers the percentages in use,
            // the log, day and previous day volumes, the percentage sum and the day's selection,
            // so a field placed between these offsets would be cleared too.
            std::memset(StateBytes() + kComponentInUse, 0, kComponentSelectCopy - kComponentInUse);
            // The 25 sums take 100 bytes from 2348 and the extra 4 reach the log period count at
            // 2448. Sums and count must go together, because the day's average divides one by the
            // other.
            std::memset(StateBytes() + kComponentDayPercentSum, 0, kLiqComponents * 4 + 4);
            // Recording percentages and volumes is switched off directly, so events 490 and 492
            // aren't logged for it.
            CfgByte(liqcfg::kComponentPercentsRecorded) = 0;
            CfgByte(liqcfg::kComponentVolumesRecorded) = 0;
        }
        return SetLiquidByte(index, v);
    }
    case kFloatArray: {
        float v;
        std::memcpy(&v, in, 4);
        return SetLiquidFloat(index, v);
    }
    case kWordArray: {
        // 38.1, the status of the vapor pressure test, can only be read.
        if (index != 0)
            return 0;
        uint32_t v;
        std::memcpy(&v, in, 4);
        const uint32_t old = LiqLoad<uint32_t>(CfgBytes(), liqcfg::kSetting280);
        LiqStore(CfgBytes(), liqcfg::kSetting280, v);
        if (old != v)
            LogEvent(695, &old, &v, 4);
        return 4;
    }
    case kRefArray: {
        if (index >= sizeof kRefs / sizeof kRefs[0])
            return 0;
        uint8_t old[4];
        std::memcpy(old, CfgBytes() + kRefs[index].offset, 4);
        // Stored as four raw bytes; whether the reference leads to an existing register isn't
        // checked here.
        std::memcpy(CfgBytes() + kRefs[index].offset, in, 4);
        if (kRefs[index].event != 0 && std::memcmp(old, in, 4) != 0)
            LogEvent(kRefs[index].event, old, in, 4);
        return 4;
    }
    case kTextArray: {
        if (index > 1)
            return 0;
        char* field = index == 0 ? m_liq.Text1 : m_liq.Text2;
        char text[24] = {};
        // Takes at most 23 characters and leaves the 24th byte 0, so the stored text always ends.
        // All 24 bytes are compared below, so differing bytes behind the terminator also count as
        // a change.
        std::memcpy(text, in, 23);
        if (std::memcmp(field, text, sizeof text) != 0) {
            std::memcpy(field, text, sizeof text);
            LogEvent(index == 0 ? 703 : 716, nullptr, nullptr, 0);
        }
        // The register's full size, whatever the length of the text.
        return 65;
    }
    case kDoubleArray: {
        double v;
        std::memcpy(&v, in, 8);
        if (!std::isfinite(v))
            return 0;
        if (index == 43) {
            const float old = static_cast<float>(m_running[0].value[0]), now = static_cast<float>(v);
            // Sets the current total and its latched values alike, so a difference taken against a
            // latch starts at 0 instead of showing the jump. The event carries both totals
            // narrowed to floats.
            for (double& x : m_running[0].value)
                x = v;
            LogEvent(797, &old, &now, 4);
            return 8;
        }
        if (index == 51 || index == 52) {
            (index == 51 ? m_ldata.vpTestRd : m_ldata.vpTestTemperature) = v;
            return 8;
        }
        // Starts the vapor pressure test with the inputs last written to 51.51 and 51.52, so those
        // must be sent first. The result is then read at 51.54 and the status at 38.1. A value of
        // 0 or below is accepted but runs nothing, and the trigger value itself is not kept.
        if (index == 53) {
            if (v > 0.0) {
                double psia = 0.0;
                Tp15VaporPressure(m_run, m_ldata.vpTestTemperature, m_ldata.vpTestRd, &psia);
                m_ldata.vpTestResult = psia;
                // Status 0 means the result is a finite number, 1 that it is not; the result is
                // stored in both cases.
                m_ldata.vpTestStatus = std::isfinite(psia) ? 0u : 1u;
                m_ldata.vpTestTrigger = 0.0;
            }
            return 8;
        }
        return 0;
    }
    default: return 0;
    }
}
