// The valve control app (type 9) bound to a selectable-units meter run: the
// line-pressure equation, the flow-rate scaling and the unit texts follow
// the meter run's unit records. Bound to any other meter run it is the
// plain valve app.
#pragma once

#include <cstdint>

#include "valveApp/ValveApp.h"

class cSuBaseApp;

// The meter-run types whose units the valve follows.
bool IsValveSuMeterType(uint8_t type);

class CsuValveApp : public CvalveApp {
public:
    CsuValveApp(uint8_t slot, char* rowText65, char* options65);
    ~CsuValveApp() override;

    int GetPartNumber(char* out65) override;
    int CalcLinePressureDrop(float p2, float* p1, float* drop) override;
    float ScaleFlowRate(float rate) override;
    // The meter run's unit text of static pressure, volume of the totals,
    // dimensions, volume rate per day, differential pressure (index 0-4):
    // at most 10 characters and a NUL.
    void GetUnitText(uint16_t index, char* out11) override;

private:
    // The bound meter run, null when none; su tells whether it has
    // selectable units.
    cSuBaseApp* BoundRun(bool* su);
};

CqxBaseApp* CreateSuValveApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
