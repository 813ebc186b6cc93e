/*
 * Answers reads of the even array with a channel name made from the bus address, or with the
 * identification block; other reads give 0.
 */
#include "iosApp/kmioApp/kmio6417329.h"

#include <cstdio>
#include <cstring>

#include "iosApp/kmioApp/kmioCIM.h"

Ckmio6417329::Ckmio6417329() { SetExpectedPartNumber(kCimPartNumber); }

CKmioPort* MakeKmioCim(CkmioApp&, uint8_t) { return new Ckmio6417329(); }

int Ckmio6417329::ModuleRegisterGet(bool odd, uint16_t index, void* out, const RegAccess& access)
{
    if (odd)
        return 0;
    if (index == 0) {
        char text[16];
        // Address 0xA4 gives 4 / 2 & 7 = 2, so "CIM2:", returned as 6 bytes with its ending 0.
        std::snprintf(text, sizeof text, "CIM%d:", (Address() - 0xA0) / 2 & 7);
        return RegPut(out, access, text, static_cast<uint32_t>(std::strlen(text)) + 1);
    }
    if (index == 1)
        return RegPut(out, access, IdBlock(), kKmioIdBytes);
    return 0;
}

NVX_String Ckmio6417329::GetDescription()
{
    return Describe(L"CIM");
}
