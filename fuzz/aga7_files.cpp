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
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"AGA7.CFG", "AGA7.DAT", "AGA7.VOL"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string g_dir;               // device path of the run's directory
std::string g_cold[kFileCount];  // the class files as the run saved them

Caga7App* Run() { return dynamic_cast<Caga7App*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAga7AppType);
    // Every file of the run once, so that each input starts warm.
    Run()->SaveFiles();
    for (size_t i = 0; i < kFileCount; ++i) {
        g_cold[i] = qx::fuzz::ReadRootFile(g_dir + "/" + kFiles[i]);
        if (g_cold[i].empty())
            std::abort();
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The class files as the cold start saved them, one replaced.
    DeleteApp(kSlot, false, 0);
    for (size_t i = 0; i < kFileCount; ++i)
        qx::fuzz::WriteRootFile(g_dir + "/" + kFiles[i], reinterpret_cast<const uint8_t*>(g_cold[i].data()),
                                g_cold[i].size());
    const size_t which = data[0] % kFileCount;
    qx::fuzz::WriteRootFile(g_dir + "/" + kFiles[which], data + 1, size - 1);

    if (!StartAppInSlot(kSlot, kAga7AppType, "", "", false, 1))
        std::abort();
    Caga7App* run = Run();
    if (run == nullptr || run->IsColdStart())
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
