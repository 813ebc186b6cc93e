/*
 * Registers CreateBatchLogApp with the app factory under the type number kBatchLogAppType.
 */
#include "batchLog/BatchLogLibrary.h"

#include "batchLog/BatchLogApp.h"
#include "qxBaseApp/AppFactory.h"

void RegisterBatchLogLibrary()
{
    RegisterAppClass(kBatchLogAppType, CreateBatchLogApp);
}
