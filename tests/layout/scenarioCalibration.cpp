// Calibration files and the analog-input module's configuration on a root
// of their own ("calibration"): a two-point curve and a zero shift of an
// analog-input channel, a thermocouple default, and the module's
// "\IOS\6417305-0.cfg" with both option masks set by register writes.
#include <string>

#include "LayoutScenario.h"
#include "iosApp/calibration/MultiPointCal.h"
#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAI.h"
#include "osal/osal_root.h"

namespace qx::layout {

namespace {

bool CalibrationFiles()
{
    const Register reg{6, 0x71, 0};
    C_Multi_MP_Cal_QXAI ai(8);
    ai.SetAppId(0x06000901);
    ai.SetCalFileName("\\Calibration\\IOS_CAL\\KMIO-A\\6417305-0-AI1.cal", 0);
    ai.SetCalFileName("\\Calibration\\IOS_CAL\\KMIO-A\\6417305-0-AI2.cal", 1);
    bool ok = ai.ApplyCalCommand(1, reg, 0, 0.0f, 0.0f) == 4 && ai.ApplyCalCommand(5, reg, 0, 100.0f, 75.06f) == 4 &&
              ai.ApplyCalCommand(15, reg, 0, 0.0f, 0.0f) == 4 && ai.ApplyCalCommand(0, reg, 1, 10.0f, 9.5f) == 4;
    ok = ok && ai.SaveCal(0) == 1 && ai.SaveCal(1) == 1;
    C_Multi_MP_Cal_TC tc(8);
    tc.SetAppId(0x06000901);
    tc.SetCalFileName("\\Calibration\\IOS_CAL\\KMIO-A\\6417350-0-TC1.cal", 0);
    tc.SetSavePending(0, true);
    ok = ok && tc.SaveCal(0) == 1;
    if (!ok)
        return Fail("a calibration file was not written");

    char row[65] = "";
    char options[65] = "delay=2";
    CiosApp app(6, row, options);
    Ckmio6417305 module(app);
    module.SetAddress(0x70);
    uint8_t on[4] = {1, 0, 0, 0};
    const RegAccess access(4);
    ok = module.ModuleRegisterSet(false, 16, on, access) == 4 && module.ModuleRegisterSet(false, 24 + 7, on, access) == 4;
    module.SaveConfig();
    return ok ? true : Fail("an analog-input mask write was refused");
}

}  // namespace

bool WriteCalibrationFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/calibration").c_str()))
        return Fail("cannot use the calibration root");
    const bool ok = CalibrationFiles();
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("calibration files not written");
}

}  // namespace qx::layout
