/*
 * Answers a peer's requests for register data over loopback message sockets, takes configuration
 * updates and runs the EFM scan. One object, held in g_running, has a thread for each of these
 * duties. A data request sets connected and responseBusy: the other two threads idle without the
 * first and stand back during the second, which a later pass without a request clears. m_work
 * guards the tables the passes share. Answers go out in parts, each further one after the peer has
 * asked again. Stop deletes the object only once every thread has counted itself out.
 */
#include "sysApp/DataCollector.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "sysApp/DataCollectorSwitch.h"
#include "sysApp/sysApp.h"

using namespace OSAL_messaging;
using namespace dc;

namespace {

// Serialises Start, Stop and Running. Stop keeps it while it waits for the threads, so Running and
// a new Start block until that wait is over.
std::mutex g_runMutex;
CDataCollector* g_running = nullptr;

// Resize that reports a failed allocation instead of throwing.
bool Allocate(std::vector<uint8_t>& v, size_t n)
{
    try {
        v.assign(n, 0);
    } catch (const std::bad_alloc&) {
        v.clear();
        return false;
    }
    return true;
}

}  // namespace

// One set of times for the whole process, built on first use. Callers get the live set, so a
// changed value counts from the next time it is read.
CDataCollector::Timing& CDataCollector::Times()
{
    static Timing t;
    return t;
}

// ---- Construction -----------------------------------------------------------------------------

CDataCollector::CDataCollector()
{
    // The chain stops at the first buffer that cannot be had, and m_valid ends up false. Start
    // checks Valid before it makes a thread, so the passes use these buffers without testing them
    // again. The reference buffers below do not affect ok, which is why StoreRequest tests for an
    // empty one.
    bool ok = m_request.needSize(kHeaderSize + kRequestSize) && m_reply.needSize(kHeaderSize + kReplySize) &&
              m_config.needSize(kHeaderSize + kConfigSize) && m_ack.needSize(kHeaderSize + kAckSize) &&
              m_efmReply.needSize(kHeaderSize + kAckSize) && m_efmOut.needSize(kHeaderSize + kEfmSize);
    ok = ok && Allocate(m_defaultPart, kDefSize) && Allocate(m_sysSelect, kSysSelectSize) &&
         Allocate(m_appTable, kAppTableSize) && Allocate(m_defUuids, kDefUuidsSize) &&
         Allocate(m_regConfig, kRegConfigSize) && Allocate(m_sysList, kSysDataSize);
    // A set of reference buffers that cannot be had is left out whole.
    for (std::vector<uint8_t>* set : {m_refBlocks, m_refConfig}) {
        for (uint32_t i = 0; i < kMaxRefGroups; ++i) {
            if (!Allocate(set[i], kRefBlockSize)) {
                for (uint32_t f = 0; f < kMaxRefGroups; ++f)
                    set[f] = std::vector<uint8_t>();
                break;
            }
        }
    }
    if (ok) {
        try {
            m_alarmBlocks.resize(kAlarmBlocks);
            for (AlarmBlock& a : m_alarmBlocks) {
                a.slot = 0;
                a.records.assign(kAlarmUuids * kAlarmDefRecordSize, 0);
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok) {
        for (uint32_t s = 0; s < kSlots; ++s)
            Put16(&m_appTable[s * kAppRecordSize + kAppAlarmIndex], 0);
        // Defaults of the enable configuration.
        for (uint32_t i = 0; i < kEnableTypes; ++i) {
            // A type entry takes 8 bytes, the code in bytes 0-3 and the enable flag in byte 4:
            // entry 2 has its code at kRegCfgTypes + 16 and its flag at + 20. Types, slots and
            // register masks all start enabled.
            Put32(&m_regConfig[kRegCfgTypes + i * 8], kEnableTypeDefaults[i]);
            m_regConfig[kRegCfgTypes + i * 8 + 4] = 1;
        }
        std::memset(&m_regConfig[kRegCfgSlots], 1, kSlots);
        std::memset(&m_regConfig[kRegCfgMasks], 1, kSlots * kMaxAppRegs);
    }
    m_valid = ok;
}

CDataCollector::~CDataCollector()
{
    Teardown();
}

// ---- Start and stop (the System app's duties) -------------------------------------------------

bool CDataCollector::Start()
{
    std::lock_guard<std::mutex> g(g_runMutex);
    if (g_running != nullptr)
        return true;
    CsysApp* sys = GetSysApp();
    if (sys == nullptr || AppThreadsEnabled.load() == 0)
        return false;
    auto* c = new (std::nothrow) CDataCollector;
    if (c == nullptr)
        return false;
    if (!c->Valid() || !c->StartThreads(sys)) {
        // StartThreads can fail with up to two threads already running on c, so they are stopped
        // first. If one does not end, c stays in memory, because that thread may still use it.
        if (c->StopThreads())
            delete c;
        return false;
    }
    g_running = c;
    return true;
}

void CDataCollector::Stop()
{
    std::lock_guard<std::mutex> g(g_runMutex);
    CDataCollector* c = g_running;
    g_running = nullptr;
    if (c == nullptr)
        return;
    if (c->StopThreads()) {
        delete c;
        return;
    }
    // A thread that did not end may still use the object: it is kept.
    QX_LOCATION();
    PrintDebugString("Data Collector: a thread did not end, collector left in memory\n");
}

// The mutex covers only the read of the pointer. A caller must not use the result after a Stop,
// which may have deleted the object.
CDataCollector* CDataCollector::Running()
{
    std::lock_guard<std::mutex> g(g_runMutex);
    return g_running;
}

bool CDataCollector::StartThreads(CsysApp* sys)
{
    m_sys = sys;
    if (m_dcThread.load() != nullptr || m_efmThread.load() != nullptr || m_cfgThread.load() != nullptr)
        return false;
    m_stopping.store(0);
    // The threads wait for this before they use their handles.
    std::lock_guard<std::mutex> started(m_startMutex);
    struct Entry {
        const char* name;
        OSAL_THREAD_FUNC fn;
        std::atomic<OSAL_THREAD>* handle;
    };
    const Entry entries[] = {{"System_DataCollectorTOS", &DataCollectorThread, &m_dcThread},
                             {"System_EFMCollectorTOS", &EfmCollectorThread, &m_efmThread},
                             {"System_MqttDataConfigTOS", &ConfigThread, &m_cfgThread}};
    // m_live goes up before the thread exists and down again if none was made, so it cannot miss a
    // thread that may use the object. m_startMutex is held all the while: no thread gets past its
    // start gate, and so to taking its handle in DC_THREAD_END, before the handle is stored here.
    for (const Entry& e : entries) {
        // The thread stores its own handle too; whichever comes first.
        m_live.fetch_add(1);
        OSAL_THREAD h = ThreadCreate(e.name, 0, 0, e.fn, this, 0, nullptr);
        if (h == nullptr) {
            m_live.fetch_sub(1);
            return false;
        }
        OSAL_THREAD expected = nullptr;
        e.handle->compare_exchange_strong(expected, h);
    }
    return true;
}

bool CDataCollector::StopThreads()
{
    m_stopping.store(1, std::memory_order_release);
    // The exchange gives each handle to one side only: a thread that has already taken its own
    // leaves null here, and there is nothing to join. The result comes from m_live and not from
    // the join, which is limited to stopJoinMs.
    for (std::atomic<OSAL_THREAD>* h : {&m_cfgThread, &m_efmThread, &m_dcThread}) {
        OSAL_THREAD t = h->exchange(nullptr);
        if (t != nullptr)
            ThreadDelete(&t, Times().stopJoinMs);
    }
    // Each thread counts itself out as its very last use of the object.
    return m_live.load(std::memory_order_acquire) == 0;
}

void CDataCollector::Teardown()
{
    // Runs from the destructor, when no thread uses the sockets any more. They are closed and
    // deleted before the shared context they were created in.
    for (OSAL_Messaging** s : {reinterpret_cast<OSAL_Messaging**>(&m_dataRouter),
                               reinterpret_cast<OSAL_Messaging**>(&m_requester),
                               reinterpret_cast<OSAL_Messaging**>(&m_configRouter)}) {
        if (*s != nullptr) {
            (*s)->close();
            delete *s;
            *s = nullptr;
        }
    }
    m_waitSet.reset();
    for (auto& b : m_dcAppData)
        b.reset();
    OSAL_MessageApi::DeleteSharedContext(kContextName);
}

bool CDataCollector::Leaving() const
{
    // Any one of these causes is enough. WaitForPeer asks this too, so a stop does not have to sit
    // out the peer's silence limit.
    return m_stopping.load(std::memory_order_acquire) != 0 || AppExiting.load() != 0 ||
           OSAL_thread_stopRequested() || (m_sys != nullptr && m_sys->IsStopped());
}

// ---- Sockets ----------------------------------------------------------------------------------

OSAL_Router* CDataCollector::CreateRouter(int port)
{
    const std::string endpoint = OSAL_loopbackEndpoint(port);
    OSAL_Router* r = OSAL_MessageApi::CreateRouterWith(endpoint.c_str(), kContextName);
    if (r == nullptr) {
        QX_LOCATION();
        PrintDebugString("ZMQ Router creation failed, port no - %d\n", port);
        return nullptr;
    }
    r->setVerbose(true);
    PrintDebugString("Data Collector: Created ZMQ Router for Data Collector");
    r->setReceiveTimeout(1000);
    return r;
}

bool CDataCollector::CreateDataRouter()
{
    // The threads leave the start gate in no fixed order, so the creator of each socket asks for
    // the shared context itself and does not count on another thread having made it.
    OSAL_MessageApi::CreateSharedContext(kContextName, 1);
    m_dataRouter = CreateRouter(kDataPort);
    return m_dataRouter != nullptr;
}

bool CDataCollector::CreateConfigRouter()
{
    OSAL_MessageApi::CreateSharedContext(kContextName, 1);
    m_configRouter = CreateRouter(kConfigPort);
    return m_configRouter != nullptr;
}

bool CDataCollector::CreateRequester()
{
    OSAL_MessageApi::CreateSharedContext(kContextName, 1);
    const std::string endpoint = OSAL_loopbackEndpoint(kRequesterPort);
    m_requester = OSAL_MessageApi::CreateRequesterWith(endpoint.c_str(), kContextName);
    if (m_requester == nullptr) {
        QX_LOCATION();
        PrintDebugString("ZMQ P2P Requester creation not successful, port no - %d\n", kRequesterPort);
        return false;
    }
    m_requester->setVerbose(true);
    PrintDebugString("Data Collector: Created ZMQ Requester for Data Collector");
    return true;
}

bool CDataCollector::InitDataCollector()
{
    if (!CreateDataRouter()) {
        PrintDebugString("ZMQ Router creation failed\n");
        QX_LOCATION();
        PrintDebugString("Data Collector initialization failed\n");
        return false;
    }
    m_waitSet = std::make_unique<OSAL_ipc>();
    m_waitSet->add(m_dataRouter);
    // The EFM and configuration threads may already be running, so the stored state is loaded
    // under m_work.
    std::lock_guard<std::mutex> g(m_work);
    LoadPersistence();
    return true;
}

// ---- Threads ----------------------------------------------------------------------------------

namespace {

// The start gate of every collector thread.
void StartGate(std::mutex& started, CsysApp* sys)
{
    { std::lock_guard<std::mutex> g(started); }
    WaitAppUnlocked(sys);
    sys->WaitStartupOptions(NVX_String(CDataCollector::Times().startOptions));
    SetThreadPriority(OSAL_thread_current(), CDataCollector::kPriority);
}

}  // namespace

// Each thread ends with this: the handle is taken (unless the stopper took
// it) and the object is not touched afterwards.
#define DC_THREAD_END(c, handle)                         \
    do {                                                 \
        OSAL_THREAD own = (c)->handle.exchange(nullptr); \
        (c)->m_live.fetch_sub(1);                        \
        if (own != nullptr)                              \
            ThreadDelete(&own, 10000);                   \
    } while (0)

uint32_t CDataCollector::DataCollectorThread(void* arg)
{
    auto* c = static_cast<CDataCollector*>(arg);
    c->m_sys->m_dcQuotaFlag.store(0);
    PrintDebugString("Data Collector : Start dataCollectorTopOfSecThread\n");
    StartGate(c->m_startMutex, c->m_sys);
    // Leaving is asked again because a stop may have come during the waits of the start gate. If
    // the router cannot be made, this thread ends by itself while the other two go on.
    if (!c->Leaving() && c->InitDataCollector()) {
        while (WaitTOS(0) != 0 && !c->Leaving()) {
            c->DataCollectorPass();
            c->CountHeartbeat(Beat::DataCollector);
        }
    }
    PrintDebugString("Data Collector:Exit DataCollectorTOSThread");
    DC_THREAD_END(c, m_dcThread);
    return 0;
}

uint32_t CDataCollector::EfmCollectorThread(void* arg)
{
    auto* c = static_cast<CDataCollector*>(arg);
    PrintDebugString("EFM Collector:Start efmCollectorThread");
    StartGate(c->m_startMutex, c->m_sys);
    if (!c->Leaving()) {
        if (!c->CreateRequester()) {
            PrintDebugString("EFM Collector: ZeroMQ Handle Creation failed in EFM Collector thread\n");
        } else {
            while (WaitTOS(0) != 0 && !c->Leaving()) {
                c->EfmPass();
                c->CountHeartbeat(Beat::Efm);
            }
        }
    }
    PrintDebugString("EFM Collector:Exit EFMCollectorTOSThread");
    DC_THREAD_END(c, m_efmThread);
    return 0;
}

uint32_t CDataCollector::ConfigThread(void* arg)
{
    auto* c = static_cast<CDataCollector*>(arg);
    PrintDebugString("Mqtt Data Receiver: Start mqttDataConfigThread");
    StartGate(c->m_startMutex, c->m_sys);
    if (!c->Leaving()) {
        if (!c->CreateConfigRouter()) {
            PrintDebugString("ZMQ Router creation failed\n");
        } else {
            while (WaitTOS(0) != 0 && !c->Leaving()) {
                c->ConfigPass();
                c->CountHeartbeat(Beat::Config);
            }
        }
    }
    PrintDebugString("Mqtt Data Receiver: Exit MqttDataConfigTOSThread");
    DC_THREAD_END(c, m_cfgThread);
    return 0;
}

#undef DC_THREAD_END

// m_work is held for the save, let go while waiting for a message so that the other threads can do
// their passes, and then held for the whole exchange. That last hold spans the waits for the
// peer's next part too, so no EFM scan or configuration change alters the tables in the middle of
// an answer.
void CDataCollector::DataCollectorPass()
{
    {
        std::lock_guard<std::mutex> g(m_work);
        SaveAfterReconcile();
    }
    if (m_waitSet == nullptr || m_dataRouter == nullptr)
        return;
    if (m_waitSet->wait(Times().waitMs) != 0) {
        std::lock_guard<std::mutex> g(m_work);
        IdleSecond();
        return;
    }
    const int n = m_dataRouter->receive(m_dataClient, m_request);
    if (n <= 0)
        return;
    std::lock_guard<std::mutex> g(m_work);
    if (Request()[kReqQuota] != 0) {
        PrintDebugString("Qouta Reached Message Recevied at Data Collector\n");
        if (m_sys != nullptr)
            m_sys->m_dcQuotaFlag.store(1);
    }
    StoreRequest(Request());
    RunExchange();
}

void CDataCollector::EfmPass()
{
    if (connected.load(std::memory_order_acquire) == 0) {
        efmStatus[0] = 0;
        efmStatus[1] = 0;
        return;
    }
    if (responseBusy.load(std::memory_order_acquire) != 0)
        return;
    std::lock_guard<std::mutex> g(m_work);
    // The argument goes 0, 1, 0, 1 over the scans that really run: a pass that returned above
    // leaves m_efmParity alone, so neither turn is skipped.
    EfmScan(m_efmParity);
    m_efmParity ^= 1;
    efmStatus[0] = 1;
    efmStatus[1] = 1;
}

void CDataCollector::ConfigPass()
{
    if (connected.load(std::memory_order_acquire) == 0) {
        for (auto& s : cfgStatus)
            s = 0;
        return;
    }
    if (responseBusy.load(std::memory_order_acquire) != 0 || m_configRouter == nullptr)
        return;
    if (!OSAL_ipc::waitReadable(m_configRouter, Times().waitMs)) {
        cfgStatus[0] = 1;
        cfgStatus[1] = 0;
        cfgStatus[2] = 0;
        return;
    }
    // The receive is done outside m_work, as only the handling touches shared tables.
    // HandleConfigMessage is given n and tests it before it reads the payload.
    const int n = m_configRouter->receive(m_configClient, m_config);
    {
        std::lock_guard<std::mutex> g(m_work);
        HandleConfigMessage(m_config.data() + kHeaderSize, n);
    }
    for (auto& s : cfgStatus)
        s = 1;
}

// ---- Heartbeats -------------------------------------------------------------------------------

void CDataCollector::CountHeartbeat(Beat which)
{
    const int i = static_cast<int>(which);
    // The count is raised before it is compared, so a limit of N prints on pass N + 1. A Config
    // pass that leaves all three flags at 1, as after a message, prints at once and restarts the
    // count.
    bool print = ++m_beats[i] > kHeartbeatPasses;
    if (which == Beat::Config && cfgStatus[0] == 1 && cfgStatus[1] == 1 && cfgStatus[2] == 1)
        print = true;
    if (!print)
        return;
    m_beats[i] = 0;
    PackedDateTime t{};
    SecondsToPackedDate(&t, GetLocalSeconds());
    switch (which) {
    case Beat::DataCollector:
        PrintDebugString("heartbeat [%02d/%02d/20%02d %02d:%02d:%02d]- Data Collector: Connection-%d, Register "
                         "Read-%d, ZMQ Req-%d\n",
                         t.month, t.day, t.year, t.hour, t.minute, t.second, dcStatus[0].load(), dcStatus[1].load(),
                         dcStatus[2].load());
        break;
    case Beat::Efm:
        PrintDebugString("heartbeat [%02d/%02d/20%02d %02d:%02d:%02d]- EFM Collector: Connection-%d, Register Read-%d\n",
                         t.month, t.day, t.year, t.hour, t.minute, t.second, efmStatus[0].load(), efmStatus[1].load());
        break;
    case Beat::Config:
        PrintDebugString("heartbeat [%02d/%02d/20%02d %02d:%02d:%02d]- Mqtt Data Receiver: Connection-%d, Config "
                         "Update-%d, ZMQ Req-%d\n",
                         t.month, t.day, t.year, t.hour, t.minute, t.second, cfgStatus[0].load(), cfgStatus[1].load(),
                         cfgStatus[2].load());
        break;
    }
}

// ---- Requests ---------------------------------------------------------------------------------

void CDataCollector::StoreRequest(const uint8_t* p)
{
    // The monitor mode and the birth flag are only kept aside here. Answer puts them in force, and
    // only for a data request.
    m_requestCode = Get32(p + kReqCode);
    m_dataRequested = p[kReqData];
    m_reqBirthAsData = p[kReqBirthAsData];
    m_reqUnused = Get32(p + kReqUnused);
    m_reqMonitorMode = Get16(p + kReqMonitor);
    m_defaultPresent = p[kReqDefaultPresent];
    std::memcpy(m_defaultPart.data(), p + kReqDefault, kDefSize);
    // Counts of the peer index fixed arrays: held to their capacity.
    uint8_t* def = m_defaultPart.data();
    Put32(def + kDefCount, std::min<uint32_t>(Get32(def + kDefCount), kMaxAppRegs));
    Put32(def + kDefParts, std::min<uint32_t>(Get32(def + kDefParts), kSlots));
    // Reference blocks add up over the messages, each going to place m_refCount. Once all places
    // are filled, or when the buffers could not be allocated, a further block is ignored.
    if (Get32(p + kReqRefPresent) != 0 && m_refCount < kMaxRefGroups && !m_refBlocks[m_refCount].empty()) {
        uint8_t* ref = m_refBlocks[m_refCount].data();
        std::memcpy(ref, p + kReqRef, kRefBlockSize);
        Put32(ref, std::min<uint32_t>(Get32(ref), kMaxRefGroups));
        // All groups are limited, also those beyond the group count. The template count lies 12
        // bytes into a group and the groups start at byte 8, so group 0 has it at byte 20.
        for (uint32_t g = 0; g < kMaxRefGroups; ++g) {
            uint8_t* templates = ref + 8 + g * kRefGroupSize + 12;
            Put32(templates, std::min<uint32_t>(Get32(templates), kMaxRefTemplates));
        }
        ++m_refCount;
    }
    std::memcpy(m_sysSelect.data(), p + kReqSysSelect, kSysSelectSize);
    Put32(m_sysSelect.data(), std::min<uint32_t>(Get32(m_sysSelect.data()), kMaxSysRegs));
    m_quota = p[kReqQuota];
}

int CDataCollector::SendReply()
{
    PutHeader(m_reply.data(), kReplySize);
    m_reply.setReceivedSize(kHeaderSize + kReplySize);
    const int r = m_dataRouter != nullptr ? m_dataRouter->sendTo(m_dataClient, m_reply) : 0;
    if (r == 0) {
        QX_LOCATION();
        PrintDebugString("ZMQ Route response failed\n");
    }
    return r;
}

bool CDataCollector::WaitForPeer(bool storeIt, bool* gotPart)
{
    using Clock = std::chrono::steady_clock;
    // The time runs from the call and is tested only when a wait ends without a message. With
    // waits of 1000 ms and a limit of 3500 ms, the exchange is dropped at the fourth empty wait,
    // after about 4000 ms.
    const auto since = Clock::now();
    if (gotPart != nullptr)
        *gotPart = false;
    while (m_waitSet != nullptr && m_dataRouter != nullptr) {
        if (Leaving())
            return false;
        if (m_waitSet->wait(Times().waitMs) != 0) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
            if (quiet >= static_cast<long long>(Times().peerSilenceMs)) {
                QX_LOCATION();
                PrintDebugString("Data Collector: no message from Payload generator for %u s, exchange dropped\n",
                                 static_cast<unsigned>(quiet / 1000));
                return false;
            }
            if (!storeIt)
                PrintDebugString("Waiting for isMore data from PG ...\n");
            continue;
        }
        if (m_dataRouter->receive(m_dataClient, m_request) <= 0)
            continue;
        // Without storeIt the content is not looked at: any message counts as the request for the
        // next part, and the stored request stays as it is.
        if (storeIt) {
            StoreRequest(Request());
            if (gotPart != nullptr)
                *gotPart = true;
        }
        return true;
    }
    return false;
}

// Takes a request whose default data may come in numbered parts. With 3 parts, part 1 is taken and
// acknowledged, then part 2, and after part 3 the answer itself is the reply. A part number of 0,
// or one above the count, means that there are no parts, and the request is answered at once.
void CDataCollector::RunExchange()
{
    auto partOf = [this](uint32_t* p, uint32_t* n) {
        *p = Get32(m_defaultPart.data() + kDefPart);
        *n = Get32(m_defaultPart.data() + kDefParts);
    };
    uint32_t p = 0, n = 0;
    partOf(&p, &n);
    if (p == 0 || p > n) {
        Answer();
        return;
    }
    if (m_defaultPresent != 0)
        TakeDefaultPart();
    // A lone final part (also part 1 of 1) is taken without a reply.
    if (p == n)
        return;
    for (;;) {
        if (SendReply() == 0)
            PrintDebugString("Sending zmq acknowledgement to Payload generator failed\n");
        bool got = false;
        if (!WaitForPeer(true, &got))
            return;
        // A message with a part number out of range is not taken, but it is acknowledged, and the
        // next wait starts with a fresh silence limit.
        partOf(&p, &n);
        if (p != 0 && p <= n) {
            if (m_defaultPresent != 0)
                TakeDefaultPart();
            if (p == n) {
                Answer();
                return;
            }
        }
    }
}

void CDataCollector::Answer()
{
    uint8_t* r = Reply();
    if (m_requestCode == kDataRequest)
        Put32(r + kRepCode, kDataAnswer);
    else if (m_requestCode == kBirthRequest || m_requestCode == kForcedBirth)
        Put32(r + kRepCode, kBirthAnswer);
    if (m_dataRequested != 0) {
        // responseBusy is raised before connected, both with release order: an EFM or
        // configuration thread that sees connected newly at 1 also sees responseBusy raised and
        // stands back until IdleSecond clears it.
        responseBusy.store(1, std::memory_order_release);
        m_monitorMode = m_reqMonitorMode;
        m_birthAsData = m_reqBirthAsData;
        connected.store(1, std::memory_order_release);
        Put32(r + kRepKind, kKindData);
        CollectAndAnswer(Mode::Answer, m_requestCode);
        for (auto& s : dcStatus)
            s = 1;
        return;
    }
    // A request without data ends the connection: the other two threads stop working at their next
    // pass, and IdleSecond collects nothing until data is asked for again.
    connected.store(0, std::memory_order_release);
    r[kRepMore] = 0;
    Put32(r + kRepKind, kKindAck);
    if (SendReply() == 0)
        PrintDebugString("Sending zmq acknowledgement to Payload generator failed\n");
    ClearPartSections();
    dcStatus[0] = 0;
    dcStatus[1] = 0;
    dcStatus[2] = 1;
}

void CDataCollector::IdleSecond()
{
    if (connected.load(std::memory_order_acquire) == 0) {
        for (auto& s : dcStatus)
            s = 0;
        return;
    }
    // A pass without a message means that the answer is over, so the other threads may work again.
    // The birth flag of that request is dropped before the monitoring below, which runs as a plain
    // data request.
    responseBusy.store(0, std::memory_order_release);
    m_birthAsData = 0;
    if (m_monitorMode < 2) {
        CollectAndAnswer(Mode::Monitor, kDataRequest);
        dcStatus[0] = 1;
        dcStatus[1] = 1;
        dcStatus[2] = 0;
    } else {
        dcStatus[0] = 1;
        dcStatus[1] = 0;
        dcStatus[2] = 0;
    }
}

void CDataCollector::ClearPartSections()
{
    uint8_t* r = Reply();
    // Everything from the change list to the end of the payload is wiped, so a part with one entry
    // does not carry the second entry of the part before.
    Put32(r + kRepTime, 0);
    Put16(r + kRepContents, 0);
    std::memset(r + kRepChanges, 0, kReplySize - kRepChanges);
}

void CDataCollector::PutChange(uint8_t* entry, uint8_t slot, uint32_t kind) const
{
    std::memset(entry, 0, kPgEntrySize);
    if (kind == kChangeAdded || kind == kChangeEdited) {
        const uint8_t* rec = &m_appTable[slot * kAppRecordSize];
        std::memcpy(entry + kPgObjUuid, rec + kAppObjUuid, kUuidSize);
        std::memcpy(entry + kPgDefUuid, &m_defUuids[slot * kUuidSize], kUuidSize);
        std::memcpy(entry + kPgName, rec + kAppName, kNameSize);
        std::memcpy(entry + kPgText, rec + kAppText, kNameSize);
        // The last byte of each text is forced to 0, so the peer gets terminated strings whatever
        // the tables hold.
        entry[kPgObjUuid + kUuidSize - 1] = 0;
        entry[kPgDefUuid + kUuidSize - 1] = 0;
        entry[kPgName + kNameSize - 1] = 0;
        entry[kPgText + kNameSize - 1] = 0;
        entry[kPgPresent] = rec[kAppPresent];
        Put32(entry + kPgAppType, Get32(rec + kAppType));
    }
    entry[kPgSlot] = slot;
    Put32(entry + kPgKind, kind);
}

// Packs up to two changes and two data buffers into a part. The last one or two changes stay in
// the reply and travel with the first data part. With 5 changes and 3 data apps the sends are
// changes 0-1, changes 2-3, change 4 with buffers 0-1, and buffer 2 with kRepMore at 0. When there
// is nothing to report, one reply with kRepMore at 0 still goes out.
void CDataCollector::SendInParts()
{
    uint8_t* r = Reply();
    const uint32_t code = Get32(r + kRepCode);
    const uint32_t kind = Get32(r + kRepKind);
    auto restore = [&] {
        Put32(r + kRepCode, code);
        Put32(r + kRepKind, kind);
    };
    // Runs on every way out, also when the peer falls silent, so the next answer starts with empty
    // lists.
    auto finish = [&] {
        ClearPartSections();
        m_dataApps = 0;
        std::memset(m_dataMarks, 0, sizeof m_dataMarks);
        m_compactCount = 0;
    };
    const uint32_t c = m_changesPending != 0 ? m_compactCount : 0;
    for (uint32_t k = 0; k < c; ++k) {
        PutChange(r + kRepChanges + kPgEntries + (k % 2) * kPgEntrySize, m_compact[k].slot, m_compact[k].kind);
        if (k % 2 == 1 && k + 1 < c) {
            Put32(r + kRepChanges + kPgCount, 2);
            Put32(r + kRepBufferCount, 0);
            Put32(r + kRepTime, GetLocalSeconds());
            Put16(r + kRepContents, Get16(r + kRepContents) | kContentsChanges);
            r[kRepMore] = 1;
            restore();
            if (SendReply() == 0)
                PrintDebugString("Sending zmq acknowledgement to Payload generator failed\n");
            // The peer asks for each further part; a silent peer ends the answer.
            if (!WaitForPeer(false, nullptr)) {
                finish();
                return;
            }
            ClearPartSections();
        }
    }
    if (c > 0) {
        Put32(r + kRepChanges + kPgCount, c % 2 == 1 ? 1 : 2);
        Put16(r + kRepContents, Get16(r + kRepContents) | kContentsChanges);
        // These marks are cleared only after the loop has got through. An answer that broke off
        // inside it leaves them set.
        std::memset(m_changeKind, 0, sizeof m_changeKind);
        m_changeCount = 0;
        m_changesPending = 0;
    }
    const uint32_t d = m_dataApps;
    // Even k fills the first buffer and odd k the second. A slot without a buffer is logged but
    // still counted, since kRepBufferCount comes from d and k alone.
    for (uint32_t k = 0; k < d; ++k) {
        const uint8_t slot = m_dataList[k];
        uint8_t* out = r + (k % 2 == 0 ? kRepBuffer0 : kRepBuffer1);
        if (m_dcAppData[slot] == nullptr) {
            QX_LOCATION();
            PrintDebugString("qxDcData is NULL, dcBuffer appSlot[%d] not allocated\n", slot);
        } else {
            CopyChanged(m_dcAppData[slot].get(), out);
            // The changed flags go out with the copy.
            uint8_t* b = m_dcAppData[slot].get();
            const uint32_t n = std::min<uint32_t>(Get32(b + kDcCount), kMaxAppRegs);
            for (uint32_t i = 0; i < n; ++i)
                b[kDcEntries + i * kRegSize + kRegChanged] = 0;
            // Only the outgoing copy is changed: for this app type, registers of class kClassCount
            // and type 2 get 1 in the first byte of their value, while the stored block keeps its
            // own.
            if (Get32(out + kDcAppType) == kGasLiftType) {
                const uint32_t m = Get32(out + kDcCount);
                for (uint32_t i = 0; i < m; ++i) {
                    uint8_t* e = out + kDcEntries + i * kRegSize;
                    if (Get32(e + kRegClass) == kClassCount && e[kRegType] == 2)
                        e[kRegValue] = 1;
                }
            }
        }
        if (k % 2 == 1 && k + 1 < d) {
            Put32(r + kRepBufferCount, 2);
            Put32(r + kRepTime, GetLocalSeconds());
            Put16(r + kRepContents, Get16(r + kRepContents) | kContentsBuffers);
            r[kRepMore] = 1;
            restore();
            if (SendReply() == 0)
                PrintDebugString("Sending zmq acknowledgement to Payload generator failed\n");
            if (!WaitForPeer(false, nullptr)) {
                finish();
                return;
            }
            ClearPartSections();
        }
    }
    if (d > 0) {
        Put32(r + kRepBufferCount, d % 2 == 1 ? 1 : 2);
        Put32(r + kRepTime, GetLocalSeconds());
        Put16(r + kRepContents, Get16(r + kRepContents) | kContentsBuffers);
    } else {
        Put32(r + kRepBufferCount, 0);
        if (c > 0)
            Put32(r + kRepTime, GetLocalSeconds());
    }
    restore();
    r[kRepMore] = 0;
    if (SendReply() == 0)
        PrintDebugString("Sending zmq acknowledgement to Payload generator failed\n");
    finish();
}

// ---- Configuration messages -------------------------------------------------------------------

void CDataCollector::HandleConfigMessage(const uint8_t* payload, int received)
{
    if (received <= 0) {
        QX_LOCATION();
        PrintDebugString("Mqtt Data Receiver: Error or Zmq Request not received from Mqtt Data Config Thread in PG\n");
        return;
    }
    // A message with another code is dropped without an acknowledgement.
    if (Get32(payload + kCfgCode) != kConfigUpdate)
        return;
    // Acknowledged before it is applied.
    PutHeader(m_ack.data(), kAckSize);
    uint8_t* a = m_ack.data() + kHeaderSize;
    Put32(a, 0);
    Put32(a + 4, kConfigAck);
    m_ack.setReceivedSize(kHeaderSize + kAckSize);
    if (m_configRouter != nullptr)
        m_configRouter->sendTo(m_configClient, m_ack);
    // One message can carry both sections. The selection is updated first, then the registers are
    // written.
    if (Get16(payload + kCfgFlags) != 0)
        ApplySelectionUpdate(payload);
    if (Get32(payload + kCfgWriteCount) != 0)
        WriteRegisters(payload);
}

// ---- Registration -----------------------------------------------------------------------------

void RegisterDataCollector()
{
    // Only hands over Start and Stop; no collector exists until the start hook is called.
    DataCollectorHooks hooks;
    hooks.start = &CDataCollector::Start;
    hooks.stop = &CDataCollector::Stop;
    SetDataCollectorHooks(hooks);
}
