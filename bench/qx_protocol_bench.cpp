// Register reads over the own protocol on loopback TCP: a device on a
// temporary root (System app, the TCP communication app on an ephemeral
// port, a Holding Registers app) and host clients reading ten FLOAT
// registers per request, one client and eight at once; and the time of
// one round trip (a poll and its reply).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "osal/osal.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace {

using qx::test::QxHostClient;

constexpr uint8_t kHoldSlot = 4;
constexpr uint16_t kRegisters = 10;

struct Device {
    std::string root;
    uint16_t port = 0;
    bool ok = false;
};

Device g_device;

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool StartDevice()
{
    char tmpl[] = "/tmp/qxbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || !OSAL_setRoot(tmpl))
        return false;
    g_device.root = tmpl;
    DbgUseFile("/mmcData/Logs/bench.log");
    AppThreadsEnabled.store(1);
    RegisterSysAppLibrary();
    RegisterCommAppLibrary();
    AppManager = new CqxApp(1);
    if (!StartWriteCfgService())
        return false;
    qx::test::PortReservation reservation;
    FileHeader3 h{3, 5};
    CommSettings s{};
    std::snprintf(s.portName, sizeof s.portName, "%s", reservation.text().c_str());
    s.protocol = ProtocolQxTcp;
    s.portType = PortTypeTcpServer;
    s.timeoutMs = 1000;
    std::string comm(reinterpret_cast<const char*>(&h), sizeof h);
    comm.append(reinterpret_cast<const char*>(&s), sizeof s);
    WriteFile(g_device.root + "/qxData/Comm-1/Comm.cfg", comm);
    std::string table;
    // Slots 1-3 always hold communication apps.
    const std::pair<uint8_t, const char*> rows[] = {
        {0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"}, {10, "Dir = \\Holding"}};
    for (uint8_t slot = 0; slot < 8; ++slot) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (slot < 5) {
            r.type = rows[slot].first;
            std::strncpy(r.text, rows[slot].second, sizeof r.text - 1);
        }
        table.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    WriteFile(g_device.root + "/qxData/appTable.cfg", table);
    if (!ReadAppTable(AppManager))
        return false;
    AppManager->StartupComplete();
    if (CsysApp* sys = GetSysApp())
        sys->SetStartupCompleteFlag(1);
    for (uint16_t i = 0; i < kRegisters; ++i)
        AppRegisterSetFloat(kHoldSlot, 0, i, 1.5f * i);
    // Until the protocol listens.
    for (int i = 0; i < 500 && g_device.port == 0; ++i) {
        auto* comm = dynamic_cast<CcommApp*>(GetApp(1));
        if (comm != nullptr)
            if (auto p = comm->GetProtocol()) {
                std::shared_ptr<CPort> port = p->GetPort();
                if (auto* server = dynamic_cast<CServerPort*>(port.get()))
                    g_device.port = server->ListeningPort();
            }
        if (g_device.port == 0)
            OSAL_sleep(10);
    }
    reservation.release();
    g_device.ok = g_device.port != 0;
    return g_device.ok;
}

void StopDevice()
{
    if (AppManager != nullptr) {
        SystemShutdown(AppManager);
        delete AppManager;
        AppManager = nullptr;
    }
    DbgUseFile(nullptr);
    if (!g_device.root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_device.root, ec);
    }
}

std::unique_ptr<QxHostClient> Client()
{
    QxHostClient::Options o;
    o.code = "9517";  // the factory code: both levels
    o.station = "ANYSTATION";
    o.timeoutMs = 5000;
    return QxHostClient::ConnectTcp(g_device.port, o);
}

void BM_RegisterReads(benchmark::State& st)
{
    if (!g_device.ok) {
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
    if (!g_device.ok) {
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
    StopDevice();
    return 0;
}
