// The meter-run fixture with analyser apps: a meter run whose class maps
// register 6.1 onto the analysis option byte (as the orifice meter run
// does), analyser apps started in their own slots, and helpers to link the
// run to an analyser and to read its live items.
#pragma once

#include <cstring>
#include <vector>

#include "AnalyserTestApps.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/registers/RegFixture.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::tubetest {

class AnalysisTube : public TestTube {
public:
    using TestTube::TestTube;

    TubeRegMap GetRegisterMap(uint8_t array) override
    {
        static const TubeRegEntry map6[] = {
            TubeEntry(nullptr, nullptr, 0, kFieldNone, 0),
            TubeEntry(&CtubeApp::SetU8RecalcRegister, &CtubeApp::GetU8Register, 1043, kFieldConfig,
                      offsetof(TubeConfig, analysisOptions)),
        };
        if (array == 6)
            return {map6, 2};
        return CtubeApp::GetRegisterMap(array);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 6 ? RegTypeUCHAR : CtubeApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 6 ? 1 : CtubeApp::RegisterSize(array, index);
    }
};

class AnalysisTest : public RegTest {
protected:
    static constexpr uint8_t kAnalyserSlot = 8;
    static constexpr uint8_t kRemoteSlot = 9;

    void SetUp() override
    {
        RegTest::SetUp();
        RegisterAnalyserTestApps();
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new AnalysisTube(slot, row, options);
        });
    }
    void TearDown() override
    {
        RegTest::TearDown();
        UnregisterAnalyserTestApps();
    }

    TestAnalyserApp* StartAnalyser(uint8_t type, uint8_t slot = kAnalyserSlot)
    {
        EXPECT_TRUE(StartAppInSlot(slot, type, "", "", false, 1)) << int(type);
        return dynamic_cast<TestAnalyserApp*>(GetApp(slot));
    }
    TestRemoteApp* StartRemote(uint8_t slot = kRemoteSlot)
    {
        EXPECT_TRUE(StartAppInSlot(slot, kRemoteIoAppType, "", "", false, 1));
        return dynamic_cast<TestRemoteApp*>(GetApp(slot));
    }

    // The run takes stream of analyser app, with live analysis and every
    // item open to the analyser (events of the set-up dropped).
    void Link(uint8_t app, uint8_t stream, uint8_t slot = kSlot)
    {
        ASSERT_EQ(WriteValue<uint8_t>(slot, 0, 66, app), 1);
        ASSERT_EQ(WriteValue<uint8_t>(slot, 0, 41, stream), 1);
        CtubeApp* t = Tube(slot);
        ASSERT_NE(t, nullptr);
        t->Config().analysisOptions = static_cast<uint8_t>(t->Config().analysisOptions | kAnalysisOptionLive);
        SetAllFlags(kAnalysisFlagAnalyser, slot);
        Events(slot);
    }
    void SetAllFlags(uint8_t flag, uint8_t slot = kSlot)
    {
        CtubeApp* t = Tube(slot);
        ASSERT_NE(t, nullptr);
        std::memset(t->Config().analysisFlags, flag, sizeof t->Config().analysisFlags);
        for (int k = 0; k < kQualityExtraCount; ++k)
            t->Config().later[kCfgAnalysisExtraFlags + 4 * k - 552] = flag;
    }

    // The live items 0..35 and the three extra ones.
    std::vector<float> Live(uint8_t slot = kSlot)
    {
        CtubeApp* t = Tube(slot);
        GasQualityBlock b{};
        t->GetLiveGasQuality(&b);
        std::vector<float> v(b.item, b.item + kQualityItemCount);
        for (int k = 0; k < kQualityExtraCount; ++k) {
            float x;
            std::memcpy(&x, &t->State().sampled2[kQualityExtraFirst + k], 4);
            v.push_back(x);
        }
        return v;
    }
    // What a whole update of an analysis gives: every enabled item.
    static std::vector<float> Expected(const AnalyserData& d)
    {
        std::vector<float> v(d.values, d.values + kQualityItemCount + kQualityExtraCount);
        return v;
    }
};

}  // namespace qx::tubetest
