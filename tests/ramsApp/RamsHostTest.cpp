// A host over the own protocol on TCP builds alarm definitions by register
// writes and by a structure download of block 0, drives their input on the
// Holding Registers app, and uploads the alarm log (XPacket methods 32-34).
#include <cstring>
#include <string>

#include "../commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "ramsApp/RamsAppLibrary.h"
#include "ramsApp/ramsApp.h"

namespace qx::ramstest {
namespace {

using qx::test::F32;
using qx::test::kHoldSlot;
using qx::test::QxDeviceTest;

constexpr uint8_t kAlarmSlot = 7;

template <typename T>
std::string B(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

class RamsHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        RegisterRamsAppLibrary();
        CramsApp::SetFormatStamp(0);
    }
    std::vector<qx::test::TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kAlarmSystemType, ""});
        return rows;
    }
    static CramsApp* Alarms() { return dynamic_cast<CramsApp*>(GetApp(kAlarmSlot)); }
    // A pass as the thread makes it (the thread may run passes too).
    static void Pass() { RunAlarmSystemPass(); }
};

TEST_F(RamsHostTest, AHostBuildsDefinitionsAndUploadsTheLog)
{
    ASSERT_EQ(GetAppType(kAlarmSlot), kAlarmSystemType);
    ASSERT_NE(Alarms(), nullptr);
    Pass();  // the first pass loads the files
    auto host = Connect(qx::test::kWriteCode);
    ASSERT_TRUE(host && host->ok());

    // Block 0: the count and two compact heads.
    std::string block(1 + 2 * 25, '\0');
    block[0] = 2;
    AlarmDefinitionCompact h0{};
    h0.compareType = 1;
    h0.alarmNumber = 10;
    h0.flags = kDefEnabled | kDefReported | kDefLogged;
    h0.input = CompactRef{kHoldSlot, 0, 3};
    AlarmDefinitionCompact h1{};
    h1.compareType = 2;  // input below the limit register
    h1.alarmNumber = 11;
    h1.flags = kDefEnabled | kDefReported;
    h1.input = CompactRef{kHoldSlot, 0, 1};
    h1.limit = CompactRef{kHoldSlot, 0, 2};
    std::memcpy(block.data() + 1, &h0, 25);
    std::memcpy(block.data() + 26, &h1, 25);
    std::string structure = {'\0', '\4', static_cast<char>(kAlarmSlot), '\0', '\0', '\0', '\0', '\0', '\0', '\0'};
    ASSERT_EQ(host->XSingleWrite({structure + block}).result, 0);
    // By registers: the fixed limit and the name of definition 0.
    ASSERT_EQ(host->WriteRegisters(kAlarmSlot, 125, 0, 1, std::string(1, '\1')), 0);
    ASSERT_EQ(host->WriteRegisters(kAlarmSlot, 126, 0, 1, F32(10.0f)), 0);
    std::string name(65, '\0');
    std::memcpy(name.data(), "Tank high", 9);
    ASSERT_EQ(host->WriteRegisters(kAlarmSlot, 121, 0, 1, name), 0);
    const auto count = host->ReadRegisters(kAlarmSlot, 120, 6, 1);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, B<uint32_t>(2));

    Pass();
    auto states = host->ReadRegisters(kAlarmSlot, 122, 0, 2);
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(*states, std::string("\0\1", 2));  // 3.5 > 10 no; 1.5 < 2.5 yes

    // Thirty transitions of definition 0 from the host's input writes.
    for (int k = 0; k < 30; ++k) {
        ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 3, 1, F32(20.0f)), 0);
        Pass();
        ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 3, 1, F32(0.0f)), 0);
        Pass();
    }
    ASSERT_EQ(Alarms()->Data().nextSequence, 30u);
    // The file thread writes the queued records.
    ASSERT_TRUE(qx::test::WaitFor([] { return Alarms()->LogQueue().IsEmpty(); }, 5000));

    const struct {
        const char* what;
        qx::test::QxAlarmUploadQuery q;
        uint8_t recordSize;
        uint16_t count;
    } rows[] = {
        {"by sequence", {32, 0xFFFFFFFF, 0xFFFFFFFF, 255, false, 255}, 123, 30},
        {"long records of the holding app", {32, 0xFFFFFFFF, 0xFFFFFFFF, 0, true, kHoldSlot}, 124, 30},
        {"another app", {32, 0xFFFFFFFF, 0xFFFFFFFF, 0, true, 3}, 124, 0},
        {"today", {33, 1, 0, 255, false, 255}, 123, 30},
        {"by time", {34, 0xFFFFFFFF, 0xFFFFFFFF, 255, false, 255}, 123, 30},
    };
    for (const auto& r : rows) {
        const auto a = host->XPacketRead({qx::test::QxHostClient::AlarmUploadRecord(r.q)});
        ASSERT_EQ(a.result, 0) << r.what << ": " << a.error;
        std::string error;
        const auto u = qx::test::QxHostClient::ParseAlarmUpload(a.bytes, &error);
        ASSERT_TRUE(u.has_value()) << r.what << ": " << error;
        EXPECT_EQ(u->apps, 1) << r.what;
        ASSERT_EQ(u->answers.size(), 1u) << r.what;
        const auto& app = u->answers[0];
        EXPECT_EQ(app.recordSize, r.recordSize) << r.what;
        EXPECT_EQ(app.count, r.count) << r.what;
        EXPECT_EQ(app.appNo, kAlarmSlot);
        EXPECT_EQ(app.station, qx::test::kStation);
        if (r.count == 0) {
            EXPECT_EQ(app.first, 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(app.first, 0u) << r.what;
        EXPECT_EQ(app.last, 29u) << r.what;
        ASSERT_EQ(app.sequences.size(), 30u);
        EXPECT_EQ(app.sequences.front(), 29u);
        EXPECT_EQ(app.sequences.back(), 0u);
        const std::string& rec = app.records.front();
        const size_t nameAt = r.recordSize == 124 ? 53 : 52;
        EXPECT_EQ(rec.substr(nameAt, 9), "Tank high") << r.what;
    }
    // A record too short for the upload fields is refused.
    std::string shortRecord = qx::test::QxHostClient::AlarmUploadRecord({});
    shortRecord.resize(52);
    EXPECT_GT(host->XPacketRead({shortRecord}).result, 0);
}

}  // namespace
}  // namespace qx::ramstest
