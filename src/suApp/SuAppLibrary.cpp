#include "suApp/SuAppLibrary.h"

void RegisterSuAppLibrary()
{
}
