// A device of the benchmark programs, in this process on a temporary root
// under /tmp: a small System app, the three communication apps, a Holding
// Registers app (slot 4) and a communication app (slot 5) serving
// Modbus/TCP; communication app 1 serves the own protocol over TCP, each on
// a free port number.
//
// Values: holding array 0 holds ten floats (the own protocol's read),
// array 2 125 unsigned 16-bit values mapped from Modbus address 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/Loopback.h"

namespace qx::bench {

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kModbusSlot = 5;
constexpr uint8_t kQxSlot = 1;
constexpr uint16_t kMbRegisters = 125;
constexpr uint16_t kQxRegisters = 10;

struct BenchDevice {
    std::string root;
    uint16_t modbusPort = 0;
    uint16_t qxPort = 0;
};

// Starts the device; false when it does not serve both ports in time.
bool StartBenchDevice(BenchDevice* device);
void StopBenchDevice(BenchDevice* device);

// One row of the app table: the app type and its text.
struct BenchAppRow {
    uint8_t type;
    const char* text;
};

// Starts the apps of rows (from slot 0) on a new temporary root in
// device->root, communication app 1 serving the own protocol over TCP on
// the number qxReserved keeps; registerLibraries adds app libraries beside
// the System and communication ones. It does not wait for the servers.
bool StartBenchApps(BenchDevice* device, std::span<const BenchAppRow> rows,
                    const qx::test::PortReservation& qxReserved, void (*registerLibraries)() = nullptr);
// The port a communication app's server listens on (0 while it does not).
uint16_t ListeningPort(uint8_t slot);
// ListeningPort once the server listens, 0 when it does not in 5 s.
uint16_t WaitListeningPort(uint8_t slot);

// The 12-byte MBAP request of FC3 for the first count of the 125 registers
// (transaction tid), and the size of its answer.
std::string MbReadRequest(uint16_t tid, uint16_t count = kMbRegisters);
constexpr uint32_t MbAnswerSize(uint16_t count) { return 6 + 3 + 2u * count; }
constexpr uint32_t kMbAnswerSize = MbAnswerSize(kMbRegisters);

// A connected TCP socket to 127.0.0.1:port with TCP_NODELAY (-1 on failure).
int ConnectLoopback(uint16_t port, int timeoutMs = 2000);
bool SendAll(int fd, const std::string& bytes);
// Exactly n bytes within timeoutMs into out.
bool RecvExact(int fd, uint8_t* out, size_t n, int timeoutMs);

}  // namespace qx::bench
