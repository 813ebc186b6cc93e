/*
 * Carries a port's byte stream over sockets: a client that connects when it is first used, a
 * server that parks many accepted connections and hands one at a time to the protocol, and a
 * listener on a Bluetooth channel. Written bytes collect in a transmit buffer tagged with the
 * connection they belong to, and go out when it fills, before a blocking read or at a purge. Reads
 * take what the connection has buffered first, then the socket. The current connection is a shared
 * pointer guarded by its own lock, so one thread can close the port while another finishes a call.
 * Long waits run in slices and watch a wake descriptor, so an abort ends them early. A server must
 * be opened before SetPower(true) can take a connection; SetPower(false) parks it again.
 */
#include "qxPort/qxTcpPort.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "osal/osal_debug.h"
#include "osal/osal_sync.h"
#include "osal/osal_system.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"

namespace {

// The address-lookup lock shared by all TCP ports, alive while any exists.
std::mutex g_layerMutex;
// Counts the CTcpPort objects alive, guarded by g_layerMutex. The first one creates the lookup
// lock and the last one deletes it, so a port that exists may use the lock without holding
// g_layerMutex during a slow lookup.
uint32_t g_tcpPorts = 0;
bool g_lookupReady = false;
OSAL_CRITICAL_SECTION g_lookupLock;

// Idle time of a row let in while the regular list is full. It is far below the 2000 ms floor of
// SetConnectionTimeout, so such rows free their descriptors soon.
constexpr uint32_t kShortTermIdleMs = 500;
// A parked connection whose peer vanished (no FIN, no RST: a link or a
// host gone) is found by keepalive probes after a minute of silence and
// given up when they stay unanswered, or when sent data stays unacknowledged
// as long: about two minutes rather than the system's two hours.
constexpr int kKeepIdleS = 60;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepProbes = 5;
// The same span as the probes take: 60 + 10 * 5 = 110 seconds, so 110000 ms. It is unsigned
// because TCP_USER_TIMEOUT takes an unsigned count of milliseconds.
constexpr unsigned kPeerGoneMs = (kKeepIdleS + kKeepIntervalS * kKeepProbes) * 1000u;
constexpr uint32_t kDrainLimitMs = 1000;      // a peer that keeps sending cannot hold a close
constexpr uint32_t kDrainLimitBytes = 65536;
// What a close on the serving path reads of a peer's input at most.
constexpr uint32_t kDrainQuickBytes = 8192;
// Long waits are cut into slices so an abort is seen soon.
constexpr uint32_t kWaitSliceMs = 200;
// How long a client waits for a connection to be accepted.
constexpr uint32_t kConnectLimitMs = 10000;

uint32_t slice(uint32_t ms) { return ms < kWaitSliceMs ? ms : kWaitSliceMs; }

bool exiting() { return AppExiting.load() != 0; }

// Time left of a limit that began at startMs, stopping at 0 so the subtraction cannot wrap: with a
// limit of 1000, 400 ms elapsed gives 600 and 1200 ms elapsed gives 0. Callers treat 0 as the end
// of the wait.
uint32_t remainingMs(uint32_t startMs, uint32_t limitMs)
{
    uint32_t el = OSAL_DeltaTime(startMs);
    return el >= limitMs ? 0 : limitMs - el;
}

// Decimal number of the whole text; false for anything else.
bool parseDecimal(const std::string& t, uint32_t max, uint32_t* out)
{
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum below, so the
    // range test after the loop sees the true value. Leading zeros count towards the ten.
    if (t.empty() || t.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Copies at most max characters and stops at a terminator, so it does not read beyond max when
// there is none. Null gives an empty text. Building the string can throw, which is why the Open
// methods call it inside a try.
std::string boundedText(const char* text, size_t max)
{
    if (!text)
        return {};
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return std::string(text, n);
}

void setLinger(int fd, bool on, int seconds)
{
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    OSAL_setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Set on accepted sockets. The user time-out covers unacknowledged output, a case the idle probes
// do not handle by themselves. Results are not checked: an option the system refuses leaves its
// default in force and the connection is still used.
void KeepWatch(int fd)
{
    const int on = 1;
    OSAL_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    OSAL_setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    OSAL_setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    OSAL_setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    OSAL_setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kPeerGoneMs, sizeof kPeerGoneMs);
}

// Bluetooth RFCOMM address: family 31, device address (any), channel.
struct RfcommAddress {
    uint16_t family;
    uint8_t device[6];
    uint8_t channel;
    // The named fields take 9 bytes and the 16-bit family would round the size up to 10 anyway.
    // Naming the last byte lets value initialization set it to zero before the structure goes to
    // the system.
    uint8_t pad;
};
static_assert(sizeof(RfcommAddress) == 10, "RFCOMM address is 10 bytes");
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;

}  // namespace

// ---- CTcpPort -------------------------------------------------------------------

CTcpPort::Socket::~Socket()
{
    // Runs when the last shared pointer goes. A thread still inside a read or send keeps its own
    // pointer, so the descriptor number cannot be reused for another connection under it.
    if (s.fd >= 0)
        OSAL_closesocket(s.fd);
}

// May give fewer than n bytes, and 0 when nothing is buffered. The caller fetches the rest from
// the socket, which keeps the stream in order because buffered bytes came first.
uint32_t CTcpPort::Socket::TakeBuffered(uint8_t* buf, uint32_t n)
{
    const uint32_t k = std::min(n, Buffered());
    if (k == 0)
        return 0;
    std::memcpy(buf, in.data() + inHead, k);
    DropBuffered(k);
    return k;
}

// Records the last traffic on the connection. Place compares this stamp when it looks for the
// connection that has been idle longest.
void CTcpPort::Socket::Touch() { lastActive.store(OSAL_get_time_ms()); }

void CTcpPort::Socket::DropBuffered(uint32_t n)
{
    // Taking bytes moves inHead forward instead of shifting the data. With 12 bytes buffered from
    // position 0, dropping 8 leaves inHead at 8 and the last 4 in place. A count beyond what is
    // there is cut to it.
    inHead += std::min(n, Buffered());
    if (inHead == in.size()) {
        in.clear();  // the capacity stays for the next request
        inHead = 0;
    } else {
        // What is left begins the next request.
        since = OSAL_get_time_ms();
    }
}

CTcpPort::CTcpPort()
{
    SetPortType(PortTypeTcpClient);
    for (auto& w : stats_)
        w.store(0);
    std::memset(tx_, 0, sizeof tx_);
    std::lock_guard<std::mutex> g(g_layerMutex);
    if (g_tcpPorts++ == 0) {
        OSAL_criticalsection_initialize(&g_lookupLock);
        g_lookupReady = true;
    }
}

CTcpPort::~CTcpPort()
{
    // The derived destructors have closed their own sockets by now. This call deals with what the
    // base still holds, and it comes before the count drops so the port is done with its sockets
    // when the lookup lock may go.
    CTcpPort::Close();
    std::lock_guard<std::mutex> g(g_layerMutex);
    if (--g_tcpPorts == 0) {
        OSAL_criticalsection_delete(&g_lookupLock);
        g_lookupReady = false;
    }
}

bool CTcpPort::TcpLayerReady()
{
    std::lock_guard<std::mutex> g(g_layerMutex);
    return g_lookupReady;
}

// Takes over fd at once: a failure closes it and returns null, so a caller must not close the
// descriptor itself. The new id lets Write, Flush and ReturnRequestBytes tell this connection from
// an earlier one.
CTcpPort::SocketPtr CTcpPort::MakeSocket(int fd)
{
    try {
        auto s = std::make_shared<Socket>(fd);
        s->id = NewConnectionId();
        s->Touch();
        return s;
    } catch (...) {
        OSAL_closesocket(fd);
        return nullptr;
    }
}

// Returns a counted copy, so the socket stays valid for the caller even if another thread replaces
// or closes it a moment later. Code that loops must ask again to notice such a change.
CTcpPort::SocketPtr CTcpPort::Current()
{
    std::lock_guard<std::mutex> g(sockLock_);
    return current_;
}

void CTcpPort::SetCurrent(SocketPtr s)
{
    std::lock_guard<std::mutex> g(sockLock_);
    current_ = std::move(s);
    // Mirrors the id so GetConnectionId can read it without the lock. 0 stands for no connection.
    currentId_.store(current_ ? current_->id : 0);
}

// Moves the pointer out under the lock, so of two threads closing at the same time one gets the
// socket and the other gets null. That keeps a connection from being shut down twice.
CTcpPort::SocketPtr CTcpPort::TakeCurrent()
{
    std::lock_guard<std::mutex> g(sockLock_);
    SocketPtr s = std::move(current_);
    current_.reset();
    currentId_.store(0);
    return s;
}

uint32_t CTcpPort::GetConnectionId() { return currentId_.load(); }

// linkClosed_ is set by a server's Close and by a client close that finds no connection.
// Configure, a client Open, Connect and a server's take clear it again.
bool CTcpPort::ShouldStop() const { return IsAborted() || exiting() || linkClosed_.load() != 0; }

void CTcpPort::Abort()
{
    // The flag goes up before the lock is taken. AbortFd either has made its descriptor already,
    // and it is signalled here, or makes it later and sees the flag; in both orders the waiting
    // poll wakes.
    CPort::Abort();
    std::lock_guard<std::mutex> g(abortLock_);
    OSAL_wakeDescriptorSignal(abortFd_);
}

int CTcpPort::AbortFd()
{
    std::lock_guard<std::mutex> g(abortLock_);
    if (abortFd_ < 0) {
        abortFd_ = OSAL_wakeDescriptor();
        // An abort that came before the descriptor did not signal it.
        if (IsAborted())
            OSAL_wakeDescriptorSignal(abortFd_);
    }
    return abortFd_;
}

// The next wait makes a new descriptor through AbortFd, which signals it straight away if the port
// is still aborted.
void CTcpPort::DropAbortFd()
{
    std::lock_guard<std::mutex> g(abortLock_);
    if (abortFd_ >= 0)
        OSAL_closesocket(abortFd_);
    abortFd_ = -1;
}

// Polls one socket together with the wake descriptor. A wake alone returns 0, just like a
// time-out, so a caller must test for a stop after a 0 and not take it for silence. Without a wake
// descriptor the socket is polled alone, and the slices limit how late an abort is seen.
int CTcpPort::PollAbortable(pollfd& fd, uint32_t timeoutMs)
{
    const int wake = AbortFd();
    pollfd p[2] = {fd, pollfd{wake, POLLIN, 0}};
    const int pr = OSAL_poll(p, wake >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
    fd.revents = p[0].revents;
    if (pr <= 0)
        return pr;
    return p[0].revents != 0 ? 1 : 0;
}

int CTcpPort::PollAbortable(std::vector<pollfd>& fds, uint32_t timeoutMs)
{
    const int wake = AbortFd();
    if (wake >= 0)
        fds.push_back(pollfd{wake, POLLIN, 0});
    int pr = OSAL_poll(fds.data(), static_cast<uint32_t>(fds.size()), static_cast<int>(timeoutMs));
    if (wake >= 0) {
        // The result counts the caller's own entries. With one socket and the wake descriptor both
        // ready, poll gives 2 and this returns 1; with the wake alone it returns 0. Removing the
        // extra entry keeps the caller's indexes as they were.
        if (pr > 0 && fds.back().revents != 0)
            --pr;
        fds.pop_back();
    }
    return pr;
}

// The line settings mean nothing on a network connection; what is kept is the interface mode and
// the read time-out. Clearing linkClosed_ lets waits run again after a close.
bool CTcpPort::Configure(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t mode, uint32_t timeoutMs)
{
    interfaceMode_.store(mode);
    SetReadTimeout(timeoutMs);
    linkClosed_.store(0);
    return true;
}

// Takes "host/port" or "host:port" and resolves it, but does not connect; the first read or write
// does that through SetPower. The old connection and address go before the text is parsed, so a
// failed open leaves port 0 in addr_, which Connect refuses.
bool CTcpPort::Open(const char* text)
{
    std::string t;
    try {
        SetNameText(text);
        t = boundedText(text, 64);
    } catch (...) {
        return false;
    }
    Close();
    linkClosed_.store(0);
    addr_ = sockaddr_in{};
    // A slash is looked for first and a colon only when there is none. "printer/9100" and
    // "printer:9100" both give the host "printer" and port 9100.
    size_t sep = t.find('/');
    if (sep == std::string::npos)
        sep = t.find(':');
    if (sep == std::string::npos)
        return false;
    uint32_t port = 0;
    if (!parseDecimal(t.substr(sep + 1), 65535, &port) || port == 0)
        return false;
    const std::string host = t.substr(0, sep);
    uint32_t address = 0;
    if (!OSAL_inet_addr(host.c_str(), &address)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        bool found = false;
        // This port keeps the lookup lock alive; a slow lookup holds only it.
        if (!TcpLayerReady())
            return false;
        OSAL_criticalsection_enter(&g_lookupLock);
        if (OSAL_getaddrinfo(host.c_str(), nullptr, &hints, &res) == OSAL_OK && res && res->ai_addr &&
            res->ai_family == AF_INET) {
            // The address is already in network byte order and is copied as it stands, while the
            // port below came from text and needs htons. The first result is the one used.
            address = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
            found = true;
        }
        OSAL_freeaddrinfo(res);
        OSAL_criticalsection_leave(&g_lookupLock);
        if (!found)
            return false;
    }
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(port));
    addr_.sin_addr.s_addr = address;
    return true;
}

bool CTcpPort::IsReady() { return Current() != nullptr; }
bool CTcpPort::IsNetwork() { return true; }

// Values under 500 are raised to 500 and exactly 1000 becomes 900: 200 gives 500, 1000 gives 900
// and 1001 stays 1001. The result also limits how long Flush waits for a peer that takes nothing.
void CTcpPort::SetReadTimeout(uint32_t ms)
{
    uint32_t v = ms < 500 ? 500 : ms;
    if (v == 1000)
        v = 900;
    readTimeout_.store(v);
}

// Has no effect here, since Flush waits by the read time-out.
void CTcpPort::SetWriteTimeout(uint32_t) {}

// Ends the sending side first, then reads off what the peer still sends. Closing a TCP socket with
// unread input makes the system send a reset, which can cost the peer the last answer. The drain
// ends at the peer's close, 50 ms of silence, 1000 ms in total or 65536 bytes.
void CTcpPort::GracefulClose(SocketPtr s)
{
    if (!s)
        return;
    const int fd = s->s.fd;
    OSAL_shutdown(fd, SHUT_WR);
    const uint32_t start = OSAL_get_time_ms();
    uint32_t total = 0;
    char buf[80];
    while (!IsAborted() && !exiting() && total < kDrainLimitBytes && remainingMs(start, kDrainLimitMs)) {
        pollfd p{fd, POLLIN, 0};
        if (OSAL_poll(&p, 1, 50) <= 0)
            break;
        int n = OSAL_recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<uint32_t>(n);
    }
    OSAL_shutdown(fd, SHUT_RD);
    OSAL_sleep(2);
    // Gives up this reference; the descriptor closes here unless another thread still holds the
    // socket.
    s.reset();
}

void CTcpPort::ClientClose()
{
    {
        // From another thread the owner may be sending: then its bytes
        // die with the connection instead of being flushed here.
        std::unique_lock<std::recursive_mutex> g(txLock_, std::try_to_lock);
        if (g.owns_lock())
            Flush();
    }
    SocketPtr s = TakeCurrent();
    if (!s) {
        // With no connection to close there may be a Connect under way in another thread. Its wait
        // loop sees this flag and gives up.
        linkClosed_.store(1);
        return;
    }
    GracefulClose(std::move(s));
}

void CTcpPort::Close()
{
    ClientClose();
    DropAbortFd();
}

int CTcpPort::Flush()
{
    std::lock_guard<std::recursive_mutex> g(txLock_);
    const uint32_t n = pending_;
    // Cleared before anything is sent because the failure paths below call SetPower(false), which
    // can come back into Flush through the recursive lock. The inner call then finds nothing to
    // send and returns. Bytes that fail to go out are not kept for a retry.
    pending_ = 0;
    if (n == 0)
        return 0;
    SocketPtr s = Current();
    if (!s) {
        PrintDebugString("Transmit Buffer has unsent data!");
        return 0;
    }
    if (s->id != txConnection_)
        return 0;  // written for a connection that is gone
    const int fd = s->s.fd;
    uint32_t sent = 0;
    const uint32_t start = OSAL_get_time_ms();
    bool waited = false;
    while (sent < n) {
        int r = OSAL_send(fd, tx_ + sent, n - sent, 0);
        if (r > 0) {
            sent += static_cast<uint32_t>(r);
            if (waited)
                s->Touch();
            else
                s->Touch(start);  // sent at once: the clock read before it will do
            stats_[1].fetch_add(static_cast<uint32_t>(r));
            stats_[2].fetch_add(1);
            continue;
        }
        const int e = OSAL_errno();
        // A result of 0, or an error that means the socket is full, falls through to the wait
        // below. Any other error marks the connection failed and returns the count sent so far,
        // leaving the close to a later call.
        if (r < 0 && e != 0 && e != OSAL_ERR_WOULDBLOCK) {
            QX_LOCATION();
            PrintDebugString("Failed to transmit all bytes %u of %u error %s(%d)", sent, n, OSAL_statusText(e), e);
            s->failed.store(true);
            return static_cast<int>(sent);
        }
        if (ShouldStop()) {
            SetPower(false);
            return 0;
        }
        pollfd p{fd, POLLOUT, 0};
        int pr = 0;
        waited = true;
        // The clock restarts for each wait, so the limit applies to a peer that takes nothing
        // rather than to the whole flush. With a limit of 900 ms, a peer that takes some bytes
        // after 800 ms each time keeps the flush going.
        const uint32_t waitStart = OSAL_get_time_ms();
        const uint32_t limit = readTimeout_.load();
        while (!ShouldStop()) {
            const uint32_t left = remainingMs(waitStart, limit);
            if (left == 0)
                break;
            pr = PollAbortable(p, slice(left));
            if (pr != 0)
                break;
        }
        if (pr == 0 && ShouldStop()) {
            SetPower(false);
            return 0;
        }
        if (pr == 0) {
            // The peer takes nothing for a whole time-out: give it up rather
            // than wait for ever.
            PrintDebugString("Timeout %ums", OSAL_DeltaTime(start));
            // Must come before SetPower(false). On a server that call parks the connection, and
            // Park closes one marked failed instead of keeping it.
            s->failed.store(true);
            SetPower(false);
            return 0;
        }
        if (pr < 0) {
            PrintDebugString("poll returned an error %d", OSAL_errno());
            SetPower(false);
            return 0;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (p.revents & POLLNVAL)
                PrintDebugString("Socket(%d) is invalid", fd);
            s->failed.store(true);
            SetPower(false);
            return 0;
        }
    }
    return static_cast<int>(sent);
}

// Sends the pending output here rather than discarding it, and ignores the flags. Output left with
// no connection to carry it is dropped.
void CTcpPort::Purge(uint32_t)
{
    if (pending_.load() == 0)
        return;  // nothing to send: no lock on the read path
    std::lock_guard<std::recursive_mutex> g(txLock_);
    if (pending_ && !Current()) {
        PrintDebugString("Transmit Buffer has unsent data!");
        pending_ = 0;
        return;
    }
    Flush();
}

// Tries the lock without waiting: a thread in the middle of Flush may hold it for a whole
// time-out, and a server's Close should not wait for that.
void CTcpPort::DropPending()
{
    std::unique_lock<std::recursive_mutex> g(txLock_, std::try_to_lock);
    if (g.owns_lock())
        pending_ = 0;
}

uint16_t CTcpPort::LocalPort()
{
    SocketPtr s = Current();
    if (!s)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (OSAL_getsockname(s->s.fd, reinterpret_cast<sockaddr*>(&a), &len) != OSAL_OK)
        return 0;
    return ntohs(a.sin_port);
}

uint32_t CTcpPort::PendingBytes()
{
    std::lock_guard<std::recursive_mutex> g(txLock_);
    return pending_;
}

// A client connects on demand for a write. The server replaces this, as it can answer a peer but
// not call one.
bool CTcpPort::ConnectForWrite() { return SetPower(true) && IsReady(); }

// Copies into the transmit buffer and returns the number of bytes accepted, which may not have
// been sent yet. With an empty buffer and kTxBufferSize + 10 bytes, the first kTxBufferSize are
// flushed and the last 10 wait for the next flush. An abort or a program exit turns the result
// into 0.
int CTcpPort::Write(const uint8_t* buf, uint32_t len)
{
    // Passing the transmit buffer itself asks for a flush; len is not looked at.
    if (buf == tx_)
        return Flush();
    if (!buf || len == 0)
        return 0;
    // Done before txLock_ is taken, so a connect that waits for ten seconds does not hold up
    // others that need the transmit lock.
    if (!ConnectForWrite())
        return 0;
    std::lock_guard<std::recursive_mutex> g(txLock_);
    SocketPtr s = Current();
    if (!s)
        return 0;
    const uint32_t conn = s->id;
    if (pending_ && txConnection_ != conn)
        pending_ = 0;  // never let one connection's output reach another
    txConnection_ = conn;
    // Lets go of the socket, so a close elsewhere can free the descriptor during a long write. The
    // loop looks at the current connection again each round, because a Flush inside it may have
    // closed the one it started with.
    s.reset();
    uint32_t done = 0;
    while (done < len && !ShouldStop()) {
        SocketPtr now = Current();
        if (!now || now->id != conn)
            break;  // the connection failed under the write
        if (pending_ >= kTxBufferSize) {
            Flush();
            continue;
        }
        uint32_t n = len - done;
        if (n > kTxBufferSize - pending_)
            n = kTxBufferSize - pending_;
        std::memcpy(tx_ + pending_, buf + done, n);
        pending_ += n;
        done += n;
    }
    if (pending_ > kTxBufferSize - 1)
        Flush();
    if (IsAborted() || exiting())
        return 0;
    return static_cast<int>(done);
}

int CTcpPort::WriteByte(uint8_t byte, bool) { return Write(&byte, 1); }

int CTcpPort::WriteString(const char* text, bool)
{
    if (!text)
        return 0;
    return Write(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

// Turning on keeps a live connection or makes one; turning off, or any call on an aborted port,
// closes. After a close the result says whether the port may go on, so it is true for a plain
// power-off.
bool CTcpPort::SetPower(bool on)
{
    if (!on || IsAborted()) {
        Close();
        return !(IsAborted() || exiting());
    }
    if (Current())
        return !IsAborted();
    return Connect();
}

bool CTcpPort::Connect()
{
    // No successful Open has set an address. Open refuses port 0, so 0 can serve as the mark for
    // that.
    if (addr_.sin_port == 0)
        return false;
    int fd = OSAL_createSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0)
        return false;
    SocketPtr s = MakeSocket(fd);
    if (!s)
        return false;
    linkClosed_.store(0);
    const int noDelay = 1;
    OSAL_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // The connect must not block, so it can be waited for in slices. The socket stays this way,
    // and Flush relies on it: its sends return a would-block error instead of hanging.
    uint32_t on = 1;
    OSAL_ioctlsocket(fd, OSAL_FIONBIO, &on);
    const int r = OSAL_connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    bool ok = false, quiet = false;
    if (r == OSAL_OK) {
        OSAL_sleep(1);
        ok = true;
    } else if (r == OSAL_ERR_INPROGRESS) {
        // Ten seconds for the peer to answer, waited in slices: a stop does
        // not wait on a host that is gone.
        const uint32_t start = OSAL_get_time_ms();
        for (uint32_t left = kConnectLimitMs; left != 0; left = remainingMs(start, kConnectLimitMs)) {
            if (IsAborted()) {
                PrintDebugString("TCP Port shutting down");
                quiet = true;
                break;
            }
            if (exiting() || linkClosed_.load()) {
                quiet = true;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int n = PollAbortable(p, slice(left));
            if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                break;
            if (n > 0 && (p.revents & POLLOUT)) {
                // Being writable says that the connect has ended, not how. The socket's error
                // state decides between a connection and a refusal.
                ok = OSAL_socketError(fd) == OSAL_OK;
                break;
            }
        }
    }
    if (ok) {
        lastLost_ = 0;
        SetCurrent(std::move(s));
        return true;
    }
    if (!quiet) {
        // One line per lost address: while a host stays down, retries log nothing more. A
        // successful connect sets lastLost_ to 0, so the next loss is reported again. The port is
        // not part of the comparison.
        if (addr_.sin_addr.s_addr != lastLost_) {
            char text[96];
            std::snprintf(text, sizeof text, "Network Connection to %s/%u Lost",
                          OSAL_inet_ntoa(reinterpret_cast<const sockaddr*>(&addr_)).c_str(),
                          static_cast<unsigned>(ntohs(addr_.sin_port)));
            LogSystemEvent(text);
            PrintDebugString("%s", text);
            lastLost_ = addr_.sin_addr.s_addr;
        }
        // Slows down a caller that retries in a loop when the peer refuses at once.
        OSAL_sleep(10);
    }
    OSAL_shutdown(fd, SHUT_RDWR);
    return false;
}

// Does not wait. It returns 0 both when nothing has come and when the peer has gone; the failed
// flag tells the two apart. Buffered bytes are given alone, without topping up from the socket in
// the same call.
int CTcpPort::Read(uint8_t* buf, uint32_t max)
{
    SocketPtr s = Current();
    if (!s) {
        PrintDebugString("Attempt to read %u bytes on invalid socket", max);
        return 0;
    }
    if (!buf || max == 0)
        return 0;
    if (s->Buffered() != 0)
        return static_cast<int>(s->TakeBuffered(buf, max));
    const int n = OSAL_recv(s->s.fd, buf, max, MSG_DONTWAIT);
    if (n < 1) {
        if (n == 0 || OSAL_errno() != OSAL_ERR_WOULDBLOCK)
            s->failed.store(true);  // the peer has gone
        return 0;
    }
    s->Touch();
    stats_[0].fetch_add(static_cast<uint32_t>(n));
    return n;
}

// Gives the whole block or 0. When the time-out passes with part of it read, those bytes are gone
// from the stream and the connection is given up through SetPower(false). SetPower(true) at the
// start is virtual: a client connects there, a server takes a waiting connection.
int CTcpPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    Purge(0);  // what we said goes out before we wait for the answer
    if (!buf || len == 0)
        return 0;
    if (!SetPower(true))
        return 0;
    SocketPtr s = Current();
    if (!s)
        return 0;
    uint32_t got = s->TakeBuffered(buf, len);
    if (got < len)
        got += static_cast<uint32_t>(Read(buf + got, len - got));
    if (got >= len)
        return static_cast<int>(len);
    const int fd = s->s.fd;
    // The whole block must come within one read time-out, so a peer that
    // trickles bytes cannot hold the port.
    const uint32_t start = OSAL_get_time_ms();
    const uint32_t limit = readTimeout_.load();
    while (got < len && !s->failed.load()) {
        if (ShouldStop())
            break;
        const uint32_t left = remainingMs(start, limit);
        if (left == 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int pr = PollAbortable(p, slice(left));
        if (pr == 0)
            continue;  // the deadline and a stop are checked above
        if (pr < 0) {
            if (!ShouldStop())
                PrintDebugString("Socket(%d) read error %d", fd, OSAL_errno());
            break;
        }
        // Input is tested before the error bits, since a peer that sends and then closes can raise
        // both together. Its last bytes are read first, and the end shows up in a later round.
        if (p.revents & POLLIN) {
            const int n = OSAL_recv(fd, buf + got, len - got, MSG_DONTWAIT);
            if (n < 1) {
                if (n < 0 && OSAL_errno() == OSAL_ERR_WOULDBLOCK)
                    continue;
                s->failed.store(true);
                break;
            }
            got += static_cast<uint32_t>(n);
            s->Touch();
            stats_[0].fetch_add(static_cast<uint32_t>(n));
            stats_[2].fetch_add(1);
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (p.revents & POLLNVAL)
                PrintDebugString("Socket(%d) is invalid", fd);
            s->failed.store(true);
            break;
        }
        PrintDebugString("OSAL_recv - unknown event - BytesRead = %u", got);
        break;
    }
    if (got == len)
        return static_cast<int>(len);
    // Drops this call's own reference first, so that a client's close really frees the descriptor.
    // On a server the next line parks the connection, or closes it when it is marked failed.
    s.reset();
    SetPower(false);
    return 0;
}

// Returns 0 to 255, or -1 when no byte came. The -1 follows a failed ReadBlock, so after a plain
// time-out a client has lost its connection too.
int CTcpPort::ReadByte()
{
    uint8_t b = 0;
    return ReadBlock(&b, 1) == 1 ? b : -1;
}

int CTcpPort::ReadLine(char* buf, uint32_t capacity) { return ReadLineByBytes(buf, capacity); }

// Reads and throws away bytes until value turns up. Each byte gets a read time-out of its own, so
// the whole search may last much longer than one.
bool CTcpPort::WaitForByte(int value)
{
    for (;;) {
        int c = ReadByte();
        if (c == value)
            return true;
        if (IsAborted() || exiting() || c < 0 || linkClosed_.load())
            return false;
    }
}

// Half-duplex protocols drop RTS when they have finished sending, so this is taken as the moment
// to send the buffered output. Turning it on does nothing.
void CTcpPort::SetRts(bool on, uint32_t)
{
    if (!on)
        Purge(0);
}

void CTcpPort::GetProperties(PortProperties* out)
{
    if (!out)
        return;
    // Word 0 holds bytes received, word 1 bytes sent, and word 2 the transfers counted by Flush,
    // ReadBlock and Fill. On a server word 3 counts refused connections and word 4 those closed to
    // relieve a full list.
    for (int i = 0; i < 7; ++i)
        out->word[i] = stats_[i].load();
}

void CTcpPort::ResetStatistics()
{
    for (auto& w : stats_)
        w.store(0);
}

// ---- CServerPort -------------------------------------------------------------------

CServerPort::CServerPort() { SetPortType(PortTypeTcpServer); }

CServerPort::~CServerPort()
{
    CServerPort::Close();
    ReportShed(true);  // what the last minute shed is not lost
}

// Kept between 2 and 128: 1 becomes 2 and 500 becomes 128. The number bounds the regular rows, and
// Place applies it separately to the short-term rows that new arrivals may take.
void CServerPort::SetConnectionLimit(uint32_t n) { limit_.store(n < 2 ? 2 : n > 128 ? 128 : n); }

void CServerPort::SetConnectionTimeout(uint32_t ms)
{
    // Kept between 2 seconds and one day. A row copies the value when it is parked, so rows
    // already in the list keep the one they have.
    connTimeout_.store(ms < 2000 ? 2000 : ms > 86400000 ? 86400000 : ms);
}

uint32_t CServerPort::ParkedCount()
{
    std::lock_guard<std::mutex> g(rowsLock_);
    return static_cast<uint32_t>(rows_.size());
}

CTcpPort::SocketPtr CServerPort::Listening()
{
    std::lock_guard<std::mutex> g(rowsLock_);
    return listening_;
}

uint16_t CServerPort::ListeningPort()
{
    const SocketPtr l = Listening();
    if (!l)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (OSAL_getsockname(l->s.fd, reinterpret_cast<sockaddr*>(&a), &len) != OSAL_OK)
        return 0;
    return ntohs(a.sin_port);
}

bool CServerPort::Open(const char* text)
{
    Close();
    uint32_t port = 0;
    try {
        SetNameText(text);
        if (!parseDecimal(boundedText(text, 64), 65534, &port) || port == 0)
            return false;
    } catch (...) {
        return false;
    }
    if (!TcpLayerReady())
        return false;
    int fd = OSAL_createSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0)
        return false;
    SocketPtr l = MakeSocket(fd);
    if (!l)
        return false;
    int one = 1;
    // A restart binds again at once; a second process on the same port
    // fails its bind (SO_REUSEPORT would let both listen and share peers).
    OSAL_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    OSAL_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Reported once until an open succeeds again.
    auto fail = [&](const char* what) {
        // Failed opens may repeat for a long time, so one report is made until an open succeeds.
        // The socket pointer is reset before Close, which frees the descriptor for the next try.
        if (!errorReported_) {
            QX_LOCATION();
            PrintDebugString("Failed to %s address port %u  err(%d)", what, port, OSAL_errno());
            errorReported_ = 1;
        }
        l.reset();
        Close();
        return false;
    };
    // Every interface on the board; a workstation run keeps to one address.
    const char* only = OSAL_getSetting("QX_LISTEN_ADDRESS");
    // A setting that cannot be read fails the open rather than falling back to listening on every
    // interface.
    if (only != nullptr && *only != 0 && inet_pton(AF_INET, only, &a.sin_addr) != 1) {
        if (!errorReported_)
            PrintDebugString("QX_LISTEN_ADDRESS \"%.40s\" is no dotted address: port %u not opened", only, port);
        errorReported_ = 1;
        l.reset();
        Close();
        return false;
    }
    if (OSAL_bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != OSAL_OK)
        return fail("bind to");
    // AcceptWaiting takes connections until the system says there are none left; on a blocking
    // socket that last accept would hang.
    OSAL_setNonBlocking(fd, true);
    // The system's longest queue: a burst of connects waits there for its
    // accept instead of for a resent SYN.
    if (OSAL_listen(fd, SOMAXCONN) != OSAL_OK)
        return fail("listen on");
    errorReported_ = 0;
    portNumber_.store(static_cast<uint16_t>(port));
    std::lock_guard<std::mutex> g(rowsLock_);
    // Published once the socket is listening, so IsReady is true from the moment peers can queue.
    listening_ = std::move(l);
    return true;
}

bool CServerPort::IsReady() { return Listening() != nullptr; }

// Closes the sockets of the rows and empties the list. Callers move the rows out under rowsLock_
// and call this after releasing it, because a patient drain can last a second and would block
// everyone who needs the lock.
void CServerPort::CloseRows(std::vector<Connection>& rows, bool patient)
{
    // All of them at once: shut the sending sides, drain briefly, close.
    // Rows closed while the protocol waits for a request (patient false)
    // are drained of what is there only: a peer that keeps sending must
    // not hold the serving thread. No close waits for a peer to take what
    // is left (no linger): the system sends it and the FIN on its own, so a
    // vanished peer holds neither the serving thread nor a stop.
    if (rows.empty())
        return;
    std::vector<pollfd>& fds = closeFds_;
    fds.clear();
    for (auto& r : rows) {
        if (!r.socket)
            continue;
        OSAL_shutdown(r.socket->s.fd, SHUT_WR);
        try {
            fds.push_back(pollfd{r.socket->s.fd, POLLIN, 0});
        } catch (...) {
            // no room to drain it: it just closes
        }
    }
    const uint32_t start = OSAL_get_time_ms();
    uint32_t total = 0;
    char buf[512];
    // One time limit and one byte limit cover all the rows together, so closing a hundred peers
    // takes no longer than closing one.
    while (!fds.empty() && !IsAborted() && !exiting() && total < kDrainLimitBytes &&
           remainingMs(start, kDrainLimitMs)) {
        if (OSAL_poll(fds.data(), static_cast<uint32_t>(fds.size()), patient ? 50 : 0) <= 0)
            break;
        for (size_t i = 0; i < fds.size();) {
            if (fds[i].revents) {
                int n = OSAL_recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                // A peer that has closed or broken leaves the poll list, otherwise poll would
                // report it again at once. One with nothing to read for now stays.
                if (n <= 0 && !(n < 0 && OSAL_errno() == OSAL_ERR_WOULDBLOCK)) {
                    fds.erase(fds.begin() + static_cast<long>(i));
                    continue;
                }
                if (n > 0)
                    total += static_cast<uint32_t>(n);
            }
            ++i;
        }
        if (!patient && total > kDrainQuickBytes)
            break;
    }
    fds.clear();
    for (auto& r : rows)
        if (r.socket)
            OSAL_shutdown(r.socket->s.fd, SHUT_RD);
    if (patient && !rows.empty())
        OSAL_sleep(2);
    rows.clear();
}

// Unsent output is dropped, not flushed. The rows and the listening socket are taken out under
// rowsLock_, then closed without it, so other threads see an empty, closed server while the peers
// drain.
void CServerPort::Close()
{
    DropPending();
    DropAbortFd();
    std::vector<Connection> rows;
    SocketPtr l;
    SocketPtr cur = TakeCurrent();
    {
        std::lock_guard<std::mutex> g(rowsLock_);
        rows.swap(rows_);
        l = std::move(listening_);
        listening_.reset();
        peer_ = sockaddr_in{};
        currentShortTerm_ = 0;
    }
    CloseRows(rows, true);
    if (cur && (!l || cur->s.fd != l->s.fd))
        GracefulClose(std::move(cur));
    if (l) {
        setLinger(l->s.fd, false, 0);
        OSAL_shutdown(l->s.fd, SHUT_RDWR);  // wakes a take polling it
        l.reset();
    }
    linkClosed_.store(1);
}

// The 1000 is the longest wait asked of one poll, which slice cuts to 200. How long the take lasts
// as a whole is set by takeLimitMs_.
bool CServerPort::SetPower(bool on) { return TakeConnection(on, 1000); }

bool CServerPort::ConnectForWrite() { return Current() != nullptr && !IsAborted(); }

bool CServerPort::IsUsbLink()
{
    if (!Current())
        return false;
    std::lock_guard<std::mutex> g(rowsLock_);
    // Addresses starting with 127 are loopback, so a peer that reaches the server from the board
    // itself counts as the USB link.
    return OSAL_get_in_addr_byte(reinterpret_cast<const sockaddr*>(&peer_), 0) == 127;
}

NVX_String CServerPort::GetName()
{
    try {
        if (!Current())
            return NVX_String();
        std::lock_guard<std::mutex> g(rowsLock_);
        return NVX_String(OSAL_inet_ntoa(reinterpret_cast<const sockaddr*>(&peer_)).c_str());
    } catch (...) {
        return NVX_String();
    }
}

uint16_t CServerPort::PeerPort()
{
    if (!Current())
        return 0;
    std::lock_guard<std::mutex> g(rowsLock_);
    return ntohs(peer_.sin_port);
}

// The caller holds rowsLock_. Rows go to the end, so the list is in parking order and
// TakeConnection, which walks it from the front, favours the one that has waited longest.
void CServerPort::AddRow(const SocketPtr& s, const sockaddr_in& peer, uint32_t idle, uint8_t shortTerm)
{
    Connection c;
    c.socket = s;
    c.peer = peer;
    c.stamp = OSAL_get_time_ms();
    c.idleTimeout = idle;
    c.shortTerm = shortTerm;
    rows_.push_back(std::move(c));
}

// Ends the turn of the current connection and puts it back among the rows with a fresh idle time.
// Input already buffered, such as a next request, stays in the socket object and is found by the
// next take.
void CServerPort::Park()
{
    SocketPtr cur = TakeCurrent();
    sockaddr_in peer;
    {
        std::lock_guard<std::mutex> g(rowsLock_);
        peer = peer_;
        peer_ = sockaddr_in{};
        currentShortTerm_ = 0;
    }
    if (!cur)
        return;
    if (cur->failed.load()) {
        // A peer that closed or broke is not kept.
        std::vector<Connection> gone(1);
        gone[0].socket = std::move(cur);
        CloseRows(gone, false);
        return;
    }
    Settle(cur, peer, false);
}

bool CServerPort::Expired(const Connection& r, uint32_t now)
{
    // A row with buffered input does not expire by idling; TakeConnection gives its partial
    // request a limit of its own. An empty short-term row stamped at 10000 with 500 ms is over at
    // 10500.
    return r.socket->Buffered() == 0 && now - r.stamp >= r.idleTimeout;
}

// Finds a place for a connection, in this order: a free regular row, the row of an idle connection
// from the same peer, a short-term row, or a refusal. The caller holds rowsLock_, so sockets that
// must go are collected in closing and shut down later.
CServerPort::Placement CServerPort::Place(const SocketPtr& s, const sockaddr_in& peer, bool arriving,
                                          std::vector<Connection>& closing)
{
    Placement placed;
    const uint32_t limit = limit_.load();
    auto rowsOf = [this](uint8_t shortTerm) {
        return static_cast<uint32_t>(
            std::count_if(rows_.begin(), rows_.end(), [&](const Connection& r) { return r.shortTerm == shortTerm; }));
    };
    if (rowsOf(0) >= limit) {
        // Rows whose peer is gone, or whose time is up, go first: they
        // never push a live one out of a full list.
        const uint32_t now = OSAL_get_time_ms();
        for (size_t i = 0; i < rows_.size();) {
            char c;
            // Peeks at one byte without taking it. A result of 0 means the peer has closed, and a
            // would-block error means it is alive but quiet, so the request data is left
            // untouched.
            const int n = OSAL_recv(rows_[i].socket->s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool gone = n == 0 || (n < 0 && OSAL_errno() != OSAL_ERR_WOULDBLOCK);
            if (gone || Expired(rows_[i], now)) {
                // An expired short-term row is counted as shed, since it had so little time
                // because the list was full. A regular row that reached its time-out is an
                // ordinary end and is not counted.
                if (!gone && rows_[i].shortTerm) {
                    ++placed.closed;
                    placed.last = rows_[i].peer;
                }
                closing.push_back(std::move(rows_[i]));
                rows_.erase(rows_.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
    if (rowsOf(0) < limit) {
        AddRow(s, peer, connTimeout_.load(), 0);
        return placed;
    }
    // Full: the peer's own connection idle longest makes room, but never
    // one in the middle of a request or active within the port time-out
    // (a host that polls keeps its connection whoever connects).
    const uint32_t now = OSAL_get_time_ms();
    const uint32_t quiet = RequestTimeout();
    long victim = -1;
    uint32_t victimIdle = 0;
    bool peerHasRows = false;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const Connection& r = rows_[i];
        if (r.shortTerm || r.peer.sin_addr.s_addr != peer.sin_addr.s_addr)
            continue;
        peerHasRows = true;
        const uint32_t idle = now - r.socket->lastActive.load();
        if (r.socket->Buffered() != 0 || idle < quiet)
            continue;
        // With a quiet time of 3000 and rows of this peer idle for 5000, 9000 and 2000 ms, the
        // 2000 one is passed over as active and the 9000 one is chosen.
        if (victim < 0 || idle > victimIdle) {
            victim = static_cast<long>(i);
            victimIdle = idle;
        }
    }
    if (victim >= 0) {
        Connection& r = rows_[static_cast<size_t>(victim)];
        Connection old;
        old.socket = std::move(r.socket);
        old.peer = r.peer;
        placed.last = r.peer;
        closing.push_back(std::move(old));
        // The new connection takes over the row in place, so the list does not grow and the
        // position in the parking order stays. The old socket was moved to closing first.
        r.socket = s;
        r.peer = peer;
        r.stamp = now;
        r.idleTimeout = connTimeout_.load();
        r.shortTerm = 0;
        ++placed.closed;
        return placed;
    }
    // The connection just served had its place: it stays, for a short
    // time only while the list is full.
    if (!arriving || (!peerHasRows && rowsOf(1) < limit)) {
        AddRow(s, peer, kShortTermIdleMs, 1);
        return placed;
    }
    // It could only push out active connections (or the short-term rows,
    // bounded so a flood cannot use up the descriptors, are all taken).
    Connection refused;
    refused.socket = s;
    refused.peer = peer;
    closing.push_back(std::move(refused));
    placed.refused = true;
    placed.last = peer;
    return placed;
}

// Decides the place under rowsLock_, then does the slow parts, closing sockets and logging, after
// releasing it.
void CServerPort::Settle(const SocketPtr& s, const sockaddr_in& peer, bool arriving)
{
    std::vector<Connection> closing;
    Placement placed;
    {
        std::lock_guard<std::mutex> g(rowsLock_);
        placed = Place(s, peer, arriving, closing);
    }
    CloseRows(closing, false);
    CountShed(placed.refused ? 1 : 0, placed.closed, placed.last);
}

void CServerPort::CountShed(uint32_t refused, uint32_t closed, const sockaddr_in& peer)
{
    if (refused == 0 && closed == 0)
        return;
    stats_[3].fetch_add(refused);
    stats_[4].fetch_add(closed);
    {
        std::lock_guard<std::mutex> g(shedLock_);
        shedRefused_ += refused;
        shedClosed_ += closed;
        shedPeer_ = peer;
        shedPending_.store(true);
    }
    ReportShed(false);
}

// Writes at most one line per reporting interval and adds up what happens in between. The first
// shed is logged at once; forty more within the interval appear as one line from a later call.
// TakeConnection calls this each round, so the line comes even if nothing more is shed.
void CServerPort::ReportShed(bool force)
{
    if (!shedPending_.load())
        return;
    char text[96];
    {
        std::lock_guard<std::mutex> g(shedLock_);
        const uint32_t now = OSAL_get_time_ms();
        // The flag is tested again under the lock, since another thread may have written the line
        // after the quick test above.
        if (!shedPending_.load() || (!force && shedReported_ && now - shedLineMs_ < shedReportMs_.load()))
            return;
        std::snprintf(text, sizeof text, "TCP %u socket list full: %u refused, %u closed (last %s)",
                      static_cast<unsigned>(portNumber_.load()), shedRefused_, shedClosed_,
                      OSAL_inet_ntoa(reinterpret_cast<const sockaddr*>(&shedPeer_)).c_str());
        shedRefused_ = 0;
        shedClosed_ = 0;
        shedPending_.store(false);
        shedReported_ = true;
        shedLineMs_ = now;
    }
    LogSystemEvent(text);
    PrintDebugString("%s", text);
}

bool CServerPort::Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                            uint32_t timeoutMs)
{
    const bool ok = CTcpPort::Configure(baudCode, dataBits, parity, stopBits, mode, timeoutMs);
    // Keeps the configured time-out apart from readTimeout_, so a later SetReadTimeout does not
    // change how long a partial request may take. It is the adjusted value: 1000 is kept as 900.
    requestTimeoutMs_.store(readTimeout_.load());
    return ok;
}

uint32_t CServerPort::RequestTimeout() const
{
    const uint32_t ms = requestTimeoutMs_.load();
    return ms != 0 ? ms : readTimeout_.load();
}

// Moves what the socket has into the connection's buffer, up to kInputLimit, without waiting.
// False means the peer has closed or broken; bytes buffered before that stay and may still hold a
// whole request.
bool CServerPort::Fill(Socket& s)
{
    uint8_t chunk[4096];
    for (;;) {
        const uint32_t room = s.Buffered() < kInputLimit ? kInputLimit - s.Buffered() : 0;
        if (room == 0)
            return true;  // enough to decide on
        const int n = OSAL_recv(s.s.fd, chunk, std::min<uint32_t>(room, sizeof chunk), MSG_DONTWAIT);
        if (n > 0) {
            const uint32_t now = OSAL_get_time_ms();
            if (s.Buffered() == 0) {
                s.in.clear();
                s.inHead = 0;
                // Set when the first bytes reach an empty buffer and not for later ones, so a peer
                // that sends a byte now and then cannot stretch the time allowed for its request.
                s.since = now;
            }
            s.in.insert(s.in.end(), chunk, chunk + n);
            s.Touch(now);
            stats_[0].fetch_add(static_cast<uint32_t>(n));
            stats_[2].fetch_add(1);
            // Less than a full chunk means the socket had no more to give or the room was used up,
            // so another call is spared.
            if (static_cast<uint32_t>(n) < sizeof chunk)
                return true;
            continue;
        }
        if (n < 0 && OSAL_errno() == OSAL_ERR_WOULDBLOCK)
            return true;
        s.failed.store(true);  // closed by the peer, or broken
        return false;
    }
}

// Length of the whole request at the front of the buffer, or 0 when none is complete. The framer
// answers with that length, with 0 for more input needed, or with a negative count of bytes to
// discard: -3 drops three bytes and asks again. Without a framer, whatever is buffered counts as a
// request.
uint32_t CServerPort::RequestAt(Socket& s)
{
    if (!framer_)
        return s.Buffered();
    while (s.Buffered() != 0) {
        const int32_t r = framer_(s.in.data() + s.inHead, s.Buffered());
        if (r > 0)
            return static_cast<uint32_t>(r);
        if (r == 0)
            return 0;
        s.DropBuffered(static_cast<uint32_t>(-static_cast<int64_t>(r)));
    }
    return 0;
}

bool CServerPort::HoldsRequest(Socket& s) { return RequestAt(s) != 0; }

uint32_t CServerPort::TakeRequestBytes(uint8_t* buf, uint32_t max)
{
    // The same bytes ReadBlock's reads of the request take without a wait.
    SocketPtr s = Current();
    if (!s || buf == nullptr || max == 0 || s->requestLeft == 0 || !NothingToSend() || ShouldStop())
        return 0;
    // Limited to what is left of the request handed over, so the start of a following request in
    // the same buffer is not taken along.
    const uint32_t k = s->TakeBuffered(buf, std::min(max, s->requestLeft));
    s->requestLeft -= k;
    return k;
}

// Puts back bytes taken but not used, ahead of the unread input, and counts them as part of the
// request again. The id must match the current connection, or they would enter another peer's
// stream. The source must not lie inside the buffer itself, as the insert may move it.
void CServerPort::ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len)
{
    SocketPtr s = Current();
    if (!s || s->id != connection || buf == nullptr || len == 0)
        return;
    s->in.insert(s->in.begin() + s->inHead, buf, buf + len);
    s->requestLeft += len;
}

int CServerPort::ReadBlock(uint8_t* buf, uint32_t len)
{
    SocketPtr s = Current();
    // Bytes of the request handed over that are here already (the protocol
    // reads most of a request byte by byte): no take, no wait, nothing to
    // send first.
    if (s && buf != nullptr && len != 0 && s->requestLeft >= len && s->Buffered() >= len && NothingToSend() &&
        !ShouldStop()) {
        s->TakeBuffered(buf, len);
        s->requestLeft -= len;
        return static_cast<int>(len);
    }
    if (s && s->requestLeft == 0 && yieldBetween_ && yieldBetween_()) {
        // The request handed over is read. What is still buffered goes on
        // the exchange; with nothing there the connection is parked and the
        // read ends, so the protocol serves whoever has a whole request.
        if (s->Buffered() == 0)
            Fill(*s);
        if (s->Buffered() == 0) {
            // The answer goes out before the connection is parked, because the transmit buffer
            // belongs to the current connection and Flush needs one.
            Purge(0);
            Park();
            return 0;
        }
        s->requestLeft = s->Buffered();
    }
    const int n = CTcpPort::ReadBlock(buf, len);
    // The base read may have taken a connection where there was none, or given one up. The count
    // below must go to the socket that is current now.
    if (!s || Current() != s)
        s = Current();  // taken by this read
    if (s && n > 0)
        s->requestLeft -= std::min(s->requestLeft, static_cast<uint32_t>(n));
    return n;
}

// Makes a row the current connection; the caller has already removed it from rows_. requestLeft is
// set before the socket is published, so a reader that sees the connection also sees its request
// length.
void CServerPort::Hand(const Connection& row)
{
    row.socket->requestLeft = RequestAt(*row.socket);
    SetCurrent(row.socket);
    std::lock_guard<std::mutex> g(rowsLock_);
    peer_ = row.peer;
    currentShortTerm_ = row.shortTerm;
}

void CServerPort::AcceptWaiting(const SocketPtr& lis)
{
    // A burst of connections is taken at once, so the backlog never fills
    // while the protocol serves.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = OSAL_accept(lis->s.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0) {
            if (OSAL_errno() != OSAL_ERR_WOULDBLOCK)
                OSAL_sleep(10);  // out of descriptors: do not spin on the backlog
            return;
        }
        OSAL_setNonBlocking(fd, true);
        // Answers go out as whole frames: a window must not wait for the
        // peer's delayed acknowledgement of the one before.
        const int one = 1;
        OSAL_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        KeepWatch(fd);
        SocketPtr s = MakeSocket(fd);
        if (!s)
            continue;
        Settle(s, peer, true);
    }
}

// Takes the next connection that holds a whole request, or parks the current one when on is false.
// Each round retires rows that are out of time, looks for a request already buffered, then polls
// the listener and the rows. It ends with false at a stop, when the listener closes or at the take
// limit.
bool CServerPort::TakeConnection(bool on, uint32_t pollMs)
{
    try {
        if (!on) {
            if (!Listening())
                return false;
            if (!Current())
                return false;
            Purge(0);
            Park();
            return true;
        }
        if (!Listening())
            return false;
        if (Current())
            return true;
        linkClosed_.store(0);
        const uint32_t start = OSAL_get_time_ms();
        std::vector<Connection>& set = takeSet_;
        std::vector<Connection>& closing = takeClosing_;
        std::vector<pollfd>& fds = takeFds_;
        // The poll works on a copy of the rows, and the list may change meanwhile, for example
        // through a Close. False means the row is no longer there, and the caller must then
        // neither serve nor close it.
        auto removeRow = [this](const SocketPtr& s) -> bool {
            std::lock_guard<std::mutex> g(rowsLock_);
            for (size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].socket == s) {
                    rows_.erase(rows_.begin() + static_cast<long>(i));
                    return true;
                }
            return false;
        };
        // The two lists hold references to sockets. Emptying them on every way out keeps them from
        // holding a closed connection's descriptor open until the next take.
        struct Clear {
            std::vector<Connection>& a;
            std::vector<Connection>& b;
            ~Clear()
            {
                a.clear();
                b.clear();
            }
        } clearLists{set, closing};

        while (!IsAborted() && !exiting() && !linkClosed_.load()) {
            SocketPtr lis;
            set.clear();
            closing.clear();
            const uint32_t partialLimit = RequestTimeout();
            uint32_t wait = pollMs;
            long ready = -1;
            uint32_t shortEnded = 0;  // short-term rows closed at their end
            sockaddr_in shortPeer{};
            {
                // Rows past their time-out go; a row that already holds a
                // whole request (the parking order decides) is served at once.
                std::lock_guard<std::mutex> g(rowsLock_);
                lis = listening_;
                if (!lis)
                    return false;
                const uint32_t now = OSAL_get_time_ms();
                for (size_t i = 0; i < rows_.size();) {
                    Socket& s = *rows_[i].socket;
                    if (s.Buffered() != 0) {
                        if (HoldsRequest(s)) {
                            ready = static_cast<long>(i);
                            break;
                        }
                    }
                    // Asked again because HoldsRequest may have discarded bytes the framer
                    // rejected. A row left empty by that is judged by its idle time instead.
                    if (s.Buffered() != 0) {
                        // A partial request: it must be whole within the time-out.
                        const uint32_t age = now - s.since;
                        if (age >= partialLimit) {
                            closing.push_back(std::move(rows_[i]));
                            rows_.erase(rows_.begin() + static_cast<long>(i));
                            continue;
                        }
                        // Shortens the poll so the row is looked at when its time is up: with a
                        // limit of 3000 and an age of 2500, the wait is at most 500.
                        wait = std::min(wait, partialLimit - age);
                    } else if (Expired(rows_[i], now)) {
                        if (rows_[i].shortTerm) {
                            ++shortEnded;
                            shortPeer = rows_[i].peer;
                        }
                        closing.push_back(std::move(rows_[i]));
                        rows_.erase(rows_.begin() + static_cast<long>(i));
                        continue;
                    }
                    set.push_back(rows_[i]);
                    ++i;
                }
                if (ready >= 0) {
                    Connection row = std::move(rows_[static_cast<size_t>(ready)]);
                    rows_.erase(rows_.begin() + ready);
                    // Does the work of Hand in place, because rowsLock_ is held here and is not
                    // recursive. SetCurrent takes sockLock_ inside it, so code holding sockLock_
                    // must not go on to take rowsLock_, or the two could deadlock.
                    row.socket->requestLeft = RequestAt(*row.socket);
                    SetCurrent(row.socket);
                    peer_ = row.peer;
                    currentShortTerm_ = row.shortTerm;
                }
            }
            CloseRows(closing, false);
            CountShed(0, shortEnded, shortPeer);
            ReportShed(false);
            if (ready >= 0)
                return true;
            // Comes after the scan, so a request that is already waiting is served even when the
            // time is used up. With a limit of 1000, 999 ms elapsed goes on and 1000 ends the
            // take.
            if (OSAL_DeltaTime(start) > takeLimitMs_.load() - 1)
                return false;

            fds.clear();
            // The listener is entry 0 and the rows follow in the order of set, so entry i belongs
            // to set[i - 1] in the loop below.
            fds.push_back(pollfd{lis->s.fd, POLLIN, 0});
            for (auto& r : set)
                fds.push_back(pollfd{r.socket->s.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
            // The take ends on time: no poll runs past its limit, and a stop
            // is seen within a slice.
            wait = slice(std::min(wait, remainingMs(start, takeLimitMs_.load())));
            const int pr = PollAbortable(fds, wait);
            if (!Listening())
                return false;
            if (pr < 0) {
                if (OSAL_errno() == OSAL_ERR_INTR)
                    return false;
                PrintDebugString("Exception poll failed  errno %d", OSAL_errno());
                continue;
            }
            if (pr == 0)
                continue;

            closing.clear();
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (fds[0].revents & POLLNVAL)
                    PrintDebugString("Socket(%d) is invalid", fds[0].fd);
                else
                    PrintDebugString("Exception on Listening socket - error %u",
                                     static_cast<unsigned>(OSAL_socketError(fds[0].fd)));
                // The error may still be there at the next poll, which would then return at once;
                // the pause keeps the loop from spinning.
                OSAL_sleep(10);
            }
            // What came is buffered; a row whose peer has gone with no
            // whole request left is closed; the first row with a whole
            // request is served.
            long take = -1;
            for (size_t i = 1; i < fds.size(); ++i) {
                const short ev = fds[i].revents;
                if (ev == 0)
                    continue;
                Socket& s = *set[i - 1].socket;
                if (ev & POLLNVAL) {
                    PrintDebugString("Socket(%d) is invalid", fds[i].fd);
                    s.failed.store(true);
                } else if (ev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
                    Fill(s);
                }
                const bool whole = !(ev & (POLLERR | POLLNVAL)) && HoldsRequest(s);
                if (whole) {
                    // The first row with a whole request is served now. Later ones keep theirs in
                    // the buffer, and the scan at the start of the next take finds them without a
                    // poll.
                    if (take < 0)
                        take = static_cast<long>(i - 1);
                    continue;
                }
                // A buffer at its limit without a whole request has no room left to complete one,
                // so the connection is closed like a failed one.
                if (s.failed.load() || s.Buffered() >= kInputLimit) {
                    if (removeRow(set[i - 1].socket))
                        closing.push_back(set[i - 1]);
                }
            }
            CloseRows(closing, false);
            if (fds[0].revents & POLLIN)
                AcceptWaiting(lis);
            // The accepting just before may have removed this very row to make room, so it is
            // served only if it is still in the list. Otherwise the loop starts another round.
            if (take >= 0 && removeRow(set[static_cast<size_t>(take)].socket)) {
                Hand(set[static_cast<size_t>(take)]);
                return true;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}


// ---- CBtServerPort --------------------------------------------------------------------

CBtServerPort::CBtServerPort() { SetPortType(PortTypeBtServer); }

CBtServerPort::~CBtServerPort() { CBtServerPort::Close(); }

bool CBtServerPort::Open(const char* text)
{
    Close();
    std::string t;
    try {
        SetNameText(text);
        t = boundedText(text, 64);
    } catch (...) {
        return false;
    }
    if (!TcpLayerReady())
        return false;
    int fd = OSAL_createSocket(kAfBluetooth, SOCK_STREAM, kBtProtoRfcomm);
    if (fd < 0) {
        Close();
        return false;
    }
    SocketPtr l = MakeSocket(fd);
    if (!l) {
        Close();
        return false;
    }
    uint32_t ch = 0;
    // Unlike the TCP server, a text that is no channel does not fail the open: "7" gives channel
    // 7, while "0", "32" and "abc" give channel 1.
    if (!parseDecimal(t, 0xFFFFFFFFu, &ch) || ch < 1 || ch > 31)
        ch = 1;
    channel_ = static_cast<uint8_t>(ch);
    RfcommAddress a{};
    a.family = kAfBluetooth;
    a.channel = channel_;
    if (OSAL_bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != OSAL_OK ||
        OSAL_listen(fd, 16) != OSAL_OK) {
        l.reset();
        Close();
        return false;
    }
    std::lock_guard<std::mutex> g(listenLock_);
    listening_ = std::move(l);
    return true;
}

CTcpPort::SocketPtr CBtServerPort::Listening()
{
    std::lock_guard<std::mutex> g(listenLock_);
    return listening_;
}

bool CBtServerPort::IsReady() { return Listening() != nullptr; }

void CBtServerPort::Close()
{
    // The base goes first: it sends pending output and closes the peer. Shutting the listener down
    // after that wakes a SetPower that is polling it.
    CTcpPort::Close();
    SocketPtr l;
    {
        std::lock_guard<std::mutex> g(listenLock_);
        l = std::move(listening_);
        listening_.reset();
    }
    if (l)
        OSAL_shutdown(l->s.fd, SHUT_RDWR);
}

// Has a floor of 3000 and no special case for 1000. The value also limits how long SetPower waits
// for a peer to connect.
void CBtServerPort::SetReadTimeout(uint32_t ms) { readTimeout_.store(ms < 3000 ? 3000 : ms); }

// Serves one peer at a time with no parking: off closes the connection, and on waits for the next
// peer when there is none.
bool CBtServerPort::SetPower(bool on)
{
    if (!on) {
        GracefulClose(TakeCurrent());
        return true;
    }
    if (Current())
        return true;
    const SocketPtr l = Listening();
    if (!l)
        return false;
    // Waits for a peer in slices, so a stop or the read time-out ends it.
    const uint32_t start = OSAL_get_time_ms();
    const uint32_t limit = readTimeout_.load();
    while (!ShouldStop()) {
        const uint32_t left = remainingMs(start, limit);
        if (left == 0)
            return false;
        pollfd p{l->s.fd, POLLIN, 0};
        const int pr = PollAbortable(p, slice(left));
        if (pr < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        if (pr == 0)
            continue;
        RfcommAddress peer{};
        socklen_t len = sizeof peer;
        const int fd = OSAL_accept(l->s.fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0)
            return false;
        // MakeSocket gives null when it fails, which leaves no current connection, and the return
        // below then reports false.
        SetCurrent(MakeSocket(fd));
        break;
    }
    return Current() != nullptr;
}
