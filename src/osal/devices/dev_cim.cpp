/*
 * Simulates the serial channels on the module bus and the interrupt line they pull. Images, status
 * bytes and line settings live in files, so a status change is a load, an update and a store, all
 * under g_cimLock. Received bytes enter an image only when pump runs, which happens on an
 * interrupt check or a status answer. Bytes to send go the other way in cimAfterWrite, once the
 * written registers are in the image.
 */
#include "osal/devices/dev_cim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "osal/devices/dev_common.h"
#include "osal/devices/dev_keypad.h"
#include "osal/osal_boardio.h"
#include "osal/osal_internal.h"
#include "osal/osal_iobus.h"
#include "osal/osal_root.h"
#include "osal/osal_time.h"

namespace osal {
namespace {

constexpr uint8_t kRxA = 0x01, kRxB = 0x02, kTxA = 0x04, kTxB = 0x08, kEvent = 0x10, kPending = 0x40;
// With the count byte in front, a full buffer takes 24 registers, so A at 64 ends at 87, just
// before B at 88.
constexpr uint32_t kRxData = 23;

// Channel state and the tty handles (kept open: a pty hangs up when its
// last slave handle closes).
std::mutex g_cimLock;
// Keyed by tty path and guarded by g_cimLock. Entries stay for the life of the process, so a knob
// that names another path adds a second handle.
std::map<std::string, int> g_ttys;

std::string rel(uint32_t bus, uint32_t address, const char* ext) {
  char p[48];
  std::snprintf(p, sizeof p, "kmio/bus%u/%02X.%s", bus, address & 0xFF, ext);
  return p;
}

bool present(uint32_t bus, uint32_t address) {
  struct stat st{};
  return ::stat(OSAL_devPath(rel(bus, address, "reg").c_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns -1 when the knob is absent or blank or the open fails. A failure is not remembered, so a
// tty that appears later is found on the next call. The handle belongs to g_ttys; callers must not
// close it.
int ttyOf(uint32_t bus, uint32_t address) {
  std::string path;
  if (!OSAL_devKnob(rel(bus, address, "tty").c_str(), &path)) return -1;
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  if (path.empty()) return -1;
  auto it = g_ttys.find(path);
  if (it != g_ttys.end()) return it->second;
  // O_NONBLOCK lets pump find an idle line without stalling while it holds g_cimLock, and O_NOCTTY
  // keeps the tty from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  g_ttys[path] = fd;
  return fd;
}

// Returns the bytes moved, which can be fewer than n, or -1; callers that need the full length
// compare the count.
int imageAccess(uint32_t bus, uint32_t address, uint32_t reg, uint8_t* data, uint32_t n, bool write) {
  const int fd = ::open(OSAL_devPath(rel(bus, address, "reg").c_str()).c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t r = write ? ::pwrite(fd, data, n, reg) : ::pread(fd, data, n, reg);
  ::close(fd);
  return static_cast<int>(r);
}

uint8_t loadStatus(uint32_t bus, uint32_t address) {
  // Without a status knob the channel starts with both transmit buffers free and nothing received,
  // 0x0C.
  return static_cast<uint8_t>(OSAL_devKnobInt(rel(bus, address, "status").c_str(), kTxA | kTxB));
}

void storeStatus(uint32_t bus, uint32_t address, uint8_t st) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X\n", st);
  OSAL_devWriteFile(rel(bus, address, "status").c_str(), text);
}

// Bytes waiting on the tty go into the free receive buffers.
uint8_t pump(uint32_t bus, uint32_t address, uint8_t st) {
  const int fd = ttyOf(bus, address);
  if (fd < 0) return st;
  const struct { uint8_t bit; uint32_t reg; } buffers[2] = {{kRxA, 64}, {kRxB, 88}};
  // A is filled before B and a full buffer is passed over. With status 0x0C and 40 bytes waiting,
  // reads of 23 and 17 bytes fill both, and the status becomes 0x4F.
  for (const auto& b : buffers) {
    if ((st & b.bit) != 0) continue;
    uint8_t block[1 + kRxData];
    const ssize_t n = ::read(fd, block + 1, kRxData);
    if (n <= 0) break;
    block[0] = static_cast<uint8_t>(n);
    if (imageAccess(bus, address, b.reg, block, static_cast<uint32_t>(n) + 1, true) < 0) break;
    st |= b.bit | kPending;
  }
  return st;
}

// Bit 0x20 wins when both parity bits are set.
const char* parityText(uint8_t code) { return (code & 0x20) ? "1" : (code & 0x10) ? "2" : "none"; }

uint32_t baudOf(uint8_t code) {
  static const uint32_t kBaud[] = {1200, 1200, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  // Only the low four bits choose the speed. A setting of 0x46 gives index 6, 19200 baud, while
  // its 0x40 bit makes writeLineState report 7 data bits.
  code &= 0x0F;
  return code < 10 ? kBaud[code] : 1200;
}

speed_t speedOf(uint32_t baud) {
  switch (baud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B1200;
  }
}

void writeLineState(uint32_t bus, uint32_t address) {
  uint8_t r[3] = {};  // registers 51-53
  if (imageAccess(bus, address, 51, r, 3, false) != 3) return;
  // Acknowledge the settings.
  if (r[2] & 0x80) {
    // Only register 53 goes back, so a change made meanwhile to registers 51 and 52 is not
    // overwritten.
    r[2] &= 0x7F;
    imageAccess(bus, address, 53, r + 2, 1, true);
  }
  const uint32_t baud = baudOf(r[1]);
  const int fd = ttyOf(bus, address);
  if (fd >= 0) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
      ::cfsetispeed(&t, speedOf(baud));
      ::cfsetospeed(&t, speedOf(baud));
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  char text[160];
  std::snprintf(text, sizeof text, "baud=%u\ndata=%u\nparity=%s\nmode=%u\npower=%u\nrts=%u\nclosed=%u\n", baud,
                (r[1] & 0x40) ? 7u : 8u, parityText(r[1]), r[2] & 3u, (r[2] & 0x10) ? 1u : 0u, r[0] ? 1u : 0u,
                (r[2] & 0x04) ? 1u : 0u);
  char name[32];
  // Numbers run on across the buses, eight channels each: bus 2, address 0xA4 gives 8 + 2, so
  // CIM10.state.
  std::snprintf(name, sizeof name, "serial/CIM%u.state", (bus - 1) * 8 + (address - 0xA0) / 2);
  OSAL_devWriteFile(name, text);
}

// The range is half open, so a write of no bytes covers no register.
bool covers(uint32_t reg, uint32_t n, uint32_t r) { return reg <= r && r < reg + n; }

// Checking the line also moves data, as each channel visited is pumped first. The scan stops at
// the first channel with kPending set, and the keypad is asked only when no channel has it.
bool linePending() {
  std::lock_guard<std::mutex> g(g_cimLock);
  for (uint32_t bus = 1; bus <= 2; ++bus)
    for (uint32_t a = 0xA0; a <= 0xAE; a += 2) {
      if (!present(bus, a)) continue;
      const uint8_t st = loadStatus(bus, a);
      const uint8_t now = pump(bus, a, st);
      if (now != st) storeStatus(bus, a, now);
      if (now & kPending) return true;
    }
  return keypadPending();
}

class KmioInterruptDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    uint32_t v = 0;
    switch (code) {
      case OSAL_IOCTL_KMIOINT_ARM:
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        armed_ = v != 0;
        if (ret) *ret = 0;
        return OSAL_OK;
      case OSAL_IOCTL_KMIOINT_READ:
        if (!out || outLen < 1) return OSAL_ERR_INVAL;
        // The line is active low: 0 means something is pending.
        static_cast<uint8_t*>(out)[0] = linePending() ? 0 : 1;
        if (ret) *ret = 1;
        return OSAL_OK;
      case OSAL_IOCTL_KMIOINT_WAIT: {
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        if (ret) *ret = 0;
        const uint32_t start = OSAL_get_time_ms();
        for (;;) {
          // While unarmed the wait does not look at the channels and runs to its time-out. An
          // armed wait of 0 ms still checks once.
          if (armed_ && linePending()) return OSAL_OK;
          if (OSAL_get_time_ms() - start >= v) return OSAL_TIMEOUT;
          ::usleep(2000);
        }
      }
      default:
        return OSAL_ERROR;
    }
  }

 private:
  bool armed_ = false;
};

}  // namespace

bool cimIsChannel(uint32_t address) { return address >= 0xA0 && address <= 0xAE && (address & 1) == 0; }

// The caller must have copied the registers out already, because freeing a receive buffer lets
// pump refill it at once.
uint8_t cimStatusAfterRead(uint32_t bus, uint32_t address, uint32_t reg, bool bufferRead) {
  std::lock_guard<std::mutex> g(g_cimLock);
  uint8_t st = loadStatus(bus, address);
  if (bufferRead && reg == 64) st &= ~kRxA;
  if (bufferRead && reg == 88) st &= ~kRxB;
  st = pump(bus, address, st);
  // The answer still carries the event bit, which the stored status then loses. Reading buffer A
  // at status 0x51 with an idle tty answers 0x50 and stores 0x00.
  const uint8_t answer = st;
  st &= ~kEvent;
  if ((st & (kRxA | kRxB)) == 0) st &= ~kPending;
  if (st != loadStatus(bus, address)) storeStatus(bus, address, st);
  return answer;
}

void cimAfterWrite(uint32_t bus, uint32_t address, uint32_t reg, uint32_t n) {
  std::lock_guard<std::mutex> g(g_cimLock);
  if (covers(reg, n, 52) || covers(reg, n, 53) || covers(reg, n, 51)) writeLineState(bus, address);
  const struct { uint8_t bit; uint32_t reg; } buffers[2] = {{kTxA, 192}, {kTxB, 224}};
  for (const auto& b : buffers) {
    if (!covers(reg, n, b.reg)) continue;
    uint8_t count = 0;
    // The count sits right behind its data. A count of 5 at register 192 sends registers 187 to
    // 191, and the one-byte count cannot exceed the 256-byte block.
    if (imageAccess(bus, address, b.reg, &count, 1, false) != 1) continue;
    uint8_t data[256];
    if (count > 0 && imageAccess(bus, address, b.reg - count, data, count, false) == count) {
      const int fd = ttyOf(bus, address);
      // The channel's line drains it; the buffer is free again at once.
      for (uint32_t done = 0; fd >= 0 && done < count;) {
        const ssize_t w = ::write(fd, data + done, count - done);
        if (w > 0) {
          done += static_cast<uint32_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
          ::usleep(1000);
        } else {
          break;
        }
      }
    }
    uint8_t st = loadStatus(bus, address);
    // The buffer is marked free and the line pending even with no tty or a count of 0, so a
    // program waiting for the transmit interrupt goes on.
    storeStatus(bus, address, static_cast<uint8_t>(st | b.bit | kPending));
  }
}

std::unique_ptr<OSAL_Device> makeKmioInterruptDevice() { return std::make_unique<KmioInterruptDevice>(); }

}  // namespace osal
