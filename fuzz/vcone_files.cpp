// The class files of a cone meter run read back at a warm start, and its
// setup download: VCone.CFG, VCone.DAT and VCone.VOL in the current layout
// and the older one (version 1, no length words), and the bytes a host
// downloads through array 90.
//
// Input: byte 0 selects (its value modulo 4): the three files in the order
// above, each replaced by the rest of the input, or the download of the
// rest. The other files are the ones a cold start wrote once at
// initialisation. Each file input re-creates the run through the app table
// (no threads) so it starts warm from the files, then runs one cycle on what
// it loaded.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/TubeAppLibrary.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "tubeApp/vcone/VConeApp.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
const char* const kFiles[] = {"VCone.CFG", "VCone.DAT", "VCone.VOL"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string g_dir;                          // device path of the run's directory
std::map<std::string, std::string> g_cold;  // its files after the cold start

void Snapshot(const std::string& host, const std::string& rel)
{
    DIR* d = ::opendir(host.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        const std::string h = host + "/" + n;
        struct stat st;
        if (::stat(h.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            Snapshot(h, rel + "/" + n);
            continue;
        }
        std::string bytes;
        if (FILE* f = std::fopen(h.c_str(), "rb")) {
            char buf[65536];
            size_t k;
            while ((k = std::fread(buf, 1, sizeof buf, f)) > 0)
                bytes.append(buf, k);
            std::fclose(f);
        }
        g_cold[rel + "/" + n] = bytes;
    }
    ::closedir(d);
}

std::string g_replaced;  // the file the last input replaced

int64_t HostSize(const std::string& devicePath)
{
    struct stat st;
    return ::stat((qx::fuzz::FuzzRoot() + devicePath).c_str(), &st) == 0 ? st.st_size : -1;
}

void PutBack(const std::string& rel)
{
    const std::string& bytes = g_cold[rel];
    qx::fuzz::WriteRootFile(g_dir + rel, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A start rewrites the chart and the FPV table, re-lays logs of another
// record size (their length changes) and may leave its temporary file.
void RestoreColdFiles()
{
    for (const auto& [rel, bytes] : g_cold)
        if (rel == g_replaced || rel == "/VCone.FPV" || rel == "/Chart/Chart" ||
            HostSize(g_dir + rel) != static_cast<int64_t>(bytes.size()))
            PutBack(rel);
    if (HostSize(g_dir + "/VCone.TMP") >= 0)
        qx::fuzz::RemoveRootPath(g_dir + "/VCone.TMP");
}

CVConeApp* Run() { return dynamic_cast<CVConeApp*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_dir = qx::fuzz::StartTubeApp(kSlot, kVConeAppType);
    Snapshot(qx::fuzz::FuzzRoot() + g_dir, "");
    for (size_t i = 0; i < kFileCount; ++i)
        if (g_cold.count(std::string("/") + kFiles[i]) == 0)
            std::abort();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t which = data[0] % (kFileCount + 1);
    if (which == kFileCount) {
        // A download on the running run: applied or refused, never more.
        CVConeApp* run = Run();
        if (run == nullptr)
            std::abort();
        QxDownloadRequest req{static_cast<uint32_t>(size - 1), data + 1};
        const int n = AppRegisterSet(kSlot, 90, 0, &req, sizeof req);
        if (n != 0 && n != kVConeDownloadSize)
            std::abort();
        uint8_t n65 = 0;
        AppRegisterGet(kSlot, 6, 5, &n65, 1);
        if (n65 > 16)
            std::abort();
        run->EventQueue().Clear();
        qx::fuzz::DrainSystemLog();
        return 0;
    }
    // The directory as the cold start left it (the files the last input or
    // its start changed put back), one file replaced.
    DeleteApp(kSlot, false, 0);
    RestoreColdFiles();
    const std::string file = std::string("/") + kFiles[which];
    qx::fuzz::WriteRootFile(g_dir + file, data + 1, size - 1);
    g_replaced = file;

    if (!StartAppInSlot(kSlot, kVConeAppType, "", "", false, 1))
        std::abort();
    CVConeApp* run = Run();
    if (run == nullptr)
        std::abort();
    // The table it took has 0 to 16 points.
    if (run->Element().count > 16 || run->Element().count < 0)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t rec[512] = {};
    AppRegisterGet(kSlot, 81, 0, rec, sizeof rec);
    AppRegisterGet(kSlot, 82, 0, rec, sizeof rec);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
