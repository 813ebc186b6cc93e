// The class files of a NIST-14 gas run read back at a warm start:
// SUN14G.CFG, .DAT and .VOL, each the orifice run's block and a block of
// the NIST-14 run behind a 7-byte block header.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content. The other files are the ones the run
// saved once after its cold start. Each input re-creates the run through
// the app table (no threads) so it starts warm from the files, queues and
// runs one second and reads the registers of the class.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SUN14G.CFG", "SUN14G.DAT", "SUN14G.VOL"};

qx::fuzz::KeptFiles g_cold;

CsuNist14App* Run() { return dynamic_cast<CsuNist14App*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterSuAppLibrary();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuNist14GasType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuNist14App* run = qx::fuzz::RestartFromFiles<CsuNist14App>(kSlot, kSuNist14GasType,
                                                                 [&] { g_cold.LayWithOne(data, size); });
    if (run->IsColdStart())
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    RunNistMeasurementPass();
    if (run->QueueDepth() != 0)
        std::abort();
    uint8_t buf[1024] = {};
    for (uint16_t i = 0; i < 6; ++i)
        AppRegisterGet(kSlot, 31, i, buf, sizeof buf);
    for (uint16_t i = 0; i < 101; ++i)
        if (AppRegisterGet(kSlot, 32, i, buf, sizeof buf) > 4)
            std::abort();
    for (uint16_t i = 0; i < 7; ++i)
        if (AppRegisterGet(kSlot, 34, i, buf, sizeof buf) > 4)
            std::abort();
    if (AppRegisterGet(kSlot, 80, 0, buf, sizeof buf) > 829)
        std::abort();
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
