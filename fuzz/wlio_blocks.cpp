// What the gateway answers, as it reaches the wireless I/O interface: the
// Modbus host stores each answer into the request's registers (the
// identification, input and calibration blocks, zero shifts, output
// calibration values, the configuration word) and the result code into
// the result register, between reads of the next request (254.0); hosts
// enter calibration commands and outputs the same way.
//
// Input: records {u8 which, u16 index, then the value bytes}; "which"
// picks the register written (its own width of bytes follows), a read of
// 254.0 or of the output block.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/wlioApp/wlioApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kWlio = 6;
struct Target {
    uint8_t array;
    uint8_t width;
};
constexpr Target kTargets[] = {
    {122, 12}, {124, 60}, {125, 4}, {126, 4}, {127, 45}, {130, 45}, {131, 4}, {136, 4}, {138, 2}, {204, 4},
    {206, 1},  {206, 1},  {209, 4}, {205, 4}, {158, 4},  {159, 4},  {100, 4}, {102, 4}, {212, 2}, {213, 2},
    {139, 1},  {147, 1},  {168, 2}, {200, 1}, {255, 1},  {170, 4},  {216, 1}, {162, 1},
};
constexpr size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterIosAppLibrary();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeleteApp(kWlio, false, 0);
    if (!StartAppInSlot(kWlio, CwlioApp::kAppType, "", "", false, 1) || GetApp(kWlio) == nullptr)
        std::abort();
    const uint8_t three = 3, on = 1;
    AppRegisterSet(kWlio, 255, 0, &three, 1);
    for (uint16_t d = 0; d < 3; ++d)
        AppRegisterSet(kWlio, 202, d, &on, 1);
    uint8_t buf[256] = {};
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t which = data[at];
        uint16_t index = 0;
        std::memcpy(&index, data + at + 1, 2);
        at += 3;
        if (which < kTargetCount) {
            const Target t = kTargets[which];
            if (at + t.width > size)
                break;
            uint8_t value[64] = {};
            std::memcpy(value, data + at, t.width);
            at += t.width;
            if (t.array == 255 && value[0] > 3)
                value[0] = static_cast<uint8_t>(1 + value[0] % 3);
            AppRegisterSet(kWlio, t.array, index, value, t.width);
        } else if (which < 200) {
            MbhBlockSpec spec{};
            if (AppRegisterGet(kWlio, 254, 0, &spec, sizeof spec) != sizeof spec || spec.request.count > 8)
                std::abort();
        } else {
            AppRegisterGet(kWlio, static_cast<uint8_t>(which), index, buf, sizeof buf);
        }
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
