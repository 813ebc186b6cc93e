// The SU Coriolis run in slot 4 fed by the Coriolis interface app of a
// remote unit, mirrored by a remote I/O app stand-in in slot 8: the
// transmitter's blocks are read and written through its register 15.9999,
// the flow value is its mirrored register.
#include <cstring>
#include <vector>

#include "../../tubeApp/tubeApp/TubeFixture.h"
#include "RemoteIoStandIn.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"

namespace qx::sucortest {
namespace {

constexpr uint8_t kRemoteSlot = 8;
constexpr SuCorRegRef kFlowRef{kRemoteSlot, RemoteIoStandIn::kMirroredArray, 0};

class SuCoriolisRemoteTest : public qx::tubetest::TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterSuAppLibrary();
        RegisterAppClass(kRemoteIoAppType, RemoteIoStandIn::Create);
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuCoriolisAppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kRemoteSlot, kRemoteIoAppType, "", "", true, 1));
        AppManager->StartupComplete();
        m_started = true;
        ASSERT_NE(Remote(), nullptr);
        Remote()->Set(108, 5, 1);  // the flow comes from the transmitter
        Remote()->SetFlow(2.0f);
        Remote()->SetFloat(41, 0.5f);
        ASSERT_EQ(SetReg<SuCorRegRef>(35, 0, kFlowRef), 4);
    }
    // The table is stopped while the class registrations still stand; they are withdrawn
    // afterwards so that the next fixture starts without them. m_started keeps a SetUp that failed
    // early from stopping a table that never came up.
    void TearDown() override
    {
        if (m_started)
            qx::test::StopTable();
        m_started = false;
        TubeTest::TearDown();
        RegisterAppClass(kRemoteIoAppType, nullptr);
        RegisterAppClass(kSuCoriolisAppType, nullptr);
    }
    CSUCoriolisApp* Run() const { return dynamic_cast<CSUCoriolisApp*>(GetApp(kSlot)); }
    RemoteIoStandIn* Remote() const { return dynamic_cast<RemoteIoStandIn*>(GetApp(kRemoteSlot)); }
    void Pass(int n)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
        }
    }
    // A request counts when its direction matches (a write carries a value pointer, a read a null
    // one), it goes through the register the run's flow reference names, and it is addressed to
    // app type 58.
    bool Asked(uint8_t array, uint16_t index, bool write)
    {
        for (const RemoteRegRequest& r : Remote()->Requests())
            if (r.remote.array == array && r.remote.index == index && (r.writeValue != nullptr) == write &&
                r.local == Register{kFlowRef.app, kFlowRef.array, kFlowRef.index} && r.appType == 58)
                return true;
        return false;
    }

    bool m_started = false;
};

TEST_F(SuCoriolisRemoteTest, ARemoteTransmitterIsReadThroughItsMirror)
{
    ASSERT_EQ(SetReg<uint8_t>(6, 14, 2), 1);
    Remote()->Set(108, 37, 1);
    const uint32_t period = Reg<uint16_t>(1, 6);
    // Runs to the second period boundary and one second past it, so the last closed period is a
    // whole one. With a period of 300 and now at 100 into it, that is 501 passes.
    Pass(static_cast<int>(2 * period - now % period) + 1);
    // The flow source flag and the pressure effect of meter 2 (108 at
    // 32 + i, 110 at 90 + i), and the flow value from the mirror.
    EXPECT_TRUE(Asked(108, 37, false));
    // 131 is 90 + 41, the pressure effect in the block of meter 2.
    EXPECT_TRUE(Asked(110, 131, false));
    EXPECT_FLOAT_EQ(Reg<float>(7, 36), 2.0f);
    const double m = [&] {
        AppLockHold lock(Run());
        return Run()->CalcValue<double>(kCbFlowQuantity);
    }();
    EXPECT_DOUBLE_EQ(m, 2.0 * period);
    EXPECT_EQ([&] {
        AppLockHold lock(Run());
        return Run()->TransmitterFailures();
    }(), 0u);
}

TEST_F(SuCoriolisRemoteTest, WritesAndReadsOfAnotherMirroredTypeFail)
{
    const struct {
        const char* what;
        uint8_t mirroredType;
        bool arrives;
    } cases[] = {
        {"a Coriolis interface app", 58, true},
        {"another app on the remote unit", 57, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Remote()->SetMirroredType(k.mirroredType);
        // Clears the target first, so a value left by the row before cannot pass for an arrived
        // write.
        Remote()->Set(110, 44, 0);
        const float v = 12.5f;
        const int n = [&] {
            AppLockHold lock(Run());
            return Run()->WriteTransmitter(110, 44, &v, 4);
        }();
        EXPECT_EQ(n > 0, k.arrives);
        EXPECT_EQ(Remote()->Value(110, 44) != 0, k.arrives);
        EXPECT_TRUE(Asked(110, 44, true) || !k.arrives);
        const float back = [&] {
            AppLockHold lock(Run());
            return Run()->ReadTransmitterFloat(110, 44);
        }();
        // A refused read gives 0, not the value that was to be written.
        EXPECT_EQ(back, k.arrives ? v : 0.0f);
    }
}

}  // namespace
}  // namespace qx::sucortest
