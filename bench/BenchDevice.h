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

#include "BenchNet.h"
#include "support/Loopback.h"

namespace qx::bench {

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kModbusSlot = 5;
constexpr uint8_t kQxSlot = 1;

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

}  // namespace qx::bench
