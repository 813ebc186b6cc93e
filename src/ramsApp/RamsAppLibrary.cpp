/*
 * Registers CreateRamsApp as the creator of apps of type kAlarmSystemType.
 */
#include "ramsApp/RamsAppLibrary.h"

#include "qxBaseApp/AppFactory.h"
#include "ramsApp/ramsApp.h"

void RegisterRamsAppLibrary()
{
    RegisterAppClass(kAlarmSystemType, CreateRamsApp);
}
