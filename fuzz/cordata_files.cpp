// The files of the Coriolis data interface read back at a start:
// "\CorCfg.cfg", the device records "\CorDev1.CFG" and "\CorDev2.CFG", and
// "\CorData.cfg" (the older place of the configuration at byte 231).
//
// Input: byte 0 names the file (its value modulo 4, in the order above),
// the rest is its content. The app (slot 12) is created again from the
// files, then serves its registers and hands out its poll cycle.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/CorDataApp/CorDataApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qx_device.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kCor = 12;
const char* const kFiles[] = {"CorCfg.cfg", "CorDev1.CFG", "CorDev2.CFG", "CorData.cfg"};

qx::fuzz::KeptFiles g_cold;

void Start()
{
    if (!StartAppInSlot(kCor, kCorDataType, "", "", false, 1) || GetApp(kCor) == nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterCommAppLibrary();
    Start();
    const uint16_t two = 2;
    const uint8_t on = 1;
    AppRegisterSet(kCor, 100, 0, &two, 2);
    AppRegisterSet(kCor, 107, 3, &on, 1);
    AppRegisterSet(kCor, 107, 7, &on, 1);
    GetApp(kCor)->WriteConfig();
    g_cold.Keep(qx::fuzz::AppDataDir(kCor), kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    qx::fuzz::RestartFromFiles<CqxBaseApp>(kCor, kCorDataType, [&] { g_cold.LayWithOne(data, size); });
    uint8_t buf[256] = {};
    uint16_t count = 0;
    AppRegisterGet(kCor, 100, 0, &count, sizeof count);
    for (uint16_t d = 0; d < 3; ++d) {
        for (uint16_t k = 0; k < kCorWordCount; ++k)
            AppRegisterGet(kCor, 108, static_cast<uint16_t>(kCorWordCount * d + k), buf, sizeof buf);
        AppRegisterGet(kCor, 111, d, buf, sizeof buf);
        AppRegisterGet(kCor, 113, static_cast<uint16_t>(kCorUnitTexts * d), buf, sizeof buf);
        AppRegisterGet(kCor, 110, static_cast<uint16_t>(kCorValueCount * d), buf, sizeof buf);
        const float flow = -1.5f;
        AppRegisterSet(kCor, 110, static_cast<uint16_t>(kCorValueCount * d), &flow, sizeof flow);
        const uint16_t failed = 255;
        AppRegisterSet(kCor, 112, d, &failed, sizeof failed);
    }
    AppRegisterGet(kCor, 103, 0, buf, sizeof buf);
    // One whole cycle: every request names registers of the app's own devices.
    for (uint32_t i = 0; i <= kCorRows * count; ++i) {
        MbhBlockSpec s{};
        if (AppRegisterGet(kCor, kCorPointerArray, 0, &s, sizeof s) != sizeof s)
            break;
        if (s.request.status.index >= count)
            std::abort();
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
