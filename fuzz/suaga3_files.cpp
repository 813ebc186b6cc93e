// The class files of a selectable-units orifice run read back at a warm
// start: SUAGA3.CFG, SUAGA3.DAT and SUAGA3.VOL, each the orifice run's block
// and a block of the class behind a 7-byte block header.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// runs one cycle and reads the registers and records of the class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "class_files.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga3/SuAga3App.h"

namespace {

const char* const kFiles[] = {"SUAGA3.CFG", "SUAGA3.DAT", "SUAGA3.VOL"};

qx::fuzz::ClassFilesRun<CsuAga3App> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuAga3AppType, RegisterSuAppLibrary, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga3App* run = g_run.RestartWarm(data, size);
    if (run->LogPeriodRecordSize() != kSuAga3LogPeriodSize || run->DailyRecordSize() != kSuAga3DailySize)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[kSuAga3DescriptorSize] = {};
    qx::fuzz::ReadArrays(buf, {{31, 3},
                               {32, 28},
                               {80, 1, sizeof buf},
                               {81, 1, kSuAga3CurrentValuesSize},
                               {82, 1, kSuAga3SetupSizeIso}});
    g_run.Drop(run);
    return 0;
}
