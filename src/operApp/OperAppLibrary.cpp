#include "operApp/OperAppLibrary.h"

#include "qxBaseApp/AppFactory.h"

void RegisterOperAppLibrary()
{
}
