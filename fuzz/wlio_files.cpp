// The files of the wireless I/O interface read back at a start:
// "\WLIO.cfg", "\wlio_Data.cfg", the device file "\WLIO1.CFG" and the
// calibration files "\WLIO1-AI3.CAL" and "\WLIO1-AO1.CAL".
//
// Input: byte 0 names the file (its value modulo 5, in the order above),
// the rest is its content. The app (slot 6) is created again from the
// files, then answers the registers of every device and runs poll cycles.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/wlioApp/wlioApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kWlio = 6;
const char* const kFiles[] = {"WLIO.cfg", "wlio_Data.cfg", "WLIO1.CFG", "WLIO1-AI3.CAL", "WLIO1-AO1.CAL"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string g_dir;
std::map<std::string, std::string> g_cold;

std::string PathOf(const std::string& name) { return g_dir + "/" + name; }

void Start()
{
    if (!StartAppInSlot(kWlio, CwlioApp::kAppType, "", "", false, 1) || GetApp(kWlio) == nullptr)
        std::abort();
}

void Exercise()
{
    uint8_t buf[256] = {};
    const uint8_t count = static_cast<uint8_t>(GetRegU8(kWlio, 255, 0));
    if (count < 1 || count > 20)
        std::abort();
    for (uint16_t d = 0; d <= count; ++d) {
        for (uint8_t a : {101, 103, 122, 123, 148, 150, 170, 196, 200, 206, 213, 214, 237, 239})
            AppRegisterGet(kWlio, a, d, buf, sizeof buf);
        for (uint16_t k = 0; k < 7; ++k) {
            const uint16_t i = static_cast<uint16_t>(7 * d + k);
            for (uint8_t a : {102, 204, 205, 212, 216})
                AppRegisterGet(kWlio, a, i, buf, sizeof buf);
        }
        for (uint16_t k = 0; k < 16; ++k)
            AppRegisterGet(kWlio, 100, static_cast<uint16_t>(16 * d + k), buf, sizeof buf);
    }
    for (int i = 0; i < 3 * 11 + 2; ++i) {
        MbhBlockSpec spec{};
        if (AppRegisterGet(kWlio, 254, 0, &spec, sizeof spec) != sizeof spec || spec.request.count > 8)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterIosAppLibrary();
    Start();
    auto* app = dynamic_cast<CwlioApp*>(GetApp(kWlio));
    if (app == nullptr)
        std::abort();
    const uint8_t two = 2, on = 1;
    AppRegisterSet(kWlio, 255, 0, &two, 1);
    AppRegisterSet(kWlio, 202, 0, &on, 1);
    app->WriteConfig();
    g_dir = qx::fuzz::DataTreePath(app->GetAppDir());
    for (const char* f : kFiles)
        g_cold[f] = qx::fuzz::ReadRootFile(PathOf(f));
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DeleteApp(kWlio, false, 0);
    for (const auto& [name, bytes] : g_cold)
        qx::fuzz::RestoreRootFile(PathOf(name), bytes);
    qx::fuzz::WriteRootFile(PathOf(kFiles[data[0] % kFileCount]), data + 1, size - 1);
    Start();
    Exercise();
    qx::fuzz::DrainSystemLog();
    return 0;
}
