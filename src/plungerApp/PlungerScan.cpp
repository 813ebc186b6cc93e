// The per-second input scan, the lift calculations, the automatic
// adjustment, the valve outputs and the day statistics.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "operApp/OperApp.h"
#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/UnitConstants.h"

namespace {

// A register of another app as a byte, or -1 when it is not 1 byte wide.
int ByteRegister(uint8_t app, uint8_t array, uint16_t index)
{
    // The width is checked before the read, so a wider register is refused instead of being cut to
    // one byte. The int result keeps -1 apart from a stored 255.
    if (app >= GetAppCount() || AppRegisterGetSize(app, array, index) != 1)
        return -1;
    uint8_t v = 0;
    return AppRegisterGet(app, array, index, &v, 1) == 1 ? v : -1;
}

}  // namespace

// Runs one second in a fixed order. ScanInputs and Step raise open and close requests, and
// WriteOutputs consumes them at the end, so a request goes out in the same second. The outputs are
// written even when AccessEnter refuses and Step is left out.
void CplungerApp::RunSecond()
{
    CycleStart();
    if (m_firstPass)
        PowerUp();
    ScanInputs();
    if (AccessEnter(this)) {
        {
            AppLockHold lock(this);
            Step();
        }
        AccessLeave(this);
    }
    WriteOutputs();
    CycleEnd();
}

void CplungerApp::PowerUp()
{
    AppLockHold lock(this);
    T(73) = CoperApp::Now();
    LogEvent(kPlEvPowerUp, 0.0f);
    if (B(18) == kPlFailed)
        m_failedEntry = true;
    m_firstPass = false;
}

// Returns false without touching *out, so the caller can keep the last good value. Takes the app
// lock itself, so it must be called without it.
bool CplungerApp::ReadInput(const Register& reg, float* out)
{
    if (IsRegisterNull(&reg) || reg.app >= GetAppCount())
        return false;
    const uint8_t type = GetAppType(reg.app);
    if (IsMeasurementAppType(type)) {
        const uint8_t code = GetRegU8(reg.app, 0, 3);
        if (code != 0) {
            AppLockHold lock(this);
            // The codes are combined with OR because several inputs can report in one scan;
            // ScanInputs clears B(11) at its start.
            B(11) |= code;
            return false;
        }
    } else if (type == 1) {
        const Register cal = GetRegRegister(0, 13, 0);
        // Only app and index are taken from the input; the array is fixed at 4. An input at 5.7.3
        // is therefore refused while register 13.0 of app 0 refers to 5.4.3.
        const Register mine{reg.app, 4, reg.index};
        if (!IsRegisterNull(&cal) && RegisterEquals(&cal, &mine)) {
            AppLockHold lock(this);
            B(11) |= 1;
            return false;
        }
    }
    float v = 0;
    if (GetRegFloat(&v, &reg) != 4)
        return false;
    *out = v;
    return true;
}

// Works in three phases: copy the settings under the lock, read the inputs without it, then take
// the lock again to store and calculate. Nothing derived from B, F or T in the first phase may be
// assumed unchanged in the third.
void CplungerApp::ScanInputs()
{
    Register r[kPlRegs];
    uint8_t mode = 0, valveControl = 0;
    {
        AppLockHold lock(this);
        uint8_t second = 0;
        for (int i = 108; i <= 113; ++i)
            second |= B(i);
        // With B(37) at 3, B(122) is the OR of B(108) to B(113), so one nonzero byte is enough;
        // with another B(37) it is simply 1.
        B(122) = B(37) != 3 ? 1 : second;
        B(125) = B(105) != 0;
        B(126) = B(83) != 0;
        B(127) = B(81) != 0;
        B(11) = 0;
        T(73) = CoperApp::Now();
        mode = B(0);
        // Mode 0 drops the waiting command bytes, so that an old command does not act once the
        // mode is changed.
        if (mode == 0) {
            for (int i : {30, 31, 33, 34, 137, 138})
                B(i) = 0;
            return;
        }
        // The references are copied as one set, so a host changing them during the reads cannot
        // mix old and new ones.
        std::memcpy(r, m_c.r, sizeof r);
        valveControl = B(24);
    }

    // Other apps' registers are read without this app's lock.
    struct FloatInput {
        int reg;
        int value;
    };
    // Pairs a reference in r with the F index its reading goes to. The entry for reference 5 must
    // stay last: it has no fixed target and the storing loop stops before it. The values and got
    // arrays hold 16 entries, one for each row, and must grow with the table.
    static const FloatInput kInputs[] = {{1, 0},   {2, 1},   {3, 3},   {8, 13}, {30, 135}, {31, 136}, {6, 5},
                                         {10, 10}, {11, 11}, {12, 8},  {13, 9}, {4, 2},    {9, 12},   {7, 15},
                                         {15, 14}, {5, -1}};
    float values[16] = {};
    bool got[16] = {};
    for (size_t i = 0; i < std::size(kInputs); ++i)
        got[i] = ReadInput(r[kInputs[i].reg], &values[i]);
    const bool arrivalSet = !IsRegisterNull(&r[0]);
    const uint32_t arrival = arrivalSet ? GetRegU32(&r[0]) : 0;
    const bool dayMarkerSet = !IsRegisterNull(&r[16]);
    const uint32_t dayMarker = dayMarkerSet ? GetRegU32(&r[16]) : 0;
    uint16_t word4 = 0, word3 = 0;
    if (valveControl == 1 || valveControl == 2)
        word4 = GetRegU16(&r[23]);
    if (valveControl == 1)
        word3 = GetRegU16(&r[24]);
    const bool restartSet = !IsRegisterNull(&r[27]);
    const uint8_t restart = restartSet ? GetRegU8(&r[27]) : 0;
    const bool openSet = !IsRegisterNull(&r[28]), closeSet = !IsRegisterNull(&r[29]);
    const uint8_t remoteOpen = openSet ? GetRegU8(&r[28]) : 0;
    const uint8_t remoteClose = closeSet ? GetRegU8(&r[29]) : 0;
    const bool holdSet = !IsRegisterNull(&r[26]);
    const uint8_t holdInput = holdSet ? GetRegU8(&r[26]) : 0;
    // The unit byte comes from the app that reference 3 points into, not from the referenced
    // register itself. A -1 makes StoreCalcResults fall back to unit 3.
    const int unitByte = IsRegisterNull(&r[3]) ? -1 : ByteRegister(r[3].app, 0, 42);
    const uint8_t hour = GetRegU8(0, 8, 4);

    AppLockHold lock(this);
    // Only successful reads are stored; a failed input leaves its F value as it was in the scan
    // before.
    for (size_t i = 0; i + 1 < std::size(kInputs); ++i)
        if (got[i])
            F(kInputs[i].value) = values[i];
    const bool haveInput5 = got[std::size(kInputs) - 1];
    const float input5 = values[std::size(kInputs) - 1];

    // Arrival.
    if (B(4) == 0) {
        if (arrivalSet)
            T(72) = arrival;
    } else {
        T(72) = 1;
    }
    // B(12) latches a nonzero T(72) and is dropped when m_holdCounter passes 10. Step advances the
    // same latch and counter, so a change to one place affects the other.
    if (B(12) != 0) {
        if (++m_holdCounter > 10) {
            B(12) = 0;
            m_holdCounter = 0;
        }
    } else {
        B(12) = T(72) != 0;
    }

    F(4) = F(0) - F(15);
    if (valveControl == 1) {
        W(4) = word4;
        W(3) = word3;
        // With valve control 1, bit 0x1000 of the word just read decides B(23); with the other
        // settings B(23) keeps its value.
        B(23) = (W(4) & 0x1000) != 0;
    } else if (valveControl == 2) {
        W(4) = word4;
    }
    // B(23) decides which of F(6) and F(7) is derived as F(0) - F(15) and which is taken from
    // input 5. If input 5 could not be read, its side keeps the old value.
    if (B(23) != 0) {
        F(7) = F(0) - F(15);
        if (haveInput5)
            F(6) = input5;
    } else {
        if (haveInput5)
            F(7) = input5;
        F(6) = F(0) - F(15);
    }
    const float pt = F(6), pl = F(7), pc = F(5);
    F(19) = pt - pl;
    // PrepareCalcInputs copies F(18) to m_calc.pcMinusPt further down, so the quotient below still
    // works with the difference of the scan before.
    F(18) = pc - pt;
    F(20) = pc - pl;
    // A gradient of 0 gives no column.
    F(22) = F(23) != 0.0f ? m_calc.pcMinusPt / F(23) : 0.0f;
    // F(27) is divided by 12 before squaring. With F(27) = 2 and F(22) = 1000 the result is 1/36 *
    // 1000 * 0.1398, about 3.88.
    F(151) = (F(27) / 12.0f) * (F(27) / 12.0f) * F(22) * 0.1398f;

    // Casing average.
    if (B(128) < 1 || B(128) > 60)
        B(128) = 5;
    // n is 1 to 60 here, since 0 or 61 has been replaced by 5, so the division below has no zero
    // divisor.
    const int n = B(128);
    // The newest sample sits at index 0 and the oldest falls off the end. The ranges overlap,
    // which memmove allows and memcpy does not.
    std::memmove(&m_casing[1], &m_casing[0], sizeof m_casing - sizeof m_casing[0]);
    m_casing[0] = pc;
    float sum = 0;
    for (int i = 0; i < n; ++i)
        sum += m_casing[i];
    F(119) = sum / static_cast<float>(n);
    // The change since the last scan needs the old average in F(103), so it must be taken before
    // F(103) is overwritten.
    F(102) = F(119) - F(103);
    F(103) = F(119);
    // F(118) is a running minimum of the average and F(125) the rise above it: with a minimum of
    // 300 and an average of 304, F(125) is 4.
    F(118) = std::min(F(118), F(119));
    F(125) = F(119) - F(118);

    // B(68) and B(98) are enable bytes in kAdjust, so this setting switches off the groups for
    // F(45), F(51) and F(86).
    if (B(6) == 1) {
        B(68) = 0;
        B(98) = 0;
    }
    // With pc 500, pt 400 and pl 100 the ratio is 100 / 400 = 0.25. Equal pc and pl would divide
    // by zero and give 0 instead.
    F(17) = pc != pl ? (pc - pt) / (pc - pl) : 0.0f;
    if (B(6) == 1)
        B(93) = 0;
    // B(93) selects the pressure for CalcCriticalRate: 0 takes pt, 2 takes pc, and another value
    // takes pc - F(4).
    m_calc.pressure = B(93) == 0 ? pt : B(93) == 2 ? pc : pc - F(4);
    m_unitByte = unitByte;
    m_localHour = hour;

    // This must come before both calculations, which read m_calc instead of the F values.
    // CalcFossGaul also needs the F(151) worked out above.
    PrepareCalcInputs();
    CalcCriticalRate();
    CalcFossGaul();
    F(93) = F(92) * F(97);
    StoreCalcResults();
    F(108) = F(107) * F(109);

    // Day marker.
    if (dayMarkerSet)
        T(74) = dayMarker;
    // A stored marker more than an hour ahead of the clock is replaced without starting a new day,
    // because otherwise later markers would stay below it. With the clock at 10000, a T(71) of
    // 14000 is beyond 13600 and is replaced. In the normal case a newer marker sets B(14), which
    // UpdateDayStats consumes.
    if (T(71) > T(73) + 3600u) {
        T(71) = T(74);
    } else if (T(74) > T(71)) {
        T(71) = T(74);
        B(14) = 1;
    }

    if (B(18) == kPlFailed && restartSet && restart != 0) {
        LogEvent(kPlEvRestartInput, 0.0f);
        RestartCycle();
    }

    // Commands are taken only while B(15) is below 2. Mode 2 acts at once through ImmediateOpen or
    // ImmediateClose; another mode leaves a request for UpdateCommands.
    if (B(15) < 2) {
        if (openSet)
            B(31) = remoteOpen;
        // With an input configured, B(31) mirrors it and the command repeats in each scan while
        // the input is nonzero. Without one, the byte was written by a host and is cleared below,
        // so it acts once.
        if (B(31) != 0) {
            LogEvent(kPlEvRemoteOpen, 0.0f);
            if (mode == 2)
                ImmediateOpen();
            else
                m_openRequest = true;
            if (!openSet)
                B(31) = 0;
        }
        if (B(137) != 0) {
            LogEvent(kPlEvOpenCommand, 0.0f);
            if (mode == 2)
                ImmediateOpen();
            else
                m_openRequest = true;
            B(137) = 0;
        }
        // Unlike B(137), this command goes through the request in mode 2 as well.
        if (B(30) != 0) {
            LogEvent(kPlEvOpenCommand, 0.0f);
            m_openRequest = true;
            B(30) = 0;
        }
        if (closeSet)
            B(34) = remoteClose;
        // The close commands mirror the open ones. If both requests are raised in one scan,
        // UpdateCommands tests the open request first and it wins.
        if (B(34) != 0) {
            LogEvent(kPlEvRemoteClose, 0.0f);
            if (mode == 2)
                ImmediateClose();
            else
                m_closeRequest = true;
            if (!closeSet)
                B(34) = 0;
        }
        if (B(138) != 0) {
            LogEvent(kPlEvCloseCommand, 0.0f);
            if (mode == 2)
                ImmediateClose();
            else
                m_closeRequest = true;
            B(138) = 0;
        }
        if (B(33) != 0) {
            LogEvent(kPlEvCloseCommand, 0.0f);
            m_closeRequest = true;
            B(33) = 0;
        }
    }

    if (holdSet)
        B(70) = holdInput;

    if (B(83) == 2)
        T(22) = T(29) + T(8);
    if (B(81) >= 1 && B(81) <= 3) {
        // A cycle already longer than the target gets no extra close (the
        // difference would wrap to a close of years).
        const uint64_t target = (B(81) + 1ull) * T(22);
        // With B(81) = 1, T(22) = 3600 and T(23) = 5000 the target is 7200 and T(7) becomes 2200.
        T(7) = target > T(23) ? static_cast<uint32_t>(std::min<uint64_t>(target - T(23), UINT32_MAX)) : 0u;
        // 4 lies outside the tested range, so the extra time is worked out once for each request.
        B(81) = 4;
    }
    // With B(105) = 1, T(8) = 600 and T(29) = 1200 this gives 2 * 600 + 1 * 1200 = 2400. The sum
    // is formed in 64 bits and capped, so it cannot wrap.
    if (B(105) >= 1 && B(105) <= 3)
        T(12) = static_cast<uint32_t>(std::min<uint64_t>((B(105) + 1ull) * T(8) + B(105) * uint64_t{T(29)}, UINT32_MAX));
}

// ---- Calculations ------------------------------------------------------------------------

void CplungerApp::PrepareCalcInputs()
{
    // The rate equations divide by the temperature, so it has to be absolute.
    m_calc.tempR = F(2) + kRankineOffsetF;
    m_calc.linePressure = F(7);
    m_calc.pcMinusPt = F(18);
    m_calc.tubingId = F(27);
    m_calc.depth = F(26);
    m_calc.z = F(14);
}

void CplungerApp::CalcCriticalRate()
{
    CalcBlock& c = m_calc;
    // Pi * d² / 4 in square inches, divided by 144 for square feet: an ID of 2 gives about 0.0218.
    c.area = c.tubingId * c.tubingId * 3.1416f / 576.0f;
    const float tz = c.tempR * c.z;
    // Cleared first, so that both early returns below leave a rate of 0 and not the one from the
    // last scan.
    c.density = c.velocity = c.rate = 0.0f;
    if (tz == 0.0f || !std::isfinite(tz))
        return;
    c.density = F(132) * F(128) * c.pressure / tz;
    const float margin = F(127) - c.density;
    // The negated comparisons also reject NaN. A negative margin has no real fourth root, and a
    // density of 0 would be a zero divisor.
    if (!(margin > 0.0f) || !(c.density > 0.0f))
        return;
    c.velocity = F(133) * std::pow(margin, 0.25f) / std::sqrt(c.density);
    c.rate = F(134) * c.pressure * c.velocity * c.area / tz;
}

void CplungerApp::CalcFossGaul()
{
    F(153) = F(27) * F(27) * 0.7853975f;
    const float annulus = (F(155) * F(155) - F(156) * F(156)) * 0.7853975f;
    // A casing that does not surround the tubing (ID 0 by default) has no
    // annulus.
    F(154) = annulus > 0.0f ? annulus : 0.0f;
    // The factor grows with depth: 8000 over an F(116) of 40000 gives 1.2. An F(116) of 0 leaves
    // the pressure unscaled.
    const float factor = F(116) != 0.0f ? m_calc.depth / F(116) + 1.0f : 1.0f;
    F(152) = (F(113) + m_calc.linePressure + F(114) * F(151)) * factor;
    // The area ratio raises the result: with F(152) = 300 and an annulus three times the tubing
    // area, F(107) is 300 * (1/3 + 1) = 400.
    F(107) = F(154) > 0.0f ? F(152) * (F(153) / F(154) + 1.0f) : F(152);
}

void CplungerApp::StoreCalcResults()
{
    F(126) = m_calc.density;
    F(94) = m_calc.area;
    F(95) = m_calc.velocity;
    const float rate = m_calc.rate;
    if (m_unitByte < 0) {
        B(5) = 3;
        F(92) = rate;
        return;
    }
    B(5) = static_cast<uint8_t>(m_unitByte & 3);
    // A rate of 2.4 becomes 100000 for unit 0, 2400 for unit 1, 100 for unit 2, and stays 2.4 for
    // unit 3.
    switch (B(5)) {
    case 0: F(92) = rate / 24.0f * 1000000.0f; break;
    case 1: F(92) = rate * 1000.0f; break;
    case 2: F(92) = rate / 24.0f * 1000.0f; break;
    default: F(92) = rate; break;
    }
}

// The record is 11 zero bytes. A null out is allowed and just returns the size; otherwise the
// buffer must hold 11 bytes.
uint32_t CplungerApp::GetMeterUnitRecord(uint8_t, void* out)
{
    if (out != nullptr)
        std::memset(out, 0, 11);
    return 11;
}

// ---- Automatic adjustment ----------------------------------------------------------------

namespace {

// The enable member is an index into B, the other four are indices into F. A slow arrival moves
// the value opposite to a fast one.
struct AdjustGroup {
    uint8_t enable;
    uint8_t value, step, lower, upper;
    bool fastUp;     // a fast arrival raises the value
    bool slowFactor; // the step after a slow arrival is scaled by the factor
};
constexpr AdjustGroup kAdjust[] = {
    {62, 55, 56, 57, 142, false, true},   {63, 42, 43, 44, 140, false, true},  {64, 39, 40, 41, 141, false, true},
    {68, 45, 47, 48, 49, true, true},     {68, 51, 52, 53, 54, false, true},   {54, 33, 34, 35, 139, false, true},
    {52, 30, 31, 32, 137, false, true},   {56, 36, 37, 38, 138, false, true},  {91, 64, 65, 66, 143, false, true},
    {95, 67, 68, 69, 144, false, true},   {96, 83, 84, 85, 149, false, true},  {97, 80, 81, 82, 148, false, true},
    {86, 77, 78, 79, 147, false, true},   {87, 70, 71, 72, 145, false, true},  {89, 74, 75, 76, 146, false, true},
    {92, 97, 98, 99, 100, false, false},  {98, 86, 87, 88, 89, false, true},   {124, 109, 110, 111, 112, true, false},
    {130, 101, 104, 105, 106, false, false}, {129, 117, 122, 123, 124, false, false},
};

float MoveDown(float v, float step, float lower) { return std::max(v - step, lower); }
// An upper limit of 0 means none, whereas MoveDown applies its lower limit even when it is 0. From
// 10 with step 3, an upper of 12 gives 12 and an upper of 0 gives 13.
float MoveUp(float v, float step, float upper) { return upper != 0.0f ? std::min(v + step, upper) : v + step; }

}  // namespace

void CplungerApp::AdjustOnFast()
{
    for (const AdjustGroup& g : kAdjust) {
        if (B(g.enable) == 0)
            continue;
        F(g.value) = g.fastUp ? MoveUp(F(g.value), F(g.step), F(g.upper)) : MoveDown(F(g.value), F(g.step), F(g.lower));
    }
    m_cfgDirty = true;
}

void CplungerApp::AdjustOnSlow(float factor)
{
    for (const AdjustGroup& g : kAdjust) {
        if (B(g.enable) == 0)
            continue;
        // With a factor of 0.5 a step of 10 moves the value by 5; groups without slowFactor move
        // the full 10.
        const float step = g.slowFactor ? factor * F(g.step) : F(g.step);
        F(g.value) = g.fastUp ? MoveDown(F(g.value), step, F(g.lower)) : MoveUp(F(g.value), step, F(g.upper));
    }
    m_cfgDirty = true;
}

// ---- The step ----------------------------------------------------------------------------

void CplungerApp::Step()
{
    if (B(75) == 0 && B(21) == 2)
        B(21) = 0;
    RunCycle();
    if (B(12) == 0) {
        B(12) = T(72) != 0;
    } else if (++m_holdCounter > 10) {
        B(12) = 0;
        m_holdCounter = 0;
    }
    UpdateDayStats();
    // Requests a save on every fifteenth step, so the running values are not written each second.
    if (++m_saveCounter % 15 == 0)
        Schedule(kPlungerWriteDelayMs);
}

void CplungerApp::UpdateDayStats()
{
    uint32_t* s = m_stats29;
    // The finished day is copied to the previous-day slots before anything is cleared, and before
    // the percentages are recalculated below. T(75) restarts at 1 because this second already
    // counts for the new day.
    if (B(14) != 0) {
        m_stats40[2] = m_stats40[0];
        m_stats40[3] = m_stats40[1];
        B(14) = 0;
        s[8] = s[4];
        s[6] = s[2];
        s[7] = s[5];
        s[2] = s[4] = s[5] = 0;
        T(75) = 1;
    } else {
        T(75) += 1;
    }
    if (B(25) == 0)
        s[5] += 1;
    else
        s[2] += 1;
    // s[5] counts the seconds with B(25) at 0. 900 of 3600 seconds give 25 percent here and 75
    // percent in the next field.
    m_stats40[0] = T(75) != 0 ? static_cast<float>(s[5]) / static_cast<float>(T(75)) * 100.0f : 0.0f;
    m_stats40[1] = 100.0f - m_stats40[0];
}

// ---- Valve outputs -----------------------------------------------------------------------

namespace {

// Ends a pulse for kind 0; other kinds hold their value. The first call comes in the pass that
// sets the value, so a length of 2 is written as 1 in two passes and as 0 in the third.
void PulseValue(uint8_t& value, uint32_t& counter, uint8_t kind, uint16_t length)
{
    if (kind != 0 || value == 0)
        return;
    if (++counter > length) {
        value = 0;
        counter = 0;
    }
}

}  // namespace

void CplungerApp::UpdateCommands()
{
    const uint8_t kind = B(27);
    // With B(24) at 0 the first valve is driven by the bytes B(29) and B(32); otherwise a code is
    // queued for SendValveCommand. Setting one byte clears the opposite one, so both are not
    // active together.
    if (B(24) == 0) {
        if (m_openRequest) {
            B(29) = 1;
            B(32) = 0;
            B(25) = 1;
            m_pulse[0] = 0;
        } else if (m_closeRequest) {
            B(29) = 0;
            B(32) = 1;
            B(25) = 0;
            m_pulse[1] = 0;
        }
        PulseValue(B(29), m_pulse[0], kind, W(1));
        PulseValue(B(32), m_pulse[1], kind, W(1));
    } else {
        if (m_openRequest) {
            m_valveCodes.push_back(W(2));
            B(25) = 1;
        } else if (m_closeRequest) {
            m_valveCodes.push_back(23);
            B(25) = 0;
        }
    }
    // The second and third valves work alike: the open command is tested first, and B(35) or B(43)
    // records 22 for open and 23 for close.
    if (B(41) != 0) {
        B(42) = 1;
        B(40) = 0;
        B(35) = 22;
        m_pulse[2] = 0;
    } else if (B(39) != 0) {
        B(40) = 1;
        B(42) = 0;
        B(35) = 23;
        m_pulse[3] = 0;
    }
    PulseValue(B(42), m_pulse[2], B(37), W(1));
    PulseValue(B(40), m_pulse[3], B(37), W(1));
    if (B(45) != 0) {
        B(46) = 1;
        B(48) = 0;
        B(43) = 22;
        m_pulse3[0] = 0;
    } else if (B(47) != 0) {
        B(48) = 1;
        B(46) = 0;
        B(43) = 23;
        m_pulse3[1] = 0;
    }
    PulseValue(B(46), m_pulse3[0], B(44), W(1));
    PulseValue(B(48), m_pulse3[1], B(44), W(1));
    // The commands are cleared after use, so each acts once while its pulse runs on in later
    // passes.
    B(39) = B(41) = B(45) = B(47) = 0;
}

void CplungerApp::WriteByteOut(const Register& reg, uint8_t value)
{
    if (!IsRegisterNull(&reg))
        SetRegU8(&reg, value);
}

// Changes the control words by reading, modifying and writing them back, so bits outside the masks
// survive. Must be called without the app lock, which it takes only to copy settings and store the
// words.
void CplungerApp::SendValveCommand(uint16_t code)
{
    Register r23{}, r24{};
    uint8_t control = 0;
    {
        AppLockHold lock(this);
        r23 = R(23);
        r24 = R(24);
        control = B(24);
    }
    if (control == 1) {
        uint16_t w4 = GetRegU16(&r23), w3 = GetRegU16(&r24);
        if (code == 4 || code == 5 || code == 6 || code == 22 || code == 23) {
            w3 |= 0x601;
            // The code replaces the low five bits, and the mask also drops the top bit: 0xF004
            // with code 23 becomes 0x7017.
            w4 = static_cast<uint16_t>(code | (w4 & 0x7FE0));
        } else if (code == 99) {
            w3 &= static_cast<uint16_t>(~0x600);
        } else if (code == 98) {
            w3 |= 0x601;
        }
        {
            AppLockHold lock(this);
            W(4) = w4;
            W(3) = w3;
        }
        if (!IsRegisterNull(&r23))
            SetRegU16(&r23, w4);
        if (!IsRegisterNull(&r24))
            SetRegU16(&r24, w3);
    } else if (control == 2) {
        uint16_t w4 = GetRegU16(&r23);
        if (code == 4 || code == 5 || code == 6 || code == 22 || code == 23)
            w4 = static_cast<uint16_t>(code | (w4 & 0x7FE0));
        {
            AppLockHold lock(this);
            W(4) = w4;
        }
        if (!IsRegisterNull(&r23))
            SetRegU16(&r23, w4);
    }
}

// Decides everything under the lock and writes to other apps' registers after releasing it, from
// local copies.
void CplungerApp::WriteOutputs()
{
    std::vector<uint16_t> codes;
    Register r[kPlRegs];
    uint8_t v[8] = {};
    uint8_t kinds[3] = {}, control = 0;
    {
        AppLockHold lock(this);
        if (B(0) == 0) {
            m_openRequest = m_closeRequest = false;
            B(39) = B(41) = B(45) = B(47) = 0;
            m_valveCodes.clear();
            return;
        }
        UpdateCommands();
        m_openRequest = m_closeRequest = false;
        // The swap empties the queue while the lock is held, so each code is sent once.
        codes.swap(m_valveCodes);
        std::memcpy(r, m_c.r, sizeof r);
        v[0] = B(29);
        v[1] = B(32);
        v[2] = B(42);
        v[3] = B(40);
        v[4] = B(46);
        v[5] = B(48);
        kinds[0] = B(27);
        kinds[1] = B(37);
        kinds[2] = B(44);
        control = B(24);
    }
    for (uint16_t code : codes)
        SendValveCommand(code);
    if (control == 1 || control == 2) {
        if (!IsRegisterNull(&r[25])) {
            const uint8_t closed = GetRegU8(&r[25]);
            AppLockHold lock(this);
            // The feedback register overrules the state UpdateCommands assumed from the command: 0
            // means open and sets B(25) to 1.
            B(25) = closed == 0;
        }
    }
    for (int valve = 0; valve < 3; ++valve) {
        if (valve == 0 && control != 0)
            continue;
        const uint8_t kind = kinds[valve];
        // Valve 0 uses references 17 and 18, valve 1 uses 19 and 20, and valve 2 uses 21 and 22,
        // open before close.
        const int openReg = 17 + 2 * valve;
        // Kinds 0 and 2 write both registers. Kind 1 has only the open register, whose 0 then
        // stands for closed.
        if (kind == 1 || kind == 0 || kind == 2)
            WriteByteOut(r[openReg], v[2 * valve]);
        if (kind == 0 || kind == 2)
            WriteByteOut(r[openReg + 1], v[2 * valve + 1]);
    }
}
