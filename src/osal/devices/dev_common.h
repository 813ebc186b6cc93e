// Helpers shared by the simulated device classes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "osal/osal_device.h"

namespace osal {

// Copies text with its NUL into out (cut to outLen - 1); bytes in *ret.
inline int answerText(const std::string& text, void* out, uint32_t outLen, uint32_t* ret) {
  if (!out || outLen == 0) return OSAL_ERR_INVAL;
  uint32_t n = static_cast<uint32_t>(text.size());
  // One byte is kept for the NUL: "ABCDE" into 4 bytes gives "ABC" plus NUL, and *ret is 4.
  if (n > outLen - 1) n = outLen - 1;
  std::memcpy(out, text.data(), n);
  static_cast<char*>(out)[n] = 0;
  if (ret) *ret = n + 1;
  return OSAL_OK;
}

// Writes the low byte first whatever the host's byte order: 0x12345678 goes out as 78 56 34 12.
// With fewer than 4 bytes of room it fails and leaves out and *ret untouched.
inline int answerU32(uint32_t v, void* out, uint32_t outLen, uint32_t* ret) {
  if (!out || outLen < 4) return OSAL_ERR_INVAL;
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::memcpy(out, b, 4);
  if (ret) *ret = 4;
  return OSAL_OK;
}

// Reverses answerU32. Bytes past the fourth are ignored, and on failure *v keeps its old value.
// The top byte is widened to unsigned before its shift, as 0x80 or more would not fit a signed
// int.
inline bool readU32(const void* in, uint32_t inLen, uint32_t* v) {
  if (!in || inLen < 4) return false;
  const auto* b = static_cast<const uint8_t*>(in);
  *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// Per-class factories, registered by osalRegisterBuiltinDevices.
std::unique_ptr<OSAL_Device> makeSystemDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeTosDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeWatchdogDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeEepromDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeDisplayDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeSerialDevice(uint32_t type, uint32_t unit);
// Ignores type and returns null when the tty line cannot be opened.
std::unique_ptr<OSAL_Device> makeBtSerialDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeBoardDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeSecuritySwitchDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeAuxStatusDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makePowerOutputDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeNetServiceDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeNetworkDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeWifiDevice(uint32_t type, uint32_t unit);
std::unique_ptr<OSAL_Device> makeDataCollectorDevice(uint32_t type, uint32_t unit);

}  // namespace osal
