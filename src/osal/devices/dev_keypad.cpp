/*
 * Answers bus reads for a keypad whose key codes sit in a growing file, with a second file holding
 * the read position. The pending check and the answer each work out the undelivered tail afresh
 * from those files, so nothing is cached between calls. One lock covers both, which keeps reading
 * the position and moving it on together.
 */
#include "osal/devices/dev_keypad.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "osal/devices/dev_common.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

constexpr uint8_t kPending = 0x40;
constexpr uint8_t kOverflow = 0x10;
constexpr uint32_t kBlockKeys = 28;

std::mutex g_keyLock;

std::string rel(uint32_t bus, const char* ext) {
  char p[48];
  std::snprintf(p, sizeof p, "kmio/bus%u/%02X.%s", bus, kKeypadAddress, ext);
  return p;
}

bool present(uint32_t bus) {
  struct stat st{};
  return ::stat(OSAL_devPath(rel(bus, "reg").c_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The keys appended and not yet delivered.
std::string waiting(uint32_t bus, size_t* at) {
  std::string keys;
  // Raw bytes: a key code may be white space.
  if (!readTextFile(OSAL_devPath(rel(bus, "keys").c_str()), &keys)) keys.clear();
  const long done = OSAL_devKnobInt(rel(bus, "keysat").c_str(), 0);
  *at = done < 0 ? 0 : std::min(keys.size(), static_cast<size_t>(done));
  return keys.substr(*at);
}

}  // namespace

bool keypadIsAddress(uint32_t address) { return address == kKeypadAddress; }

bool keypadPending() {
  std::lock_guard<std::mutex> g(g_keyLock);
  for (uint32_t bus = 1; bus <= 2; ++bus) {
    if (!present(bus)) continue;
    size_t at = 0;
    if (!waiting(bus, &at).empty()) return true;
  }
  return false;
}

uint32_t keypadAnswer(uint32_t bus, uint32_t reg, bool named, uint8_t* out, uint32_t outLen) {
  std::lock_guard<std::mutex> g(g_keyLock);
  std::fill(out, out + outLen, 0);
  size_t at = 0;
  const std::string keys = waiting(bus, &at);
  out[0] = keys.empty() ? 0 : kPending;
  // A read that does not name the key register, or has no room for the count, gets the status
  // alone and leaves the keys waiting.
  if (!named || reg != kKeypadKeyRegister || outLen < 2 || keys.empty()) return outLen;
  // The module hands over everything it holds; it only has room for 28.
  out[0] = keys.size() > kBlockKeys ? kOverflow : 0;
  out[1] = static_cast<uint8_t>(std::min<size_t>(keys.size(), 255));
  const size_t n = std::min<size_t>({keys.size(), kBlockKeys, outLen - 2});
  std::copy(keys.begin(), keys.begin() + static_cast<long>(n), out + 2);
  // The position passes every waiting key, copied or not: with 30 waiting at position 5, the next
  // read starts at 35.
  OSAL_devWriteFile(rel(bus, "keysat").c_str(), std::to_string(at + keys.size()) + "\n");
  return outLen;
}

}  // namespace osal
