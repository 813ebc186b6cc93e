// The class files of a cone meter run read back at a warm start, and its
// setup download: VCone.CFG, VCone.DAT and VCone.VOL in the current layout
// and the older one (version 1, no length words), and the bytes a host
// downloads through array 90.
//
// Input: byte 0 selects (its value modulo 4): the three files in the order
// above, each replaced by the rest of the input, or the download of the
// rest. The other files are the ones a cold start wrote once at
// initialisation. Each file input re-creates the run through the app table
// (no threads) so it starts warm from the files, then runs one cycle on what
// it loaded.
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
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "tubeApp/vcone/VConeApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
const char* const kFiles[] = {"VCone.CFG", "VCone.DAT", "VCone.VOL"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

// The run's directory as the cold start left it. A start rewrites the chart
// and the FPV table and may leave its temporary file.
qx::fuzz::ColdRunDir g_cold;

CVConeApp* Run() { return dynamic_cast<CVConeApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_cold.Keep(qx::fuzz::StartTubeApp(kSlot, kVConeAppType), kFiles, {"VCone.FPV", "Chart/Chart"}, "VCone.TMP");
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t which = data[0] % (kFileCount + 1);
    if (which == kFileCount) {
        // A download on the running run: applied or refused, never more.
        CVConeApp* run = Run();
        if (run == nullptr)
            std::abort();
        QxDownloadRequest req{static_cast<uint32_t>(size - 1), data + 1};
        const int n = AppRegisterSet(kSlot, 90, 0, &req, sizeof req);
        if (n != 0 && n != kVConeDownloadSize)
            std::abort();
        uint8_t n65 = 0;
        AppRegisterGet(kSlot, 6, 5, &n65, 1);
        if (n65 > 16)
            std::abort();
        run->EventQueue().Clear();
        qx::fuzz::DrainSystemLog();
        return 0;
    }
    // The directory as the cold start left it (the files the last input or
    // its start changed put back), one file replaced.
    CVConeApp* run = qx::fuzz::RestartFromFiles<CVConeApp>(
        kSlot, kVConeAppType, [&] { g_cold.LayWithOne(kFiles[which], data + 1, size - 1); });
    // The table it took has 0 to 16 points.
    if (run->Element().count > 16 || run->Element().count < 0)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t rec[512] = {};
    AppRegisterGet(kSlot, 81, 0, rec, sizeof rec);
    AppRegisterGet(kSlot, 82, 0, rec, sizeof rec);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
