// Device type 5, the Bluetooth serial driver "BTn:" (see osal_bluetooth.h):
// bytes over the tty the serial map names, time-outs set by driver
// controls, the peer's presence read from a knob.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>

#include "osal/devices/dev_common.h"
#include "osal/devices/dev_tty.h"
#include "osal/osal_bluetooth.h"
#include "osal/osal_internal.h"
#include "osal/osal_serial.h"

namespace osal {
namespace {

// m_ guards the time-outs, the name and shut_. Reads and writes copy what they need under it and
// then wait without it, so a control call or a shutdown can get in while a transfer is blocked.
class BtSerialDevice : public TtyDevice {
 public:
  BtSerialDevice(std::string name, int fd, int abortR, int abortW)
      : TtyDevice(std::move(name), fd, abortR, abortW) {
    saveState();
  }

  // Answers as soon as a byte is there, else after the read time-out.
  int read(void* buffer, uint32_t len, uint32_t* n) override {
    uint32_t timeout;
    {
      std::lock_guard<std::mutex> g(m_);
      if (shut_) return OSAL_ERR_PIPE;
      // The copy is fixed for this call; a time-out changed while the read waits applies from the
      // next read on.
      timeout = readTimeout_;
    }
    if (n) *n = 0;
    // A zero-length read ends here, since ::read would also return 0 for it and the loop would
    // take that for "no data yet" and wait out the time-out.
    if (len == 0) return OSAL_OK;
    const uint64_t start = nowMs();
    for (;;) {
      ssize_t r = ::read(fd_, buffer, len);
      if (r > 0) {
        if (n) *n = static_cast<uint32_t>(r);
        return OSAL_OK;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return OSAL_mapErrno(errno);
      uint64_t el = nowMs() - start;
      // Tested after the read attempt, so a time-out of 0 still picks up a byte that is already
      // waiting.
      if (el >= timeout) return OSAL_TIMEOUT;
      int wait = static_cast<int>(timeout - el);
      if (r < 0 && errno == EIO && wait > 10) wait = 10;  // no peer on the pty: poll in slices
      pollfd pf[2] = {{fd_, POLLIN, 0}, {abortR_, POLLIN, 0}};
      // Only the abort pipe ends the wait early; any other wake-up goes round to ::read, which
      // decides what happened. With a time-out of 1000 and 300 ms gone, the next wait is at most
      // 700 ms.
      if (::poll(pf, 2, wait) > 0 && (pf[1].revents & POLLIN)) return OSAL_ERR_INTR;
    }
  }

  int write(const void* data, uint32_t len, uint32_t* n) override {
    uint32_t timeout;
    {
      std::lock_guard<std::mutex> g(m_);
      if (shut_) return OSAL_ERR_PIPE;
      timeout = writeTimeout_ ? writeTimeout_ : 60000;  // 0: do not hang for ever
    }
    return writeWithin(data, len, n, timeout);
  }

  int shutdown(int) override {
    std::lock_guard<std::mutex> g(m_);
    // Set before the wake-up and tested only on entry: a read already waiting ends through the
    // abort pipe, and later reads and writes get OSAL_ERR_PIPE.
    shut_ = true;
    abortNow();
    return OSAL_OK;
  }

  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override {
    std::lock_guard<std::mutex> g(m_);
    uint32_t v = 0;
    // Codes that change a setting break out of the switch to reach saveState; the others return
    // from their case.
    switch (code) {
      case OSAL_IOCTL_BT_LINK_STATE: {
        std::string k = "bluetooth/" + fileName() + ".connected";
        return answerU32(OSAL_devKnobInt(k.c_str(), 0) != 0 ? 1 : 0, out, outLen, ret);
      }
      case OSAL_IOCTL_BT_SET_NAME: {
        if (!in) return OSAL_ERR_INVAL;
        const char* t = static_cast<const char*>(in);
        // The name need not end in a NUL: it stops at the first NUL, at inLen or at 64 bytes,
        // whichever comes first.
        uint32_t l = 0;
        while (l < inLen && l < 64 && t[l]) ++l;
        announced_.assign(t, l);
        break;
      }
      case OSAL_IOCTL_BT_READ_TIMEOUT:
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        readTimeout_ = v;
        break;
      case OSAL_IOCTL_BT_WRITE_TIMEOUT:
        if (!readU32(in, inLen, &v)) return OSAL_ERR_INVAL;
        writeTimeout_ = v;
        break;
      case OSAL_IOCTL_SER_ABORT:
        abortNow();
        return OSAL_OK;
      default:
        return OSAL_ERROR;
    }
    saveState();
    return OSAL_OK;
  }

 private:
  // Callers hold m_, except the constructor, which runs before another thread can have the object.
  void saveState() {
    std::ostringstream o;
    o << "name=" << announced_ << "\nreadTimeout=" << readTimeout_
      << "\nwriteTimeout=" << writeTimeout_ << "\n";
    OSAL_devWriteFile(("bluetooth/" + fileName() + ".state").c_str(), o.str());
  }

  std::mutex m_;
  uint32_t readTimeout_ = 1000;
  uint32_t writeTimeout_ = 1000;
  std::string announced_;
  bool shut_ = false;
};

}  // namespace

std::unique_ptr<OSAL_Device> makeBtSerialDevice(uint32_t, uint32_t unit) {
  std::string name = "BT" + std::to_string(unit) + ":";
  int fd, p[2];
  if (!openTtyLine(name, &fd, p)) return nullptr;
  return std::make_unique<BtSerialDevice>(name, fd, p[0], p[1]);
}

}  // namespace osal
