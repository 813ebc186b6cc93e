// CsuNist14App: the records a host reads (structure descriptor 80, current
// values 81, setup 82) and the setup download (90) in their NIST-14 forms,
// built on the selectable-units orifice run's; the event description table,
// the month and period mass totals and the energy of a mass basis.
#include <array>
#include <cstring>
#include <vector>

#include "suApp/SuClassRun.h"
#include "suApp/suNist14/SuNist14App.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// The orifice run's event description table: the {low, high} temperature
// pair, then three bytes for each of the 162 event codes.
constexpr size_t kEventPairBytes = 8;
constexpr size_t kEventBitTableSize = 40 + 3 * 162;
constexpr uint8_t kUnitCodes = 5;  // 0 degC, 1 degF, 2 degR, 3 K, others

// Where the orifice run's setup record puts its input calibration points,
// and how many bytes follow them (points and analysis set-up).
constexpr uint32_t kSuSetupCalibrationAt = 358;
constexpr uint32_t kSuSetupTail = 488 - kSuSetupCalibrationAt;
constexpr uint32_t kNistSetupCalibrationAt = 361;
static_assert(kNistSetupCalibrationAt + kSuSetupTail == kSuNist14SetupSize);

template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}

void PutU16(uint8_t* p, size_t offset, uint32_t v)
{
    Put<uint16_t>(p, offset, static_cast<uint16_t>(v));
}

}  // namespace

// ---- Structure descriptor (80) ------------------------------------------------------------------------

int CsuNist14App::BuildNistDescriptor(uint8_t* out, uint32_t capacity, uint16_t interfaceVersion)
{
    const uint8_t method = m_cfg.calc.calcMethod;
    if (out == nullptr || !IsNistMethod(method))
        return 0;
    uint32_t bits = m_su.heatingBasis == 1 ? 0x48000040u : 0x08000040u;
    if (m_cfg.optionBits & 0x02)
        bits |= 0x20000000u;
    if (m_cfg.calc.logGauge != 0)
        bits |= 0x10000000u;
    const uint8_t c = method == kNistLiquid ? 'D' : '=';
    const uint8_t tail[20] = {c, 0, c, 0, 0, 0, c, 0, c, 0, 56, 0, 173, 0, 2, 0, 20, 0, 20, 0};
    const suclassrun::DescriptorParts parts{
        bits, {1, 2}, static_cast<uint16_t>(kSuNist14CurrentValuesSize), static_cast<uint16_t>(kSuNist14SetupSize),
        tail, 2,   m_su.descriptorByte, m_su.descriptorWord,
    };
    // Built whole in a buffer of the register's size; only what the answer
    // holds goes to the caller, and only when it fits.
    uint8_t d[kSuNist14DescriptorSize] = {};
    static_assert(sizeof d == suclassrun::kDescriptorSize);
    if (suclassrun::BuildStructureDescriptor(*this, parts, d, sizeof d) <= 0)
        return 0;
    // The unit records by the version of the host's interface (the index it
    // reads at), not by the version of this app.
    std::memset(d + 173, 0, sizeof d - 173);
    const uint16_t count = SuUnitRecordCount(interfaceVersion, 77);
    PutU16(d, 173, count);
    PutU16(d, 175, SuUnitTableSize(interfaceVersion, kUnitRecordCount));
    PutU16(d, 177, m_su.descriptorByte);
    uint8_t lastDay[4] = {};
    GetPastRecordField(231, 0, lastDay, RegAccess(sizeof lastDay));
    d[179] = lastDay[0];
    d[180] = lastDay[1];
    d[181] = 6;
    d[183] = 5;
    PutU16(d, 185, m_su.descriptorWord);
    PutU16(d, 187, 5u * count);
    uint32_t at = 189;
    for (uint16_t i = 0; i < count && at + 5 <= sizeof d; ++i, at += 5) {
        UnitRecord r{};
        GetUnitRecord(i, &r);
        std::memcpy(d + at, &r, 5);
    }
    PutU16(d, 79, at);
    if (capacity < at)
        return 0;
    std::memcpy(out, d, at);
    return static_cast<int>(at);
}

// ---- Current values (81) and setup (82) ---------------------------------------------------------------

int CsuNist14App::BuildNistCurrentValues(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuNist14CurrentValuesSize)
        return 0;
    uint8_t r[kSuNist14CurrentValuesSize] = {};
    if (BuildSuCurrentValuesRecord(r, sizeof r) <= 0)
        return 0;
    // After the orifice run's part: k and viscosity of the last period,
    // the reported phase, then the method descriptor.
    Put<float>(r, 250, m_calc.k);
    Put<float>(r, 254, m_calc.viscosity);
    r[258] = m_reportedPhase;
    FillMethodInfo(r + 259, m_cfg.calc.calcMethod);
    r[1] = 1;
    r[2] = 0;
    std::memcpy(out, r, sizeof r);
    return static_cast<int>(sizeof r);
}

int CsuNist14App::BuildNistSetupRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuNist14SetupSize)
        return 0;
    uint8_t r[kSuNist14SetupSize] = {};
    if (BuildSuSetupRecord(r, sizeof r) <= 0)
        return 0;
    if (IsNistMethod(m_cfg.calc.calcMethod)) {
        // The phase and option bytes go before the calibration points.
        std::memmove(r + kNistSetupCalibrationAt, r + kSuSetupCalibrationAt, kSuSetupTail);
        r[358] = m_kPhase;
        r[359] = m_kOptions & 1;
        r[360] = (m_kOptions >> 1) & 1;
        r[1] = 2;
        r[2] = 0;
    }
    r[10] = 2;
    std::memcpy(out, r, sizeof r);
    return static_cast<int>(sizeof r);
}

int CsuNist14App::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    const int n = CsuAga3App::GetRecordInfo(array, out8);
    if (n == 8 && (array == 81 || array == 96))
        PutU16(out8, 4, kSuNist14CurrentValuesSize);
    if (n == 8 && (array == 82 || array == 97))
        PutU16(out8, 4, kSuNist14SetupSize);
    return n;
}

// ---- Setup download (90) ------------------------------------------------------------------------------

int CsuNist14App::ApplyNistSetupDownload(const uint8_t* in, uint32_t length)
{
    if (in == nullptr || length < kSuNist14DownloadMin)
        return 0;
    const uint8_t method = in[3];
    // The orifice run's part in the layout of its edition: the 2013
    // equations for method 18, else 1992. Its own method byte stays
    // (an orifice method is none of this run's).
    uint8_t part[kSuNist14DownloadMin];
    std::memcpy(part, in, sizeof part);
    part[3] = method == kNistGas2013 ? 9 : 2;
    if (ApplySuSetupDownload(part, sizeof part) == 0)
        return 0;
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        RegisterSet(array, index, value, RegAccess(size));
    };
    if (IsNistMethod(method) && method != m_cfg.calc.calcMethod)
        set(0, 9, &method, 1);
    set(31, 3, in + 297, 1);
    const uint8_t options =
        static_cast<uint8_t>((m_kOptions & ~3u) | (in[298] != 0 ? 1u : 0u) | (in[299] != 0 ? 2u : 0u));
    set(31, 4, &options, 1);
    m_configChanged = 1;
    return 1;
}

// ---- Events and totals --------------------------------------------------------------------------------

const uint8_t* CsuNist14App::GetEventBitTable()
{
    // The orifice run's table with the temperature pair of each unit.
    using Table = std::array<uint8_t, kEventBitTableSize>;
    static const std::array<Table, kUnitCodes> tables = [this] {
        std::array<Table, kUnitCodes> t{};
        const uint8_t* base = CtubeApp::GetEventBitTable();
        for (uint8_t u = 0; u < kUnitCodes; ++u) {
            std::memcpy(t[u].data(), base, kEventBitTableSize);
            std::memcpy(t[u].data(), SuAga3TemperatureRange(u), kEventPairBytes);
        }
        return t;
    }();
    UnitRecord r{};
    GetUnitRecord(kSuRecTemp, &r);
    return tables[r.unit < kUnitCodes ? r.unit : kUnitCodes - 1].data();
}

bool CsuNist14App::CloseDay(uint8_t* daily, bool afterInhibit)
{
    if (!CsuAga3App::CloseDay(daily, afterInhibit))
        return false;
    // Yesterday's energy (32.22) beside yesterday's mass (32.23).
    m_suData.yesterdayEnergy = m_state.prevDayEnergy;
    return true;
}

void CsuNist14App::RollMonthTotals()
{
    CsuAga3App::RollMonthTotals();
    for (int i = 0; i < 2; ++i) {
        m_suData.prevMonthMass[i] = m_suData.monthMass[i];
        m_suData.monthMass[i] = 0.0;
    }
}

void CsuNist14App::ClearMonthTotals()
{
    CsuAga3App::ClearMonthTotals();
    for (int i = 0; i < 2; ++i)
        m_suData.monthMass[i] = m_suData.prevMonthMass[i] = 0.0;
}

void CsuNist14App::ClearPeriodTotal(uint8_t* pair16)
{
    CsuAga3App::ClearPeriodTotal(pair16);
    m_suData.periodTotal[0] = m_suData.periodTotal[1] = 0.0;
}

aga3::Aga3PeriodQuantities CsuNist14App::CalcPeriodAverages(Aga3CalcBlock& b, uint32_t seconds)
{
    aga3::Aga3PeriodQuantities q = CsuAga3App::CalcPeriodAverages(b, seconds);
    if (m_su.heatingBasis != 1)
        return q;
    // Energy basis 1: the period's mass times the heating value per mass.
    const double energy = static_cast<double>(b.heatingValue) * m_suRes.periodMass;
    b.periodEnergy = energy;
    q.energy = energy * m_energy26To27;
    return q;
}
