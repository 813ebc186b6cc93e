// The class files of a selectable-units cone run read back at a warm start
// (SuVCone.CFG, .DAT and .VOL, each {53, 2, 0} u32 length, block) and its
// setup download (a write of array 90, as the own protocol hands a host's
// download).
//
// Input: byte 0 chooses (its value modulo 4): 0-2 the file in the order
// above, whose content is the rest; 3 a download of the rest onto the files
// as the run saved them. The run starts warm from the files, then runs one
// cycle and reads the class's records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "class_files.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suVCone/SuVConeApp.h"

namespace {

const char* const kFiles[] = {"SuVCone.CFG", "SuVCone.DAT", "SuVCone.VOL"};

qx::fuzz::ClassFilesRun<CsuVConeApp> g_run;
// The first kept file as an input that lays it back unchanged.
std::string g_sameConfig;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = g_run.Start(kSuVConeAppType, RegisterSuAppLibrary, kFiles);
    g_sameConfig = std::string(1, '\0') + qx::fuzz::ReadRootFile(dir + "/" + kFiles[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool download = data[0] % 4 == 3;
    CsuVConeApp* run =
        download ? g_run.Restart(reinterpret_cast<const uint8_t*>(g_sameConfig.data()), g_sameConfig.size())
                 : g_run.RestartWarm(data, size);
    if (download) {
        QxDownloadRequest d{static_cast<uint32_t>(size - 1), data + 1};
        const int n = AppRegisterSet(qx::fuzz::kClassRunSlot, 90, 0, &d, sizeof d);
        if (n != 0 && n != static_cast<int>(kSuVConeDownload) && n != static_cast<int>(kSuVConeDownloadIso))
            std::abort();
    }
    if (run->Table().count < 0 || run->Table().count > 16)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[kSuVConeDescriptorSize] = {};
    qx::fuzz::ReadArrays(buf, {{6, 20, 1},
                               {7, 136, 4},
                               {9, 5, 4},
                               {10, 25, 4},
                               {80, 1, sizeof buf},
                               {81, 1, kSuVConeCurrentValuesSize},
                               {82, 1, kSuVConeSetupSizeIso}});
    g_run.Drop(run);
    return 0;
}
