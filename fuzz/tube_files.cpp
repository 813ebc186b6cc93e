// The files of an orifice meter run read back from the flash card at a warm
// start: Tube.CFG (with the older layouts it converts), Tube.DAT, Tube.VOL
// and the class files AGA3.CFG, AGA3.DAT, AGA3.VOL and AGA3.FPV.
//
// Input: byte 0 names the file (its value modulo 7, in the order above),
// the rest is that file's content. The other files are the ones a cold
// start wrote once at initialisation. Each input re-creates the run
// through the app table (no threads) so it starts warm from the files,
// then runs one cycle on what it loaded.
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
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace {

constexpr uint8_t kSlot = 4;
const char* const kFiles[] = {"Tube.CFG", "Tube.DAT", "Tube.VOL", "AGA3.CFG", "AGA3.DAT", "AGA3.VOL", "AGA3.FPV"};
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
        if (rel == g_replaced || rel == "/AGA3.FPV" || rel == "/Chart/Chart" ||
            HostSize(g_dir + rel) != static_cast<int64_t>(bytes.size()))
            PutBack(rel);
    if (HostSize(g_dir + "/AGA3.TMP") >= 0)
        qx::fuzz::RemoveRootPath(g_dir + "/AGA3.TMP");
}

Caga3App* Run() { return dynamic_cast<Caga3App*>(GetApp(kSlot)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAga3AppType);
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
    // The directory as the cold start left it (the files the last input or
    // its start changed put back), one file replaced.
    DeleteApp(kSlot, false, 0);
    RestoreColdFiles();
    const std::string file = std::string("/") + kFiles[data[0] % kFileCount];
    qx::fuzz::WriteRootFile(g_dir + file, data + 1, size - 1);
    g_replaced = file;

    if (!StartAppInSlot(kSlot, kAga3AppType, "", "", false, 1))
        std::abort();
    Caga3App* run = Run();
    if (run == nullptr || run->IsColdStart())
        std::abort();  // every file is there: a warm start
    // What the run took from the files has to be consistent for the cycle.
    const uint16_t lpr = run->LogPeriodRecordSize();
    const uint16_t daily = run->DailyRecordSize();
    if (lpr < kTubeLogPeriodRecordSize || daily < kTubeDailyRecordSize)
        std::abort();
    RunFlowMeasurementPass(static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds + 1), 1000);
    uint8_t rec[256] = {};
    AppRegisterGet(kSlot, 80, 0, rec, sizeof rec);
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    qx::fuzz::DrainSystemLog();
    return 0;
}
