// The communication interface module (part 6417329) as a module of the
// I/O app: passive, it only names its serial channel and shows its
// identification. The channel itself is a port of its own (kmioCIM.h).
#pragma once

#include "iosApp/kmioApp/KmioPort.h"

class CkmioApp;

class Ckmio6417329 : public CKmioPort {
public:
    Ckmio6417329();

    // Even array: index 0 "CIM<position>:", index 1 the identification.
    int ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access) override;
    NVX_String GetDescription() override;
};

CKmioPort* MakeKmioCim(CkmioApp& app, uint8_t address);
