// The app catalog and board limits as the rest of the framework uses them.
// The catalog rows, the app profile, the board table and the device-name
// check come with the factory; until then the active table is empty and the
// board limit is the built-in 254.
#pragma once

#include <cstdint>

struct AppTypeDescriptor {
    uint8_t type;
    char name[67];
    uint32_t partNumber;
    uint8_t revision;
    uint8_t reserved[3];
};
static_assert(sizeof(AppTypeDescriptor) == 76);

// The active row of a type; false when the type has none.
bool GetAppTypeDescriptor(uint8_t type, AppTypeDescriptor* out);
// Catalog name of a type, or "Type?%d?" when it has none (at most 65 bytes).
void GetAppTypeName(uint8_t type, char* out65);
uint32_t GetMaxApps();
uint32_t GetStartedAppCount();

// Start-up steps of the board and device name (called once each by main).
void ReadBoardPartNumber();
void CheckDeviceName();
void SaveDeviceName();
