// The files of an orifice meter run read back from the flash card at a warm
// start: Tube.CFG (with the older layouts it converts), Tube.DAT, Tube.VOL
// and the class files AGA3.CFG, AGA3.DAT, AGA3.VOL and AGA3.FPV.
//
// Input: byte 0 names the file (its value modulo 7, in the order above),
// the rest is that file's content. The other files are the ones a cold
// start wrote once at initialisation. Each input re-creates the run
// through the app table (no threads) so it starts warm from the files,
// then runs one cycle on what it loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
const char* const kFiles[] = {"Tube.CFG", "Tube.DAT", "Tube.VOL", "AGA3.CFG", "AGA3.DAT", "AGA3.VOL", "AGA3.FPV"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

// The run's directory as the cold start left it. A start rewrites the chart
// and the FPV table and may leave its temporary file.
qx::fuzz::ColdRunDir g_cold;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_cold.Keep(qx::fuzz::StartTubeApp(kSlot, kAga3AppType), kFiles, {"AGA3.FPV", "Chart/Chart"}, "AGA3.TMP");
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The directory as the cold start left it (the files the last input or
    // its start changed put back), one file replaced.
    const char* file = kFiles[data[0] % kFileCount];
    Caga3App* run =
        qx::fuzz::RestartFromFiles<Caga3App>(kSlot, kAga3AppType, [&] { g_cold.LayWithOne(file, data + 1, size - 1); });
    if (run->IsColdStart())
        std::abort();  // every file is there: a warm start
    // What the run took from the files has to be consistent for the cycle.
    const uint16_t lpr = run->LogPeriodRecordSize();
    const uint16_t daily = run->DailyRecordSize();
    if (lpr < kTubeLogPeriodRecordSize || daily < kTubeDailyRecordSize)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t rec[256] = {};
    AppRegisterGet(kSlot, 80, 0, rec, sizeof rec);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
