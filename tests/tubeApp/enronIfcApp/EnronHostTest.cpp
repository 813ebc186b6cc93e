// A Modbus/TCP host (libmodbus raw requests on 127.0.0.1) reads the Enron
// archives and events of an orifice meter run through the app's server.
#include "EnronFixture.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "support/Loopback.h"
#include "support/TempRoot.h"
#include "qxCommon/ProcessState.h"

namespace qx::enrontest {
namespace {

using qx::tubetest::At;

class EnronHostTest : public EnronTest {
protected:
    void TearDown() override
    {
        if (m_ctx != nullptr) {
            modbus_close(m_ctx);
            modbus_free(m_ctx);
        }
        EnronTest::TearDown();
    }
    // The server's thread (the meter runs' threads stay unstarted: the
    // test runs their passes).
    void Serve()
    {
        AppThreadsEnabled.store(1);
        char name[65] = {};
        std::snprintf(name, sizeof name, "%s", m_port.text().c_str());
        ASSERT_EQ(AppRegisterSet(kEnron, 3, 3, name, sizeof name, RegOrigin::Host), 65);
        ASSERT_EQ(Put<uint8_t>(0, 6, ProtocolModbusTcpServer), 1);
        bool serving = false;
        for (int i = 0; i < 500 && !serving; ++i) {
            auto p = Enron()->GetProtocol();
            auto* s = dynamic_cast<CmbsProtocol*>(p.get());
            serving = s != nullptr && s->IsServing();
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(serving);
        m_ctx = modbus_new_tcp("127.0.0.1", m_port.port());
        ASSERT_NE(m_ctx, nullptr);
        modbus_set_response_timeout(m_ctx, 3, 0);
        modbus_set_slave(m_ctx, 1);
        ASSERT_EQ(modbus_connect(m_ctx), 0);
    }
    // The data bytes of a read of quantity at a Modbus number.
    std::vector<uint8_t> Read(uint8_t fn, uint16_t start, uint16_t quantity)
    {
        const uint8_t req[6] = {1, fn, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
        EXPECT_GT(modbus_send_raw_request(m_ctx, req, sizeof req), 0);
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH] = {};
        const int n = modbus_receive_confirmation(m_ctx, rsp);
        const int h = modbus_get_header_length(m_ctx);
        if (n < h + 2 || rsp[h] != fn)
            return {};
        return std::vector<uint8_t>(rsp + h + 2, rsp + h + 2 + rsp[h + 1]);
    }
    static std::vector<uint8_t> Reversed(std::vector<uint8_t> v)
    {
        std::reverse(v.begin(), v.end());
        return v;
    }
    static float BigFloat(const std::vector<uint8_t>& b, size_t at)
    {
        const uint32_t bits = (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) |
                              (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
        float f = 0;
        std::memcpy(&f, &bits, 4);
        return f;
    }

    qx::test::PortReservation m_port;
    modbus_t* m_ctx = nullptr;
};

TEST_F(EnronHostTest, AHostReadsTheNewestHourlyRecordAndEventBatches)
{
    StartRun();
    Bind(0);
    const uint32_t midnight = At(6, 2, 24, 0, 0, 0);
    SetClock(midnight - 3 * 3600);
    PassTo(midnight + 3600 + 5, true);
    Serve();
    // 702 at the pointer's index: the newest hourly record, fields most
    // significant byte first in reversed order (date first).
    const auto pointer = static_cast<uint16_t>(Value<float>(106, 1));
    const auto hourly = Read(3, 702, pointer);
    ASSERT_EQ(hourly.size(), 36u);
    ASSERT_EQ(Put<uint16_t>(105, 7, pointer), 2);
    EXPECT_EQ(hourly, Reversed(Bytes(157, 0)));
    EXPECT_FLOAT_EQ(BigFloat(hourly, 32), 60.0f) << "flow time";
    EXPECT_FLOAT_EQ(BigFloat(hourly, 0), 60224.0f) << "date";
    const auto daily = Read(3, 701, static_cast<uint16_t>(Value<float>(106, 0)));
    EXPECT_EQ(daily.size(), 36u);
    EXPECT_TRUE(Read(3, 702, static_cast<uint16_t>(Reg<uint16_t>(1, 8) + 1)).empty());

    // Fifteen events: 12 and 3, oldest first, {520, register, ...}.
    LogEvents(15);
    auto batch = Read(3, 32, 1);
    ASSERT_EQ(batch.size(), 240u);
    EXPECT_EQ(batch[0], 0x02);
    EXPECT_EQ(batch[1], 0x08);
    EXPECT_EQ((batch[2] << 8) | batch[3], 7070);
    EXPECT_FLOAT_EQ(BigFloat(batch, 12), 0.0f) << "old value";
    EXPECT_FLOAT_EQ(BigFloat(batch, 16), 1.0f) << "new value";
    // An event captured before the acknowledge stays unread.
    LogEvents(1, 50.0f);
    ASSERT_EQ(modbus_write_register(m_ctx, 32, 1), 1);
    batch = Read(3, 32, 1);
    ASSERT_EQ(batch.size(), 80u);
    EXPECT_FLOAT_EQ(BigFloat(batch, 16), 13.0f);
    EXPECT_FLOAT_EQ(BigFloat(batch, 60 + 16), 51.0f);
}

}  // namespace
}  // namespace qx::enrontest
