// The client protocols on a fake device clock: the communication table
// with a holding app in slot 4 and the polling app in slot 5, its request
// files in its folder, and a peer the test makes fail and come back. The
// clock stands still unless the test steps it; the simulated top of second
// follows it (OSAL_tosFollowClock), so each step runs one cycle of the real
// protocol thread at the new second, and intervals of several seconds pass
// in moments.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/RequestEngine/RequestEngine.h"
#include "osal/osal_time.h"
#include "qxBaseApp/FileHeaders.h"

namespace qx::test {

constexpr uint8_t kPollHold = 4;
constexpr uint8_t kPollApp = 5;
// 2026-01-01 00:00:00: a multiple of every interval the tests use.
constexpr int64_t kPollStartSeconds = 1767225600;

inline std::atomic<int64_t> g_pollNowNs{kPollStartSeconds * 1000000000LL};
inline int64_t PollWallNs() { return g_pollNowNs.load(); }

class PollTest : public CommTest {
protected:
    void SetUp() override
    {
        g_pollNowNs.store(kPollStartSeconds * 1000000000LL);
        OSAL_setWallClock(PollWallNs);
        OSAL_tosFollowClock(true);
        CommTest::SetUp();
    }
    void TearDown() override
    {
        CommTest::TearDown();
        OSAL_tosFollowClock(false);
        OSAL_setWallClock(nullptr);
    }
    static uint32_t Now() { return static_cast<uint32_t>(g_pollNowNs.load() / 1000000000LL); }
    static uint32_t Elapsed() { return Now() - static_cast<uint32_t>(kPollStartSeconds); }

    // Comm.cfg of slot 5 (the app's line settings), the protocol's own
    // settings file, then the table with the holding app.
    void StartPoller(const CommSettings& s, const std::string& settingsFile, const std::string& settings)
    {
        FileHeader3 h{3, 5};
        root.write("/qxData/Comm-5/Comm.cfg", std::string(reinterpret_cast<const char*>(&h), sizeof h) +
                                                  std::string(reinterpret_cast<const char*>(&s), sizeof s));
        root.write("/qxData/Comm-5/" + settingsFile, settings);
        StartCommTable({{10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}});
        ASSERT_NE(Comm(kPollApp), nullptr);
    }
    // The first cycle, at the start second.
    void FirstCycle(const RequestCounters& c)
    {
        ASSERT_TRUE(WaitFor([&] { return c.cycles.load() > 0 && c.lastCycleSecond.load() >= Now(); }, 10000));
    }
    // One second on: the clock steps and the protocol's cycle of the new
    // second is awaited; after each step, each (when given).
    void Step(const RequestCounters& c, uint32_t seconds = 1, const std::function<void()>& each = {})
    {
        for (uint32_t i = 0; i < seconds; ++i) {
            g_pollNowNs.fetch_add(1000000000LL);
            ASSERT_TRUE(WaitFor([&] { return c.lastCycleSecond.load() >= Now(); }, 10000)) << "at " << Elapsed();
            if (each)
                each();
        }
    }
    // The connection of the protocol's port (it changes when the port is
    // opened again).
    static uint32_t Connection()
    {
        std::shared_ptr<CProtocol> p = Comm(kPollApp)->GetProtocol();
        std::shared_ptr<CPort> port = p ? p->GetPort() : nullptr;
        return port ? port->GetConnectionId() : 0;
    }
    static std::string Raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
};

}  // namespace qx::test
