// The host round trip of the real program, from a client in another
// process: Quorralix.exe started on a temporary root with communication
// app 1 serving the own protocol over TCP and app 5 serving Modbus/TCP,
// measured in the same run beside libmodbus' own server (modbus_tcp_listen,
// modbus_receive, modbus_reply over a mapping of the same 125 values) and
// raw echoes of the same request and answer sizes, each in a process of its
// own. Every process (the client included) is kept on the same CPUs.
//
// Each exchange is one request and its whole answer on one connection, the
// client waiting for the answer before the next request. A round runs every
// pair once (in an order that turns round by round), a batch of exchanges
// each; the figures are the median exchange of a batch and the server's
// CPU per exchange (its threads' run time from /proc). The ratios are taken
// round by round and printed as median and spread.
//
// Run by hand: host_ratio_bench [--rounds R] [--exchanges N] [--cpus LIST]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "ProcessBench.h"
#include "support/Loopback.h"
#include "support/TempRoot.h"

namespace {

using namespace qx::bench;
using namespace std::chrono_literals;
using qx::proctest::DeviceProcess;
using qx::test::TempRoot;

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kModbusSlot = 5;
constexpr const char* kLog = "/mmcData/Logs/Quorralix.log";

uint16_t ValueAt(uint16_t i)
{
    return static_cast<uint16_t>(i * 3);
}

// The System app, the three communication apps, Holding Registers (slot 4)
// and a communication app (slot 5) serving Modbus/TCP on mbPort from a map
// of 125 unsigned 16-bit values, holding array 2 from Modbus address 0.
void LayOut(const TempRoot& root, uint16_t qxPort, uint16_t mbPort)
{
    qx::proctest::WriteAppTable(root, {{0, "Dir =\\"},
                                       {3, "Dir = \\Comm-1"},
                                       {3, "Dir =  \\Comm-2"},
                                       {3, "Dir = \\Comm-3"},
                                       {10, "Dir = \\Holding"},
                                       {3, "Dir = \\Comm-5"}});
    qx::proctest::WriteTcpCommApp(root, qxPort);
    qx::proctest::WriteServerCommApp(root, "/qxData/Comm-5", mbPort, 12);
    // docs/modbus.md, map files: kind 3, version 1, one reference per value,
    // unsigned 16-bit, first address 0, 125 values, references kept in memory.
    std::string mrm = {3, 1, 0, 0, 0, 0, 0};
    mrm += U16(kMbRegisters);
    mrm += U8(1);
    for (uint16_t i = 0; i < kMbRegisters; ++i)
        mrm += Ref(kHoldSlot, 2, i);
    root.write("/qxData/Comm-5/Modbus/bench.MRM", mrm);
}

// Holding array 2 of 125 values, array 0 of ten floats, the Modbus
// register format MB16 (16-bit registers).
bool SetValues(qx::test::QxHostClient& host)
{
    std::string values;
    for (uint16_t i = 0; i < kMbRegisters; ++i)
        values += U16(ValueAt(i));
    std::string floats;
    for (uint16_t i = 0; i < kQxRegisters; ++i)
        floats += F32(1.5f * i);
    return host.WriteRegisters(kHoldSlot, 255, 2, 1, U16(kMbRegisters)) == 0 &&
           host.WriteRegisters(kHoldSlot, 2, 0, kMbRegisters, values) == 0 &&
           host.WriteRegisters(kHoldSlot, 0, 0, kQxRegisters, floats) == 0 &&
           host.WriteRegisters(kModbusSlot, 0, 12, 1, U8(1)) == 0;
}

// The answer of FC3 carries the values (big-endian words).
bool ModbusAnswers(uint16_t port)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    std::string rsp(kMbAnswerSize, 0);
    const bool got = SendAll(fd, MbReadRequest(1)) &&
                     RecvExact(fd, reinterpret_cast<uint8_t*>(rsp.data()), kMbAnswerSize, 2000);
    ::close(fd);
    if (!got || static_cast<uint8_t>(rsp[7]) != 3)
        return false;
    for (uint16_t i = 0; i < kMbRegisters; ++i) {
        const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(rsp[9 + 2 * i]) << 8 |
                                                 static_cast<uint8_t>(rsp[10 + 2 * i]));
        if (v != ValueAt(i))
            return false;
    }
    return true;
}

// ---- The peers, each a process of its own -------------------------------------------------

struct Peer {
    pid_t pid = -1;
    uint16_t port = 0;
};

// A raw echo: answers each request of request bytes with answer bytes.
Peer StartEcho(size_t request, size_t answer)
{
    Peer p;
    auto* listener = new qx::test::TcpListener();  // kept open in this process until the end
    p.port = listener->port();
    p.pid = ::fork();
    if (p.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string reply(answer, 'a');
        for (;;) {
            const int fd = listener->accept(1000);
            if (fd < 0)
                continue;
            ServeEcho(fd, request, reply, nullptr);
            qx::test::CloseFd(fd);
        }
    }
    return p;
}

// libmodbus' own server over a mapping of the same values.
Peer StartLibmodbus()
{
    Peer p;
    qx::test::PortReservation reserved;
    p.port = reserved.port();
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", p.port);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kMbRegisters, 0);
    if (ctx == nullptr || map == nullptr)
        return p;
    for (uint16_t i = 0; i < kMbRegisters; ++i)
        map->tab_registers[i] = ValueAt(i);
    int listen = modbus_tcp_listen(ctx, 1);
    reserved.release();
    if (listen < 0)
        return p;
    p.pid = ::fork();
    if (p.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            if (modbus_tcp_accept(ctx, &listen) < 0)
                _exit(1);
            ServeLibmodbus(ctx, map);
            modbus_close(ctx);
        }
    }
    return p;
}

// ---- The exchanges ------------------------------------------------------------------------

// One client's batch: the connection, then one exchange per call (false
// when it failed).
struct Client {
    std::function<bool()> open;
    std::function<bool()> exchange;
    std::function<void()> close;
};

// A raw client: request (a new MBAP transaction each when modbus is the
// register count), answer of a known size.
Client RawClient(uint16_t port, std::string request, size_t answer, uint16_t modbus)
{
    struct State {
        int fd = -1;
        uint16_t tid = 0;
        std::string req, rsp;
    };
    auto s = std::make_shared<State>();
    s->req = std::move(request);
    s->rsp.assign(answer, 0);
    Client c;
    c.open = [s, port] { return (s->fd = ConnectLoopback(port)) >= 0; };
    c.exchange = [s, answer, modbus] {
        if (modbus != 0)
            s->req = MbReadRequest(++s->tid, modbus);
        return SendAll(s->fd, s->req) && RecvExact(s->fd, reinterpret_cast<uint8_t*>(s->rsp.data()), answer, 3000);
    };
    c.close = [s] {
        if (s->fd >= 0)
            ::close(s->fd);
        s->fd = -1;
    };
    return c;
}

// libmodbus' own client: modbus_read_registers of count from address 0.
Client LibmodbusClient(uint16_t port, uint16_t count)
{
    struct State {
        modbus_t* ctx = nullptr;
        uint16_t values[kMbRegisters];
    };
    auto s = std::make_shared<State>();
    Client c;
    c.open = [s, port] {
        s->ctx = modbus_new_tcp("127.0.0.1", port);
        return s->ctx != nullptr && modbus_connect(s->ctx) == 0;
    };
    c.exchange = [s, count] { return modbus_read_registers(s->ctx, 0, count, s->values) == count; };
    c.close = [s] {
        if (s->ctx != nullptr) {
            modbus_close(s->ctx);
            modbus_free(s->ctx);
        }
        s->ctx = nullptr;
    };
    return c;
}

struct Target {
    Target(std::string n, Client c, pid_t s) : name(std::move(n)), client(std::move(c)), server(s) {}
    std::string name;
    Client client;
    pid_t server = -1;
    std::vector<double> medianUs, cpuUs;  // one per round
};

// One batch: warm-up, then n timed exchanges. The median exchange and the
// server's CPU per exchange; false when an exchange failed.
bool RunBatch(Target& t, int n)
{
    if (!t.client.open()) {
        std::fprintf(stderr, "%s: no connection\n", t.name.c_str());
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i)
        ok = t.client.exchange();
    std::vector<double> us;
    us.reserve(static_cast<size_t>(n));
    const ProcessCpu c0 = ReadProcessCpu(t.server);
    for (int i = 0; i < n && ok; ++i) {
        const Clock::time_point a = Clock::now();
        ok = t.client.exchange();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    const ProcessCpu c1 = ReadProcessCpu(t.server);
    t.client.close();
    if (!ok) {
        std::fprintf(stderr, "%s: an exchange failed\n", t.name.c_str());
        return false;
    }
    t.medianUs.push_back(SpreadOf(us).median);
    t.cpuUs.push_back(1e6 * (c1.liveThreadSeconds - c0.liveThreadSeconds) / n);
    return true;
}

int Usage()
{
    std::fprintf(stderr, "host_ratio_bench [--rounds R (9)] [--exchanges N (2000)] [--cpus LIST (two CPUs)]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 9, exchanges = 2000;
    std::string cpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--rounds")
            rounds = std::atoi(next());
        else if (a == "--exchanges")
            exchanges = std::atoi(next());
        else if (a == "--cpus")
            cpus = next();
        else
            return Usage();
    }
    if (rounds < 1 || exchanges < 1)
        return Usage();
    if (cpus.empty()) {
        // Two of the CPUs this process may use.
        const std::string all = PinToCpus("");
        const auto second = all.find(',', all.find(',') + 1);
        cpus = all.substr(0, second);
    }
    UseOwnBuild();
    std::printf("CPUs %s (every process); %d rounds of %d exchanges per pair; device %s\n", PinToCpus(cpus).c_str(),
                rounds, exchanges, qx::test::DeviceCommand().back().c_str());

    // The peers first: forked before this process has any thread.
    std::string qxRequest, qxAnswer, qxValues;
    const Peer echoMb = StartEcho(12, kMbAnswerSize);
    const Peer echoMb1 = StartEcho(12, MbAnswerSize(1));
    const Peer libmodbus = StartLibmodbus();
    if (echoMb.pid <= 0 || echoMb1.pid <= 0 || libmodbus.pid <= 0) {
        std::fprintf(stderr, "a peer did not start\n");
        return 1;
    }

    TempRoot root;
    qx::test::PortReservation qxReserved, mbReserved;
    LayOut(root, qxReserved.port(), mbReserved.port());
    qxReserved.release();
    mbReserved.release();
    DeviceProcess dev(root);
    LogWatch log(root.host(kLog));
    std::unique_ptr<qx::test::QxHostClient> host;
    const bool started = dev.ok() && log.WaitFor("Startup Complete.", 60s) &&
                         (host = ConnectHost(qxReserved.port(), 30s)) != nullptr && SetValues(*host) &&
                         WaitUntil([&] { return ModbusAnswers(mbReserved.port()); }, 30s);
    host.reset();
    if (!started || !RecordQxRead(qxReserved.port(), kHoldSlot, 0, 0, kQxRegisters, &qxRequest, &qxAnswer, &qxValues) ||
        qxValues.size() != 4u * kQxRegisters) {
        std::fprintf(stderr, "the device did not serve both ports\n%s\n", dev.Log().c_str());
        for (pid_t p : {echoMb.pid, echoMb1.pid, libmodbus.pid})
            ::kill(p, SIGKILL);
        return 1;
    }
    const Peer echoQx = StartEcho(qxRequest.size(), qxAnswer.size());
    std::printf("own-protocol read of %u registers: request %zu bytes, answer %zu bytes\n",
                static_cast<unsigned>(kQxRegisters), qxRequest.size(), qxAnswer.size());

    const uint16_t mbPort = mbReserved.port(), qxPort = qxReserved.port();
    std::vector<Target> targets;
    targets.emplace_back("echo 12/259", RawClient(echoMb.port, MbReadRequest(1), kMbAnswerSize, 0), echoMb.pid);
    targets.emplace_back("device FC3(125)", RawClient(mbPort, "", kMbAnswerSize, kMbRegisters), dev.pid());
    targets.emplace_back("libmodbus FC3(125)", RawClient(libmodbus.port, "", kMbAnswerSize, kMbRegisters), libmodbus.pid);
    targets.emplace_back("echo 12/11", RawClient(echoMb1.port, MbReadRequest(1, 1), MbAnswerSize(1), 0), echoMb1.pid);
    targets.emplace_back("device FC3(1)", RawClient(mbPort, "", MbAnswerSize(1), 1), dev.pid());
    targets.emplace_back("libmodbus FC3(1)", RawClient(libmodbus.port, "", MbAnswerSize(1), 1), libmodbus.pid);
    targets.emplace_back("device FC3(125) mbclient", LibmodbusClient(mbPort, kMbRegisters), dev.pid());
    targets.emplace_back("libmodbus FC3(125) mbclient", LibmodbusClient(libmodbus.port, kMbRegisters), libmodbus.pid);
    char qxName[40];
    std::snprintf(qxName, sizeof qxName, "echo %zu/%zu", qxRequest.size(), qxAnswer.size());
    targets.emplace_back(qxName, RawClient(echoQx.port, qxRequest, qxAnswer.size(), 0), echoQx.pid);
    targets.emplace_back("device qx read(10)", RawClient(qxPort, qxRequest, qxAnswer.size(), 0), dev.pid());

    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        for (size_t k = 0; k < targets.size() && ok; ++k)
            ok = RunBatch(targets[(k + static_cast<size_t>(r)) % targets.size()], exchanges);
        if (ok) {
            std::printf("round %d:", r + 1);
            for (const Target& t : targets)
                std::printf(" %s %.1f", t.name.c_str(), t.medianUs.back());
            std::printf(" (us)\n");
            std::fflush(stdout);
        }
    }
    for (const Peer& p : {echoMb, echoMb1, libmodbus, echoQx}) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
    }
    dev.Signal(SIGTERM);
    dev.Exit(30s);
    if (!ok)
        return 1;

    std::map<std::string, const Target*> by;
    for (const Target& t : targets)
        by[t.name] = &t;
    std::printf("\n%-30s %22s %26s\n", "median exchange", "us median (min-max)", "server CPU us median (min-max)");
    for (const Target& t : targets) {
        const Spread a = SpreadOf(t.medianUs), c = SpreadOf(t.cpuUs);
        std::printf("%-30s %7.1f (%5.1f-%6.1f) %10.1f (%5.1f-%6.1f)\n", t.name.c_str(), a.median, a.min, a.max,
                    c.median, c.min, c.max);
    }
    // Round by round: a / b of the median exchange, and of the server CPU.
    auto ratio = [&](const std::string& a, const std::string& b) {
        const Target& x = *by.at(a);
        const Target& y = *by.at(b);
        std::vector<double> time, cpu, extra;
        for (size_t i = 0; i < x.medianUs.size(); ++i) {
            time.push_back(x.medianUs[i] / y.medianUs[i]);
            cpu.push_back(y.cpuUs[i] > 0 ? x.cpuUs[i] / y.cpuUs[i] : 0);
            extra.push_back(x.medianUs[i] - y.medianUs[i]);
        }
        const Spread t = SpreadOf(time), c = SpreadOf(cpu), e = SpreadOf(extra);
        std::printf("%-27s / %-27s %5.2f x (%4.2f-%4.2f), %+6.1f us (%+.1f..%+.1f); server CPU %5.2f x (%4.2f-%4.2f)\n",
                    a.c_str(), b.c_str(), t.median, t.min, t.max, e.median, e.min, e.max, c.median, c.min, c.max);
    };
    std::printf("\nratios, round by round, median (min-max):\n");
    ratio("device FC3(125)", "libmodbus FC3(125)");
    ratio("device FC3(125)", "echo 12/259");
    ratio("libmodbus FC3(125)", "echo 12/259");
    ratio("device FC3(125) mbclient", "libmodbus FC3(125) mbclient");
    ratio("device FC3(1)", "libmodbus FC3(1)");
    ratio("device FC3(1)", "echo 12/11");
    ratio("device qx read(10)", qxName);
    return 0;
}
