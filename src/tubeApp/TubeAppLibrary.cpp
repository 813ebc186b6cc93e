#include "tubeApp/TubeAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "trendApp/trendApp.h"

void RegisterTubeAppLibrary()
{
    RegisterAppClass(kTrendAppType, CreateTrendApp);
}
