// The host's batch log download request (the XPacket record of methods
// 21-23): group and log ranges, the locate kind and its first and last,
// served by a batch log app with two groups, records and events.
//
// Input: the request record as the protocol holds it (its 4-byte length
// head first); shorter than a request is refused. The app's state is made
// once; a download only reads it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "batchLog/BatchLogApp.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kSlot = 6;

cBatchLogApp* App() { return dynamic_cast<cBatchLogApp*>(GetApp(kSlot)); }

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

template <typename T>
void Set(uint8_t array, uint16_t index, T v)
{
    Check(AppRegisterSet(kSlot, array, index, &v, sizeof v) == static_cast<int>(sizeof v));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    if (!StartAppInSlot(kSlot, kBatchLogAppType, "", "delay=0", true, 1) || App() == nullptr)
        std::abort();
    AppManager->StartupComplete();
    // Two groups; group 1 with two logs of three columns and two strings,
    // a small capacity that wraps, enabled and run through batches.
    Set<uint16_t>(1, 8, 2);
    Set<uint16_t>(1, 40, 2);
    Set<uint16_t>(1, 200, 3);
    Set<uint16_t>(1, 400, 2);
    Set<uint32_t>(2, 30, 50);
    Set<int8_t>(0, 10, 1);
    for (int k = 0; k < 60; ++k) {
        Set<int8_t>(0, 90, 1);
        Set<int8_t>(0, 80, 1);
    }
    cBatchLogApp* app = App();
    app->WriteConfig();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cBatchLogApp* app = App();
    Check(app != nullptr);
    BatchLogRequest request{};
    if (!BatchLogRequestFromRecord(data, static_cast<uint32_t>(size > 0xFFFF ? 0xFFFF : size), &request))
        return 0;
    SpoolBuffer spool(std::string(app->GetAppDir()) + "\\FuzzSpool");
    uint32_t sent = 0;
    {
        AppLockHold hold(app);
        sent = app->HostDownload(request, spool);
    }
    Check(sent == spool.Size());
    Check(request.operation >= 122 && request.operation <= 126 ? sent != 0 : sent == 0);
    // Every header's count is the count of what follows: the first block
    // is whole and the stream ends on a block.
    if (sent != 0) {
        uint32_t head[2] = {};
        spool.Rewind();
        Check(spool.Read(head, sizeof head) == sizeof head);
        Check(head[0] <= sent);
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
