// The resident application of the device: one process.
#include "cnvrtApp/CnvrtAppLibrary.h"
#include "commApp/CommAppLibrary.h"
#include "iecApp/IecAppLibrary.h"
#include "iosApp/IosAppLibrary.h"
#include "operApp/OperAppLibrary.h"
#include "qxBaseApp/qxStartup.h"
#include "suApp/SuAppLibrary.h"
#include "sysApp/SysAppLibrary.h"
#include "tubeApp/TubeAppLibrary.h"

int main(int argc, char** argv)
{
    // The higher libraries register their app classes and services here,
    // before the start-up builds the app table.
    RegisterCnvrtAppLibrary();
    RegisterSysAppLibrary();
    RegisterCommAppLibrary();
    RegisterTubeAppLibrary();
    RegisterIosAppLibrary();
    RegisterOperAppLibrary();
    RegisterSuAppLibrary();
    RegisterIecAppLibrary();
    return QuorralixMain(argc, argv);
}
