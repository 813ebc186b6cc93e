// Approval mode's identity in the host records of an orifice and a turbine
// run side by side (so each answers its own identifier): the identity
// record of 'Q' and the identity and approval section of 'R' read back
// against the run's own registers, a download that changes three fields of
// the section with their events (and no event for the fields it repeats),
// and downloads refused in part, which change nothing at all.
#include <algorithm>
#include <vector>

#include "../aga3app/Aga3SetupDownload.h"
#include "../aga7/Aga7SetupDownload.h"
#include "ApprovalLayout.h"
#include "TubeFixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppFactory.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/aga7/aga7App.h"

namespace qx::tubetest {
namespace {

using qx::approvaltest::RegisterReader;

constexpr uint8_t kOrifice = 4;
constexpr uint8_t kTurbine = 5;

template <typename T>
std::string B(T v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// A run kind: where its records have the approval parts.
struct RunKind {
    const char* name;
    uint8_t slot;
    size_t rSection;      // in 'R'
    uint8_t marker;       // section byte 61
    size_t dSection;      // in the download
    int downloadLength;   // the answer of a whole download
    size_t dBaseTemp;     // the base temperature in the download's main part
    uint16_t baseTemp;    // its register 7.x
    uint16_t c7Plus;      // the calc's C7+ register of array 10 (0: none, the entered 3.126)
};

void PrintTo(const RunKind& k, std::ostream* os)
{
    *os << k.name;
}

const RunKind kOrificeKind{"Orifice", kOrifice, 448, 233, kAga3DownloadEnds1992.registers, kAga3DownloadEnds1992.last,
                           offsetof(Aga3SetupDownload, baseTemp), 11, 26};
const RunKind kTurbineKind{"Turbine", kTurbine, 402, 234, 361, 905, 19, 16, 0};

class ApprovalRunsTest : public TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterAppClass(kAga3AppType, CreateAga3App);
        SetClock(At(5, 2, 24, 9, 0, 0));
        Start(1);
        for (uint8_t slot : {kOrifice, kTurbine}) {
            ASSERT_NE(Meter(slot), nullptr);
            Settle(slot);
        }
        Step(3);
        Events(kOrifice);
        Events(kTurbine);
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kTurbine, kAga7AppType, "", "", true, 1));
    }

    // Approval mode on, then settings of the section that differ from the
    // cold ones.
    void Settle(uint8_t slot)
    {
        ASSERT_EQ(SetReg<uint8_t>(0, 110, 1, slot), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 108, 1, slot), 1);
        ASSERT_EQ(SetReg<float>(3, 123, 1200.0f, slot), 4);
        ASSERT_GT(SetText(slot, 5, "North station, run A"), 0);
        ASSERT_GT(SetText(slot, 6, "sealed 2024-05-02"), 0);
        ASSERT_EQ(SetReg<uint8_t>(0, 109, 3, slot), 1);
        ASSERT_EQ(SetReg<float>(3, 124, 1.25f, slot), 4);
        ASSERT_EQ(SetReg<float>(3, 119, 0.3f, slot), 4);
        // nC6 .. nC10: the heavy-end sums follow.
        const float heavy[5] = {0.1f, 0.05f, 0.02f, 0.01f, 0.005f};
        for (uint16_t i = 0; i < 5; ++i)
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(33 + i), heavy[i], slot), 4);
        ASSERT_EQ(SetReg<uint8_t>(0, 112, 1, slot), 1);
        for (uint16_t i = 0; i < 6; ++i)
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(135 + i), 1500.0f + i, slot), 4);
        ASSERT_EQ(SetReg<uint8_t>(0, 154, 1, slot), 1);
    }
    static int SetText(uint8_t slot, uint16_t index, const char* text)
    {
        char buf[65] = {};
        std::snprintf(buf, sizeof buf, "%s", text);
        return AppRegisterSet(slot, 5, index, buf, sizeof buf, RegOrigin::Host);
    }
    static std::string Record(uint8_t slot, uint8_t array)
    {
        std::string b(1200, '\0');
        const int n = AppRegisterGet(slot, array, 0, b.data(), static_cast<uint32_t>(b.size()));
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    static RegisterReader Reader(uint8_t slot)
    {
        return [slot](uint8_t array, uint16_t index) {
            std::string b(65, '\0');
            const int n = AppRegisterGet(slot, array, index, b.data(), static_cast<uint32_t>(b.size()));
            if (n <= 0)
                return std::string();
            return array == 5 ? approvaltest::UpToNul(b) : b.substr(0, static_cast<size_t>(n));
        };
    }
    // The download a host makes of the run's 'R'.
    static std::string DownloadOf(const RunKind& k, const std::string& r)
    {
        if (k.slot == kTurbine)
            return aga7test::DownloadOf(r, static_cast<size_t>(k.downloadLength));
        const std::vector<uint8_t> d = aga3test::ApprovalDownloadOf(reinterpret_cast<const uint8_t*>(r.data()));
        return std::string(d.begin(), d.end());
    }
    static int Download(uint8_t slot, const std::string& bytes)
    {
        QxDownloadRequest d;
        d.length = static_cast<uint32_t>(bytes.size());
        d.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
        return AppRegisterSet(slot, 90, 0, &d, sizeof d);
    }
    template <typename T>
    static void PutAt(std::string& b, size_t at, T v)
    {
        std::memcpy(b.data() + at, &v, sizeof v);
    }
};

class TubeApprovalSectionTest : public ApprovalRunsTest, public ::testing::WithParamInterface<RunKind> {};

TEST_P(TubeApprovalSectionTest, TheRecordsCarryTheRunsIdentityAndApprovalSettings)
{
    const RunKind& k = GetParam();
    const RegisterReader reg = Reader(k.slot);
    const std::string r = Record(k.slot, 82);
    ASSERT_EQ(r.size(), k.slot == kTurbine ? 946u : 746u);
    approvaltest::ExpectSectionHoldsRegisters(r.substr(k.rSection), approvaltest::kSectionSize, k.marker, reg);
    // What the settings gave, to be sure the comparison compares something.
    const std::string s = r.substr(k.rSection);
    EXPECT_EQ(approvaltest::UpToNul(s.substr(81, 65)), "North station, run A");
    EXPECT_EQ(s.substr(77, 4), B(1200.0f));
    EXPECT_FLOAT_EQ(Reg<float>(3, 127, k.slot), 0.015f);
    EXPECT_EQ(s.substr(212, 1), std::string(1, '\1'));
    EXPECT_NE(Reader(k.slot == kOrifice ? kTurbine : kOrifice)(5, 0), reg(5, 0)) << "each run its own identifier";

    const std::string q = Record(k.slot, 81);
    ASSERT_EQ(q.size(), k.slot == kTurbine ? 326u : 314u);
    EXPECT_EQ(q.substr(257, 2), k.slot == kTurbine ? std::string("\xBA\x0B", 2) : std::string("\xB9\x0B", 2));
    // The calc took the entered gas quality.
    ASSERT_EQ(reg(10, 22), reg(3, 120));
    ASSERT_EQ(reg(10, 25), B(1.25f));
    approvaltest::ExpectIdentityRecordHoldsRegisters(q, reg, k.c7Plus != 0 ? reg(10, k.c7Plus) : reg(3, 126));
    EXPECT_EQ(q.substr(295, 4), reg(3, 126));
}

TEST_P(TubeApprovalSectionTest, ADownloadWritesTheChangedFieldsOfItsSectionWithTheirEvents)
{
    const RunKind& k = GetParam();
    std::string d = DownloadOf(k, Record(k.slot, 82));
    ASSERT_EQ(d.size(), static_cast<size_t>(k.downloadLength));
    PutAt<float>(d, k.dSection + 77, 2500.0f);  // elevation, event 861
    d[k.dSection + 211] = 2;                     // 0.109, 863
    d[k.dSection + 214] = 0;                     // 0.113, 689
    ASSERT_EQ(Download(k.slot, d), k.downloadLength);
    EXPECT_EQ(Reg<float>(3, 123, k.slot), 2500.0f);
    EXPECT_EQ(Reg<uint8_t>(0, 109, k.slot), 2);
    EXPECT_EQ(Reg<uint8_t>(0, 113, k.slot), 0);
    const std::vector<uint16_t> codes = Codes(Events(k.slot));
    for (uint16_t code : {861, 863, 689})
        EXPECT_EQ(Count(codes, code), 1) << code;
    // The fields it repeats are not written again (approval mode could not
    // be, the identifier would be logged, the pending mode would set its
    // bytes anew).
    for (uint16_t code : {867, 895, 860, 896, 868, 927, 913})
        EXPECT_EQ(Count(codes, code), 0) << code;
    const std::string s = Record(k.slot, 82).substr(k.rSection);
    EXPECT_EQ(s.substr(77, 4), B(2500.0f));
    EXPECT_EQ(s[211], 2);
    EXPECT_EQ(s[214], 0);
    approvaltest::ExpectSectionHoldsRegisters(s, approvaltest::kSectionSize, k.marker, Reader(k.slot));
}

TEST_F(ApprovalRunsTest, TheOrificeCounterSectionMakesTheRoundTrip)
{
    ASSERT_EQ(SetReg<float>(7, 85, 9.0f, kOrifice), 4);
    ASSERT_EQ(SetReg<float>(7, 86, 10.0f, kOrifice), 4);
    ASSERT_EQ(SetReg<float>(3, 141, 7.0f, kOrifice), 4);
    ASSERT_EQ(SetReg<float>(3, 143, 240.0f, kOrifice), 4);
    const std::string r = Record(kOrifice, 82);
    const std::string c = r.substr(714);
    ASSERT_EQ(c.size(), 32u);
    const float want[8] = {1504.0f, 1505.0f, 9.0f, 10.0f, 7.0f, Reg<float>(3, 142, kOrifice), 240.0f * 0.024f,
                           Reg<float>(3, 144, kOrifice) * 0.024f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(c.substr(4 * i, 4), B(want[i])) << i;
    std::string d = DownloadOf(kOrificeKind, r);
    PutAt<float>(d, kAga3DownloadEnds1992.outputs + 8, 19.0f);
    PutAt<float>(d, kAga3DownloadEnds1992.outputs + 24, 12.0f);  // per day in thousands
    ASSERT_EQ(Download(kOrifice, d), kAga3DownloadEnds1992.last);
    EXPECT_EQ(Reg<float>(7, 85, kOrifice), 19.0f);
    EXPECT_NEAR(Reg<float>(3, 143, kOrifice), 500.0f, 1e-3f);
    EXPECT_EQ(Reg<float>(3, 141, kOrifice), 7.0f);
}

TEST_F(ApprovalRunsTest, ADownloadRefusedInPartChangesNothing)
{
    // A section field its register would refuse.
    const struct {
        const char* name;
        size_t at;  // in the section
        std::string bytes;
    } refusals[] = {
        {"approval mode switched off", 212, std::string(1, '\0')},
        {"0.113 neither 0 nor 1", 214, std::string(1, '\2')},
        {"an elevation the formula cannot take", 77, B(200000.0f)},
        {"0.115 takes no value", 213, std::string(1, '\1')},
        {"pending mode 2", 235, std::string(1, '\2')},
        {"analysis state 3", 265, std::string(1, '\3')},
    };
    for (const RunKind& k : {kOrificeKind, kTurbineKind}) {
        for (const auto& c : refusals) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.name);
            const std::string before = Record(k.slot, 82);
            std::string d = DownloadOf(k, before);
            PutAt<float>(d, k.dBaseTemp, 45.0f);           // the main part
            PutAt<float>(d, k.dSection + 240, 99.0f);      // 3.136, which alone would be taken
            d[k.dSection + 211] = 1;                       // 0.109
            d.replace(k.dSection + c.at, c.bytes.size(), c.bytes);
            Events(k.slot);
            EXPECT_EQ(Download(k.slot, d), 0);
            EXPECT_EQ(Reg<float>(7, k.baseTemp, k.slot), 60.0f);
            EXPECT_EQ(Reg<float>(3, 136, k.slot), 1501.0f);
            EXPECT_EQ(Reg<uint8_t>(0, 109, k.slot), 3);
            EXPECT_EQ(Reg<uint8_t>(0, 110, k.slot), 1);
            EXPECT_TRUE(Events(k.slot).empty());
            EXPECT_EQ(Record(k.slot, 82), before);
        }
        // The same download without the refused field is taken.
        std::string d = DownloadOf(k, Record(k.slot, 82));
        PutAt<float>(d, k.dBaseTemp, 45.0f);
        PutAt<float>(d, k.dSection + 240, 99.0f);
        EXPECT_EQ(Download(k.slot, d), k.downloadLength) << k.name;
        EXPECT_EQ(Reg<float>(7, k.baseTemp, k.slot), 45.0f) << k.name;
        EXPECT_EQ(Reg<float>(3, 136, k.slot), 99.0f) << k.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, TubeApprovalSectionTest, ::testing::Values(kOrificeKind, kTurbineKind),
                         [](const ::testing::TestParamInfo<RunKind>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qx::tubetest
