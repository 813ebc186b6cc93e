/*
 * Keeps the pointer to the installed service and forwards configuration-write requests to it. Each
 * forwarder loads the pointer once and works with that copy, so a removal between the test and the
 * call cannot turn it into null. The pointer does not own the service: whoever installs it must
 * keep the object alive until calls under way have returned.
 */
#include "qxBaseApp/WriteCfgService.h"

#include <atomic>

#include "qxBaseApp/qxBaseApp.h"

namespace {
std::atomic<WriteCfgService*> g_service{nullptr};
}

void SetWriteCfgService(WriteCfgService* service)
{
    g_service.store(service);
}

WriteCfgService* GetWriteCfgService()
{
    return g_service.load();
}

bool RegisterWriteCfgApp(CqxBaseApp* app)
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && app != nullptr && s->RegisterApp(app);
}

bool ScheduleWriteCfg(CqxBaseApp* app, uint32_t delayMs)
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && app != nullptr && s->Schedule(app, delayMs);
}

bool StopFileWrite(CqxBaseApp* app)
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && app != nullptr && s->StopFileWrite(app);
}

void UnregisterWriteCfgApp(CqxBaseApp* app)
{
    WriteCfgService* s = g_service.load();
    if (s != nullptr && app != nullptr)
        s->UnregisterApp(app);
}

bool StartWriteCfgService()
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && s->Start();
}

bool WriteCfgServing()
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && s->Serving();
}

bool WriteCfgService::WriteQueued(CqxBaseApp* app) const
{
    // The pending mark counts only while the service runs, since otherwise a caller would wait for
    // a write that nobody carries out.
    return app != nullptr && app->WritePending().load() != 0 && Serving();
}

bool WriteCfgQueued(CqxBaseApp* app)
{
    WriteCfgService* s = g_service.load();
    return s != nullptr && app != nullptr && s->WriteQueued(app);
}

void FlushWriteCfgService()
{
    if (WriteCfgService* s = g_service.load())
        s->FlushWrites();
}

void ShutdownWriteCfgService()
{
    if (WriteCfgService* s = g_service.load())
        s->Shutdown();
}
