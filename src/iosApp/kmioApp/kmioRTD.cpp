/*
 * Feeds the thermocouple code from an RTD module: Scan makes its own three reads, while Store,
 * StartUp and the calibration work come from the base class.
 */
#include "iosApp/kmioApp/kmioRTD.h"

#include <cstring>

// The base constructor has already set the thermocouple part number, so this call has to come
// after it.
cKMIO_RTD::cKMIO_RTD(CkmioApp& app) : cKMIO_TC(app) { SetExpectedPartNumber(kRtdPartNumber); }

CKmioPort* MakeKmioRtd(CkmioApp& app, uint8_t) { return new cKMIO_RTD(app); }

bool cKMIO_RTD::Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus)
{
    return CKmioPort::Attach(handle, mode, address, bus) && StartUp();
}

void cKMIO_RTD::Scan()
{
    uint8_t c[1 + 16] = {}, raw[1 + 16] = {}, w[1 + 20] = {};
    const bool okC = ReadAt16(kTcCelsiusRegister, c, sizeof c) == static_cast<int>(sizeof c);
    const bool okR = ReadAt16(kTcRawRegister, raw, sizeof raw) == static_cast<int>(sizeof raw);
    const bool okW = ReadAt16(208, w, sizeof w) == static_cast<int>(sizeof w);
    Readings r{};
    std::memcpy(r.celsius, c + 1, sizeof r.celsius);
    std::memcpy(r.raw, raw + 1, 16);
    // Registers 208-215: the last two raw words and the four short words.
    std::memcpy(r.raw + 4, w + 1, 8);
    std::memcpy(r.words, w + 1, sizeof r.words);
    // The readings are kept only if all three reads were full, but a restart bit counts from
    // whichever read was.
    Store(static_cast<uint8_t>((okC ? c[0] : 0) | (okR ? raw[0] : 0) | (okW ? w[0] : 0)), okC && okR && okW, r);
}

NVX_String cKMIO_RTD::GetDescription()
{
    return Describe(L"RTD");
}
