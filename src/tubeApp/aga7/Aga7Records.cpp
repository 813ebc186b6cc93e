// Caga7App: the records hosts read and write through the register protocol:
// the structure descriptor (array 80), the current values 'Q' (81), the
// setup 'R' (82), the status (92) and the setup download (a write of 90),
// which carries the settings of 'R' in a layout of its own.
//
// Every record is zeroed before it is filled and laid out by explicit
// little-endian offsets (docs/turbine-meter-run.md). Rates travel per day
// in thousands (x 0.024 up, x 41.666668 down), volume limits in thousands.
// In approval mode 'Q' carries the base's identity record and 'R' (and a
// download long enough) its identity and approval section.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/qxRegister.h"
#include "sysApp/sysApp.h"
#include "tubeApp/aga7/Aga7Bytes.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;
using namespace aga7bytes;

namespace {

// The factors are 24 / 1000 and 1000 / 24, so a stored 5000 per hour travels as 120 and comes back
// as 5000. The two must stay reciprocal, or a setup that is read and written back unchanged would
// shift its limits.
constexpr float kRateUp = 0.024f;          // per hour -> thousands per day
constexpr float kRateDown = 41.666668f;    // and back
constexpr float kVolumeUp = 0.001f;
constexpr float kVolumeDown = 1000.0f;

// Record sizes outside / in approval mode.
constexpr int kDescriptorSize = 167;
// 257 is also the offset where the approval part of 'Q' starts, as 402 is for 'R': approval mode
// appends to a record and leaves the offsets before it alone.
constexpr int kCurrentValuesSize = 257;
constexpr int kCurrentValuesApprovalSize = 326;
constexpr int kSetupSize = 402;
constexpr int kSetupApprovalSize = 946;
constexpr int kSetupApprovalSection = 402;
constexpr int kStatusSize = 11;

// Where the download's sections end (each the answer of a download that
// holds it whole).
constexpr uint32_t kDownloadMain = 231;
// The sections follow each other without gaps: 47 bytes of calibration (231-277), 83 of analysis
// setup (278-360), 266 of identity and approval (361-626), 246 of factor tables and flow inputs
// (627-872) and 8 floats of counters (873-904).
constexpr uint32_t kDownloadCalibration = 278;
constexpr uint32_t kDownloadAnalysis = 361;
constexpr uint32_t kDownloadApproval = 627;
constexpr uint32_t kDownloadFlowInput = 873;
constexpr uint32_t kDownloadCounters = 905;

// The first output option word's bits 0-5 and 7 travel in this order.
constexpr int kFirstWordBits[7] = {0, 3, 4, 1, 2, 5, 7};
// Both orders leave out bit 6, which has a byte of its own elsewhere in the record.
constexpr int kSecondWordBits[7] = {0, 1, 2, 3, 4, 5, 7};

uint8_t Bit(uint32_t v, int bit) { return static_cast<uint8_t>((v >> bit) & 1u); }

float F(double v) { return static_cast<float>(v); }

// An output option word's bits 0-11 as the records carry them: 7 bytes at
// low, bit 6 at bit6, bits 8-11 at high.
void PutOutputWord(uint8_t* low, uint8_t* bit6, uint8_t* high, uint32_t word, const int order[7])
{
    // With kFirstWordBits a word of 0x008 (bit 3) sets low[1], not low[3]. TakeOutputWord undoes
    // this with the same table, so the same order has to be passed in both directions.
    for (int i = 0; i < 7; ++i)
        low[i] = Bit(word, order[i]);
    *bit6 = Bit(word, 6);
    for (int i = 0; i < 4; ++i)
        high[i] = Bit(word, 8 + i);
}

// The word with bits 0-11 from a download (non-zero bytes set them), bits
// 12-31 kept.
uint32_t TakeOutputWord(uint32_t word, const uint8_t* low, uint8_t bit6, const uint8_t* high, const int order[7])
{
    // Clearing bits 0-11 first is what lets a zero byte switch an option off. With kFirstWordBits,
    // 0x5008 and low[2] as the one non-zero byte give 0x5000 | 0x10 = 0x5010.
    word &= 0xFFFFF000u;
    for (int i = 0; i < 7; ++i)
        if (low[i] != 0)
            word |= 1u << order[i];
    if (bit6 != 0)
        word |= 1u << 6;
    for (int i = 0; i < 4; ++i)
        if (high[i] != 0)
            word |= 1u << (8 + i);
    return word;
}

}  // namespace

// ---- Descriptor and status -------------------------------------------------------------------------------

int Caga7App::GetStructureInfo(uint16_t, uint8_t* out)
{
    if (out == nullptr)
        return 0;
    std::memset(out, 0, kDescriptorSize);
    // GetLogDescriptor lays down the common descriptor and the lines below overwrite parts of it,
    // so it has to run first. Another length than 167 means those offsets cannot be relied on, and
    // the read answers nothing.
    if (GetLogDescriptor(out) != kDescriptorSize)
        return 0;
    const bool approval = ApprovalMode() != 0;
    if (approval)
        Put(out + 19, Load<uint32_t>(out + 19) | 0x100u);
    out[3] = out[4] = 0;
    out[5] = 1;
    out[6] = 0;
    // The sizes come from the same RegisterSize calls that GetCurrentValuesRecord and
    // GetSetupRecord return, so the descriptor announces the lengths a host will really receive.
    Put(out + 81, static_cast<uint16_t>(RegisterSize(81, 0)));
    Put(out + 83, static_cast<uint16_t>(RegisterSize(82, 0)));
    const uint16_t form = approval ? 91 : 58;
    Put(out + 119, form);
    Put(out + 121, form);
    Put(out + 129, static_cast<uint16_t>(approval ? 132 : 63));
    Put(out + 131, static_cast<uint16_t>(approval ? 674 : 130));
    // Outside approval mode these four fields keep what GetLogDescriptor put there.
    if (approval) {
        Put(out + 125, static_cast<uint16_t>(91));
        Put(out + 127, static_cast<uint16_t>(91));
        Put(out + 135, static_cast<uint16_t>(151));
        Put(out + 137, static_cast<uint16_t>(151));
    }
    return kDescriptorSize;
}

int Caga7App::GetStatusRecord(uint8_t* out)
{
    if (out == nullptr)
        return 0;
    std::memset(out, 0, kStatusSize);
    if (GetTimeMethodRecord(out) != kStatusSize)
        return 0;
    out[1] = out[2] = 0;
    // Collects the flags of the results, the running minute and the running calculation period. Of
    // the previous period just bits 0-2 carry over: a status of 0x0D there adds 0x05.
    const uint32_t status = m_state.results.statusWord | m_state.minute.c.status | m_state.calcPeriod.c.status |
                            (m_state.prevCalcPeriod.c.status & 7u);
    // The status travels as 24 bits, low byte first: 0x012345 becomes 45 23 01. Bits 24-31 are not
    // sent.
    out[8] = static_cast<uint8_t>(status);
    out[9] = static_cast<uint8_t>(status >> 8);
    out[10] = static_cast<uint8_t>(status >> 16);
    return kStatusSize;
}

// ---- 'Q' --------------------------------------------------------------------------------------------------

int Caga7App::GetCurrentValuesRecord(uint8_t* out)
{
    if (out == nullptr)
        return 0;
    // The caller's buffer must hold this many bytes. In approval mode FillCurrentValuesTail writes
    // past offset 257, so RegisterSize has to give the approval size whenever ApprovalMode() is
    // on.
    const int size = RegisterSize(81, 0);
    std::memset(out, 0, static_cast<size_t>(size));
    BuildCurrentValuesRecord(out);
    out[1] = out[2] = 0;
    FillCurrentValuesTail(out);
    return size;
}

void Caga7App::BuildCurrentValuesRecord(uint8_t* out)
{
    const Aga7CalcBlock& c = m_calc;
    out[0] = 'Q';
    Put(out + 3, c.flowingPressure);
    Put(out + 7, c.flowingTemperature);
    // Kept as a double because the rate at offset 47 is worked out from it too; rounding to float
    // happens once per field, in F().
    const double corrected = ResultValue(kAga7ResCorrected);
    Put(out + 11, F(corrected));
    Put(out + 15, F(c.uncorrectedVolume));
    Put(out + 19, CorrectionFactor());
    Put(out + 23, c.s);
    Put(out + 27, c.Fp);
    Put(out + 31, c.Ft);
    Put(out + 35, m_cfg.calc.value504);
    // The rate below counts a cycle as one second: a corrected volume of 2.5 over 60 cycles gives
    // 2.5 * 3600 / 60 = 150 per hour.
    const uint32_t cycles = m_state.lastCalcPeriodCycles;
    Put(out + 39, cycles);
    Put(out + 43, static_cast<uint32_t>(m_state.prevCalcPeriod.c.flowingCount));
    // No cycle counted yet (a start, a reset): no rate rather than a
    // division by 0.
    Put(out + 47, cycles != 0 ? F(corrected * 3600.0 / cycles) : 0.0f);
    // The 24 status bits are split over two fields, bits 0-15 at 51 and bits 16-23 at 53.
    const uint32_t prevStatus = m_state.prevCalcPeriod.c.status;
    Put(out + 51, static_cast<uint16_t>(prevStatus));
    out[53] = static_cast<uint8_t>(prevStatus >> 16);
    Put(out + 54, F(c.heatingValue));
    Put(out + 58, c.relDensity);
    // 21 floats take 84 bytes and end at 146, exactly where the live pressure starts; one more
    // component would overwrite it.
    std::memcpy(out + 62, c.analysis, 21 * sizeof(float));
    Put(out + 146, m_state.pressureLive);
    Put(out + 150, m_state.temperatureLive);
    // This double is found by its byte position in m_state, so adding or resizing a member ahead
    // of it changes what the field reports.
    Put(out + 154, F(Load<double>(reinterpret_cast<const uint8_t*>(&m_state) + 584)));
    Put(out + 158, m_memory.correctedRate * kRateUp);
    Put(out + 162, m_memory.uncorrectedRate * kRateUp);
    Put(out + 166, F(ResultValue(kAga7ResValue766)));
    Put(out + 170, F(ResultValue(kAga7ResYesterdayUncorrected) * 0.001));
    Put(out + 174, m_pulse.dayLowCounter);
    Put(out + 178, m_pulse.dayHighCounter);
    Put(out + 182, F(ResultValue(kAga7ResCorrectedThousands)));
    Put(out + 186, F(ResultValue(kAga7ResUncorrectedThousands)));
    Put(out + 190, GetSupplyVoltage(this));
}

void Caga7App::FillCurrentValuesTail(uint8_t* out)
{
    FillMethodInfo(out + 194, GetModeCode());
    FillTotalsRecord(out + 197, m_calc.Zb, m_calc.Zf);
    // Reads the finished calculation period through the short form of its statistics. The field at
    // 245 is the average input over that period: a sum of 1800 in 60 seconds gives 30, and a
    // period without seconds gives 0.
    const Aga7ShortStats p = View<Aga7ShortStats>(m_state.prevCalcPeriod);
    Put(out + 245, p.seconds != 0 ? F(p.inputSum / p.seconds) : 0.0f);
    Put(out + 249, m_pulse.lookupKFactor);
    Put(out + 253, m_aga7.kFactor);
    if (ApprovalMode() != 0) {
        // These two bytes go in before FillIdentityRecord, which is handed the same address;
        // swapping the steps could overwrite what it wrote there.
        out[257] = 186;
        out[258] = 11;
        // The identity record takes the analysis and its approval copy as byte addresses inside
        // m_calc, so offsetof keeps them right when Aga7CalcBlock changes.
        const auto* calc = reinterpret_cast<const uint8_t*>(&m_calc);
        FillIdentityRecord(out + 257, calc + offsetof(Aga7CalcBlock, analysis),
                           calc + offsetof(Aga7CalcBlock, approvalCopy));
        Put(out + 314, m_calc.meterFactor);
        Put(out + 318, ResultValue(kAga7ResUncorrectedThousands));
    }
}

// ---- 'R' --------------------------------------------------------------------------------------------------

int Caga7App::GetSetupRecord(uint8_t* out, uint16_t)
{
    if (out == nullptr)
        return 0;
    const int size = RegisterSize(82, 0);
    std::memset(out, 0, static_cast<size_t>(size));
    // The main part fills offsets 0-271 and BuildSetupRecordSections the rest, up to the size
    // RegisterSize gave. The index argument plays no part.
    BuildSetupRecord(out);
    out[1] = 1;
    out[2] = 0;
    BuildSetupRecordSections(out, 0);
    return size;
}

void Caga7App::BuildSetupRecord(uint8_t* out)
{
    const CalcSettingsBlock& c = m_cfg.calc;
    // Reads a 16-bit register for the record; one that does not answer leaves 0. The registers of
    // array 1 are not placed in index order: index 3 goes to offset 14 and index 2 to offset 17.
    const auto u16 = [this](uint8_t array, uint16_t index) {
        uint16_t v = 0;
        MapRegisterGet(array, index, &v, RegAccess(sizeof v));
        return v;
    };
    out[0] = 'R';
    // Without a system app the switch state stays 0 from the clearing in GetSetupRecord.
    if (CsysApp* sys = GetSysApp())
        out[6] = sys->GetSecuritySwitchState();
    out[7] = c.optionByte;
    Put(out + 8, u16(1, 0));
    out[10] = c.calcMethod;
    Put(out + 11, u16(1, 1));
    out[13] = c.byte475;
    Put(out + 14, u16(1, 3));
    out[16] = c.unitSystem;
    Put(out + 17, u16(1, 2));
    out[19] = c.zMethod;
    Put(out + 20, u16(1, 4));
    out[22] = RateTimeBase();
    out[23] = CorrectedUnit();
    out[24] = UncorrectedUnit();
    Put(out + 25, m_cfg.logPeriod);
    Put(out + 29, m_cfg.calcPeriod);
    Put(out + 31, m_aga7.ratePeriod);
    out[33] = m_cfg.contractHour;
    Put(out + 34, c.baseTemperature);
    Put(out + 38, c.basePressure);
    Put(out + 42, m_cfg.calcConstant[1]);
    Put(out + 46, m_cfg.calcConstant[2]);
    Put(out + 50, m_cfg.factor[0]);
    Put(out + 54, m_cfg.factor[1]);
    Put(out + 58, c.atmosphericPressure);
    Put(out + 62, c.value504);
    for (int i = 0; i < 4; ++i)
        out[66 + i] = Bit(c.options477, i);
    Put(out + 70, m_cfg.pressureLow);
    Put(out + 74, m_cfg.pressureHigh);
    const Register pressure = m_cfg.pressureInput;
    // The calibration points are numbered from 1, so i = 2 reads point 3 into offset 86. A point
    // that cannot be read leaves its field 0.
    for (int i = 0; i < 5; ++i) {
        float v = 0.0f;
        if (ReadInputCalibrationPoint(pressure, i + 1, &v))
            Put(out + 78 + 4 * i, v);
    }
    out[98] = Bit(m_cfg.analysisOptions, 4);
    Put(out + 99, m_cfg.fixedPressure);
    Put(out + 103, m_aga7.kFactor);
    out[107] = Bit(m_cfg.analysisOptions, 0);
    out[108] = Bit(m_cfg.analysisOptions, 1);
    Put(out + 109, m_cfg.fixedTemperature);
    {
        // Attribute 6 of the temperature channel.
        const Register t = m_cfg.temperatureInput;
        float v = 0.0f;
        // The run's own locks are given up while the other channel is read and taken back with the
        // count returned here, so no path may leave between the two calls. The register was copied
        // into t beforehand; settings read further down may have changed meanwhile.
        const int holds = AccessUnlockAll(this, nullptr);
        if (ReadChannelAttribute(t, 6, &v))
            Put(out + 113, v);
        AccessRelock(this, holds, nullptr);
    }
    Put(out + 117, m_cfg.temperatureLow);
    Put(out + 121, m_cfg.temperatureHigh);
    CopyRatesToRecord(out);
    // The first output's fields are scattered: option bytes at 141-147, volume per pulse at
    // 148-151, bit 6 at 152 and bits 8-11 at 252-255, behind the analysis.
    PutOutputWord(out + 141, out + 152, out + 252, m_cfg.output[0].options, kFirstWordBits);
    std::memcpy(out + 148, &m_cfg.output[0].volumePerPulse, 4);
    out[153] = Bit(m_cfg.analysisOptions, 5);
    Put(out + 154, m_state.analysisSourceWord);
    out[158] = Bit(m_cfg.analysisOptions, 6);
    out[159] = m_state.analysisStatus;
    Put(out + 160, m_cfg.heatingValue);
    Put(out + 164, m_cfg.relativeDensity);
    // 84 bytes from 168 end at 252, where the high option bits of the first output begin.
    std::memcpy(out + 168, &m_cfg.analysis, 84);
    // The second output lies in one piece, 256-271, and so ends where the calibration section
    // starts.
    PutOutputWord(out + 256, out + 267, out + 268, m_cfg.output[1].options, kSecondWordBits);
    std::memcpy(out + 263, &m_cfg.output[1].volumePerPulse, 4);
}

void Caga7App::CopyRatesToRecord(uint8_t* out)
{
    Put(out + 125, m_cfg.limit124 * kRateUp);
    Put(out + 129, m_cfg.limit128 * kRateUp);
    // Offsets 133 and 137 change meaning with the mode: rates in thousands per day in approval
    // mode, otherwise volumes in thousands (250000 travels as 250). ApplyRateSection makes the
    // same choice, so a setup must be written back in the mode it was read in.
    if (ApprovalMode() != 0) {
        Put(out + 133, m_memory.approvalLow * kRateUp);
        Put(out + 137, m_memory.approvalHigh * kRateUp);
    } else {
        Put(out + 133, m_aga7.lowVolumeLimit * kVolumeUp);
        Put(out + 137, m_aga7.highVolumeLimit * kVolumeUp);
    }
}

void Caga7App::BuildSetupRecordSections(uint8_t* out, int)
{
    InputCalibrationRecord cal{};
    GetInputCalibrationPoints(&cal);
    // The calibration points must fit the 47 bytes from 272 to 318, since the analysis setup
    // follows at 319.
    std::memcpy(out + 272, &cal, sizeof cal);
    AnalysisSetupRecord analysis{};
    GetAnalysisSetup(&analysis);
    static_assert(sizeof analysis == 83);
    std::memcpy(out + 319, &analysis, sizeof analysis);
    // The analysis setup ends at 319 + 83 = 402, the whole normal record. Everything below lies
    // past that end and needs the larger buffer.
    if (RegisterSize(82, 0) < kSetupApprovalSize)
        return;
    // 402-667: the identity and approval section.
    out[463] = 234;
    out[464] = 3;
    BuildSetupRecordSection(out + kSetupApprovalSection);
    out[668] = m_aga7.tableEnable;
    out[669] = m_aga7.kInvert;
    out[670] = m_aga7.kPoints;
    // The table fills 671-766 as pairs of floats. ApplyKFactorSection reads the same bytes 41
    // lower in the download, so a change of point count moves every later offset in both layouts.
    std::memcpy(out + 671, m_aga7.kTable, sizeof m_aga7.kTable);
    out[767] = m_aga7.kMode;
    out[768] = m_aga7.tableOption;
    const MeterFactorCurve& curve = m_aga7.curve;
    Put(out + 769, curve.rateScale);
    Put(out + 773, curve.secondValue);
    out[777] = curve.option;
    out[778] = curve.mode;
    out[779] = curve.points;
    out[780] = curve.rateUnit;
    out[781] = curve.rateTimeBase;
    std::memcpy(out + 782, curve.point, sizeof curve.point);
    out[878] = m_aga7.flowInputType;
    Put(out + 879, m_aga7.pulseCutoff);
    out[883] = m_aga7.accumulatorUnit;
    std::memcpy(out + 884, &m_aga7.rateInput, 4);
    Put(out + 888, m_aga7.accumulatorCutoff);
    out[892] = m_aga7.rateUnit;
    out[893] = m_aga7.rateTimeBase;
    std::memcpy(out + 894, &m_aga7.accumulatorInput, 4);
    Put(out + 898, m_aga7.rateCutoff);
    // Bytes 902-909 ahead of this reference are not filled here; the download passes over its
    // matching bytes 861-868 as well.
    std::memcpy(out + 910, &m_aga7.pulseInput, 4);
    // Eight floats from 914 end at 946, the approval size of the record.
    BuildCounterSection(out + 914);
}

// Fills eight floats in the order ApplyCounterSection takes them. The variable v is shared by the
// reads, and storing it just after a full answer keeps a failed read from repeating the previous
// value.
void Caga7App::BuildCounterSection(uint8_t* out)
{
    // A read that does not answer 4 bytes leaves its field 0.
    const auto reg = [this](uint8_t array, uint16_t index, float* v) {
        return RegisterGet(array, index, v, RegAccess(sizeof *v)) == 4;
    };
    float v = 0.0f;
    if (reg(3, 139, &v))
        Put(out + 0, v);
    if (reg(3, 140, &v))
        Put(out + 4, v);
    Put(out + 8, m_memory.approvalCounter[0] * kRateUp);
    Put(out + 12, m_memory.approvalCounter[1] * kRateUp);
    if (reg(3, 141, &v))
        Put(out + 16, v);
    if (reg(3, 142, &v))
        Put(out + 20, v);
    // The register shows the rate in the configured unit and time base, so it is brought back to
    // the plain hourly rate before scaling to thousands per day. Index 77 comes before 76, as in
    // ApplyCounterSection.
    if (reg(7, 77, &v))
        Put(out + 24, F(RateFromCorrectedUnit(v) * kRateUp));
    if (reg(7, 76, &v))
        Put(out + 28, F(RateFromCorrectedUnit(v) * kRateUp));
}

// Goes from the hourly rate to the configured time base and then to the corrected unit.
// RateFromCorrectedUnit undoes the two steps in reverse order; change them together.
double Caga7App::RateToCorrectedUnit(double perHour)
{
    return ScaleToUnitD(CorrectedUnit(), RateToTimeBase(perHour));
}

double Caga7App::RateFromCorrectedUnit(double shown)
{
    return RateFromTimeBase(ScaleFromUnitD(CorrectedUnit(), shown));
}

// ---- The setup download -----------------------------------------------------------------------------------

namespace {

// Writes of the download go through the run's own RegisterSet, so each
// obeys its rule and logs its event; a refused one is skipped.
struct Writer {
    Caga7App* run;
    // The result of RegisterSet is dropped, so the length a download answers does not tell whether
    // single settings were refused.
    void Raw(uint8_t array, uint16_t index, const void* v, uint32_t size) const
    {
        run->RegisterSet(array, index, v, RegAccess(size));
    }
    void U8(uint8_t array, uint16_t index, uint8_t v) const { Raw(array, index, &v, 1); }
    void U16(uint8_t array, uint16_t index, uint16_t v) const { Raw(array, index, &v, 2); }
    void U32(uint8_t array, uint16_t index, uint32_t v) const { Raw(array, index, &v, 4); }
    void F32(uint8_t array, uint16_t index, float v) const { Raw(array, index, &v, 4); }
    // Many offsets of the download, such as 19, are not multiples of 4, so floats are fetched
    // through Load instead of a float pointer.
    void F32At(uint8_t array, uint16_t index, const uint8_t* p) const { F32(array, index, Load<float>(p)); }
    void U8At(uint8_t array, uint16_t index, const uint8_t* p) const { U8(array, index, *p); }
    void RefAt(uint8_t array, uint16_t index, const uint8_t* p) const { Raw(array, index, p, 4); }
};

}  // namespace

// Applies a download of at least 231 bytes and returns the end of the last section it held whole,
// or 0 when nothing was accepted. The order of the steps matters, as some settings are checked
// against others written earlier.
int Caga7App::ApplySetupRecord(const uint8_t* b, uint32_t n)
{
    // 1. A download that holds the identity and approval section is
    // refused whole when its register rules would refuse any of it.
    if (b == nullptr || n < kDownloadMain)
        return 0;
    // Stands before the first write, so a refused download leaves the settings as they were.
    if (n >= kDownloadApproval && !CheckSetupRecordSection(b + kDownloadAnalysis))
        return 0;
    const Writer w{this};
    // 2. The bytes of the units are not masked: a time base above 3 also
    // sets unit bits, as the stored layouts always had it.
    w.U8(0, 42, static_cast<uint8_t>(b[7] | b[8] * 4 | b[9] * 32));
    w.U16(1, 15, b[118]);
    // The present option bytes are read first because the download carries just some of their
    // bits; the others have to be written back unchanged.
    uint8_t o60 = 0, o61 = 0;
    RegisterGet(6, 0, &o60, RegAccess(1));
    RegisterGet(6, 1, &o61, RegAccess(1));
    // Bits 4-7 stay, bits 0-3 come from bytes 51-54: an old 0xA3 with byte 53 alone non-zero
    // becomes 0xA4.
    uint8_t bits = static_cast<uint8_t>(o60 & 0xF0);
    for (int i = 0; i < 4; ++i)
        if (b[51 + i] != 0)
            bits = static_cast<uint8_t>(bits | (1u << i));
    w.U8(6, 0, bits);
    // 0xEC clears bits 0, 1 and 4, the three the download decides, and keeps the rest: an old 0xFF
    // with all three bytes zero gives 0xEC.
    w.U8(6, 1, static_cast<uint8_t>((o61 & 0xEC) | (b[72] ? 0x01 : 0) | (b[73] ? 0x02 : 0) | (b[63] ? 0x10 : 0)));
    w.U32(2, 0, Load<uint32_t>(b + 10));
    w.U16(1, 6, Load<uint16_t>(b + 14));
    w.U8At(0, 9, b + 3);
    // Bytes 4 and 5 cross over: byte 5 goes to index 10 and byte 4 to index 11.
    w.U8At(0, 10, b + 5);
    w.U8At(0, 11, b + 4);
    w.U8At(0, 0, b + 18);
    // Rewriting the Z method in force is the host's command that empties
    // the period logs: a setup download never means that.
    if (b[6] != m_cfg.calc.zMethod)
        w.U8At(0, 12, b + 6);
    w.F32At(7, 16, b + 19);
    w.F32At(7, 15, b + 23);
    w.F32At(3, 17, b + 35);
    w.F32At(3, 18, b + 39);
    w.F32At(3, 16, b + 43);
    ApplySetupRecordAnalysis(b);
    w.F32At(7, 17, b + 47);
    w.F32At(3, 4, b + 74);
    w.F32At(3, 6, b + 82);
    w.F32At(3, 5, b + 86);
    w.F32At(3, 2, b + 55);
    w.F32At(3, 1, b + 59);
    w.F32At(7, 5, b + 64);
    // 3.
    ApplyRateSection(b);
    // 4. The rate period after the log and calc periods it is checked by.
    w.F32(7, 4, static_cast<float>(Load<uint16_t>(b + 16)));
    w.F32At(7, 3, b + 68);
    // 5. Direct.
    m_cfg.output[0].options = TakeOutputWord(m_cfg.output[0].options, b + 106, b[117], b + 211, kFirstWordBits);
    // These assignments bypass RegisterSet, so no register rule or event applies to the output
    // settings. The bytes 113-116 sit between the option bytes 106-112 and bit 6 at 117.
    std::memcpy(&m_cfg.output[0].volumePerPulse, b + 113, 4);
    // The second output takes 215-230, the last bytes of the main part, which is why 231 is the
    // shortest download accepted.
    m_cfg.output[1].options = TakeOutputWord(m_cfg.output[1].options, b + 215, b[226], b + 227, kSecondWordBits);
    std::memcpy(&m_cfg.output[1].volumePerPulse, b + 222, 4);
    // 6.
    return ApplySetupRecordSections(b, n);
}

void Caga7App::ApplySetupRecordAnalysis(const uint8_t* b)
{
    const Writer w{this};
    // 23 floats from bytes 119-210 go to registers 19-41 of array 3; the last, i = 22, is read at
    // 207. The pointer is the start of the whole download, not of the analysis.
    for (uint16_t i = 0; i < 23; ++i)
        w.F32At(3, static_cast<uint16_t>(19 + i), b + 119 + 4 * i);
}

int Caga7App::ApplyAnalysisSection(const uint8_t* b, int flag)
{
    if (b != nullptr && flag == 0)
        ApplySetupRecordAnalysis(b);
    return 0;
}

void Caga7App::ApplyRateSection(const uint8_t* b)
{
    // Stored straight into the members as hourly rates: 120 thousand per day becomes 5000. The
    // fields at 98 and 102 follow the mode just as CopyRatesToRecord sends them.
    m_cfg.limit124 = Load<float>(b + 90) * kRateDown;
    m_cfg.limit128 = Load<float>(b + 94) * kRateDown;
    if (ApprovalMode() != 0) {
        m_memory.approvalLow = Load<float>(b + 98) * kRateDown;
        m_memory.approvalHigh = Load<float>(b + 102) * kRateDown;
    } else {
        m_aga7.lowVolumeLimit = Load<float>(b + 98) * kVolumeDown;
        m_aga7.highVolumeLimit = Load<float>(b + 102) * kVolumeDown;
    }
}

// Applies the sections behind the main part, each one if the download holds it to its end; a
// partial section is ignored. A length of 400 applies the analysis setup and answers 361. From
// byte 231 on, a field lies 41 bytes lower than in the approval form of 'R', for example the flow
// input type at 837 against 878.
int Caga7App::ApplySetupRecordSections(const uint8_t* b, uint32_t n)
{
    if (n < kDownloadCalibration)
        return static_cast<int>(kDownloadMain);  // the calibration block is accepted, not applied
    if (n < kDownloadAnalysis)
        return static_cast<int>(kDownloadCalibration);
    ApplySetupRecordRegisters(b + kDownloadCalibration);
    if (n < kDownloadApproval)
        return static_cast<int>(kDownloadAnalysis);
    // 361-626: the identity and approval section.
    ApplySetupRecordSection(b + kDownloadAnalysis);
    if (n < kDownloadFlowInput)
        return static_cast<int>(kDownloadApproval);
    // The K factor section covers 627-727 and the meter factor section 728-836, right up to the
    // flow input type at 837.
    ApplyKFactorSection(b + 627);
    ApplyMeterFactorSection(b + 728);
    const Writer w{this};
    w.U8At(6, 7, b + 837);
    w.F32At(7, 68, b + 838);
    w.U8At(6, 8, b + 842);
    w.RefAt(4, 10, b + 843);
    w.F32At(7, 69, b + 847);
    w.U8At(6, 9, b + 851);
    w.U8At(6, 10, b + 852);
    w.RefAt(4, 11, b + 853);
    w.F32At(7, 70, b + 857);
    w.RefAt(4, 3, b + 869);
    if (n < kDownloadCounters)
        return static_cast<int>(kDownloadFlowInput);
    // The counters start at the odd offset 873, so they are copied into an aligned array before
    // being used as floats.
    float counters[8];
    std::memcpy(counters, b + kDownloadFlowInput, sizeof counters);
    ApplyCounterSection(counters);
    return static_cast<int>(kDownloadCounters);
}

void Caga7App::ApplyKFactorSection(const uint8_t* b)
{
    const Writer w{this};
    w.U8At(30, 4, b + 0);
    w.U8At(30, 0, b + 1);
    w.U8At(30, 2, b + 2);
    // Each point is 8 bytes, its first value going to array 32 and its second to array 33 under
    // the same index.
    for (uint16_t i = 0; i < kKFactorPoints; ++i) {
        w.F32At(32, i, b + 3 + 8 * i);
        w.F32At(33, i, b + 7 + 8 * i);
    }
    w.U8At(30, 11, b + 99);
    w.U8At(30, 1, b + 100);
    // Has to stay the last write: points or options sent after it would miss the commit.
    w.U8(30, 5, 1);  // commits the table edit
}

void Caga7App::ApplyMeterFactorSection(const uint8_t* b)
{
    const Writer w{this};
    w.F32At(31, 6, b + 0);
    w.F32At(31, 7, b + 4);
    w.U8At(30, 7, b + 8);
    w.U8At(30, 8, b + 9);
    w.U8At(30, 9, b + 10);
    w.U8At(30, 10, b + 11);
    w.U8At(30, 13, b + 12);
    // Here both values of a point share one array at neighbouring indexes: k = 2 reads bytes 29
    // and 33 into registers 12 and 13.
    for (uint16_t k = 0; k < kMeterFactorPoints; ++k) {
        w.F32At(31, static_cast<uint16_t>(8 + 2 * k), b + 13 + 8 * k);
        w.F32At(31, static_cast<uint16_t>(9 + 2 * k), b + 17 + 8 * k);
    }
}

void Caga7App::ApplyCounterSection(const float v[8])
{
    const Writer w{this};
    w.F32(3, 139, v[0]);
    w.F32(3, 140, v[1]);
    // Volumes arrive in thousands and are scaled to the configured uncorrected unit before the
    // register gets them.
    w.F32(7, 74, F(ScaleToUnitD(UncorrectedUnit(), v[2] * 1000.0)));
    w.F32(7, 75, F(ScaleToUnitD(UncorrectedUnit(), v[3] * 1000.0)));
    w.F32(3, 141, v[4]);
    w.F32(3, 142, v[5]);
    // Undoes the scaling of BuildCounterSection: 120 thousand per day is 120 * 1000 / 24 = 5000
    // per hour, which is then turned into the unit and time base the register expects.
    w.F32(7, 77, F(RateToCorrectedUnit(v[6] * 1000.0 / 24.0)));
    w.F32(7, 76, F(RateToCorrectedUnit(v[7] * 1000.0 / 24.0)));
}

// ---- Register dispatch of the records ----------------------------------------------------------------------

int Caga7App::RecordRegisterGetOf(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    OwnLock lock(this);
    if (!lock)
        return 0;
    // Sized for the largest of the four records, so each builder fits whatever the mode. The
    // record is built whole here and RegPut then answers the requested access from it.
    std::vector<uint8_t> rec(kSetupApprovalSize, 0);
    int n = 0;
    switch (array) {
    case 80: n = GetStructureInfo(index, rec.data()); break;
    case 81: n = GetCurrentValuesRecord(rec.data()); break;
    case 82: n = GetSetupRecord(rec.data(), index); break;
    case 92: n = GetStatusRecord(rec.data()); break;
    default: return 0;
    }
    return n > 0 ? RegPut(out, access, rec.data(), static_cast<uint32_t>(n)) : 0;
}

int Caga7App::ApplySetupDownload(const void* in, const RegAccess& access)
{
    // The own protocol's configuration download hands its buffer by
    // address: only from inside the process.
    if (in == nullptr || access.FromHost() || access.size != sizeof(QxDownloadRequest))
        return 0;
    // The request is copied out because the caller's pointer need not be aligned; its size was
    // checked above.
    QxDownloadRequest d;
    std::memcpy(&d, in, sizeof d);
    if (d.bytes == nullptr)
        return 0;
    // Held for the whole download, since part of the settings is stored directly in the members.
    OwnLock lock(this);
    if (!lock)
        return 0;
    const int n = ApplySetupRecord(d.bytes, d.length);
    // Any accepted download marks the configuration as changed, even if some of its registers were
    // refused.
    if (n > 0)
        m_configChanged = 1;
    return n;
}
