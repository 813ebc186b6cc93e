// The class files of a liquid meter run read back at a warm start:
// SULIQ.CFG (AGA-7 block and liquid configuration), SULIQ.DAT (pulse state
// and correction state) and SULIQ.VOL (liquid data, the two average blocks
// and the running total).
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content. The other files are the ones the run
// saved once after its cold start. Each input re-creates the run through
// the app table (no threads) so it starts warm from the files, runs one
// cycle and reads the registers that show what it loaded.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SULIQ.CFG", "SULIQ.DAT", "SULIQ.VOL"};

qx::fuzz::KeptFiles g_cold;  // the class files as the run saved them

CsuAga7LiqApp* Run() { return dynamic_cast<CsuAga7LiqApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterAppClass(kSuAga7LiqAppType, CreateSuAga7LiqApp);
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuAga7LiqAppType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga7LiqApp* run =
        qx::fuzz::RestartFromFiles<CsuAga7LiqApp>(kSlot, kSuAga7LiqAppType, [&] { g_cold.LayWithOne(data, size); });
    if (run->IsColdStart())
        std::abort();  // every file is there: a warm start
    if (run->ClassConfig().ratePeriod == 0)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[128] = {};
    const struct {
        uint8_t array;
        uint16_t count;
    } arrays[] = {{35, 86}, {36, 267}, {38, 2}, {39, 6}, {50, 2}, {51, 79}};
    for (const auto& a : arrays)
        for (uint16_t i = 0; i < a.count; ++i)
            AppRegisterGet(kSlot, a.array, i, buf, sizeof buf);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
