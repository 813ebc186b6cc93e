// The class files of a selectable-units turbine run read back at a warm
// start: SUAGA7.CFG, SUAGA7.DAT and SUAGA7.VOL, each the turbine run's
// block and a block of the class behind a 7-byte block header.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content. The other files are the ones the run
// saved once after its cold start. Each input re-creates the run through
// the app table (no threads) so it starts warm from the files, runs one
// cycle and reads the registers of the class.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SUAGA7.CFG", "SUAGA7.DAT", "SUAGA7.VOL"};

qx::fuzz::KeptFiles g_cold;

CsuAga7App* Run() { return dynamic_cast<CsuAga7App*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterSuAppLibrary();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuAga7AppType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga7App* run =
        qx::fuzz::RestartFromFiles<CsuAga7App>(kSlot, kSuAga7AppType, [&] { g_cold.LayWithOne(data, size); });
    if (run->LogPeriodRecordSize() != kSuAga7LogPeriodSize || run->DailyRecordSize() != kSuAga7DailySize)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[1024] = {};
    for (uint16_t i = 0; i < 3; ++i)
        AppRegisterGet(kSlot, 35, i, buf, sizeof buf);
    for (uint16_t i = 0; i < 24; ++i)
        AppRegisterGet(kSlot, 36, i, buf, sizeof buf);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
