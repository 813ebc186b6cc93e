// A host's alarm-log upload request (the XPacket record of methods 32-34)
// served by an Alarm System app whose log holds 30 records of which the
// first wrapped: kind, first and last, the record form and the filters.
//
// Input: the request record as the protocol holds it (its 4-byte length
// head first); one too short for the upload fields is refused. The log is
// made once; an upload only reads it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "ramsApp/ramsApp.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kSlot = 6;
constexpr uint32_t kCapacity = 20;

CramsApp* App() { return dynamic_cast<CramsApp*>(GetApp(kSlot)); }

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    qx::fuzz::StartTubeApp(kSlot, kAlarmSystemType);
    CramsApp* app = App();
    Check(app != nullptr);
    app->Evaluate(0);
    {
        AppLockHold hold(app);
        Check(app->ResizeLog(kCapacity) == kCapacity);
        const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (uint32_t k = 0; k < 30; ++k)
            app->LogAlarm(k % 3, static_cast<uint16_t>(k), value, k % 2 == 0 ? 1.0f : 0.0f,
                          Register{static_cast<uint8_t>(k % 2), 10, static_cast<uint16_t>(k * 20)}, "Upload", 16);
    }
    app->WriteConfig();
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AlarmUpload q;
    if (!ParseAlarmUpload(data, static_cast<uint32_t>(size), &q)) {
        Check(size < 61);
        return 0;
    }
    CramsApp* app = App();
    SpoolBuffer spool;
    int answer = 0;
    {
        AppLockHold hold(app);
        answer = app->ServeUpload(q, spool);
    }
    if (q.version != kUploadVersion) {
        Check(answer == 0 && spool.Size() == 0);
        return 0;
    }
    if (spool.Size() == 0)
        return 0;
    // Whole records behind the header, as many as it announces.
    AlarmUploadHeader h{};
    spool.Rewind();
    Check(spool.Read(&h, sizeof h) == sizeof h);
    Check(h.size == sizeof h && (h.recordSize == 123 || h.recordSize == 124));
    Check(spool.Size() == sizeof h + uint32_t{h.count} * h.recordSize);
    Check(h.count <= kCapacity);
    return 0;
}
