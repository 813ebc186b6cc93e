// The serial channel of a simulated communication interface (CIM) module
// image and the bus interrupt line (osal/osal_iobus.h).
//
// A CIM image (addresses 0xA0-0xAE) keeps its channel state in its status
// knob: 0x01 / 0x02 receive buffer A (64) / B (88) holds bytes, 0x04 / 0x08
// transmit buffer A / B free, 0x10 status event (answered once), 0x40
// something to serve. With a knob <AA>.tty naming a tty, bytes from the tty
// fill the free receive buffers (count, then at most 23 bytes) and a count
// written at 192 / 224 sends that buffer to the tty.
#pragma once

#include <cstdint>

namespace osal {

bool cimIsChannel(uint32_t address);
// Status byte before an answer; reg is the first register read (a read of
// a receive buffer frees it).
uint8_t cimStatusAfterRead(uint32_t bus, uint32_t address, uint32_t reg, bool bufferRead);
// The program wrote n bytes from reg on (already in the image).
void cimAfterWrite(uint32_t bus, uint32_t address, uint32_t reg, uint32_t n);

}  // namespace osal
