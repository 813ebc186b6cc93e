// Configuration-write scheduling as the framework sees it. The System app's
// file thread does the work; it installs itself here at its start
// (SetWriteCfgService) and removes itself when it ends. Until then every
// request is refused, as the file thread would refuse it without a System
// app.
#pragma once

#include <cstdint>

class CqxBaseApp;

class WriteCfgService {
public:
    virtual ~WriteCfgService() = default;
    // Enters an app in the entry of its app number; false when refused.
    virtual bool RegisterApp(CqxBaseApp* app) = 0;
    // Asks for the app's WriteConfig after delayMs (coalesced).
    virtual bool Schedule(CqxBaseApp* app, uint32_t delayMs) = 0;
    // Drops a pending write of an app being deleted.
    virtual bool StopFileWrite(CqxBaseApp* app) = 0;
    // A system-log event was queued: mark the System app's pending log and
    // schedule its write.
    virtual void SystemLogQueued() = 0;
};

// null removes the service.
void SetWriteCfgService(WriteCfgService* service);
WriteCfgService* GetWriteCfgService();

// Forwarders used by the framework and the apps; false without a service.
bool RegisterWriteCfgApp(CqxBaseApp* app);
bool ScheduleWriteCfg(CqxBaseApp* app, uint32_t delayMs);
bool StopFileWrite(CqxBaseApp* app);
