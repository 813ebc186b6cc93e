// CSUCoriolisApp: the registers the class serves itself, the unit texts of
// array 8, the host records 'Q' (81) and 'R' (82), the setup download (90)
// and the log descriptor (80). Everything else goes to the meter-run base.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <atomic>

#include "cnvrtApp/Cnvrt.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"
#include "suApp/suCoriolis/SuCoriolisKFactor.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "qxCommon/ByteHelpers.h"

using tubelock::OwnLock;

namespace {

// Offset of an unnamed float in SuCoriolisConfig, at the start of reserved32. Register 7.17 and
// the 'Q' and 'R' records reach it through this offset, so it has to stay at 32.
constexpr size_t kCfgBaseFactor = 32;
constexpr uint16_t kKFactorUnitRecord = 58;
constexpr uint16_t kPulseFirstBit = 0x0080;

// Multiplier of the flow limits by the uncorrected-volume unit index (6.2).
float LimitMultiplier(uint8_t unit)
{
    // Indices 0 to 6 give the power of ten of the entries in kUncorrectedUnits, so a limit of 5
    // entered in MACF (index 3) becomes 5000. Index 7 repeats ACF and takes the default of 1.
    switch (unit) {
    case 1: case 12: return 10.0f;
    case 2: case 13: return 100.0f;
    case 3: case 14: return 1000.0f;
    case 4: return 1.0e4f;
    case 5: return 1.0e5f;
    case 6: return 1.0e6f;
    case 8: return 0.001f;
    case 9: return 0.01f;
    case 10: return 0.1f;
    default: return 1.0f;
    }
}

// Eight entries cover the full range of a 3-bit index; the last repeats the plain unit so that 7
// does not read past the table.
constexpr const char* kCorrectedUnits[8] = {"SCF", "DSCF", "CSCF", "MSCF", "DMSCF", "CMSCF", "MMSCF", "SCF"};
constexpr const char* kUncorrectedUnits[8] = {"ACF", "DACF", "CACF", "MACF", "DMACF", "CMACF", "MMACF", "ACF"};
constexpr const char* kTimeBases[3] = {"/Hour", "/Day", "/Period"};

// Bytes of the setup record ('R') and of the download (array 90) that carry
// one alarm-enable bit each: {offset, bit}.
struct BitByte {
    uint16_t offset;
    uint8_t bit;
};
// The gap at 148 to 151 is the float volume per pulse of the first output; the second table leaves
// 263 to 266 free for the same reason.
constexpr BitByte kSetupWord1Bits[] = {{141, 0}, {142, 3}, {143, 4}, {144, 1}, {145, 2},  {146, 5},
                                       {147, 7}, {152, 6}, {252, 8}, {253, 9}, {254, 10}, {255, 11}};
constexpr BitByte kSetupWord2Bits[] = {{256, 0}, {257, 1}, {258, 2}, {259, 3}, {260, 4},  {261, 5},
                                       {267, 6}, {262, 7}, {268, 8}, {269, 9}, {270, 10}, {271, 11}};
// The download has no byte for bits 1 and 2 of either word, so ApplySetupRecord leaves them as
// they were. Offsets 113 to 116 and 222 to 225 carry the volumes per pulse.
constexpr BitByte kDownloadWord1Bits[] = {{106, 0}, {111, 5}, {117, 6}, {107, 3}, {108, 4},
                                          {211, 8}, {212, 9}, {213, 10}, {214, 11}, {112, 7}};
constexpr BitByte kDownloadWord2Bits[] = {{215, 0}, {220, 5}, {226, 6}, {218, 3}, {219, 4},
                                          {227, 8}, {228, 9}, {229, 10}, {230, 11}, {221, 7}};

// Feature bits of the descriptor word at 19 and the field letters of the
// records' flow places.
constexpr uint32_t kDescriptorBase = (1u << 27) | (1u << 5);
constexpr uint32_t kDescriptorEnergyFromMass = 1u << 30;
constexpr uint32_t kDescriptorGaugeInput = 1u << 29;
constexpr uint32_t kDescriptorGaugeRecords = 1u << 28;
constexpr uint8_t kFieldVolume = '.';
constexpr uint8_t kFieldMass = 'M';

// Written without a lock by every run: the last writer wins.
std::atomic<uint16_t> g_kFactorMods{0x0060};

// Arrays 210 to 213 read log-period records and 230 to 233 daily ones. GetPastRecordField relies
// on this test, since it indexes a four-entry table with the array number.
bool IsPastRecordArray(uint8_t array) { return (array >= 210 && array <= 213) || (array >= 230 && array <= 233); }

template <typename T>
T In(const void* p)
{
    return LoadLe<T>(p);
}

template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}

template <typename T>
T At(const uint8_t* p, size_t offset)
{
    return LoadLe<T>(p, offset);
}

}  // namespace

// The unit byte packs three indices: bits 0 to 1 the time base, 2 to 4 the corrected unit, 5 to 7
// the uncorrected unit. For 0x6C these are 0, 3 and 3, so index 0 gives MSCF/Hour, 1 MSCF, 2
// MACF/Hour and 3 MACF; an index above 3 gives an empty text. out65 must have room for 65 bytes.
void CSUCoriolisApp::UnitText(uint8_t unitByte, uint16_t index, char* out65)
{
    out65[0] = 0;
    const uint8_t corrected = (unitByte >> 2) & 7, uncorrected = (unitByte >> 5) & 7, time = unitByte & 3;
    // A time base index of 3 names no text.
    const char* timeText = time < 3 ? kTimeBases[time] : "";
    switch (index) {
    case 0: std::snprintf(out65, 65, "%s%s", kCorrectedUnits[corrected], timeText); break;
    case 1: std::snprintf(out65, 65, "%s", kCorrectedUnits[corrected]); break;
    case 2: std::snprintf(out65, 65, "%s%s", kUncorrectedUnits[uncorrected], timeText); break;
    case 3: std::snprintf(out65, 65, "%s", kUncorrectedUnits[uncorrected]); break;
    default: break;
    }
}

// Builds the record afresh from the shared modifiers, so the text of 11.58 follows the last run
// that wrote its inversion, not this run's own unit table.
UnitRecord CSUCoriolisApp::SharedKFactorUnitRecord()
{
    UnitRecord r{};
    r.index = static_cast<uint8_t>(kKFactorUnitRecord);
    r.group = 9;
    r.unit = 0;
    r.mods = g_kFactorMods.load();
    return r;
}

// Changes one bit of the shared word without losing a concurrent change to another. When the
// exchange fails, mods is reloaded with the current value and the new word is computed from it
// again.
void CSUCoriolisApp::SetSharedKFactorPulseFirst(bool on)
{
    uint16_t mods = g_kFactorMods.load();
    while (!g_kFactorMods.compare_exchange_weak(
        mods, static_cast<uint16_t>(on ? (mods | kPulseFirstBit) : (mods & ~kPulseFirstBit)))) {
    }
}

// Takes the base's time and method record and replaces bytes 8 to 10 with the low 24 bits of the
// combined status, low byte first. Returns the record length, or 0 when the base delivers another
// length.
int CSUCoriolisApp::BuildStatusRecord(uint8_t* out11)
{
    const int n = GetTimeMethodRecord(out11);
    if (n != static_cast<int>(sizeof(TimeMethodRecord)))
        return 0;
    // Same combination as register 9.0: the previous calculation period adds only its low three
    // bits, so its higher bits do not carry into the current status.
    const uint32_t status = m_state.results.statusWord | m_state.minute.c.status | m_state.calcPeriod.c.status |
                            (m_state.prevCalcPeriod.c.status & 7u);
    out11[8] = static_cast<uint8_t>(status);
    out11[9] = static_cast<uint8_t>(status >> 8);
    out11[10] = static_cast<uint8_t>(status >> 16);
    return n;
}

// ---- Types and sizes ------------------------------------------------------------------------------

int CSUCoriolisApp::RegisterType(uint8_t array, uint16_t index)
{
    // Where both switches list an array, the type has to fit the size RegisterSize returns: one
    // byte for UCHAR, two for UINT, four for FLOAT, ULONG and REGISTER, 65 for STRING.
    switch (array) {
    case 6: case 16: case 23: case 25: case 30: return RegTypeUCHAR;
    case 7: case 31: case 32: case 33: return RegTypeFLOAT;
    case 9: return RegTypeULONG;
    case 35: return RegTypeREGISTER;
    case 8: case 11: case 12: case 14: case 24: case 34: return RegTypeSTRING;
    case 17: case 18: case 19: case 20: case 21: case 22: return RegTypeUINT;
    case 26: case 81: case 82: case 90: case 92: return RegTypeSTRUCT;
    default:
        if (IsPastRecordArray(array))
            return RegTypeFLOAT;
        return CtubeApp::RegisterType(array, index);
    }
}

int CSUCoriolisApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 6: case 16: case 23: case 25: case 30: return 1;
    case 7: case 9: case 31: case 32: case 33: case 35: return 4;
    case 11: case 12: case 14: case 24: case 34: return 65;
    case 17: case 18: case 19: case 20: case 21: case 22: return 2;
    case 26: return 920;
    case 80: return static_cast<int>(kSuCorDescriptorSize);
    case 81: return static_cast<int>(kSuCorCurrentValuesSize);
    case 82: return static_cast<int>(kSuCorSetupSize);
    case 90: return static_cast<int>(kSuCorDownloadSize);
    case 92: return static_cast<int>(sizeof(TimeMethodRecord));
    case 246: return kSuCoriolisLogPeriodSize;
    case 247: return kSuCoriolisDailySize;
    case 248: return kSuCoriolisEventSize + 2;
    default:
        if (IsPastRecordArray(array))
            return 4;
        return CtubeApp::RegisterSize(array, index);
    }
}

// ---- Reads ----------------------------------------------------------------------------------------

int CSUCoriolisApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case 24:
        // A read has no side effects: no unit line to parse.
        return 0;
    case 25: {
        // Saving the unit set (with a data reset) is a write's business.
        if (index != 0)
            break;
        const uint8_t zero = 0;
        return RegPutValue(out, access, zero);
    }
    case 4:
        if (index == 3) {
            OwnLock lock(this);
            return lock ? RegPutValue(out, access, m_cor.flowInput) : 0;
        }
        break;
    case 11:
        if (index == kKFactorUnitRecord) {
            // The shared record's text.
            const UnitRecord r = SharedKFactorUnitRecord();
            CnvrtRequest q{};
            q.group = r.group;
            q.fromUnit = r.unit;
            q.fromMods = r.mods;
            char text[65] = {};
            // Copies 64 bytes into a zeroed buffer of 65, so the text stays terminated even if the
            // result fills its place; a failed lookup leaves it empty.
            if (Cnvrt.GetUnitText(&q) == 0)
                std::memcpy(text, q.result, sizeof text - 1);
            const uint32_t len = static_cast<uint32_t>(std::strlen(text));
            // The terminator is written to the caller but not counted: a text of 4 characters
            // stores 5 bytes and returns 4.
            return RegPut(out, access, text, len + 1) > 0 ? static_cast<int>(len) : 0;
        }
        break;
    case 6: case 7: case 9: case 30: case 31: case 32: case 33: case 35: case 8: case 80: case 81: case 82:
    case 92: {
        // One lock covers the whole inner switch, so a record built from many fields shows a
        // single state of the run. It is released before the call of the base at the end.
        OwnLock lock(this);
        if (!lock)
            return 0;
        int n = 0;
        switch (array) {
        case 6: n = GetByteRegister(index, out, access); break;
        case 7: n = GetFloatRegister(index, out, access); break;
        case 9: {
            if (index > 4)
                break;
            // 9.0 is the combined word and 9.1 to 9.4 are its four sources unmasked; the cut to
            // the low three bits applies to the previous period inside 9.0.
            const uint32_t w1 = m_state.results.statusWord, w2 = m_state.minute.c.status,
                           w3 = m_state.calcPeriod.c.status, w4 = m_state.prevCalcPeriod.c.status;
            const uint32_t words[5] = {w1 | w2 | w3 | (w4 & 7u), w1, w2, w3, w4};
            n = RegPutValue(out, access, words[index]);
            break;
        }
        case 30: case 31: case 32: case 33: n = GetCurveRegister(array, index, out, access); break;
        case 35:
            if (index == 0)
                n = RegPutValue(out, access, m_cor.transmitter);
            break;
        case 8: {
            char text[65];
            UnitText(m_cfg.volumeUnitOption, index, text);
            const uint32_t len = static_cast<uint32_t>(std::strlen(text));
            n = RegPut(out, access, text, len + 1) > 0 ? static_cast<int>(len) : 0;
            break;
        }
        case 80: n = BuildDescriptor(static_cast<uint8_t*>(out), access.size); break;
        case 81: n = BuildCurrentValuesRecord(static_cast<uint8_t*>(out), access.size); break;
        case 82: n = BuildSetupRecord(static_cast<uint8_t*>(out), access.size); break;
        case 92: {
            uint8_t rec[sizeof(TimeMethodRecord)] = {};
            const int m = BuildStatusRecord(rec);
            n = m > 0 ? RegPut(out, access, rec, static_cast<uint32_t>(m)) : 0;
            break;
        }
        default: break;
        }
        // A 0 from arrays 6, 7, 9, 30 to 33 and 35 means the value is not served here, and the
        // base gets its turn. For array 8 and the arrays from 80 on the 0 is final, so a host
        // record that does not fit the caller's buffer is not replaced by one of the base.
        if (n > 0 || array >= 80 || array == 8)
            return n;
        break;
    }
    default:
        if (IsPastRecordArray(array)) {
            OwnLock lock(this);
            return lock ? GetPastRecordField(array, index, out, access) : 0;
        }
        if (IsUnitArray(array))
            return UnitRegisterGet(array, index, out, access);
        break;
    }
    return CtubeApp::RegisterGet(array, index, out, access);
}

int CSUCoriolisApp::GetByteRegister(uint16_t index, void* out, const RegAccess& a)
{
    const uint8_t unitByte = m_cfg.volumeUnitOption;
    switch (index) {
    case 0: return RegPutValue(out, a, m_cfg.calc.options477);
    case 1: return RegPutValue(out, a, m_cfg.analysisOptions);
    case 2: return RegPutValue(out, a, static_cast<uint8_t>((unitByte >> 5) & 7));
    case 3: return RegPutValue(out, a, static_cast<uint8_t>((unitByte >> 2) & 7));
    case 4: return RegPutValue(out, a, static_cast<uint8_t>(unitByte & 3));
    case 6: return RegPutValue(out, a, static_cast<uint8_t>((m_cfg.optionBits >> 3) & 1));
    case 7: return RegPutValue(out, a, m_cor.energyFromMass);
    case 8: return RegPutValue(out, a, m_corState.bytes[kStFirstByte]);
    case 9: case 10: case 11: case 12: return RegPutValue(out, a, m_cor.storedBytes[index - 9]);
    case 14: return RegPutValue(out, a, m_cor.meter);
    case 15: return RegPutValue(out, a, m_cor.recordMode);
    default: return 0;
    }
}

int CSUCoriolisApp::GetFloatRegister(uint16_t index, void* out, const RegAccess& a)
{
    const auto f = [&](double v) { return RegPutValue(out, a, static_cast<float>(v)); };
    const uint8_t* s = m_corState.bytes;
    const uint8_t* b = m_corCalc.bytes;
    switch (index) {
    case 0: return f(At<double>(s, kStLastPulseSum));
    case 1: return f(m_cor.highFlowLimit);
    case 2: return f(m_cor.lowFlowLimit);
    case 3: return f(m_cor.kFactor);
    case 4: return f(m_cor.sampleInterval);
    case 5: return f(m_cfg.fixedPressure);
    case 6: case 23: return f(At<double>(b, kCbVolumeRate));
    case 37:
        // The energy rate (unit record 30) of the base volume rate.
        return f(suclassrun::EnergyRate(*this, m_cor.energyFromMass, static_cast<float>(At<double>(b, kCbVolumeRate)),
                                        At<float>(s, kStBaseDensity), m_cfg.heatingValue));
    case 15: return f(m_cfg.calc.basePressure);
    case 16: return f(m_cfg.calc.baseTemperature);
    case 17: return f(At<float>(reinterpret_cast<const uint8_t*>(&m_cor), kCfgBaseFactor));
    case 20: return f(At<double>(s, kStSecondFlowSum));
    // The limits are stored divided by m_rate19To20 and multiplied back on reading. With a rate of
    // 24, a stored 100 reads as 2400.
    case 31: return f(m_cfg.limit128 * m_rate19To20);
    case 32: return f(m_cfg.limit124 * m_rate19To20);
    case 33: return f(At<double>(b, kCbVolume));
    case 35: return f(At<double>(s, kStLastFlowSum));
    case 36: return f(At<float>(s, kStTransmitterFlow));
    case 38: return f(At<float>(s, kStBaseDensity));
    case 39: return f(At<float>(s, kStFlowingDensity));
    case 40: return f(At<float>(b, kCbZb));
    case 41: return f(At<float>(b, kCbZf));
    case 42: return f(At<float>(b, kCbTemperatureFactor));
    case 43: return f(At<float>(b, kCbPressureFactor));
    case 44: {
        // The block holds the squared factor, so the register gives its root: 1.21 reads as 1.1. A
        // value of 0 or below is returned unchanged, which keeps a negative one from becoming NaN.
        const float v = At<float>(b, kCbFpvSquared);
        return f(v > 0.0f ? std::sqrt(v) : v);
    }
    case 45: return f(At<double>(s, kStUncorrectedTotal));
    case 46: return f(At<double>(s, kStMinuteUncorrected));
    case 59: return f(At<float>(b, kCbAvgPressure));
    case 60: return f(At<float>(b, kCbAvgTemperature));
    case 61: case 81: return f(m_cfg.calc.atmosphericPressure);
    case 65: return f(At<float>(b, kCbMeterFactor));
    case 66: case 82: return f(At<float>(s, kStUncorrectedRate));
    case 73: return f(At<double>(b, kCbMassTotal));
    case 74: return f(At<double>(b, kCbVolumeTotal));
    case 75: return f(At<double>(b, kCbEnergyTotal));
    case 79: return f(m_state.pressureLive);
    case 80: return f(m_state.temperatureLive);
    case 83: return f(At<float>(s, kStMassRate));
    case 84: return f(At<float>(s, kStPeriodMass));
    case 85: return f(At<double>(s, kStDayMass));
    case 86: return f(At<double>(s, kStPeriodMassSum));
    case 90: return f(At<float>(s, kStRawMassRate));
    case 92: return f(At<float>(s, kStMonthMass));
    case 93: return f(At<float>(s, kStLastMonthMass));
    case 94: return f(m_cor.pressureHigh);
    case 95: return f(m_cor.pressureLow);
    case 96: return f(m_cor.temperatureHigh);
    case 97: return f(m_cor.temperatureLow);
    case 98: return f(At<double>(s, kStUsedPulseSum));
    default: return 0;
    }
}

int CSUCoriolisApp::GetCurveRegister(uint8_t array, uint16_t index, void* out, const RegAccess& a)
{
    SuCoriolisConfig& c = m_cor;
    // A non-zero staged count switches the points and the count to the edit, so a host can read
    // back what it has written before it is applied.
    const bool staged = c.stagedCount != 0;
    switch (array) {
    case 30:
        switch (index) {
        case 0: return RegPutValue(out, a, c.invertedK);
        case 1: return RegPutValue(out, a, c.reserved494);
        // curveEditing is tested as well, so that an open edit with a staged count of 0 reads as 0
        // and not as the count of the curve in force.
        case 2: return RegPutValue(out, a, c.curveEditing != 0 || staged ? c.stagedCount : c.curveCount);
        case 3: case 5: return RegPutValue(out, a, uint8_t{0});
        case 4: return RegPutValue(out, a, c.useCurve);
        case 6: return RegPutValue(out, a, uint8_t{1});
        default: return 0;
        }
    case 31:
        switch (index) {
        case 0: return RegPutValue(out, a, c.lastCurveFactor);
        case 1: return RegPutValue(out, a, c.curveTestInput);
        case 2: case 3:
            // The test uses the curve in force, not the staged one, and is worked out at the time
            // of the read. With no points it gives the configured K-factor.
            return RegPutValue(out, a, sucor::CurveFactor(c.curve, c.curveCount, c.curveTestInput, c.kFactor));
        default: return 0;
        }
    case 32: case 33: {
        if (index >= kSuCoriolisCurvePoints)
            return 0;
        const SuCorCurvePoint& p = staged ? c.staged[index] : c.curve[index];
        return RegPutValue(out, a, array == 32 ? p.input : p.factor);
    }
    default: return 0;
    }
}

// Reads one float of a stored record: the array picks the field, the index how far back to go. A
// log without capacity, an index beyond it or a short read gives 0.
int CSUCoriolisApp::GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Field distances in array order, which is not ascending: 210 and 230 take +0, 211 and 231 +8,
    // 212 and 232 +12, 213 and 233 +4. So 211 reads at 38 + 8 = 46 and 232 at 101 + 12 = 113.
    static constexpr uint32_t kPlus[4] = {0, 8, 12, 4};
    const bool daily = array >= 230;
    const TubeLog log = daily ? TubeLog::Daily : TubeLog::LogPeriod;
    // Daily index 0 is the newest record, while log-period index 0 is the one before the newest.
    // The capacity is compared with the shifted k, so the highest log-period index is capacity -
    // 2.
    const uint32_t k = daily ? index : index + 1u;
    const uint16_t capacity = LogCapacity(log);
    if (capacity == 0 || k >= capacity)
        return 0;
    const uint16_t seq = SequenceBack(NewestSequence(log), k, capacity);
    uint8_t field[4] = {};
    const uint32_t offset = (daily ? 101u : 38u) + kPlus[array - (daily ? 230 : 210)];
    const int n = daily ? ReadDailyRecordBytes(seq, field, sizeof field, offset, 4)
                        : ReadLogPeriodRecordBytes(seq, field, sizeof field, offset, 4);
    return n == 4 ? RegPut(out, access, field, 4) : 0;
}

// ---- Writes ---------------------------------------------------------------------------------------

int CSUCoriolisApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case 14: case 24: {
        // A setup line "index,group,unit,modifiers" of one unit record.
        char line[65] = {};
        // The sender need not terminate the text: at most 64 bytes go into 65 zeroed ones, so the
        // last stays zero for the parser.
        std::memcpy(line, in, access.size < 64 ? access.size : 64);
        OwnLock lock(this);
        if (!lock || !TakeUnitLine(line))
            return 0;
        RefreshUnits();
        m_configChanged = 1;
        return 7;
    }
    case 25:
        if (index != 0)
            break;
        SaveUnitSet(true);
        return 1;
    case 90: {
        // The request carries a pointer to the download, which has a meaning only inside this
        // process; a host write is therefore refused, as is a size other than the structure's.
        if (access.FromHost() || access.size != sizeof(QxDownloadRequest))
            return 0;
        QxDownloadRequest d;
        std::memcpy(&d, in, sizeof d);
        if (d.bytes == nullptr)
            return 0;
        OwnLock lock(this);
        // The lock is held across the whole download, so a task that waits for it does not see
        // half of the new settings. ApplySetupRecord calls RegisterSet, which takes OwnLock again;
        // this depends on the holder being able to take it a second time.
        return lock ? ApplySetupRecord(d.bytes, d.length) : 0;
    }
    case 4:
        if (index == 3 && access.size >= sizeof(SuCorRegRef)) {
            OwnLock lock(this);
            if (!lock)
                return 0;
            const SuCorRegRef v = In<SuCorRegRef>(in);
            // The event is logged before the assignment because the old value is passed as a
            // pointer to the field itself. Writing the same address again logs nothing but still
            // marks the configuration as changed.
            if (std::memcmp(&v, &m_cor.flowInput, sizeof v) != 0)
                LogRegisterChange(346, &m_cor.flowInput, &v, sizeof v);
            m_cor.flowInput = v;
            m_configChanged = 1;
            return 4;
        }
        break;
    case 35:
        if (index == 0 && access.size >= sizeof(SuCorRegRef)) {
            OwnLock lock(this);
            if (!lock)
                return 0;
            m_cor.transmitter = In<SuCorRegRef>(in);
            // Writing the address also puts the transmitter type to 255 and resets the throttle,
            // even when the address is the same as before.
            m_transmitterType = 255;
            m_throttle.Reset();
            m_configChanged = 1;
            return 4;
        }
        break;
    case 6: case 7: case 30: case 31: case 32: case 33: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        // The state block's first byte and the reserved bytes are read only.
        if ((array == 6 && (index == 8 || index == 10)) || (array == 30 && index == 1))
            return 0;
        int n = 0;
        if (array == 6)
            n = SetByteRegister(index, in, access);
        else if (array == 7)
            n = SetFloatRegister(index, in, access);
        else
            n = SetCurveRegister(array, index, in, access);
        if (n > 0)
            return n;
        break;
    }
    default:
        if (IsUnitArray(array)) {
            const int n = UnitRegisterSet(array, index, in, access);
            if (n > 0) {
                OwnLock lock(this);
                ApplyUnitSettings();
                m_configChanged = 1;
            }
            return n;
        }
        break;
    }
    return CtubeApp::RegisterSet(array, index, in, access);
}

int CSUCoriolisApp::SetByteRegister(uint16_t index, const void* in, const RegAccess& a)
{
    if (a.size < 1)
        return 0;
    const uint8_t v = In<uint8_t>(in);
    // Stores one byte with its event. The comparison and the log come first, since the log reads
    // the old value through the field; code 0 marks fields that change without an event.
    const auto store = [&](uint8_t& field, uint16_t code) {
        if (code != 0 && field != v)
            LogRegisterChange(code, &field, &v, 1);
        field = v;
        return 1;
    };
    uint8_t& unitByte = m_cfg.volumeUnitOption;
    switch (index) {
    case 0: case 1: {
        uint8_t& field = index == 0 ? m_cfg.calc.options477 : m_cfg.analysisOptions;
        // The old byte is kept so that the log can compare the bits. The recalculation is
        // requested once the new byte is in place, even for an unchanged value.
        const uint8_t old = field;
        field = v;
        LogBitRegisterChanges(index == 0 ? 1051 : 1052, old, v);
        m_state.recalcRequest = 1;
        OnCalcSettingChanged();
        return 1;
    }
    // Needs no mask, as the cast to a byte keeps the low three bits of v: 9 shifts to 0x120 and
    // stores index 1.
    case 2: unitByte = static_cast<uint8_t>((unitByte & 0x1F) | (v << 5)); return 1;
    case 3: unitByte = static_cast<uint8_t>((unitByte & ~0x1C) | ((v & 7) << 2)); return 1;
    case 4: unitByte = static_cast<uint8_t>((unitByte & ~0x03) | (v & 3)); return 1;
    case 6: {
        const uint8_t old = m_cfg.optionBits;
        m_cfg.optionBits = static_cast<uint8_t>((old & ~0x08) | (v != 0 ? 0x08 : 0));
        if (old != m_cfg.optionBits) {
            const uint8_t o = (old >> 3) & 1, n = (m_cfg.optionBits >> 3) & 1;
            LogRegisterChange(374, &o, &n, 1);
        }
        return 1;
    }
    case 7: return store(m_cor.energyFromMass, 197);
    case 9: case 11: case 12: return store(m_cor.storedBytes[index - 9], 0);
    case 14: return store(m_cor.meter, 0);
    case 15: {
        if (v > 1)
            return 0;
        // Another record layout: the stored records go with the old one.
        if (v != m_cor.recordMode) {
            // Reached only on a real change, so writing the current mode again keeps the logs.
            ClearPeriodLogs();
            return store(m_cor.recordMode, 807);
        }
        return 1;
    }
    default: return 0;
    }
}

int CSUCoriolisApp::SetFloatRegister(uint16_t index, const void* in, const RegAccess& a)
{
    if (a.size < 4)
        return 0;
    const float v = In<float>(in);
    // The blocks are packed: fields are passed by value and assigned by name.
    const auto logged = [&](float old, uint16_t code) {
        // This helper compares and logs but does not store, hence it must be given the value from
        // before the assignment.
        if (code != 0 && old != v)
            LogRegisterChange(code, &old, &v, 4);
        return 4;
    };
    // For settings the calculation depends on. It runs after the field is assigned, with the old
    // value saved beforehand, so that OnCalcSettingChanged finds the new one.
    const auto recalc = [&](float old, uint16_t code) {
        logged(old, code);
        m_state.recalcRequest = 1;
        OnCalcSettingChanged();
        return 4;
    };
    switch (index) {
    case 0: {
        // A write to 7.0 records event 367 with the current pulse sum and the written value; the
        // sum itself is not changed.
        const float old = static_cast<float>(StateValue<double>(kStLastPulseSum));
        LogRegisterChange(367, &old, &v, 4);
        return 4;
    }
    case 1: case 2: {
        // The limit arrives in the uncorrected unit of 6.2 and is stored multiplied out: 2.5 with
        // index 3 is stored as 2500. A later change of 6.2 leaves the stored limit alone.
        const float scaled = v * LimitMultiplier(static_cast<uint8_t>((m_cfg.volumeUnitOption >> 5) & 7));
        if (index == 1)
            m_cor.highFlowLimit = scaled;
        else
            m_cor.lowFlowLimit = scaled;
        return 4;
    }
    case 3: logged(m_cor.kFactor, 101); m_cor.kFactor = v; return 4;
    // A value below 1 also returns 4 although it changes nothing; 0 is returned for an interval
    // that does not divide the calculation period.
    case 4: return sucor::SetSampleInterval(m_cor, v, m_cfg.calcPeriod, Logger()) ? 4 : 0;
    case 5: logged(m_cfg.fixedPressure, 49); m_cfg.fixedPressure = v; return 4;
    case 15: {
        const float old = m_cfg.calc.basePressure;
        m_cfg.calc.basePressure = v;
        return recalc(old, 78);
    }
    case 16: {
        const float old = m_cfg.calc.baseTemperature;
        m_cfg.calc.baseTemperature = v;
        return recalc(old, 77);
    }
    case 17: {
        const float old = At<float>(reinterpret_cast<const uint8_t*>(&m_cor), kCfgBaseFactor);
        Put(reinterpret_cast<uint8_t*>(&m_cor), kCfgBaseFactor, v);
        return recalc(old, 100);
    }
    case 31: case 32: {
        // Inverse of the read: 2400 with a rate of 24 is stored as 100. A rate of 0 cannot be
        // divided by, so the value is then stored as entered.
        const float stored = m_rate19To20 != 0.0 ? static_cast<float>(v / m_rate19To20) : v;
        if (index == 31)
            m_cfg.limit128 = stored;
        else
            m_cfg.limit124 = stored;
        return 4;
    }
    case 80: m_state.temperatureLive = v; return 4;
    case 81: logged(m_cfg.calc.atmosphericPressure, 138); m_cfg.calc.atmosphericPressure = v; return 4;
    case 93: Put(m_corState.bytes, kStLastMonthMass, v); return 4;
    case 94: logged(m_cor.pressureHigh, 644); m_cor.pressureHigh = v; return 4;
    case 95: logged(m_cor.pressureLow, 645); m_cor.pressureLow = v; return 4;
    case 96: logged(m_cor.temperatureHigh, 648); m_cor.temperatureHigh = v; return 4;
    case 97: logged(m_cor.temperatureLow, 649); m_cor.temperatureLow = v; return 4;
    default: return 0;
    }
}

// Array 30 carries one-byte switches and commands, 31 the test input, 32 and 33 the points. Points
// go to the staged copy, so the curve in force does not change until 30.5 applies them.
int CSUCoriolisApp::SetCurveRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& a)
{
    SuCoriolisConfig& c = m_cor;
    if (array == 30 || array == 31 ? false : a.size < 4)
        return 0;
    if (array == 30) {
        if (a.size < 1)
            return 0;
        const uint8_t v = In<uint8_t>(in);
        switch (index) {
        case 0: {
            // A non-zero value counts as 1, so 30.0 reads back 0 or 1, and writing 5 over a 1 logs
            // nothing.
            const uint8_t old = c.invertedK, now = v != 0 ? 1 : 0;
            c.invertedK = now;
            // The K-factor's unit (record 58) reads as pulses per unit.
            if (HasUnitTable() && kKFactorUnitRecord < m_unitRecordCount) {
                // In this run's own unit table only the pulse-first bit changes; the other
                // modifiers stay. The shared record below is brought in line even when the run has
                // no table.
                const uint16_t mods = m_unitTable[kKFactorUnitRecord].mods;
                m_unitTable[kKFactorUnitRecord].mods =
                    static_cast<uint16_t>(now != 0 ? (mods | kPulseFirstBit) : (mods & ~kPulseFirstBit));
                SaveUnitSet(false);
            }
            SetSharedKFactorPulseFirst(now != 0);
            if (old != now)
                LogRegisterChange(356, &old, &now, 1);
            return 1;
        }
        case 2:
            // The count in force, written while no edit is open, is accepted without opening one.
            // Otherwise a host that writes back what it read would start an edit, and the K-factor
            // in use is held while one runs.
            if (v == c.curveCount && c.curveEditing == 0 && c.stagedCount == 0)
                return 1;
            return sucor::StageCurveCount(c, v) ? 1 : 0;
        case 3: sucor::CancelCurve(c, v); return 1;
        case 4: {
            if (c.useCurve != v)
                LogRegisterChange(358, &c.useCurve, &v, 1);
            c.useCurve = v;
            return 1;
        }
        case 5: sucor::ApplyCurve(c, v, SystemTime(), Logger()); return 1;
        default: return 0;
        }
    }
    if (a.size < 4)
        return 0;
    const float v = In<float>(in);
    if (array == 31) {
        switch (index) {
        case 1: c.curveTestInput = v; return 4;
        case 3: {
            c.curveTestInput = v;
            // Unlike 31.1, this write also logs the result: event 359 carries the input in the
            // place of the old value and the factor in the place of the new one.
            const float f = sucor::CurveFactor(c.curve, c.curveCount, v, c.kFactor);
            LogRegisterChange(359, &v, &f, 4);
            return 4;
        }
        default: return 0;
        }
    }
    if (index >= kSuCoriolisCurvePoints)
        return 0;
    return sucor::StageCurvePoint(c, static_cast<uint8_t>(index), array == 33, v) ? 4 : 0;
}

// ---- Host records ---------------------------------------------------------------------------------

int CSUCoriolisApp::BuildDescriptor(uint8_t* out, uint32_t capacity)
{
    if (m_cfg.calc.calcMethod != kSuCorCalcMethod) {
        // The base's descriptor, never more than the register's size.
        uint8_t rec[kSuCorDescriptorSize] = {};
        // The base class is called by name; this class's own RegisterGet would lead back here for
        // array 80.
        const int n = CtubeApp::RegisterGet(80, 0, rec, RegAccess(sizeof rec));
        if (n <= 0)
            return 0;
        const uint32_t size =
            static_cast<uint32_t>(n) < kSuCorDescriptorSize ? static_cast<uint32_t>(n) : kSuCorDescriptorSize;
        if (capacity < size)
            return 0;
        std::memcpy(out, rec, size);
        return static_cast<int>(size);
    }
    // The Coriolis flags: energy from mass, a gauge pressure input, gauge
    // averages in the records.
    uint32_t bits = kDescriptorBase;
    if (m_cor.energyFromMass == 1)
        bits |= kDescriptorEnergyFromMass;
    if (m_cfg.optionBits & 0x02)
        bits |= kDescriptorGaugeInput;
    if (m_cfg.calc.logGauge != 0)
        bits |= kDescriptorGaugeRecords;
    // Record mode 1 puts the mass into the records' volume places.
    const uint8_t c = m_cor.recordMode == 1 ? kFieldMass : kFieldVolume;
    // c stands at places 6 and 8, so record mode 1 swaps both letters together.
    const uint8_t tail[20] = {'.', 0, '<', 0, 0, 0, c, 0, c, 0, ';', 0, 0xF8, 0, 2, 0, 20, 0, 20, 0};
    const suclassrun::DescriptorParts parts{
        bits, {2, 2}, static_cast<uint16_t>(kSuCorCurrentValuesSize), static_cast<uint16_t>(kSuCorSetupSize),
        tail, 0,      0, 0,
    };
    static_assert(suclassrun::kDescriptorSize == kSuCorDescriptorSize);
    return suclassrun::BuildStructureDescriptor(*this, parts, out, capacity);
}

// Fills a fixed layout by byte offsets, under the lock RegisterGet holds. Run values come from the
// state and calculation blocks, transmitter values through the helpers tf and tw. Offsets that are
// not filled go out as 0.
int CSUCoriolisApp::BuildCurrentValuesRecord(uint8_t* out, uint32_t capacity)
{
    if (capacity < kSuCorCurrentValuesSize)
        return 0;
    uint8_t* q = out;
    std::memset(q, 0, kSuCorCurrentValuesSize);
    const uint8_t* s = m_corState.bytes;
    const uint8_t* b = m_corCalc.bytes;
    const auto f = [&](size_t off, double v) { Put(q, off, static_cast<float>(v)); };
    const auto tf = [&](size_t off, uint8_t array, uint16_t index) { f(off, ReadTransmitterFloat(array, index)); };
    const auto tw = [&](size_t off, uint16_t index) {
        Put(q, off, ReadTransmitterU16(108, index));
    };
    q[0] = 'Q';
    q[1] = 2;
    f(3, At<float>(b, kCbAvgPressure));
    f(7, At<float>(b, kCbAvgTemperature));
    const double volume = At<double>(b, kCbVolume);
    f(11, volume);
    f(15, -1.0);
    f(23, At<float>(b, kCbFpvSquared));
    f(27, At<float>(b, kCbPressureFactor));
    f(31, At<float>(b, kCbTemperatureFactor));
    f(35, At<float>(reinterpret_cast<const uint8_t*>(&m_cor), kCfgBaseFactor));
    // Divisor of the hourly rate at 47: a volume of 10 in 300 seconds gives 10 x 3600 / 300 = 120,
    // before the factor m_rate19To20.
    const uint32_t seconds = m_state.lastCalcPeriodCycles;
    Put(q, 39, seconds);
    // The count is cut to its low 16 bits here, and the average at 394 divides by this cut value.
    const uint32_t flowing = m_state.prevCalcPeriod.c.flowingCount & 0xFFFF;
    Put(q, 43, flowing);
    // The period volume per hour: 0 for a period without seconds.
    f(47, seconds != 0 ? volume * 3600.0 / seconds * m_rate19To20 : 0.0);
    const uint32_t st = m_state.prevCalcPeriod.c.status;
    Put(q, 51, static_cast<uint16_t>(st & 0xFFFF));
    q[53] = static_cast<uint8_t>((st >> 16) & 0xFF);
    f(54, At<float>(b, kCbHeatingValue));
    f(146, m_state.pressureLive);
    f(150, m_state.temperatureLive);
    f(158, At<double>(b, kCbVolumeRate) * 0.024);
    f(186, -1.0);
    f(194, At<double>(b, kCbCorrectedMass));
    tf(198, 110, 42);
    tf(202, 110, 41);
    f(206, At<double>(b, kCbEnergy));
    f(210, At<float>(s, kStBaseDensity));
    f(214, At<float>(s, kStFlowingDensity));
    f(218, At<double>(b, kCbMassTotal));
    f(226, m_cor.kFactor);
    f(230, m_cfg.calc.atmosphericPressure);
    tf(234, 110, 3);
    tf(238, 110, 5);
    Put(q, 242, ReadTransmitterWord(109, 9));
    tw(246, 5);
    tw(248, 1);
    tw(250, 0);
    tw(252, 4);
    f(254, At<double>(b, kCbEnergyTotal));
    f(262, At<float>(b, kCbZb));
    f(266, At<float>(b, kCbZf));
    tf(270, 110, 4);
    // The words of array 109 go out as floats, which hold whole numbers exactly up to 16777216;
    // larger ones are rounded.
    for (uint16_t k = 0; k < 4; ++k)
        f(274 + 4u * k, static_cast<double>(ReadTransmitterWord(109, k)));
    tw(290, 1);
    tw(292, 2);
    f(294, At<float>(s, kStTransmitterFlow));
    f(298, m_cor.lastCurveFactor);
    tf(302, 110, 38);
    tw(306, 8);
    tw(308, 9);
    tf(310, 110, 8);
    tf(314, 110, 37);
    for (uint16_t k = 0; k < 12; ++k)
        tf(318 + 4u * k, 110, static_cast<uint16_t>(9 + k));
    tf(366, 110, 22);
    tf(370, 110, 21);
    for (uint16_t k = 0; k < 5; ++k)
        tf(374 + 4u * k, 110, static_cast<uint16_t>(23 + k));
    // An average over the flowing count of the previous period; a period with none gives 0 instead
    // of a division by zero.
    f(394, flowing != 0 ? m_state.prevCalcPeriodExt.word[0] / flowing : 0.0);
    f(398, At<double>(b, 368));
    tf(402, 110, 44);
    tw(406, 14);
    tw(408, 13);
    tw(410, 15);
    FillMethodInfo(q + 412, 0);
    return static_cast<int>(kSuCorCurrentValuesSize);
}

// The counterpart of the download, but with offsets of its own: 30.0 is sent here at 302 and taken
// by ApplySetupRecord at 261. A change to one layout does not carry over to the other.
int CSUCoriolisApp::BuildSetupRecord(uint8_t* out, uint32_t capacity)
{
    if (capacity < kSuCorSetupSize)
        return 0;
    uint8_t* r = out;
    std::memset(r, 0, kSuCorSetupSize);
    const CalcSettingsBlock& c = m_cfg.calc;
    const uint8_t unitByte = m_cfg.volumeUnitOption;
    const auto f = [&](size_t off, double v) { Put(r, off, static_cast<float>(v)); };
    const auto bit = [&](size_t off, uint32_t word, int n) { r[off] = static_cast<uint8_t>((word >> n) & 1); };
    r[0] = 'R';
    r[1] = 2;
    r[7] = c.optionByte;
    r[10] = c.calcMethod;
    r[13] = c.byte475;
    r[16] = c.unitSystem;
    r[19] = c.zMethod;
    r[22] = unitByte & 3;
    r[23] = (unitByte >> 2) & 7;
    r[24] = (unitByte >> 5) & 7;
    Put(r, 25, m_cfg.logPeriod);
    Put(r, 29, m_cfg.calcPeriod);
    Put(r, 31, m_cor.sampleInterval);
    f(34, c.baseTemperature);
    f(38, c.basePressure);
    f(42, 1.3);
    f(46, 0.010268);
    f(58, c.atmosphericPressure);
    f(62, At<float>(reinterpret_cast<const uint8_t*>(&m_cor), kCfgBaseFactor));
    for (int i = 0; i < 4; ++i)
        bit(66 + i, c.options477, i);
    bit(98, m_cfg.analysisOptions, 4);
    f(99, m_cfg.fixedPressure);
    f(103, m_cor.kFactor);
    bit(107, m_cfg.analysisOptions, 0);
    bit(108, m_cfg.analysisOptions, 1);
    f(109, m_cfg.fixedTemperature);
    f(125, m_cfg.limit124 * m_rate19To20);
    f(129, m_cfg.limit128 * m_rate19To20);
    f(133, m_cor.lowFlowLimit);
    f(137, m_cor.highFlowLimit);
    // The alarm-enable words of the two outputs (base registers 0.52,
    // 0.53) one bit a byte, each followed by its value (3.69, 3.70).
    const uint32_t w1 = m_cfg.output[0].options, w2 = m_cfg.output[1].options;
    for (const auto& [off, n] : kSetupWord1Bits)
        bit(off, w1, n);
    for (const auto& [off, n] : kSetupWord2Bits)
        bit(off, w2, n);
    Put(r, 148, m_cfg.output[0].volumePerPulse);
    Put(r, 263, m_cfg.output[1].volumePerPulse);
    bit(153, m_cfg.analysisOptions, 5);
    bit(158, m_cfg.analysisOptions, 6);
    // The gas settings, base registers 3.19 to 3.41.
    for (uint16_t k = 0; k < 23; ++k) {
        // A base register that does not deliver four bytes leaves its place at the 0 from the
        // clearing. The 23 floats run from 160 to 251, right up to the alarm bits at 252.
        float v = 0.0f;
        if (CtubeApp::RegisterGet(3, static_cast<uint16_t>(19 + k), &v, RegAccess(sizeof v)) == 4)
            f(160 + 4u * k, v);
    }
    r[272] = m_cor.energyFromMass;
    Put(r, 273, ReadTransmitterU16(108, 5));
    f(275, ReadTransmitterFloat(110, 42));
    f(279, ReadTransmitterFloat(110, 41));
    f(283, ReadTransmitterFloat(110, 4));
    // The order of this list is the order in the record: 108.4 goes to 287, 108.1 to 289 and
    // 108.13 to 295.
    const uint16_t words[5] = {4, 1, 2, 14, 13};
    for (int i = 0; i < 5; ++i) {
        Put(r, 287 + 2 * i, ReadTransmitterU16(108, words[i]));
    }
    f(297, ReadTransmitterFloat(110, 44));
    r[301] = m_cor.useCurve;
    r[302] = m_cor.invertedK;
    // The curve in force is sent, even while an edit is open. Its eleven pairs go out whatever the
    // count says, from 304 to 391.
    r[303] = m_cor.curveCount;
    for (uint32_t i = 0; i < kSuCoriolisCurvePoints; ++i) {
        f(304 + 8 * i, m_cor.curve[i].input);
        f(308 + 8 * i, m_cor.curve[i].factor);
    }
    f(394, m_cfg.fixedPressure);
    f(398, m_cfg.fixedTemperature);
    f(402, m_cor.pressureHigh);
    f(406, m_cor.pressureLow);
    f(410, m_cor.temperatureHigh);
    f(414, m_cor.temperatureLow);
    r[464] = 15;
    return static_cast<int>(kSuCorSetupSize);
}

// Applies a download largely by writing it through the registers in a fixed order, so their
// events, checks and side effects take place as for single writes. The results of RegisterSet are
// not looked at: a refused value does not stop the rest, and the return value tells only that the
// record was long enough.
int CSUCoriolisApp::ApplySetupRecord(const uint8_t* in, uint32_t length)
{
    if (in == nullptr || length < kSuCorDownloadMin)
        return 0;
    const auto set = [&](uint8_t array, uint16_t index, const void* p, uint32_t n) {
        RegisterSet(array, index, p, RegAccess(n));
    };
    const auto setF = [&](uint8_t array, uint16_t index, size_t off) { set(array, index, in + off, 4); };
    const auto setB = [&](uint8_t array, uint16_t index, size_t off) { set(array, index, in + off, 1); };
    // Rebuilds the packed unit byte from its three indices: 3 x 32 + 3 x 4 + 0 = 108 = 0x6C, the
    // example given at UnitText.
    const uint8_t unitByte = static_cast<uint8_t>(in[9] * 32 + in[8] * 4 + in[7]);
    set(0, 42, &unitByte, 1);
    // Bits 4 to 7 are not part of the download and keep their values; bits 0 to 3 start at 0 and
    // are set from bytes 51 to 54.
    uint8_t o60 = m_cfg.calc.options477 & 0xF0;
    for (int i = 0; i < 4; ++i)
        if (in[51 + i] != 0)
            o60 |= static_cast<uint8_t>(1u << i);
    set(6, 0, &o60, 1);
    // Bits 2, 3, 5 and 7 are kept; 0, 1, 4 and 6 are rebuilt from the pairs of byte offset and bit
    // below.
    uint8_t o61 = m_cfg.analysisOptions & static_cast<uint8_t>(0x04 | 0x08 | 0x20 | 0x80);
    const int bits61[4][2] = {{72, 0}, {73, 1}, {63, 4}, {118, 6}};
    for (const auto& b : bits61)
        if (in[b[0]] != 0)
            o61 |= static_cast<uint8_t>(1u << b[1]);
    set(6, 1, &o61, 1);
    set(2, 0, in + 10, 4);
    set(1, 6, in + 14, 2);
    setB(0, 9, 3);
    setB(0, 10, 5);
    setB(0, 11, 4);
    setB(0, 0, 18);
    setB(0, 12, 6);
    setF(7, 16, 19);
    setF(7, 15, 23);
    setF(3, 17, 35);
    setF(3, 18, 39);
    setF(3, 16, 43);
    for (uint16_t k = 0; k < 23; ++k)
        setF(3, static_cast<uint16_t>(19 + k), 119 + 4u * k);
    setF(7, 17, 47);
    setF(3, 4, 74);
    setF(3, 6, 82);
    setF(3, 5, 86);
    setF(3, 2, 55);
    setF(3, 1, 59);
    setF(7, 5, 64);
    const float lo = At<float>(in, 90), hi = At<float>(in, 94);
    // The same conversion as in registers 7.32 and 7.31, including the guard for a rate of 0.
    m_cfg.limit124 = m_rate19To20 != 0.0 ? static_cast<float>(lo / m_rate19To20) : lo;
    m_cfg.limit128 = m_rate19To20 != 0.0 ? static_cast<float>(hi / m_rate19To20) : hi;
    // These two are stored as sent; through 7.2 and 7.1 they would be multiplied by
    // LimitMultiplier for the selected unit.
    m_cor.lowFlowLimit = At<float>(in, 98);
    m_cor.highFlowLimit = At<float>(in, 102);
    setF(7, 3, 68);
    // The alarm-enable bits of the two outputs; their other bits kept.
    // (The configuration is packed: the words are taken by value.)
    for (int w = 0; w < 2; ++w) {
        uint32_t word = m_cfg.output[w].options;
        for (const auto& [off, n] : w == 0 ? kDownloadWord1Bits : kDownloadWord2Bits) {
            const uint32_t mask = 1u << n;
            word = in[off] != 0 ? (word | mask) : (word & ~mask);
        }
        m_cfg.output[w].options = word;
    }
    setF(3, 69, 113);
    setF(3, 70, 222);
    setB(6, 7, 231);
    // The transmitter's settings, written through to the interface.
    const struct {
        uint8_t array;
        uint16_t index;
        uint16_t offset;
        uint8_t size;
    } tx[] = {{108, 5, 232, 2}, {110, 42, 234, 4}, {110, 41, 238, 4}, {110, 4, 242, 4}, {108, 4, 246, 2},
              {108, 1, 248, 2}, {108, 2, 250, 2},  {108, 14, 252, 2}, {108, 13, 254, 2}, {110, 44, 256, 4}};
    // The entries lie end to end in the download, from 232 to 259, and the curve switches follow
    // at 260.
    for (const auto& t : tx)
        WriteTransmitter(t.array, t.index, in + t.offset, t.size);
    setB(30, 4, 260);
    setB(30, 0, 261);
    // The count is staged before the points, and 30.5 comes last because it puts the staged curve
    // in force. When the count equals the current one and no edit is open, none opens here; the
    // first point written then starts it.
    setB(30, 2, 262);
    for (uint16_t i = 0; i < kSuCoriolisCurvePoints; ++i) {
        setF(32, i, 263 + 8u * i);
        setF(33, i, 267 + 8u * i);
    }
    const uint8_t one = 1;
    set(30, 5, &one, 1);
    setB(0, 68, 351);
    setB(0, 69, 352);
    setF(3, 78, 353);
    // Register 3.4 was already written from offset 74; coming later, the value at 357 is the one
    // that stays.
    setF(3, 4, 357);
    // Indices 12 to 15 lie beyond the eleven curve points, so SetCurveRegister returns 0 for them
    // and RegisterSet hands them to the base's array 32.
    for (uint16_t k = 0; k < 4; ++k)
        setF(32, static_cast<uint16_t>(12 + k), 361 + 4u * k);
    m_configChanged = 1;
    return static_cast<int>(kSuCorDownloadMin);
}
