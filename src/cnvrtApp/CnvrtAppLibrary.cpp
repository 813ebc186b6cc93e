/*
 * Registers with the app table a factory that builds the Units Conversion app for type 26 on
 * demand.
 */
#include "cnvrtApp/CnvrtAppLibrary.h"

#include "cnvrtApp/CnvrtApp.h"
#include "qxBaseApp/AppFactory.h"

namespace {

CqxBaseApp* MakeCnvrtApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CCnvrtApp(slot, rowText65, options65);
}

}  // namespace

void RegisterCnvrtAppLibrary()
{
    RegisterAppClass(kCnvrtAppType, MakeCnvrtApp);
}
