// The display keypad on the simulated module bus: an image
// ROOT/dev/kmio/bus<n>/E0.reg (its presence is the keypad's) and a file
// E0.keys of key codes, one byte each, that a test appends. A read of
// register 71 delivers the keys not yet delivered (status, count, at most
// 28 codes; the count says how many were waiting, status bit 0x10 when
// more than 28 were); E0.keysat keeps how many bytes of E0.keys are gone.
// While keys wait the status has 0x40 and the bus interrupt line is active.
#pragma once

#include <cstdint>

namespace osal {

constexpr uint32_t kKeypadAddress = 0xE0;
constexpr uint32_t kKeypadKeyRegister = 71;

bool keypadIsAddress(uint32_t address);
// True when a keypad image has keys waiting.
bool keypadPending();
// The answer to a read from reg on: status first, then outLen - 1 bytes.
// The bytes written (at least 1).
uint32_t keypadAnswer(uint32_t bus, uint32_t reg, bool named, uint8_t* out, uint32_t outLen);

}  // namespace osal
