// The class files of a turbine meter run read back at a warm start:
// AGA7.CFG (with its oldest 24-byte layout), AGA7.DAT (with the older state
// block of versions 0-3 and the older calc block of versions 0-2) and
// AGA7.VOL.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content. The other files are the ones the run
// saved once after its cold start. Each input re-creates the run through
// the app table (no threads) so it starts warm from the files, runs one
// cycle and reads the registers that show what it loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"AGA7.CFG", "AGA7.DAT", "AGA7.VOL"};

qx::fuzz::KeptFiles g_cold;  // the class files as the run saved them

Caga7App* Run() { return dynamic_cast<Caga7App*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kAga7AppType);
    // Every file of the run once, so that each input starts warm.
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The class files as the cold start saved them, one replaced.
    Caga7App* run = qx::fuzz::RestartFromFiles<Caga7App>(kSlot, kAga7AppType, [&] { g_cold.LayWithOne(data, size); });
    if (run->IsColdStart())
        std::abort();  // every file is there: a warm start
    // Whatever was loaded, the rate period divides nothing by 0.
    if (run->ClassConfig().ratePeriod == 0)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[128] = {};
    const struct {
        uint8_t array;
        uint16_t count;
    } arrays[] = {{7, 80}, {8, 6}, {9, 7}, {10, 28}, {30, 14}, {31, 34}, {32, 12}, {33, 12}, {46, 20}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            AppRegisterGet(kSlot, a.array, i, buf, sizeof buf);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
