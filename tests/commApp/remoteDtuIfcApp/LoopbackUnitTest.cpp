// The remote I/O app against a unit over loopback TCP: the unit is the
// device of the fixture (its own protocol in slot 1) with an I/O app in
// slot 8 that it exports as {1, 1, 0, 0}; the remote I/O app in slot 7
// polls it through the real frame link, discovers the export, mirrors the
// I/O app's values and pets its watchdog.
#include <atomic>
#include <cstring>
#include <filesystem>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kRemoteSlot = 7;
constexpr uint8_t kIoSlot = 8;

// The unit's I/O app as far as the definitions read it: an analog module at
// position 0 (240.112), its values in 113.x, the watchdog pet 244.100.
class TestIoApp : public CqxApp {
public:
    TestIoApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 1; }
    int RegisterType(uint8_t array, uint16_t) override
    {
        switch (array) {
        case 240: return RegTypeUCHAR;
        case 244: return RegTypeULONG;
        default: return array >= 32 && array < 224 ? RegTypeFLOAT : RegTypeInvalid;
        }
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        const int t = RegisterType(array, index);
        return t == RegTypeInvalid ? 0 : static_cast<int>(RegTypeWidth(t));
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 240)
            return RegPutValue(out, access, static_cast<uint8_t>(index == 112 ? 1 : 0));
        if (array == 244)
            return RegPutValue(out, access, index == 100 ? pet.load() : 0u);
        if (array == 113 && index < 8)
            return RegPutValue(out, access, ai[index].load());
        if (RegisterType(array, index) == RegTypeFLOAT)
            return RegPutValue(out, access, 0.0f);
        return 0;
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&) override
    {
        if (array == 244 && index == 100) {
            uint32_t v = 0;
            std::memcpy(&v, in, 4);
            pet.store(v);
            pets.fetch_add(1);
            return 4;
        }
        if (array == 113 && index < 8) {
            float v = 0;
            std::memcpy(&v, in, 4);
            ai[index].store(v);
            return 4;
        }
        return 0;
    }
    static inline std::atomic<uint32_t> pet{0};
    static inline std::atomic<uint32_t> pets{0};
    static inline std::atomic<float> ai[8];
};

class RemoteLoopbackTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        CremoteApp::SetModuleDirectory(QX_MODULE_XML_DIR);
        RegisterAppClass(1, [](uint8_t slot, uint8_t, char* row, char* options) -> CqxBaseApp* {
            return new TestIoApp(slot, row, options);
        });
        TestIoApp::pet.store(0);
        TestIoApp::pets.store(0);
        for (uint16_t i = 0; i < 8; ++i)
            TestIoApp::ai[i].store(10.0f + i);
        const std::string port = "127.0.0.1/" + reservation.text();
        WriteCommFile("/qxData/RDTU-1/Comm.cfg", port.c_str(), ProtocolDtuClient, PortTypeTcpClient);
        // the writer link goes to the same unit
        WriteCommFile("/qxData/RDTU-1/WDTU.cfg", port.c_str(), ProtocolDtuClient, PortTypeTcpClient);
        // the files carry this app's type
        for (const char* f : {"/qxData/RDTU-1/Comm.cfg", "/qxData/RDTU-1/WDTU.cfg"}) {
            std::string comm = root.read(f);
            comm[0] = static_cast<char>(kDtuAppType);
            root.write(f, comm);
        }
        DtuConfig c = DtuConfigDefaults(kRemoteSlot, "Remote");
        std::snprintf(c.ipAddress, sizeof c.ipAddress, "127.0.0.1");
        std::memcpy(c.security, kWriteCode, 5);
        std::memcpy(c.writerSecurity, kWriteCode, 5);
        std::memcpy(c.stationId, kStation, 10);
        c.pollDelayMs = 10;
        std::snprintf(c.writerPort, sizeof c.writerPort, "%s", reservation.text().c_str());
        root.write("/qxData/RDTU-1/RDTU.cfg", DtuConfigFileBytes(c));
        // Slot 8 exported as number 1.
        std::string remote(kIoSlot * 4, '\0');
        remote += std::string{1, 1, 0, 0};
        root.write("/qxData/appRemoteOptions.cfg", remote);
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        RegisterAppClass(1, nullptr);
        CremoteApp::SetModuleDirectory("moduleXML");
    }
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows.push_back({114, "Dir = \\RDTU-1"});
        rows.push_back({1, "Dir = \\TestIO"});
        return rows;
    }
    static CremoteApp* Remote() { return dynamic_cast<CremoteApp*>(GetApp(kRemoteSlot)); }
};

TEST_F(RemoteLoopbackTest, UnitsExportIsDiscoveredMirroredAndPetted)
{
    CremoteApp* app = Remote();
    ASSERT_NE(app, nullptr);
    // passes without waiting for the next second
    const uint8_t continuous = 1;
    ASSERT_TRUE(WaitFor([&] { return app->GetProtocol() != nullptr; }, 5000));
    ASSERT_GT(app->GetProtocol()->RegisterSet(0, 52, &continuous, RegAccess(1)), 0);
    ASSERT_TRUE(WaitFor([&] { return app->Detail(1) != nullptr && app->PollPhaseNow() == 3; }, 20000))
        << "phase " << app->PollPhaseNow();
    EXPECT_EQ(app->Detail(1)->AppType(), 1);
    ASSERT_TRUE(WaitFor([] { return TestIoApp::pets.load() > 0; }, 10000));
    EXPECT_EQ(TestIoApp::pet.load(), 1u);

    // the unit's analog values appear under the local address of the export
    Register local{};
    ASSERT_TRUE(WaitFor([&] {
        return app->Detail(1) != nullptr && app->Detail(1)->RemoteToLocal(Register{kIoSlot, 113, 3}, &local);
    }, 10000));
    auto mirrored = [&] {
        float v = -1;
        return AppRegisterGet(kRemoteSlot, local.array, local.index, &v, sizeof v) == 4 ? v : -1.0f;
    };
    ASSERT_TRUE(WaitFor([&] { return mirrored() == 13.0f; }, 10000)) << mirrored();
    TestIoApp::ai[3].store(42.5f);
    EXPECT_TRUE(WaitFor([&] { return mirrored() == 42.5f; }, 10000)) << mirrored();

    // a write on this side goes to the unit at once over the writer link
    ASSERT_TRUE(WaitFor([&] {
        uint16_t ready = 0;
        return AppRegisterGet(kRemoteSlot, 1, 103, &ready, sizeof ready) == 2 && ready == 1;
    }, 10000));
    const float out = 7.25f;
    EXPECT_EQ(AppRegisterSet(kRemoteSlot, local.array, local.index, &out, sizeof out), 4);
    uint32_t writerError = 0;
    AppRegisterGet(kRemoteSlot, 2, 61, &writerError, sizeof writerError);
    EXPECT_EQ(writerError, 0u);
    EXPECT_EQ(TestIoApp::ai[3].load(), 7.25f);
    EXPECT_EQ(mirrored(), 7.25f);
    float count = 0;
    ASSERT_EQ(AppRegisterGet(kRemoteSlot, 13, 16, &count, sizeof count), 4);
    EXPECT_EQ(count, 0.0f);  // no failed write
    float last = -1;
    ASSERT_EQ(AppRegisterGet(kRemoteSlot, 13, 14, &last, sizeof last), 4);
    EXPECT_GT(last, 0.0f);  // timed

    // withdrawn on the unit: the detail goes
    AppRemoteOptions off{};
    ASSERT_TRUE(AppTableSetRemoteOptions(kIoSlot + 1, &off));  // 1-based, as 0.41.n
    EXPECT_TRUE(WaitFor([&] { return app->Detail(1) == nullptr; }, 10000));
    EXPECT_EQ(AppRegisterGet(kRemoteSlot, local.array, local.index, nullptr, 0), 0);
}

}  // namespace
}  // namespace qx::test
