// Reports of incomplete calibration groups: at once, then ever more rarely,
// one stamp shared by all details.
#include <gtest/gtest.h>

#include <vector>

#include "commApp/remoteDtuIfcApp/CalibrationBackoff.h"

namespace {

class BackoffTest : public ::testing::Test {
protected:
    void SetUp() override { CalibrationReportBackoff::SharedStamp().store(0); }
    void TearDown() override { CalibrationReportBackoff::SharedStamp().store(0); }
};

TEST_F(BackoffTest, GapsGrowSixfoldUntilTheyPassADay)
{
    CalibrationReportBackoff d;
    const uint32_t start = 1000000;
    ASSERT_TRUE(d.ShouldReport(start));
    const std::vector<uint32_t> gaps = {24, 144, 864, 5184, 31104, 186624, 186624};
    uint32_t t = start;
    for (uint32_t gap : gaps) {
        SCOPED_TRACE(gap);
        EXPECT_FALSE(d.ShouldReport(t + gap));  // not more than the interval yet
        EXPECT_TRUE(d.ShouldReport(t + gap + 1));
        t += gap + 1;
    }
}

TEST_F(BackoffTest, ASecondDetailIsHeldBackByTheSharedStamp)
{
    CalibrationReportBackoff first, second;
    EXPECT_TRUE(first.ShouldReport(5000));
    EXPECT_FALSE(second.ShouldReport(5010));
    EXPECT_TRUE(second.ShouldReport(5025));
    EXPECT_FALSE(first.ShouldReport(5040));  // the stamp moved with the second one's report
    EXPECT_TRUE(first.ShouldReport(5050));
    EXPECT_EQ(first.IntervalSeconds(), 144u);
    EXPECT_EQ(second.IntervalSeconds(), 144u);
}

}  // namespace
