// A device on a root of the test's own, as main builds it: the real System
// app, the communication library with the own protocol, a Holding
// Registers app and a small meter run that serves data blocks. Slot 1
// serves the own protocol over TCP on an ephemeral port of 127.0.0.1, slot
// 5 over a pseudo-terminal mapped as "COM1:" (a remote line). The host
// side is the test client written from the host document.
//
// Security codes: "1111" reads, "2222" writes. Station identifier
// "QX-TEST001".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommAppLibrary.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"
#include "osal/osal.h"
#include "osal/osal_serial.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/TableFixture.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxPort/qxTcpPort.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityFile.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"
#include "support/QxHostClient.h"
#include "support/TempRoot.h"
#include "sysApp/CountingApp.h"
#include "sysApp/SysAppLibrary.h"
#include "sysApp/sysApp.h"

namespace qx::test {

inline constexpr const char* kReadCode = "1111";
inline constexpr const char* kWriteCode = "2222";
inline constexpr const char* kStation = "QX-TEST001";
inline constexpr uint8_t kTcpSlot = 1;
inline constexpr uint8_t kHoldSlot = 4;
inline constexpr uint8_t kSerialSlot = 5;
inline constexpr uint8_t kMeterSlot = 6;

// ---- A meter run that serves data blocks ---------------------------------------------

// Registers 81.0 and 82.0 answer kBlockBytes of a pattern (the first byte
// tells which); 80.0 a summary of 160 bytes that records the request's
// argument at byte 0; 99.81 an 8-byte marker.
inline constexpr uint32_t kBlockBytes = 30000;

class TestMeterRun : public CqxApp {
public:
    TestMeterRun(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 4; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 80 || array == 81 || array == 82 || array == 99 ? RegTypeBinarySTRUCT
                                                                        : CqxApp::RegisterType(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        auto* b = static_cast<uint8_t*>(out);
        QxAppRequest q;
        if (access.size >= sizeof q)
            std::memcpy(&q, out, sizeof q);
        const bool request = access.size >= sizeof q && q.marker == kQxAppRequestMarker && q.protocol != nullptr;
        if ((array == 81 || array == 82) && index == 0 && request && access.size >= kBlockBytes) {
            for (uint32_t i = 0; i < kBlockBytes; ++i)
                b[i] = static_cast<uint8_t>(i == 0 ? array : (i * 31 + array) & 0xFF);
            return static_cast<int>(kBlockBytes);
        }
        if (array == 80 && index == 0 && request && access.size >= 160) {
            std::memset(b, 0xEE, 160);
            b[0] = q.argument;
            return 160;
        }
        if (array == 99 && index == 81 && request && access.size >= 8) {
            const uint8_t marker[8] = {8, 1, 2, 3, 4, 5, 6, 7};
            std::memcpy(b, marker, 8);
            return 8;
        }
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

// ---- Fixture -------------------------------------------------------------------------

inline std::string F32(float f) { return std::string(reinterpret_cast<const char*>(&f), 4); }
inline std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

class QxDeviceTest : public TempRootTest {
protected:
    void SetUp() override
    {
        AppExiting.store(0);
        StopRequested.store(0);
        StartupDone.store(0);
        AppThreadsEnabled.store(1);
        DbgUseFile("/mmcData/Logs/qxdevice-test.log");
        ASSERT_TRUE(pty.ok());
        pty.mapAs("COM1:");
        RegisterSysAppLibrary();
        RegisterCommAppLibrary();
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TestMeterRun(slot, row, options);
        });
        AppManager = new CqxApp(1);
        ASSERT_TRUE(StartWriteCfgService());
        BeforeStart();
        // Slot 1 on a port number of its own: the file it reads at start.
        WriteCommFile("/qxData/Comm-1/Comm.cfg", reservation.text().c_str(), ProtocolQxTcp, PortTypeTcpServer);
        WriteCommFile("/qxData/Comm-5/Comm.cfg", "COM1:", ProtocolQxRemote, PortTypeSerial);
        root.write("/qxData/appTable.cfg", TableBytes(TableRows(), TableSlots()));
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
        sys = GetSysApp();
        ASSERT_NE(sys, nullptr);
        sys->SetStartupCompleteFlag(1);
        ASSERT_GT(SetText(0, 0, 6, kReadCode), 0);
        ASSERT_GT(SetText(0, 0, 7, kWriteCode), 0);
        ASSERT_GT(SetText(0, 0, 4, kStation), 0);
        // Holding values the tests read.
        for (uint16_t i = 0; i < 10; ++i)
            ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, i, 0.5f + i), 4);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 2, &count, 2), 2);
        ASSERT_NE(Tcp(), nullptr);
        ASSERT_TRUE(WaitFor([] { return TcpPort() != 0; }, 5000));
        reservation.release();
        // The protocol looks at its flags between takes: short takes keep
        // mode changes quick.
        std::shared_ptr<CPort> port = Tcp()->GetPort();
        if (auto* server = dynamic_cast<CServerPort*>(port.get()))
            server->SetTakeLimit(500);
    }
    void TearDown() override
    {
        StopTable();
        sys = nullptr;
        StopRequested.store(0);
        OSAL_serialMapClear();
        RegisterAppClass(4, nullptr);
        SetDeviceLoaderAddress(nullptr);
        DbgUseFile(nullptr);
    }
    // Files to be in place before the apps start.
    virtual void BeforeStart() {}
    // "\Shared\qxsrf.cfg" with user log-in on the network port for these
    // users (from BeforeStart).
    void WriteSecurityUsers(std::vector<SecurityUser> users)
    {
        SecurityFileContent c;
        c.header.portOptions[kPortNetwork] = kPortOptionEnabled;
        c.users = std::move(users);
        const std::vector<uint8_t> image = BuildSecurityImage(c);
        root.write("/qxData/Shared/qxsrf.cfg", std::string(image.begin(), image.end()));
    }
    // The TCP protocol asks for a log-in (security mode 1) under that file.
    static void RequireUserLogIn()
    {
        ASSERT_TRUE(CSecurity::IsSecurityFileValid());
        ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 37, 1), 1);
    }
    // The app table (slot order) and its number of slots.
    virtual std::vector<TableRow> TableRows()
    {
        return {{0, "Dir =\\"},          {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}, {4, "Dir = \\Tube-1"}};
    }
    virtual size_t TableSlots() { return 16; }

    void WriteCommFile(const char* path, const char* port, uint8_t protocol, uint8_t portType)
    {
        FileHeader3 h{3, 5};
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "%s", port);
        s.protocol = protocol;
        s.portType = portType;
        s.timeoutMs = 1000;
        s.baudCode = 3;
        s.dataBits = 8;
        s.stopBits = 1;
        std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
        root.write(path, bytes);
    }

    static int SetText(uint8_t app, uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return AppRegisterSet(app, array, index, area, sizeof area);
    }
    static CcommApp* Comm(uint8_t slot) { return dynamic_cast<CcommApp*>(GetApp(slot)); }
    static CqxTcpProtocol* Tcp()
    {
        CcommApp* c = Comm(kTcpSlot);
        return c ? dynamic_cast<CqxTcpProtocol*>(c->GetProtocol().get()) : nullptr;
    }
    static CqxProtocol* Serial()
    {
        CcommApp* c = Comm(kSerialSlot);
        return c ? dynamic_cast<CqxProtocol*>(c->GetProtocol().get()) : nullptr;
    }
    // The port the TCP protocol listens on (0 while not listening).
    static uint16_t TcpPort()
    {
        CqxTcpProtocol* p = Tcp();
        if (p == nullptr)
            return 0;
        std::shared_ptr<CPort> port = p->GetPort();
        auto* server = dynamic_cast<CServerPort*>(port.get());
        return server ? server->ListeningPort() : 0;
    }
    static QxHostClient::Options Options(const char* code, const char* station = kStation)
    {
        QxHostClient::Options o;
        o.code = code != nullptr ? code : "";
        o.station = code != nullptr ? station : std::string(10, '*');
        o.timeoutMs = 5000;
        return o;
    }
    std::unique_ptr<QxHostClient> Connect(const char* code)
    {
        return QxHostClient::ConnectTcp(TcpPort(), Options(code));
    }
    static std::string Expected10()
    {
        std::string v;
        for (uint16_t i = 0; i < 10; ++i)
            v += F32(0.5f + i);
        return v;
    }
    static float HoldFloat(uint16_t i) { return GetRegFloat(kHoldSlot, 0, i); }

    PortReservation reservation;
    PtyPair pty;
    CsysApp* sys = nullptr;
};

}  // namespace qx::test
