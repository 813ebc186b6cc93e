// The meter run's alarm log read back at start-up: "AlarmLog.cfg" and
// "AlarmLog.alm" as the fuzzer lays them (chunks: file 0 the configuration,
// file 1 the record file), then the windows and reads hosts ask for and one
// drained record.
//
// Checks: every window answers 17 bytes with a count within the capacity,
// the counters stay within the capacity, reads never exceed a record.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "tubeApp/Alarms/CalarmLog.h"

namespace {

const char* const kFiles[] = {"/qxData/alarms/AlarmLog.cfg", "/qxData/alarms/AlarmLog.alm"};

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/qxData/alarms");
    qx::fuzz::WriteFileChunks(data, size, kFiles);
    {
        AlarmLogOwner owner;
        owner.type = 4;
        owner.appNo = 1;
        owner.cfgPath = kFiles[0];
        owner.almPath = kFiles[1];
        owner.clock = [] { return 1700000000u; };
        CalarmLog log(owner);
        const uint16_t cap = log.Capacity();
        Check(cap <= kAlarmLogMaxCapacity);
        Check(log.RecordCount() <= cap);
        Check(cap == 0 || log.NewestSequence() <= AlarmMaxSequence(cap));
        const struct {
            uint8_t kind;
            uint32_t first, last;
        } windows[] = {{6, 65535, 65535}, {6, 3, 1}, {7, 0, 0}, {7, 2, 0}, {20, 1699990000u, 1700000000u},
                       {20, 5, 0}, {9, 0, 0}};
        for (const auto& w : windows) {
            QtrLocateRequest q{};
            q.kind = w.kind;
            q.first = w.first;
            q.last = w.last;
            Check(log.ServeLogRequest(q) == 17);
            Check(q.count <= cap);
        }
        uint8_t r[kAlarmRecordSize];
        Check(log.ReadRecord(log.NewestSequence(), r, sizeof r) <= static_cast<int>(sizeof r));
        const uint8_t zero[8] = {};
        log.QueueAlarm("fuzz", zero, zero, kAlarmValDouble, 1, 2);
        log.WriteQueued();
        Check(log.RecordCount() <= log.Capacity());
    }
    qx::fuzz::RemoveRootPath("/qxData/alarms");
    qx::fuzz::DrainSystemLog();
    return 0;
}
