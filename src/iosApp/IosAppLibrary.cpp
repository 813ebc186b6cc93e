/*
 * Fills the program's factories, so that an app can be made from its type, a kmio module from its
 * kind, and a CIM channel through one installed function. The entries come from an explicit call,
 * not from static initialisers, so the call must come before any of these types is looked up.
 */
#include "iosApp/IosAppLibrary.h"

#include "iosApp/iosApp.h"
#include "iosApp/kmioApp/kmioAI.h"
#include "iosApp/kmioApp/kmio6417329.h"
#include "iosApp/kmioApp/kmioAO.h"
#include "iosApp/kmioApp/kmioCIM.h"
#include "iosApp/kmioApp/kmioDIO.h"
#include "iosApp/kmioApp/kmioRTD.h"
#include "iosApp/kmioApp/kmioVC.h"
#include "iosApp/wlioApp/wlioApp.h"
#include "iosApp/zpnApp/ZpnApp.h"
#include "displayApp/lcdApp.h"
#include "qxBaseApp/AppFactory.h"

void RegisterIosAppLibrary()
{
    RegisterAppClass(kDisplayAppType, CreateDisplayApp);
    RegisterAppClass(CkmioApp::kAppType, CreateIosApp);
    RegisterAppClass(CzpnApp::kAppType, CreateZpnApp);
    RegisterAppClass(CwlioApp::kAppType, CreateWlioApp);
    RegisterKmioModuleClass(KmioKind::AnalogIn, MakeKmioAnalogInput);
    RegisterKmioModuleClass(KmioKind::AnalogOut, MakeKmioAnalogOutput);
    RegisterKmioModuleClass(KmioKind::Digital, MakeKmioDigital);
    RegisterKmioModuleClass(KmioKind::Valve, MakeKmioValve);
    RegisterKmioModuleClass(KmioKind::Thermocouple, MakeKmioThermocouple);
    RegisterKmioModuleClass(KmioKind::Rtd, MakeKmioRtd);
    RegisterKmioModuleClass(KmioKind::Cim, MakeKmioCim);
    SetCimChannelMaker(MakeCimChannel);
}
