#include "suApp/SuAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "suApp/suAga3/SuAga3App.h"
#include "suApp/suPlunger/SuPlungerApp.h"

void RegisterSuAppLibrary()
{
    RegisterAppClass(kSuAga3AppType, CreateSuAga3App);
    RegisterAppClass(kSuPlungerAppType, CreateSuPlungerApp);
}
