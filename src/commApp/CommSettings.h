// The port and line settings of every communication app (the record saved
// after the header of its configuration file), the protocol codes and the
// request record other apps hand to the remote I/O app.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

// Protocol codes (register 0.6 of a communication app).
enum ProtocolType : uint8_t {
    ProtocolQxLocal = 0,
    ProtocolModbusSlaveAscii = 1,
    ProtocolQxRemote = 2,
    ProtocolTerminal = 3,
    ProtocolModbusSlaveRtu = 5,
    ProtocolTankGauge = 7,
    ProtocolModbusHostAscii = 8,
    ProtocolModbusHostRtu = 9,
    ProtocolQxTcp = 10,
    ProtocolModbusTcpClient = 11,
    ProtocolModbusTcpServer = 12,
    ProtocolVbHost = 13,
    ProtocolVbClient = 14,
    ProtocolBluetooth = 15,
    ProtocolEthSerialPassThru = 17,
    ProtocolDtuClient = 18,
    ProtocolSoftwareUpdateRelay = 53,
    ProtocolPortPassThru = 51,
    ProtocolNone = 255,
};

#pragma pack(push, 1)
struct CommSettings {
    char name[32];            // display name, at most 31 characters
    char text[33];
    char portName[65];        // 64 characters and NUL (register 3.3)
    uint8_t constant4;        // 4, written at every construction
    uint8_t constant9;        // 9, written at every construction
    uint8_t reserved132[3];
    uint8_t portType;         // PortType (0.22)
    uint8_t protocol;         // ProtocolType, 255 none (0.6)
    uint8_t baudCode;         // 0-7 = 1200 ... 115200 (0.2)
    uint8_t dataBits;         // 0.3
    uint8_t parity;           // 0 none, 1 even, 2 odd (0.4)
    uint8_t stopBits;         // 0.5
    uint8_t interfaceMode;    // 0 RS-232, 1 RS-485, 2 RS-422 (0.1)
    uint8_t keepLink;         // 0.24
    uint8_t linePowerMode;    // 2 always on, 3 always off, else switched (0.15)
    uint32_t timeoutMs;       // 1.3 holds its low 16 bits
    uint16_t responseDelayMs; // 1.10
    uint8_t reserved150;
    uint8_t option;           // protocols' option character (0.21)
    Register activity;        // activity register reference (4.0)
    uint8_t priority;         // protocol thread priority (0.14)
    uint8_t duplex;           // 0.38
    uint8_t reserved158[2];
};
#pragma pack(pop)
static_assert(sizeof(CommSettings) == 160);
static_assert(offsetof(CommSettings, portName) == 65);
static_assert(offsetof(CommSettings, constant4) == 130);
static_assert(offsetof(CommSettings, portType) == 135);
static_assert(offsetof(CommSettings, protocol) == 136);
static_assert(offsetof(CommSettings, linePowerMode) == 143);
static_assert(offsetof(CommSettings, timeoutMs) == 144);
static_assert(offsetof(CommSettings, responseDelayMs) == 148);
static_assert(offsetof(CommSettings, option) == 151);
static_assert(offsetof(CommSettings, activity) == 152);
static_assert(offsetof(CommSettings, priority) == 156);
static_assert(offsetof(CommSettings, duplex) == 157);
