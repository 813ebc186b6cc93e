#include "iosApp/IosAppLibrary.h"

#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAI.h"
#include "displayApp/lcdApp.h"
#include "qxBaseApp/AppFactory.h"

void RegisterIosAppLibrary()
{
    RegisterAppClass(kDisplayAppType, CreateDisplayApp);
    RegisterAppClass(CkmioApp::kAppType, CreateIosApp);
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeKmioAnalogInput);
}
