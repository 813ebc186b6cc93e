/*
 * Builds a working device inside the benchmark process. StartBenchApps writes a communication
 * config and an app table under a fresh temporary root, then has the app manager start the apps
 * from them. StartBenchDevice fills the holding registers, writes the Modbus map, switches slot 5
 * to Modbus/TCP through register writes and waits until both servers listen. The app manager, the
 * file root and the debug log belong to the whole process, so StopBenchDevice has to put them back
 * before another device is started.
 */
#include "BenchDevice.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "osal/osal.h"
#include "osal/osal_root.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace qx::bench {

namespace {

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

bool ModbusServing()
{
    // A dynamic_cast of null gives null, so an empty slot, another app type and another protocol
    // all end as false. ListeningPort alone cannot tell which protocol owns the port.
    auto* c = dynamic_cast<CcommApp*>(GetApp(kModbusSlot));
    auto p = c != nullptr ? c->GetProtocol() : nullptr;
    auto* s = dynamic_cast<CmbsProtocol*>(p.get());
    return s != nullptr && s->IsServing();
}

}  // namespace

uint16_t ListeningPort(uint8_t slot)
{
    auto* comm = dynamic_cast<CcommApp*>(GetApp(slot));
    if (comm == nullptr)
        return 0;
    auto p = comm->GetProtocol();
    if (!p)
        return 0;
    // The shared pointer keeps the port alive while the raw server pointer below is in use.
    std::shared_ptr<CPort> port = p->GetPort();
    auto* server = dynamic_cast<CServerPort*>(port.get());
    return server != nullptr ? server->ListeningPort() : 0;
}

uint16_t WaitListeningPort(uint8_t slot)
{
    for (int i = 0; i < 500; ++i) {
        if (const uint16_t port = ListeningPort(slot))
            return port;
        OSAL_sleep(10);
    }
    return 0;
}

bool StartBenchApps(BenchDevice* d, std::span<const BenchAppRow> rows, const qx::test::PortReservation& qxReserved,
                    void (*registerLibraries)())
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array;
    // afterwards it holds the real path.
    char tmpl[] = "/tmp/qxbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || !OSAL_setRoot(tmpl))
        return false;
    d->root = tmpl;
    DbgUseFile("/mmcData/Logs/bench.log");
    AppThreadsEnabled.store(1);
    RegisterSysAppLibrary();
    RegisterCommAppLibrary();
    if (registerLibraries != nullptr)
        registerLibraries();
    AppManager = new CqxApp(1);
    if (!StartWriteCfgService())
        return false;
    FileHeader3 h{3, 5};
    CommSettings s{};
    // The port name of a TCP server carries its port number as text.
    std::snprintf(s.portName, sizeof s.portName, "%s", qxReserved.text().c_str());
    s.protocol = ProtocolQxTcp;
    s.portType = PortTypeTcpServer;
    s.timeoutMs = 1000;
    // The file is the header followed directly by the raw bytes of the settings struct, so its
    // layout is that of the structs in memory.
    std::string comm(reinterpret_cast<const char*>(&h), sizeof h);
    comm.append(reinterpret_cast<const char*>(&s), sizeof s);
    WriteFile(d->root + "/qxData/Comm-1/Comm.cfg", comm);
    std::string table;
    // The table gets eight records whatever the size of rows: slots without a row are marked
    // empty, and rows past the eighth are left out. Six rows leave slots 6 and 7 empty.
    for (uint8_t slot = 0; slot < 8; ++slot) {
        AppTableRecord r{};
        r.type = kEmptyAppType;
        if (slot < rows.size()) {
            r.type = rows[slot].type;
            // Copying one byte less than the field leaves the last byte zero from r{}, so a long
            // text is cut but still terminated.
            std::strncpy(r.text, rows[slot].text, sizeof r.text - 1);
        }
        table.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    WriteFile(d->root + "/qxData/appTable.cfg", table);
    // Both files must be on disk by now, since the apps are started from them.
    if (!ReadAppTable(AppManager))
        return false;
    AppManager->StartupComplete();
    if (CsysApp* sys = GetSysApp())
        sys->SetStartupCompleteFlag(1);
    return true;
}

bool StartBenchDevice(BenchDevice* d)
{
    // Numbers kept taken until the servers listen on them.
    qx::test::PortReservation qxReserved, mbReserved;
    // The position of a row is its slot, so the order must agree with kQxSlot (1), kHoldSlot (4)
    // and kModbusSlot (5).
    const BenchAppRow rows[] = {{0, "Dir =\\"},         {3, "Dir = \\Comm-1"},
                                {3, "Dir = \\Comm-2"},  {3, "Dir = \\Comm-3"},
                                {10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}};
    if (!StartBenchApps(d, rows, qxReserved))
        return false;
    for (uint16_t i = 0; i < kQxRegisters; ++i)
        AppRegisterSetFloat(kHoldSlot, 0, i, 1.5f * i);

    // The size of array 2 is set before its values are written.
    const uint16_t count = kMbRegisters;
    AppRegisterSet(kHoldSlot, 255, 2, &count, 2);
    std::vector<Register> refs;
    for (uint16_t i = 0; i < kMbRegisters; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 3);
        SetRegU16(kHoldSlot, 2, i, &v);
        // Entry i of the map names register i of array 2, so Modbus address 10 reads 30.
        refs.push_back(Register{kHoldSlot, 2, i});
    }
    MrmHeader mh{};
    mh.kind = kMrmKind;
    mh.version = 1;
    mh.dataType = MrmU16;
    mh.count = kMbRegisters;
    mh.tableInMemory = 1;
    // The map goes into the directory of slot 5 before the protocol is switched below, so it is
    // there when the Modbus server starts.
    if (!WriteMrmFile("\\Comm-5\\Modbus\\bench.MRM", mh, refs.data(), kMbRegisters))
        return false;
    char port[65] = {};
    std::snprintf(port, sizeof port, "%s", mbReserved.text().c_str());
    const uint8_t format = kMbFormatMB16;
    const uint8_t code = ProtocolModbusTcpServer;
    AppRegisterSet(kModbusSlot, 3, 3, port, sizeof port, RegOrigin::Host);
    AppRegisterSet(kModbusSlot, 0, 6, &code, 1, RegOrigin::Host);
    AppRegisterSet(kModbusSlot, 0, 12, &format, 1, RegOrigin::Host);
    for (int i = 0; i < 500; ++i) {
        d->qxPort = ListeningPort(kQxSlot);
        // The port counts only once the Modbus protocol itself serves. On a timeout the apps keep
        // running and the root stays, so StopBenchDevice is needed after a false return too.
        d->modbusPort = ModbusServing() ? ListeningPort(kModbusSlot) : 0;
        if (d->qxPort != 0 && d->modbusPort != 0)
            return true;
        OSAL_sleep(10);
    }
    return false;
}

void StopBenchDevice(BenchDevice* d)
{
    // The manager is still null when the start failed early; the rest of the cleanup runs all the
    // same.
    if (AppManager != nullptr) {
        SystemShutdown(AppManager);
        delete AppManager;
        AppManager = nullptr;
    }
    // The log is let go before its directory is removed.
    DbgUseFile(nullptr);
    OSAL_setRoot("/");
    // Only a path that begins with the benchmark prefix is deleted. An empty root, left by a start
    // that failed before it was set, removes nothing.
    if (d->root.rfind("/tmp/qxbench-", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(d->root, ec);
    }
}

}  // namespace qx::bench
