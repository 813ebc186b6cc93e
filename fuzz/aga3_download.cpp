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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kApprovalBit = 0x01;

std::string g_dir;  // device path of the run's directory
// Its files as the run saved them after its cold start.
std::vector<std::pair<std::string, std::string>> g_files;

Caga3App* Run() { return dynamic_cast<Caga3App*>(GetApp(kSlot)); }

void KeepFiles()
{
    for (const auto& e : std::filesystem::directory_iterator(qx::fuzz::FuzzRoot() + g_dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        g_files.emplace_back(e.path().filename().string(),
                             std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    }
    if (g_files.empty())
        std::abort();
}

void RestoreFiles()
{
    qx::fuzz::RemoveRootPath(g_dir);
    for (const auto& [name, bytes] : g_files)
        qx::fuzz::WriteRootFile(g_dir + "/" + name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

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
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAga3AppType);
    // Every file of the run once, so that each input starts warm from them.
    Run()->SaveFiles();
    KeepFiles();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DeleteApp(kSlot, false, 0);
    RestoreFiles();
    if (!StartAppInSlot(kSlot, kAga3AppType, "", "", false, 1))
        std::abort();
    Caga3App* run = Run();
    if (run == nullptr || run->IsColdStart())
        std::abort();
    if (data[0] & kApprovalBit) {
        AppLockHold lock(run);
        run->Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
        run->ApplyRecordSizes();
    }
    // The protocol's own buffer, of exactly the bytes received.
    std::vector<uint8_t> bytes(data + 1, data + size);
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = bytes.data();
    TubeConfig before;
    {
        AppLockHold lock(run);
        std::memcpy(&before, &run->Config(), sizeof before);
    }
    const int n = AppRegisterSet(kSlot, 90, 0, &d, sizeof d);
    if (!IsSectionAnswer(n) || static_cast<size_t>(n) > bytes.size())
        std::abort();
    if (n == 0) {
        AppLockHold lock(run);
        if (std::memcmp(&before, &run->Config(), sizeof before) != 0)
            std::abort();
    }
    std::vector<uint8_t> buf(2048, 0);
    for (uint8_t array : {80, 81, 82, 92}) {
        const int got = AppRegisterGet(kSlot, array, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        if (got <= 0 || got != AppRegisterGetSize(kSlot, array))
            std::abort();
    }
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
