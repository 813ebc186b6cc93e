#include "iosApp/IosAppLibrary.h"

#include "qxBaseApp/AppFactory.h"

void RegisterIosAppLibrary()
{
}
