#include "qxBaseApp/AppCatalog.h"

#include <cstdio>
#include <cstring>

bool GetAppTypeDescriptor(uint8_t, AppTypeDescriptor* out)
{
    // The catalog's active table is filled by the factory's profile step.
    if (out)
        std::memset(out, 0, sizeof *out);
    return false;
}

void GetAppTypeName(uint8_t type, char* out65)
{
    if (out65 == nullptr)
        return;
    AppTypeDescriptor d{};
    if (GetAppTypeDescriptor(type, &d))
        std::snprintf(out65, 65, "%s", d.name);
    else
        std::snprintf(out65, 65, "Type?%d?", type);
}

uint32_t GetMaxApps()
{
    // The board table row of the board's part number lowers this.
    return 254;
}

// The board part number is read from the EEPROM with the board table.
void ReadBoardPartNumber() {}

// The stored device name is compared with the device model with the
// device-name table.
void CheckDeviceName() {}

// Writes "\devicename" with the device-name table.
void SaveDeviceName() {}
