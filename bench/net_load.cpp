// A load test run by hand: both TCP ports of a device under slow, churning
// and random clients, and a good client on each port whose every wait is
// measured.
//
//   net_load [seconds]   (60 by default)
//
// For the whole run, on each port (Modbus/TCP and the own protocol):
//  - 5 slowloris clients send the start of a request one byte every 3 s,
//    connecting again when dropped;
//  - 100 churning clients connect, now and then ask one request, and
//    close or reset, again and again (200 in all);
//  - random frames (10^5 in all over 60 s) on connections of their own;
//  - a good client asks every 10 ms on one connection and times the
//    answer.
// At the end: the good clients' longest and 99th-percentile waits, their
// failures, the connects that failed, and the process's descriptors before
// and after (all clients closed).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchDevice.h"
#include "osal/osal.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace {

using namespace qx::bench;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_connects{0};
std::atomic<uint64_t> g_connectFailures{0};
std::atomic<uint64_t> g_randomFrames{0};

qx::test::QxHostClient::Options HostOptions()
{
    qx::test::QxHostClient::Options o;
    o.code = "9517";
    o.station = "ANYSTATION";
    o.timeoutMs = 3000;
    return o;
}

int Connect(uint16_t port)
{
    const int fd = ConnectLoopback(port, 3000);
    g_connects.fetch_add(1);
    if (fd < 0)
        g_connectFailures.fetch_add(1);
    return fd;
}

void Pause(int ms)
{
    for (int left = ms; left > 0 && !g_stop.load(); left -= 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
}

// The first bytes of a real request, sent one at a time.
std::string Prefix(bool modbus)
{
    if (modbus)
        return MbReadRequest(7);
    qx::test::QxHostClient probe(-1, false, HostOptions());
    return probe.Header('X');
}

void Slowloris(uint16_t port, bool modbus)
{
    const std::string bytes = Prefix(modbus);
    while (!g_stop.load()) {
        const int fd = Connect(port);
        if (fd < 0) {
            Pause(100);
            continue;
        }
        for (size_t i = 0; !g_stop.load(); i = (i + 1) % bytes.size()) {
            if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1)
                break;
            Pause(3000);
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
                break;  // dropped
        }
        ::close(fd);
    }
}

void Churn(uint16_t port, bool modbus, unsigned seed)
{
    std::mt19937 rng(seed);
    uint8_t answer[kMbAnswerSize];
    while (!g_stop.load()) {
        const int fd = Connect(port);
        if (fd >= 0) {
            const unsigned kind = rng() % 4;
            if (kind == 0) {
                if (modbus) {
                    SendAll(fd, MbReadRequest(static_cast<uint16_t>(rng())));
                    RecvExact(fd, answer, kMbAnswerSize, 2000);
                } else {
                    qx::test::QxHostClient c(fd, false, HostOptions());
                    c.ReadRegisters(kHoldSlot, 0, 0, kQxRegisters);
                }
            } else if (kind == 1) {
                linger l{1, 0};  // a reset
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            ::close(fd);
        }
        Pause(static_cast<int>(rng() % 200));
    }
}

void RandomFrames(uint16_t port, bool modbus, unsigned seed, int perSecond)
{
    std::mt19937 rng(seed);
    int fd = -1;
    const auto start = Clock::now();
    uint64_t sent = 0;
    while (!g_stop.load()) {
        if (fd < 0 && (fd = Connect(port)) < 0) {
            Pause(50);
            continue;
        }
        std::string frame(1 + rng() % 300, 0);
        for (char& c : frame)
            c = static_cast<char>(rng());
        if (modbus && rng() % 2 == 0 && frame.size() >= 8) {
            frame[2] = frame[3] = 0;  // an MBAP header with a random length
            frame[4] = static_cast<char>(rng() % 2);
        } else if (!modbus && rng() % 2 == 0) {
            frame[0] = 1;  // a header start
        }
        if (!SendAll(fd, frame)) {
            ::close(fd);
            fd = -1;
            continue;
        }
        ++sent;
        g_randomFrames.fetch_add(1);
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        const auto due = start + std::chrono::microseconds(sent * 1000000 / perSecond);
        while (Clock::now() < due && !g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0)
        ::close(fd);
}

struct Waits {
    std::vector<double> ms;
    uint64_t failures = 0;
};

void Good(uint16_t port, bool modbus, Waits* w)
{
    int fd = -1;
    std::unique_ptr<qx::test::QxHostClient> host;
    uint8_t answer[kMbAnswerSize];
    uint16_t tid = 0;
    while (!g_stop.load()) {
        if (fd < 0) {
            fd = Connect(port);
            if (fd < 0) {
                ++w->failures;
                Pause(10);
                continue;
            }
            if (!modbus)
                host = std::make_unique<qx::test::QxHostClient>(fd, false, HostOptions());
        }
        const auto t0 = Clock::now();
        bool ok = false;
        if (modbus) {
            ok = SendAll(fd, MbReadRequest(++tid)) && RecvExact(fd, answer, kMbAnswerSize, 3000);
        } else {
            auto v = host->ReadRegisters(kHoldSlot, 0, 0, kQxRegisters);
            ok = v && v->size() == 4u * kQxRegisters;
        }
        w->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) {
            ++w->failures;
            host.reset();
            ::close(fd);
            fd = -1;
        }
        Pause(10);
    }
    host.reset();
    if (fd >= 0)
        ::close(fd);
}

// What each open descriptor is ("socket:[n]", a path, ...).
std::vector<std::string> Descriptors()
{
    std::vector<std::string> out;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0)
            out.push_back(std::to_string(fd) + " " + std::string(target, static_cast<size_t>(n)));
    }
    return out;
}

void Report(const char* name, Waits& w)
{
    std::sort(w.ms.begin(), w.ms.end());
    const double max = w.ms.empty() ? 0 : w.ms.back();
    const double p99 = w.ms.empty() ? 0 : w.ms[std::min(w.ms.size() - 1, w.ms.size() * 99 / 100)];
    const double p50 = w.ms.empty() ? 0 : w.ms[w.ms.size() / 2];
    std::printf("%-22s %7zu answers  median %7.3f ms  p99 %7.3f ms  max %7.3f ms  failed %llu\n", name,
                w.ms.size(), p50, p99, max, static_cast<unsigned long long>(w.failures));
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    BenchDevice device;
    if (!StartBenchDevice(&device)) {
        std::fprintf(stderr, "the device did not serve both ports\n");
        StopBenchDevice(&device);
        return 1;
    }
    // Warm both ports once, so what the layers open once is open (the map
    // folder's watch is armed anew on the second pass).
    {
        Waits w;
        std::thread a([&] { Good(device.modbusPort, true, &w); });
        std::thread b([&] { Good(device.qxPort, false, &w); });
        Pause(2000);
        g_stop = true;
        a.join();
        b.join();
        g_stop = false;
        OSAL_sleep(500);
    }
    const int fdsAtStart = qx::test::CountOpenFds();
    const std::vector<std::string> before = Descriptors();
    // 10^5 random frames in 60 s, shared by 4 connections.
    const int framesPerSecond = 100000 / 60 / 4 + 1;
    Waits goodMb, goodQx;
    std::vector<std::thread> threads;
    const uint16_t ports[2] = {device.modbusPort, device.qxPort};
    for (int k = 0; k < 2; ++k) {
        const bool modbus = k == 0;
        for (int i = 0; i < 5; ++i)
            threads.emplace_back(Slowloris, ports[k], modbus);
        for (int i = 0; i < 100; ++i)
            threads.emplace_back(Churn, ports[k], modbus, 1000u * k + i);
        for (int i = 0; i < 2; ++i)
            threads.emplace_back(RandomFrames, ports[k], modbus, 77u + 10u * k + i, framesPerSecond);
    }
    threads.emplace_back(Good, device.modbusPort, true, &goodMb);
    threads.emplace_back(Good, device.qxPort, false, &goodQx);
    std::printf("%d s of load on Modbus/TCP port %u and own-protocol port %u ...\n", seconds,
                static_cast<unsigned>(device.modbusPort), static_cast<unsigned>(device.qxPort));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_stop = true;
    for (auto& t : threads)
        t.join();
    // The device sees the closed connections on its next takes.
    int fdsAtEnd = qx::test::CountOpenFds();
    for (int i = 0; i < 50 && fdsAtEnd != fdsAtStart; ++i) {
        OSAL_sleep(100);
        fdsAtEnd = qx::test::CountOpenFds();
    }
    Report("Modbus/TCP FC3(125)", goodMb);
    Report("own protocol read 10", goodQx);
    std::printf("connects %llu, failed %llu; random frames %llu\n",
                static_cast<unsigned long long>(g_connects.load()),
                static_cast<unsigned long long>(g_connectFailures.load()),
                static_cast<unsigned long long>(g_randomFrames.load()));
    std::printf("descriptors: %d at the start, %d at the end\n", fdsAtStart, fdsAtEnd);
    for (const std::string& d : Descriptors())
        if (std::find(before.begin(), before.end(), d) == before.end())
            std::printf("  left open: %s\n", d.c_str());
    StopBenchDevice(&device);
    return 0;
}
