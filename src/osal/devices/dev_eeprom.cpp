// Device type 6, the board EEPROM: unit N is the file
// ROOT/dev/eeprom/unit<N>.bin of 8192 bytes (made zero-filled on first open),
// read and written at a file position.
//   code 425 refreshes the clock status, 426 answers it (1 byte, knob
//   ROOT/dev/eeprom/clock_status, default 0), 427 reads and 428 writes the
//   6-byte saved time (ROOT/dev/eeprom/savedtime.bin), 429 answers the
//   time-loss status (1 byte, knob ROOT/dev/eeprom/time_loss, default 0).
//   Code 423 reads a board record by a u16 selector: 224 the serial number
//   (knob ROOT/dev/eeprom/serial, up to 32 characters), 32 the MAC address
//   (knob ROOT/dev/eeprom/mac, up to 16 characters); a missing knob or
//   another selector fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "osal/devices/dev_common.h"
#include "osal/osal_internal.h"
#include "osal/osal_root.h"

namespace osal {
namespace {

constexpr int64_t kSize = 8192;

class EepromDevice : public OSAL_Device {
 public:
  explicit EepromDevice(int fd) : fd_(fd) {}
  ~EepromDevice() override { ::close(fd_); }

  int read(void* buffer, uint32_t len, uint32_t* n) override {
    std::lock_guard<std::mutex> g(m_);
    if (pos_ >= kSize) return OSAL_ERR_RANGE;
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(len, kSize - pos_));
    ssize_t r = ::pread(fd_, buffer, want, pos_);
    if (r < 0) return OSAL_mapErrno(errno);
    pos_ += r;
    if (n) *n = static_cast<uint32_t>(r);
    return OSAL_OK;
  }
  int write(const void* data, uint32_t len, uint32_t* n) override {
    std::lock_guard<std::mutex> g(m_);
    if (pos_ >= kSize) return OSAL_ERR_RANGE;
    uint32_t want = static_cast<uint32_t>(std::min<int64_t>(len, kSize - pos_));
    ssize_t r = ::pwrite(fd_, data, want, pos_);
    if (r < 0) return OSAL_mapErrno(errno);
    pos_ += r;
    if (n) *n = static_cast<uint32_t>(r);
    return OSAL_OK;
  }
  int seek(int64_t offset, int origin, int64_t* newPos) override {
    std::lock_guard<std::mutex> g(m_);
    int64_t base = origin == 0 ? 0 : origin == 1 ? pos_ : kSize;
    int64_t p = base + offset;
    if (p < 0 || p > kSize) return OSAL_ERR_INVAL;
    pos_ = p;
    if (newPos) *newPos = p;
    return OSAL_OK;
  }
  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    switch (code) {
      case 425:
        return OSAL_OK;
      case 426:
      case 429: {
        if (!out || outLen < 1) return OSAL_ERR_INVAL;
        long v = OSAL_devKnobInt(code == 426 ? "eeprom/clock_status" : "eeprom/time_loss", 0);
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v);
        if (ret) *ret = 1;
        return OSAL_OK;
      }
      case 427: {
        if (!out || outLen < 6) return OSAL_ERR_INVAL;
        std::string s;
        if (!OSAL_devKnob("eeprom/savedtime.bin", nullptr)) return OSAL_ERROR;
        readTextFile(OSAL_devPath("eeprom/savedtime.bin"), &s);
        if (s.size() < 6) return OSAL_ERROR;
        std::memcpy(out, s.data(), 6);
        if (ret) *ret = 6;
        return OSAL_OK;
      }
      case 428: {
        // Saved every second: written in place, as the board's clock keeps it.
        static auto* record = new InPlaceRecord;  // never destroyed: saved up to the exit
        if (!in || inLen < 6) return OSAL_ERR_INVAL;
        return record->write(OSAL_devPath("eeprom/savedtime.bin"), std::string(static_cast<const char*>(in), 6))
                   ? OSAL_OK
                   : OSAL_ERROR;
      }
      case 423: {
        if (!in || inLen < 2 || !out) return OSAL_ERR_INVAL;
        const auto* b = static_cast<const uint8_t*>(in);
        const uint32_t selector = b[0] | (b[1] << 8);
        const char* knob = selector == 224 ? "eeprom/serial" : selector == 32 ? "eeprom/mac" : nullptr;
        std::string text;
        if (knob == nullptr || !OSAL_devKnob(knob, &text)) return OSAL_ERROR;
        const uint32_t width = selector == 224 ? 32 : 16;
        if (outLen < width) return OSAL_ERR_INVAL;
        // The record is its field: NUL-padded, no terminator when full.
        std::memset(out, 0, width);
        std::memcpy(out, text.data(), std::min<size_t>(text.size(), width));
        if (ret) *ret = width;
        return OSAL_OK;
      }
      default:
        return OSAL_ERROR;
    }
  }

 private:
  std::mutex m_;
  int fd_;
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<OSAL_Device> makeEepromDevice(uint32_t, uint32_t unit) {
  std::string path = OSAL_devPath(("eeprom/unit" + std::to_string(unit) + ".bin").c_str());
  OSAL_makeDirs(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    OSAL_setErrno(OSAL_mapErrno(errno));
    return nullptr;
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < kSize && ::ftruncate(fd, kSize) != 0) {
    ::close(fd);
    OSAL_setErrno(OSAL_ERR_IO);
    return nullptr;
  }
  return std::make_unique<EepromDevice>(fd);
}

}  // namespace osal
