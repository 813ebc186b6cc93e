/*
 * Creates the I/O Interface app on the heap; the type argument is ignored here.
 */
#include "iosApp/iosApp.h"

CiosApp::CiosApp(uint8_t slot, char* rowText65, char* options65) : cPkdIosBaseApp(slot, rowText65, options65) {}

CqxBaseApp* CreateIosApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CiosApp(slot, rowText65, options65);
}
