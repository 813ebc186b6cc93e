// A host over the own protocol on TCP and an IEC app of the device as main
// builds it: the pool entry selected, the resource started, a variable
// written and read, the resource stopped and cleared, all through register
// reads and writes on the wire; the runtime is the simulated one.
#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "iecApp/IecAppLibrary.h"
#include "iecApp/IecTestSupport.h"
#include "iecApp/iecApp.h"
#include "qxBaseApp/AppCatalog.h"

namespace qx::test {
namespace {

constexpr uint8_t kIecSlot = 7;

const std::string kSymbols = std::string(68, 'h') +
                             "[TYPE]\n"
                             "T=LINT,0,8,12,\n"
                             "T=STRING,0,65,6,\n"
                             "T=UDINT,0,4,11,\n"
                             "[VARIABLE]\n"
                             "V=BIG,1,30,0,0,0,1,a,b,c,8,d\n"
                             "V=TAG,1,50,0,0,0,2,a,b,c,10,d\n"
                             "V=NumRegisters,1,80,0,0,0,3,a,b,c,4,d\n";

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class IecHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        root.write("/dev/system/osversion", "2.1.0");
        ResetIecAppsCheck();
        RegisterIecAppLibrary();
        CiecApp::SetRunThreads(false);
        CiecApp::SetStartGates(false);
        CiecApp::RuntimeTimings t;
        t.settleMs = 200;
        t.restartSpacingMs = 0;
        t.pollMs = 10;
        t.endedPollMs = 10;
        t.stepPauseCapMs = 5;
        CiecApp::SetRuntimeTimings(t);
        IxlRetryTimings r;
        r.firstMs = 1500;
        r.baseMs = 50;
        r.tries = 2;
        r.defaultTimeoutMs = 300;
        IXLMessageDispatcher::SetRetryTimings(r);
        sim = std::make_unique<IecSim>(root);
        sim->Knob("stored", "3");
        root.write("/qxData/IsaGraf/Tank/ISP00101", "program");
        root.write("/qxData/IsaGraf/Tank/IDS00101", kSymbols);
        root.write("/qxData/IsaGraf/Tank/ISPf0001", "network");
        IecConfigBlock b{};
        b.resourceNumber = 3;
        b.annunciatorMode = 2;
        b.poolEntry = -1;
        std::string file{static_cast<char>(13), 3, 0};
        file.append(reinterpret_cast<const char*>(&b), sizeof b);
        root.write("/qxData/IEC-1/IEC.cfg", file);
    }
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows.push_back({13, "Dir = \\IEC-1"});
        return rows;
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        sim.reset();
        CiecApp::SetRunThreads(true);
        CiecApp::SetStartGates(true);
        CiecApp::SetRuntimeTimings(CiecApp::RuntimeTimings{});
        IXLMessageDispatcher::SetRetryTimings(IxlRetryTimings{});
    }
    static CiecApp* Iec() { return dynamic_cast<CiecApp*>(GetApp(kIecSlot)); }
    static std::string StepUntil(char code)
    {
        std::string seen;
        for (int i = 0; i < 20 && (seen.empty() || seen.back() != code); ++i) {
            Iec()->ServerStep();
            seen += static_cast<char>(Iec()->GetAnnunciator());
        }
        return seen;
    }
    std::unique_ptr<IecSim> sim;
};

TEST_F(IecHostTest, AHostSelectsStartsReadsWritesStopsAndClears)
{
    ASSERT_NE(Iec(), nullptr);
    Iec()->ScanResourcePool(0);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    std::string select(65, '\0');
    select[0] = 1;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 252, 0, 1, select), 0);
    const auto symbols = host->ReadRegisters(kIecSlot, 254, 0, 1);
    ASSERT_TRUE(symbols.has_value());
    EXPECT_NE(symbols->find("\\Tank\\IDS00301"), std::string::npos) << *symbols;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 217, 1, U32(5)), 0);
    const std::string seen = StepUntil('R');
    EXPECT_NE(seen.find('A'), std::string::npos) << seen;
    ASSERT_EQ(seen.back(), 'R') << seen;

    const int64_t big = 0x123456789ALL;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 7, 1, 1, std::string(reinterpret_cast<const char*>(&big), 8)), 0);
    const auto back = host->ReadRegisters(kIecSlot, 7, 1, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::string(reinterpret_cast<const char*>(&big), 8));
    std::string text(65, '\0');
    text.replace(0, 20, "ABCDEFGHIJKLMNOPQRST");
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 11, 1, 1, text), 0);
    const auto tag = host->ReadRegisters(kIecSlot, 11, 1, 1);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->substr(0, tag->find('\0')), "ABCDEFGHIJ");
    const auto name = host->ReadRegisters(kIecSlot, 27, 1, 1);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->substr(0, name->find('\0')), "BIG");

    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 217, 1, U32(1)), 0);
    EXPECT_EQ(Iec()->StatusText(), "Resource Stop Pending");
    StepUntil('X');
    EXPECT_EQ(Iec()->StatusText(), "Resource Stopped");
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 218, 1, U32(1)), 0);
    StepUntil('C');
    EXPECT_FALSE(root.exists("/qxData/IEC-1/Tank"));
    const auto resource = host->ReadRegisters(kIecSlot, 254, 54, 1);
    ASSERT_TRUE(resource.has_value());
    EXPECT_EQ(resource->substr(0, resource->find('\0')), "");
}

}  // namespace
}  // namespace qx::test
