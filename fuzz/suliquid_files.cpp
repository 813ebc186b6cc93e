// The class files of a liquid meter run read back at a warm start:
// SULIQ.CFG (AGA-7 block and liquid configuration), SULIQ.DAT (pulse state
// and correction state) and SULIQ.VOL (liquid data, the two average blocks
// and the running total).
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// runs one cycle and reads the registers that show what it loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "class_files.h"
#include "qxBaseApp/AppFactory.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

namespace {

const char* const kFiles[] = {"SULIQ.CFG", "SULIQ.DAT", "SULIQ.VOL"};

qx::fuzz::ClassFilesRun<CsuAga7LiqApp> g_run;

void RegisterLiquidRun() { RegisterAppClass(kSuAga7LiqAppType, CreateSuAga7LiqApp); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuAga7LiqAppType, RegisterLiquidRun, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga7LiqApp* run = g_run.RestartWarm(data, size);
    if (run->ClassConfig().ratePeriod == 0)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[128] = {};
    qx::fuzz::ReadArrays(buf, {{35, 86}, {36, 267}, {38, 2}, {39, 6}, {50, 2}, {51, 79}});
    g_run.Drop(run);
    return 0;
}
