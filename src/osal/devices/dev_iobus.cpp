// Device types 18, 35 and 60: the local I/O module bus, one module on it and
// the system LED, simulated by files under ROOT/dev/ (osal/osal_iobus.h).
//
// A module image is read and written at register offsets (pread / pwrite),
// never rewritten whole, so a test poking a reading and the program writing
// a control register never undo each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include "osal/devices/dev_cim.h"
#include "osal/devices/dev_common.h"
#include "osal/devices/dev_keypad.h"
#include "osal/osal_internal.h"
#include "osal/osal_iobus.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

// Read-modify-write of the status knobs and of the LED record.
std::mutex g_fileLock;

// Gives a path relative to the device directory, as the knob calls take it; direct file calls need
// OSAL_devPath around it. Bus 2, address 0xA4, "status" gives kmio/bus2/A4.status.
std::string modulePath(uint32_t bus, uint32_t address, const char* ext) {
  char rel[48];
  std::snprintf(rel, sizeof rel, "kmio/bus%u/%02X.%s", bus, address & 0xFF, ext);
  return rel;
}

bool validBus(uint32_t bus) { return bus == 1 || bus == 2; }

class IoBusDevice : public OSAL_Device {
 public:
  explicit IoBusDevice(uint32_t bus) : bus_(bus) {}
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen, uint32_t* ret) override {
    if (code != OSAL_IOCTL_IOBUS_PRESENCE) return OSAL_ERROR;
    if (!out || outLen < kIoBusSlots) return OSAL_ERR_INVAL;
    auto* table = static_cast<uint8_t*>(out);
    // Slots are two addresses apart, so entry s stands for kIoBusFirstAddress + 2 * s. The files
    // are looked up on each call, so a module added or removed shows at once.
    for (uint32_t s = 0; s < kIoBusSlots; ++s) {
      struct stat st{};
      const std::string p = OSAL_devPath(modulePath(bus_, kIoBusFirstAddress + 2 * s, "reg").c_str());
      table[s] = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    if (ret) *ret = kIoBusSlots;
    return OSAL_OK;
  }

 private:
  uint32_t bus_;
};

// Works like a chip with a register pointer: a write or a transfer sets reg_, and a plain read
// starts from it without moving it on.
class IoModuleDevice : public OSAL_Device {
 public:
  IoModuleDevice(uint32_t bus, uint32_t address) : bus_(bus), address_(address) {}

  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    const auto* b = static_cast<const uint8_t*>(in);
    switch (code) {
      case OSAL_IOCTL_IOMOD_WRITE: {
        if (!b || inLen < 2) return OSAL_ERR_INVAL;
        const uint32_t reg = b[0] | (b[1] << 8);
        // Two bytes of input make a write of no data, which only checks that the module exists and
        // sets the register pointer.
        const uint32_t n = inLen - 2;
        if (reg + n > kIoModuleImageSize) return OSAL_ERR_RANGE;
        int rc = access(reg, const_cast<uint8_t*>(b + 2), n, true, nullptr);
        if (rc != OSAL_OK) return rc;
        // Moved only after the write succeeded; a failed write leaves the next plain read where it
        // was.
        reg_ = reg;
        // Must follow the image write, since cimAfterWrite reads the settings, the count and the
        // data back from the image.
        if (cimIsChannel(address_)) cimAfterWrite(bus_, address_, reg, n);
        // Register in decimal, data in hex: bytes 01 46 90 written at 51 are recorded as "51: 01
        // 46 90".
        std::string line = std::to_string(reg) + ":";
        char hex[4];
        for (uint32_t i = 0; i < n; ++i) {
          std::snprintf(hex, sizeof hex, " %02X", b[2 + i]);
          line += hex;
        }
        OSAL_devRecord(modulePath(bus_, address_, "writes").c_str(), line.c_str());
        if (ret) *ret = inLen;
        return OSAL_OK;
      }
      case OSAL_IOCTL_IOMOD_TRANSFER: {
        if (!b || inLen < 1) return OSAL_ERR_INVAL;
        // One byte of input is an 8-bit register number; with two or more, the first two form a
        // 16-bit number, low byte first.
        const uint32_t reg = inLen >= 2 ? (b[0] | (b[1] << 8)) : b[0];
        reg_ = reg;
        // Passing true marks the register as named by this request. For a CIM channel only such a
        // read frees a receive buffer; the plain read below leaves it full.
        return answer(reg, out, outLen, ret, true);
      }
      case OSAL_IOCTL_IOMOD_READ:
        return answer(reg_, out, outLen, ret);
      case OSAL_IOCTL_IOMOD_PARAM_A:
      case OSAL_IOCTL_IOMOD_SPEED: {
        if (!b || inLen < 1) return OSAL_ERR_INVAL;
        const char* ext = code == OSAL_IOCTL_IOMOD_PARAM_A ? "param544" : "param545";
        return OSAL_devWriteFile(modulePath(bus_, address_, ext).c_str(), std::to_string(b[0]) + "\n")
                   ? OSAL_OK
                   : OSAL_ERROR;
      }
      case OSAL_IOCTL_IOMOD_PARAM546:
      case OSAL_IOCTL_IOMOD_PARAM547: {
        const char* ext = code == OSAL_IOCTL_IOMOD_PARAM546 ? "param546" : "param547";
        return answerU32(static_cast<uint32_t>(OSAL_devKnobInt(modulePath(bus_, address_, ext).c_str(), 0)), out,
                         outLen, ret);
      }
      default:
        return OSAL_ERROR;
    }
  }

 private:
  // Status byte, then the image from reg on (cut at the image's end).
  int answer(uint32_t reg, void* out, uint32_t outLen, uint32_t* ret, bool named = false) {
    if (!out || outLen < 1) return OSAL_ERR_INVAL;
    if (reg >= kIoModuleImageSize) return OSAL_ERR_RANGE;
    auto* o = static_cast<uint8_t*>(out);
    if (keypadIsAddress(address_)) {
      // An access of no bytes only opens the image, so a keypad without its file is reported
      // absent too.
      if (access(reg, nullptr, 0, false, nullptr) != OSAL_OK) return OSAL_ERR_IO;
      const uint32_t got = keypadAnswer(bus_, reg, named, o, outLen);
      if (ret) *ret = got;
      return OSAL_OK;
    }
    // The first output byte is kept for the status, so outLen 1 asks for the status alone.
    const uint32_t n = std::min(outLen - 1, kIoModuleImageSize - reg);
    uint32_t got = 0;
    // The image is read before the status is taken, because cimStatusAfterRead may refill the
    // receive buffer. In the other order the answer would hold the new bytes and the old ones
    // would be lost.
    int rc = access(reg, o + 1, n, false, &got);
    if (rc != OSAL_OK) return rc;
    o[0] = cimIsChannel(address_) ? cimStatusAfterRead(bus_, address_, reg, named) : takeStatus();
    if (ret) *ret = got + 1;
    return OSAL_OK;
  }

  // Bits 0x08 and 0x10 are answered once. A knob of 0x1A returns 0x1A and leaves 0x02 behind. The
  // lock keeps two readers from both taking the same event.
  uint8_t takeStatus() {
    std::lock_guard<std::mutex> g(g_fileLock);
    const std::string rel = modulePath(bus_, address_, "status");
    const long v = OSAL_devKnobInt(rel.c_str(), 0);
    if ((v & 0x18) != 0) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%02lX\n", static_cast<unsigned long>(v & ~0x18L & 0xFF));
      OSAL_devWriteFile(rel.c_str(), text);
    }
    return static_cast<uint8_t>(v);
  }

  // One positioned read or write of the image; the module is absent when
  // its file is.
  int access(uint32_t reg, uint8_t* data, uint32_t n, bool write, uint32_t* done) {
    const std::string p = OSAL_devPath(modulePath(bus_, address_, "reg").c_str());
    // Opened without O_CREAT, so writing to an absent module fails instead of creating it.
    int fd = ::open(p.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return OSAL_ERR_IO;
    ssize_t r = n == 0 ? 0 : write ? ::pwrite(fd, data, n, reg) : ::pread(fd, data, n, reg);
    ::close(fd);
    // A short write is an error, while a short read is filled up with zeros below, so *done is n
    // in both directions.
    if (r < 0 || (write && static_cast<uint32_t>(r) != n)) return OSAL_ERR_IO;
    if (!write && static_cast<uint32_t>(r) < n) std::fill(data + r, data + n, 0);  // short image reads as 0
    if (done) *done = n;
    return OSAL_OK;
  }

  uint32_t bus_;
  uint32_t address_;
  uint32_t reg_ = 0;
};

// Keeps the active error codes in a file, one decimal number per line. Setting a code twice keeps
// one entry, and clearing a code that is not there changes nothing.
class SystemLedDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void*, uint32_t, uint32_t* ret) override {
    if (code != OSAL_IOCTL_LED_SET_ERROR && code != OSAL_IOCTL_LED_CLEAR_ERROR) return OSAL_ERROR;
    if (!in || inLen < 2) return OSAL_ERR_INVAL;
    const auto* b = static_cast<const uint8_t*>(in);
    const unsigned code16 = b[0] | (b[1] << 8);
    // Covers the whole read, change and write, so two callers cannot drop each other's code.
    std::lock_guard<std::mutex> g(g_fileLock);
    std::set<unsigned> codes;
    std::string text;
    if (OSAL_devKnob("led/errors", &text)) {
      std::istringstream s(text);
      unsigned c;
      while (s >> c) codes.insert(c);
    }
    if (code == OSAL_IOCTL_LED_SET_ERROR)
      codes.insert(code16);
    else
      codes.erase(code16);
    std::string outText;
    // The set is ordered, so adding 7 to 5 and 12 writes 5, 7, 12. Clearing the last code writes
    // an empty list.
    for (unsigned c : codes) outText += std::to_string(c) + "\n";
    if (ret) *ret = 0;
    return OSAL_devWriteFile("led/errors", outText) ? OSAL_OK : OSAL_ERROR;
  }
};

}  // namespace

std::unique_ptr<OSAL_Device> makeIoBusDevice(uint32_t, uint32_t unit) {
  if (!validBus(unit)) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<IoBusDevice>(unit);
}

std::unique_ptr<OSAL_Device> makeIoModuleDevice(uint32_t, uint32_t unit) {
  // The unit packs both numbers, bus in the low byte and address in the next: 0xA201 is bus 1,
  // address 0xA2.
  const uint32_t bus = unit & 0xFF;
  const uint32_t address = (unit >> 8) & 0xFF;
  const bool module = address >= kIoBusFirstAddress && address < kIoBusFirstAddress + 2 * kIoBusSlots;
  // Module addresses and keypad addresses are both accepted, but an odd one is refused in either
  // case. Whether the module is present is not checked here; that shows on the first access.
  if (!validBus(bus) || !(module || keypadIsAddress(address)) || (address & 1) != 0) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<IoModuleDevice>(bus, address);
}

std::unique_ptr<OSAL_Device> makeSystemLedDevice(uint32_t, uint32_t unit) {
  if (unit != 0) {
    OSAL_setErrno(OSAL_ERR_INVAL);
    return nullptr;
  }
  return std::make_unique<SystemLedDevice>();
}

}  // namespace osal
