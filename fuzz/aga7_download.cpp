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
#include "qxBaseApp/suBaseApp.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kApprovalBit = 0x01;
constexpr uint8_t kUnitLineBit = 0x02;

std::string g_dir;  // device path of the run's directory
// Its files as the run saved them after its cold start.
std::vector<std::pair<std::string, std::string>> g_files;

Caga7App* Run() { return dynamic_cast<Caga7App*>(GetApp(kSlot)); }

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
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAga7AppType);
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
    if (!StartAppInSlot(kSlot, kAga7AppType, "", "", false, 1))
        std::abort();
    Caga7App* run = Run();
    if (run == nullptr || run->IsColdStart())
        std::abort();
    const uint8_t mode = data[0];
    if (mode & kApprovalBit) {
        AppLockHold lock(run);
        run->Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
        run->ApplyRecordSizes();
    }
    if (mode & kUnitLineBit) {
        run->LoadUnitSet(kDefaultUnitSet, false);
        const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
        const int n = run->ParseSuUnitRecord(line.c_str(), (mode & 4) != 0);
        if (n != 0 && n != 7)
            std::abort();
    } else {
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
    }
    std::vector<uint8_t> buf(2048, 0);
    for (uint8_t array : {80, 81, 82, 92}) {
        const int n = AppRegisterGet(kSlot, array, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n <= 0 || n != AppRegisterGetSize(kSlot, array))
            std::abort();
    }
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
