// The device's TCP answers beside the wire, in one run: a raw loopback
// echo of the same request and answer sizes, the device's Modbus/TCP
// FC3 of 125 registers (and of one, the protocol path alone) and its
// own-protocol read of 10 registers, and libmodbus' own server answering
// the same FC3. Prints the ratios to the echo of the same sizes at the end.
//
// Each exchange is one request and its whole answer on one connection,
// the client waiting for the answer before the next request.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchDevice.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace {

using namespace qx::bench;

BenchDevice g_device;
bool g_deviceOk = false;

// The own protocol's read of 10 registers as it goes on the wire, taken
// once from the host client through a socket pair.
std::string g_qxRequest;
std::string g_qxAnswer;

bool RecordQxExchange()
{
    std::string values;
    return RecordQxRead(g_device.qxPort, kHoldSlot, 0, 0, kQxRegisters, &g_qxRequest, &g_qxAnswer, &values) &&
           values.size() == 4u * kQxRegisters;
}

// ---- A raw echo: reads a request of one size, answers one of another ----

class EchoServer {
public:
    EchoServer(size_t request, size_t answer) : request_(request), answer_(answer, 'a')
    {
        thread_ = std::thread([this] { Serve(); });
    }
    ~EchoServer()
    {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

private:
    void Serve()
    {
        const int fd = listener_.accept(5000);
        if (fd < 0)
            return;
        ServeEcho(fd, request_, answer_, &stop_);
        qx::test::CloseFd(fd);
    }

    qx::test::TcpListener listener_;
    size_t request_;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- libmodbus' own server -------------------------------------------------------------------

class LibmodbusServer {
public:
    LibmodbusServer()
    {
        qx::test::PortReservation reserved;
        port_ = reserved.port();
        ctx_ = modbus_new_tcp("127.0.0.1", port_);
        map_ = modbus_mapping_new(0, 0, kMbRegisters, 0);
        if (ctx_ == nullptr || map_ == nullptr)
            return;
        for (uint16_t i = 0; i < kMbRegisters; ++i)
            map_->tab_registers[i] = static_cast<uint16_t>(i * 3);
        listen_ = modbus_tcp_listen(ctx_, 1);
        reserved.release();
        if (listen_ < 0)
            return;
        thread_ = std::thread([this] {
            if (modbus_tcp_accept(ctx_, &listen_) < 0)
                return;
            ServeLibmodbus(ctx_, map_);
        });
    }
    ~LibmodbusServer()
    {
        if (thread_.joinable())
            thread_.join();  // ends when the client closes
        if (listen_ >= 0)
            ::close(listen_);
        if (map_ != nullptr)
            modbus_mapping_free(map_);
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    uint16_t port() const { return port_; }
    bool ok() const { return listen_ >= 0; }

private:
    uint16_t port_ = 0;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_ = -1;
    std::thread thread_;
};

// ---- The exchanges -----------------------------------------------------------------------------

// Request, answer of a known size, again; one connection. Modbus requests
// (modbus > 0: the register count) carry a new transaction each.
void Exchange(benchmark::State& st, uint16_t port, const std::string& request, size_t answer, uint16_t modbus)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
        st.SkipWithError("no connection");
        return;
    }
    std::string req = request;
    std::string rsp(answer, 0);
    uint16_t tid = 0;
    for (auto _ : st) {
        if (modbus != 0)
            req = MbReadRequest(++tid, modbus);
        if (!SendAll(fd, req) || !RecvExact(fd, reinterpret_cast<uint8_t*>(rsp.data()), answer, 3000)) {
            st.SkipWithError("no answer");
            break;
        }
    }
    ::close(fd);
}

void BM_EchoModbusSizes(benchmark::State& st)
{
    EchoServer echo(12, kMbAnswerSize);
    Exchange(st, echo.port(), MbReadRequest(1), kMbAnswerSize, 0);
}

void BM_DeviceModbusFc3(benchmark::State& st)
{
    if (!g_deviceOk) {
        st.SkipWithError("no device");
        return;
    }
    Exchange(st, g_device.modbusPort, std::string(), kMbAnswerSize, kMbRegisters);
}

// One register: the protocol path without the cost of 124 more register
// reads.
void BM_EchoModbusOneSizes(benchmark::State& st)
{
    EchoServer echo(12, MbAnswerSize(1));
    Exchange(st, echo.port(), MbReadRequest(1, 1), MbAnswerSize(1), 0);
}

void BM_DeviceModbusFc3One(benchmark::State& st)
{
    if (!g_deviceOk) {
        st.SkipWithError("no device");
        return;
    }
    Exchange(st, g_device.modbusPort, std::string(), MbAnswerSize(1), 1);
}

void BM_LibmodbusFc3(benchmark::State& st)
{
    LibmodbusServer server;
    if (!server.ok()) {
        st.SkipWithError("libmodbus server did not listen");
        return;
    }
    Exchange(st, server.port(), std::string(), kMbAnswerSize, kMbRegisters);
}

void BM_EchoQxSizes(benchmark::State& st)
{
    if (g_qxRequest.empty()) {
        st.SkipWithError("no recorded exchange");
        return;
    }
    EchoServer echo(g_qxRequest.size(), g_qxAnswer.size());
    Exchange(st, echo.port(), g_qxRequest, g_qxAnswer.size(), 0);
}

void BM_DeviceQxRead10(benchmark::State& st)
{
    if (g_qxRequest.empty()) {
        st.SkipWithError("no recorded exchange");
        return;
    }
    Exchange(st, g_device.qxPort, g_qxRequest, g_qxAnswer.size(), 0);
}

// 20000 transactions per figure: 5 repetitions of 4000, the benchmarks'
// repetitions interleaved so that a change of the machine's load meets
// them all alike; the ratios use the medians.
constexpr int kTransactions = 4000;
constexpr int kRepetitions = 5;
#define QX_EXCHANGE(fn)                                                                                       \
    BENCHMARK(fn)->Iterations(kTransactions)->Repetitions(kRepetitions)->UseRealTime()->Unit(               \
        benchmark::kMicrosecond)
QX_EXCHANGE(BM_EchoModbusSizes);
QX_EXCHANGE(BM_DeviceModbusFc3);
QX_EXCHANGE(BM_LibmodbusFc3);
QX_EXCHANGE(BM_EchoModbusOneSizes);
QX_EXCHANGE(BM_DeviceModbusFc3One);
QX_EXCHANGE(BM_EchoQxSizes);
QX_EXCHANGE(BM_DeviceQxRead10);

// Keeps each benchmark's median time per exchange for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                us[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> us;
};

}  // namespace

int main(int argc, char** argv)
{
    // Interleaved repetitions and their aggregates unless told otherwise.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave, aggregates});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_deviceOk = StartBenchDevice(&g_device);
    if (!g_deviceOk || !RecordQxExchange())
        std::fprintf(stderr, "the device did not serve both ports\n");
    else
        std::printf("own-protocol read of %u registers: request %zu bytes, answer %zu bytes\n",
                    static_cast<unsigned>(kQxRegisters), g_qxRequest.size(), g_qxAnswer.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* a, const char* b) {
        auto i = reporter.us.find(a);
        auto j = reporter.us.find(b);
        if (i == reporter.us.end() || j == reporter.us.end() || j->second <= 0)
            return;
        std::printf("%-20s %8.1f us / %-20s %8.1f us = %.2f\n", a, i->second, b, j->second, i->second / j->second);
    };
    std::printf("\nratios to the raw echo of the same sizes:\n");
    ratio("BM_DeviceModbusFc3", "BM_EchoModbusSizes");
    ratio("BM_LibmodbusFc3", "BM_EchoModbusSizes");
    ratio("BM_DeviceModbusFc3One", "BM_EchoModbusOneSizes");
    ratio("BM_DeviceQxRead10", "BM_EchoQxSizes");
    std::fflush(stdout);
    benchmark::Shutdown();
    StopBenchDevice(&g_device);
    return 0;
}
