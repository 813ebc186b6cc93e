// The class files of a NIST-14 gas run read back at a warm start:
// SUN14G.CFG, .DAT and .VOL, each the orifice run's block and a block of
// the NIST-14 run behind a 7-byte block header.
//
// Input: byte 0 names the file (its value modulo 3, in the order above),
// the rest is that file's content; the run starts warm from the files,
// queues and runs one second and reads the registers of the class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "class_files.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"

namespace {

const char* const kFiles[] = {"SUN14G.CFG", "SUN14G.DAT", "SUN14G.VOL"};

qx::fuzz::ClassFilesRun<CsuNist14App> g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_run.Start(kSuNist14GasType, RegisterSuAppLibrary, kFiles);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CsuNist14App* run = g_run.RestartWarm(data, size);
    qx::fuzz::RunOneCycle();
    RunNistMeasurementPass();
    if (run->QueueDepth() != 0)
        std::abort();
    // The descriptor reads a past daily record, which waits for the queued
    // ones to be written; no file thread runs here.
    g_run.Drop(run);
    uint8_t buf[1024] = {};
    qx::fuzz::ReadArrays(buf, {{31, 6}, {32, 101, 4}, {34, 7, 4}, {80, 1, 829}});
    g_run.Drop(run);
    return 0;
}
