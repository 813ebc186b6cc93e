// The RTD module (part 6417367): a thermocouple module in every way but
// its reads (the words of registers 208-215 serve both word fields), its
// file names ("<pn>-<pos>-RTD<ch>.cal") and its configuration bits: indexes
// 8-11 of the even array answer 2 and take no writes.
#pragma once

#include "iosApp/kmioApp/kmioTC.h"

constexpr uint32_t kRtdPartNumber = 6417367;

class cKMIO_RTD : public cKMIO_TC {
public:
    explicit cKMIO_RTD(CkmioApp& app);

    bool Attach(OSAL_DRIVER handle, uint8_t mode, uint8_t address, uint8_t bus) override;
    void Scan() override;
    NVX_String GetDescription() override;

protected:
    uint32_t PartNumber() const override { return kRtdPartNumber; }
    const char* KindText() const override { return "RTD"; }
    bool IsRtd() const override { return true; }
};

CKmioPort* MakeKmioRtd(CkmioApp& app, uint8_t address);
