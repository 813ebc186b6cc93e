// What the transmitters answer, as it reaches the interface: the Modbus
// host stores the answer's values into the request's registers and the
// result code into its result register, between reads of the next request
// (254.0). A host's 64-byte calibration record (199) comes the same way.
//
// Input: records {u8 which, u16 index, 4 value bytes}; "which" picks the
// register the protocol writes (raw live values, results of live reads,
// commands, mode and configuration requests, configuration values, unit
// codes, tag text) or, for the values past the table, a read of 254.0, a
// display text build or a calibration record of the following bytes.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "iosApp/IosAppLibrary.h"
#include "iosApp/zpnApp/ZpnApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"

namespace {

constexpr uint8_t kZpn = 6;
// Arrays the protocol writes into.
constexpr uint8_t kArrays[] = {204, 206, 140, 147, 127, 128, 133, 134, 135, 136, 138, 139,
                               141, 143, 144, 153, 149, 150, 126, 151, 213, 255, 142};
constexpr size_t kArrayCount = sizeof kArrays / sizeof kArrays[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    RegisterIosAppLibrary();
    CzpnApp::SetBaudSettleMs(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeleteApp(kZpn, false, 0);
    if (!StartAppInSlot(kZpn, CzpnApp::kAppType, "", "", false, 1) || GetApp(kZpn) == nullptr)
        std::abort();
    const uint8_t two = 2, on = 1, four = 4;
    AppRegisterSet(kZpn, 255, 0, &two, 1);
    AppRegisterSet(kZpn, 255, 14, &on, 1);
    for (uint16_t d = 0; d < 2; ++d) {
        AppRegisterSet(kZpn, 202, d, &on, 1);
        AppRegisterSet(kZpn, 121, d, &on, 1);
        AppRegisterSet(kZpn, 219, d, &four, 1);
    }
    uint8_t buf[256] = {};
    for (size_t at = 0; at + 7 <= size; at += 7) {
        const uint8_t which = data[at];
        uint16_t index = 0;
        std::memcpy(&index, data + at + 1, 2);
        const uint8_t* value = data + at + 3;
        if (which < kArrayCount) {
            const uint8_t array = kArrays[which];
            if (array == 255 && (index % 15) == 0)
                continue;  // the device count is the setting under test
            AppRegisterSet(kZpn, array, static_cast<uint16_t>(array == 255 ? index % 15 : index), value, 4);
        } else if (which < 200) {
            MbhBlockSpec spec{};
            if (AppRegisterGet(kZpn, 254, 0, &spec, sizeof spec) != sizeof spec || spec.request.count > 8)
                std::abort();
        } else if (which < 240) {
            AppRegisterGet(kZpn, 218, static_cast<uint16_t>(index % 16), buf, sizeof buf);
        } else {
            uint8_t rec[64] = {};
            std::memcpy(rec, data + at + 1, std::min<size_t>(sizeof rec, size - at - 1));
            AppRegisterSet(kZpn, 199, static_cast<uint16_t>(index % 8), rec, sizeof rec);
        }
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
