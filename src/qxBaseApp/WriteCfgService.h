// Configuration-write scheduling as the framework sees it. The System app's
// file thread does the work; the System app library installs it here
// (SetWriteCfgService). Without a service, and while the installed one does
// not run, every request is refused, as the file thread would refuse it
// without a System app.
#pragma once

#include <cstdint>

class CqxBaseApp;

class WriteCfgService {
public:
    virtual ~WriteCfgService() = default;
    // Process start-up, before the apps are built: brings the service up.
    virtual bool Start() { return true; }
    // Process shutdown, once every app but the System app was deleted and
    // the System app was told to stop: every pending write is carried out,
    // then the service ends. Nothing when it does not run.
    virtual void Shutdown() {}
    // Enters an app in the entry of its app number; false when refused.
    virtual bool RegisterApp(CqxBaseApp* app) = 0;
    // Asks for the app's WriteConfig after delayMs (coalesced).
    virtual bool Schedule(CqxBaseApp* app, uint32_t delayMs) = 0;
    // Drops a pending write of an app being deleted.
    virtual bool StopFileWrite(CqxBaseApp* app) = 0;
    // The app object is being destroyed: the service forgets it (a write
    // still pending for it is dropped) and no longer touches it on return.
    virtual void UnregisterApp(CqxBaseApp* /*app*/) {}
    // A system-log event was queued: mark the System app's pending log and
    // schedule its write.
    virtual void SystemLogQueued() = 0;
    // Something carries out queued writes (the file thread runs): only then
    // is a deletion's wait for an app's pending write worth making.
    virtual bool Serving() const { return true; }
    // A write of this very object is queued and will be carried out (its
    // WriteConfig event is set when it is done): the only write worth
    // waiting for.
    virtual bool WriteQueued(CqxBaseApp* app) const;
    // Every queued write is to be carried out now (the process is exiting).
    virtual void FlushWrites() {}
};

// null removes the service.
void SetWriteCfgService(WriteCfgService* service);
WriteCfgService* GetWriteCfgService();

// Forwarders used by the framework and the apps; false without a service.
bool RegisterWriteCfgApp(CqxBaseApp* app);
bool ScheduleWriteCfg(CqxBaseApp* app, uint32_t delayMs);
bool StopFileWrite(CqxBaseApp* app);
void UnregisterWriteCfgApp(CqxBaseApp* app);
// Start-up and shutdown of the installed service (nothing without one).
bool StartWriteCfgService();
void ShutdownWriteCfgService();
// True when a service is installed and serving.
bool WriteCfgServing();
// True when the installed service will carry out a queued write of app.
bool WriteCfgQueued(CqxBaseApp* app);
// Asks the installed service to carry out every queued write now.
void FlushWriteCfgService();
