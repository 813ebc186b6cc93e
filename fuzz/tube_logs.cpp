// The circular logs of a meter run read back from the flash card (<class>.LPR,
// .DPR, .ELR): the readers of the record registers (by sequence, by
// distance, record items and packed views, descriptors, record windows,
// streams), capacity changes, and the restart that re-lays a log only from
// a record size the log has had.
//
// Input:
//   byte 0      bit 0 extended records, bit 1 restart (the run is started
//               anew from the files, re-laying its logs), bit 2 the save
//               mask holds the period logs back
//   bytes 1-6   capacities of the log-period, daily and event logs (u16)
//   bytes 7-12  their newest sequences (u16)
//   bytes 13-14 event record count (u16); byte 15 contract hour
//   then for the log-period, daily and event files: u16 length, the bytes
//   the rest   operations of 8 bytes {op, u8 a, u16 b, u32 c}
// The orifice run (type 4) is started once; each input sets its blocks
// from the cold start's with the fields above, lays the three files and
// runs the operations through the run's registers (no threads).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tube_device.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "osal/osal_debug.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace {

constexpr uint8_t kSlot = 4;
constexpr size_t kMaxOps = 24;


std::string g_dir;  // device path of the run's directory
TubeConfig g_coldCfg;
TubeState g_coldState;

using qx::fuzz::InputReader;

Caga3App* Run() { return dynamic_cast<Caga3App*>(GetApp(kSlot)); }

void Put(const std::string& devicePath, const std::string& bytes)
{
    if (!qx::fuzz::WriteRootFile(devicePath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        std::abort();
}

void ClearQueues(Caga3App* run)
{
    run->LogPeriodQueue().Clear();
    run->DailyQueue().Clear();
    run->EventQueue().Clear();
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
}

// What a restart must leave of a log file: re-laid to the new record size
// only from a size the log has had, every record's bytes kept in its slot.
void CheckRelaid(const std::string& before, const std::string& after, uint16_t count, uint16_t newSize,
                 const uint16_t* hadSizes, size_t hadCount)
{
    const size_t len = before.size();
    const bool whole = count != 0 && len != 0 && len % count == 0;
    const size_t oldSize = whole ? len / count : 0;
    const bool had = std::find(hadSizes, hadSizes + hadCount, oldSize) != hadSizes + hadCount;
    if (!whole || !had || oldSize == newSize) {
        if (after != before)
            std::abort();  // anything else stays as it stands
        return;
    }
    if (after.size() != static_cast<size_t>(count) * newSize)
        std::abort();
    const size_t keep = std::min<size_t>(oldSize, newSize);
    for (size_t i = 0; i < count; ++i) {
        if (std::memcmp(after.data() + i * newSize, before.data() + i * oldSize, keep) != 0)
            std::abort();
        for (size_t k = keep; k < newSize; ++k)
            if (after[i * newSize + k] != 0)
                std::abort();
    }
}

int Get(uint8_t array, uint16_t index, void* buf, uint32_t capacity)
{
    return AppRegisterGet(kSlot, array, index, buf, capacity);
}

void RunOp(Caga3App* run, uint8_t op, uint8_t a, uint16_t b, uint32_t c)
{
    uint8_t buf[512] = {};
    switch (op % 10) {
    case 0: {  // one record by sequence (83-85, 93-95)
        static const uint8_t arrays[] = {83, 84, 85, 93, 94, 95};
        const int n = Get(arrays[a % 6], b, buf, sizeof buf);
        if (n < 0 || n > 260)
            std::abort();
        break;
    }
    case 1: {  // by distance from the newest: records, packed views and items
        static const uint8_t arrays[] = {27,  246, 247, 248, 250, 251, 252, 200, 201, 202, 204, 205, 206, 207,
                                         208, 209, 215, 220, 221, 222, 224, 225, 226, 227, 228, 229, 235};
        const int n = Get(arrays[a % sizeof arrays], b, buf, sizeof buf);
        if (n < 0 || n > 260)
            std::abort();
        break;
    }
    case 2: {  // record window
        static const uint8_t kinds[] = {kQtrBySequence, kQtrByDays, kQtrByTime, 3};
        static const uint8_t logs[] = {83, 84, 85, 93, 94, 95, 'l', 'b'};
        QtrLocateRequest q{};
        q.length = 13;
        q.complement = static_cast<uint16_t>(~13);
        q.kind = kinds[a & 3];
        q.log = logs[(a >> 2) & 7];
        // first from b (0xFFFF the oldest), last from c.
        q.first = b == 0xFFFF ? kQtrOldest : b;
        q.last = (a & 0x20) ? kQtrNewest : c;
        if (q.kind == kQtrByTime)
            q.first = (a & 0x40) ? static_cast<uint32_t>(qx::fuzz::kTubeWallSeconds - 86400u * (b & 0xFF)) : b;
        if (Get(255, 0, &q, sizeof q) != static_cast<int>(sizeof q))
            std::abort();
        const uint16_t capacity = q.log == 83 || q.log == 93   ? run->Config().eventCapacity
                                  : q.log == 84 || q.log == 94 ? run->Config().dailyCapacity
                                  : q.log == 85 || q.log == 95 ? run->Config().logPeriodCapacity
                                                               : 0;
        if (q.count > capacity)
            std::abort();  // never more records than the log holds
        break;
    }
    case 3: {  // stream
        static const uint8_t arrays[] = {83, 84, 85, 93, 94, 95, 98, 108};
        SpoolBuffer spool;
        TubeStreamRequest req;
        req.spool = &spool;
        req.first = (a & 0x10) ? c : b;
        req.count = (a & 0x20) ? c % 70000u : b;
        const uint8_t array = arrays[a & 7];
        Get(254, array, &req, sizeof req);
        const uint32_t info = (array >= 93) ? 8u : 0u;
        if (req.appended != 0 && spool.Size() < info)
            std::abort();
        break;
    }
    case 4: {  // descriptors
        static const uint8_t arrays[] = {80, 89, 91, 99};
        Get(arrays[a & 3], b, buf, sizeof buf);
        break;
    }
    case 5: {  // capacity change (1.7 daily, 1.8 log period, 1.9 events)
        const uint16_t capacity = static_cast<uint16_t>(b % 4096);
        AppRegisterSet(kSlot, 1, static_cast<uint16_t>(7 + a % 3), &capacity, sizeof capacity);
        ClearQueues(run);
        break;
    }
    case 6: {  // emptying the period logs
        if (AccessLockOwn(run, true, kLockWaitForever)) {
            run->ClearPeriodLogs();
            AccessUnlockOwn(run, true);
        }
        ClearQueues(run);
        break;
    }
    default: {  // a record item with a byte range
        if (AccessLockOwn(run, true, kLockWaitForever)) {
            const uint32_t offset = c & 0xFF;
            const uint32_t length = (c >> 8) & 0xFF;
            const int n = (a & 1) ? run->ReadDailyRecordBytes(b, buf, sizeof buf, offset, length)
                                  : run->ReadLogPeriodRecordBytes(b, buf, sizeof buf, offset, length);
            AccessUnlockOwn(run, true);
            if (n < 0 || static_cast<uint32_t>(n) > length)
                std::abort();
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::StartTubeDevice();
    g_dir = qx::fuzz::StartTubeApp(kSlot, kAga3AppType);
    g_coldCfg = Run()->Config();
    g_coldState = Run()->State();
    ClearQueues(Run());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InputReader in{data, size};
    const uint8_t flags = in.Take<uint8_t>();
    TubeConfig cfg = g_coldCfg;
    TubeState st = g_coldState;
    cfg.logPeriodCapacity = in.Take<uint16_t>();
    cfg.dailyCapacity = in.Take<uint16_t>();
    cfg.eventCapacity = in.Take<uint16_t>();
    st.logPeriodSequence = in.Take<uint16_t>();
    st.dailySequence = in.Take<uint16_t>();
    st.eventSequence = in.Take<uint16_t>();
    st.eventRecordCount = in.Take<uint16_t>();
    cfg.contractHour = static_cast<uint8_t>(in.Take<uint8_t>() % 24);
    cfg.extendedRecords = flags & 1;
    st.saveMask = (flags & 4) ? 0x03 : 0;
    std::string files[3];
    for (std::string& f : files)
        f = in.Bytes(in.Take<uint16_t>());
    const char* ext[3] = {"LPR", "DPR", "ELR"};

    Caga3App* run = Run();
    if (run == nullptr)
        std::abort();
    if (AccessLockOwn(run, true, kLockWaitForever)) {
        run->Config() = cfg;
        run->State() = st;
        run->PostInitialize();  // the record sizes of the options in force
        AccessUnlockOwn(run, true);
    }
    for (int i = 0; i < 3; ++i)
        Put(g_dir + "/AGA3." + ext[i], files[i]);
    if (flags & 2) {
        // Restart: the blocks through the run's writers, then a warm start
        // from the files as they lie.
        run->WriteTubeConfig();
        run->WriteTubeData();
        DeleteApp(kSlot, false, 0);
        if (!StartAppInSlot(kSlot, kAga3AppType, "", "", false, 1) || (run = Run()) == nullptr ||
            run->IsColdStart())
            std::abort();
        const uint16_t lprSizes[] = {kTubeLogPeriodRecordSize, kTubeLogPeriodRecordSize + kTubeExtendedRecordBytes,
                                     run->GetApprovalLogPeriodSize()};
        const uint16_t dailySizes[] = {kTubeDailyRecordSize, kTubeDailyRecordSize + kTubeExtendedRecordBytes,
                                       run->GetApprovalDailySize()};
        CheckRelaid(files[0], qx::fuzz::ReadRootFile(g_dir + "/AGA3.LPR"), cfg.logPeriodCapacity,
                    run->LogPeriodRecordSize(), lprSizes, 3);
        CheckRelaid(files[1], qx::fuzz::ReadRootFile(g_dir + "/AGA3.DPR"), cfg.dailyCapacity, run->DailyRecordSize(),
                    dailySizes, 3);
        if (qx::fuzz::ReadRootFile(g_dir + "/AGA3.ELR") != files[2])
            std::abort();  // the event log is never re-laid
        ClearQueues(run);
    }
    for (size_t k = 0; k < kMaxOps && in.n > 0; ++k) {
        const uint8_t op = in.Take<uint8_t>();
        const uint8_t a = in.Take<uint8_t>();
        const uint16_t b = in.Take<uint16_t>();
        const uint32_t c = in.Take<uint32_t>();
        RunOp(run, op, a, b, c);
    }
    ClearQueues(run);
    return 0;
}
