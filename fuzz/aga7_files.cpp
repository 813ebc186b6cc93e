// The class files of a turbine meter run read back at a warm start:
// AGA7.CFG (with its oldest 24-byte layout), AGA7.DAT (with the older state
// block of versions 0-3 and the older calc block of versions 0-2) and
// AGA7.VOL.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// runs one cycle and reads the registers that show what it loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "class_files.h"
#include "tubeApp/aga7/aga7App.h"

namespace {

const char* const kFiles[] = {"AGA7.CFG", "AGA7.DAT", "AGA7.VOL"};

qx::fuzz::ClassFilesRun<Caga7App> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kAga7AppType, nullptr, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    Caga7App* run = g_run.RestartWarm(data, size);
    // Whatever was loaded, the rate period divides nothing by 0.
    if (run->ClassConfig().ratePeriod == 0)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[128] = {};
    qx::fuzz::ReadArrays(buf, {{7, 80}, {8, 6}, {9, 7}, {10, 28}, {30, 14}, {31, 34}, {32, 12}, {33, 12}, {46, 20}});
    g_run.Drop(run);
    return 0;
}
