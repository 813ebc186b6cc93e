// A host polling 100 chained Math blocks over the own protocol on loopback
// TCP: block 0 adds two holding floats, block k adds block k-1 and a
// holding float; one request reads the 100 value registers. Measured with
// the once-a-second cache and with every read evaluating.
#include <benchmark/benchmark.h>

#include "BenchDevice.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "qxBaseApp/qxRegister.h"
#include "support/QxHostClient.h"

namespace {

using qx::test::QxHostClient;

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kOperSlot = 5;
constexpr uint16_t kBlocks = 100;

// Shared by the setup, the benchmark and main, which stops it after the last run.
qx::bench::BenchDevice g_device;
// Stays 0 until the device is seen listening, so 0 doubles as the sign that there is no device to
// measure.
uint16_t g_port = 0;

bool StartDevice()
{
    // Held while the apps start and given up only after the wait for the listening port has ended.
    qx::test::PortReservation reservation;
    // A row's position is its slot: the Holding row is at index 4 and the Math app's at index 5,
    // matching kHoldSlot and kOperSlot. Moving a row means changing these constants too.
    const qx::bench::BenchAppRow rows[] = {{0, "Dir =\\"},          {3, "Dir = \\Comm-1"},
                                           {3, "Dir = \\Comm-2"},   {3, "Dir = \\Comm-3"},
                                           {10, "Dir = \\Holding"}, {kOperAppType, ""}};
    if (!qx::bench::StartBenchApps(&g_device, rows, reservation, RegisterOperAppLibrary))
        return false;
    // With 1.0 and 0.5 block 0 gives 1.5 and each later block adds 0.5, so block 99 ends at 1.5 +
    // 99 * 0.5 = 51.
    AppRegisterSetFloat(kHoldSlot, 0, 0, 1.0f);
    AppRegisterSetFloat(kHoldSlot, 0, 1, 0.5f);
    const uint16_t count = kBlocks;
    AppRegisterSet(kOperSlot, 255, 1, &count, 2);
    for (uint16_t k = 0; k < kBlocks; ++k) {
        const uint8_t add = 1;
        // Array 7 holds the block results, the same array the host reads. Block 99 takes its first
        // input from index 98, so its value depends on all the blocks before it.
        const Register in1 = k == 0 ? Register{kHoldSlot, 0, 0} : Register{kOperSlot, 7, static_cast<uint16_t>(k - 1)};
        const Register in2{kHoldSlot, 0, 1};
        AppRegisterSet(kOperSlot, 8, k, &add, 1);
        AppRegisterSet(kOperSlot, 9, k, &in1, 4);
        AppRegisterSet(kOperSlot, 10, k, &in2, 4);
    }
    g_port = qx::bench::WaitListeningPort(qx::bench::kQxSlot);
    reservation.release();
    return g_port != 0;
}

void BM_ChainedMathRead(benchmark::State& st)
{
    if (g_port == 0) {
        st.SkipWithError("no device");
        return;
    }
    const uint16_t always = static_cast<uint16_t>(st.range(0));
    // Written on every run, before the client connects, so that a run does not inherit the mode of
    // the one before.
    AppRegisterSet(kOperSlot, 255, 255, &always, 2);
    QxHostClient::Options o;
    o.code = "9517";
    o.station = "ANYSTATION";
    o.timeoutMs = 5000;
    auto c = QxHostClient::ConnectTcp(g_port, o);
    if (c == nullptr) {
        st.SkipWithError("no connection");
        return;
    }
    for (auto _ : st) {
        auto v = c->ReadRegisters(kOperSlot, 7, 0, kBlocks);
        // Four bytes per float, so a full answer is 400 bytes; a missing or short one ends the run
        // with an error instead of being timed as a good read.
        if (!v || v->size() != 4u * kBlocks) {
            st.SkipWithError("read failed");
            break;
        }
    }
    // One iteration counts as 100 blocks, and kIsRate divides the total by the elapsed time.
    st.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(st.iterations()) * kBlocks, benchmark::Counter::kIsRate);
}
// 0: evaluated once a second; 1: every read evaluates.
BENCHMARK(BM_ChainedMathRead)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The result needs no check here: a failed start leaves g_port at 0 and the benchmark reports
    // that itself.
    StartDevice();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qx::bench::StopBenchDevice(&g_device);
    return 0;
}
