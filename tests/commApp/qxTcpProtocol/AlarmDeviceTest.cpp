// Alarm exchanges of a running device on its remote line (the pty mapped
// as "COM1:"): two small alarm systems report through the line; a host
// polls their list ('E'), acknowledges it ('A') and searches for devices
// with a report pending, and the device reports by itself through a modem
// the test plays on the pty.
#include <cstring>
#include <mutex>

#include "QxDeviceFixture.h"
#include "commApp/Protocol/qxProtocol/QxAlarms.h"
#include "commApp/Protocol/qxProtocol/QxModem.h"
#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"

namespace qx::test {
namespace {

constexpr uint8_t kAlarmSlotA = 7;  // type 8, three alarms
constexpr uint8_t kAlarmSlotB = 8;  // type 8, two alarms
constexpr uint32_t kRecord = 26;
constexpr uint32_t kHeadBytes = 27;  // the first block's head, its count at 26

// An alarm system as the protocol sees it: report registers 103.x, the port
// name 129.4, the first block 104.0 and the further records 130.0. An
// acknowledgement (103.3 = 0) clears the pending report.
class TestAlarmApp : public CqxApp {
public:
    TestAlarmApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = type;
        report_[5] = 1;   // reporting on
        report_[19] = 1;  // a host polls
        report_[2] = slot == kAlarmSlotA ? 3 : 2;
        std::snprintf(port_, sizeof port_, "com1:");
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        switch (array) {
        case 103: return RegTypeUCHAR;
        case 129: return RegTypeSTRING;
        case 104: case 130: return RegTypeBinarySTRUCT;
        case 120: return RegTypeULONG;
        default: return CqxApp::RegisterType(array, index);
        }
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        switch (array) {
        case 103: return 1;
        case 129: return 65;
        case 120: return 4;
        default: return CqxApp::RegisterSize(array, index);
        }
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(lock_);
        auto* b = static_cast<uint8_t*>(out);
        if (array == 103 && index < sizeof report_ && access.size >= 1) {
            b[0] = report_[index];
            return 1;
        }
        if (array == 129 && index == 4 && access.size >= 65) {
            std::memcpy(b, port_, 65);
            return 65;
        }
        if (array == 120 && index == 7 && access.size >= 4) {
            std::memset(b, 0, 4);
            return 4;
        }
        const uint32_t records = report_[2];
        if (array == 104 && index == 0 && access.size >= kHeadBytes + records * kRecord) {
            std::memset(b, 0xA0 + GetAppNo(), kHeadBytes);
            b[kAlarmCountOffset] = static_cast<uint8_t>(records);
            Records(b + kHeadBytes, records);
            return static_cast<int>(kHeadBytes + records * kRecord);
        }
        if (array == 130 && index == 0 && access.size >= records * kRecord) {
            Records(b, records);
            return static_cast<int>(records * kRecord);
        }
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (array == 103 && index < sizeof report_ && access.size >= 1) {
            const uint8_t v = *static_cast<const uint8_t*>(in);
            report_[index] = v;
            if (index == 3 && v == 0) {
                ++acks_;
                report_[1] = 0;
            }
            if (index == 9)
                ++listsSent_;
            return 1;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}

    void SetReport(uint16_t index, uint8_t v)
    {
        std::lock_guard<std::mutex> g(lock_);
        report_[index] = v;
    }
    int Acks()
    {
        std::lock_guard<std::mutex> g(lock_);
        return acks_;
    }
    int ListsSent()
    {
        std::lock_guard<std::mutex> g(lock_);
        return listsSent_;
    }

private:
    void Records(uint8_t* b, uint32_t n) const
    {
        for (uint32_t k = 0; k < n; ++k)
            for (uint32_t i = 0; i < kRecord; ++i)
                b[k * kRecord + i] = static_cast<uint8_t>(GetAppNo() * 16 + k);
    }

    std::mutex lock_;
    uint8_t report_[20] = {};
    char port_[65] = {};
    int acks_ = 0;
    int listsSent_ = 0;
};

class AlarmDeviceTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        // The remote line answers at once, listens a second for a request,
        // and reports by itself after two quiet checks of the line.
        QxProtocolSettings s{};
        s.answerDelay = 3;
        s.requestTimeoutSec = 1;
        s.connectTimeoutSec = 1;
        s.quietRetryLimit = 2;
        root.write("/qxData/Comm-5/Quorx.cfg", std::string(reinterpret_cast<const char*>(&s), sizeof s));
        RegisterAppClass(8, [](uint8_t t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TestAlarmApp(t, slot, row, options);
        });
    }
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows.push_back({8, "Dir = \\Alarm-7"});
        rows.push_back({8, "Dir = \\Alarm-8"});
        return rows;
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        RegisterAppClass(8, nullptr);
        SetModemGuardMs(0);
        SetQxRandomSource(nullptr);
    }
    static TestAlarmApp* Alarm(uint8_t slot) { return dynamic_cast<TestAlarmApp*>(GetApp(slot)); }

    // The line answers at once and waits a second for the next request.
    void QuickLine()
    {
        ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 7, 3), 1);
        ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 8, 1), 1);
        ASSERT_TRUE(WaitFor([] { return Serial() != nullptr && Serial()->IsPortReady() && GetRegU8(kSerialSlot, 0, 40) == 1; },
                            5000));
    }
    std::unique_ptr<QxHostClient> Host(const char* code)
    {
        return std::make_unique<QxHostClient>(pty.masterFd(), false, Options(code));
    }
    // Reads bytes of the line until pred holds on all of them (or 8 s).
    std::string ReadUntil(std::string& seen, const std::function<bool(const std::string&)>& pred)
    {
        WaitFor(
            [&] {
                seen += pty.read(512, 100);
                return pred(seen);
            },
            8000);
        return seen;
    }

    // An alarm list at the start of s (a 0xFF lead byte first): its reply
    // code and data; false when it is not whole or a CRC is wrong.
    static bool ParseList(const std::string& s, uint8_t* code, std::string* data, std::string* station)
    {
        if (s.size() < 1 + 12 + 2 || static_cast<uint8_t>(s[0]) != 0xFF || s[1] != 1)
            return false;
        const std::string reply = s.substr(1, 12);
        const size_t n = static_cast<size_t>(static_cast<uint8_t>(s[13]) << 8 | static_cast<uint8_t>(s[14]));
        if (s.size() < 15 + n + 4)
            return false;
        const std::string lengthAndData = s.substr(13, 2 + n);
        const uint16_t dataCrc = static_cast<uint16_t>(static_cast<uint8_t>(s[15 + n]) << 8 | static_cast<uint8_t>(s[16 + n]));
        const uint16_t replyCrc = static_cast<uint16_t>(static_cast<uint8_t>(s[17 + n]) << 8 | static_cast<uint8_t>(s[18 + n]));
        if (QxHostClient::Crc16(0, lengthAndData) != dataCrc || QxHostClient::Crc16(0, reply) != replyCrc)
            return false;
        *code = static_cast<uint8_t>(reply[11]);
        *data = s.substr(15, n);
        *station = reply.substr(1, 10);
        return true;
    }
    // The host's request is served once the device answers the next poll.
    static void Served(QxHostClient& host) { EXPECT_EQ(host.Poll(), 'T'); }
};

TEST_F(AlarmDeviceTest, ExceptionPollAnswersTheListOfBothApps)
{
    QuickLine();
    auto host = Host(kReadCode);
    ASSERT_TRUE(host->Send(host->Header('E', 0)));
    std::string seen;
    uint8_t code = 0;
    std::string data, station;
    ReadUntil(seen, [&](const std::string& s) { return ParseList(s, &code, &data, &station); });
    ASSERT_TRUE(ParseList(seen, &code, &data, &station)) << seen.size();
    EXPECT_EQ(code, 'T');
    EXPECT_EQ(station, kStation);
    // App 7's block with its three records, then app 8's two; the count
    // in the block covers all five.
    ASSERT_EQ(data.size(), kHeadBytes + 5 * kRecord);
    EXPECT_EQ(static_cast<uint8_t>(data[kAlarmCountOffset]), 5);
    EXPECT_EQ(static_cast<uint8_t>(data[0]), 0xA0 + kAlarmSlotA);
    EXPECT_EQ(static_cast<uint8_t>(data[kHeadBytes + 2 * kRecord]), kAlarmSlotA * 16 + 2);
    EXPECT_EQ(static_cast<uint8_t>(data[kHeadBytes + 3 * kRecord]), kAlarmSlotB * 16 + 0);
    EXPECT_EQ(static_cast<uint8_t>(data[kHeadBytes + 4 * kRecord]), kAlarmSlotB * 16 + 1);
    EXPECT_EQ(Alarm(kAlarmSlotA)->ListsSent(), 1);
    EXPECT_EQ(Alarm(kAlarmSlotB)->ListsSent(), 1);
}

TEST_F(AlarmDeviceTest, AcknowledgeNeedsTheSumOfBothAppsAndALevel)
{
    QuickLine();
    auto reader = Host(kReadCode);
    auto nobody = Host("9999");  // a code that proves no level
    struct Case {
        QxHostClient* host;
        char command;
        uint8_t argument;
        int acks;  // of each app afterwards
    };
    const Case cases[] = {
        {reader.get(), 'A', 4, 0},     // 3 + 2 is 5: nothing changes
        {nobody.get(), 'A', 5, 0},     // right sum, no level: nothing
        {nobody.get(), 'E', 255, 0},   // the acknowledgement of 'E' needs a level too
        {reader.get(), 'A', 5, 1},     // both acknowledged
        {reader.get(), 'E', 255, 2},   // and again by 'E'
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.host->Send(c.host->Header(c.command, c.argument)));
        Served(*reader);
        EXPECT_EQ(Alarm(kAlarmSlotA)->Acks(), c.acks) << c.command << int(c.argument);
        EXPECT_EQ(Alarm(kAlarmSlotB)->Acks(), c.acks) << c.command << int(c.argument);
    }
}

TEST_F(AlarmDeviceTest, ABroadcastSearchIsAnsweredByADeviceWithAReportPending)
{
    QuickLine();
    SetQxRandomSource([] { return 0; });  // no back-off
    auto any = Host(nullptr);
    // Nothing pending: no answer.
    any->options().timeoutMs = 1500;
    ASSERT_TRUE(any->Send(any->Header('E', 7) + QxHostClient::Sync()));
    EXPECT_EQ(any->ReceiveFrame(14), "");
    any->options().timeoutMs = 5000;
    Alarm(kAlarmSlotB)->SetReport(1, 1);
    Alarm(kAlarmSlotB)->SetReport(7, 1);
    ASSERT_TRUE(any->Send(any->Header('E', 7) + QxHostClient::Sync()));
    const std::string reply = any->ReceiveFrame(14);
    ASSERT_EQ(reply.size(), 14u);
    EXPECT_EQ(reply.substr(1, 10), kStation);  // the device names itself
    EXPECT_EQ(reply[11], 0);
}

TEST_F(AlarmDeviceTest, WithoutAModemAReportGoesOutOnceTheLineWasQuiet)
{
    QuickLine();
    SetQxRandomSource([] { return 0; });
    // Another station talks on the line (CTS on): the device keeps quiet.
    root.write("/dev/serial/COM1.modem", "0x30");
    Alarm(kAlarmSlotB)->SetReport(19, 0);
    Alarm(kAlarmSlotB)->SetReport(7, 1);
    Alarm(kAlarmSlotB)->SetReport(1, 1);
    EXPECT_EQ(pty.read(64, 1500), "");
    EXPECT_EQ(Serial()->CopyProtocolSettings().quietRetryCount, 0u);
    root.write("/dev/serial/COM1.modem", "0x20");
    std::string seen;
    uint8_t code = 0;
    std::string data, station;
    ReadUntil(seen, [&](const std::string& s) { return ParseList(s, &code, &data, &station); });
    ASSERT_TRUE(ParseList(seen, &code, &data, &station)) << seen.size();
    EXPECT_EQ(code, 'A');
    EXPECT_EQ(station, kStation);
    EXPECT_EQ(data.size(), kHeadBytes + 5 * kRecord);
    // The quiet checks before it counted up to the limit.
    EXPECT_EQ(Serial()->CopyProtocolSettings().quietRetryCount, 2u);
    // Acknowledged, nothing more is reported.
    auto host = Host(kReadCode);
    ASSERT_TRUE(host->Send(host->Header('A', 5)));
    Served(*host);
    EXPECT_EQ(Alarm(kAlarmSlotB)->Acks(), 1);
    EXPECT_EQ(pty.read(64, 1200), "");
}

// The modem the test plays: it answers the hang-up and the dial, and
// reads what the device sends through it.
TEST_F(AlarmDeviceTest, AReportByExceptionDialsReportsAndHangsUp)
{
    SetModemGuardMs(50);
    QuickLine();
    CqxProtocol* p = Serial();
    ASSERT_NE(p, nullptr);
    {
        auto set = [](uint8_t array, uint16_t index, const std::string& v) {
            return AppRegisterSet(kSerialSlot, array, index, v.data(), static_cast<uint32_t>(v.size()));
        };
        ASSERT_GT(set(1, 1, U16(0)), 0);  // key-on
        ASSERT_GT(set(1, 2, U16(0)), 0);  // key-off
        ASSERT_GT(set(1, 0, U16(0)), 0);  // power-up
        ASSERT_GT(set(1, 5, U16(2)), 0);  // connect time-out
        ASSERT_GT(set(1, 6, U16(1)), 0);  // hang-up answer time-out
        ASSERT_GT(SetText(kSerialSlot, 3, 1, "ATDT5551234"), 0);
        ASSERT_GT(SetText(kSerialSlot, 3, 2, "ATZ"), 0);
    }
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 2, 1), 1);  // 2400 until the modem says more
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 1, 64), 1);
    p->RequestReconfigure();

    // The line starts by hanging up the modem and initialising it.
    std::string seen;
    auto has = [](const std::string& needle, size_t from = 0) {
        return [needle, from](const std::string& s) { return s.find(needle, from) != std::string::npos; };
    };
    ReadUntil(seen, has("ATH\r"));
    ASSERT_NE(seen.find("+++"), std::string::npos);
    ASSERT_LT(seen.find("+++"), seen.find("ATH\r"));
    ASSERT_TRUE(pty.write("\r\nOK\r\n"));
    size_t at = seen.find("ATH\r") + 4;
    ReadUntil(seen, has("ATZ\r", at));
    ASSERT_NE(seen.find("ATZ\r", at), std::string::npos);
    at = seen.find("ATZ\r", at) + 4;

    // An alarm to report by itself: the device dials.
    Alarm(kAlarmSlotA)->SetReport(19, 0);
    Alarm(kAlarmSlotA)->SetReport(7, 1);
    Alarm(kAlarmSlotA)->SetReport(1, 1);
    ReadUntil(seen, has("ATDT5551234\r", at));
    ASSERT_NE(seen.find("ATDT5551234\r", at), std::string::npos);
    at = seen.find("ATDT5551234\r", at) + 12;
    // A modem answers once it has connected (the device reads from then on).
    OSAL_sleep(100);
    ASSERT_TRUE(pty.write("\r\nCONNECT9600\r\n"));
    uint8_t code = 0;
    std::string data, station;
    ReadUntil(seen, [&](const std::string& s) {
        const size_t lead = s.find("\xFF\x01", at);
        return lead != std::string::npos && ParseList(s.substr(lead), &code, &data, &station);
    });
    const size_t lead = seen.find("\xFF\x01", at);
    ASSERT_NE(lead, std::string::npos);
    ASSERT_TRUE(ParseList(seen.substr(lead), &code, &data, &station));
    EXPECT_EQ(code, 'A');
    EXPECT_EQ(station, kStation);
    EXPECT_EQ(static_cast<uint8_t>(data[kAlarmCountOffset]), 5);
    EXPECT_TRUE(p->ModemConnected());
    EXPECT_EQ(GetRegU8(kSerialSlot, 0, 2), 3);  // "CONNECT9600": baud code 3
    at = seen.size();

    // The host at the far end acknowledges; the device hangs up.
    auto host = Host(kReadCode);
    ASSERT_TRUE(host->Send(host->Header('A', 5)));
    ReadUntil(seen, has("ATH\r", at));
    const size_t escape = seen.find("+++", at);
    ASSERT_NE(escape, std::string::npos);
    ASSERT_LT(escape, seen.find("ATH\r", at));
    ASSERT_TRUE(pty.write("\r\nOK\r\n"));
    at = seen.find("ATH\r", at) + 4;
    ReadUntil(seen, has("ATZ\r", at));
    EXPECT_NE(seen.find("ATZ\r", at), std::string::npos);
    EXPECT_TRUE(WaitFor([p] { return !p->ModemConnected(); }, 5000));
    EXPECT_EQ(Alarm(kAlarmSlotA)->Acks(), 1);
    EXPECT_EQ(Alarm(kAlarmSlotB)->Acks(), 1);
    EXPECT_EQ(GetRegU8(kAlarmSlotA, 103, 1), 0);
}

}  // namespace
}  // namespace qx::test
