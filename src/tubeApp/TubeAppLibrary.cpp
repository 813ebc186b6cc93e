/*
 * Ties each app type code of the meter-run library to the function that creates such an app, so
 * that the factory can build them by type. The trend engine is installed before the first class is
 * registered.
 */
#include "tubeApp/TubeAppLibrary.h"

#include "batchLog/BatchLogLibrary.h"
#include "qxBaseApp/AppFactory.h"
#include "ramsApp/RamsAppLibrary.h"
#include "trendApp/TrendSystem.h"
#include "trendApp/aiuApp.h"
#include "trendApp/trendApp.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"
#include "tubeApp/vcone/VConeApp.h"

void RegisterTubeAppLibrary()
{
    InstallTrendEngine();
    RegisterAppClass(kTrendAppType, CreateTrendApp);
    RegisterAppClass(kAiuAppType, CreateAiuApp);
    RegisterAppClass(kAga3AppType, CreateAga3App);
    RegisterAppClass(kAga7AppType, CreateAga7App);
    RegisterAppClass(kEnronIfcType, CreateEnronIfcApp);
    RegisterAppClass(kVConeAppType, CreateVConeApp);
    RegisterBatchLogLibrary();
    RegisterRamsAppLibrary();
}
