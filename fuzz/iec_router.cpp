// A register request of the IEC runtime as the app's router receives it:
// the payload {echoed 20 bytes with the operation, value type and count,
// then addresses or write entries}, any length up to the message. The app
// serves it against its own registers; the reply must stay within the
// message, and a request it cannot serve whole is answered unserved.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "iecApp/IecAppLibrary.h"
#include "iecApp/iecApp.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/AppTableInternal.h"
#include "qxCommon/ProcessState.h"

namespace {

constexpr uint8_t kSlot = 5;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    AppThreadsEnabled.store(0);
    CiecApp::SetRunThreads(false);
    RegisterIecAppLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/Flash");
    AppManager = new CqxApp(0);
    qxtable::Allocate(8);
    char row[65] = "Dir = \\App";
    if (!StartAppInSlot(kSlot, kIecBasicType, row, "wait=1.0", true, 1))
        std::abort();
    auto* app = dynamic_cast<CiecApp*>(GetApp(kSlot));
    if (app == nullptr)
        std::abort();

    const size_t received = size < CiecApp::kRouterPayload ? size : CiecApp::kRouterPayload;
    std::vector<uint8_t> request(CiecApp::kRouterPayload, 0), reply(CiecApp::kRouterPayload, 0);
    std::memcpy(request.data(), data, received);
    const uint32_t served = app->ServeRegisterPayload(request.data(), static_cast<uint32_t>(received), reply.data());
    if (served > CiecApp::kRouterPayload - 20)
        std::abort();
    if (std::memcmp(reply.data(), data, received < 20 ? received : 20) != 0)
        std::abort();

    DeleteApp(kSlot, false, 0);
    delete AppManager;
    AppManager = nullptr;
    StartupDone.store(0);
    AppExiting.store(0);
    qx::fuzz::DrainSystemLog();
    return 0;
}
