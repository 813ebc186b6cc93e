// The selectable-units multivariable transmitter interface (app type 12):
// each transmitter's channels are shown in units of their own, three unit
// codes per transmitter (DP, SP, temperature) at the end of the device
// record and in "\SUZPN<n>.CFG" (n from 1, exactly those three bytes).
// Arrays 252 (read and checked write) and 253 (unchecked write, the meter
// runs' push) take them at index 3 x transmitter + channel. They are not
// the transmitter's own codes (153), which the configuration read fills:
// those only tell, through the units flag, what the transmitter reports.
#pragma once

#include <cstdint>

#include "iosApp/zpnApp/ZpnApp.h"

// The kPa factor of a pressure unit code (0 kPa ... 10 kg/cm2); 0 for a
// code outside the table.
float SuZpnKpaFactor(uint8_t code);
// A received value of channel 0 (DP), 1 (SP) or 2 (temperature) of a
// transmitter reporting US units (usUnits) or metric ones, in the unit code.
float SuZpnConvertChannelValue(bool usUnits, uint8_t unit, int channel, float v);

class CsuZpnApp : public CzpnApp {
public:
    CsuZpnApp(uint8_t slot, char* rowText65, char* options65);
    ~CsuZpnApp() override;

    int GetPartNumber(char* out65) override;
    // 252 and 253 are one unit code each (UCHAR, so also 1 byte), for
    // hosts as for apps.
    int RegisterType(uint8_t array, uint16_t index) override;
    void LoadDeviceConfig(uint8_t d) override;
    void SaveDeviceConfig(uint8_t d) override;
    float ConvertUnits(const ZpnDevice& dev, int channel, float value) override;
    void SetupDeviceHook(ZpnDevice& dev) override;
    int ReadHook(uint8_t array, uint16_t index, void* out) override;
    int WriteHook(uint8_t array, uint16_t index, const void* in, int noCheck) override;

    // True when a measurement app's input register 4.k refers to this app's
    // 205.index. Reads other apps' registers: callers must not hold this
    // app's lock.
    bool IsChannelUsedByMeterRun(uint16_t k, uint16_t index);

private:
    std::string UnitFilePath(uint8_t d) const;
};

CqxBaseApp* CreateSuZpnApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
