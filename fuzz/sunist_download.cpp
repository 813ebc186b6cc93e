// The setup download of a NIST-14 gas run (a write of its array 90, as the
// own protocol hands a host's configuration download).
//
// Input: the download's bytes. Each input re-creates the run warm from the
// files it saved after its cold start, so every input starts from the same
// settings; after the download the run answers its records (80, 81, 82 and
// the registers of the class), queues and runs one second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "class_files.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"

namespace {

const char* const kFiles[] = {"SUN14G.CFG"};

qx::fuzz::ClassFilesRun<CsuNist14App> g_run;
// {0} and the class configuration as saved: a restart with the files as
// they were.
std::vector<uint8_t> g_same;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = g_run.Start(kSuNist14GasType, RegisterSuAppLibrary, kFiles);
    const std::string cfg = qx::fuzz::ReadRootFile(dir + "/" + kFiles[0]);
    g_same.assign(1, 0);
    g_same.insert(g_same.end(), cfg.begin(), cfg.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CsuNist14App* run = g_run.RestartWarm(g_same.data(), g_same.size());
    // The protocol's own buffer, of exactly the bytes received.
    std::vector<uint8_t> bytes(data, data + size);
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = bytes.data();
    const int n = AppRegisterSet(qx::fuzz::kClassRunSlot, 90, 0, &d, sizeof d);
    if (n != 0 && n != 1)
        std::abort();
    if (size < kSuNist14DownloadMin && n != 0)
        std::abort();
    // The descriptor reads a past daily record, which waits for the queued
    // ones to be written; no file thread runs here.
    g_run.Drop(run);
    uint8_t buf[1024] = {};
    qx::fuzz::ReadArrays(buf, {{31, 6, 1}, {32, 101, 4}, {34, 7, 4}, {80, 6, kSuNist14DescriptorSize},
                               {81, 1, kSuNist14CurrentValuesSize}, {82, 1, kSuNist14SetupSize}});
    qx::fuzz::RunOneCycle();
    RunNistMeasurementPass();
    if (run->QueueDepth() != 0)
        std::abort();
    g_run.Drop(run);
    return 0;
}
