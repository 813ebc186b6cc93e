// The files of the Enron interface read back at a start and on each
// request: "\EnronIfcCfg.cfg", the device record "\EnronIfcDev-1.CFG", the
// event ring "\EnronIfcEvt1.log", the event register map
// "\EnronIfcEvtReg1.cfg" and "\EnronIfcApp.cfg" (the older place of the
// Enron configuration at byte 231).
//
// Input: byte 0 names the file (its value modulo 5, in the order above),
// the rest is its content. The app (slot 12, its device bound to an orifice
// meter run in slot 4) is created again from the files, then serves its
// archive, event and value registers and captures the run's events.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "qx_device.h"
#include "tube_device.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace {

constexpr uint8_t kMeter = 4;
constexpr uint8_t kEnron = 12;
const char* const kFiles[] = {"EnronIfcCfg.cfg", "EnronIfcDev-1.CFG", "EnronIfcEvt1.log", "EnronIfcEvtReg1.cfg",
                              "EnronIfcApp.cfg"};

qx::fuzz::KeptFiles g_cold;

void Events(int n)
{
    auto* run = dynamic_cast<Caga3App*>(GetApp(kMeter));
    if (run == nullptr)
        std::abort();
    for (int i = 0; i < n; ++i) {
        const float o = static_cast<float>(i), v = o + 1.0f;
        run->LogEvent(61, &o, &v, 4);
    }
    DrainRecordQueues(*run);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    qx::fuzz::StartTubeApp(kMeter, kAga3AppType);
    if (!StartAppInSlot(kEnron, kEnronIfcType, "", "", false, 1) || GetApp(kEnron) == nullptr)
        std::abort();
    const uint8_t meter = kMeter;
    AppRegisterSet(kEnron, 104, 4, &meter, 1);
    Events(3);
    g_cold.Keep(qx::fuzz::AppDataDir(kEnron), kFiles);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    qx::fuzz::RestartFromFiles<CqxBaseApp>(kEnron, kEnronIfcType, [&] { g_cold.LayWithOne(data, size); });
    uint8_t buf[256] = {};
    const uint8_t n = 0;
    AppRegisterGet(kEnron, 100, 0, buf, sizeof buf);
    // Every device the files name, whatever they say.
    for (uint16_t d = 0; d < 8; ++d) {
        AppRegisterGet(kEnron, 106, static_cast<uint16_t>(11 * d + 2), buf, sizeof buf);
        AppRegisterGet(kEnron, 122, d, buf, sizeof buf);
        AppRegisterGet(kEnron, 137 + d, 0, buf, sizeof buf);
        AppRegisterGet(kEnron, 157 + d, 0, buf, sizeof buf);
        AppRegisterGet(kEnron, 121, static_cast<uint16_t>(500 * d + 61), buf, sizeof buf);
        AppRegisterGet(kEnron, 104, static_cast<uint16_t>(7 * d + 2), buf, sizeof buf);
    }
    Events(2);
    AppRegisterSet(kEnron, 137, 0, "\x01", 1);
    AppRegisterGet(kEnron, 137, 0, buf, sizeof buf);
    AppRegisterSet(kEnron, 100, 1, &n, 1);
    qx::fuzz::DrainSystemLog();
    return 0;
}
