// The wire side of the benchmark programs: loopback TCP clients, the
// Modbus/TCP read request built from the standard alone, the own
// protocol's read taken from the host client of the test support, and the
// serving loops of the peers the device is measured beside (a raw echo of
// the same sizes, libmodbus' own server).
#pragma once

#include <modbus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::bench {

constexpr uint16_t kMbRegisters = 125;
constexpr uint16_t kQxRegisters = 10;

// The 12-byte MBAP request of FC3 (unit 1) for count registers from address
// 0 (transaction tid), and the size of its answer.
std::string MbReadRequest(uint16_t tid, uint16_t count = kMbRegisters);
constexpr uint32_t MbAnswerSize(uint16_t count) { return 6 + 3 + 2u * count; }
constexpr uint32_t kMbAnswerSize = MbAnswerSize(kMbRegisters);

// A connected TCP socket to 127.0.0.1:port with TCP_NODELAY (-1 on failure).
int ConnectLoopback(uint16_t port, int timeoutMs = 2000);
bool SendAll(int fd, const std::string& bytes);
// Exactly n bytes within timeoutMs into out.
bool RecvExact(int fd, uint8_t* out, size_t n, int timeoutMs);
// What comes until the line has been quiet for quietMs.
std::string ReadUntilQuiet(int fd, int quietMs);

// The own protocol's read of count registers from app.array.index as it
// goes on the wire to a device serving it on port: the host client's
// request (factory security code) and the device's answer, taken once;
// values: the register values the client took from the answer.
bool RecordQxRead(uint16_t port, uint8_t app, uint8_t array, uint16_t index, uint16_t count, std::string* request,
                  std::string* answer, std::string* values = nullptr);

// Serves one connection of a raw echo: reads requests of request bytes and
// answers each with answer, until the peer closes or stop is set (checked
// every 200 ms).
void ServeEcho(int fd, size_t request, const std::string& answer, const std::atomic<bool>* stop);

// libmodbus' own server on an accepted connection (modbus_receive,
// modbus_reply with map) until the peer closes.
void ServeLibmodbus(modbus_t* ctx, modbus_mapping_t* map);

}  // namespace qx::bench
