// Meter-run files: the blocks of the minimal test meter run (Tube.CFG,
// Tube.DAT, Tube.VOL), its class files, the SGERG-88 table, the circular
// log-period, daily and event logs with the records the file thread wrote
// into them, and the default chart after a cold start and some cycles with
// a period change, an inhibit and a totals reset; the records of a record
// window and a stream as a host receives them; the trend app's
// configuration and the shared name map. On a root of its own ("meterrun" under the scenario's
// root) with a small System app, so the cold start sees an empty tree.
#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/tubeApp/TubeTestApps.h"
#include "LayoutScenario.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"
#include "trendApp/trendApp.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::layout {

namespace {

using qx::tubetest::StubSystemApp;
using qx::tubetest::TestTube;

template <typename T>
int SetValue(uint8_t app, uint8_t array, uint16_t index, T value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value, RegOrigin::Host);
}

// The window of a whole log and its records streamed as a host gets them.
bool AppendWindowAndStream(uint8_t log, std::vector<uint8_t>* dump)
{
    QtrLocateRequest q{};
    q.kind = kQtrBySequence;
    q.log = log;
    q.first = kQtrOldest;
    q.last = kQtrNewest;
    if (AppRegisterGet(4, 255, 0, &q, sizeof q) != sizeof q)
        return false;
    const auto* w = reinterpret_cast<const uint8_t*>(&q);
    dump->insert(dump->end(), w, w + sizeof q);
    SpoolBuffer spool;
    TubeStreamRequest req;
    req.spool = &spool;
    req.first = q.first;
    req.count = q.count;
    if (AppRegisterGet(4, 254, log, &req, sizeof req) <= 0 || req.appended != q.count)
        return false;
    std::vector<uint8_t> bytes(spool.Size());
    spool.Rewind();
    spool.Read(bytes.data(), spool.Size());
    dump->insert(dump->end(), bytes.begin(), bytes.end());
    return true;
}

}  // namespace

bool WriteMeterRunFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/meterrun").c_str()))
        return Fail("cannot use the meterrun root");
    RegisterTubeAppLibrary();
    qx::tubetest::RegisterTestApps();
    StubSystemApp::SetText(0, 4, "Layout");
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(4, 4, "", "", true, 1) && StartAppInSlot(5, 7, "", "", true, 1);
    AppManager->StartupComplete();
    auto* tube = dynamic_cast<TestTube*>(GetApp(4));
    ok = ok && tube != nullptr && SetValue<uint16_t>(4, 1, 6, 5) == 2 && SetValue<uint32_t>(4, 2, 0, 300) == 4 &&
         SetValue<uint8_t>(4, 0, 0, 14) == 1;
    std::vector<uint8_t> queues;
    if (ok) {
        tube->Config().volumeCarry = 1;
        uint32_t now = static_cast<uint32_t>(kScenarioEpochSeconds);
        uint64_t mono = 5000;
        // Each cycle followed by the file thread's pass, which writes the
        // records into the logs and takes the inhibit from the System app.
        const auto run = [&](int n) {
            for (int i = 0; i < n; ++i) {
                RunFlowMeasurementPass(++now, mono += 1000);
                DrainRecordQueues(*tube);
            }
        };
        run(700);
        StubSystemApp::Set<uint8_t>(7, 1, RegTypeUCHAR, 1);
        run(400);
        StubSystemApp::Set<uint8_t>(7, 1, RegTypeUCHAR, 0);
        run(100);
        ok = SetValue<uint8_t>(4, 0, 1, 1) == 1;
        run(20);
        for (uint8_t log : {93, 94, 95})
            ok = ok && AppendWindowAndStream(log, &queues);
        tube->SaveFiles();
        char entry[65] = "Chart";
        ok = ok && AppRegisterSet(5, 246, 3, entry, sizeof entry) == 65;
        if (auto* trend = dynamic_cast<CtrendApp*>(GetApp(5))) {
            trend->SetName("Layout trends");
            trend->WriteConfig();
        }
    }
    ShutDownSteppedDevice(qx::tubetest::UnregisterTestApps);
    ok = ok && WriteDump("layout/meterrun-records.dump", queues);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the meter run refused a step");
}

}  // namespace qx::layout
