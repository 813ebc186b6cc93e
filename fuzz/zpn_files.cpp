// The files of the multivariable transmitter interface read back at a
// start: "\ZPN.cfg", "\zpnData.cfg", the device file "\ZPN1.CFG" (116-byte
// head, then 31-byte display items) and the calibration file
// "\ZPN1-DP.CAL" of its calibration directory.
//
// Input: byte 0 names the file (its value modulo 4, in the order above),
// the rest is its content. The app (slot 6) is created again from the
// files, then answers the registers of every device, runs a poll cycle and
// builds its display texts.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/zpnApp/ZpnApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kZpn = 6;
const char* const kFiles[] = {"ZPN.cfg", "zpnData.cfg", "ZPN1.CFG", "ZPN1-DP.CAL"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string g_dir;
std::string g_calDir;
std::map<std::string, std::string> g_cold;

std::string PathOf(const std::string& name)
{
    return (name == "ZPN1-DP.CAL" ? g_calDir : g_dir) + "/" + name;
}

void Start()
{
    if (!StartAppInSlot(kZpn, CzpnApp::kAppType, "", "", false, 1) || GetApp(kZpn) == nullptr)
        std::abort();
}

void Exercise()
{
    uint8_t buf[256] = {};
    const uint8_t count = static_cast<uint8_t>(GetRegU8(kZpn, 255, 0));
    if (count > 8)
        std::abort();
    for (uint16_t d = 0; d < 8; ++d) {
        for (uint8_t a : {117, 121, 125, 142, 200, 201, 206, 213, 214, 216, 219})
            AppRegisterGet(kZpn, a, d, buf, sizeof buf);
        for (uint16_t k = 0; k < 3; ++k) {
            AppRegisterGet(kZpn, 205, static_cast<uint16_t>(3 * d + k), buf, sizeof buf);
            AppRegisterGet(kZpn, 212, static_cast<uint16_t>(3 * d + k), buf, sizeof buf);
            AppRegisterGet(kZpn, 122, static_cast<uint16_t>(3 * d + k), buf, sizeof buf);
        }
        for (uint16_t i = 0; i < 4; ++i)
            for (uint8_t a = 0; a < 4; ++a)
                AppRegisterGet(kZpn, static_cast<uint8_t>(220 + 4 * d + a), i, buf, sizeof buf);
        // The display text: register texts of the items are followed.
        const uint8_t fixed = 1;
        AppRegisterSet(kZpn, 217, static_cast<uint16_t>(3 * d), &fixed, 1);
        for (uint16_t w = 0; w < 7; ++w)
            AppRegisterGet(kZpn, 218, static_cast<uint16_t>(7 * d + w), buf, sizeof buf);
    }
    for (int i = 0; i < 48; ++i) {
        MbhBlockSpec spec{};
        if (AppRegisterGet(kZpn, 254, 0, &spec, sizeof spec) != sizeof spec)
            std::abort();
        if (spec.request.count > 8)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterIosAppLibrary();
    CzpnApp::SetBaudSettleMs(0);
    Start();
    auto* app = dynamic_cast<CzpnApp*>(GetApp(kZpn));
    if (app == nullptr)
        std::abort();
    const uint8_t two = 2, on = 1;
    AppRegisterSet(kZpn, 255, 0, &two, 1);
    AppRegisterSet(kZpn, 202, 0, &on, 1);
    AppRegisterSet(kZpn, 219, 0, &two, 1);
    app->WriteConfig();
    g_dir = qx::fuzz::DataTreePath(app->GetAppDir());
    g_calDir = qx::fuzz::DataTreePath(app->CalDir());
    for (const char* f : kFiles)
        g_cold[f] = qx::fuzz::ReadRootFile(PathOf(f));
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DeleteApp(kZpn, false, 0);
    for (const auto& [name, bytes] : g_cold)
        qx::fuzz::RestoreRootFile(PathOf(name), bytes);
    qx::fuzz::WriteRootFile(PathOf(kFiles[data[0] % kFileCount]), data + 1, size - 1);
    Start();
    Exercise();
    qx::fuzz::DrainSystemLog();
    return 0;
}
