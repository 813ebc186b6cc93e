/*
 * Loopback socket helpers, with a recorder and two serving loops beside them. MbReadRequest builds
 * a request by hand, while RecordQxRead captures one from a real host client together with the
 * device's answer, so that both can be used later as plain bytes. ServeEcho and ServeLibmodbus
 * each hold the calling thread until their connection ends. Sockets passed in stay open: closing
 * them is the caller's task.
 */
#include "BenchNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/QxHostClient.h"

namespace qx::bench {

// Numbers go high byte first: a count of 125 ends the request with 00 7D. The length 6 covers the
// unit, the function, the start and the count (1 + 1 + 2 + 2).
std::string MbReadRequest(uint16_t tid, uint16_t count)
{
    // MBAP {transaction, protocol 0, length 6}, unit 1, FC3, start 0, count.
    const uint8_t req[12] = {static_cast<uint8_t>(tid >> 8),   static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 3, 0, 0,
                             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return std::string(reinterpret_cast<const char*>(req), sizeof req);
}

int ConnectLoopback(uint16_t port, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Without this, small requests could be held back to be merged, which would distort round-trip
    // times.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. On Linux the
    // send timeout limits connect as well.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RecvExact(int fd, uint8_t* out, size_t n, int timeoutMs)
{
    size_t got = 0;
    while (got < n) {
        // The answer is usually there at once: no poll for it.
        const ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // Zero means that the peer closed; an error other than "nothing there yet" also ends the
        // read.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
    }
    return true;
}

// Silence, a closed peer and an error all return what has come so far, possibly nothing. Unless
// the peer closes, a call lasts at least quietMs.
std::string ReadUntilQuiet(int fd, int quietMs)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0)
            return out;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool RecordQxRead(uint16_t port, uint8_t app, uint8_t array, uint16_t index, uint16_t count, std::string* request,
                  std::string* answer, std::string* values)
{
    // The client talks to one end of the pair while this function relays between the other end and
    // the device. The bytes are never parsed: a pause of 100 ms ends the request, one of 300 ms
    // the answer.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    qx::test::QxHostClient::Options o;
    o.code = "9517";  // the factory code: both levels
    o.station = "ANYSTATION";
    o.timeoutMs = 3000;
    bool ok = false;
    std::thread host([&] {
        qx::test::QxHostClient c(pair[0], false, o);
        auto v = c.ReadRegisters(app, array, index, count);
        ok = v && !v->empty();
        if (ok && values != nullptr)
            *values = *v;
    });
    *request = ReadUntilQuiet(pair[1], 100);
    const int fd = ConnectLoopback(port);
    if (fd >= 0 && SendAll(fd, *request)) {
        *answer = ReadUntilQuiet(fd, 300);
        // The client thread is waiting for this answer; without it, the join below lasts until the
        // client gives up.
        SendAll(pair[1], *answer);
    }
    // The thread writes ok and *values, so they may be read only after the join, and pair[0] must
    // stay open until then.
    host.join();
    if (fd >= 0)
        ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
    return ok && !request->empty() && !answer->empty();
}

void ServeEcho(int fd, size_t request, const std::string& answer, const std::atomic<bool>* stop)
{
    // The content of a request is not looked at; its byte count alone triggers the answer.
    std::string in(request, 0);
    for (;;) {
        // Read as RecvExact does (the request is usually not there yet: a
        // read, a poll, a read), keeping a part across the stop checks.
        size_t got = 0;
        while (got < request) {
            const ssize_t r = ::recv(fd, in.data() + got, request - got, MSG_DONTWAIT);
            if (r > 0) {
                got += static_cast<size_t>(r);
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return;  // closed
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 200);
            if (n < 0 && errno != EINTR)
                return;
            // The stop flag is looked at only when a poll runs out with no data, so a busy
            // connection is served on until it pauses. With a null stop, only a close or an error
            // ends the loop.
            if (n == 0 && stop != nullptr && stop->load())
                return;
        }
        if (!SendAll(fd, answer))
            return;
    }
}

void ServeLibmodbus(modbus_t* ctx, modbus_mapping_t* map)
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        // Zero marks a request to be ignored, so the loop goes on without a reply; a negative
        // result is a closed connection or an error.
        const int rc = modbus_receive(ctx, query);
        if (rc > 0)
            modbus_reply(ctx, query, rc, map);
        else if (rc < 0)
            break;
    }
}

}  // namespace qx::bench
