// Calibration files read back: "<part>-<pos>-AI<ch>.cal" of analog inputs,
// the board's inputs and thermocouples (83 bytes with the header, the old
// 80-byte record and 4-byte zero shift, anything else refused).
//
// Also the other files of the I/O Interface app's inputs: "\IOS\IOS.cfg"
// and an analog-input module's "\IOS\6417305-0.cfg".
//
// Input: one byte choosing the file (0-2 a calibration file of the analog
// input, plain and thermocouple classes; 3 "IOS.cfg"; 4 the module's
// configuration), then the file. A calibration object loads it, is read
// through every getter and the calibrated value, switches modes (reading
// the file again), takes a two-point calibration and saves; what it saved
// must read back. The app reads its file and writes it again.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzSupport.h"
#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAI.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr const char* kName = "\\Calibration\\IOS_CAL\\KMIO-A\\6417305-0-AI1.cal";
constexpr const char* kPath = "/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal";

void AppFile(uint8_t kind, const uint8_t* data, size_t size)
{
    AppThreadsEnabled.store(0);
    qx::fuzz::WriteRootFile(kind == 3 ? "/qxData/IOS/IOS.cfg" : "/qxData/IOS/6417305-0.cfg", data, size);
    char row[65] = "";
    char options[65] = "delay=2";
    CiosApp app(6, row, options);
    if (kind == 3) {
        app.ReadIosConfig();
        const IosConfig c = app.BoardConfig();
        if (c.name[sizeof c.name - 1] != 0 || c.text[sizeof c.text - 1] != 0)
            std::abort();
        app.WriteConfig();
        return;
    }
    Ckmio6417305 module(app);
    module.SetAddress(0x70);
    module.LoadConfig();
    module.SaveConfig();
}

std::unique_ptr<C_Multi_MP_Cal_Base> Make(uint8_t kind)
{
    std::unique_ptr<C_Multi_MP_Cal_Base> c;
    switch (kind % 3) {
    case 0: c = std::make_unique<C_Multi_MP_Cal_QXAI>(8); break;
    case 1: c = std::make_unique<C_Multi_MP_Cal_Cfg>(5); break;
    default: c = std::make_unique<C_Multi_MP_Cal_TC>(8); break;
    }
    c->SetAppId(0x04000901);
    c->SetCalFileName(kName, 0);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/qxData");
    if (size == 0)
        return 0;
    const uint8_t kind = data[0];
    if (kind == 3 || kind == 4) {
        AppFile(kind, data + 1, size - 1);
        qx::fuzz::DrainSystemLog();
        return 0;
    }
    qx::fuzz::WriteRootFile(kPath, data + 1, size - 1);

    auto c = Make(kind);
    c->LoadCal(0);
    float v = 0.0f;
    for (int item = 0; item < 8; ++item)
        c->GetCalValue(item, &v, 0);
    for (int k = 0; k < 5; ++k) {
        const float w = c->GetRawPoint(k, 0);
        c->Calibrated(0, w);
        c->Apply(0, w);
        c->GetSegmentSlope(k, 0);
        c->GetSegmentOffset(k, 0);
    }
    const Register reg{4, 113, 0};
    c->SetCalMode(reg, 64, 0);
    c->SetCalMode(reg, 32, 0);
    c->SetCalMode(reg, 128, 0);
    MpCalEvent e;
    while (c->TakeEvent(&e)) {
    }
    c->ApplyCalCommand(1, reg, 0, c->GetRawPoint(0, 0), 0.0f);
    c->ApplyCalCommand(5, reg, 0, c->GetRawPoint(4, 0), 75.06f);
    c->ApplyCalCommand(15, reg, 0, 0.0f, 0.0f);
    c->ApplyCalCommand(0, reg, 0, c->GetZeroShift(0), 1.0f);
    if (c->SaveCal(0) == 1) {
        // what the writer wrote is a whole current-format file
        auto back = Make(kind);
        if (!back->ReadCal(0) || back->FileFormat() != 5)
            std::abort();
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
