// A Modbus host (libmodbus raw requests, over Modbus/TCP on 127.0.0.1 and
// over RTU on a pseudo-terminal) reads the Enron archives and events of an
// orifice meter run through the app's slave.
#include "EnronFixture.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"
#include "support/TempRoot.h"
#include "qxCommon/ProcessState.h"

namespace qx::enrontest {
namespace {

using qx::tubetest::At;

// The host's link: Modbus/TCP or RTU on a serial line.
enum class Link { Tcp, Rtu };

class EnronHostTest : public EnronTest, public ::testing::WithParamInterface<Link> {
protected:
    void TearDown() override
    {
        if (m_ctx != nullptr) {
            if (GetParam() == Link::Tcp)
                modbus_close(m_ctx);  // an RTU descriptor belongs to the pty
            modbus_free(m_ctx);
        }
        EnronTest::TearDown();
    }
    // The server's thread (the meter runs' threads stay unstarted: the
    // test runs their passes).
    void Serve()
    {
        AppThreadsEnabled.store(1);
        const bool tcp = GetParam() == Link::Tcp;
        if (!tcp) {
            ASSERT_TRUE(m_pty.ok());
            m_pty.mapAs("COM4:");
            // A serial slave reopens (and purges) its line after each
            // silent read time-out: a long one keeps a request from
            // arriving while it reopens.
            ASSERT_EQ(Put<uint16_t>(1, 3, 5000), 2);
            // A two-wire RS-485 slave drops what arrives during its turn-
            // around (its own echo); the pty is a point-to-point line.
            ASSERT_EQ(Put<uint8_t>(0, 1, 0), 1);
        }
        char name[65] = {};
        std::snprintf(name, sizeof name, "%s", tcp ? m_port.text().c_str() : "COM4:");
        ASSERT_EQ(AppRegisterSet(kEnron, 3, 3, name, sizeof name, RegOrigin::Host), 65);
        ASSERT_EQ(Put<uint8_t>(0, 6, tcp ? ProtocolModbusTcpServer : ProtocolModbusSlaveRtu), 1);
        // The slave was created before the threads were enabled, and RTU
        // only changes its framing: its thread is started as at start-up.
        // (The server is a new protocol and starts its own.)
        if (auto p = Enron()->GetProtocol())
            p->Start();
        bool serving = false;
        for (int i = 0; i < 500 && !serving; ++i) {
            auto p = Enron()->GetProtocol();
            auto* s = dynamic_cast<CmbsProtocol*>(p.get());
            serving = s != nullptr && s->IsServing();
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(serving);
        if (tcp) {
            m_ctx = modbus_new_tcp("127.0.0.1", m_port.port());
            ASSERT_NE(m_ctx, nullptr);
            ASSERT_EQ(modbus_connect(m_ctx), 0);
        } else {
            m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
            ASSERT_NE(m_ctx, nullptr);
            modbus_set_socket(m_ctx, m_pty.masterFd());
        }
        modbus_set_response_timeout(m_ctx, 3, 0);
        modbus_set_slave(m_ctx, 1);
    }
    // The data bytes of a read of quantity at a Modbus number.
    std::vector<uint8_t> Read(uint8_t fn, uint16_t start, uint16_t quantity)
    {
        const uint8_t req[6] = {1, fn, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
        EXPECT_GT(modbus_send_raw_request(m_ctx, req, sizeof req), 0);
        uint8_t rsp[MODBUS_MAX_ADU_LENGTH] = {};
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
    qx::test::PtyPair m_pty;
    modbus_t* m_ctx = nullptr;
};

TEST_P(EnronHostTest, AHostReadsTheNewestHourlyRecordAndEventBatches)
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

// The meter run logs (hourly records, events) while a host reads archives
// without a pause: the slave's record reads and the file thread's passes,
// which announce the events to this app, run side by side. Every host read
// is answered within its time-out, every pass returns, and each event is
// captured once.
TEST_P(EnronHostTest, FileThreadPassesEndWhileAHostReadsArchivesInALoop)
{
    StartRun();
    Bind(0);
    const uint32_t start = At(6, 2, 24, 9, 0, 0);
    SetClock(start);
    PassTo(start + 2 * 3600 + 5, true);
    Serve();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, answered{0};
    std::thread host([&] {
        while (!done.load()) {
            const auto pointer = static_cast<uint16_t>(Value<float>(106, 1));
            reads.fetch_add(1);
            if (Read(3, 702, pointer).size() == 36u)
                answered.fetch_add(1);
        }
    });
    // Two more hours of passes, an event every five minutes.
    int logged = 0;
    const uint32_t end = now + 2 * 3600;
    while (now < end) {
        Pass(300, true);
        LogEvents(1, static_cast<float>(logged++));
    }
    done.store(true);
    host.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(answered.load(), reads.load());
    EXPECT_FLOAT_EQ(Value<float>(106, 2), static_cast<float>(logged)) << "events captured once each";
}

// Two meter runs log side by side while the host reads the second
// device's hourly archive in a loop. At each hour the second run's record
// stays queued a while (a host read meanwhile waits for the queue), and
// the first run's pass, which announces its events to this app, runs
// before the second's. Were the app to keep its lock while it
// reads, the two would wait for each other until the queue wait gives up;
// the guard reports that: no pass ending for far longer than any pass
// takes, and well before the queue wait's own limit.
TEST_P(EnronHostTest, TwoMeterRunsLogWhileAHostReadsAnArchiveInALoop)
{
    m_extraRunType = kAga3AppType;
    StartRun();
    Caga3App* second = Run(kExtraRun);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Put<uint8_t>(100, 0, 2), 1);
    ASSERT_EQ(Put<uint8_t>(100, 1, 1), 1);  // a ring per device
    Bind(0);
    Bind(1, kExtraRun);
    Caga3App* runs[2] = {Run(), second};
    const auto step = [&](bool drain) {
        now += 1;
        mono += 1000;
        qx::tubetest::g_wallSeconds.store(now);
        RunFlowMeasurementPass(now, mono);
        if (drain)
            for (Caga3App* r : runs)
                DrainRecordQueues(*r);
    };
    const uint32_t start = At(6, 2, 24, 9, 0, 0);
    SetClock(start);
    while (now < start + 3600 + 5)
        step(true);
    Serve();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, answered{0};
    std::thread host([&] {
        while (!done.load()) {
            const auto pointer = static_cast<uint16_t>(Value<float>(106, 12));
            reads.fetch_add(1);
            if (Read(3, 704, pointer).size() == 36u)
                answered.fetch_add(1);
        }
    });
    int logged = 0;
    std::atomic<uint32_t> progress{0};
    auto passes = std::async(std::launch::async, [&] {
        const uint32_t end = now + 2 * 3600;
        while (now < end) {
            const bool hour = (now + 1) % 3600 == 0;
            step(!hour);
            progress.store(now);
            if (now % 300 == 0) {
                for (Caga3App* r : runs) {
                    const float o = static_cast<float>(logged), v = o + 1.0f;
                    AppLockHold lock(r);
                    r->LogEvent(61, &o, &v, 4);
                }
                ++logged;
            }
            if (!hour)
                continue;
            // Room for a host read to reach the queued record.
            for (int i = 0; i < 20000; ++i)
                std::this_thread::yield();
            for (Caga3App* r : runs)
                DrainRecordQueues(*r);
        }
    });
    // The guard: no pass ended for 45 s.
    for (uint32_t seen = 0; passes.wait_for(std::chrono::seconds(45)) != std::future_status::ready;) {
        if (progress.load() == seen) {
            ADD_FAILURE() << "a pass of the meter runs did not end";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        seen = progress.load();
    }
    passes.get();
    done.store(true);
    host.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(answered.load(), reads.load());
    EXPECT_FLOAT_EQ(Value<float>(106, 2), static_cast<float>(logged)) << "first device's events once each";
    EXPECT_FLOAT_EQ(Value<float>(106, 13), static_cast<float>(logged)) << "second device's events once each";
}

INSTANTIATE_TEST_SUITE_P(Links, EnronHostTest, ::testing::Values(Link::Tcp, Link::Rtu),
                         [](const ::testing::TestParamInfo<Link>& i) { return i.param == Link::Tcp ? "Tcp" : "Rtu"; });

}  // namespace
}  // namespace qx::enrontest
