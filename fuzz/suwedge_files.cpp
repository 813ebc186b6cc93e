// The class files of a selectable-units wedge gas run read back at a warm
// start: SUWGAS.CFG, .DAT and .VOL, each the orifice run's block and a
// block of the wedge behind a 7-byte block header; the same bytes are then
// offered as a setup download.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// runs one cycle and reads the registers and records of the class.
#include <cstddef>
#include <cstdint>

#include "class_files.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suWedge/SuWedgeApp.h"

namespace {

const char* const kFiles[] = {"SUWGAS.CFG", "SUWGAS.DAT", "SUWGAS.VOL"};

qx::fuzz::ClassFilesRun<CsuWedgeGasApp> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuWedgeAppType, RegisterSuAppLibrary, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuWedgeGasApp* run = g_run.RestartWarm(data, size);
    qx::fuzz::RunOneCycle();
    uint8_t buf[kSuWedgeDescriptorSize] = {};
    qx::fuzz::ReadArrays(buf, {{31, 6},
                               {33, 6, 64},
                               {32, 59},
                               {80, 1, sizeof buf},
                               {81, 1, kSuWedgeCurrentValuesSize},
                               {82, 1, kSuWedgeSetupSize}});
    {
        AppLockHold lock(run);
        run->ApplyWedgeSetupDownload(data + 1, static_cast<uint32_t>(size - 1));
    }
    g_run.Drop(run);
    return 0;
}
