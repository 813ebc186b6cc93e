// The setup download of a turbine meter run (a write of its array 90, as
// the own protocol hands a host's configuration download) and the unit
// record lines of a downloaded set-up.
//
// Input: byte 0 chooses: bit 0 approval mode (the larger records), bit 1 a
// unit record line instead of a download; the rest is the download's bytes
// or the line. Each input re-creates the run from the files it saved after
// its cold start, so every input starts from the same settings; after the
// download the run answers its records and runs one cycle. A download
// refused (a short one, or one whose identity and approval section holds a
// value a register refuses) changes nothing of the run's configuration.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/aga7/aga7App.h"

namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kApprovalBit = 0x01;
constexpr uint8_t kUnitLineBit = 0x02;

qx::fuzz::WarmTubeRun g_run;

bool IsSectionAnswer(int n)
{
    switch (n) {
    case 0: case 231: case 278: case 361: case 627: case 873: case 905: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_run.Start(kSlot, kAga7AppType);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    CtubeApp* run = g_run.Restart((mode & kApprovalBit) != 0);
    if (mode & kUnitLineBit) {
        run->LoadUnitSet(kDefaultUnitSet, false);
        const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
        const int n = run->ParseSuUnitRecord(line.c_str(), (mode & 4) != 0);
        if (n != 0 && n != 7)
            std::abort();
    } else {
        const int n = qx::fuzz::DownloadToRun(run, kSlot, data + 1, size - 1);
        if (!IsSectionAnswer(n) || static_cast<size_t>(n) > size - 1)
            std::abort();
    }
    qx::fuzz::AnswerRecordsAndCycle(run, kSlot, {80, 81, 82, 92});
    return 0;
}
