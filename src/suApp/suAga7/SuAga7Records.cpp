// CsuAga7App: the records hosts read and write through the register
// protocol: the structure descriptor (80), the current values (81), the
// setup (82) and the setup download (a write of 90). Each is laid out by
// explicit little-endian offsets (docs/su-aga7.md) on top of the turbine
// run's own record.
#include <cmath>
#include <cstring>

#include "suApp/SuClassRun.h"
#include "suApp/suAga7/SuAga7App.h"
#include "tubeApp/aga7/Aga7Bytes.h"
#include "tubeApp/tubeApp/TubeAnalysis.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint8_t kCurrentValuesArray = 81;
constexpr uint8_t kSetupArray = 82;
// The turbine run's records are longer than this class's (approval mode).
constexpr uint32_t kBaseRecordBytes = 1024;
// Sections of the setup record and the download.
constexpr uint32_t kSetupSections = 272;
constexpr uint32_t kDownloadBasis = 231;
constexpr uint32_t kDownloadKFactor = 232;
constexpr uint32_t kDownloadSuRegisters = 323;
constexpr uint32_t kDownloadAnalysis = 396;
constexpr uint16_t kKPoints = 8;            // K-factor points of the records
constexpr uint16_t kFirstMeterFactorPoint = 8;
constexpr uint16_t kMeterFactorPointsCarried = 3;

template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}

template <typename T>
T Load(const uint8_t* p, size_t offset)
{
    return LoadLe<T>(p, offset);
}

float F(double v)
{
    return suaga3::RecordFloat(v);
}

// The register pairs of the K-factor section: the 8 K-factor points
// (32.i, 33.i), then meter-factor points 8-10 (31.(8+2k), 31.(9+2k)).
struct PointRegs {
    uint8_t array[2];
    uint16_t index[2];
};
PointRegs PointRegisters(uint16_t i)
{
    if (i < kKPoints)
        return {{32, 33}, {i, i}};
    const uint16_t k = static_cast<uint16_t>(kFirstMeterFactorPoint + i - kKPoints);
    return {{31, 31}, {static_cast<uint16_t>(8 + 2 * k), static_cast<uint16_t>(9 + 2 * k)}};
}

}  // namespace

int CsuAga7App::BuildStructureDescriptor(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || m_cfg.calc.calcMethod != kAga7CalcMethod)
        return 0;
    uint32_t bits = (1u << 27) | (1u << 5);
    if (m_set[suaga7set::kHvBasis] == 1)
        bits |= 1u << 30;
    if (m_cfg.optionBits & 0x02)
        bits |= 1u << 29;
    if (m_cfg.calc.logGauge != 0)
        bits |= 1u << 28;
    const uint8_t mode = RecordMode();
    const uint8_t c = mode == 1 ? 'O' : mode == 2 ? 'P' : '.';
    const uint8_t tail[20] = {'.', 0, '<', 0, 0, 0, c, 0, c, 0, ';', 0, 0xF8, 0, 2, 0, 20, 0, 20, 0};
    const suclassrun::DescriptorParts parts{
        bits,
        {2, 2},
        static_cast<uint16_t>(kSuAga7CurrentValuesSize),
        static_cast<uint16_t>(kSuAga7SetupSize),
        tail,
        0,
        m_set[suaga7set::kDescriptorByte],
        At<uint16_t>(m_set, suaga7set::kDescriptorWord),
    };
    return suclassrun::BuildStructureDescriptor(*this, parts, out, capacity);
}

int CsuAga7App::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    uint16_t size;
    if (array == kCurrentValuesArray || array == 96)
        size = static_cast<uint16_t>(kSuAga7CurrentValuesSize);
    else if (array == kSetupArray || array == 97)
        size = static_cast<uint16_t>(kSuAga7SetupSize);
    else
        return Caga7App::GetRecordInfo(array, out8);
    const uint8_t info[8] = {8, static_cast<uint8_t>(array), 2, m_cfg.calc.calcMethod,
                             static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), 1, 0};
    std::memcpy(out8, info, sizeof info);
    return 8;
}

int CsuAga7App::BuildSuCurrentValuesRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuAga7CurrentValuesSize)
        return 0;
    uint8_t base[kBaseRecordBytes] = {};
    BuildCurrentValuesRecord(base);
    uint8_t* r = out;
    std::memcpy(r, base, kSuAga7CurrentValuesSize);
    r[1] = 2;
    r[2] = 0;
    const double volRecordToTotal = Ratio(kSu7RecVolRecord, kSu7RecVolTotal);
    Put<float>(r, 166, F(m_state.todayTotal * volRecordToTotal));
    Put<float>(r, 170, F(m_state.yesterdayTotal * volRecordToTotal));
    // The tail of this class.
    std::memset(r + 194, 0, kSuAga7CurrentValuesSize - 194);
    const double rateToDay = Ratio(kSu7RecVolRate, kSu7RecVolRateDay);
    Put<float>(r, 158, F(m_memory.correctedRate * rateToDay));
    Put<float>(r, 162, F(m_memory.uncorrectedRate * Ratio(kSu7RecUncRate, kSu7RecUncRateDay)));
    Put<float>(r, 47, F(Load<float>(base, 47) * rateToDay));
    const double mass = At<double>(m_res, suaga7res::kMass);
    Put<float>(r, 194, F(mass));
    // The energy from the record's own heating value: by volume, or by mass
    // with the mass basis.
    const double hv = Load<float>(r, 54);
    Put<float>(r, 198, F(m_set[suaga7set::kHvBasis] == 1 ? hv * mass : hv * Load<float>(r, 11)));
    const Aga7ShortStats p = aga7bytes::View<Aga7ShortStats>(m_state.prevCalcPeriod);
    Put<float>(r, 202, p.seconds != 0 ? F(p.inputSum / p.seconds) : 0.0f);
    Put<float>(r, 206, At<float>(m_res, suaga7res::kBaseDensity));
    Put<float>(r, 210, At<float>(m_res, suaga7res::kFlowingDensity));
    Put<float>(r, 214, At<float>(m_res, suaga7res::kZb));
    Put<float>(r, 218, At<float>(m_res, suaga7res::kZf));
    float reg31 = 0.0f;
    if (RegisterGet(31, 0, &reg31, RegAccess(sizeof reg31)) != 4)
        reg31 = 0.0f;
    Put<float>(r, 222, reg31);
    Put<float>(r, 226, F(At<double>(m_res, suaga7res::kPeriodMassTotal)));
    Put<float>(r, 230, F(ResultValue(kAga7ResCorrectedTotal)));
    Put<float>(r, 234, F(At<double>(m_res, suaga7res::kYesterdayMassRecord) * Ratio(kSu7RecMassRecord, kSu7RecMassTotal)));
    Put<float>(r, 238,
               F(At<double>(m_res, suaga7res::kYesterdayEnergy) * Ratio(kSu7RecEnergyRecord, kSu7RecEnergyTotal)));
    Put<float>(r, 242, m_pulse.lookupKFactor);
    Put<float>(r, 246, m_aga7.kFactor);
    FillMethodInfo(r + 250, m_aga7.kInvert == 1 ? 0xFD : 0xFE);
    return static_cast<int>(kSuAga7CurrentValuesSize);
}

int CsuAga7App::BuildSuSetupRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuAga7SetupSize)
        return 0;
    uint8_t base[kBaseRecordBytes] = {};
    BuildSetupRecord(base);
    uint8_t* r = out;
    std::memcpy(r, base, kSetupSections);
    std::memset(r + kSetupSections, 0, kSuAga7SetupSize - kSetupSections);
    r[1] = 2;
    r[2] = 0;
    r[272] = m_set[suaga7set::kHvBasis];
    // The K-factor section: 30.4, 30.0, 30.2, then the point pairs (the
    // committed table, as the download's commit leaves it).
    r[273] = m_aga7.tableEnable;
    r[274] = m_aga7.kInvert;
    r[275] = m_aga7.kPoints;
    for (uint16_t i = 0; i < kKPoints; ++i) {
        Put<float>(r, 276 + 8 * i, m_aga7.kTable[i].frequency);
        Put<float>(r, 280 + 8 * i, m_aga7.kTable[i].kFactor);
    }
    for (uint16_t k = 0; k < kMeterFactorPointsCarried; ++k) {
        const MeterFactorPoint& p = m_aga7.curve.point[kFirstMeterFactorPoint + k];
        Put<float>(r, 276 + 8 * (kKPoints + k), p.rate);
        Put<float>(r, 280 + 8 * (kKPoints + k), p.factor);
    }
    const uint8_t fallback = m_cfg.optionBits;
    r[364] = (fallback >> 5) & 1;
    r[365] = (fallback >> 6) & 1;
    Put<float>(r, 366, m_cfg.fixedPressure);
    Put<float>(r, 370, m_cfg.fixedTemperature);
    std::memcpy(r + 374, m_set + suaga7set::kSpHigh, 16);
    InputCalibrationRecord cal{};
    GetInputCalibrationPoints(&cal);
    static_assert(sizeof cal == 47);
    std::memcpy(r + 390, &cal, sizeof cal);
    AnalysisSetupRecord analysis{};
    GetAnalysisSetup(&analysis);
    static_assert(sizeof analysis == 83);
    std::memcpy(r + 437, &analysis, sizeof analysis);
    return static_cast<int>(kSuAga7SetupSize);
}

int CsuAga7App::ApplySuSetupDownload(const uint8_t* in, uint32_t length)
{
    // A download that does not carry this class's sections whole changes
    // nothing.
    if (in == nullptr || length < kSuAga7DownloadMin)
        return 0;
    // The turbine run's main part alone (its later sections are laid out
    // differently).
    if (Caga7App::ApplySetupRecord(in, kDownloadBasis) == 0)
        return 0;
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        RegisterSet(array, index, value, RegAccess(size));
    };
    if (in[kDownloadBasis] < 2)
        set(35, 0, in + kDownloadBasis, 1);
    const uint8_t* k = in + kDownloadKFactor;
    set(30, 4, k + 0, 1);
    set(30, 0, k + 1, 1);
    set(30, 2, k + 2, 1);
    for (uint16_t i = 0; i < kKPoints + kMeterFactorPointsCarried; ++i) {
        const PointRegs pr = PointRegisters(i);
        for (int j = 0; j < 2; ++j)
            set(pr.array[j], pr.index[j], k + 3 + 8 * i + 4 * j, 4);
    }
    const uint8_t commit = 1;
    set(30, 5, &commit, 1);
    // The framework's section writes its four limits to 32.12-32.15, which
    // are K-factor points here: this class keeps them in 36.12-36.15.
    ApplySuSetupRecordRegisters(in + kDownloadSuRegisters);
    for (uint16_t i = 0; i < 4; ++i)
        set(36, static_cast<uint16_t>(12 + i), in + kDownloadSuRegisters + 10 + 4 * i, 4);
    m_configChanged = 1;
    if (length < kSuAga7DownloadFull)
        return static_cast<int>(kSuAga7DownloadMin);
    ApplySetupRecordRegisters(in + kDownloadAnalysis);
    return static_cast<int>(kSuAga7DownloadFull);
}
