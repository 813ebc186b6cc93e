// CsuNist14App: construction, cold defaults, method changes, the class
// files, the one-second queue and the period's flow from NIST-14.
#include "suApp/suNist14/SuNist14App.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "osal/osal_time.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "suApp/SuClassRun.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "qxCommon/UnitConstants.h"

namespace {

using OwnLock = AppLockHold;
using qx::nist14::kOutputLength;
using qx::nist14::Nist14PropertyIndex;

constexpr int kGasPartNumber1992 = 2100469, kGasPartNumber2013 = 2100470, kLiqPartNumber = 2100471;
constexpr int kPartRevision = 1;
constexpr uint8_t kArrayBytes = 31, kArrayFloats = 32, kArrayWords = 34, kArraySample = 35;
constexpr uint8_t kArrayDescriptor = 80, kArrayCurrentValues = 81, kArraySetup = 82, kArrayDownload = 90;
// The instantaneous energy rate (unit record 30).
constexpr uint8_t kArrayRates = 7;
constexpr uint16_t kEnergyRateIndex = 67;
// Sample registers of the queued second: T, SP, DP.
constexpr uint16_t kSampleT = 0, kSampleSp = 1, kSampleDp = 2;
// Floats 24 to 99 are served here: 24-59 hold the 12 flowing properties in 3 columns (36 values),
// 60-63 the month masses, and 64-99 the same 36 values at base conditions. The index arithmetic in
// GetNistRegister depends on these boundaries.
constexpr uint16_t kFirstNistFloat = 24, kFloatCount = 100, kByteCount = 5, kWordCount = 6;
constexpr int kPropMolarMass = 2, kPropZ = 3, kPropDensity = 4, kPropCpCv = 8, kPropViscosity = 11;

// Asks for one byte more than the limit, so an oversized file comes back longer than the limit
// instead of looking like one that just fits. A read that yields no bytes counts as a failure, so
// an empty file returns false.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit)
{
    out.assign(limit + 1, 0);
    const uint32_t n = FileRead(path.c_str(), out.data(), static_cast<uint32_t>(out.size()), 0);
    out.resize(n);
    return n != 0;
}

// The status travels as raw bits in the first four bytes of the block's last double. That element
// must not be used as a number; memcpy takes the bits out without conversion or aliasing trouble.
uint32_t StatusOf(const double* block)
{
    uint32_t s = 0;
    std::memcpy(&s, &block[kOutputLength - 1], sizeof s);
    return s;
}

void StoreStatus(double* block, uint32_t s)
{
    // Zeroes the whole double first, so the bytes the 32-bit status does not cover are defined
    // when the block is saved in the volume file.
    block[kOutputLength - 1] = 0.0;
    std::memcpy(&block[kOutputLength - 1], &s, sizeof s);
}

// The NIST 23-slot composition in mole percent from the run's 21 items.
std::array<double, qx::nist14::kSlotCount> Composition(const Aga3CalcBlock& b)
{
    // Value initialisation matters: the run fills the first 21 slots, and the two left over must
    // read as 0 percent.
    std::array<double, qx::nist14::kSlotCount> c{};
    for (int i = 0; i < kGasItemCount; ++i)
        c[static_cast<size_t>(i)] = b.gas.analysis.item[i];
    return c;
}

// Properties 1-12 of the three columns of an output block.
void ClearProperties(double* block)
{
    // Clears 36 cells and leaves the rest of the block alone, including the status word in its
    // last double.
    for (int p = 1; p <= 12; ++p)
        for (int c = 1; c <= 3; ++c)
            block[Nist14PropertyIndex(p, c)] = 0.0;
}

}  // namespace

// ---- Queue ----------------------------------------------------------------------------------------------

bool CSecDataQue::Push(const COneSecData& s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At 180 entries the queue holds three minutes of seconds. Refusing the newest keeps the
    // queued ones in unbroken time order for the cycles still to run.
    if (m_list.size() >= kSuNist14QueueCapacity)
        return false;
    m_list.push_back(s);
    return true;
}

bool CSecDataQue::Pop(COneSecData* out)
{
    // The entry is copied out under the lock, so the consumer can run a long cycle on its own copy
    // while the producer goes on queueing. On an empty queue the target is left untouched.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_list.empty())
        return false;
    *out = m_list.front();
    m_list.pop_front();
    return true;
}

uint32_t CSecDataQue::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_list.size());
}

void CSecDataQue::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.clear();
}

// ---- Construction ---------------------------------------------------------------------------------------

CqxBaseApp* CreateSuNist14GasApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    // The type argument is ignored, because the class passes its own type, version and name to the
    // base constructor; the slot becomes the app number.
    return new CsuNist14GasApp(slot, rowText65, options65);
}

CqxBaseApp* CreateSuNist14LiqApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuNist14LiqApp(slot, rowText65, options65);
}

CsuNist14App::CsuNist14App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version,
                           const char* name)
    : CsuAga3App(appNo, rowText65, options65, type, version, name)
{
    NistRunCreated();
}

CsuNist14App::~CsuNist14App()
{
    // Runs before the queue is emptied, while the members still exist; they are destroyed after
    // this body ends. It balances NistRunCreated in the constructor.
    NistRunDestroyed(this);
    m_queue.Clear();
}

CsuNist14GasApp::CsuNist14GasApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuNist14App(appNo, rowText65, options65, kSuNist14GasType, kSuNist14GasVersion, kSuNist14GasName)
{
}

CsuNist14LiqApp::CsuNist14LiqApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuNist14App(appNo, rowText65, options65, kSuNist14LiqType, kSuNist14LiqVersion, kSuNist14LiqName)
{
}

void CsuNist14App::Initialize()
{
    // The base class goes first because the lines below replace method masks and a Z method that
    // it may have set.
    CsuAga3App::Initialize();
    m_state.methodMask[0] = 0;
    m_state.methodMask[1] = 0x8000;  // Z method 15 only
    m_state.methodMask[2] = 0x0004;
    if (m_coldStart)
        m_cfg.calc.zMethod = kZNist14;
    // The base density in kg/m3 is not restored from the class files and starts at 0. This request
    // makes the first calculated period work it out, since CalcFlowNist14 gives no volume without
    // it.
    m_baseRequest = true;
    m_configChanged = 1;
}

void CsuNist14App::InitNistDefaults(bool cold)
{
    // A warm start returns here, so the configured method, phase and the two coefficients are
    // kept.
    if (!cold)
        return;
    const bool gas = IsGasApp();
    uint8_t& method = m_cfg.calc.calcMethod;
    if (gas) {
        // A gas run that already holds 16 or 18 keeps its edition; anything else falls back to 16.
        if (method != kNistGas1992 && method != kNistGas2013)
            method = kNistGas1992;
    } else {
        method = kNistLiquid;
    }
    m_kPhase = m_reportedPhase = gas ? 2 : 1;
    UnitRecord r{};
    GetUnitRecord(kSuRecExpansion, &r);
    const bool perF = r.unit == 1 || r.unit == 2;
    if (!gas || perF) {
        // The two sets are the same coefficients per degree Fahrenheit and per degree Celsius, a
        // factor of 1.8 apart: 9.25 becomes 16.65, 9.61 becomes 17.298 and 6.2 becomes 11.16.
        // Change both sets together.
        m_cfg.calc.value524 = (gas && method == kNistGas2013) ? 9.61f : 9.25f;
        m_cfg.calc.value528 = 6.2f;
    } else {
        m_cfg.calc.value524 = method == kNistGas2013 ? 17.298f : 16.65f;
        m_cfg.calc.value528 = 11.16f;
    }
    m_cfg.calc.zMethod = kZNist14;
}

void CsuNist14GasApp::Initialize()
{
    CsuNist14App::Initialize();
    // Bit n stands for method 16 + n, so 5 (bits 0 and 2) allows 16 and 18, and the liquid app's 2
    // (bit 1) allows 17.
    m_state.methodMaskHigh = 5;  // methods 16 and 18
    InitNistDefaults(m_coldStart);
}

void CsuNist14LiqApp::Initialize()
{
    CsuNist14App::Initialize();
    m_state.methodMaskHigh = 2;  // method 17
    InitNistDefaults(m_coldStart);
}

int CsuNist14GasApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    const uint8_t m = m_cfg.calc.calcMethod;
    // Without a NIST gas method there is no part number: the caller gets an empty string and
    // length 0. Otherwise the text has the form 2100469-001 and the return value is its length,
    // 11.
    if (m != kNistGas1992 && m != kNistGas2013) {
        out65[0] = 0;
        return 0;
    }
    return std::snprintf(out65, 65, "%07d-%03d", m == kNistGas1992 ? kGasPartNumber1992 : kGasPartNumber2013,
                         kPartRevision);
}

int CsuNist14LiqApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", kLiqPartNumber, kPartRevision);
}

// ---- Method changes -------------------------------------------------------------------------------------

// The orifice run's 1992/2013 coefficient mapping, on the NIST methods.
void CsuNist14App::PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod)
{
    // Translates the NIST methods to the numbers the orifice run knows: 16 to 2, 18 to 9, and
    // anything else to 0 for no counterpart. A change from 16 to 18 therefore reaches the base
    // class as 2 to 9, while a change to or from 17 converts nothing.
    const auto edition = [](uint8_t m) -> uint8_t { return m == kNistGas2013 ? 9 : (m == kNistGas1992 ? 2 : 0); };
    const uint8_t o = edition(oldMethod), n = edition(newMethod);
    if (o != 0 && n != 0 && o != n)
        CsuAga3App::PrepareMethodChange(o, n);
}

int CsuNist14App::ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod)
{
    const bool allowed = IsGasApp() ? (newMethod == kNistGas1992 || newMethod == kNistGas2013)
                                    : newMethod == kNistLiquid;
    // A method of the other app kind is refused before anything is touched, so the run keeps its
    // method and coefficients.
    if (!allowed)
        return 0;
    // The coefficients are converted while the configuration still holds the old method. Setting
    // the same method again skips this step, so they are not converted twice, and still returns 1.
    if (oldMethod != newMethod)
        PrepareMethodChange(oldMethod, newMethod);
    m_cfg.calc.calcMethod = newMethod;
    return 1;
}

// ---- Files ----------------------------------------------------------------------------------------------

SuNist14Settings CsuNist14App::ComposeSettings() const
{
    // Zero initialisation gives the reserved byte a fixed value in the file, as no member supplies
    // it.
    SuNist14Settings s{};
    s.su = m_su;
    s.kPhase = m_kPhase;
    s.kOptions = m_kOptions;
    s.reportedPhase = m_reportedPhase;
    return s;
}

void CsuNist14App::ApplyNistSettings(const SuNist14Settings& s)
{
    m_su = s.su;
    m_kPhase = s.kPhase;
    m_kOptions = s.kOptions;
    m_reportedPhase = s.reportedPhase;
}

bool CsuNist14App::WriteClassConfig()
{
    uint8_t buf[128];
    size_t n = 0;
    {
        // The lock covers just the copying of the settings into the buffer. The file is written
        // after it is released, so slow storage does not hold up other users of the app.
        OwnLock lock(this);
        if (!lock)
            return false;
        const SuNist14Settings s = ComposeSettings();
        n = suaga3::BuildClassFileBytes(buf, sizeof buf, m_type, kSuNist14CfgVersion, &m_aga3, sizeof m_aga3,
                                        kSuNist14BlockVersion, &s, sizeof s);
    }
    return n != 0 && FileWriteAtomic(ClassConfigPath().c_str(), buf, static_cast<uint32_t>(n));
}

bool CsuNist14App::ReadClassConfig()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassConfigPath(), bytes, 4096))
        return false;
    // The file is unpacked into locals, and the members change only once both blocks are accepted.
    // A damaged or foreign file leaves the running settings as they were.
    Aga3Config a{};
    SuNist14Settings s{};
    if (suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type, {&a, sizeof a, &s, sizeof s}) !=
        suaga3::FileReadResult::Taken)
        return false;
    m_aga3 = a;
    ApplyNistSettings(s);
    ReadFpvTable();
    return true;
}

bool CsuNist14App::WriteClassData()
{
    std::vector<uint8_t> dat(1024), vol(4096);
    size_t nd = 0, nv = 0;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        SuNist14Results r = m_nistRes;
        // The live orifice results are kept in m_suRes, and the copy inside m_nistRes can be
        // stale. The saved block must take the live one; ReadClassData does the reverse.
        r.su = m_suRes;
        nd = suaga3::BuildClassFileBytes(dat.data(), dat.size(), m_type, kSuNist14DataVersion, &m_dp, sizeof m_dp,
                                         kSuNist14BlockVersion, &m_suData, sizeof m_suData);
        nv = suaga3::BuildClassFileBytes(vol.data(), vol.size(), m_type, kSuNist14DataVersion, &m_calc,
                                         sizeof m_calc, kSuNist14BlockVersion, &r, sizeof r);
    }
    // Both writes are carried out before the results are combined, so a failure of the first file
    // does not keep the second from being saved.
    const bool a = nd != 0 && FileWriteAtomic(ClassDataPath().c_str(), dat.data(), static_cast<uint32_t>(nd));
    const bool b = nv != 0 && FileWriteAtomic(ClassVolumePath().c_str(), vol.data(), static_cast<uint32_t>(nv));
    return a && b;
}

bool CsuNist14App::ReadClassData()
{
    std::vector<uint8_t> dat, vol;
    if (!ReadWholeFile(ClassDataPath(), dat, 4096) || !ReadWholeFile(ClassVolumePath(), vol, 8192))
        return false;
    Aga3DpState dp{};
    SuAga3Data d{};
    Aga3CalcBlock c{};
    SuNist14Results r{};
    // The two files count as one unit: unless all four blocks are accepted no member changes, so
    // totals from one file are not mixed with a calculation block that was refused.
    if (suaga3::ReadClassFileBytes(dat.data(), dat.size(), m_type, {&dp, sizeof dp, &d, sizeof d}) !=
            suaga3::FileReadResult::Taken ||
        suaga3::ReadClassFileBytes(vol.data(), vol.size(), m_type, {&c, sizeof c, &r, sizeof r}) !=
            suaga3::FileReadResult::Taken)
        return false;
    m_dp = dp;
    m_suData = d;
    m_calc = c;
    m_nistRes = r;
    m_suRes = r.su;
    return true;
}

// ---- One-second queue -----------------------------------------------------------------------------------

int CsuNist14App::IsCycleSuspended(uint32_t now)
{
    // Returning 1 reports the cycle as suspended, so the caller does not run it now;
    // RunQueuedSecond does so later. The answer is the same when the queue was full and the second
    // was dropped.
    QueueSecond(now, GetFlowMeasurementClock()->MonotonicMs());
    return 1;
}

bool CsuNist14App::QueueSecond(uint32_t now, uint64_t monoMs)
{
    COneSecData s{};
    s.time = now;
    s.monoMs = monoMs;
    GetInputSample(&s.temperature, m_cfg.temperatureInput);
    GetInputSample(&s.staticPressure, m_cfg.pressureInput);
    GetInputSample(&s.differentialPressure, m_aga3.dpInput);
    const Register& t = m_cfg.temperatureInput;
    // Remembers whether the source delivers analog-input structures, because the sample register
    // must offer the same type and size that the cycle would have found at the real input.
    s.temperatureIsAi = !IsRegisterNull(&t) && AppRegisterGetType(t.app, t.array, t.index) == RegTypeAISTRUCT;
    // The cycle reads these from this app, which is no analog source: a
    // value of an analog source (already in the run's units) is stored so
    // that the plain-register conversion gives it back.
    const auto fromSource = [](const Register& r) {
        return !IsRegisterNull(&r) && IsAnalogSourceApp(0, reinterpret_cast<const uint8_t*>(&r));
    };
    // Inverts value = raw * factor + offset. With a factor of 1.8 and an offset of 32, a reading
    // of 68 is stored as 20, which the cycle converts back to 68. A zero factor cannot be
    // inverted, so the value then stays as read.
    if (fromSource(t) && m_tInToT.factor != 0.0)
        s.temperature.value = suaga3::Narrow((s.temperature.value - m_tInToT.offset) / m_tInToT.factor);
    if (fromSource(m_cfg.pressureInput) && m_spInToSp != 0.0)
        s.staticPressure.value = suaga3::Narrow(s.staticPressure.value / m_spInToSp);
    if (fromSource(m_aga3.dpInput) && m_dpInToDp != 0.0)
        s.differentialPressure.value = suaga3::Narrow(s.differentialPressure.value / m_dpInToDp);
    // The depth is counted before the push, so this second is included even if the consumer takes
    // it at once: an empty queue gives a depth of 1. A dropped second does not change the record.
    const uint32_t before = m_queue.Count();
    if (!m_queue.Push(s))
        return false;
    if (before + 1 > m_largestDepth.load())
        m_largestDepth.store(before + 1);
    return true;
}

bool CsuNist14App::RunQueuedSecond()
{
    COneSecData s{};
    // The second leaves the queue before access to the run is requested. If AccessEnter refuses,
    // it is gone, and the function returns false although something was queued.
    if (!m_queue.Pop(&s))
        return false;
    const uint32_t start = OSAL_get_time_ms();
    CycleStart();
    bool ran = false;
    if (AccessEnter(this)) {
        {
            // The lock is held just while the sample and the input references are swapped.
            // TubeCycle runs without it, so the long property calculation does not block register
            // access, and the cycle's reads of the sample registers can take the lock themselves.
            OwnLock lock(this);
            m_current = s;
            PointInputsAtSample(true);
        }
        TubeCycle(s.time, s.monoMs);
        {
            // The references must be put back before AccessLeave, or the configuration would go on
            // naming the app's own sample registers as its inputs.
            OwnLock lock(this);
            PointInputsAtSample(false);
        }
        AccessLeave(this);
        ran = true;
    }
    CycleEnd();
    const uint32_t ms = OSAL_get_time_ms() - start;  // modulo 2^32 across a wrap
    m_lastCycleMs.store(ms);
    if (ms > m_longestCycleMs.load())
        m_longestCycleMs.store(ms);
    if (ms >= 1001)
        OSAL_sleep(0);
    return ran;
}

void CsuNist14App::PointInputsAtSample(bool on)
{
    // The order temperature, static pressure, differential pressure must match kSampleT, kSampleSp
    // and kSampleDp, since the loop index becomes the register index. Calls with true and false
    // must alternate: a second true would save the sample references over the real ones.
    Register* refs[3] = {&m_cfg.temperatureInput, &m_cfg.pressureInput, &m_aga3.dpInput};
    for (uint16_t i = 0; i < 3; ++i) {
        Register cur;
        std::memcpy(&cur, refs[i], sizeof cur);
        const Register sample{GetAppNo(), kArraySample, i};
        if (on) {
            m_savedInputs[i] = cur;
            // An unassigned input stays null, so the cycle sees it as unassigned and not as a
            // sample of 0.
            if (!IsRegisterNull(&cur))
                std::memcpy(refs[i], &sample, sizeof sample);
        } else if (std::memcmp(&cur, &sample, sizeof cur) == 0) {
            // Unless a host set the input while the cycle read a register.
            std::memcpy(refs[i], &m_savedInputs[i], sizeof cur);
        }
    }
}

int CsuNist14App::GetSampleRegister(uint16_t index, void* out, const RegAccess& access)
{
    const InputSample* in = index == kSampleT ? &m_current.temperature
                            : index == kSampleSp ? &m_current.staticPressure
                            : index == kSampleDp ? &m_current.differentialPressure
                                                 : nullptr;
    if (in == nullptr)
        return 0;
    // A temperature from a plain register goes out as a bare float. Both pressures go out as
    // analog-input structures whatever their source was.
    if (index == kSampleT && !m_current.temperatureIsAi)
        return RegPut(out, access, &in->value, sizeof in->value);
    AIStruct ai{};
    ai.value = in->value;
    // The low status byte becomes the flag and the next byte the second field: a status of 0x0102
    // gives flag 0x02 and second 0x01.
    ai.flag = static_cast<uint8_t>(in->status & 0xFF);
    ai.second = static_cast<uint8_t>(in->status >> 8);
    return RegPut(out, access, &ai, sizeof ai);
}

// ---- The period -----------------------------------------------------------------------------------------

// The orifice run's steps, for the NIST methods only.
void CsuNist14App::CalcStep(uint16_t, uint16_t)
{
    if (IsNistMethod(m_cfg.calc.calcMethod))
        SecondStep();
}

void CsuNist14App::EndCalcPeriod()
{
    // The counters are closed for whatever method is set, so the period still ends properly when
    // no NIST method is active; the statistics need one.
    CloseCalcPeriodCounters();
    if (IsNistMethod(m_cfg.calc.calcMethod))
        CloseCalcPeriodStats();
}

void CsuNist14App::FinishCalcPeriod()
{
    // Calls CtubeApp directly, bypassing the CsuAga3App level, and then does the integration here.
    // The period is marked done last, after the totals and statistics have taken it in.
    CtubeApp::FinishCalcPeriod();
    if (!IsNistMethod(m_cfg.calc.calcMethod))
        return;
    IntegrateCalcPeriod();
    FeedStatistics();
    m_memory.periodDone = 1;
}

uint32_t CsuNist14App::CalcFlowRate(Aga3CalcBlock& b)
{
    return CalcFlowNist14(b);
}

uint32_t CsuNist14App::CalcProperties(const double* composition, double* block, double tK, double pBar)
{
    const uint32_t st = m_nist.Nist14Properties(composition, block, tK, pBar);
    StoreStatus(block, st);
    // The fluid number means something only when the call reports missing data; otherwise 0 is
    // kept. Logging happens on a change to a non-zero number, so the sequence 5, 5, 0, 5 writes
    // two lines.
    const int missing = (st & qx::nist14::kNist14NoData) != 0 ? m_nist.MissingFluid() : 0;
    if (missing != m_loggedMissingFluid && missing != 0) {
        char line[128];
        std::snprintf(line, sizeof line, "App %u %s: NIST-14 has no fluid data for %s, nothing computed",
                      static_cast<unsigned>(GetAppNo()), ClassName().c_str(), qx::nist14::FluidName(missing));
        LogSystemEvent(line);
    }
    m_loggedMissingFluid = missing;
    return st;
}

uint32_t CsuNist14App::CalcFlowNist14(Aga3CalcBlock& b)
{
    const uint8_t method = b.method;
    // A method outside 16 to 18 gives zero mass and volume rates and leaves the status as it came
    // in.
    if (method < kNistGas1992 || method > kNistGas2013) {
        b.qm = b.Qb = 0.0f;
        return b.status;
    }
    const std::array<double, qx::nist14::kSlotCount> comp = Composition(b);
    const suaga3::SuAga3CalcUnits& u = CalcUnits();
    suaga3::SuAga3CalcSettings s = CalcSettings(b);
    const bool gas = method != kNistLiquid;
    // Property 1 is the share of a phase, in column 3 for vapour and column 2 for liquid, while
    // column 1 holds the values of the whole mixture. A share below 1.0 marks the fluid as not
    // single-phase, as does a 0 left from clearing when a call fills nothing in.
    const auto column = [gas](const double* out, uint32_t status, double& fraction) {
        fraction = out[Nist14PropertyIndex(1, gas ? 3 : 2)];
        return status;
    };
    // Keeps only the bits that belong to the base calculation, because that step may be skipped
    // this time and its last verdict still holds. The other bits are determined afresh.
    b.status &= kNistStatusBaseNotSingle | 0x002;
    ClearProperties(m_nistRes.flowing);

    // Base conditions, when asked for.
    if (m_baseRequest || b.recalc[0] || b.recalc[1]) {
        b.status &= ~(0x002u | kNistStatusBaseNotSingle);
        ClearProperties(m_nistRes.base);
        const double tK = u.tempToC(s.baseTemp) + kKelvinOffset;
        // The static pressure factor leads to kPa and the division by 100 to bar: 101.325 kPa
        // becomes 1.01325 bar.
        const double pBar = s.basePress * u.staticToKPa / 100.0;
        const uint32_t st = CalcProperties(comp.data(), m_nistRes.base, tK, pBar);
        const double* o = m_nistRes.base;
        // Molar mass times molar density gives mass density: 16 kg/kmol at 0.042 kmol/m3 is 0.672
        // kg/m3. It is kept in a member so that later periods can reuse it without another base
        // call.
        m_baseDensityKgM3 = o[Nist14PropertyIndex(kPropMolarMass, 1)] * o[Nist14PropertyIndex(kPropDensity, 1)];
        b.Zb = suaga3::Narrow(o[Nist14PropertyIndex(kPropZ, 1)]);
        double frac = 1.0;
        column(o, st, frac);
        if (frac < 1.0)
            b.status |= kNistStatusBaseNotSingle;
        b.recalc[0] = b.recalc[1] = 0;
        m_baseRequest = false;
    }
    // Stands outside the base step so that the block gets its density in the run's units even when
    // the kept value is reused. A zero unit factor yields 0 instead of a division by zero.
    b.baseDensity = u.densityToKgM3 != 0.0 ? suaga3::Narrow(m_baseDensityKgM3 / u.densityToKgM3) : 0.0f;

    // Flowing conditions.
    const double tfK = u.tempToC(b.Tf) + kKelvinOffset;
    const double pfBar = b.P * u.staticToKPa / 100.0;
    const uint32_t stF = CalcProperties(comp.data(), m_nistRes.flowing, tfK, pfBar);
    const double* f = m_nistRes.flowing;
    const double rhoF = f[Nist14PropertyIndex(kPropMolarMass, 1)] * f[Nist14PropertyIndex(kPropDensity, 1)];
    const double zf = f[Nist14PropertyIndex(kPropZ, 1)];
    double frac = 1.0;
    column(f, stF, frac);
    if (frac < 1.0)
        b.status |= kNistStatusFlowNotSingle;

    // k and viscosity from the results of the chosen phase.
    if (m_kOptions & 1) {
        const int c = m_kPhase == 1 ? 2 : 3;
        const double k = f[Nist14PropertyIndex(kPropCpCv, c)], mu = f[Nist14PropertyIndex(kPropViscosity, c)];
        // Both values must be present, or the block keeps its configured pair; a calculated k is
        // not combined with a viscosity that the calculation did not deliver.
        if (k != 0.0 && mu != 0.0) {
            b.k = suaga3::Narrow(k);
            // The factor 0.0001 turns micropoise into centipoise, so 110 becomes 0.011 cP, which
            // is then divided into the run's unit.
            b.viscosity = u.viscosityToCp != 0.0 ? suaga3::Narrow(mu * 0.0001 / u.viscosityToCp) : b.viscosity;
        }
    }

    // The orifice equation of the edition on the NIST-14 gas conditions:
    // its own Zb, Zf and densities in place of the Z methods (Fpv only with
    // the NIST-14 Z method).
    flowcalc::GivenZ given;
    given.zb = b.Zb;
    // A zero Zf means not given: it is set when another Z method is chosen, and the check after
    // the orifice equation turns it into an Fpv of 1.
    given.zf = b.zMethod == kZNist14 ? suaga3::Narrow(zf) : 0.0f;
    given.baseDensity = suaga3::Narrow(m_baseDensityKgM3);
    given.flowingDensity = suaga3::Narrow(rhoF);
    s.given = &given;
    // The orifice equation works on a copy, because it needs its own method number: 18 goes in as
    // 9, and 16 and 17 go in as 2. The base flags are cleared in the copy since the base
    // properties are already settled above.
    Aga3CalcBlock e = b;
    e.method = method == kNistGas2013 ? 9 : 2;
    if (!gas)
        e.options08 &= static_cast<uint8_t>(~kAga3Opt08Expansion);
    e.recalc[0] = e.recalc[1] = 0;
    aga3::Aga3CalcContext ctx = CalcContext();
    suaga3::SuAga3CalcOutputs out{};
    suaga3::CalcFlowRate(e, s, u, ctx, &out);
    // The status and the NIST method must be saved first, as the next assignment overwrites the
    // whole block with the copy. From the copy's status, only the geometry and expansion bits are
    // merged back below.
    const uint32_t keep = b.status;
    const uint8_t keepMethod = b.method;
    b = e;
    b.method = keepMethod;
    // Without a flowing Z or a positive base Z there is no supercompressibility to form, so Fpv
    // and Zf take the neutral value 1 and a status bit records it.
    if (given.zf == 0.0f || !(b.Zb > 0.0f)) {
        b.Fpv = b.Zf = 1.0f;
        b.status = keep | kNistStatusNoFpv;
    } else {
        b.status = keep;
    }
    b.status |= e.status & (kAga3StatusGeometry | kAga3StatusExpansion);
    // No base density (the base call refused or found nothing): no volume,
    // and said so, rather than a silent zero flow.
    if (!(m_baseDensityKgM3 > 0.0)) {
        b.Qb = 0.0f;
        b.status |= kNistStatusBaseNotSingle;
        SetCalcError(kCalcErrBaseDensity);
    } else {
        // Volume follows from mass: a qm of 672 with a base density of 0.672 kg/m3 gives a Qb of
        // 1000.
        b.Qb = suaga3::Narrow(b.qm / m_baseDensityKgM3);
    }
    // The negated comparison also catches NaN, which a test for <= 0 would let through. It comes
    // after the volume step because it has to zero both rates.
    if (!(rhoF > 0.0)) {
        b.qm = b.Qb = 0.0f;
        b.status |= kNistStatusFlowNotSingle;
        SetCalcError(kCalcErrBaseDensity);
    }
    m_flowingDensity = out.flowingDensity;
    m_suRes.flowingDensity = out.flowingDensity;
    m_suRes.reynolds = out.reynolds;
    m_suRes.heatingBasis = m_su.heatingBasis;
    // Records the reference and base conditions this calculation actually used, so the saved
    // results stay readable after the settings change.
    m_suRes.pipeRefTemp = s.pipeRefTemp;
    m_suRes.plateRefTemp = s.plateRefTemp;
    m_suRes.baseTemp = s.baseTemp;
    m_suRes.basePress = s.basePress;
    return b.status;
}

// ---- Registers ------------------------------------------------------------------------------------------

int CsuNist14App::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kArrayBytes: return RegTypeUCHAR;
    case kArrayFloats: return RegTypeFLOAT;
    case kArrayWords: return RegTypeULONG;
    // Type, size and content of a sample register have to agree: a plain temperature is a 4-byte
    // float here, in RegisterSize and in GetSampleRegister, and the others are 6-byte structures.
    case kArraySample: return (index == kSampleT && !m_current.temperatureIsAi) ? RegTypeFLOAT : RegTypeAISTRUCT;
    default: return CsuAga3App::RegisterType(array, index);
    }
}

int CsuNist14App::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case kArrayBytes: return 1;
    case kArrayFloats: case kArrayWords: return 4;
    case kArraySample: return (index == kSampleT && !m_current.temperatureIsAi) ? 4 : 6;
    case kArrayDescriptor: return static_cast<int>(kSuNist14DescriptorSize);
    case kArrayCurrentValues: return static_cast<int>(kSuNist14CurrentValuesSize);
    case kArraySetup: return static_cast<int>(kSuNist14SetupSize);
    case kArrayDownload: return static_cast<int>(kSuNist14DownloadSize);
    default: return CsuAga3App::RegisterSize(array, index);
    }
}

int CsuNist14App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    if (array == kArraySample) {
        OwnLock lock(this);
        return lock ? GetSampleRegister(index, out, access) : 0;
    }
    if (array == kArrayRates && index == kEnergyRateIndex) {
        // In the energy-rate unit, by the energy basis: on basis 1 from the
        // mass rate and the heating value per mass.
        OwnLock lock(this);
        if (!lock)
            return 0;
        return RegPutValue(out, access,
                           suclassrun::EnergyRate(*this, m_su.heatingBasis, m_state.rate, m_calc.baseDensity,
                                                  m_calc.heatingValue));
    }
    if (array == kArrayDescriptor || array == kArrayCurrentValues || array == kArraySetup) {
        OwnLock lock(this);
        if (!lock)
            return 0;
        auto* bytes = static_cast<uint8_t*>(out);
        return array == kArrayDescriptor      ? BuildNistDescriptor(bytes, access.size, index)
               : array == kArrayCurrentValues ? BuildNistCurrentValues(bytes, access.size)
                                              : BuildNistSetupRecord(bytes, access.size);
    }
    // All words, floats from 24 and bytes from 3 belong to the NIST part; lower floats and bytes
    // fall through to the orifice run. RegisterSet splits the arrays the same way, so move both
    // together.
    if (array == kArrayWords || (array == kArrayFloats && index >= kFirstNistFloat) ||
        (array == kArrayBytes && index >= 3)) {
        OwnLock lock(this);
        return lock ? GetNistRegister(array, index, out, access) : 0;
    }
    return CsuAga3App::RegisterGet(array, index, out, access);
}

int CsuNist14App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The sample registers are read-only; a write to them is refused before any lock is taken.
    if (in == nullptr || array == kArraySample)
        return 0;
    if (array == kArrayDownload) {
        // The own protocol hands its download buffer by address.
        QxDownloadRequest d{};
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return ApplyNistSetupDownload(d.bytes, d.length);
    }
    if (array == kArrayWords || (array == kArrayFloats && index >= kFirstNistFloat) ||
        (array == kArrayBytes && index >= 3)) {
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return SetNistRegister(array, index, in, access);
    }
    const int r = CsuAga3App::RegisterSet(array, index, in, access);
    // Base settings change: the base properties are recomputed.
    if (r != 0 && (array == 7 || array == 3))
        m_baseRequest = true;
    return r;
}

int CsuNist14App::GetNistRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == kArrayBytes) {
        if (index >= kByteCount)
            return 0;
        const uint8_t v = index == 3 ? m_kPhase : m_kOptions;
        return RegPut(out, access, &v, 1);
    }
    if (array == kArrayWords) {
        if (index >= kWordCount)
            return 0;
        uint32_t v = 0;
        switch (index) {
        case 0: v = StatusOf(m_nistRes.base); break;
        case 1: v = StatusOf(m_nistRes.flowing); break;
        case 2: v = m_queue.Count(); break;
        case 3: v = m_largestDepth.load(); break;
        case 4: v = m_lastCycleMs.load(); break;
        default: v = m_longestCycleMs.load(); break;
        }
        return RegPut(out, access, &v, sizeof v);
    }
    if (index >= kFloatCount)
        return 0;
    double v = 0.0;
    if (index < 60) {
        // Properties lie in rows of three columns. Index 35 gives i = 11, which is property 4,
        // column 3: the vapour density at flowing conditions.
        const int i = index - 24;
        v = m_nistRes.flowing[Nist14PropertyIndex(i / 3 + 1, i % 3 + 1)];
    } else if (index < 64) {
        v = index < 62 ? m_suData.monthMass[index - 60] : m_suData.prevMonthMass[index - 62];
    } else {
        const int i = index - 64;
        v = m_nistRes.base[Nist14PropertyIndex(i / 3 + 1, i % 3 + 1)];
    }
    const float f = suaga3::RecordFloat(v);
    return RegPut(out, access, &f, sizeof f);
}

int CsuNist14App::SetNistRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kArrayBytes) {
        if (index >= kByteCount || access.size < 1)
            return 0;
        uint8_t v = 0;
        std::memcpy(&v, in, 1);
        if (index == 3) {
            if (v != m_kPhase)
                LogRegisterChange(663, &m_kPhase, &v, 1);
            m_kPhase = v;
        } else {
            for (uint8_t bit : {uint8_t{1}, uint8_t{2}}) {
                // Each option bit is logged under its own number and only if it changed. Going
                // from 1 to 2 writes two entries, 664 from 1 to 0 and 665 from 0 to 2.
                const uint8_t before = m_kOptions & bit, after = v & bit;
                if (before != after)
                    LogRegisterChange(bit == 1 ? 664 : 665, &before, &after, 1);
            }
            // A host can change just the two low bits; the higher ones keep their stored value
            // whatever is written.
            m_kOptions = static_cast<uint8_t>((m_kOptions & ~3u) | (v & 3u));
        }
        return 1;
    }
    if (array == kArrayWords) {
        // Words 0 to 2, the two status words and the current depth, cannot be written. The three
        // recorded figures can, so a host may write 0 to start them again.
        if (index < 3 || index >= kWordCount || access.size < 4)
            return 0;
        uint32_t v = 0;
        std::memcpy(&v, in, 4);
        (index == 3 ? m_largestDepth : index == 4 ? m_lastCycleMs : m_longestCycleMs).store(v);
        return 4;
    }
    // The floats served here are calculated results, so a write to them is refused.
    return 0;
}
