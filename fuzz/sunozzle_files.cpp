// The class files of a selectable-units nozzle run read back at a warm
// start: SUNOZZLE.CFG, .DAT and .VOL, each the orifice run's block
// and a block of the nozzle behind a 7-byte block header.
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
#include "suApp/SuAppLibrary.h"
#include "suApp/suNozzle/SuNozzleApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SUNOZZLE.CFG", "SUNOZZLE.DAT", "SUNOZZLE.VOL"};

qx::fuzz::KeptFiles g_cold;

CsuNozzleApp* Run() { return dynamic_cast<CsuNozzleApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterSuAppLibrary();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuNozzleAppType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuNozzleApp* run =
        qx::fuzz::RestartFromFiles<CsuNozzleApp>(kSlot, kSuNozzleAppType, [&] { g_cold.LayWithOne(data, size); });
    if (run->IsColdStart())
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[kSuNozzleDescriptorSize] = {};
    for (uint16_t i = 0; i < 8; ++i)
        AppRegisterGet(kSlot, 31, i, buf, sizeof buf);
    for (uint16_t i = 0; i < 6; ++i)
        if (AppRegisterGet(kSlot, 33, i, buf, sizeof buf) > 64)
            std::abort();
    for (uint16_t i = 0; i < 24; ++i)
        AppRegisterGet(kSlot, 32, i, buf, sizeof buf);
    if (AppRegisterGet(kSlot, 80, 0, buf, sizeof buf) > static_cast<int>(sizeof buf))
        std::abort();
    if (AppRegisterGet(kSlot, 81, 0, buf, sizeof buf) > static_cast<int>(kSuNozzleCurrentValuesSize) ||
        AppRegisterGet(kSlot, 82, 0, buf, sizeof buf) > static_cast<int>(kSuNozzleSetupSizeIso))
        std::abort();
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
