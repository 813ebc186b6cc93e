/*
 * Feeds the plunger calculation with inputs converted from the measurement app's units and turns
 * its results back into them. PrepareCalcInputs calls MeterUnits, which fetches the unit records
 * of the app named by byte 133; the outcome stays in m_suPath and the records in m_units.
 * StoreCalcResults reads that same pair, so it has to follow PrepareCalcInputs. With m_suPath
 * false both hand over to CplungerApp. GetMeterUnitRecord stands apart from this path and reads
 * unit texts through the meter's registers.
 */
#include "suApp/suPlunger/SuPlungerApp.h"

#include <cstring>

#include "cnvrtApp/Cnvrt.h"
#include "operApp/ControlAppThread.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"

namespace {

constexpr uint8_t kRevision = 3;
// Holding the plunger app's lock: the meter's lock is waited for only so
// long (the seconds before keep their records).
constexpr uint32_t kMeterLockMs = 1000;

// Units of the calculation: psia, deg R, feet (velocity); the critical rate
// is in MMSCF/day (SCF, prefix MM, per day).
constexpr uint8_t kPsia = 4;
constexpr uint8_t kRankine = 2;
constexpr uint8_t kFeet = 2;
constexpr uint8_t kScf = 1;
constexpr uint16_t kMmscfPerDay = kModPrefix | (1u << 8) | kModTime | 3u;
constexpr uint8_t kGroupVelocity = 27;

constexpr float kMmToInches = 0.03937008f;
constexpr float kMetresToFeet = 3.28084f;

}  // namespace

bool IsSuPlungerMeterType(uint8_t type)
{
    switch (type) {
    case 20: case 21: case 30: case 31: case 33: case 34: case 35: case 50: case 53: case 55:
    case 69: case 70: case 72: case 106: case 107:
        return true;
    default:
        return false;
    }
}

CqxBaseApp* CreateSuPlungerApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuPlungerApp(slot, rowText65, options65);
}

CsuPlungerApp::CsuPlungerApp(uint8_t slot, char* rowText65, char* options65)
    : CplungerApp(slot, rowText65, options65)
{
    // The base constructor is given no type or version, so this class sets its own here.
    m_type = kSuPlungerAppType;
    m_version = 3;
    InitPlunger("SUPlunger");
}

CsuPlungerApp::~CsuPlungerApp() = default;

int CsuPlungerApp::GetPartNumber(char* out65)
{
    return ControlAppPartNumber(m_type, kRevision, out65);
}

// Collects the five records in a local and copies them to m_units once all have been read, so a
// failure part way leaves the earlier set whole.
bool CsuPlungerApp::MeterUnits()
{
    const uint8_t m = B(133);
    if (HasUnitTable() || m >= GetAppCount() || !IsSuPlungerMeterType(GetAppType(m)))
        return false;
    // The pin is declared before the lock, so the lock is released first and the meter stays
    // pinned for as long as its pointer is used.
    PinnedApp pin(m);
    auto* meter = dynamic_cast<cSuBaseApp*>(pin.get());
    if (meter == nullptr || meter == this)
        return false;
    AppLockHold lock(meter, kMeterLockMs);
    // On a lock timeout the previous answer stands: if the path was on, the units already in
    // m_units serve again; if it was off, or on the first call, the base calculation is used.
    if (!lock)
        return m_suPath;
    Units u{};
    if (!meter->HasUnitTable() || !meter->GetUnitRecord(kSuPlLengthRecord, &u.length) ||
        !meter->GetUnitRecord(kSuPlPressureRecord, &u.pressure) ||
        !meter->GetUnitRecord(kSuPlTemperatureRecord, &u.temperature) ||
        !meter->GetUnitRecord(kSuPlRateRecord, &u.rate) || !meter->GetUnitRecord(kSuPlVelocityRecord, &u.velocity))
        return false;
    m_units = u;
    return true;
}

void CsuPlungerApp::PrepareCalcInputs()
{
    m_suPath = MeterUnits();
    if (!m_suPath) {
        CplungerApp::PrepareCalcInputs();
        return;
    }
    // The engine converts only once it is loaded (the meter's unit set
    // loads it).
    Cnvrt.Load();
    m_calc.z = F(14);
    const uint8_t lengthUnit = m_units.length.unit;
    // Units 0 and 3 are metric: a 50.8 mm tubing ID becomes 2.0 in and a 1000 m depth 3280.84 ft.
    // With another unit both values pass through unchanged.
    if (lengthUnit == 0 || lengthUnit == 3) {
        m_calc.tubingId = F(27) * kMmToInches;
        m_calc.depth = F(26) * kMetresToFeet;
    } else {
        m_calc.tubingId = F(27);
        m_calc.depth = F(26);
    }
    const UnitRecord& p = m_units.pressure;
    m_calc.pcMinusPt = ConvertUnitsInt(kGroupPressure, p.unit, p.mods, kPsia, 0, F(18));
    m_calc.linePressure = ConvertUnitsInt(kGroupPressure, p.unit, p.mods, kPsia, 0, F(7));
    // Converted in place: m_calc.pressure must hold a fresh value in the meter's unit before each
    // call, or an already converted one would be converted again.
    m_calc.pressure = ConvertUnitsInt(kGroupPressure, p.unit, p.mods, kPsia, 0, m_calc.pressure);
    const UnitRecord& t = m_units.temperature;
    m_calc.tempR = ConvertUnitsInt(kGroupTemperature, t.unit, t.mods, kRankine, 0, F(2));
}

void CsuPlungerApp::StoreCalcResults()
{
    // Tests the stored m_suPath instead of asking the meter again, so results go out in the units
    // the inputs came in with, even if the meter has changed since.
    if (!m_suPath) {
        CplungerApp::StoreCalcResults();
        return;
    }
    // The critical rate is in MMSCF/day: converted from there into the
    // meter's rate unit, the velocity from ft/s into its velocity unit.
    const UnitRecord& r = m_units.rate;
    F(92) = ConvertUnitsInt(kGroupVolume, kScf, kMmscfPerDay, r.unit, r.mods, m_calc.rate);
    const UnitRecord& v = m_units.velocity;
    F(95) = ConvertUnitsInt(kGroupVelocity, kFeet, 0, v.unit, v.mods, m_calc.velocity);
    // Density and area have no unit record among the five and are stored as calculated.
    F(126) = m_calc.density;
    F(94) = m_calc.area;
}

// Three outcomes: 0 when byte 133 names no app, the base class's answer when the app is not one of
// the listed meter types, and otherwise the text from the meter's own unit registers.
uint32_t CsuPlungerApp::GetMeterUnitRecord(uint8_t which, void* out)
{
    const uint8_t m = B(133);
    if (m >= GetAppCount() || GetApp(m) == nullptr)
        return 0;
    if (!IsSuPlungerMeterType(GetAppType(m)))
        return CplungerApp::GetMeterUnitRecord(which, out);
    static const uint16_t kRecords[5] = {2, 18, 1, 20, 3};
    if (which >= 5 || out == nullptr)
        return 0;
    {
        // The pin covers just the unit table check; the register read below goes by app number and
        // does not use this pointer.
        PinnedApp pin(m);
        auto* meter = dynamic_cast<cSuBaseApp*>(pin.get());
        if (meter == nullptr || !meter->HasUnitTable())
            return 0;
    }
    char text[65] = {};
    if (AppRegisterGet(m, kUnitTextArray, kRecords[which], text, sizeof text) <= 0)
        return 0;
    // Clearing 11 bytes and copying at most 10 leaves the last byte zero, so the text is
    // terminated: a 12-character text is cut to its first 10.
    std::memset(out, 0, 11);
    std::memcpy(out, text, strnlen(text, 10));
    return 11;
}
