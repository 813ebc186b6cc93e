// The local I/O module bus as the program sees it: the device types and
// control codes of the bus, of one module on it and of the system LED.
//
// Simulated (src/osal/devices/dev_iobus.cpp), under ROOT/dev/:
//   kmio/bus<N>/<AA>.reg     one module (N 1 bus A, 2 bus B; AA its address,
//                            two upper-case hex digits): a 512-byte image,
//                            byte r = module register r; present while the
//                            file exists
//   kmio/bus<N>/<AA>.status  knob: the status byte sent before every read
//                            answer (bits 0x08 and 0x10 are answered once)
//   kmio/bus<N>/<AA>.writes  record: one time-stamped line per write
//   kmio/bus<N>/<AA>.param544, .param545  record: the last parameter set
//   kmio/bus<N>/<AA>.param546, .param547  knob: the parameters answered
//   led/errors               record: the device error codes set, one a line
//   kmio/bus<N>/A0-AE.tty    knob: a tty that carries the channel of that CIM
//                            image (src/osal/devices/dev_cim.cpp)
//   serial/CIM<n>.state      record: line state of CIM channel n
// The bus interrupt line (type 7 unit 5) is active while a CIM image has
// status bit 0x40 or its tty has bytes for a free receive buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "osal/osal_device.h"

enum : uint32_t {
  OSAL_DEV_IOBUS = 18,     // unit 1 bus A, 2 bus B
  OSAL_DEV_IOMODULE = 35,  // unit = mode << 16 | address << 8 | bus
  OSAL_DEV_SYSLED = 60,    // unit 0
};

enum : uint32_t {
  OSAL_IOCTL_IOBUS_PRESENCE = 557,   // in {0x10, 0x67}; out 88 bytes, one per slot (1 present)
  OSAL_IOCTL_IOMOD_WRITE = 541,      // in {register lo, hi, data...}; returned = bytes taken
  OSAL_IOCTL_IOMOD_TRANSFER = 542,   // in register (1 or 2 bytes); out status + register bytes
  OSAL_IOCTL_IOMOD_READ = 543,       // out status + bytes from the last register named
  OSAL_IOCTL_IOMOD_PARAM_A = 544,    // in 1 byte
  OSAL_IOCTL_IOMOD_SPEED = 545,      // in 1 byte
  OSAL_IOCTL_IOMOD_PARAM546 = 546,   // out u32
  OSAL_IOCTL_IOMOD_PARAM547 = 547,   // out u32
  OSAL_IOCTL_LED_SET_ERROR = 1402,   // in u16 code
  OSAL_IOCTL_LED_CLEAR_ERROR = 1403, // in u16 code
  OSAL_IOCTL_KMIOINT_READ = 160,     // interrupt line: out 1 byte, 0 = active
  OSAL_IOCTL_KMIOINT_ARM = 266,      // in u32: 2 arm, 0 disarm
  OSAL_IOCTL_KMIOINT_WAIT = 277,     // in u32 ms: OK once the line is active, else OSAL_TIMEOUT
};
constexpr uint32_t OSAL_KMIOINT_UNIT = 5;  // unit of the line, device type 7

// Bus geometry shared by the driver and the program.
constexpr uint32_t kIoBusSlots = 88;          // addresses 0x20, 0x22 ... 0xCE
constexpr uint32_t kIoBusFirstAddress = 0x20;
constexpr uint32_t kIoModuleImageSize = 512;  // registers a simulated module has

namespace osal {
std::unique_ptr<OSAL_Device> makeIoBusDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeIoModuleDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeSystemLedDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeKmioInterruptDevice();
}  // namespace osal
