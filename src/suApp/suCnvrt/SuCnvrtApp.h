// The units conversion app (type 26) with a unit set of its own
// ("Default.usf" in its directory) and the unit-table register arrays 11,
// 12 and 16-23; everything else is the units conversion app.
#pragma once

#include <cstdint>

#include "cnvrtApp/CnvrtApp.h"

class CsuCnvrtApp : public CCnvrtApp {
public:
    CsuCnvrtApp(uint8_t slot, char* rowText65, char* options65);
    ~CsuCnvrtApp() override;

    int RegisterType(uint8_t array, uint16_t index) override;
    int RegisterSize(uint8_t array, uint16_t index) override;
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override;
    int GetPartNumber(char* out65) override;

    // The unit-table arrays of this app (the block array 26 is not one).
    static bool IsOwnArray(uint8_t array) { return array == 11 || array == 12 || (array >= 16 && array <= 23); }
};

CqxBaseApp* CreateSuCnvrtApp(uint8_t type, uint8_t slot, char* rowText65, char* options65);
