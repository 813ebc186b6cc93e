#include "iecApp/ixlRemote/IXLMessageDispatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "osal/osal_debug.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"

using OSAL_messaging::OSAL_MessageApi;
using OSAL_messaging::OSAL_Requester;
using namespace ixl;

namespace {
std::mutex g_timingsLock;
IxlRetryTimings g_timings;
}  // namespace

void IXLMessageDispatcher::SetRetryTimings(const IxlRetryTimings& t)
{
    std::lock_guard<std::mutex> g(g_timingsLock);
    g_timings = t;
}

IxlRetryTimings IXLMessageDispatcher::RetryTimings()
{
    std::lock_guard<std::mutex> g(g_timingsLock);
    return g_timings;
}

IXLMessageDispatcher::IXLMessageDispatcher(int resourceNumber, int contextIoThreads)
    : m_ioThreads(contextIoThreads < 1 ? 4 : contextIoThreads > 11 ? 11 : contextIoThreads),
      m_requestTimeout(RetryTimings().defaultTimeoutMs), m_resource(resourceNumber)
{
    m_ready = SetupConnections();
    if (!m_ready)
        Error("resource %d: could not setup connections on creation", m_resource);
}

IXLMessageDispatcher::~IXLMessageDispatcher()
{
    CloseConnections();
    std::lock_guard<std::mutex> g(m_mapsLock);
    m_readers.clear();
    m_writers.clear();
}

void IXLMessageDispatcher::Error(const char* fmt, ...) const
{
    char text[1000];
    va_list a;
    va_start(a, fmt);
    std::vsnprintf(text, sizeof text, fmt, a);
    va_end(a);
    PrintDebugString(4, "ixlRemote/IXLMessageDispatcher", __LINE__);
    PrintDebugString("ERROR: %s", text);
}

std::mutex& IXLMessageDispatcher::LockOf(OSAL_Requester* r)
{
    return r == m_manager.get() ? m_managerLock : m_kernelLock;
}

bool IXLMessageDispatcher::SetupConnections()
{
    const uint32_t def = RetryTimings().defaultTimeoutMs;
    CloseConnections();
    OSAL_MessageApi::CreateSharedContext(kIecContextName, m_ioThreads);
    m_endpoint = OSAL_messaging::OSAL_loopbackEndpoint(kIxlManagerPort);
    m_manager.reset(OSAL_MessageApi::CreateRequesterWith(m_endpoint.c_str(), kIecContextName));
    if (!m_manager) {
        Error("Resource %d: could not create mreq connecting to %s", m_resource, m_endpoint.c_str());
    } else {
        m_manager->setRecvTimeout(static_cast<int>(def));
        m_manager->setLingerTimeout(static_cast<int>(def));
        m_endpoint = OSAL_messaging::OSAL_loopbackEndpoint(KernelPort(m_resource));
        m_kernel.reset(OSAL_MessageApi::CreateRequesterWith(m_endpoint.c_str(), kIecContextName));
        if (!m_kernel) {
            m_manager.reset();
            m_managerConnected = m_resourceConnected = m_noReply = false;
            m_requestTimeout = def;
            m_ready = false;
            return false;
        }
        m_kernel->setSendTimeout(static_cast<int>(m_requestTimeout));
        m_kernel->setRecvTimeout(static_cast<int>(def));
        m_kernel->setLingerTimeout(static_cast<int>(def));
    }
    m_managerConnected = m_resourceConnected = m_noReply = false;
    m_requestTimeout = def;
    m_ready = m_manager && m_kernel;
    return m_ready;
}

void IXLMessageDispatcher::CloseConnections()
{
    {
        std::lock_guard<std::mutex> g(m_managerLock);
        m_manager.reset();
        m_managerConnected = false;
    }
    std::lock_guard<std::mutex> g(m_kernelLock);
    m_kernel.reset();
    m_resourceConnected = false;
}

std::vector<int> IXLMessageDispatcher::LastCycleWaits() const
{
    std::lock_guard<std::mutex> g(m_waitsLock);
    return m_lastWaits;
}

int IXLMessageDispatcher::SendRequest(OSAL_Requester* requester, uint8_t code, IXLMessageBase& message, uint32_t flags)
{
    if (message.domainContent() == nullptr || message.payloadSize() < kPrefixSize) {
        Error("Resource %d: no data value provided", m_resource);
        return 0;
    }
    if (requester == nullptr) {
        Error("Resource %d: NULL req value provided for (%d) %s request", m_resource, code, RequestName(code));
        return 0;
    }
    const IxlRetryTimings t = RetryTimings();
    // The two shared requesters take turns; a thread's own needs no lock.
    std::unique_lock<std::mutex> g;
    if (requester == m_manager.get() || requester == m_kernel.get())
        g = std::unique_lock<std::mutex>(LockOf(requester));
    message.PutU8(kCodeAt, code);
    const int savedSend = requester->sendTimeout();
    const int savedRecv = requester->recvTimeout();
    if (flags == 0) {
        requester->setSendTimeout(static_cast<int>(t.firstMs));
        requester->setRecvTimeout(static_cast<int>(t.firstMs));
    }
    std::vector<int> waits;
    waits.push_back(requester->recvTimeout());
    const size_t expected = message.contentSize();
    // A retry of the cycle waits for the reply of the one request sent.
    requester->abandonReply();
    message.content().setReceivedSize(expected);
    for (int k = 0; k < t.tries; ++k) {
        const int n = requester->request(message.content());
        if (n != -1) {
            requester->abandonReply();
            requester->setSendTimeout(savedSend);
            requester->setRecvTimeout(savedRecv);
            {
                std::lock_guard<std::mutex> w(m_waitsLock);
                m_lastWaits = waits;
            }
            if (static_cast<size_t>(n) == expected)
                return message.status();
            Error("Resource %d: bad response for IXL/Register request type=(%d) \"%s\": return=%ld", m_resource, code,
                  RequestName(code), static_cast<long>(n));
            return 0;
        }
        const int e = errno;
        if ((flags & 1u) != 0) {
            OSAL_sleep(t.noWaitBaseMs + t.noWaitStepMs * static_cast<uint32_t>(k));
        } else {
            requester->setRecvTimeout(static_cast<int>(t.baseMs + t.stepMs * static_cast<uint32_t>(k)));
        }
        if (e != EAGAIN || (flags != 0 && (flags & 1u) == 0) || requester->readAgain() || k + 1 == t.tries)
            break;
        waits.push_back(requester->recvTimeout());
    }
    requester->abandonReply();
    requester->setSendTimeout(savedSend);
    requester->setRecvTimeout(savedRecv);
    {
        std::lock_guard<std::mutex> w(m_waitsLock);
        m_lastWaits = waits;
    }
    // No reply is a failure, whatever the buffer still holds.
    m_noReply = true;
    return 0;
}

int IXLMessageDispatcher::Simple(OSAL_Requester* r, uint8_t code)
{
    IXLMessage<_IXLResourceRestartMessage> m;
    return SendRequest(r, code, m, 0);
}

int IXLMessageDispatcher::IXLInit(bool manager, int client)
{
    IXLMessage<_IXLInitMessage> m;
    m_resource = client;
    m.PutI32(_IXLInitMessage::kClientId, manager ? 0 : client);
    const int r = SendRequest(manager ? m_manager.get() : m_kernel.get(), IXLREQ_INIT, m, 0);
    if (r != 0)
        m_clientId = client;
    else
        Error("IXLInit %s: returning fail for client=%d", manager ? "manager" : "client", client);
    return r;
}

bool IXLMessageDispatcher::ConnectToManager()
{
    if (!m_manager) {
        Error("Resource: %d: ConnectToManager has NULL mreq pointer", m_resource);
        return false;
    }
    IXLMessage<_IXLConnectToManagerMessage> m;
    m.PutI32(_IXLConnectToManagerMessage::kClientId, 0);
    m_managerConnected = SendRequest(m_manager.get(), IXLREQ_CONN2MGR, m, 0) != 0;
    return m_managerConnected;
}

int IXLMessageDispatcher::DisconnectFromManager()
{
    m_managerConnected = m_resourceConnected = false;
    IXLMessage<_IXLDisconnectFromManagerMessage> m;
    return SendRequest(m_manager.get(), IXLREQ_DISCMGR, m, 0);
}

int IXLMessageDispatcher::TerminateResourceKernel()
{
    IXLMessage<_IXLTerminateResourceKernelMessage> m;
    m.PutI32(_IXLTerminateResourceKernelMessage::kResource, m_resource);
    const int r = SendRequest(m_manager.get(), IXLREQ_TERM_RSRC_KER, m, 0);
    if (r != 0)
        m_resourceConnected = false;
    return r;
}

int IXLMessageDispatcher::ResourceRestart()
{
    const int r = Simple(m_kernel.get(), IXLREQ_RSRC_RESTART);
    if (r == 0)
        Error("IXLMessageDispatcher::ResourceRestart %d returning, %d", m_resource, 0);
    return r;
}

int IXLMessageDispatcher::ResourceStop() { return Simple(m_kernel.get(), IXLREQ_RSRC_STOP); }
int IXLMessageDispatcher::ResourceRestore() { return Simple(m_kernel.get(), IXLREQ_RSRC_RESTORE); }

int IXLMessageDispatcher::ResourceStoredGet(uint16_t* list, uint16_t* count, const char* name, uint32_t* value)
{
    using P = _IXLResourceStoredGetMessage;
    if (!m_manager) {
        Error("Resource: %d: ResourceStoredGet has NULL mreq pointer", m_resource);
        return 0;
    }
    IXLMessage<P> m;
    m.PutText(P::kName, P::kNameSize, name);
    const uint16_t wanted = count ? *count : 0;
    m.PutU16(P::kCount, wanted);
    const int r = SendRequest(m_manager.get(), IXLREQ_RSRC_STORED_GET, m, 0);
    if (r == 0) {
        if (count)
            *count = 0;
        return 0;
    }
    uint16_t n = std::min<uint16_t>(m.U16(P::kCount), wanted);
    n = std::min<uint16_t>(n, static_cast<uint16_t>(P::kMaxEntries));
    for (uint16_t i = 0; i < n && list; ++i)
        list[i] = m.U16(P::kEntries + 2u * i);
    if (count)
        *count = n;
    if (value)
        *value = m.U32(P::kValue);
    return r;
}

int IXLMessageDispatcher::KernelStateGet(uint32_t* state)
{
    IXLMessage<_IXLKernelStateGetMessage> m;
    const int r = SendRequest(m_kernel.get(), IXLREQ_KRNL_STATE_GET, m, 0);
    if (state)
        *state = r != 0 ? m.U32(_IXLKernelStateGetMessage::kState) : 0;
    return r;
}

int IXLMessageDispatcher::ResourceKernelStart(int client, const char* path, uint32_t option)
{
    using P = _IXLResourceStartKernelMessage;
    if (!m_manager) {
        Error("Resource: %d: ResourceKernelStart has NULL mreq pointer, clientId: %d", m_resource, client);
        return 0;
    }
    IXLMessage<P> m;
    m.PutI32(P::kClientId, client);
    m.PutText(P::kPath, P::kPathSize, path);
    m.PutU32(P::kOption, option);
    const int r = SendRequest(m_manager.get(), IXLREQ_RSRC_LAUNCH, m, 0);
    if (r != 0)
        m_resource = client;
    return r;
}

int IXLMessageDispatcher::ResourceActiveGet(uint16_t* list, uint16_t* count)
{
    using P = _IXLResourceActiveGetMessage;
    if (!m_manager) {
        Error("Resource: %d: ResourceActiveGet has NULL mreq pointer", m_resource);
        return 0;
    }
    IXLMessage<P> m;
    const uint16_t wanted = std::min<uint16_t>(count ? *count : 0, static_cast<uint16_t>(P::kMaxEntries));
    m.PutU16(P::kWanted, wanted);
    const int r = SendRequest(m_manager.get(), IXLREQ_RSRC_GET_ACTIVE, m, 0);
    if (r == 0)
        return 0;
    for (uint16_t i = 0; i < wanted && list; ++i)
        list[i] = m.U16(P::kEntries + 2u * i);
    if (count)
        *count = wanted;
    return r;
}

bool IXLMessageDispatcher::IsResourceActive(uint16_t resource)
{
    uint16_t list[10] = {};
    uint16_t n = 10;
    if (ResourceActiveGet(list, &n) == 0 || n == 0)
        return false;
    return std::find(list, list + n, resource) != list + n;
}

void IXLMessageDispatcher::LogLevelSet(OSAL_Requester* r, uint8_t code, const char* logger, uint32_t level)
{
    using P = _IXLLogLevelMessage;
    IXLMessage<P> m;
    m.PutU32(P::kLevel, level);
    m.PutText(P::kLogger, P::kLoggerSize, logger, false);
    SendRequest(r, code, m, 0);
}

uint32_t IXLMessageDispatcher::LogLevelGet(OSAL_Requester* r, uint8_t code, const char* logger)
{
    using P = _IXLLogLevelMessage;
    IXLMessage<P> m;
    m.PutText(P::kLogger, P::kLoggerSize, logger, false);
    return SendRequest(r, code, m, 0) != 0 ? m.U32(P::kLevel) : 0xFFFFFFFFu;
}

int IXLMessageDispatcher::LogLevelsGet(OSAL_Requester* r, uint8_t code, char (*names)[65], uint32_t* levels,
                                       int* count)
{
    using P = _IXLLogLevelsMessage;
    IXLMessage<P> m;
    const int wanted = std::clamp(count ? *count : 0, 0, static_cast<int>(P::kMaxEntries));
    m.PutI32(P::kCount, wanted);
    const int res = SendRequest(r, code, m, 0);
    if (res == 0)
        return 0;
    const int n = std::clamp(m.I32(P::kCount), 0, wanted);
    for (int i = 0; i < n; ++i) {
        const size_t at = P::kEntries + P::kEntrySize * static_cast<size_t>(i);
        if (names) {
            std::memset(names[i], 0, 65);
            m.Text(at + P::kEntryName, 64, names[i], 65);
        }
        if (levels)
            levels[i] = m.U32(at + P::kEntryLevel);
    }
    if (count)
        *count = n;
    return res;
}

void IXLMessageDispatcher::ManagerLogLevelSet(const char* l, uint32_t v) { LogLevelSet(m_manager.get(), IXLREQ_LOG_MGR_SETLEVEL, l, v); }
uint32_t IXLMessageDispatcher::ManagerLogLevelGet(const char* l) { return LogLevelGet(m_manager.get(), IXLREQ_LOG_MGR_GETLEVEL, l); }
int IXLMessageDispatcher::ManagerLogLevelsGet(char (*n)[65], uint32_t* v, int* c) { return LogLevelsGet(m_manager.get(), IXLREQ_LOG_MGR_GETLOGGERS, n, v, c); }
void IXLMessageDispatcher::ResourceLogLevelSet(const char* l, uint32_t v) { LogLevelSet(m_kernel.get(), IXLREQ_LOG_RSC_SETLEVEL, l, v); }
uint32_t IXLMessageDispatcher::ResourceLogLevelGet(const char* l) { return LogLevelGet(m_kernel.get(), IXLREQ_LOG_RSC_GETLEVEL, l); }
int IXLMessageDispatcher::ResourceLogLevelsGet(char (*n)[65], uint32_t* v, int* c) { return LogLevelsGet(m_kernel.get(), IXLREQ_LOG_RSC_GETLOGGERS, n, v, c); }

bool IXLMessageDispatcher::ResourceConnect(int resource)
{
    m_resourceConnected = false;
    IXLMessage<_IXLResourceConnectMessage> m;
    m.PutI32(_IXLResourceConnectMessage::kResource, resource);
    if (SendRequest(m_kernel.get(), IXLREQ_CONNECT, m, 0) != 0) {
        m_resource = resource;
        m_resourceConnected = true;
    }
    return m_resourceConnected;
}

int IXLMessageDispatcher::ResourceDisconnect()
{
    m_resourceConnected = false;
    IXLMessage<_IXLResourceDisconnectMessage> m;
    m.PutI32(_IXLResourceDisconnectMessage::kResource, m_resource);
    return SendRequest(m_kernel.get(), IXLREQ_DISCONNECT, m, 0);
}

int IXLMessageDispatcher::CountersGet(OSAL_Requester* r, uint32_t* counters, uint32_t count)
{
    using P = _IXLCounterMessage;
    IXLMessage<P> m;
    m.PutU32(P::kWanted, count);
    const int res = SendRequest(r, IXLREQ_GET_COUNTERS, m, 0);
    if (res != 0 && counters)
        for (size_t i = 0; i < P::kCount; ++i)
            counters[i] = m.U32(P::kCounters + 4 * i);
    return res;
}

int IXLMessageDispatcher::ManagerCountersGet(uint32_t* c, uint32_t n) { return CountersGet(m_manager.get(), c, n); }
int IXLMessageDispatcher::ResourceCountersGet(uint32_t* c, uint32_t n) { return CountersGet(m_kernel.get(), c, n); }

OSAL_Requester* IXLMessageDispatcher::ThreadRequester(std::map<uint32_t, RequesterPtr>& map)
{
    const uint32_t tid = static_cast<uint32_t>(OSAL_getCurrentTid());
    std::lock_guard<std::mutex> g(m_mapsLock);
    auto it = map.find(tid);
    if (it != map.end())
        return it->second.get();
    RequesterPtr r(OSAL_MessageApi::CreateRequesterWith(m_endpoint.c_str(), kIecContextName));
    if (!r)
        return nullptr;
    r->setRecvTimeout(static_cast<int>(m_requestTimeout));
    r->setLingerTimeout(static_cast<int>(m_requestTimeout));
    r->setSendTimeout(static_cast<int>(std::min<uint32_t>(m_requestTimeout, 3000)));
    OSAL_Requester* raw = r.get();
    map[tid] = std::move(r);
    return raw;
}

bool IXLMessageDispatcher::GetVariable(const IecVariableRecord& record, void* out, uint32_t size)
{
    using P = _IXLGetSetVariableMessage;
    OSAL_Requester* r = ThreadRequester(m_readers);
    if (r == nullptr)
        return false;
    IXLMessage<P> m;
    m.PutU32(P::kValueSize, size);
    m.PutBytes(P::kDescriptor, &record, P::kDescriptorSize);
    if (SendRequest(r, IXLREQ_GET_IXL_VAR, m, 0) == 0)
        return false;
    if (out)
        m.Bytes(P::kValue, out, std::min<uint32_t>(size, P::kValueMax));
    return true;
}

int IXLMessageDispatcher::SetVariable(const IecVariableRecord& record, const void* value, uint32_t size)
{
    using P = _IXLGetSetVariableMessage;
    OSAL_Requester* r = ThreadRequester(m_writers);
    if (r == nullptr)
        return 0;
    IXLMessage<P> m;
    m.PutU32(P::kValueSize, size);
    m.PutBytes(P::kDescriptor, &record, P::kDescriptorSize);
    if (value)
        m.PutBytes(P::kValue, value, std::min<uint32_t>(size, P::kValueMax));
    return SendRequest(r, IXLREQ_SET_IXL_VAR, m, 0);
}

size_t IXLMessageDispatcher::ReadRequesterCount()
{
    std::lock_guard<std::mutex> g(m_mapsLock);
    return m_readers.size();
}

size_t IXLMessageDispatcher::WriteRequesterCount()
{
    std::lock_guard<std::mutex> g(m_mapsLock);
    return m_writers.size();
}
