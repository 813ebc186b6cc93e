// Writes that the device refuses change nothing: an 'X' write whose
// records are refused in part is refused whole (every record is checked
// before any is written), and a clock component that would make an
// impossible date is answered with the write error, not as written.
#include "QxDeviceFixture.h"
#include "qxCommon/TimeUtils.h"

namespace qx::test {
namespace {

// A record of the given kind at app.array.index (kind 2 registers, 4 an
// app structure, others unknown).
std::string Record(uint8_t kind, uint8_t app, uint8_t array, uint16_t index, uint16_t count, const std::string& values)
{
    std::string r = QxHostClient::RegisterRecord(app, array, index, count, values);
    r[1] = static_cast<char>(kind);
    return r;
}

struct RefusedList {
    const char* name;
    std::vector<std::string> records;
    int result;
};

void PrintTo(const RefusedList& c, std::ostream* os)
{
    *os << c.name;
}

// Dave may write holding register 0 and nothing else.
class WriteListDeviceTest : public QxDeviceTest, public ::testing::WithParamInterface<RefusedList> {
protected:
    void BeforeStart() override
    {
        WriteSecurityUsers({{"dave", "dave-pw", {SecurityRight::OfRegister(Register{kHoldSlot, 0, 0}, kSecurityWrite)}}});
    }
    void SetUp() override
    {
        QxDeviceTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(RequireUserLogIn());
    }
    int WriteAsDave(std::vector<std::string> records)
    {
        auto c = Connect(nullptr);
        if (!c)
            return -1;
        records.insert(records.begin(), QxHostClient::LoginRecord("dave", "dave-pw"));
        return c->XSingleWrite(records).result;
    }
};

TEST_P(WriteListDeviceTest, ARefusedRecordLeavesEveryRecordUnwritten)
{
    const RefusedList& c = GetParam();
    EXPECT_EQ(WriteAsDave(c.records), c.result);
    EXPECT_EQ(HoldFloat(0), 0.5f) << "the first record was written";
    EXPECT_EQ(HoldFloat(1), 1.5f);
    // What he may write alone is written.
    EXPECT_EQ(WriteAsDave({Record(2, kHoldSlot, 0, 0, 1, F32(55.0f))}), 0);
    EXPECT_EQ(HoldFloat(0), 55.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WriteListDeviceTest,
    ::testing::Values(
        RefusedList{"ARegisterOfTheSameRecord", {Record(2, kHoldSlot, 0, 0, 2, F32(55.0f) + F32(44.0f))}, 't'},
        RefusedList{"TheSecondRecord",
                    {Record(2, kHoldSlot, 0, 0, 1, F32(55.0f)), Record(2, kHoldSlot, 0, 1, 1, F32(44.0f))},
                    't'},
        RefusedList{"AStructureOfAnAppHeMayNotWrite",
                    {Record(2, kHoldSlot, 0, 0, 1, F32(55.0f)), Record(4, kMeterSlot, 80, 0, 0, std::string(8, 'x'))},
                    't'},
        RefusedList{"ARecordOfNoKnownKind",
                    {Record(2, kHoldSlot, 0, 0, 1, F32(55.0f)), Record(7, kHoldSlot, 0, 1, 1, F32(44.0f))},
                    150},
        RefusedList{"ARecordWithoutValues",
                    {Record(2, kHoldSlot, 0, 0, 1, F32(55.0f)), Record(2, kHoldSlot, 0, 0, 1, "")},
                    152}),
    [](const ::testing::TestParamInfo<RefusedList>& p) { return std::string(p.param.name); });

class ClockWriteDeviceTest : public QxDeviceTest {};

TEST_F(ClockWriteDeviceTest, AMonthThatMakesNoDateIsAnsweredWithTheWriteError)
{
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    const PackedDateTime lastDay{12, 31, 21, 22, 0, 0};
    const uint32_t set = PackedDateToSeconds(&lastDay);
    ASSERT_EQ(c->WriteRegisters(0, 9, 0, 1, std::string(reinterpret_cast<const char*>(&set), 4)), 0);
    // 31 June.
    EXPECT_EQ(c->WriteRegisters(0, 8, 2, 1, U16(6)), 152);
    auto month = c->ReadRegisters(0, 8, 2, 1);
    ASSERT_TRUE(month);
    EXPECT_EQ(*month, U16(12));
    EXPECT_LT(GetLocalSeconds() - set, 60u) << "the clock was moved";
    // A month with 31 days is taken.
    EXPECT_EQ(c->WriteRegisters(0, 8, 2, 1, U16(7)), 0);
    month = c->ReadRegisters(0, 8, 2, 1);
    ASSERT_TRUE(month);
    EXPECT_EQ(*month, U16(7));
}

}  // namespace
}  // namespace qx::test
