// The class files of a selectable-units wedge gas run read back at a warm
// start: SUWGAS.CFG, .DAT and .VOL, each the orifice run's block and a
// block of the wedge behind a 7-byte block header; the same bytes are then
// offered as a setup download.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content. The other files are the ones the run
// saved once after its cold start. Each input re-creates the run through
// the app table (no threads) so it starts warm from the files, runs one
// cycle and reads the registers and records of the class.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suWedge/SuWedgeApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SUWGAS.CFG", "SUWGAS.DAT", "SUWGAS.VOL"};

qx::fuzz::KeptFiles g_cold;

CsuWedgeGasApp* Run() { return dynamic_cast<CsuWedgeGasApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterSuAppLibrary();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuWedgeAppType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuWedgeGasApp* run =
        qx::fuzz::RestartFromFiles<CsuWedgeGasApp>(kSlot, kSuWedgeAppType, [&] { g_cold.LayWithOne(data, size); });
    if (run->IsColdStart())
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[kSuWedgeDescriptorSize] = {};
    for (uint16_t i = 0; i < 6; ++i)
        AppRegisterGet(kSlot, 31, i, buf, sizeof buf);
    for (uint16_t i = 0; i < 6; ++i)
        if (AppRegisterGet(kSlot, 33, i, buf, sizeof buf) > 64)
            std::abort();
    for (uint16_t i = 0; i < 59; ++i)
        AppRegisterGet(kSlot, 32, i, buf, sizeof buf);
    if (AppRegisterGet(kSlot, 80, 0, buf, sizeof buf) > static_cast<int>(sizeof buf))
        std::abort();
    if (AppRegisterGet(kSlot, 81, 0, buf, sizeof buf) > static_cast<int>(kSuWedgeCurrentValuesSize) ||
        AppRegisterGet(kSlot, 82, 0, buf, sizeof buf) > static_cast<int>(kSuWedgeSetupSize))
        std::abort();
    {
        AppLockHold lock(run);
        run->ApplyWedgeSetupDownload(data + 1, static_cast<uint32_t>(size - 1));
    }
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
