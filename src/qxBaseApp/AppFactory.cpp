#include "qxBaseApp/qxApp.h"

// The factory of the app types. The catalog's classes register here with
// the factory; until then only the System app's slot is built, as its base
// object.
CqxBaseApp* CqxBaseApp::CreateApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    if (type == 0)
        return new CqxApp(slot, rowText65, options65);
    return nullptr;
}
