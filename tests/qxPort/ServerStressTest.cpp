// A server port under churn: while one client exchanges frames, 200 other
// connections come and go at random (idle, half frames, resets, whole
// frames). The client sees every answer, nothing else, and the process
// gets back every descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "qxPort/qxTcpPort.h"
#include "support/Loopback.h"

namespace {

using qx::test::PortReservation;
using qx::test::TcpClient;

constexpr uint32_t kFrame = 16;

// Echoes every whole frame back to the connection it came from.
void echoProtocol(CServerPort& server, std::atomic<int>& served) {
  uint8_t f[kFrame];
  while (!server.IsAborted()) {
    if (server.ReadBlock(f, kFrame) != static_cast<int>(kFrame)) continue;
    ++served;
    server.Write(f, kFrame);
    server.SetRts(false);
  }
}

TEST(ServerStress, ConnectionsComeAndGoWhileOneClientExchangesFrames) {
  {
    // Anything the layers open once is open before counting.
    PortReservation r;
    CServerPort warm;
    ASSERT_TRUE(warm.Open(r.text().c_str()));
    r.release();
    TcpClient c(warm.ListeningPort());
    warm.SetTakeLimit(100);
    warm.SetPower(true);
  }
  const int fdsAtStart = qx::test::CountOpenFds();
  {
    PortReservation r;
    CServerPort server;
    ASSERT_TRUE(server.Open(r.text().c_str()));
    r.release();
    server.SetReadTimeout(500);
    server.SetConnectionTimeout(2000);
    const uint16_t port = server.ListeningPort();
    std::atomic<int> served{0};
    std::thread protocol([&] { echoProtocol(server, served); });

    std::atomic<int> goodFrames{0};
    std::string goodError;
    std::thread good([&] {
      TcpClient c(port);
      std::mt19937 rng(7);
      for (int i = 0; i < 40 && goodError.empty(); ++i) {
        char frame[kFrame + 1];
        std::snprintf(frame, sizeof frame, "GOOD%012d", i);
        if (!c.send(frame)) {
          goodError = "send failed at frame " + std::to_string(i);
          break;
        }
        std::string back = c.recv(kFrame, 5000);
        if (back != frame) {
          goodError = "frame " + std::to_string(i) + " came back as '" + back + "'";
          break;
        }
        ++goodFrames;
        // Now and then silent for longer than the read time-out: parked.
        OSAL_sleep(i % 8 == 7 ? 650 : rng() % 20);
      }
      if (goodError.empty() && c.recvOnce(64, 100) != "") goodError = "bytes nobody asked for";
    });

    std::atomic<int> opened{0};
    std::thread flood([&] {
      std::mt19937 rng(12345);
      std::vector<std::unique_ptr<TcpClient>> idle;
      for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<TcpClient>(port);
        if (!c->ok()) continue;
        ++opened;
        char frame[kFrame + 1];
        std::snprintf(frame, sizeof frame, "FLOOD%011d", i);
        // A half frame followed by silence costs the protocol one read
        // time-out each, so only a few of those.
        const unsigned kind = i % 40 == 20 ? 9 : rng() % 9;
        switch (kind) {
          case 0:
          case 1:  // connect and go
            c->close();
            break;
          case 2:
          case 3:  // gone in the middle of a frame
            c->send(std::string(frame, 7));
            c->close();
            break;
          case 4:  // a whole frame, then a reset before the answer
            c->send(frame);
            c->reset();
            break;
          case 5:
          case 6:  // a whole frame and its answer
            c->send(frame);
            c->recv(kFrame, 300);
            c->close();
            break;
          case 9:  // half a frame, then silence until dropped later
            c->send(std::string(frame, 5));
            idle.push_back(std::move(c));
            break;
          default:  // idle until dropped later
            idle.push_back(std::move(c));
            break;
        }
        if (!idle.empty() && (idle.size() > 12 || rng() % 4 == 0)) {
          size_t k = rng() % idle.size();
          if (rng() % 2) idle[k]->reset();
          idle.erase(idle.begin() + static_cast<long>(k));
        }
        OSAL_sleep(rng() % 12);
      }
      idle.clear();
    });

    flood.join();
    good.join();
    server.Abort();
    protocol.join();
    server.Close();

    EXPECT_EQ(goodError, "");
    EXPECT_EQ(goodFrames.load(), 40);
    EXPECT_EQ(opened.load(), 200);
    EXPECT_GE(served.load(), 40);
  }
  EXPECT_EQ(qx::test::CountOpenFds(), fdsAtStart);
}

}  // namespace
