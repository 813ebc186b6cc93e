// The selectable-units plunger lift app (type 65): the plunger lift app of
// plungerApp/ for wells whose measurement app works in selectable units.
// The same machine (registers, files, cycle, logs, thread "Plunger"); only
// the calculation inputs and results go through the unit records of the
// measurement app named by byte 1.133:
//   record 1 length (unit 0 or 3: tubing ID in mm, depth in m)
//   record 2 pressure, record 5 temperature
//   record 20 gas flow rate, record 34 gas velocity
// That path applies while the measurement app is one of the
// selectable-units meter types and has a unit table, and this app has no
// unit table of its own; otherwise the plunger app's own operations apply.
#pragma once

#include <cstdint>

#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/suBaseApp.h"

// Unit records of the measurement app that the calculation uses.
constexpr uint16_t kSuPlLengthRecord = 1;
constexpr uint16_t kSuPlPressureRecord = 2;
constexpr uint16_t kSuPlTemperatureRecord = 5;
constexpr uint16_t kSuPlRateRecord = 20;
constexpr uint16_t kSuPlVelocityRecord = 34;

// The meter types whose unit records this app follows.
bool IsSuPlungerMeterType(uint8_t type);

class CsuPlungerApp : public CplungerApp {
public:
    CsuPlungerApp(uint8_t slot, char* rowText65, char* options65);
    ~CsuPlungerApp() override;

    int GetPartNumber(char* out65) override;
    void PrepareCalcInputs() override;
    void StoreCalcResults() override;
    // The unit text (11 bytes, at most 10 characters) of the meter's
    // register 11.k, k = {2, 18, 1, 20, 3}[which]: 11; 0 without a meter.
    uint32_t GetMeterUnitRecord(uint8_t which, void* out) override;

private:
    // The meter's records for this second; false when the selectable-units
    // path does not apply.
    bool MeterUnits();

    struct Units {
        UnitRecord length, pressure, temperature, rate, velocity;
    };
    Units m_units{};
    bool m_suPath = false;
};

CqxBaseApp* CreateSuPlungerApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
