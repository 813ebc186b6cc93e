/*
 * Carries requests and replies over loopback TCP with libzmq: a requester sends and waits for the
 * answer, and a router receives a message with its sender's identity and envelope so that the
 * reply finds its way back. A named context must exist before a socket can be created in it.
 * Contexts count their sockets, so a deleted one lives on until the last of them closes. One mutex
 * guards the context registry and the counts, another the map from socket to context; they are not
 * held together. Payloads pass through a content buffer whose capacity limits what is kept.
 */
#include "osal/Messaging.h"

#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>

#include "osal/osal_debug.h"
#include "osal/osal_root.h"

// libzmq is not built with the thread sanitizer: it hands message buffers
// between its I/O threads and ours through atomics the sanitizer cannot
// see, so every such hand-over would be reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libzmq.so\n";
}
#endif

namespace OSAL_messaging {
namespace {

// The count and the flag are guarded by the registry mutex. Once deleted, a context is reachable
// only through its sockets' entries in owners().
struct Context {
    void* ctx = nullptr;
    int sockets = 0;
    bool deleted = false;  // no longer found by name; ends with its last socket
};

struct Contexts {
    std::mutex m;
    std::map<std::string, Context*> byName;
};

// Built on first use, so it is ready even for callers that run during static initialisation.
Contexts& contexts()
{
    static Contexts c;
    return c;
}

// The context's owner lock must be held.
void endIfUnused(Context* c)
{
    // zmq_ctx_term waits for open sockets, so it may run only at count 0; otherwise it would block
    // with the registry locked.
    if (c->deleted && c->sockets == 0) {
        zmq_ctx_term(c->ctx);
        delete c;
    }
}

// Opens a socket of a named context and counts it; null when the context is missing.
void* openSocket(const char* context, int type, Context** owner)
{
    if (context == nullptr)
        return nullptr;
    Contexts& all = contexts();
    // Held from the lookup to the count, so the context cannot be ended in between.
    std::lock_guard<std::mutex> g(all.m);
    auto it = all.byName.find(context);
    if (it == all.byName.end())
        return nullptr;
    void* s = zmq_socket(it->second->ctx, type);
    if (s == nullptr)
        return nullptr;
    // Unsent messages are dropped at close; otherwise ending the context could wait for a peer
    // that does not read.
    const int linger = 0;
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    ++it->second->sockets;
    *owner = it->second;
    return s;
}

// The socket is closed before the count drops, because endIfUnused may terminate the context. That
// may also free owner, so it must not be used after this call.
void closeSocket(void* s, Context* owner)
{
    Contexts& all = contexts();
    std::lock_guard<std::mutex> g(all.m);
    zmq_close(s);
    --owner->sockets;
    endIfUnused(owner);
}

// Sockets remember their context for the close.
std::mutex g_ownerMutex;
// The context name would not do for this: after a delete it finds nothing, or a newer context of
// the same name.
std::map<void*, Context*>& owners()
{
    static std::map<void*, Context*> m;
    return m;
}

// Only loopback endpoints are accepted: the layer never listens on the network.
bool isLoopbackTcp(const char* endpoint)
{
    // The 16 characters compared include the colon before the port. The port itself is left for
    // bind or connect to judge, and "localhost" is refused.
    return endpoint != nullptr && std::strncmp(endpoint, "tcp://127.0.0.1:", 16) == 0;
}

// Receives one frame into content (bounded by its capacity); the frame size or -1.
int receiveFrame(void* socket, zmq_msg_t* msg)
{
    // On success the caller must close msg; on failure it is already closed here.
    zmq_msg_init(msg);
    const int n = zmq_msg_recv(msg, socket, 0);
    if (n < 0) {
        // Closing the message may change errno, which callers compare with EAGAIN to recognise a
        // timeout.
        const int e = errno;
        zmq_msg_close(msg);
        errno = e;
    }
    return n;
}

// Tells about the frame received last, so it has to be asked before the next receive. A failed
// query counts as no more frames.
bool moreFrames(void* socket)
{
    int more = 0;
    size_t len = sizeof more;
    return zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more != 0;
}

// Discards the rest of the current message so that the next receive starts at a new one.
void drain(void* socket)
{
    while (moreFrames(socket)) {
        zmq_msg_t m;
        if (receiveFrame(socket, &m) < 0)
            return;
        zmq_msg_close(&m);
    }
}

// Copies a frame into content: missing bytes 0, bytes past the capacity dropped.
int store(zmq_msg_t* msg, OSAL_SimpleMessageContent& content)
{
    // Takes over msg and closes it. The result is the number of bytes kept, so a cut frame does
    // not show: 300 bytes into a capacity of 256 answer 256.
    const size_t size = zmq_msg_size(msg);
    const size_t n = size < content.capacity() ? size : content.capacity();
    content.clear();
    if (n > 0)
        std::memcpy(content.data(), zmq_msg_data(msg), n);
    content.setReceivedSize(n);
    zmq_msg_close(msg);
    return static_cast<int>(n);
}

}  // namespace

// ---- Content ----------------------------------------------------------------------------------

OSAL_SimpleMessageContent::OSAL_SimpleMessageContent(size_t capacity)
{
    // A failed allocation is not reported here; it shows only as a capacity below the one asked
    // for.
    needSize(capacity);
}

bool OSAL_SimpleMessageContent::needSize(size_t n)
{
    // The buffer only grows. Growing keeps the old bytes and zeroes the new ones, but may move the
    // storage, so earlier pointers into it become stale.
    if (n <= m_bytes.size())
        return true;
    try {
        m_bytes.resize(n, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void OSAL_SimpleMessageContent::setReceivedSize(size_t n)
{
    m_used = n < m_bytes.size() ? n : m_bytes.size();
}

void OSAL_SimpleMessageContent::clear()
{
    // Wipes the whole buffer, not just the used part, so nothing of a longer earlier message
    // remains behind a shorter one.
    std::memset(m_bytes.data(), 0, m_bytes.size());
    m_used = 0;
}

// ---- Sockets ----------------------------------------------------------------------------------

OSAL_Messaging::OSAL_Messaging(void* socket, std::string endpoint, std::string context)
    : m_socket(socket), m_endpoint(std::move(endpoint)), m_context(std::move(context))
{
}

OSAL_Messaging::~OSAL_Messaging()
{
    close();
}

// Sets the send timeout as well. If the second option fails, the first stays changed although the
// answer is false.
bool OSAL_Messaging::setReceiveTimeout(int ms)
{
    if (m_socket == nullptr)
        return false;
    return zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &ms, sizeof ms) == 0 &&
           zmq_setsockopt(m_socket, ZMQ_SNDTIMEO, &ms, sizeof ms) == 0;
}

// Can be called again without effect. libzmq sockets may not be shared between threads, so close
// from the thread that uses the socket or after it has stopped.
void OSAL_Messaging::close()
{
    if (m_socket == nullptr)
        return;
    Context* owner = nullptr;
    {
        std::lock_guard<std::mutex> g(g_ownerMutex);
        auto it = owners().find(m_socket);
        if (it != owners().end()) {
            owner = it->second;
            // The entry goes before the socket is closed, since a new socket could get the same
            // address and its entry would then be mixed up with this one.
            owners().erase(it);
        }
    }
    if (owner != nullptr)
        closeSocket(m_socket, owner);
    else
        zmq_close(m_socket);
    m_socket = nullptr;
}

void OSAL_Messaging::trace(const char* what, int bytes) const
{
    if (m_verbose)
        PrintDebugString("Messaging: %s %s %d bytes", m_endpoint.c_str(), what, bytes);
}

// Answers the payload bytes kept, 0 on a timeout and -1 on an error or a malformed message. An
// empty payload also gives 0.
int OSAL_Router::receive(OSAL_Client& client, OSAL_SimpleMessageContent& content)
{
    if (m_socket == nullptr)
        return -1;
    zmq_msg_t frame;
    if (receiveFrame(m_socket, &frame) < 0)
        return errno == EAGAIN ? 0 : -1;
    // A ROUTER socket puts the sender's identity in front of each message; sendTo needs it to
    // address the reply.
    client.m_identity.assign(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    client.m_envelope.clear();
    zmq_msg_close(&frame);
    // The payload is the last frame; a peer's envelope has a few short frames.
    constexpr size_t kMaxEnvelope = 4;
    for (;;) {
        if (!moreFrames(m_socket))
            return -1;
        if (receiveFrame(m_socket, &frame) < 0)
            return -1;
        // The last frame leaves the loop still open, and store closes it. A correlating REQ peer
        // sends a request id and an empty delimiter before its payload, so its envelope holds two
        // frames.
        if (!moreFrames(m_socket))
            break;
        // Four envelope frames are accepted when the payload follows; a fifth makes the message
        // invalid.
        if (client.m_envelope.size() == kMaxEnvelope) {
            zmq_msg_close(&frame);
            drain(m_socket);
            return -1;
        }
        client.m_envelope.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
        zmq_msg_close(&frame);
    }
    const int n = store(&frame, content);
    trace("received", n);
    return n;
}

int OSAL_Router::sendTo(const OSAL_Client& client, const OSAL_SimpleMessageContent& content)
{
    if (m_socket == nullptr || client.empty())
        return 0;
    // With ZMQ_ROUTER_MANDATORY a peer that is gone makes this first send fail.
    if (zmq_send(m_socket, client.m_identity.data(), client.m_identity.size(), ZMQ_SNDMORE) < 0)
        return 0;
    // The envelope goes back unchanged and in order, because a REQ peer matches the reply by it.
    for (const std::string& f : client.m_envelope)
        if (zmq_send(m_socket, f.data(), f.size(), ZMQ_SNDMORE) < 0)
            return 0;
    // The used size is sent, not the capacity, so it must have been set beforehand.
    const int n = zmq_send(m_socket, content.data(), content.receivedSize(), 0);
    trace("sent", n);
    return n < 0 ? 0 : 1;
}

// Sends on each call and does not touch m_awaiting. A timeout gives -1 with errno EAGAIN.
int OSAL_Requester::request(const OSAL_SimpleMessageContent& out, OSAL_SimpleMessageContent& reply)
{
    if (m_socket == nullptr)
        return -1;
    if (zmq_send(m_socket, out.data(), out.receivedSize(), 0) < 0)
        return -1;
    trace("sent", static_cast<int>(out.receivedSize()));
    zmq_msg_t msg;
    if (receiveFrame(m_socket, &msg) < 0)
        return -1;
    const bool extra = moreFrames(m_socket);
    const int n = store(&msg, reply);
    // Only single-frame replies are valid. By now the first frame has already overwritten the
    // buffer.
    if (extra) {
        drain(m_socket);
        return -1;
    }
    trace("received", n);
    return n;
}

// Uses one buffer for both directions and can be resumed: after a timeout m_awaiting stays set, so
// the next call skips the send and only waits on for the reply. What message holds in that call is
// not sent.
int OSAL_Requester::request(OSAL_SimpleMessageContent& message)
{
    m_readAgain = false;
    if (m_socket == nullptr) {
        m_readAgain = true;
        return -1;
    }
    if (!m_awaiting) {
        if (zmq_send(m_socket, message.data(), message.receivedSize(), 0) < 0) {
            m_readAgain = errno == ETERM || errno == ENOTSOCK;
            return -1;
        }
        trace("sent", static_cast<int>(message.receivedSize()));
        m_awaiting = true;
    }
    zmq_msg_t msg;
    if (receiveFrame(m_socket, &msg) < 0) {
        const int e = errno;
        // Set when the context has ended or the socket is gone, not on a timeout.
        m_readAgain = e == ETERM || e == ENOTSOCK;
        // After any error but a timeout no reply is expected any more, so the next call sends
        // anew.
        if (e != EAGAIN)
            m_awaiting = false;
        errno = e;
        return -1;
    }
    m_awaiting = false;
    const bool extra = moreFrames(m_socket);
    const int n = store(&msg, message);
    if (extra) {
        drain(m_socket);
        return -1;
    }
    trace("received", n);
    return n;
}

// -1 is ambiguous: it means failure, but for these options also a wait without limit.
int OSAL_Requester::intOption(int option) const
{
    int v = -1;
    size_t len = sizeof v;
    if (m_socket == nullptr || zmq_getsockopt(m_socket, option, &v, &len) != 0)
        return -1;
    return v;
}

bool OSAL_Requester::setSendTimeout(int ms)
{
    return m_socket != nullptr && zmq_setsockopt(m_socket, ZMQ_SNDTIMEO, &ms, sizeof ms) == 0;
}

bool OSAL_Requester::setRecvTimeout(int ms)
{
    return m_socket != nullptr && zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &ms, sizeof ms) == 0;
}

// Replaces the linger of 0 set at creation. With a longer one, ending the context may wait for
// unsent messages while the registry is locked.
bool OSAL_Requester::setLingerTimeout(int ms)
{
    return m_socket != nullptr && zmq_setsockopt(m_socket, ZMQ_LINGER, &ms, sizeof ms) == 0;
}

int OSAL_Requester::sendTimeout() const { return intOption(ZMQ_SNDTIMEO); }
int OSAL_Requester::recvTimeout() const { return intOption(ZMQ_RCVTIMEO); }
int OSAL_Requester::lingerTimeout() const { return intOption(ZMQ_LINGER); }

// ---- Domain messages --------------------------------------------------------------------------

OSAL_DomainMessageBase::OSAL_DomainMessageBase(uint8_t domain, size_t payloadSize)
    : m_content(payloadSize + kHeaderSize), m_payloadSize(payloadSize)
{
    // The capacity shows whether the allocation succeeded, and the length field has only 32 bits.
    m_ok = m_content.capacity() >= payloadSize + kHeaderSize && payloadSize <= 0xFFFFFFFFu;
    if (!m_ok)
        return;
    uint8_t* b = m_content.data();
    b[0] = 1;
    b[1] = domain;
    // The length goes out low byte first, whatever the machine's byte order: 300 (0x12C) gives 2C
    // 01 00 00 in bytes 4 to 7. It counts the payload without the header.
    for (int i = 0; i < 4; ++i)
        b[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(payloadSize) >> (8 * i));
    m_content.setReceivedSize(payloadSize + kHeaderSize);
}

// ---- Contexts and creation --------------------------------------------------------------------

bool OSAL_MessageApi::CreateSharedContext(const char* name, int ioThreads)
{
    if (name == nullptr || *name == 0)
        return false;
    Contexts& all = contexts();
    std::lock_guard<std::mutex> g(all.m);
    // An existing context counts as success and keeps its own thread count; ioThreads is then
    // ignored.
    if (all.byName.count(name) != 0)
        return true;
    void* ctx = zmq_ctx_new();
    if (ctx == nullptr)
        return false;
    // Has to come before the first socket, which starts the I/O threads. Zero or less becomes 1.
    zmq_ctx_set(ctx, ZMQ_IO_THREADS, ioThreads > 0 ? ioThreads : 1);
    auto* c = new (std::nothrow) Context;
    if (c == nullptr) {
        zmq_ctx_term(ctx);
        return false;
    }
    c->ctx = ctx;
    all.byName[name] = c;
    return true;
}

bool OSAL_MessageApi::DeleteSharedContext(const char* name)
{
    if (name == nullptr)
        return false;
    Contexts& all = contexts();
    std::lock_guard<std::mutex> g(all.m);
    auto it = all.byName.find(name);
    if (it == all.byName.end())
        return false;
    Context* c = it->second;
    // From here the name is free, so a new context can take it while sockets of the old one are
    // still open.
    all.byName.erase(it);
    c->deleted = true;
    // Blocking calls on sockets still open return at once.
    zmq_ctx_shutdown(c->ctx);
    endIfUnused(c);
    return true;
}

bool OSAL_MessageApi::HasSharedContext(const char* name)
{
    Contexts& all = contexts();
    std::lock_guard<std::mutex> g(all.m);
    return name != nullptr && all.byName.count(name) != 0;
}

// The caller owns the result and must delete it before or after the context is deleted; either
// order works. Null covers all failures alike.
OSAL_Requester* OSAL_MessageApi::CreateRequesterWith(const char* endpoint, const char* context)
{
    if (!isLoopbackTcp(endpoint))
        return nullptr;
    Context* owner = nullptr;
    void* s = openSocket(context, ZMQ_REQ, &owner);
    if (s == nullptr)
        return nullptr;
    // A reply that never came must not block the next request.
    const int on = 1;
    zmq_setsockopt(s, ZMQ_REQ_RELAXED, &on, sizeof on);
    // Matches replies to requests by an id, so a late answer to an abandoned request is dropped
    // instead of being taken for the current one.
    zmq_setsockopt(s, ZMQ_REQ_CORRELATE, &on, sizeof on);
    const int ms = 1000;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &ms, sizeof ms);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &ms, sizeof ms);
    // Connecting succeeds even when nobody listens yet; a missing peer shows only as a timeout in
    // request.
    if (zmq_connect(s, endpoint) != 0) {
        closeSocket(s, owner);
        return nullptr;
    }
    auto* r = new (std::nothrow) OSAL_Requester(s, endpoint, context);
    if (r == nullptr) {
        closeSocket(s, owner);
        return nullptr;
    }
    // Registered last, so the failure paths above close the socket directly with owner.
    std::lock_guard<std::mutex> g(g_ownerMutex);
    owners()[s] = owner;
    return r;
}

OSAL_Router* OSAL_MessageApi::CreateRouterWith(const char* endpoint, const char* context)
{
    if (!isLoopbackTcp(endpoint))
        return nullptr;
    Context* owner = nullptr;
    void* s = openSocket(context, ZMQ_ROUTER, &owner);
    if (s == nullptr)
        return nullptr;
    // A reply to a peer that has gone fails instead of vanishing.
    const int on = 1;
    zmq_setsockopt(s, ZMQ_ROUTER_MANDATORY, &on, sizeof on);
    // Only sending gets a limit here; receive waits without end until setReceiveTimeout is called.
    const int ms = 1000;
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &ms, sizeof ms);
    // Unlike connect, this fails at once when the port is already taken.
    if (zmq_bind(s, endpoint) != 0) {
        closeSocket(s, owner);
        return nullptr;
    }
    auto* r = new (std::nothrow) OSAL_Router(s, endpoint, context);
    if (r == nullptr) {
        closeSocket(s, owner);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_ownerMutex);
    owners()[s] = owner;
    return r;
}

// ---- Wait set ---------------------------------------------------------------------------------

void OSAL_ipc::add(const OSAL_Messaging* socket)
{
    // The pointer is not owned, so the socket object must be removed before it is destroyed. The
    // order of adding gives the index that wait answers.
    if (socket != nullptr)
        m_sockets.push_back(socket);
}

void OSAL_ipc::remove(const OSAL_Messaging* socket)
{
    for (auto it = m_sockets.begin(); it != m_sockets.end(); ++it) {
        if (*it == socket) {
            // Later sockets move down by one: after removing the first of three, the second
            // answers index 0.
            m_sockets.erase(it);
            return;
        }
    }
}

// Answers the index of a readable socket, -1 on a timeout or an interrupting signal, and -2 when
// the set is empty, a socket is closed or polling fails.
int OSAL_ipc::wait(int timeoutMs) const
{
    std::vector<zmq_pollitem_t> items;
    for (const OSAL_Messaging* s : m_sockets) {
        if (s->socket() == nullptr)
            return -2;
        items.push_back({s->socket(), 0, ZMQ_POLLIN, 0});
    }
    if (items.empty())
        return -2;
    const int r = zmq_poll(items.data(), static_cast<int>(items.size()), timeoutMs);
    if (r < 0)
        return errno == EINTR ? -1 : -2;
    // The lowest index wins when several are readable, so the order of adding is also a priority.
    for (size_t i = 0; i < items.size(); ++i) {
        if ((items[i].revents & ZMQ_POLLIN) != 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool OSAL_ipc::waitReadable(const OSAL_Messaging* socket, int timeoutMs)
{
    OSAL_ipc one;
    one.add(socket);
    // A null socket leaves the set empty, so it answers false, as do timeouts and errors.
    return one.wait(timeoutMs) == 0;
}

// ---- Ports ------------------------------------------------------------------------------------

int OSAL_messagingPort(int port)
{
    std::ifstream in(OSAL_devPath("messaging/port_offset"));
    long offset = 0;
    if (in && (in >> offset)) {
        const long moved = static_cast<long>(port) + offset;
        // A result outside the valid range drops the offset: with 100, port 5000 becomes 5100;
        // with 61000 it would be 66000, so 5000 stays. A missing or unreadable file also leaves
        // the port as it is.
        if (moved >= 1 && moved <= 65535)
            return static_cast<int>(moved);
    }
    return port;
}

// Both ends should build their endpoint here, so that the same offset applies to bind and connect.
std::string OSAL_loopbackEndpoint(int port)
{
    return "tcp://127.0.0.1:" + std::to_string(OSAL_messagingPort(port));
}

}  // namespace OSAL_messaging
