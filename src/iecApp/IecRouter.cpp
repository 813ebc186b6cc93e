// The register request router: the runtime's IEC programs read and write
// the device's registers through the app's router at 127.0.0.1:50100 + 2N
// (N the resource number), one request at a time on the requester thread.
//
// Request and reply (the domain message, domain 23, 20512 bytes): payload
// {0: 4 bytes echoed, 4: u32 operation (0 read, 1 write), 8: u8 value type,
// 9: u8, 10: u16 count n, 12: 8 bytes echoed, 20: 4 bytes (0 in a reply),
// 24: 20480 bytes of addresses (read), 80-byte entries (write) or values}.
// A request whose n does not fit its message or the bytes received, or whose
// operation is unknown, is answered unserved: payload 20.
#include <cstring>
#include <exception>

#include "iecApp/IecShared.h"
#include "iecApp/iecApp.h"
#include "iecApp/ixlRemote/IxlPayloads.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"

namespace {

constexpr size_t kHeader = OSAL_messaging::OSAL_DomainMessageBase::kHeaderSize;
// The 24 bytes before the data plus 20480 bytes of data.
constexpr size_t kPayload = 20504;
// Bytes of the request repeated at the front of every reply. The serve functions return the size
// that follows them, so a return of 0 gives the bare payload of 20.
constexpr size_t kEcho = 20;
constexpr size_t kData = 24;
constexpr size_t kRoom = kPayload - kData;  // 20480
// A write entry has its address in bytes 0-3 and its value from byte 8, which leaves 72 bytes for
// the value, enough for a string. The data area holds 256 entries.
constexpr size_t kWriteEntry = 80;
constexpr size_t kWriteValue = 8;
constexpr int kReceiveTimeoutMs = 3000;
constexpr int kWaitSliceMs = 200;

static_assert(kRoom == 20480);
static_assert(kRoom / kWriteEntry == 256);

// These helpers assemble numbers byte by byte with the lowest byte first, so neither alignment nor
// the host's byte order matters. Bytes 16 and 1 give 272.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Value bytes of a type, 0 for a type not served.
uint32_t ValueSize(uint8_t type)
{
    switch (type) {
    case 3:
    case 5:
    case 11:
        return 4;
    case 12:
    case 13:
    case 15:
        return 8;
    case 6:
        return 65;
    default:
        return 0;
    }
}

// The first byte is the app and the last two are a little-endian number: bytes 255, 3, 16, 0 give
// app 255, then 3, then 16.
Register AddressAt(const uint8_t* p)
{
    Register r{p[0], p[1], U16(p + 2)};
    return r;
}

}  // namespace

bool CiecApp::StartRouter()
{
    // An existing router is kept, so a repeated call only sets the timeout and the ready flag
    // again.
    if (!m_router) {
        const std::string endpoint = OSAL_messaging::OSAL_loopbackEndpoint(RouterPort(m_cfg.resourceNumber));
        try {
            m_router.reset(OSAL_messaging::OSAL_MessageApi::CreateRouterWith(endpoint.c_str(), kIecContextName));
        } catch (const std::exception& e) {
            ReportResourceException(&e, "Error creating new Router at %s", endpoint.c_str());
            Count(3);
        }
        if (!m_router) {
            m_routerReady.store(false);
            Count(3);
            return false;
        }
    }
    m_router->setReceiveTimeout(kReceiveTimeoutMs);
    m_routerReady.store(true);
    Count(2);
    return true;
}

bool CiecApp::StopRouter()
{
    if (!m_router)
        return true;
    m_router->close();
    m_router.reset();
    m_routerReady.store(false);
    return true;
}

// Returns the reply bytes after the echoed 20, or 0 for an unserved request. App 255 must already
// be replaced in the addresses, which ServeRegisterPayload does.
uint32_t CiecApp::ServeRegisterRead(const uint8_t* request, uint8_t* reply, uint32_t received)
{
    const uint8_t type = request[8];
    const uint32_t n = U16(request + 10);
    if (n == 0)
        return 0;
    // The value size sets how many registers fit one reply: 5120 of 4 bytes, 2560 of 8 bytes or
    // 315 strings of 65 bytes. A larger count is refused whole, not cut.
    const uint32_t size = ValueSize(type);
    // The addresses within the bytes received and the message; the values
    // within the reply's room.
    if (kData + 4ull * n > received || 4ull * n > kRoom || static_cast<uint64_t>(size) * n > kRoom)
        return 0;
    // A type that is not served still gets a reply of full form, with a payload of 40, after one
    // log line per address.
    if (size == 0) {
        for (uint32_t i = 0; i < n; ++i)
            PrintDebugString("Resource %d: unexpected Register Get for type=%d", m_cfg.resourceNumber, type);
        return 20;
    }
    uint8_t* out = reply + kData;
    // Values are packed without gaps in the order of the addresses, so the reader finds value i at
    // i times the value size.
    for (uint32_t i = 0; i < n; ++i, out += size) {
        const Register r = AddressAt(request + kData + 4 * i);
        switch (type) {
        case 3: {
            const int32_t v = GetRegI32(&r);
            std::memcpy(out, &v, 4);
            break;
        }
        case 5: {
            const float v = GetRegFloat(&r);
            std::memcpy(out, &v, 4);
            break;
        }
        case 11: {
            const uint32_t v = GetRegU32(&r);
            std::memcpy(out, &v, 4);
            break;
        }
        case 12: {
            const int64_t v = GetRegI64(&r);
            std::memcpy(out, &v, 8);
            break;
        }
        case 13: {
            const uint64_t v = GetRegU64(&r);
            std::memcpy(out, &v, 8);
            break;
        }
        case 15: {
            const double v = GetRegDouble(&r);
            std::memcpy(out, &v, 8);
            break;
        }
        // Only type 6, the string, arrives here, since types without a size have returned above.
        default: {
            char text[65] = {};
            GetRegString(&r, text);
            std::memcpy(out, text, 65);
            break;
        }
        }
    }
    // The 4 counts the bytes between the echo and the values. Three doubles give 4 + 24 = 28, a
    // payload of 48.
    return 4 + size * n;
}

uint32_t CiecApp::ServeRegisterWrite(const uint8_t* request, uint8_t*, uint32_t received)
{
    const uint8_t type = request[8];
    const uint32_t n = U16(request + 10);
    // The count is tested first, so the product that follows stays small. A count of 0 passes and
    // is answered as served, unlike in a read.
    if (n > kRoom / kWriteEntry || kData + kWriteEntry * n > received)
        return 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = request + kData + kWriteEntry * i;
        Register r = AddressAt(e);
        // Writes resolve app 255 here, entry by entry; for reads it is done before
        // ServeRegisterRead is called.
        if (r.app == 255)
            r.app = m_appNo;
        const uint8_t* v = e + kWriteValue;
        switch (type) {
        case 3: {
            int32_t x;
            std::memcpy(&x, v, 4);
            SetRegI32(&r, x);
            break;
        }
        case 5: {
            float x;
            std::memcpy(&x, v, 4);
            SetRegFloat(&r, x);
            break;
        }
        case 11: {
            uint32_t x;
            std::memcpy(&x, v, 4);
            SetRegU32(&r, x);
            break;
        }
        case 12: {
            int64_t x;
            std::memcpy(&x, v, 8);
            SetRegI64(&r, x);
            break;
        }
        case 13: {
            uint64_t x;
            std::memcpy(&x, v, 8);
            SetRegU64(&r, x);
            break;
        }
        case 15: {
            double x;
            std::memcpy(&x, v, 8);
            SetRegDouble(&r, x);
            break;
        }
        case 6: {
            char text[65] = {};
            std::memcpy(text, v, 64);
            SetRegString(&r, text);
            break;
        }
        // An unknown type stores nothing, but the reply is the same as for a stored value, so the
        // log line is the only trace.
        default:
            PrintDebugString("Resource %d: unrecognized value type for set request: %d", m_cfg.resourceNumber, type);
            break;
        }
    }
    return 20;
}

uint32_t CiecApp::ServeRegisterPayload(uint8_t* req, uint32_t received, uint8_t* rep)
{
    // Both buffers hold the whole payload (the request zero-filled past the
    // bytes received).
    std::memcpy(rep, req, kEcho);
    // The echo is already in the reply at this point, so a request too short for its fixed fields
    // still gets an answer that can be matched to it.
    if (received < kData)
        return 0;
    const uint32_t op = U32(req + 4);
    const uint32_t n = U16(req + 10);
    uint32_t size = 0;
    TimingEntry* entry = nullptr;
    if (op == 1) {
        entry = m_timing[0].get();
        entry->Start();
        // A stopped app leaves the size at 0: the request is answered unserved and counted as an
        // error of its timing entry.
        if (!IsStopped())
            size = ServeRegisterWrite(req, rep, received);
    } else if (op == 0) {
        entry = m_timing[1].get();
        entry->Start();
        // The loop ends at the count, at the bytes received or at the end of the data area,
        // because the count has not been checked yet.
        if (!IsStopped()) {
            // App 255 is this app.
            for (uint32_t i = 0; i < n && kData + 4 * (i + 1) <= received && 4 * (i + 1) <= kRoom; ++i)
                if (req[kData + 4 * i] == 255)
                    req[kData + 4 * i] = m_appNo;
            size = ServeRegisterRead(req, rep, received);
        }
    }
    if (entry != nullptr) {
        if (size != 0)
            entry->EndCount(n);
        else
            entry->CountError();
    }
    return size;
}

bool CiecApp::ServeRegisterRequest()
{
    OSAL_messaging::OSAL_SimpleMessageContent request(kHeader + kPayload), reply(kHeader + kPayload);
    if (!m_router || !m_resourceActive.load() || !m_routerReady.load()) {
        if (m_dispatcher)
            Count(12);
        return false;
    }
    // Entry 7 times the request from receive to reply, entry 8 the sending alone.
    TimingEntry& whole = *m_timing[7];
    whole.Start();
    OSAL_messaging::OSAL_Client client;
    const int got = m_router->receive(client, request);
    // Nothing received returns without counting an error; a message of 1 to 11 bytes or a negative
    // result counts as one and gets no reply.
    if (got <= 11) {
        if (got == 0)
            return false;
        whole.CountError();
        PrintDebugString("Unexpected return value for register request read: %d", got);
        return false;
    }
    Count(8);
    AdvanceActivityAnnunciator();
    uint8_t* rep = reply.data();
    rep[0] = 1;
    rep[1] = ixl::kRegisterDomain;
    const uint32_t n = U16(request.data() + kHeader + 10);
    const uint32_t size =
        ServeRegisterPayload(request.data() + kHeader, static_cast<uint32_t>(got) - kHeader, rep + kHeader);
    // Two floats give a size of 4 + 8 = 12 and a payload of 32. This length goes into the header
    // at byte 4, and the message size is cut to match, so the unused rest of the buffer is not
    // sent.
    const uint32_t payload = static_cast<uint32_t>(kEcho + size);
    PutU32(rep + 4, payload);
    reply.setReceivedSize(kHeader + payload);
    TimingEntry& send = *m_timing[8];
    send.Start();
    if (m_router->sendTo(client, reply) != 0) {
        Count(10);
        send.EndCount(n);
        whole.End();
        return true;
    }
    Count(11);
    send.CountError();
    return false;
}

void CiecApp::processRegisterRequests()
{
    IECWorkerThread& w = *m_requester;
    w.SetPriority(21);
    while (!w.IsExitRequested()) {
        try {
            // A failed start is tried again after a pause for as long as the thread runs, so a
            // port that is taken for a while does not end the service.
            if (!m_router && !StartRouter()) {
                PrintDebugString("Resource %d: processRegisterRequests cannot create router to process register "
                                 "requests",
                                 m_cfg.resourceNumber);
                SetStatusText("cannot create router to process register requests");
                w.DelayFor(1000);
                continue;
            }
            if (!m_resourceActive.load()) {
                w.DelayFor(1000);
                continue;
            }
            // Short slices: an exit request is seen soon.
            if (!OSAL_messaging::OSAL_ipc::waitReadable(m_router.get(), kWaitSliceMs))
                continue;
            m_timing[2]->Start();
            // Only a request that was answered ends the timing. After anything else the loop
            // pauses, so a persistent failure does not spin.
            if (!ServeRegisterRequest())
                w.DelayFor(500);
            else
                m_timing[2]->End();
        } catch (const std::exception& e) {
            m_timing[2]->CountError();
            ReportResourceException(&e, "processMessageQueue router exception");
        } catch (...) {
            m_timing[2]->CountError();
            ReportResourceException(nullptr, "processMessageQueue router unknown exception");
        }
    }
    // The router is closed on the thread that used it, after the last request is finished.
    StopRouter();
}

// Thread entry; arg is the app, whose m_requester must be set before this runs. Exit comes last,
// once the loop has ended and the router is closed.
uint32_t CiecApp::RequesterMain(void* arg)
{
    auto* app = static_cast<CiecApp*>(arg);
    app->m_requester->ResetFlags();
    app->processRegisterRequests();
    app->m_requester->Exit();
    return 0;
}
