// The SU Coriolis meter run started from its class files and given setup
// downloads from a host: SUCOR.CFG, SUCOR.DAT and SUCOR.VOL read back at a
// warm start, and the bytes of a download written to register 90.
//
// Input: byte 0 names what the rest is (its value modulo 4): one of the
// three files in the order above (the others as the run saved them), or a
// download applied to the run started from its saved files. The run then
// runs one cycle and its records and registers are read within their
// sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "class_files.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"

namespace {

const char* const kFiles[] = {"SUCOR.CFG", "SUCOR.DAT", "SUCOR.VOL"};

qx::fuzz::ClassFilesRun<CSUCoriolisApp> g_run;
std::vector<uint8_t> g_savedConfig;  // {0, SUCOR.CFG as saved}: a warm start unchanged

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = g_run.Start(kSuCoriolisAppType, RegisterSuAppLibrary, kFiles);
    const std::string cfg = qx::fuzz::ReadRootFile(dir + "/" + kFiles[0]);
    g_savedConfig.assign(1, 0);
    g_savedConfig.insert(g_savedConfig.end(), cfg.begin(), cfg.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CSUCoriolisApp* run = nullptr;
    if (data[0] % 4 < 3) {
        std::vector<uint8_t> file(data, data + size);
        file[0] = static_cast<uint8_t>(data[0] % 4);
        run = g_run.RestartWarm(file.data(), file.size());
    } else {
        run = g_run.RestartWarm(g_savedConfig.data(), g_savedConfig.size());
        QxDownloadRequest d;
        d.length = static_cast<uint32_t>(size - 1);
        d.bytes = data + 1;
        const int n = AppRegisterSet(qx::fuzz::kClassRunSlot, 90, 0, &d, sizeof d);
        // Only a whole record is applied, and then all of it.
        if (n != (d.length >= kSuCorDownloadMin ? static_cast<int>(kSuCorDownloadMin) : 0))
            std::abort();
    }
    if (run->LogPeriodRecordSize() != kSuCoriolisLogPeriodSize || run->DailyRecordSize() != kSuCoriolisDailySize)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[kSuCorDescriptorSize] = {};
    qx::fuzz::ReadArrays(buf, {{6, 16, 1},
                               {7, 99, 4},
                               {8, 5, 65},
                               {30, 7, 1},
                               {31, 4, 4},
                               {32, 11, 4},
                               {80, 1, kSuCorDescriptorSize},
                               {81, 1, kSuCorCurrentValuesSize},
                               {82, 1, kSuCorSetupSize}});
    g_run.Drop(run);
    return 0;
}
