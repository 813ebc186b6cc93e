// The class files of a selectable-units cone run read back at a warm start
// (SuVCone.CFG, .DAT and .VOL, each {53, 2, 0} u32 length, block) and its
// setup download (a write of array 90, as the own protocol hands a host's
// download).
//
// Input: byte 0 chooses (its value modulo 4): 0-2 the file in the order
// above, whose content is the rest; 3 a download of the rest. The other
// files are the ones the run saved once after its cold start. Each input
// re-creates the run through the app table (no threads) so it starts warm
// from the files, then runs one cycle and reads the class's records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;

const char* const kFiles[] = {"SuVCone.CFG", "SuVCone.DAT", "SuVCone.VOL"};

qx::fuzz::KeptFiles g_cold;
// The first kept file as an input that lays it back unchanged.
std::string g_sameConfig;

CsuVConeApp* Run() { return dynamic_cast<CsuVConeApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterSuAppLibrary();
    const std::string dir = qx::fuzz::StartTubeApp(kSlot, kSuVConeAppType);
    Run()->SaveFiles();
    g_cold.Keep(dir, kFiles);
    g_sameConfig = std::string(1, '\0') + qx::fuzz::ReadRootFile(dir + "/" + kFiles[0]);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool download = data[0] % 4 == 3;
    CsuVConeApp* run = qx::fuzz::RestartFromFiles<CsuVConeApp>(kSlot, kSuVConeAppType, [&] {
        if (download)
            g_cold.LayWithOne(reinterpret_cast<const uint8_t*>(g_sameConfig.data()), g_sameConfig.size());
        else
            g_cold.LayWithOne(data, size);
    });
    if (download) {
        QxDownloadRequest d{static_cast<uint32_t>(size - 1), data + 1};
        const int n = AppRegisterSet(kSlot, 90, 0, &d, sizeof d);
        if (n != 0 && n != static_cast<int>(kSuVConeDownload) && n != static_cast<int>(kSuVConeDownloadIso))
            std::abort();
    } else if (run->IsColdStart()) {
        std::abort();
    }
    if (run->Table().count < 0 || run->Table().count > 16)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t buf[kSuVConeDescriptorSize] = {};
    for (uint16_t i = 0; i < 20; ++i)
        AppRegisterGet(kSlot, 6, i, buf, sizeof buf);
    for (uint16_t i = 0; i < 136; ++i)
        AppRegisterGet(kSlot, 7, i, buf, sizeof buf);
    if (AppRegisterGet(kSlot, 80, 0, buf, sizeof buf) > static_cast<int>(sizeof buf) ||
        AppRegisterGet(kSlot, 81, 0, buf, sizeof buf) > static_cast<int>(kSuVConeCurrentValuesSize) ||
        AppRegisterGet(kSlot, 82, 0, buf, sizeof buf) > static_cast<int>(kSuVConeSetupSizeIso))
        std::abort();
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
