// The IEC app's IXL client: request sockets to the runtime manager
// (127.0.0.1:50000) and to the kernel of resource N (50101 + 2N), all in
// the shared messaging context "iecAppCtx", each request with a bounded
// retry cycle (8000 ms for the reply, then 2000 + 600k ms, 8 tries; a
// retry waits again for the same reply, it never sends twice). Threads
// that read or write variables get requesters of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "iecApp/ixlRemote/IecSymbols.h"
#include "iecApp/ixlRemote/IxlPayloads.h"
#include "osal/Messaging.h"

constexpr const char* kIecContextName = "iecAppCtx";
constexpr int kIxlManagerPort = 50000;
constexpr int kIxlKernelPortBase = 50101;

// The request cycle's waits (tests shorten them).
struct IxlRetryTimings {
    // The defaults belong to the struct, so a test can build one, shorten only the waits it needs
    // and leave the rest as they stand.
    uint32_t firstMs = 8000;
    uint32_t baseMs = 2000;
    uint32_t stepMs = 600;
    uint32_t noWaitBaseMs = 200;
    uint32_t noWaitStepMs = 50;
    int tries = 8;
    uint32_t defaultTimeoutMs = 10000;
};

// Callers can hold this abstract type instead of the socket class, as IXLMessageDispatcherStatus
// does. A method added here must also be implemented in IXLMessageDispatcher, or that class turns
// abstract and can no longer be created.
class IECDispatch {
public:
    // Virtual so that deleting through an IECDispatch pointer runs the derived destructor, which
    // releases the requesters held as members.
    virtual ~IECDispatch() = default;
    virtual bool IsManagerConnected() = 0;
    virtual void SetNoReply(bool on) = 0;
    virtual bool NoReply() = 0;
    virtual void SetRequestTimeout(uint32_t ms) = 0;
    virtual uint32_t GetRequestTimeout() = 0;
    virtual bool SetupConnections() = 0;
    virtual bool ConnectionsReady() = 0;
    virtual bool IsResourceConnected() = 0;
    virtual int IXLInit(bool manager, int client) = 0;
    virtual bool ConnectToManager() = 0;
    virtual int DisconnectFromManager() = 0;
    virtual int TerminateResourceKernel() = 0;
    virtual int ResourceRestart() = 0;
    virtual int ResourceStop() = 0;
    virtual int ResourceStoredGet(uint16_t* list, uint16_t* count, const char* name, uint32_t* value) = 0;
    virtual int ResourceRestore() = 0;
    virtual int KernelStateGet(uint32_t* state) = 0;
    virtual int ResourceKernelStart(int client, const char* path, uint32_t option) = 0;
    virtual int ResourceActiveGet(uint16_t* list, uint16_t* count) = 0;
    virtual bool IsResourceActive(uint16_t resource) = 0;
    virtual void ManagerLogLevelSet(const char* logger, uint32_t level) = 0;
    virtual uint32_t ManagerLogLevelGet(const char* logger) = 0;
    // The names argument points to rows of exactly 65 chars, so the caller must pass a
    // two-dimensional array with that row width; a char** will not compile.
    virtual int ManagerLogLevelsGet(char (*names)[65], uint32_t* levels, int* count) = 0;
    virtual void ResourceLogLevelSet(const char* logger, uint32_t level) = 0;
    virtual uint32_t ResourceLogLevelGet(const char* logger) = 0;
    virtual int ResourceLogLevelsGet(char (*names)[65], uint32_t* levels, int* count) = 0;
    virtual bool ResourceConnect(int resource) = 0;
    virtual int ResourceDisconnect() = 0;
    // The result is a bool here but an int in SetVariable, so one success test cannot be reused
    // for both.
    virtual bool GetVariable(const IecVariableRecord& record, void* out, uint32_t size) = 0;
    virtual int SetVariable(const IecVariableRecord& record, const void* value, uint32_t size) = 0;
    virtual int ManagerCountersGet(uint32_t* counters, uint32_t count) = 0;
    virtual int ResourceCountersGet(uint32_t* counters, uint32_t count) = 0;
    virtual size_t ReadRequesterCount() = 0;
    virtual size_t WriteRequesterCount() = 0;
    virtual void CloseConnections() = 0;
};

// Requesters are held by unique_ptr and guarded by mutexes, neither of which can be copied, so a
// dispatcher cannot be copied either and has to be shared by pointer or reference.
class IXLMessageDispatcher : public IECDispatch {
public:
    IXLMessageDispatcher(int resourceNumber, int contextIoThreads);
    ~IXLMessageDispatcher() override;

    // Answers from the stored flag and sends nothing, so the result is as old as the last change
    // to the flag. The resource flag and the ready flag are read the same way.
    bool IsManagerConnected() override { return m_managerConnected; }
    // Only stores the flag; no requester is touched at this point.
    void SetNoReply(bool on) override { m_noReply = on; }
    bool NoReply() override { return m_noReply; }
    void SetRequestTimeout(uint32_t ms) override { m_requestTimeout = ms; }
    uint32_t GetRequestTimeout() override { return m_requestTimeout; }
    bool SetupConnections() override;
    bool ConnectionsReady() override { return m_ready; }
    bool IsResourceConnected() override { return m_resourceConnected; }
    int IXLInit(bool manager, int client) override;
    bool ConnectToManager() override;
    int DisconnectFromManager() override;
    int TerminateResourceKernel() override;
    int ResourceRestart() override;
    int ResourceStop() override;
    int ResourceStoredGet(uint16_t* list, uint16_t* count, const char* name, uint32_t* value) override;
    int ResourceRestore() override;
    int KernelStateGet(uint32_t* state) override;
    int ResourceKernelStart(int client, const char* path, uint32_t option) override;
    int ResourceActiveGet(uint16_t* list, uint16_t* count) override;
    bool IsResourceActive(uint16_t resource) override;
    void ManagerLogLevelSet(const char* logger, uint32_t level) override;
    uint32_t ManagerLogLevelGet(const char* logger) override;
    int ManagerLogLevelsGet(char (*names)[65], uint32_t* levels, int* count) override;
    void ResourceLogLevelSet(const char* logger, uint32_t level) override;
    uint32_t ResourceLogLevelGet(const char* logger) override;
    int ResourceLogLevelsGet(char (*names)[65], uint32_t* levels, int* count) override;
    bool ResourceConnect(int resource) override;
    int ResourceDisconnect() override;
    bool GetVariable(const IecVariableRecord& record, void* out, uint32_t size) override;
    int SetVariable(const IecVariableRecord& record, const void* value, uint32_t size) override;
    int ManagerCountersGet(uint32_t* counters, uint32_t count) override;
    int ResourceCountersGet(uint32_t* counters, uint32_t count) override;
    size_t ReadRequesterCount() override;
    size_t WriteRequesterCount() override;
    void CloseConnections() override;

    // The request cycle: the reply's status byte, 0 on failure.
    int SendRequest(OSAL_messaging::OSAL_Requester* requester, uint8_t code, ixl::IXLMessageBase& message,
                    uint32_t flags);

    // Gives -1 as long as no client number has been stored.
    int ClientId() const { return m_clientId; }
    int ResourceNumber() const { return m_resource; }
    int ContextIoThreads() const { return m_ioThreads; }
    const std::string& Endpoint() const { return m_endpoint; }
    // The pointer is lent, not given: the dispatcher keeps ownership, and the caller must not
    // delete it or use it after the requester is released. It is null while none is held.
    OSAL_messaging::OSAL_Requester* ManagerRequester() const { return m_manager.get(); }
    OSAL_messaging::OSAL_Requester* ResourceRequester() const { return m_kernel.get(); }
    // Receive time-outs of the tries of the last failed or retried cycle.
    std::vector<int> LastCycleWaits() const;

    // Static, so the timings are set for the class and not for one dispatcher. A test that
    // shortens them should put the old values back.
    static void SetRetryTimings(const IxlRetryTimings& t);
    // Returns a copy; editing it changes nothing until it goes back through SetRetryTimings.
    static IxlRetryTimings RetryTimings();
    // Ports go up in steps of two: resource 0 gives 50101, resource 1 gives 50103 and resource 3
    // gives 50107. No range check is made on the number.
    static int KernelPort(int resource) { return kIxlKernelPortBase + 2 * resource; }

private:
    using RequesterPtr = std::unique_ptr<OSAL_messaging::OSAL_Requester>;
    // Hands back a reference because a mutex cannot be copied; the caller locks it for as long as
    // it uses the requester.
    std::mutex& LockOf(OSAL_messaging::OSAL_Requester* r);
    // The caller chooses the map, so readers and writers share this one routine while their
    // requesters stay apart.
    OSAL_messaging::OSAL_Requester* ThreadRequester(std::map<uint32_t, RequesterPtr>& map);
    int LogLevelsGet(OSAL_messaging::OSAL_Requester* r, uint8_t code, char (*names)[65], uint32_t* levels,
                     int* count);
    uint32_t LogLevelGet(OSAL_messaging::OSAL_Requester* r, uint8_t code, const char* logger);
    void LogLevelSet(OSAL_messaging::OSAL_Requester* r, uint8_t code, const char* logger, uint32_t level);
    int CountersGet(OSAL_messaging::OSAL_Requester* r, uint32_t* counters, uint32_t count);
    int Simple(OSAL_messaging::OSAL_Requester* r, uint8_t code);
    // The format attribute counts the hidden this pointer as argument 1, which makes fmt number 2
    // and the first variable argument number 3.
    void Error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    RequesterPtr m_manager, m_kernel;
    // Members are destroyed in reverse order of declaration, so the requester maps below are gone
    // before these locks are. Keep the locks declared ahead of the maps.
    std::mutex m_managerLock, m_kernelLock, m_mapsLock;
    bool m_managerConnected = false;
    bool m_resourceConnected = false;
    bool m_noReply = false;
    bool m_ready = false;
    int m_ioThreads;
    // The same 10000 appears as defaultTimeoutMs in IxlRetryTimings. They are separate literals,
    // so change them together.
    uint32_t m_requestTimeout = 10000;
    int m_clientId = -1;
    int m_resource;
    // The maps store owning pointers, so adding an entry for one thread does not move a requester
    // that another thread is using. Erasing an entry destroys its requester.
    std::map<uint32_t, RequesterPtr> m_readers, m_writers;
    std::string m_endpoint;
    // Mutable so that LastCycleWaits, a const method, can still take the lock.
    mutable std::mutex m_waitsLock;
    std::vector<int> m_lastWaits;
};

// A narrow view for code that only needs the two counts: it offers no way to send a request or
// close a connection.
class IECDispatchStatus {
public:
    virtual ~IECDispatchStatus() = default;
    virtual size_t ReadRequesterCount() = 0;
    virtual size_t WriteRequesterCount() = 0;
};

class IXLMessageDispatcherStatus : public IECDispatchStatus {
public:
    // The dispatcher is borrowed and is not deleted here, so it must outlive this object.
    explicit IXLMessageDispatcherStatus(IECDispatch* d) : m_dispatcher(d) {}
    // Without a dispatcher the count is 0, which a caller cannot tell from a dispatcher that has
    // no requesters.
    size_t ReadRequesterCount() override { return m_dispatcher ? m_dispatcher->ReadRequesterCount() : 0; }
    size_t WriteRequesterCount() override { return m_dispatcher ? m_dispatcher->WriteRequesterCount() : 0; }

private:
    IECDispatch* m_dispatcher;
};
