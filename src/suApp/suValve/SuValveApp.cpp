/*
 * Serves a valve whose line-pressure equation, rate scaling and unit texts follow the meter run it
 * is bound to. BoundRun picks the path at the start of each of these calls: it looks up the
 * configured run and tells whether its type has selectable units, and the override then hands over
 * to CvalveApp or works from the run's unit records. The pressure drop is solved in US units from
 * the converted rate in the valve's shared data, then put back into the run's static pressure
 * unit.
 */
#include "suApp/suValve/SuValveApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cnvrtApp/Cnvrt.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"

namespace {

constexpr int kPartNumber = 2101046;
constexpr int kPartRevision = 7;
constexpr uint8_t kSuMeterTypes[] = {20, 21, 30, 31, 33, 34, 35, 50, 53, 55, 69, 70, 72, 106, 107};
constexpr uint16_t kRecDimension = 1, kRecStatic = 2, kRecRateDay = 20;
constexpr uint8_t kPsia = 4, kScf = 1;
// Unit text records of register array 6, index 0-4.
constexpr uint16_t kTextRecords[] = {2, 18, 1, 20, 3};
constexpr double kFeetPerMetre = 3.2808399;
constexpr double kInchesPerMm = 0.0393700787;

}  // namespace

bool IsValveSuMeterType(uint8_t type)
{
    for (uint8_t t : kSuMeterTypes)
        if (t == type)
            return true;
    return false;
}

CqxBaseApp* CreateSuValveApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuValveApp(slot, rowText65, options65);
}

CsuValveApp::CsuValveApp(uint8_t slot, char* rowText65, char* options65) : CvalveApp(slot, rowText65, options65) {}

CsuValveApp::~CsuValveApp() = default;

int CsuValveApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // Gives 2101046-007 and returns its length, 11.
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

cSuBaseApp* CsuValveApp::BoundRun(bool* su)
{
    *su = false;
    // The cast gives null when the configured app is not a cSuBaseApp, and a valve bound to itself
    // counts as unbound too.
    auto* run = dynamic_cast<cSuBaseApp*>(GetApp(Config().runApp));
    if (run != nullptr && run != this)
        *su = IsValveSuMeterType(run->GetType());
    return run != this ? run : nullptr;
}

float CsuValveApp::ScaleFlowRate(float rate)
{
    bool su = false;
    if (BoundRun(&su) == nullptr || !su)
        return CvalveApp::ScaleFlowRate(rate);
    // The meter run's rate is already in its own unit: the rate input keeps
    // the base's scale for what reads it.
    Data().rateInput = static_cast<float>(static_cast<double>(rate) / 0.024);
    // A rate of 24 goes back as 24, while the rate input holds 24 / 0.024 = 1000.
    return rate;
}

int CsuValveApp::CalcLinePressureDrop(float p2, float* p1, float* drop)
{
    *drop = 0.0f;
    *p1 = p2;
    bool su = false;
    cSuBaseApp* run = BoundRun(&su);
    double L = Config().lineLength, d = Config().pipeDiameter;
    // The negated comparisons refuse a NaN dimension as well; the caller then has a drop of 0 and
    // p1 equal to p2.
    if (run == nullptr || !(d > 0.0) || !(L > 0.0))
        return 0;
    if (!su)
        return CvalveApp::CalcLinePressureDrop(p2, p1, drop);
    if (!run->HasUnitTable())
        return 0;
    UnitRecord dim{}, stat{}, rate{};
    if (!run->GetUnitRecord(kRecDimension, &dim) || !run->GetUnitRecord(kRecStatic, &stat) ||
        !run->GetUnitRecord(kRecRateDay, &rate))
        return 0;
    // 1609.344 m becomes 5280 ft and 203.2 mm becomes 8 in; other unit codes are taken as feet and
    // inches already.
    if (dim.unit == 0 || dim.unit == 3) {
        L *= kFeetPerMetre;
        d *= kInchesPerMm;
    }
    const double P2 = run->ConvertUnits(stat.group, stat.unit, stat.mods, kPsia, 0, p2);
    // SCF per day: time suffix per day, and no multiplier prefix, as the
    // constant of the equation is in SCF.
    const uint16_t scfPerDay =
        static_cast<uint16_t>((rate.mods & ~(0x1F | 0x1F00 | kModPrefix)) | kModTime | 3);
    const double Q = run->ConvertUnits(rate.group, rate.unit, rate.mods, kScf, scfPerDay, Data().convertedRate);
    const double den = 871.0 * std::pow(d, 2.6667);
    double up = 0.0, dp = 0.0;
    if (den != 0.0) {
        // For d = 8 in the divisor is about 223000, so 22.3 million SCF per day over 5280 ft at
        // 100 psia gives sqrt(10000 + 10000) = 141.4 psia upstream and a drop of 41.4.
        const double s = P2 * P2 + (Q / den) * (Q / den) * (L / 5280.0);
        if (s > 0.0) {
            up = std::sqrt(s);
            dp = up - P2;
        }
    }
    const float dropPsi = static_cast<float>(dp);
    *p1 = run->ConvertUnits(stat.group, kPsia, 0, stat.unit, stat.mods, static_cast<float>(up));
    *drop = run->ConvertUnits(stat.group, kPsia, 0, stat.unit, stat.mods, dropPsi);
    return 1;
}

void CsuValveApp::GetUnitText(uint16_t index, char* out11)
{
    std::memset(out11, 0, 11);
    bool su = false;
    cSuBaseApp* run = BoundRun(&su);
    if (run == nullptr)
        return;
    if (!su) {
        CvalveApp::GetUnitText(index, out11);
        return;
    }
    if (index >= sizeof kTextRecords / sizeof kTextRecords[0] || !run->HasUnitTable())
        return;
    char text[65] = {};
    AppRegisterGet(run->GetAppNo(), kUnitTextArray, kTextRecords[index], text, sizeof text);
    // Ten characters at most: the eleventh byte ends the text.
    std::memcpy(out11, text, 10);
}
