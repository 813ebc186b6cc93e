// The class files of a selectable-units turbine run read back at a warm
// start: SUAGA7.CFG, SUAGA7.DAT and SUAGA7.VOL, each the turbine run's
// block and a block of the class behind a 7-byte block header, or the older
// layouts (a SUAGA7.CFG or SUAGA7.DAT of header version 2 or below).
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts from the files, runs one
// cycle and reads the registers of the class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "class_files.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7/SuAga7App.h"

namespace {

const char* const kFiles[] = {"SUAGA7.CFG", "SUAGA7.DAT", "SUAGA7.VOL"};

qx::fuzz::ClassFilesRun<CsuAga7App> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuAga7AppType, RegisterSuAppLibrary, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuAga7App* run = g_run.Restart(data, size);
    if (run->LogPeriodRecordSize() != kSuAga7LogPeriodSize || run->DailyRecordSize() != kSuAga7DailySize)
        std::abort();
    qx::fuzz::RunOneCycle();
    uint8_t buf[1024] = {};
    qx::fuzz::ReadArrays(buf, {{35, 3}, {36, 24}});
    g_run.Drop(run);
    return 0;
}
