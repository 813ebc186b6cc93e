// A meter run's alarm files read back at its start: "Alarms.cfg",
// "Alarms.dat" and "AlarmBlk.cfg" as the fuzzer lays them (chunks: file 0
// the configuration, 1 the states, 2 the definitions), then a few register
// reads and writes over every table and one scan and write of the files.
//
// Checks: the tables stay within 320 alarms and 320 groups, the system part
// within them, every register answer within its register size, and the
// files written back load as they were written.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "tubeApp/Alarms/CalarmsApp.h"

namespace {

const char* const kFiles[] = {"/qxData/alarmdefs/Alarms.cfg", "/qxData/alarmdefs/Alarms.dat",
                              "/qxData/alarmdefs/AlarmBlk.cfg"};

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The identity the alarm system takes from its meter run.
class FuzzRun : public CqxApp {
public:
    FuzzRun() : CqxApp(3, nullptr, nullptr)
    {
        m_type = 4;
        SetAppDir("\\alarmdefs", nullptr);
    }
};

void CheckTables(CalarmsApp& a)
{
    Check(a.AlarmCount() <= kAlarmTableMax && a.GroupCount() <= kAlarmTableMax);
    Check(a.SystemAlarmCount() <= a.AlarmCount());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/qxData/alarmdefs");
    // The run's directory exists, as the meter run made it.
    const uint8_t keep = 0;
    qx::fuzz::WriteRootFile("/qxData/alarmdefs/.keep", &keep, 1);
    qx::fuzz::WriteFileChunks(data, size, kFiles);
    {
        FuzzRun run;
        CalarmsApp alarms(&run, nullptr);
        CheckTables(alarms);
        uint8_t out[65];
        const uint16_t indexes[] = {0, 1, 63, 64, 252, 319, 320, 500, 819, 1000, 1007, 1319, 1500, 1819, 65535};
        for (uint8_t array = 150; array <= 182; ++array) {
            for (uint16_t index : indexes) {
                const int n = alarms.RegisterGet(array, index, out, RegAccess(sizeof out));
                Check(n >= 0 && n <= alarms.RegisterSize(array));
            }
        }
        const uint8_t one = 1;
        alarms.RegisterSet(151, 0, &one, RegAccess(1));
        const uint64_t words[5] = {~0ull, 0, ~0ull, 0, ~0ull};
        alarms.Scan(words);
        const uint32_t users = 7;
        alarms.RegisterSet(153, 7, &users, RegAccess(4));
        alarms.RegisterSet(153, 1, &users, RegAccess(4));
        CheckTables(alarms);
        alarms.WritePendingFiles();
        const uint32_t count = alarms.AlarmCount(), groups = alarms.GroupCount();
        FuzzRun again;
        CalarmsApp reread(&again, nullptr);
        Check(reread.AlarmCount() == count && reread.GroupCount() == groups);
    }
    qx::fuzz::RemoveRootPath("/qxData/alarmdefs");
    qx::fuzz::DrainSystemLog();
    return 0;
}
