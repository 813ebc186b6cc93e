/*
 * Ties the type numbers of the measurement apps to the functions that create them, so that the app
 * factory can build an app from its type.
 */
#include "suApp/SuAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "suApp/suAga3/SuAga3App.h"
#include "suApp/suAga7/SuAga7App.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"
#include "suApp/suCnvrt/SuCnvrtApp.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"
#include "suApp/suNist14/SuNist14App.h"
#include "suApp/suNozzle/SuNozzleApp.h"
#include "suApp/suPlunger/SuPlungerApp.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "suApp/suWedge/SuWedgeApp.h"
#include "suApp/suValve/SuValveApp.h"
#include "suApp/suZpn/SuZpnApp.h"

// Type and creator must stay paired, as a swapped pair would build the wrong class for a stored
// type. A new app class needs its own line here with a type of its own; Nist14 has two, since gas
// and liquid are separate types with separate creators.
void RegisterSuAppLibrary()
{
    RegisterAppClass(kSuAga3AppType, CreateSuAga3App);
    RegisterAppClass(kSuAga7AppType, CreateSuAga7App);
    RegisterAppClass(CzpnApp::kAppType, CreateSuZpnApp);
    RegisterAppClass(kValveAppType, CreateSuValveApp);
    RegisterAppClass(kCnvrtAppType, CreateSuCnvrtApp);
    RegisterAppClass(kSuAga7LiqAppType, CreateSuAga7LiqApp);
    RegisterAppClass(kSuNist14GasType, CreateSuNist14GasApp);
    RegisterAppClass(kSuNist14LiqType, CreateSuNist14LiqApp);
    RegisterAppClass(kSuNozzleAppType, CreateSuNozzleApp);
    RegisterAppClass(kSuPlungerAppType, CreateSuPlungerApp);
    RegisterAppClass(kSuVConeAppType, CreateSuVConeApp);
    RegisterAppClass(kSuWedgeAppType, CreateSuWedgeGasApp);
    RegisterAppClass(kSuCoriolisAppType, CreateSuCoriolisApp);
}
