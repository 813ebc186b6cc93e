// The files of the gas-analyser master and slave read back at a start:
// master "\MVar.cfg", "\Thermsdata.cfg", "\HVar.DAT", "\SVar00.cfg",
// "\SVar01.cfg"; slave "\Slave.cfg", "\ThermsSlvdata.cfg", "\Stream0"; and
// "\MVar.cfg" alone (the older place of the settings, at byte 231).
//
// Input: byte 0 names the file (its value modulo 9, in the order above),
// the rest is its content. Both apps are created again from the files, then
// serve their registers, the master hands out a whole poll cycle and takes
// its results, and the slave takes an analysis.
//
// QX_FUZZ_SEED_DIR set: the files the apps wrote themselves are written
// there as seed inputs.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CommSettings.h"
#include "commApp/thermsApp/thermsApp.h"
#include "commApp/thermsApp/thermsSlvApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kMaster = 12;
constexpr uint8_t kSlave = 13;
struct FileOf {
    uint8_t slot;
    const char* name;
};
const FileOf kFiles[] = {{kMaster, "MVar.cfg"},  {kMaster, "Thermsdata.cfg"},   {kMaster, "HVar.DAT"},
                         {kMaster, "SVar00.cfg"}, {kMaster, "SVar01.cfg"},       {kSlave, "Slave.cfg"},
                         {kSlave, "ThermsSlvdata.cfg"}, {kSlave, "Stream0"}, {kMaster, "MVar.cfg"}};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
constexpr size_t kOldLayout = 8;

std::map<uint8_t, std::string> g_dir;
std::map<size_t, std::string> g_cold;

std::string DirOf(uint8_t slot)
{
    return qx::fuzz::DataTreePath(GetApp(slot)->GetAppDir());
}

void Start()
{
    if (!StartAppInSlot(kMaster, kThermsType, "", "", false, 1) || GetApp(kMaster) == nullptr)
        std::abort();
    if (!StartAppInSlot(kSlave, kThermsSlaveType, "", "", false, 1) || GetApp(kSlave) == nullptr)
        std::abort();
    const uint8_t none = ProtocolNone;
    AppRegisterSet(kMaster, 0, 6, &none, 1);
}

void Set8(uint8_t app, uint8_t array, uint16_t index, uint8_t v) { AppRegisterSet(app, array, index, &v, 1); }
void Set16(uint8_t app, uint8_t array, uint16_t index, uint16_t v) { AppRegisterSet(app, array, index, &v, 2); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterCommAppLibrary();
    Start();
    Set16(kMaster, 107, 1, 2);
    Set8(kMaster, 122, 0, 1);
    Set16(kMaster, 111, 1, 3);
    Set16(kMaster, 101, 33, 1);
    Set16(kMaster, 126, 0, 0);
    const float c1 = 90.0f;
    AppRegisterSet(kMaster, 103, kElC1, &c1, 4);
    AppRegisterSet(kSlave, 100, kElC1, &c1, 4);
    GetApp(kMaster)->WriteConfig();
    GetApp(kSlave)->WriteConfig();
    g_dir[kMaster] = DirOf(kMaster);
    g_dir[kSlave] = DirOf(kSlave);
    const char* seeds = std::getenv("QX_FUZZ_SEED_DIR");
    for (size_t i = 0; i < kFileCount; ++i) {
        g_cold[i] = qx::fuzz::ReadRootFile(g_dir[kFiles[i].slot] + "/" + kFiles[i].name);
        if (g_cold[i].empty())
            std::abort();
        if (seeds != nullptr)
            std::ofstream(std::string(seeds) + "/seed-" + std::to_string(i), std::ios::binary)
                << static_cast<char>(i) << g_cold[i];
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DeleteApp(kMaster, false, 0);
    DeleteApp(kSlave, false, 0);
    for (const auto& [i, bytes] : g_cold)
        qx::fuzz::WriteRootFile(g_dir[kFiles[i].slot] + "/" + kFiles[i].name,
                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const size_t pick = data[0] % kFileCount;
    qx::fuzz::WriteRootFile(g_dir[kFiles[pick].slot] + "/" + kFiles[pick].name, data + 1, size - 1);
    if (pick == kOldLayout)
        qx::fuzz::RemoveRootPath(g_dir[kMaster] + "/Thermsdata.cfg");
    Start();

    uint8_t buf[256] = {};
    uint16_t count = 0;
    AppRegisterGet(kMaster, 107, 1, &count, sizeof count);
    if (count > kThermsMaxRecipients)
        std::abort();
    for (uint8_t array = 100; array <= 136; ++array)
        for (uint16_t index : {0, 1, 33, 43, 44, 45, 59, 60})
            AppRegisterGet(kMaster, array, index, buf, sizeof buf);
    for (uint8_t array = 251; array <= 254; ++array)
        AppRegisterGet(kMaster, array, 25, buf, sizeof buf);
    // A whole cycle whose requests all succeed: every request names the
    // master's own registers and at most the reference area's size.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 400; ++i) {
            MbhBlockSpec s{};
            if (AppRegisterGet(kMaster, kThermsPointerArray, 0, &s, sizeof s) != sizeof s)
                break;
            if (s.request.status.app != kMaster || s.request.count > 100)
                std::abort();
            Set8(kMaster, s.request.status.array, s.request.status.index, 0);
        }
    }
    // The slave takes an analysis of the stream its file says.
    float v = 0;
    AppRegisterGet(kSlave, 100, kElStream, &v, sizeof v);
    for (uint16_t i = 0; i < kThermsElements; ++i) {
        AppRegisterGet(kSlave, 100, i, &v, sizeof v);
        AppRegisterSet(kSlave, 100, i, &v, sizeof v);
    }
    for (uint8_t array = 100; array <= 102; ++array)
        AppRegisterGet(kSlave, array, 0, buf, sizeof buf);
    AppRegisterGet(kSlave, 254, 25, buf, sizeof buf);
    qx::fuzz::DrainSystemLog();
    return 0;
}
