// Modbus/TCP server throughput over loopback: read-holding-registers
// requests of 125 registers answered through a map file from a holding
// app, with 1 and with 8 clients, each on its own connection.
//
// The program sets up a device of its own on a temporary root under /tmp:
// a small System app, the three communication apps, a holding app and the
// communication app that serves Modbus/TCP on an ephemeral port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "osal/osal.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "sysApp/SysAppLibrary.h"

namespace {

// Builds a working device inside the benchmark process, waits until its Modbus/TCP server reports
// that it is serving, then times clients against it. SetUpDevice fills the globals for root, port
// and reservation before the benchmark threads start; those threads only read the port. Each
// thread opens one connection and works in lock-step, sending a request and reading the whole
// answer before the next, so throughput here is round trips rather than pipelined requests.
// TearDownDevice runs on success and on failed set-up.
constexpr uint16_t kRegisters = 125;
constexpr uint8_t kHold = 4;
constexpr uint8_t kModbus = 5;

class BenchSystemApp : public CqxApp {
public:
    BenchSystemApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }
    void WriteConfig() override {}
};

std::string g_root;
uint16_t g_port = 0;
int g_reservation = -1;

// A port number kept bound (not listening) so the server is the only
// listener on it.
uint16_t ReservePort()
{
    // Stays open until TearDownDevice. With SO_REUSEADDR set on both sockets, Linux lets another
    // socket bind the same port while neither is listening, so this one must never call listen.
    g_reservation = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(g_reservation, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 from the zero initialisation, so the kernel picks a free one and
    // getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(g_reservation, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return 0;
    socklen_t len = sizeof a;
    getsockname(g_reservation, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool SetUpDevice()
{
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/qxbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_root = tmpl;
    OSAL_setRoot(g_root.c_str());
    DbgUseFile("/mmcData/Logs/bench.log");
    RegisterSysAppLibrary();
    RegisterCommAppLibrary();
    RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new BenchSystemApp(slot, row, options);
    });
    AppManager = new CqxApp(1);
    if (!StartWriteCfgService())
        return false;
    // The row index is the slot: type 10 lands in slot 4 and the last type 3 in slot 5, so kHold
    // and kModbus must follow any reordering.
    const char* rows[][2] = {{"0", "Dir =\\"},        {"3", "Dir = \\Comm-1"}, {"3", "Dir = \\Comm-2"},
                             {"3", "Dir = \\Comm-3"}, {"10", ""},            {"3", "Dir = \\Comm-5"}};
    std::string table;
    // The table has 16 records; slots 6 to 15 keep the empty type.
    for (uint8_t s = 0; s < 16; ++s) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (s < std::size(rows)) {
            r.type = static_cast<uint8_t>(std::atoi(rows[s][0]));
            std::strncpy(r.text, rows[s][1], sizeof r.text - 1);
        }
        table.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    if (!FileWriteAtomic("\\appTable.cfg", table.data(), static_cast<uint32_t>(table.size())))
        return false;
    if (!ReadAppTable(AppManager))
        return false;
    AppManager->StartupComplete();

    // 125 unsigned 16-bit values and the map of them.
    const uint16_t count = kRegisters;
    AppRegisterSet(kHold, 255, 2, &count, 2);
    std::vector<Register> refs;
    // Register i holds 3 * i, so the last one, 124, holds 372. The references are pushed in the
    // same order, so map entry i points at register i.
    for (uint16_t i = 0; i < kRegisters; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 3);
        SetRegU16(kHold, 2, i, &v);
        refs.push_back(Register{kHold, 2, i});
    }
    MrmHeader h{};
    h.kind = kMrmKind;
    h.version = 1;
    h.dataType = MrmU16;
    h.count = kRegisters;
    h.tableInMemory = 1;
    if (!WriteMrmFile("\\Comm-5\\Modbus\\bench.MRM", h, refs.data(), kRegisters))
        return false;

    g_port = ReservePort();
    char port[65] = {};
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(g_port));
    const uint8_t format = kMbFormatMB16;
    const uint8_t code = ProtocolModbusTcpServer;
    // The port goes in before the protocol code, so it is already set when the server is selected.
    AppRegisterSet(kModbus, 3, 3, port, sizeof port, RegOrigin::Host);
    AppRegisterSet(kModbus, 0, 6, &code, 1, RegOrigin::Host);
    AppRegisterSet(kModbus, 0, 12, &format, 1, RegOrigin::Host);
    // Polls up to 500 times, 10 ms apart, so about 5 s. App and protocol are looked up afresh on
    // each pass, as either may not be there yet.
    for (int i = 0; i < 500; ++i) {
        auto* c = dynamic_cast<CcommApp*>(GetApp(kModbus));
        auto p = c != nullptr ? c->GetProtocol() : nullptr;
        auto* s = dynamic_cast<CmbsProtocol*>(p.get());
        if (s != nullptr && s->IsServing())
            return true;
        OSAL_sleep(10);
    }
    return false;
}

void TearDownDevice()
{
    SystemShutdown(AppManager);
    delete AppManager;
    AppManager = nullptr;
    if (g_reservation >= 0)
        close(g_reservation);
    OSAL_setRoot("/");
    // Limits the recursive delete to a directory made by SetUpDevice; if mkdtemp failed, g_root is
    // empty and nothing is removed.
    if (g_root.rfind("/tmp/qxbench-", 0) == 0)
        std::system(("rm -rf '" + g_root + "'").c_str());
}

int Connect()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Turns off Nagle's algorithm, so a small request leaves at once and its delay does not enter
    // the figure.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because recv may return part of an answer; false means the peer closed or an error
// occurred.
bool ReadAll(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void BM_ReadHolding125(benchmark::State& state)
{
    const int fd = Connect();
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    uint8_t req[12];
    // 259 bytes: 6 of header, then unit, function and byte count, then 250 of data.
    uint8_t rsp[6 + 3 + 2 * kRegisters];
    uint16_t tid = 0;
    for (auto _ : state) {
        // The length 6 counts the bytes after the length field, req[6] to req[11]. The transaction
        // number wraps after 65535, which the equality check tolerates.
        MbapWrite(req, MbapFields{++tid, 0, 6});
        req[6] = 1;
        req[7] = kMbReadHolding;
        MbPut16(req + 8, 0);
        MbPut16(req + 10, kRegisters);
        if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
            !ReadAll(fd, rsp, sizeof rsp) || MbapRead(rsp).transaction != tid || rsp[8] != 2 * kRegisters) {
            state.SkipWithError("bad answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
// Wall-clock time, because a client thread spends much of each round trip blocked, and its CPU
// time alone would overstate the rate.
BENCHMARK(BM_ReadHolding125)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!SetUpDevice()) {
        std::fprintf(stderr, "the device did not start serving Modbus/TCP\n");
        TearDownDevice();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    TearDownDevice();
    return 0;
}
