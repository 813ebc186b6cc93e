/*
 * Builds two network namespaces joined by a veth pair, opens TCP connections from the far one, and
 * later takes the far end down so that they hang. The constructor works in stages; a stage that
 * fails leaves its reason and returns with ok_ still false, and the destructor undoes what the
 * descriptors and linked_ say was reached. A network namespace belongs to a thread, so
 * construction, Cut and destruction have to happen on the same thread. Work on the peers' side
 * runs on short-lived threads that enter the other namespace.
 */
#include "support/VanishingPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/Spawn.h"

namespace qx::test {
namespace {

constexpr const char* kHostLink = "qxhost";
constexpr const char* kPeerLink = "qxpeer";
// Fixed in advance, so that Cut can enter it as a permanent neighbour without having to ask the
// peer for it.
constexpr const char* kPeerMac = "02:00:0a:d5:00:02";

std::string FindIp()
{
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return {};
}

// Runs fn on a thread of its own inside the namespace (what it starts and
// the sockets it makes belong there); false when the thread could not join it.
template <typename Fn>
bool InNamespace(int ns, Fn fn)
{
    bool joined = false;
    // setns moves just the calling thread, so the caller stays where it is. The join below makes
    // it sound to capture locals by reference and to read joined afterwards.
    std::thread t([&] {
        if (setns(ns, CLONE_NEWNET) != 0)
            return;
        joined = true;
        fn();
    });
    t.join();
    return joined;
}

int ConnectOne(const sockaddr_in& to, int timeoutMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect fails, so SO_ERROR decides; a timeout
        // leaves r nonzero and the socket is closed.
        if (poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            r = 0;
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    // Non-blocking mode served just to bound the connect; callers get a blocking socket.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

VanishingPeers::VanishingPeers()
{
    ip_ = FindIp();
    if (ip_.empty()) {
        reason_ = "iproute2's ip is not installed";
        return;
    }
    // Opened before unshare, since afterwards the same path names the new namespace. It is
    // thread-self and not self because threads of one process can differ here.
    ownNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ownNs_ < 0 || unshare(CLONE_NEWNET) != 0) {
        reason_ = std::string("no network namespace of its own for the test: ") + std::strerror(errno) +
                  " (needs CAP_NET_ADMIN)";
        if (ownNs_ >= 0)
            close(ownNs_);
        ownNs_ = -1;
        return;
    }
    // A new network namespace starts with its loopback down, so local connections would fail
    // without this.
    if (!Ip({"link", "set", "lo", "up"})) {
        reason_ = "ip cannot set the loopback of the test's namespace up";
        return;
    }
    // A second unshare on the test thread would move it out of the namespace it just got. The open
    // descriptor keeps the peers' namespace alive once this thread has ended.
    std::thread([this] {
        if (unshare(CLONE_NEWNET) == 0)
            peerNs_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (peerNs_ < 0) {
        reason_ = "no network namespace for the peers";
        return;
    }
    // ip runs as a process of its own, where /proc/self would mean ip itself; hence the path
    // through this process's PID.
    peerPath_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(peerNs_);
    const std::string host = std::string(kHostAddress) + "/24";
    const std::string peer = std::string(kPeerAddress) + "/24";
    if (!Ip({"link", "add", kHostLink, "type", "veth", "peer", "name", kPeerLink, "netns", peerPath_}) ||
        !Ip({"addr", "add", host, "dev", kHostLink}) || !Ip({"link", "set", kHostLink, "up"})) {
        reason_ = "ip cannot make the veth link to the peers' namespace";
        return;
    }
    // Set before the far end is configured, so that the destructor removes the pair even if that
    // step fails.
    linked_ = true;
    bool peerUp = false;
    InNamespace(peerNs_, [&] {
        peerUp = Ip({"link", "set", kPeerLink, "address", kPeerMac}) && Ip({"addr", "add", peer, "dev", kPeerLink}) &&
                 Ip({"link", "set", kPeerLink, "up"}) && Ip({"link", "set", "lo", "up"});
    });
    if (!peerUp) {
        reason_ = "ip cannot set the peers' end of the link up";
        return;
    }
    ok_ = true;
}

VanishingPeers::~VanishingPeers()
{
    for (int fd : fds_)
        close(fd);
    // Must come before the return to the old namespace, because the link exists just in this one.
    // Deleting one end of a veth pair removes the other too.
    if (linked_)
        Ip({"link", "del", kHostLink});
    if (peerNs_ >= 0)
        close(peerNs_);
    if (ownNs_ >= 0) {
        setns(ownNs_, CLONE_NEWNET);
        close(ownNs_);
    }
}

bool VanishingPeers::Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> words{ip_};
    words.insert(words.end(), args.begin(), args.end());
    return RunQuiet(words);
}

std::vector<int> VanishingPeers::Connect(uint16_t port, int n, int timeoutMs)
{
    std::vector<int> made;
    if (!ok_)
        return made;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kHostAddress, &to.sin_addr);
    // A socket stays in the namespace it was made in, so the connections outlive this thread. They
    // are made one after another, so the call may take up to n times timeoutMs.
    InNamespace(peerNs_, [&] {
        for (int i = 0; i < n; ++i) {
            const int fd = ConnectOne(to, timeoutMs);
            if (fd >= 0)
                made.push_back(fd);
        }
    });
    fds_.insert(fds_.end(), made.begin(), made.end());
    return made;
}

bool VanishingPeers::Cut()
{
    if (!linked_ || cut_)
        return false;
    // The peers' end goes down, as a pulled cable: nothing passes either
    // way. The test's side keeps its route and knows the peers' hardware
    // address for good, so what it sends (a connect, a retransmission, a
    // keepalive probe) leaves and is lost, never refused.
    bool down = false;
    InNamespace(peerNs_, [&] { down = Ip({"link", "set", kPeerLink, "down"}); });
    // Runs on the calling thread because the entry belongs in the test side's neighbour table.
    cut_ = down && Ip({"neigh", "replace", kPeerAddress, "lladdr", kPeerMac, "dev", kHostLink, "nud", "permanent"});
    return cut_;
}

}  // namespace qx::test
