// The per-second input scan, the critical-rate calculation and the outputs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "GasLiftApp/GasLiftApp.h"
#include "operApp/OperApp.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/UnitConstants.h"

// Computes the critical velocity and rate. The area is filled in first, so it is valid even when
// an early return leaves density, velocity and rate as GasLiftTurner initialises them.
GasLiftTurner CalcGasLiftTurner(float id, float pressure, float tempR, float z, float gravity, float waterDensity,
                                float k1, float k2, float k3)
{
    GasLiftTurner t;
    // A circle's area from its diameter, pi / 4, divided by 144 to turn square inches into square
    // feet: an id of 2 gives about 0.0218.
    t.area = id * id * 3.1416f / 576.0f;
    const float tz = tempR * z;
    if (tz == 0.0f || !std::isfinite(tz) || !std::isfinite(pressure))
        return t;
    const float density = k1 * gravity * pressure / tz;
    const float margin = waterDensity - density;
    // A margin of zero or less has no usable fourth root, and a density of zero or less would
    // break the square root or the division. The negated tests catch NaN as well.
    if (!(margin > 0.0f) || !(density > 0.0f))
        return t;
    t.density = density;
    t.velocity = k2 * std::pow(margin, 0.25f) / std::sqrt(density);
    t.rate = k3 * pressure * t.velocity * t.area / tz;
    return t;
}

// The input is a daily rate, and unit 3 or an unknown unit returns it unchanged. For 2.4, unit 0
// gives 100000, unit 1 gives 2400 and unit 2 gives 100.
float GasLiftRateInUnits(float rate, uint32_t unit)
{
    switch (unit) {
    case 0: return rate / 24.0f * 1000000.0f;
    case 1: return rate * 1000.0f;
    case 2: return rate / 24.0f * 1000.0f;
    default: return rate;
    }
}

// One pass per second: inputs, control step, outputs. Only Step runs under the lock taken here;
// ScanInputs and WriteOutputs lock for themselves and talk to other apps in between. They run even
// when AccessEnter fails and the step is left out.
void cGas_Lift_App::RunSecond()
{
    CycleStart();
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

// A float input; a measurement app answers its failure code (0.3) instead,
// or-ed into errors.
bool cGas_Lift_App::ReadInput(const Register& reg, float* out, uint32_t* errors)
{
    if (IsRegisterNull(&reg) || reg.app >= GetAppCount())
        return false;
    if (IsMeasurementAppType(GetAppType(reg.app))) {
        const uint8_t code = GetRegU8(reg.app, 0, 3);
        if (code != 0) {
            if (errors != nullptr)
                *errors |= code;
            return false;
        }
    }
    float v = 0;
    if (GetRegFloat(&v, &reg) != 4)
        return false;
    *out = v;
    return true;
}

namespace {

struct FloatInput {
    uint8_t reg;     // array-2 address
    uint16_t value;  // array-3 value
    int8_t error;    // error word 1.111 + error, -1 none
    float scale;
};
// Turns thousands per hour into millions per day, so 500 becomes 12. It is the inverse of unit 2
// in GasLiftRateInUnits.
constexpr float kPerDay = 24.0f / 1000.0f;
constexpr FloatInput kFloatInputs[] = {
    {0, 0, 0, 1},     {1, 1, 0, 1},      {3, 2, 0, 1},      {2, 3, 0, kPerDay}, {5, 4, 0, 1},    {4, 5, 0, 1},
    {8, 6, 0, 1},     {9, 7, 0, 1},      {6, 30, 0, 1},     {10, 8, 1, kPerDay}, {11, 9, 1, 1},  {12, 10, 1, 1},
    {13, 11, 1, 1},   {20, 47, 1, 1},    {15, 12, -1, 1},   {14, 13, -1, 1},     {27, 14, -1, 1}, {28, 15, -1, 1},
    {25, 34, 4, 0.01f}, {21, 113, 4, 1}, {22, 114, 4, 1},   {43, 144, 2, 1},     {44, 123, 2, 1}, {45, 146, 2, 1},
    {46, 147, 2, 1},  {50, 280, 3, 1},   {51, 124, 3, 1},   {52, 282, 3, 1},     {53, 283, 3, 1},
};
constexpr size_t kFloatCount = std::size(kFloatInputs);

struct WordInput {
    uint8_t reg;
    uint16_t value;
};
constexpr WordInput kWordInputs[] = {{30, 17}, {31, 18}, {32, 19}, {33, 28}, {34, 31}, {35, 32}, {19, 35},
                                     {37, 39}, {16, 93}, {17, 94}, {40, 13}, {42, 15}, {48, 106}, {55, 108}};
constexpr size_t kWordCount = std::size(kWordInputs);
// In the order of m_desc: production, injection, oil, water.
constexpr uint8_t kDescRegs[4] = {39, 41, 47, 54};

}  // namespace

// Works in three steps: copy the addresses under the lock, read the other apps without it, then
// store everything under a second hold. The results sit in local arrays until then, so no reader
// sees half a scan.
void cGas_Lift_App::ScanInputs()
{
    Register r[kGlRegs];
    bool skipTubing[2] = {};
    bool enabled = false;
    {
        AppLockHold lock(this);
        if (m_firstPass)
            FirstPass();
        UpdateGroupRole();
        U(25) = CoperApp::Now();
        enabled = U(30) != 0;
        std::memcpy(r, m_r, sizeof r);
        // Only the local copy is cleared, so a disabled app reads no inputs while its configured
        // addresses stay.
        if (!enabled)
            std::memset(r, 0, sizeof r);
        // A tubing value still waiting to be sent must not be replaced by the older one in the
        // other app. The flags follow SetFloat: 2 for value 14 and 1 for value 15.
        skipTubing[0] = m_plWrite[2];
        skipTubing[1] = m_plWrite[1];
    }

    // Other apps' registers are read without this app's lock.
    float values[kFloatCount] = {};
    bool got[kFloatCount] = {};
    uint32_t errors[5] = {};
    for (size_t i = 0; i < kFloatCount; ++i) {
        const FloatInput& in = kFloatInputs[i];
        if ((in.value == 14 && skipTubing[0]) || (in.value == 15 && skipTubing[1]))
            continue;
        got[i] = ReadInput(r[in.reg], &values[i], in.error >= 0 ? &errors[in.error] : nullptr);
    }
    uint32_t words[kWordCount] = {};
    bool gotWord[kWordCount] = {};
    for (size_t i = 0; i < kWordCount; ++i) {
        const Register& reg = r[kWordInputs[i].reg];
        if (!IsRegisterNull(&reg))
            gotWord[i] = GetRegU32(&words[i], &reg) == 4;
    }
    char desc[4][65] = {};
    bool gotDesc[4] = {};
    for (int i = 0; i < 4; ++i)
        if (!IsRegisterNull(&r[kDescRegs[i]]))
            gotDesc[i] = GetRegString(&r[kDescRegs[i]], desc[i]) > 0;
    uint32_t marker = 0;
    const bool markerSet = !IsRegisterNull(&r[7]) && GetRegU32(&marker, &r[7]) == 4;
    float shutdownInput = 0;
    const bool shutdownSet = !IsRegisterNull(&r[38]) && GetRegFloat(&shutdownInput, &r[38]) == 4;

    if (enabled)
        ReadGroupTotals();

    AppLockHold lock(this);
    // An input that was not read keeps its last value.
    for (size_t i = 0; i < kFloatCount; ++i)
        if (got[i])
            F(kFloatInputs[i].value) = values[i] * kFloatInputs[i].scale;
    for (size_t i = 0; i < kWordCount; ++i) {
        const uint16_t at = kWordInputs[i].value;
        // Unit words fall back to 3 when they cannot be read, which leaves rates unconverted;
        // other words keep their last value.
        const bool unit = at == 13 || at == 15 || at == 106 || at == 108;
        if (gotWord[i])
            U(at) = words[i];
        else if (unit)
            U(at) = 3;
    }
    if (enabled && IsRegisterNull(&r[31]))
        U(18) = 9;
    for (int i = 0; i < 4; ++i)
        if (gotDesc[i])
            std::memcpy(m_desc[i], desc[i], 65);
    // U(2) gathers the bits of all five error words: 2 in one and 8 in another give 10.
    U(2) = 0;
    for (int i = 0; i < 5 && enabled; ++i) {
        U(111 + i) = errors[i];
        U(2) |= errors[i];
    }

    // These differences and CalcCritical use the values just stored, so they must come after the
    // loops above. Both rates in F(41) are already scaled per day.
    F(39) = F(6) - F(10);
    F(40) = F(7) - F(11);
    F(41) = F(3) - F(8);
    F(48) = F(47) - F(5);
    F(49) = F(0) - F(5);
    F(148) = F(4) - F(9);
    CalcCritical();

    // Day marker: a marker far ahead of the clock is taken as it is, a
    // later one starts a new day.
    const uint32_t now = CoperApp::Now();
    if (markerSet) {
        // The test is on the stored marker. One over an hour ahead of the clock would hold back
        // new days until time caught up, so it is replaced without starting a day. An equal or
        // earlier reading changes nothing.
        if (m_w.dayMarker > now + 3600u) {
            m_w.dayMarker = marker;
        } else if (marker > m_w.dayMarker) {
            m_w.dayMarker = marker;
            m_newDay = true;
        }
    }
    // The input has the opposite sense of the status: 0 sets status 1, anything else sets 0.
    if (shutdownSet)
        SetShutdownStatus(shutdownInput == 0.0f ? 1u : 0u);
}

// Reads the scanned values, so the caller holds the lock and has stored them first. U(40) selects
// the pressure: 0 takes F(13), 2 takes F(12), and other values take F(12) less F(0).
void cGas_Lift_App::CalcCritical()
{
    const float pressure = U(40) == 0 ? F(13) : U(40) == 2 ? F(12) : F(12) - F(0);
    const GasLiftTurner t =
        CalcGasLiftTurner(F(15), pressure, F(2) + kRankineOffsetF, F(30), F(27), F(26), F(31), F(32), F(33));
    F(18) = t.area;
    F(19) = t.velocity;
    F(25) = t.density;
    F(16) = GasLiftRateInUnits(t.rate, U(13));
    // The multiplier is a percentage, with one of its own for state 4, Afterflow: 120 on a rate of
    // 400 gives 480.
    const float multiplier = U(29) == 4 ? F(36) : F(21);
    F(17) = multiplier / 100.0f * F(16);
}

// Codes 4, 5, 6, 22 and 23 set the features' bits 0x601 and replace the low
// 5 bits of the command word; 99 clears bits 0x600; 98 sets 0x601. Each
// word is written only when it changed.
void cGas_Lift_App::SendValveCommand(uint32_t code, const Register& command, const Register& features)
{
    uint32_t w4 = 0, w3 = 0;
    // A word that could not be read is not written either, since its other bits would be lost.
    const bool haveCommand = !IsRegisterNull(&command) && GetRegU32(&w4, &command) == 4;
    const bool haveFeatures = !IsRegisterNull(&features) && GetRegU32(&w3, &features) == 4;
    uint32_t n4 = w4, n3 = w3;
    if (code == 4 || code == 5 || code == 6 || code == 22 || code == 23) {
        n3 |= 0x601u;
        // Bits 5 to 14 of the old word are kept. With 0x0137 and code 5 the result is 0x0125.
        n4 = code | (w4 & 0x7FE0u);
    } else if (code == 99) {
        n3 &= ~0x600u;
    } else if (code == 98) {
        n3 |= 0x601u;
    }
    if (haveCommand && n4 != w4)
        SetRegU32(&command, n4);
    if (haveFeatures && n3 != w3)
        SetRegU32(&features, n3);
}

// Takes a copy of everything to send under the lock and writes to the other apps after releasing
// it.
void cGas_Lift_App::WriteOutputs()
{
    Register r[kGlRegs];
    bool run = false, master = false, plWrite[4] = {};
    float setpoint = 0, plValues[2] = {};
    uint32_t pressureChoice = 0;
    {
        AppLockHold lock(this);
        std::memcpy(r, m_r, sizeof r);
        run = U(0) != 0 && U(30) != 0;
        setpoint = F(35);
        master = U(120) == GetAppNo() && U(90) > 0;
        // Requests are taken and cleared only while the control runs; otherwise they stay pending
        // until it does. A request set during the writes below is kept for the next pass.
        if (run) {
            std::memcpy(plWrite, m_plWrite, sizeof plWrite);
            std::memset(m_plWrite, 0, sizeof m_plWrite);
            plWrite[0] = plWrite[0] || m_w.closePending != 0;
            m_w.closePending = 0;
            plValues[0] = F(15);
            plValues[1] = F(14);
            pressureChoice = U(40);
        }
    }
    if (!run) {
        // A stopped or disabled control gives up the valve and writes nothing else.
        SendValveCommand(99, r[16], r[17]);
        return;
    }
    // A setpoint of exactly 0 sends code 23, any other value code 5.
    SendValveCommand(setpoint == 0.0f ? 23 : 5, r[16], r[17]);
    if (GlIsSet(setpoint) && !IsRegisterNull(&r[18]))
        SetRegFloat(&r[18], setpoint);
    if (master)
        PushGroupLimits();
    if (plWrite[0] && !IsRegisterNull(&r[36]))
        SetRegU32(&r[36], 1u);
    // The values are packed from 0, so flag 1 goes with plValues[0] and flag 2 with plValues[1].
    if (plWrite[1] && !IsRegisterNull(&r[28]))
        SetRegFloat(&r[28], plValues[0]);
    if (plWrite[2] && !IsRegisterNull(&r[27]))
        SetRegFloat(&r[27], plValues[1]);
    if (plWrite[3] && !IsRegisterNull(&r[29]))
        SetRegU32(&r[29], pressureChoice);
}
