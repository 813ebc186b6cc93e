// The setup download of an orifice meter run (a write of its array 90, as
// the own protocol hands a host's configuration download), with its
// identity and approval section and its counter section in approval mode.
//
// Input: byte 0 bit 0 approval mode (the larger records); the rest is the
// download's bytes. Each input re-creates the run from the files it saved
// after its cold start, so every input starts from the same settings;
// after the download the run answers its records and runs one cycle. A
// download refused (too short for its method, another method, or an
// identity and approval section holding a value a register refuses)
// changes nothing of the run's configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "tubeApp/aga3/aga3App.h"

namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kApprovalBit = 0x01;

qx::fuzz::WarmTubeRun g_run;

// The answers a download can have: 0, or the end of a section it holds
// whole (methods 2 and 9, method 1).
bool IsSectionAnswer(int n)
{
    for (const Aga3DownloadEnds& e : {kAga3DownloadEnds1992, kAga3DownloadEnds1985})
        if (n == e.method || n == e.hook || n == e.registers || n == e.outputs || n == e.last)
            return true;
    return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_run.Start(kSlot, kAga3AppType);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    CtubeApp* run = g_run.Restart((data[0] & kApprovalBit) != 0);
    const int n = qx::fuzz::DownloadToRun(run, kSlot, data + 1, size - 1);
    if (!IsSectionAnswer(n) || static_cast<size_t>(n) > size - 1)
        std::abort();
    qx::fuzz::AnswerRecordsAndCycle(run, kSlot, {80, 81, 82, 92});
    return 0;
}
