#include "tubeApp/TubeAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "trendApp/trendApp.h"
#include "tubeApp/aga3/aga3App.h"

void RegisterTubeAppLibrary()
{
    RegisterAppClass(kTrendAppType, CreateTrendApp);
    RegisterAppClass(kAga3AppType, CreateAga3App);
}
