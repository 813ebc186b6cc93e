// The setup download of a selectable-units turbine run (a write of its
// array 90, as the own protocol hands a host's configuration download).
//
// Input: the download's bytes. Each input re-creates the run warm from the
// files it saved after its cold start, so every input starts from the same
// settings; after the download the run answers its records (80, 81, 82,
// the past records and the registers of the class) and runs one cycle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "class_files.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"

namespace {

const char* const kFiles[] = {"SUAGA7.CFG"};

qx::fuzz::ClassFilesRun<CsuAga7App> g_run;
// {0} and the class configuration as saved: a restart with the files as
// they were.
std::vector<uint8_t> g_same;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = g_run.Start(kSuAga7AppType, RegisterSuAppLibrary, kFiles);
    const std::string cfg = qx::fuzz::ReadRootFile(dir + "/" + kFiles[0]);
    g_same.assign(1, 0);
    g_same.insert(g_same.end(), cfg.begin(), cfg.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CsuAga7App* run = g_run.RestartWarm(g_same.data(), g_same.size());
    // The protocol's own buffer, of exactly the bytes received.
    std::vector<uint8_t> bytes(data, data + size);
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = bytes.data();
    const int n = AppRegisterSet(qx::fuzz::kClassRunSlot, 90, 0, &d, sizeof d);
    const int expected = size < kSuAga7DownloadMin    ? 0
                         : size < kSuAga7DownloadFull ? static_cast<int>(kSuAga7DownloadMin)
                                                      : static_cast<int>(kSuAga7DownloadFull);
    if (n != expected)
        std::abort();
    uint8_t buf[1024] = {};
    qx::fuzz::ReadArrays(buf, {{35, 3, 1}, {36, 24, 4}, {37, 3, 64}, {80, 1, 829},
                               {81, 1, kSuAga7CurrentValuesSize}, {82, 1, kSuAga7SetupSize}, {210, 2, 4}, {234, 2, 4}});
    qx::fuzz::RunOneCycle();
    g_run.Drop(run);
    return 0;
}
