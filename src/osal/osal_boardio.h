// The board's own analog I/O as the program sees it: the analog converter,
// the board voltage readings and the hardware counters.
//
// Simulated (src/osal/devices/dev_boardio.cpp), under ROOT/dev/board/:
//   converter           knob: nine "count status" pairs (records 0-8), text;
//                       missing pairs are 0
//   converter.frozen    knob: while it exists the sequence does not step
//   converter.short     knob: while it exists the image is answered 48 bytes long
//   converter.params    data: the 40-byte parameter block (zeros when missing)
//   converter.params.readonly  knob: while it exists writing the block fails
//   voltage<U>          knob: the signed 16-bit reading of voltage unit U
//                       (0-2), text; missing: the control fails
//   counter<U>          knob: the two 16-bit counters of counter unit U (1, 2),
//                       text "a b"; missing: the control fails
//   din<U>, dout<U>     data: one byte, the state of digital input / output
//                       U (1-4); missing reads 0
//   out8, out9, out10   data: one byte, switched outputs 8, 9 (type 15 units
//                       1, 2) and 10 (type 7 unit 1)
//   point11, input14    data: one byte, board point 11 (type 43) and board
//                       input 14 (type 25)
//   <name>.fail         knob: while it exists every control of that point fails
//   service551, service555  knob: the 4-byte value of board service control
//                       551 / 555, text; missing: the control fails
//   service554          knob: the text board service control 554 answers
//   service553.log      data: one line per board service command 553
// and ROOT/dev/feram/unit0.bin (type 34 unit 0, 1024 bytes; missing: no FeRAM),
// ROOT/dev/eeprom/unit1.log (one line per control 424 of EEPROM unit 1),
// ROOT/dev/board/eeprom.readonly (knob: while it exists EEPROM 1 writes fail).
#pragma once

#include <cstdint>
#include <memory>

#include "osal/osal_device.h"

enum : uint32_t {
  OSAL_DEV_GPIO = 7,        // unit 1 switched output 10
  OSAL_DEV_DIGITAL_IN = 11, // units 1-4
  OSAL_DEV_DIGITAL_OUT = 12,// units 1-4
  OSAL_DEV_SWITCHED_OUT = 15,// units 1, 2: switched outputs 8, 9
  OSAL_DEV_BOARD_INPUT = 25,// unit 1: board input 14
  OSAL_DEV_BOARD_POINT = 43,// unit 1: board point 11
  OSAL_DEV_COUNTER = 31,    // units 1, 2
  OSAL_DEV_FERAM = 34,      // unit 0
  OSAL_DEV_VOLTAGE = 36,    // units 0, 1, 2
  OSAL_DEV_CONVERTER = 38,  // unit 0
};

enum : uint32_t {
  OSAL_IOCTL_BOARD_POINT_READ = 120,  // out 1 byte
  OSAL_IOCTL_BOARD_POINT_WRITE = 121, // in 1 byte
  OSAL_IOCTL_BOARD_INPUT_READ = 140,  // out 1 byte
  OSAL_IOCTL_DIGITAL_IN_READ = 160,   // out 1 byte
  OSAL_IOCTL_DIGITAL_OUT_READ = 200,  // out 1 byte
  OSAL_IOCTL_DIGITAL_OUT_WRITE = 201, // in 1 byte
  OSAL_IOCTL_SWITCHED_READ = 282,     // out 1 byte
  OSAL_IOCTL_SWITCHED_WRITE = 283,    // in 1 byte
  OSAL_IOCTL_SERVICE_VALUE = 551,     // board service (type 18 unit 0): out u32
  OSAL_IOCTL_SERVICE_COMMAND = 553,   // no data
  OSAL_IOCTL_SERVICE_TEXT = 554,      // out text
  OSAL_IOCTL_SERVICE_VALUE2 = 555,    // out u32
  OSAL_IOCTL_EEPROM_WRITE_BEGIN = 424,// EEPROM unit 1: before a record write
  OSAL_IOCTL_EEPROM_WRITE_END = 425,  // after a successful one
  OSAL_IOCTL_CONV_NEXT = 61,        // start the next sample (steps the sequence)
  OSAL_IOCTL_CONV_PARAMS_READ = 63, // out 40 bytes
  OSAL_IOCTL_CONV_PARAMS_WRITE = 64,// in 40 bytes
  OSAL_IOCTL_CONV_IMAGE = 72,       // out the 49-byte sample image
  OSAL_IOCTL_COUNTER_READ = 181,    // out 4 bytes: two u16 counters
  OSAL_IOCTL_VOLTAGE_UNIT2 = 220,   // in u32; out 2 bytes, high first
  OSAL_IOCTL_VOLTAGE_UNIT0 = 520,
  OSAL_IOCTL_VOLTAGE_UNIT1 = 521,
};

constexpr uint32_t kConverterImageSize = 49;
constexpr uint32_t kConverterParamsSize = 40;
constexpr int64_t kFeramSize = 1024;

namespace osal {
std::unique_ptr<OSAL_Device> makeBoardPointDevice(uint32_t type, uint32_t unit);
// Type 18: unit 0 the board service driver, other units the module bus.
std::unique_ptr<OSAL_Device> makeBoardServiceOrBusDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeFeramDevice(uint32_t type, uint32_t unit);
// Type 6: unit 1 accepts the write bracket 424 / 425, others as the EEPROM.
std::unique_ptr<OSAL_Device> makeBoardEepromDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeCounterDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeVoltageDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeConverterDevice(uint32_t type, uint32_t unit);
}  // namespace osal
