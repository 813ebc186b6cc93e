// Gas analysis: the analysis-update settings record as the setup records
// carry it, and the meter run's blocks (Tube.CFG, Tube.DAT) after analyser
// updates, a sampled input and a calibration hold counted down by the file
// thread's passes. On a root of its own ("analysis" under the scenario's
// root) with the small System app and a gas-analyser master.
#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/analysis/AnalyserTestApps.h"
#include "../tubeApp/tubeApp/TubeTestApps.h"
#include "LayoutScenario.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxLog/SystemLog.h"
#include "sysApp/sysOSAL.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::layout {

namespace {

using qx::tubetest::StubSystemApp;
using qx::tubetest::TestAnalyserApp;
using qx::tubetest::TestTube;

// Runs a meter run and a gas-analyser master through a fixed series of updates and leaves their
// files for a byte comparison. Register writes set up the meter run in slot 4 and tie it to the
// analyser in slot 8, then six queue passes let it take in two analyses. The setup record is
// copied out before the shutdown deletes the apps, and dumped afterwards. SetValue counts a write
// as done only when the returned byte count equals the value's size.
template <typename T>
bool SetValue(uint8_t app, uint8_t array, uint16_t index, T value)
{
    return AppRegisterSet(app, array, index, &value, sizeof value, RegOrigin::Host) == static_cast<int>(sizeof value);
}

}  // namespace

bool WriteAnalysisFiles()
{
    const std::string previous = OSAL_getRoot();
    if (!OSAL_setRoot((previous + "/analysis").c_str()))
        return Fail("cannot use the analysis root");
    // The classes have to be known before the slots below are started with their types.
    RegisterTubeAppLibrary();
    qx::tubetest::RegisterTestApps();
    qx::tubetest::RegisterAnalyserTestApps();
    StubSystemApp::SetText(0, 4, "Layout");
    AppManager = new CqxApp(0);
    StartDefaultApps(AppManager);
    bool ok = StartAppInSlot(4, 4, "", "", true, 1) && StartAppInSlot(8, kAnalyserMasterType, "", "", true, 1);
    AppManager->StartupComplete();
    auto* tube = dynamic_cast<TestTube*>(GetApp(4));
    auto* analyser = dynamic_cast<TestAnalyserApp*>(GetApp(8));
    std::vector<uint8_t> record(sizeof(AnalysisSetupRecord), 0);
    if (ok && tube != nullptr && analyser != nullptr) {
        tube->Config().later[kCfgAnalysisUpdateMode - 552] = 2;
        tube->Config().analysisOptions = kAnalysisOptionLive | 0x03;
        // Items 2, 5, 8 and so on stay without the analyser flag, so the files hold both kinds.
        for (int i = 0; i < kQualityItemCount; ++i)
            tube->Config().analysisFlags[i] = i % 3 == 2 ? 0 : kAnalysisFlagAnalyser;
        // The chain stops at the first refused write, and the loop below then makes no pass.
        ok = SetValue<uint8_t>(4, 0, 66, 8) && SetValue<uint8_t>(4, 0, 41, 2) && SetValue<uint8_t>(4, 0, 74, 3) &&
             SetValue<uint8_t>(4, 0, 75, 6) && SetValue<float>(4, 3, 89, 0.125f) && SetValue<float>(4, 3, 90, 98.5f) &&
             SetValue<Register>(4, 4, 9, Register{8, 110, 23}) && SetValue<uint32_t>(4, 2, 12, 4) &&
             SetValue<uint8_t>(4, 0, 3, 1);
        analyser->data.SetAnalysis(2, 1709214000, 0.5f);
        for (int pass = 0; pass < 6 && ok; ++pass) {
            // Passes 0 to 2 work with the first analysis, passes 3 to 5 with the newer one and the
            // 88.25 input.
            if (pass == 3) {
                analyser->data.SetAnalysis(2, 1709214300, 0.75f);
                ok = SetValue<float>(4, 3, 51, 88.25f);
            }
            DrainRecordQueues(*tube);
        }
        AnalysisSetupRecord r;
        tube->GetAnalysisSetup(&r);
        std::memcpy(record.data(), &r, sizeof r);
        tube->SaveFiles();
    } else {
        ok = false;
    }
    // Runs on failure too, so the next step finds no app manager or test classes left over.
    ShutDownSteppedDevice([] {
        qx::tubetest::UnregisterAnalyserTestApps();
        qx::tubetest::UnregisterTestApps();
    });
    // Must come before the root is put back, because WriteDump writes under the current root.
    ok = ok && WriteDump("layout/analysis-setup.dump", record);
    OSAL_setRoot(previous.c_str());
    return ok ? true : Fail("the meter run refused an analysis step");
}

}  // namespace qx::layout
