// The files of an Alarm System app read back: "Alarms.cfg" (every
// version), "Alarms.dat", "AlmPages.cfg", "AlarmLog.alm" (also the older
// 98- and 123-byte logs) and "Excepts.cfg".
//
// Input: file chunks (FuzzSupport.h), the chunk's file byte modulo 5 in
// the order Alarms.cfg, Alarms.dat, AlmPages.cfg, AlarmLog.alm,
// Excepts.cfg; chunks of the same file are joined, so files may be larger
// than one chunk. Each input re-creates the app on a directory holding
// those files, runs the first pass (which loads them all), reads the list
// and log registers, serves an upload of each kind and writes what changed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "ramsApp/ramsApp.h"
#include "tube_device.h"

namespace {

constexpr uint8_t kSlot = 6;
const char* const kFiles[] = {"Alarms.cfg", "Alarms.dat", "AlmPages.cfg", "AlarmLog.alm", "Excepts.cfg"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];
std::string g_dir;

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
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAlarmSystemType);
    qx::fuzz::DrainSystemLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DeleteApp(kSlot, false, 0);
    qx::fuzz::RemoveRootPath(g_dir);
    std::map<size_t, std::string> files;
    for (const auto& chunk : qx::fuzz::SplitFileChunks(data, size))
        files[chunk.file % kFileCount] += chunk.bytes;
    for (const auto& [k, bytes] : files)
        qx::fuzz::WriteRootFile(g_dir + "/" + kFiles[k], reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size());
    CramsApp::SetFormatStamp(0);
    if (!StartAppInSlot(kSlot, kAlarmSystemType, "", "delay=0", false, 1))
        std::abort();
    CramsApp* app = App();
    Check(app != nullptr);
    app->Evaluate(0);
    {
        AppLockHold hold(app);
        const AlarmSystemData& d = app->Data();
        Check(app->Count() <= kMaxDefinitions && app->Config().capacity <= kMaxLogCapacity);
        Check(d.undeliveredLength <= kEventSlots && d.windowLength + d.undeliveredLength <= kEventSlots);
    }
    app->Evaluate(0);
    static uint8_t big[600000];
    for (uint8_t array : {104, 105, 127, 130, 134})
        Check(AppRegisterGet(kSlot, array, 0, big, sizeof big) <= static_cast<int>(sizeof big));
    uint8_t value[128];
    Check(AppRegisterGet(kSlot, 106, 0, value, sizeof value) <= 98);
    Check(AppRegisterGet(kSlot, 133, 0, value, sizeof value) <= 98);
    for (uint8_t array = 148; array <= 158; ++array)
        for (uint16_t age : {0, 1, 99})
            Check(AppRegisterGet(kSlot, array, age, value, sizeof value) <= 65);
    for (uint8_t kind : {32, 33, 34}) {
        AlarmUpload q;
        q.kind = kind;
        q.version = kUploadVersion;
        q.first = kind == 33 ? 2 : 0xFFFFFFFFu;
        q.last = 0xFFFFFFFFu;
        SpoolBuffer spool;
        AppLockHold hold(app);
        app->ServeUpload(q, spool);
        Check(spool.Size() >= sizeof(AlarmUploadHeader) || spool.Size() == 0);
    }
    app->WriteConfig();
    qx::fuzz::DrainSystemLog();
    return 0;
}
