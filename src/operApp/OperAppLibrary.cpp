/*
 * Fills the app factory with the control apps, one entry per app type, each with a function that
 * builds an instance from slot, row text and options. RegisterOperAppLibrary has to run before the
 * factory is asked for one of these types.
 */
#include "operApp/OperAppLibrary.h"

#include "GasLiftApp/GasLiftApp.h"
#include "commApp/tankApp/TankApp.h"
#include "oilTransferApp/OilXferApp.h"
#include "operApp/OperApp.h"
#include "padApp/PadCtlApp.h"
#include "pidApp/PidApp.h"
#include "plungerApp/PlungerApp.h"
#include "pulseApp/PulseApp.h"
#include "pumpApp/PumpApp.h"
#include "shutdownApp/ShutdownApp.h"
#include "stationApp/StationApp.h"
#include "valveApp/ValveApp.h"
#include "qxBaseApp/AppFactory.h"

void RegisterOperAppLibrary()
{
    // The constructor takes no type, so the lambda drops that argument and passes on the slot, the
    // row text and the options.
    RegisterAppClass(kOperAppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new CoperApp(slot, row, options);
    });
    RegisterAppClass(kPidAppType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new CpidApp(slot, row, options);
    });
    RegisterAppClass(kPulseAppType, CreatePulseApp);
    RegisterAppClass(kPumpAppType, CreatePumpApp);
    RegisterAppClass(kPlungerAppType, CreatePlungerApp);
    RegisterAppClass(kValveAppType, CreateValveApp);
    RegisterAppClass(kShutdownAppType, CreateShutdownApp);
    RegisterAppClass(kGasLiftAppType, CreateGasLiftApp);
    RegisterAppClass(kPadAppType, CreatePadCtlApp);
    RegisterAppClass(kTankAppType, CreateTankApp);
    RegisterAppClass(kStationAppType, CreateStationApp);
    RegisterAppClass(kOilXferAppType, CreateOilXferApp);
}
