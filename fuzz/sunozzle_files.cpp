// The class files of a selectable-units nozzle run read back at a warm
// start: SUNOZZLE.CFG, .DAT and .VOL, each the orifice run's block
// and a block of the nozzle behind a 7-byte block header.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// runs one cycle and reads the registers and records of the class.
#include <cstddef>
#include <cstdint>

#include "class_files.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suNozzle/SuNozzleApp.h"

namespace {

const char* const kFiles[] = {"SUNOZZLE.CFG", "SUNOZZLE.DAT", "SUNOZZLE.VOL"};

qx::fuzz::ClassFilesRun<CsuNozzleApp> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuNozzleAppType, RegisterSuAppLibrary, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuNozzleApp* run = g_run.RestartWarm(data, size);
    qx::fuzz::RunOneCycle();
    uint8_t buf[kSuNozzleDescriptorSize] = {};
    qx::fuzz::ReadArrays(buf, {{31, 8},
                               {33, 6, 64},
                               {32, 24},
                               {80, 1, sizeof buf},
                               {81, 1, kSuNozzleCurrentValuesSize},
                               {82, 1, kSuNozzleSetupSizeIso}});
    g_run.Drop(run);
    return 0;
}
