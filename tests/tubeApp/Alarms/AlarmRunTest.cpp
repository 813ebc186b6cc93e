// The alarm log inside a meter run: its capacity, self-test and counter
// registers, the record windows of log 98 and the files across a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "../tubeApp/TubeFixture.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "tubeApp/Alarms/CalarmLog.h"

namespace qx::tubetest {
namespace {

class AlarmRunTest : public TubeTest {
protected:
    static QtrLocateRequest Window(uint8_t log, uint8_t kind, uint32_t first, uint32_t last)
    {
        QtrLocateRequest q{};
        q.length = 13;
        // The bitwise complement of the length, 65522 for 13.
        q.complement = static_cast<uint16_t>(~13);
        q.kind = kind;
        q.log = log;
        q.first = first;
        q.last = last;
        // The buffer carries the request in and the answer out, 17 bytes even when no record
        // matches.
        EXPECT_EQ(AppRegisterGet(kSlot, 255, 0, &q, sizeof q), 17);
        return q;
    }
};

TEST_F(AlarmRunTest, FreshRunKeepsNoAlarmLog)
{
    Start();
    EXPECT_EQ(Reg<uint16_t>(1, 25), 0);
    EXPECT_EQ(Window(98, kQtrBySequence, kQtrOldest, kQtrNewest).count, 0);
    EXPECT_EQ(AppFile("AlarmLog.alm"), "");
}

TEST_F(AlarmRunTest, SelfTestRecordsAreServedByWindowAndRegisterAndSurviveARestart)
{
    Start();
    EXPECT_EQ(SetReg<uint16_t>(1, 25, 200), 2);
    // Writing 57005 runs the self-test: 21 records, sequences 0 to 20.
    EXPECT_EQ(SetReg<uint16_t>(1, 28, 57005), 2);
    EXPECT_EQ(Reg<uint16_t>(1, 26), 20);
    // Log numbers 98 and 108 answer with the same window.
    for (uint8_t log : {98, 108}) {
        const QtrLocateRequest q = Window(log, kQtrBySequence, kQtrOldest, kQtrNewest);
        EXPECT_EQ(q.count, 21) << int(log);
        EXPECT_EQ(q.first, 0u);
        EXPECT_EQ(q.last, 20u);
    }
    uint8_t r[98] = {};
    // The index is the sequence, so 11 returns "Alarm 12".
    ASSERT_EQ(AppRegisterGet(kSlot, 98, 11, r, sizeof r), 98);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 32), "Alarm 12 float64");
    EXPECT_TRUE(AlarmRecordCheckValid(r));
    EXPECT_EQ(Reg<uint16_t>(1, 27), 21);
    Restart();
    EXPECT_EQ(Reg<uint16_t>(1, 25), 200);
    EXPECT_EQ(Reg<uint16_t>(1, 26), 20);
    EXPECT_EQ(Reg<uint16_t>(1, 27), 21);
    const std::string cfg = AppFile("AlarmLog.cfg");
    ASSERT_EQ(cfg.size(), 9u);
    EXPECT_EQ(static_cast<uint8_t>(cfg[0]), 4);
}

}  // namespace
}  // namespace qx::tubetest
