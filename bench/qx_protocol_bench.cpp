// Register reads over the own protocol on loopback TCP: a device on a
// temporary root (System app, the TCP communication app on an ephemeral
// port, a Holding Registers app) and host clients reading ten FLOAT
// registers per request, one client and eight at once; and the time of
// one round trip (a poll and its reply).
#include <benchmark/benchmark.h>

#include <memory>

#include "BenchDevice.h"
#include "qxBaseApp/qxRegister.h"
#include "support/QxHostClient.h"

namespace {

using qx::test::QxHostClient;

using qx::bench::kHoldSlot;
constexpr uint16_t kRegisters = qx::bench::kQxRegisters;

qx::bench::BenchDevice g_device;
bool g_ok = false;

bool StartDevice()
{
    qx::test::PortReservation reservation;
    // Slots 1-3 always hold communication apps.
    const qx::bench::BenchAppRow rows[] = {
        {0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"}, {10, "Dir = \\Holding"}};
    if (!qx::bench::StartBenchApps(&g_device, rows, reservation))
        return false;
    for (uint16_t i = 0; i < kRegisters; ++i)
        AppRegisterSetFloat(kHoldSlot, 0, i, 1.5f * i);
    g_device.qxPort = qx::bench::WaitListeningPort(qx::bench::kQxSlot);
    reservation.release();
    g_ok = g_device.qxPort != 0;
    return g_ok;
}

std::unique_ptr<QxHostClient> Client()
{
    QxHostClient::Options o;
    o.code = "9517";  // the factory code: both levels
    o.station = "ANYSTATION";
    o.timeoutMs = 5000;
    return QxHostClient::ConnectTcp(g_device.qxPort, o);
}

void BM_RegisterReads(benchmark::State& st)
{
    if (!g_ok) {
        st.SkipWithError("no device");
        return;
    }
    auto c = Client();
    if (c == nullptr) {
        st.SkipWithError("no connection");
        return;
    }
    int64_t reads = 0;
    for (auto _ : st) {
        auto v = c->ReadRegisters(kHoldSlot, 0, 0, kRegisters);
        if (!v || v->size() != 4u * kRegisters) {
            st.SkipWithError("read failed");
            break;
        }
        reads += kRegisters;
    }
    st.counters["registers_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
    st.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(reads / kRegisters), benchmark::Counter::kIsRate);
}
// One client, and eight clients at once on their own connections (the
// device serves one connection at a time).
BENCHMARK(BM_RegisterReads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RegisterReads)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_RoundTrip(benchmark::State& st)
{
    if (!g_ok) {
        st.SkipWithError("no device");
        return;
    }
    auto c = Client();
    if (c == nullptr) {
        st.SkipWithError("no connection");
        return;
    }
    for (auto _ : st) {
        if (c->Poll() != 'T') {
            st.SkipWithError("poll failed");
            break;
        }
    }
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    StartDevice();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qx::bench::StopBenchDevice(&g_device);
    return 0;
}
