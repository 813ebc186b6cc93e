// The values of a birth answer are the ones a host reads: a Holding
// Registers app listed by the default configuration, read by the payload
// generator and by a host over the own protocol on TCP.
#include <fstream>

#include "DataCollectorPeer.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "support/MessagingPorts.h"
#include "sysApp/DataCollector.h"

namespace qx::test {
namespace {

std::string Hex(const std::string& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    // The bytes are taken as unsigned char, because a negative char would give a negative index
    // into the digits. The byte 0x2a becomes "2a".
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

class DcHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        // The timings are changed before the device starts, and put back after the collector has
        // gone.
        saved_ = CDataCollector::Times();
        CDataCollector::Times().waitMs = 100;
        CDataCollector::Times().peerSilenceMs = 1500;
        offset = PickMessagingOffset({CDataCollector::kRequesterPort, CDataCollector::kDataPort,
                                      CDataCollector::kConfigPort});
    }
    void TearDown() override
    {
        collector.reset();
        CDataCollector::Times() = saved_;
        QxDeviceTest::TearDown();
    }
    int offset = 0;
    std::unique_ptr<CDataCollector> collector;

private:
    CDataCollector::Timing saved_;
};

TEST_F(DcHostTest, TheBirthAnswerCarriesWhatAHostReads)
{
    ASSERT_NE(offset, 0);
    const std::string scenario = root.host("/scenario.json");
    // An entry is type, array, index and number, so register 0.9 is carried as number 3. The
    // temporary stream closes at the end of the statement, which completes the file before the
    // peer opens it.
    std::ofstream(scenario) << R"({"defaults": [{"type": 10, "entries": [[7, 0, 0, 0], [7, 0, 1, 1], [7, 0, 2, 2],
                                                   [7, 0, 9, 3]]}]})";
    collector = std::make_unique<CDataCollector>();
    ASSERT_TRUE(collector->InitDataCollector());
    CDataCollector& c = *collector;
    const auto out = RunPeer(offset, "scenario:" + scenario + " setup birth", [&] { c.DataCollectorPass(); });
    std::string buf;
    for (const std::string& l : StepLines(out, "birth"))
        if (l.rfind("buf ", 0) == 0)
            buf = l;
    ASSERT_FALSE(buf.empty()) << ::testing::PrintToString(out);
    EXPECT_EQ(Field(buf, "slot"), std::to_string(kHoldSlot));
    // The host reads after the birth answer, so the comparison needs registers that do not change
    // in between.
    auto host = Connect(kReadCode);
    ASSERT_NE(host, nullptr);
    std::string want;
    for (uint16_t i : {0, 1, 2, 9}) {
        const auto v = host->ReadRegisters(kHoldSlot, 0, i, 1);
        ASSERT_TRUE(v && v->size() == 4u) << i;
        // Builds the text the peer prints, such as "0.9#3=" and the value in hex. Index and number
        // agree for 0, 1 and 2; index 9 has number 3.
        want += (want.empty() ? "" : ",") + std::string("0.") + std::to_string(i) + "#" +
                std::to_string(i == 9 ? 3 : i) + "=" + Hex(*v);
    }
    EXPECT_EQ(Field(buf, "regs"), want);
}

}  // namespace
}  // namespace qx::test
