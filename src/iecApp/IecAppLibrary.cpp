/*
 * Ties the one creator CreateIecApp to each of the listed app types.
 */
#include "iecApp/IecAppLibrary.h"

#include "iecApp/iecApp.h"
#include "qxBaseApp/AppFactory.h"

void RegisterIecAppLibrary()
{
    for (uint8_t type : {uint8_t{13}, uint8_t{110}, uint8_t{111}, uint8_t{112}, uint8_t{113}})
        RegisterAppClass(type, CreateIecApp);
}
