// The files of the liquid Coriolis interface read back at a start:
// "\CorData.cfg", "\CorData.dat", and device 1's "\CorDev1.cfg",
// "\CorDev1.dat", "\CorDev1.map" and "\CorDev1-user.map".
//
// Input: byte 0 names the file (its value modulo 6, in the order above),
// the rest is its content. The app (slot 12) is created again from the
// files, then serves its registers and hands out requests from 254.0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/LiquidCorDataApp/LiquidCorDataApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qx_device.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kCor = 12;
const char* const kFiles[] = {"CorData.cfg", "CorData.dat",  "CorDev1.cfg",
                              "CorDev1.dat", "CorDev1.map", "CorDev1-user.map"};

qx::fuzz::KeptFiles g_cold;
uint32_t g_ms = 0;

void Start()
{
    if (!StartAppInSlot(kCor, Coriolis::kType, "", "", false, 1) || GetApp(kCor) == nullptr)
        std::abort();
    const uint8_t none = 12;
    AppRegisterSet(kCor, 0, 6, &none, 1);  // no protocol thread: the target reads 254.0 itself
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    Coriolis::SetClock([] { return g_ms; });
    RegisterCommAppLibrary();
    Start();
    const uint16_t address = 5, kind1 = 26;
    AppRegisterSet(kCor, 101, 1, &address, 2);
    AppRegisterSet(kCor, 118, 7, &kind1, 2);
    uint8_t item[13 + 4] = {0, 5, 0x33, 0x00, 0x42, 0, 0, 0x48, 0x41, 'S', 'e', 't', 'p'};
    AppRegisterSet(kCor, 19, 5, item, sizeof item);
    GetApp(kCor)->WriteConfig();
    g_cold.Keep(qx::fuzz::AppDataDir(kCor), kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DeleteApp(kCor, false, 0);
    g_cold.LayWithOne(data, size);
    g_ms = 1000;
    Start();
    static uint8_t buf[16384];
    uint8_t count = 0;
    AppRegisterGet(kCor, 101, 0, &count, 1);
    for (uint8_t d = 0; d < 2; ++d) {
        const uint8_t base = static_cast<uint8_t>(10 * (d + 1));
        AppRegisterGet(kCor, static_cast<uint8_t>(base + 9), 0, buf, sizeof buf);
        AppRegisterGet(kCor, static_cast<uint8_t>(base + 9), 4, buf, sizeof buf);
        for (uint16_t k = 0; k < 16; ++k) {
            AppRegisterGet(kCor, static_cast<uint8_t>(100 + base + 7), k, buf, 4);
            AppRegisterGet(kCor, static_cast<uint8_t>(100 + base + 8), k, buf, 2);
        }
    }
    // Poll passes with answers: every request stays within the device's
    // registers and slot writes never reach the values from 687.
    for (uint32_t i = 0; i < 600; ++i) {
        MbhBlockSpec s{};
        if (AppRegisterGet(kCor, Coriolis::kPointerArray, 0, &s, sizeof s) != sizeof s)
            continue;
        if (s.request.status.array < 117 || (s.request.status.array - 117) / 10 >= count)
            std::abort();
        if (s.request.function == 16 && s.request.start >= 655 && s.request.start < 687 &&
            s.request.start + s.request.count > 687)
            std::abort();
        g_ms += 100;
        const uint32_t result = i % 7 == 0 ? 255 : 0;
        AppRegisterSet(kCor, s.request.status.array, 0, &result, 4);
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
