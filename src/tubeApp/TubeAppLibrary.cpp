#include "tubeApp/TubeAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "trendApp/trendApp.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/tubeApp.h"

void RegisterTubeAppLibrary()
{
    RegisterAppClass(kTrendAppType, CreateTrendApp);
    RegisterAppClass(kAga3AppType, CreateAga3App);
    // The analysis side of every meter run on the file thread's passes.
    FlowFileQueHooks hooks;
    hooks.analysisPoll = [](CtubeApp& run, const FileThreadSystemValues& v) { run.RunAnalysisPass(v.value78 != 0); };
    SetFlowFileQueHooks(hooks);
}
